/*
 * Opens local sockets for the messaging code and finds listeners by their file names. A socket
 * file does not prove that its process still lives; only a connection does, so callers walk the
 * list from NewestSockets and try each path. The peer's user is then asked of the kernel.
 * Descriptors returned here belong to the caller.
 */
#include "platform/net/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/clock/time_source.h"
#include "platform/paths/paths.h"

namespace tavrin {

namespace {
constexpr int kRetryMs = 10;
}

int ConnectUnixSocket(const std::string& path, int type, int limitMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which is copied along with it.
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  RealTimeSource clock;
  const int64_t deadline = clock.DeadlineAfterNs(limitMs);
  for (;;) {
    // Non-blocking: on a local socket connect either completes at once or fails with EAGAIN
    // while the listener's backlog is full.
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      // Only the connecting is non-blocking; the caller gets an ordinary blocking socket.
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      ::close(fd);
      return -1;
    }
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    // A missing file or a dead listener fails at once; only a full backlog or an interruption is
    // worth waiting for.
    if (error != EAGAIN && error != EINTR) return -1;
    if (clock.NowNs() >= deadline) return -1;
    clock.SleepFor(kRetryMs);
  }
}

}  // namespace tavrin

namespace tavrin {

int ListenUnixSocket(const std::filesystem::path& path, int backlog, std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.empty() || s.size() >= sizeof addr.sun_path) {
    if (error) *error = "the socket's path is too long";
    return -1;
  }
  // A file already at this path is removed, since bind fails on an existing name. The path must
  // therefore be the caller's own.
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  ::unlink(s.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  // The mode is narrowed before listen, so nobody can connect while the file still has its wider
  // permissions.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(s.c_str(), 0600) != 0 ||
      ::listen(fd, backlog) != 0) {
    if (error) *error = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

bool PeerIsUser(int fd, uid_t user) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == user;
}

std::optional<std::filesystem::path> PrivateSocketFolder(const std::string& name, std::string* why) {
  auto base = PrivateTempFolder(why);
  if (!base) return std::nullopt;
  const auto dir = *base / name;
  // An empty text means the folder can be used.
  if (const std::string problem = PrivateFolderProblem(dir); !problem.empty()) {
    if (why) *why = dir.string() + " " + problem;
    return std::nullopt;
  }
  return dir;
}

std::vector<std::filesystem::path> NewestSockets(const std::filesystem::path& dir, const std::string& prefix) {
  constexpr char kSuffix[] = ".sock";
  constexpr size_t kSuffixLength = sizeof kSuffix - 1;
  std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string file = entry.path().filename().string();
    if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
    std::string rest = file.substr(prefix.size());
    if (rest.size() <= kSuffixLength || rest.substr(rest.size() - kSuffixLength) != kSuffix) continue;
    rest.resize(rest.size() - kSuffixLength);
    // Only digits may stand between prefix and suffix: with the prefix "app.", "app.12.sock"
    // matches but "app.helper.12.sock" does not.
    if (rest.empty() || rest.find_first_not_of("0123456789") != std::string::npos) continue;
    // If the time cannot be read, the file gets the earliest one and sorts last.
    found.emplace_back(entry.last_write_time(ec), entry.path());
  }
  std::sort(found.begin(), found.end(), [](auto& a, auto& b) { return a.first > b.first; });
  std::vector<std::filesystem::path> out;
  for (auto& f : found) out.push_back(f.second);
  return out;
}

}  // namespace tavrin
