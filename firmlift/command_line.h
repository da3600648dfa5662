#pragma once
// FirmLift's command line: how the text after the program name becomes its arguments, which
// run they choose, and how the run's exit code leaves the process.

#include <string>
#include <string_view>
#include <vector>

namespace tavrin::firmlift {

inline constexpr size_t kMaxArguments = 10;
inline constexpr size_t kMaxArgumentChars = 1023;

// A blank ends the current argument and starts the next (two blanks leave an empty one
// between them); a double quote copies everything up to the next double quote, blanks
// included, without the quotes. At most 10 arguments of at most 1023 characters; the rest is
// dropped.
std::vector<std::string> SplitCommandLine(std::string_view text);

// The arguments of an argument vector that arrived split (argv after the program name): taken
// exactly as given. The split above is for a single command-line string; applied to arguments
// already split it would drop their quotes and cut long paths.
std::vector<std::string> ArgumentsFromVector(int argc, const char* const* argv);

enum class RunKind { Silent, Dialog, Usage };
RunKind ChooseRun(const std::vector<std::string>& args);

// A process exit status is 8 bits: the run's code as the system reports it (-1 → 255,
// -16 → 240, -999 → 25) and back (a status of 25 reads as -999; 1 to 24 and 26 to 239 keep
// their value, which no run gives).
int ExitStatus(int code);
int CodeFromExitStatus(int status);

inline constexpr char kUsageTitle[] = "Tavrin Firmware Update Tool";
inline constexpr char kUsageText[] =
    "=== Update Tool ===\r\nUsage:\r\nFirmLift.exe xxx.hex /s\r\nFirmLift.exe xxx.hex /f\r\nFirmLift.exe";

}  // namespace tavrin::firmlift
