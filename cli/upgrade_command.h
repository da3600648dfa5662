#pragma once
// tavrin upgrade: the firmware upgrade form's two actions without the form. "online" loads a
// HEX file and programs the controller behind the bridge; "blversion" reads the bootloader's
// version and returns the controller to its application. One line per event on standard
// output: "memo: <line>" (a memo line once it is final: a stage line when its result is added
// or the next stage begins, the action's first line with the action's result at the end), "data:
// <line>" (the data-buffer view), "version: <text>" (the firmware-version box), "box:
// <caption>: <text>" (a message box, answered with OK). "program" hands the upgrade to FirmLift
// as the form's "Programming" does and adds "gauge: <n>" on every change of the gauge.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct UpgradeCommandOptions {
  enum class Action { Online, BootloaderVersion, Program };
  Action action = Action::Online;
  std::string file;  // online, program: the .hex file
  std::string firmlift;  // program: the FirmLift to run (default: the one beside tavrin)
  std::string owner;     // program: the name FirmLift reports to (default: this program's)
  int length = 32;   // online: packet length 32, 16, 8 or 4
  bool team = false;
  bool showHex = false;
  bool json = false;  // a summary object on standard output; the lines on standard error
  std::optional<std::filesystem::path> settings;  // TouchBenchPara.ini (else the program's)
};

// 0: the action ended "==>> OK"; 1: it did not; 2: the command line is wrong.
int RunUpgradeCommand(const UpgradeCommandOptions& options, HidBus& bus, EventLoop& loop,
                      std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
