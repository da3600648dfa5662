#pragma once
// The register dump of kernel classes 7 and 8 ("Start Debug"): three stages (after the
// register-access entry, after the capture set-up, after a capture), each reading the
// controller's register blocks into a box of lines; and the boxes saved as RTF files.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/cdc_session.h"

namespace tavrin::capview2 {

struct RegisterBlock {
  const char* name;
  std::vector<std::pair<uint32_t, uint32_t>> ranges;  // inclusive, read in steps of 4
};
const std::vector<RegisterBlock>& RegisterBlocks();
int RegistersPerStage();

struct DumpLine {
  std::string text;
  bool bold = false;  // a block name
};
using DumpBox = std::vector<DumpLine>;

inline constexpr char kReadDataFinish[] = "Read Data Finish!!";
inline constexpr char kSaveFileFinish[] = "Save File Finish!!";

struct DumpResult {
  std::array<DumpBox, 3> boxes;
  std::string message;      // the box to show: "Read Data Finish!!" or the failure's text
  bool ok = false;
  int failedReads = 0;
  bool interrupted = false;  // stopped between two reads; the controller is back in normal mode
};

// Runs the dump on a connected session (the caller checks Running and the connection). The
// choice gives the capture set-up of stages 2 and 3; `line` sees every line as it is added. When
// `stop` turns true the dump ends after the register being read (not ok, `interrupted`).
DumpResult RunRegisterDump(CdcSession& session, const AcquisitionChoice& choice,
                           const std::function<void(int box, const DumpLine&)>& line = {},
                           const std::atomic<bool>* stop = nullptr);

// A box as an RTF document (font "Monospac821 BT", 10 pt, block names bold).
std::string RtfDocument(const DumpBox& box);
// Writes "[Stage_1]<name>", "[Stage_2]<name>", "[Stage_3]<name>" in `folder`. overwrite false:
// nothing is written when any of them exists. Returns the error text or nothing.
std::optional<std::string> SaveDump(const std::filesystem::path& folder, const std::string& name,
                                    const std::array<DumpBox, 3>& boxes, bool overwrite);
std::vector<std::filesystem::path> DumpFiles(const std::filesystem::path& folder, const std::string& name);

}  // namespace tavrin::capview2
