#pragma once
// FirmLift's dialog run without its windows: upgrade the one controller attached by USB,
// telling a DialogPort what to show, and record the result in the per-user status file.

#include <filesystem>
#include <string>

#include "firmlift/upgrade_context.h"

namespace tavrin::firmlift {

class DialogPort {
 public:
  virtual ~DialogPort() = default;
  virtual void Log(const std::string& text) = 0;  // appended to the log
  virtual void Progress(int percent) = 0;
  virtual void ShowSearch(bool shown) = 0;
  virtual void SearchProgress(int percent) = 0;
  virtual void SearchComplete() = 0;              // "Search complete"
  virtual bool SearchCancelled() = 0;
  virtual std::string AskHexFile() = 0;           // empty: cancelled
  virtual void Finished(bool ok) = 0;             // the result picture, "Update" enabled again
};

// $XDG_STATE_HOME/tavrin/fw-status.ini (else ~/.local/state/tavrin/fw-status.ini):
// [FWStatus] Updated=1 after a success, the key removed after a failure.
std::filesystem::path FwStatusFile();

// The whole run; true when the controller was upgraded. Waits 2000 ms at the end (the dialog
// then closes).
bool RunDialogUpgrade(UpgradeContext& context, std::string hexPath, DialogPort& port,
                      const std::filesystem::path& statusFile);

}  // namespace tavrin::firmlift
