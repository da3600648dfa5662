#include "platform/net/unix_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/clock/time_source.h"

namespace tavrin {

namespace {
constexpr int kRetryMs = 10;
}

int ConnectUnixSocket(const std::string& path, int type, int limitMs) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(addr.sun_path)) return -1;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  RealTimeSource clock;
  const int64_t deadline = clock.DeadlineAfter(limitMs);
  for (;;) {
    // Non-blocking: on a local socket connect either completes at once or fails with EAGAIN
    // while the listener's backlog is full.
    const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
      const int flags = ::fcntl(fd, F_GETFL);
      if (flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
      ::close(fd);
      return -1;
    }
    const int error = errno;
    ::close(fd);
    if (error != EAGAIN && error != EINTR) return -1;
    if (clock.NowMs() >= deadline) return -1;
    clock.SleepFor(kRetryMs);
  }
}

}  // namespace tavrin
