/*
 * Splits a command line into arguments, picks the run they ask for, and converts run codes to
 * 8-bit exit statuses and back.
 */
#include "firmlift/command_line.h"

namespace tavrin::firmlift {

std::vector<std::string> SplitCommandLine(std::string_view text) {
  std::vector<std::string> args(1);
  bool quoted = false;
  for (char c : text) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ' ' && !quoted) {
      // The tenth argument ends at its blank; without the break an eleventh would start.
      if (args.size() == kMaxArguments) break;
      args.emplace_back();
      continue;
    }
    if (args.back().size() < kMaxArgumentChars) args.back().push_back(c);
  }
  // The list starts with one empty argument, so an empty text must clear it to give none.
  if (text.empty()) args.clear();
  return args;
}

std::vector<std::string> ArgumentsFromVector(int argc, const char* const* argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return args;
}

RunKind ChooseRun(const std::vector<std::string>& args) {
  if (args.size() > 5 && args[5] == "/s") return RunKind::Silent;
  if (args.size() > 2 && args[2] == "/f") return RunKind::Dialog;
  return RunKind::Usage;
}

int ExitStatus(int code) { return code & 0xFF; }

int CodeFromExitStatus(int status) {
  status &= 0xFF;
  if (status == 25) return -999;
  if (status >= 240) return status - 256;
  return status;
}

}  // namespace tavrin::firmlift
