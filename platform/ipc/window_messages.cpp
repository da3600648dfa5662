/*
 * Passes short blocks of bytes between programs that find each other by title, and lets a program
 * hold a lock as its single instance. The title is hashed into a file name stem that sockets and
 * lock share. A listener serves its peers from one polling thread, and the handler's result goes
 * back as a one-byte answer. A sender opens a fresh connection for each message and closes it
 * after the answer.
 */
#include "platform/ipc/window_messages.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>

#include "platform/net/unix_socket.h"
#include "platform/paths/paths.h"

namespace tavrin::ipc {

namespace {

constexpr char kMagic[4] = {'T', 'V', 'W', 'M'};
constexpr uint16_t kVersion = 1;
constexpr size_t kHeader = 8;
constexpr char kSuffix[] = ".sock";
constexpr int kMaxConnections = 16;
constexpr int kIdleMs = 10000;  // a peer that sends nothing for this long is closed

// Titles hold blanks, colons and anything else: the file names use a hash of them.
std::string TitleKey(const std::string& title) {
  // Listener and sender compute this separately, so programs that talk to each other must agree on
  // the constants and on the order of xor and multiply. Unsigned overflow simply wraps. The result
  // is "w-" and 16 hexadecimal digits, 19 bytes with the terminator.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : title) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  char s[24];
  std::snprintf(s, sizeof s, "w-%016llx", static_cast<unsigned long long>(h));
  return s;
}

// Tries the newest socket first and skips files nobody listens on. The caller owns the returned
// descriptor; -1 means no listener was reached.
int ConnectTo(const std::string& title, int limitMs) {
  auto dir = WindowFolder();
  if (!dir) return -1;
  for (const auto& path : NewestSockets(*dir, TitleKey(title) + ".")) {
    const int fd = ConnectUnixSocket(path.string(), SOCK_SEQPACKET, limitMs);
    if (fd < 0) continue;
    if (PeerIsUser(fd, ::getuid())) return fd;
    ::close(fd);
  }
  return -1;
}

}  // namespace

std::vector<uint8_t> CommandBlock(const std::string& command, const std::string& text) {
  std::vector<uint8_t> b(kCommandBlockBytes, 0);
  // A word of exactly 10 bytes fills its field and has no zero after it, so readers must stop at
  // the field's end as well. "SHOW" takes bytes 0 to 3 and leaves 4 to 9 zero.
  std::copy_n(command.begin(), std::min(command.size(), kCommandBytes), b.begin());
  std::copy_n(text.begin(), std::min(text.size(), kCommandBlockBytes - kCommandBytes), b.begin() + kCommandBytes);
  return b;
}

Command ParseCommand(const std::vector<uint8_t>& data) {
  Command c;
  for (size_t i = 0; i < std::min(data.size(), kCommandBytes) && data[i]; ++i)
    c.word.push_back(char(std::toupper(data[i])));
  // Data of 10 bytes or fewer never enters this loop and gives an empty text.
  for (size_t i = kCommandBytes; i < data.size() && data[i]; ++i) c.text.push_back(char(data[i]));
  return c;
}

std::optional<std::filesystem::path> WindowFolder() { return PrivateSocketFolder("windows"); }

std::unique_ptr<WindowListener> WindowListener::Start(const std::string& title,
                                                      std::function<bool(const std::vector<uint8_t>&)> handle,
                                                      std::string* error, std::optional<uint32_t> peerUser) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<WindowListener> {
    if (error) *error = why;
    return nullptr;
  };
  auto dir = WindowFolder();
  if (!dir) return fail("no private folder for window messages");
  std::unique_ptr<WindowListener> l(new WindowListener());
  l->path_ = *dir / (TitleKey(title) + "." + std::to_string(::getpid()) + kSuffix);
  l->handle_ = std::move(handle);
  l->peerUser_ = peerUser.value_or(::getuid());
  std::string why;
  l->fd_ = ListenUnixSocket(l->path_, 16, &why);
  if (l->fd_ < 0) return fail("cannot listen for window messages: " + why);
  if (::pipe2(l->stopPipe_, O_CLOEXEC) != 0)
    return fail(std::string("cannot listen for window messages: ") + std::strerror(errno));
  // Everything Serve() reads is set by now; the thread must not start earlier.
  l->thread_ = std::thread([p = l.get()] { p->Serve(); });
  return l;
}

