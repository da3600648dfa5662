#pragma once
// The programs TouchBench carries (FirmLift, CapView V2): written at start into the private
// temporary folder, and started from there only when the file still holds exactly what this run
// wrote (nothing else found in that folder is ever started).

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::touchbench {

inline constexpr char kCapViewFile[] = "CapView_V2.2.0.23";
inline constexpr char kFirmLiftFile[] = "FirmLift_v2.6.2.37";

struct EmbeddedProgram {
  std::string fileName;
  std::span<const unsigned char> bytes;
};

class ProgramFiles {
 public:
  // Writes each program into the folder (replacing an older copy, executable by its owner only);
  // one that cannot be written (still running, say) is skipped without a word.
  void WriteAll(const std::filesystem::path& folder, const std::vector<EmbeddedProgram>& programs);
  // The program's path when this run wrote it and it is unchanged: a regular file of this user,
  // writable by nobody else, with the same bytes.
  std::optional<std::filesystem::path> Verified(const std::string& fileName) const;

 private:
  std::map<std::string, std::pair<std::filesystem::path, std::span<const unsigned char>>> written_;
};

// Starts a program with no arguments (an argument vector, never a shell); -1 when it cannot.
pid_t StartProgram(const std::filesystem::path& path);
// True once the process has ended (reaped).
bool ProgramEnded(pid_t pid);

}  // namespace tavrin::touchbench
