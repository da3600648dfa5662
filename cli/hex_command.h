#pragma once
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>

namespace tavrin::cli {

struct HexCommandOptions {
  std::string file;
  bool program = false;
  std::optional<uint32_t> dataFlashStart;
  bool firmlift = false;
};

// `tavrin hex`: loads the file with TouchBench's reader (or FirmLift's) and prints what it
// found. Returns the exit code: 0 loaded, 1 the reader refused the file.
int RunHexCommand(const HexCommandOptions& options, std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