// Wake, join, then close: the thread uses these descriptors until it ends. A listener that failed
// halfway through Start() comes here too, hence the checks for -1.
WindowListener::~WindowListener() {
  if (stopPipe_[1] >= 0 && ::write(stopPipe_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void WindowListener::Serve() {
  // Each peer with the time it last sent something: when all places are taken the quietest
  // makes room, and a peer idle for kIdleMs is closed, so idle connections can never shut the
  // window's socket to new partners.
  struct Peer {
    int fd;
    std::chrono::steady_clock::time_point lastActive;
  };
  std::vector<Peer> open;
  // The spare byte exposes an oversized packet: it arrives cut to 1025 data bytes, one over the
  // limit, and is refused.
  std::vector<uint8_t> buf(kHeader + kMaxWindowMessage + 1);
  auto drop = [&](size_t i) {
    ::close(open[i].fd);
    open.erase(open.begin() + ptrdiff_t(i));
  };
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    for (size_t i = open.size(); i-- > 0;)
      if (now - open[i].lastActive >= std::chrono::milliseconds(kIdleMs)) drop(i);
    // With no peers poll waits without limit; otherwise it wakes when the first peer's idle time
    // runs out.
    int timeout = -1;
    for (const Peer& c : open) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          c.lastActive + std::chrono::milliseconds(kIdleMs) - now).count();
      // The remaining time is rounded down to whole milliseconds, so 0.4 ms would become 0 and
      // make the loop spin. At least 1 ms is waited.
      timeout = timeout < 0 ? int(std::max<int64_t>(left, 1)) : std::min(timeout, int(std::max<int64_t>(left, 1)));
    }
    std::vector<pollfd> p{{stopPipe_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
    for (const Peer& c : open) p.push_back({c.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) break;
    for (size_t i = open.size(); i-- > 0;) {
      const short events = p[i + 2].revents;
      if (!events) continue;
      const ssize_t n = (events & POLLIN) ? ::recv(open[i].fd, buf.data(), buf.size(), MSG_DONTWAIT) : 0;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      // The header length is tested first: on an error or a short packet the rest is skipped, so
      // old bytes in the buffer are not read as a header and the subtraction cannot wrap. For 5
      // data bytes the packet has 13 and the length field says 5.
      bool ok = n >= ssize_t(kHeader) && std::memcmp(buf.data(), kMagic, 4) == 0 &&
                (buf[4] | buf[5] << 8) == kVersion && size_t(buf[6] | buf[7] << 8) == size_t(n) - kHeader &&
                size_t(n) - kHeader <= kMaxWindowMessage;
      if (n <= 0) {
        drop(i);
        continue;
      }
      // A malformed packet also counts as activity.
      open[i].lastActive = std::chrono::steady_clock::now();
      if (!ok) ++refused_;
      // The handler sees only the data after the header, and only from well-formed packets.
      // Without a handler the answer is 0.
      ok = ok && handle_ && handle_(std::vector<uint8_t>(buf.begin() + kHeader, buf.begin() + n));
      const char answer = ok ? 1 : 0;
      if (::send(open[i].fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) drop(i);
    }
    if (p[1].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // The user is checked before a place is given, so a foreign process cannot push out a
      // connected peer.
      if (!PeerIsUser(c, peerUser_)) {
        ++refused_;
        ::close(c);
        continue;
      }
      if (int(open.size()) >= kMaxConnections) {
        size_t quietest = 0;
        for (size_t i = 1; i < open.size(); ++i)
          if (open[i].lastActive < open[quietest].lastActive) quietest = i;
        drop(quietest);
      }
      open.push_back({c, std::chrono::steady_clock::now()});
    }
  }
  for (const Peer& c : open) ::close(c.fd);
}

bool SendWindowMessage(const std::string& title, const std::vector<uint8_t>& data, int limitMs) {
  if (data.size() > kMaxWindowMessage) return false;
  const int fd = ConnectTo(title, limitMs);
  if (fd < 0) return false;
  std::vector<uint8_t> wire(kHeader + data.size());
  std::memcpy(wire.data(), kMagic, 4);
  wire[4] = uint8_t(kVersion);
  wire[5] = uint8_t(kVersion >> 8);
  // Low byte first: 1024 is sent as 0x00, 0x04.
  wire[6] = uint8_t(data.size());
  wire[7] = uint8_t(data.size() >> 8);
  std::copy(data.begin(), data.end(), wire.begin() + kHeader);
  bool ok = ::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL) == ssize_t(wire.size());
  if (ok) {
    pollfd p{fd, POLLIN, 0};
    char answer = 0;
    // The limit is applied to this wait and to each connection attempt separately, so the whole
    // call can take longer than limitMs.
    ok = ::poll(&p, 1, limitMs) == 1 && ::recv(fd, &answer, 1, 0) == 1 && answer == 1;
  }
  ::close(fd);
  return ok;
}

// Connecting succeeds as soon as the socket listens, before the other side accepts. The listener
// sees a peer that closes without sending and does not count it as refused.
bool WindowExists(const std::string& title) {
  const int fd = ConnectTo(title, 200);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::unique_ptr<InstanceLock> InstanceLock::Acquire(const std::string& title, std::string* error) {
  auto dir = WindowFolder();
  if (!dir) {
    if (error) *error = "no private folder for the instance lock";
    return nullptr;
  }
  const auto path = *dir / (TitleKey(title) + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    if (error) *error = std::string("cannot open the instance lock: ") + std::strerror(errno);
    return nullptr;
  }
  // *error stays untouched here, which is how a caller tells a lock already held from a folder or
  // file that could not be used. A second attempt within the same process fails as well, because
  // the lock belongs to the open file.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<InstanceLock> l(new InstanceLock());
  l->fd_ = fd;
  return l;
}

InstanceLock::~InstanceLock() {
  // Closing releases the lock. The file itself stays: if it were removed, two processes could each
  // lock a different file of the same name.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tavrin::ipc
