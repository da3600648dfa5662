#include "touchbench/shell/embedded_programs.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "platform/fs/atomic_file.h"

extern char** environ;

namespace tavrin::touchbench {

void ProgramFiles::WriteAll(const std::filesystem::path& folder,
                            const std::vector<EmbeddedProgram>& programs) {
  for (const auto& p : programs) {
    const auto path = folder / p.fileName;
    const std::string_view bytes(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size());
    if (!WriteFileAtomically(path, bytes)) continue;
    if (::chmod(path.c_str(), 0700) != 0) continue;
    written_[p.fileName] = {path, p.bytes};
  }
}

std::optional<std::filesystem::path> ProgramFiles::Verified(const std::string& fileName) const {
  auto it = written_.find(fileName);
  if (it == written_.end()) return std::nullopt;
  const auto& [path, bytes] = it->second;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 022) != 0) {
    return std::nullopt;
  }
  auto content = ReadWholeFile(path);
  if (!content || content->size() != bytes.size() ||
      !std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const unsigned char*>(content->data()))) {
    return std::nullopt;
  }
  return path;
}

pid_t StartProgram(const std::filesystem::path& path) {
  const std::string file = path.string();
  char* argv[] = {const_cast<char*>(file.c_str()), nullptr};
  pid_t pid = -1;
  if (::posix_spawn(&pid, file.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
  return pid;
}

bool ProgramEnded(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || r < 0;
}

}  // namespace tavrin::touchbench
