#pragma once
// FirmLift's silent run: upgrade every found device of one product ID from a HEX file, print
// each step on the console and report it to the program that started the run, and end with
// the exit code of the table.

#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

#include "firmlift/upgrade_context.h"

namespace tavrin::firmlift {

// Exit codes of the run.
enum ExitCode : int {
  kExitOk = 0,
  kExitNoDevice = -1,
  kExitBadHex = -3,
  kExitNoBootloader = -4,
  kExitProgramming = -5,
  kExitNoApplication = -6,
  kExitWrongKind = -8,
  kExitIceCommand = -10,
  kExitIceUnsupported = -11,
  kExitTagMissing = -12,
  kExitTypeMismatch = -13,
  kExitRomSize = -14,
  kExitRomChecksum = -15,
  kExitI2c = -16,
  kExitNotRun = -999,
};

// Where the run's lines go: the console, and records to the owner.
class SilentOutput {
 public:
  virtual ~SilentOutput() = default;
  virtual void Print(const std::string& text) = 0;                // console, as is
  virtual void Report(uint32_t kind, const std::string& text) = 0;  // to the owner
};

struct SilentArguments {
  std::string hexFile;
  uint16_t productId = 0;
  std::string owner;
};

// The run on an existing context (its search addresses set from arguments 3 and 4).
int RunSilent(UpgradeContext& context, const SilentArguments& args, SilentOutput& out);

}  // namespace tavrin::firmlift
