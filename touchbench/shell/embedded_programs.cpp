/*
 * Puts program images on disk and runs one only through a descriptor whose content has just been
 * compared with its image. WriteAll records each successful write in written_, and OpenVerified
 * looks names up there, so a name that was not written fails before a file is opened. Verified and
 * Start both go through OpenVerified; Start hands the descriptor on still open, without going back
 * to the path. The caller then polls ProgramEnded with the returned pid.
 */
#include "touchbench/shell/embedded_programs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tavrin::touchbench {

namespace {

// A write may take only part of the data, so each round goes on from done; a return of 0 counts as
// failure, or the loop could spin without progress.
bool WriteAllBytes(int fd, std::span<const unsigned char> bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// The file's bytes, read through the descriptor, equal these.
bool SameBytes(int fd, std::span<const unsigned char> bytes) {
  std::vector<unsigned char> buf(64 * 1024);
  size_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data(), buf.size(), off_t(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return at == bytes.size();
    // The length test comes first, so a file longer than bytes cannot make the comparison read
    // past their end.
    if (at + size_t(n) > bytes.size() || !std::equal(buf.begin(), buf.begin() + n, bytes.begin() + long(at)))
      return false;
    at += size_t(n);
  }
}

}  // namespace

void ProgramFiles::WriteAll(const std::filesystem::path& folder,
                            const std::vector<EmbeddedProgram>& programs) {
  for (const auto& p : programs) {
    const auto path = folder / p.fileName;
    // A new file beside it, renamed over the name: whatever is at the name now (a file, a link)
    // is replaced, and nothing is written through it.
    std::string temp = (folder / ("." + p.fileName + ".XXXXXX")).string();
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) continue;
    const bool ok = ::fchmod(fd, 0700) == 0 && WriteAllBytes(fd, p.bytes) && ::fsync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
      ::unlink(temp.c_str());
      continue;
    }
    // Only the span is kept, not a copy: the memory behind it must outlive this object.
    written_[p.fileName] = {path, p.bytes};
  }
}

int ProgramFiles::OpenVerified(const std::string& fileName, std::filesystem::path* path) const {
  auto it = written_.find(fileName);
  if (it == written_.end()) return -1;
  const auto& [at, bytes] = it->second;
  // O_NONBLOCK keeps the open from hanging when a FIFO sits at the path; the S_ISREG test then
  // refuses it.
  const int fd = ::open(at.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0 ||
      !SameBytes(fd, bytes)) {
    ::close(fd);
    return -1;
  }
  if (path) *path = at;
  return fd;
}

bool ProgramFiles::Verified(const std::string& fileName) const {
  const int fd = OpenVerified(fileName, nullptr);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

pid_t ProgramFiles::Start(const std::string& fileName, const std::vector<std::string>& args,
                          const ChildIo& io, std::string* why) const {
  std::filesystem::path path;
  const int fd = OpenVerified(fileName, &path);
  if (fd < 0) {
    if (why) *why = fileName + " is not the program this run wrote";
    return -1;
  }
  // The checked file itself is executed.
  std::vector<std::string> words{path.string()};
  words.insert(words.end(), args.begin(), args.end());
  return ExecuteDescriptor(fd, words, io, why);
}

// An error from waitpid also counts as ended, so polling a pid that was already reaped stops.
bool ProgramEnded(pid_t pid) {
  int status = 0;
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || r < 0;
}

}  // namespace tavrin::touchbench
