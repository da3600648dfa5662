#pragma once
// The programs TouchBench carries (FirmLift, CapView V2): written at start into the private
// temporary folder, and started from there only when the file still holds exactly what this run
// wrote (nothing else found in that folder is ever started). The check and the start use the
// same open file, so a file swapped in between is never run.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/process/process.h"

namespace tavrin::touchbench {

inline constexpr char kCapViewFile[] = "CapView_V2.2.0.23";
inline constexpr char kFirmLiftFile[] = "FirmLift_v2.6.2.37";

struct EmbeddedProgram {
  std::string fileName;
  std::span<const unsigned char> bytes;
};

class ProgramFiles {
 public:
  // Writes each program into the folder (replacing an older copy — or a link put in its place,
  // never the link's target —, executable by its owner only); one that cannot be written is
  // skipped without a word.
  void WriteAll(const std::filesystem::path& folder, const std::vector<EmbeddedProgram>& programs);
  // Whether this run wrote the program and it is unchanged: a regular file (not a link) of this
  // user, writable by nobody else, with the same bytes.
  bool Verified(const std::string& fileName) const;
  // Starts the program with these arguments (an argument vector, never a shell) from the very
  // file that was checked; -1 when it is not verified or cannot start (*why says why).
  pid_t Start(const std::string& fileName, const std::vector<std::string>& args = {},
              const ChildIo& io = {false, ChildIo::Output::Inherit, {}, {}, false, {}}, std::string* why = nullptr) const;

 private:
  // An open descriptor of the checked file, or -1.
  int OpenVerified(const std::string& fileName, std::filesystem::path* path) const;
  std::map<std::string, std::pair<std::filesystem::path, std::span<const unsigned char>>> written_;
};

// True once the process has ended (reaped).
bool ProgramEnded(pid_t pid);

}  // namespace tavrin::touchbench
