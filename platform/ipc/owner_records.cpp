/*
 * Carries typed text records from one process to another, one record to a packet. The listener
 * binds its socket, then a single thread polls all connections, decodes what arrives, calls the
 * handler and answers with one byte. The sender connects once, then for each record writes a
 * packet and waits for that byte. Because the handler runs on the polling thread, a slow handler
 * delays every other connection.
 */
#include "platform/ipc/owner_records.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

#include "platform/hid/hid_bus.h"
#include "platform/net/unix_socket.h"
#include "platform/paths/paths.h"

namespace tavrin::ipc {

namespace {

constexpr char kMagic[4] = {'T', 'V', 'R', 'C'};
constexpr uint16_t kVersion = 1;
constexpr char kSuffix[] = ".sock";

// The name becomes part of a file name: a '/' would lead out of the folder, and a zero byte would
// cut the path short in the system calls.
bool ValidName(const std::string& name) {
  return !name.empty() && name.size() < 64 && name.find('/') == std::string::npos && name[0] != '.' &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::string EncodeRecord(const Record& r) {
  // The zero fill doubles as padding and terminator. Text takes at most 2 * 255 bytes after the
  // kind, so the last two of the 516 record bytes stay zero.
  std::string out(kHeaderBytes + kRecordBytes, '\0');
  std::memcpy(out.data(), kMagic, 4);
  out[4] = char(kVersion & 0xFF);
  out[5] = char(kVersion >> 8);
  out[6] = char(kRecordBytes & 0xFF);
  out[7] = char(kRecordBytes >> 8);
  for (int i = 0; i < 4; ++i) out[kHeaderBytes + size_t(i)] = char((r.kind >> (8 * i)) & 0xFF);
  std::u16string text = ToUtf16(r.text);
  if (text.size() > kMaxRecordText) text.resize(kMaxRecordText);
  for (size_t i = 0; i < text.size(); ++i) {
    out[kHeaderBytes + 4 + 2 * i] = char(text[i] & 0xFF);
    out[kHeaderBytes + 5 + 2 * i] = char(text[i] >> 8);
  }
  return out;
}

std::optional<Record> DecodeRecord(const void* data, size_t size) {
  const auto* b = static_cast<const uint8_t*>(data);
  // The size is tested first, so neither the comparison nor the fixed offsets below can read past
  // the data.
  if (size != kHeaderBytes + kRecordBytes || std::memcmp(b, kMagic, 4) != 0) return std::nullopt;
  if ((b[4] | b[5] << 8) != kVersion || size_t(b[6] | b[7] << 8) != kRecordBytes) return std::nullopt;
  Record r;
  r.kind = uint32_t(b[8]) | uint32_t(b[9]) << 8 | uint32_t(b[10]) << 16 | uint32_t(b[11]) << 24;
  if (r.kind != kStatusRecord && r.kind != kProgressRecord) return std::nullopt;
  std::u16string text;
  for (size_t i = 0; i < 256; ++i) {
    const char16_t c = char16_t(b[12 + 2 * i] | b[13 + 2 * i] << 8);
    if (c == 0) break;
    // The zero test comes before this one, so a terminator in the very last place (index 255) is
    // still accepted.
    if (i == kMaxRecordText) return std::nullopt;  // no terminator within 255 characters
    text.push_back(c);
  }
  r.text = ToUtf8(text);
  return r;
}

std::optional<std::filesystem::path> RecordFolder() { return PrivateSocketFolder("records"); }

std::unique_ptr<RecordListener> RecordListener::Start(const std::string& name,
                                                      std::function<void(const Record&)> handle,
                                                      std::string* error, std::optional<uint32_t> peerUser) {
  auto fail = [&](const std::string& why) -> std::unique_ptr<RecordListener> {
    if (error) *error = why;
    return nullptr;
  };
  if (!ValidName(name)) return fail("\"" + name + "\" is not a program name");
  std::string folderWhy;
  auto dir = PrivateSocketFolder("records", &folderWhy);
  if (!dir) return fail("no private folder for the records: " + folderWhy);
  // From here on a failure can simply return: the destructor closes whatever was opened so far.
  std::unique_ptr<RecordListener> l(new RecordListener());
  l->path_ = *dir / (name + "." + std::to_string(::getpid()) + kSuffix);
  l->handle_ = std::move(handle);
  l->peerUser_ = peerUser.value_or(::getuid());
  std::string why;
  l->fd_ = ListenUnixSocket(l->path_, 16, &why);
  if (l->fd_ < 0) return fail("cannot listen for records: " + why);
  if (::pipe2(l->stopPipe_, O_CLOEXEC) != 0) return fail(std::string("cannot listen for records: ") + std::strerror(errno));
  // The thread starts last because Serve() reads the descriptors, the handler and the user without
  // a lock. The raw pointer stays good: moving the unique_ptr does not move the object, and the
  // destructor joins the thread.
  l->thread_ = std::thread([p = l.get()] { p->Serve(); });
  return l;
}

// The byte in the pipe wakes poll, and the join must come before the closes, or Serve() could
// still be using the descriptors. For the same reason the handler must not destroy its own
// listener: the thread would wait for itself.
RecordListener::~RecordListener() {
  if (stopPipe_[1] >= 0 && ::write(stopPipe_[1], "x", 1) < 0) {
  }
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
  for (int fd : stopPipe_)
    if (fd >= 0) ::close(fd);
  if (!path_.empty()) ::unlink(path_.c_str());
}

void RecordListener::Serve() {
  // Every connection is served as its records arrive, so an idle or slow sender never holds
  // up another one. The one that has been quiet longest makes room when too many are open.
  struct Connection {
    int fd;
    uint64_t lastActive;
  };
  std::vector<Connection> open;
  // A counter instead of a clock: each activity gets a new number, so two connections never tie.
  uint64_t tick = 0;
  auto drop = [&](size_t i) {
    ::close(open[i].fd);
    open.erase(open.begin() + ptrdiff_t(i));
  };
  // A packet longer than the buffer is cut to fit it. The spare byte makes such a packet arrive as
  // 525 bytes and fail the size check, instead of passing as a proper 524.
  std::vector<uint8_t> buf(kHeaderBytes + kRecordBytes + 1);
  for (;;) {
    std::vector<pollfd> p;
    p.push_back({stopPipe_[0], POLLIN, 0});
    p.push_back({fd_, POLLIN, 0});
    for (const Connection& c : open) p.push_back({c.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[0].revents) break;
    // Connections first (newest index last, so erasing keeps the earlier indexes valid).
    for (size_t i = open.size(); i-- > 0;) {
      const short events = p[i + 2].revents;
      if (!events) continue;
      // A hang-up or error without data counts as 0 bytes and drops the connection. While data is
      // waiting POLLIN is set too, so records sent just before a close are still read.
      const ssize_t n = (events & POLLIN) ? ::recv(open[i].fd, buf.data(), buf.size(), MSG_DONTWAIT) : 0;
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        drop(i);
        continue;
      }
      open[i].lastActive = ++tick;
      auto record = DecodeRecord(buf.data(), size_t(n));
      if (!record) ++refused_;
      if (record && handle_) handle_(*record);
      // A refused record is answered 0 and its connection stays open on this side. With an empty
      // handler a valid record is still answered 1.
      const char answer = record ? 1 : 0;
      // Neither a full socket buffer nor a vanished peer may stop the loop: the send does not
      // block and raises no SIGPIPE.
      if (::send(open[i].fd, &answer, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) drop(i);
    }
    // New connections are taken after the old ones are served, since they have no entry in this
    // round's poll array.
    if (p[1].revents & POLLIN) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Another user's process is turned away unread.
      if (!PeerIsUser(c, peerUser_)) {
        ++refused_;
        ::close(c);
        continue;
      }
      if (open.size() >= kMaxConnections) {
        size_t quietest = 0;
        for (size_t i = 1; i < open.size(); ++i)
          if (open[i].lastActive < open[quietest].lastActive) quietest = i;
        drop(quietest);
      }
      open.push_back({c, ++tick});
    }
  }
  for (const Connection& c : open) ::close(c.fd);
}

// A name may have several listeners or leftover socket files, so a path counts only once a
// connection to it succeeds and the peer's user matches.
std::unique_ptr<RecordSender> RecordSender::Connect(const std::string& name) {
  if (!ValidName(name)) return nullptr;
  auto dir = RecordFolder();
  if (!dir) return nullptr;
  // The owner's own listener when the owner named its process.
  if (const char* owner = std::getenv(kOwnerPidVariable); owner && *owner) {
    char* end = nullptr;
    const long pid = std::strtol(owner, &end, 10);
    // A variable that is set but malformed, such as "12ab", ends the search. There is no falling
    // back to the newest listener, which could belong to another owner.
    if (*end != '\0' || pid <= 0) return nullptr;
    const auto path = *dir / (name + "." + std::to_string(pid) + ".sock");
    const int fd = ConnectUnixSocket(path.string(), SOCK_SEQPACKET, kAnswerTimeoutMs);
    if (fd < 0) return nullptr;
    ucred cred{};
    socklen_t length = sizeof cred;
    // The file name only claims a process ID; the credentials reported by the kernel must confirm
    // it.
    if (PeerIsUser(fd, ::getuid()) && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0 &&
        cred.pid == pid_t(pid))
      return std::unique_ptr<RecordSender>(new RecordSender(fd));
    ::close(fd);
    return nullptr;
  }
  // Newest first among the sockets whose name part is exactly `name`.
  for (const auto& path : NewestSockets(*dir, name + ".")) {
    // The time limit applies to each candidate separately.
    const int fd = ConnectUnixSocket(path.string(), SOCK_SEQPACKET, kAnswerTimeoutMs);
    if (fd < 0) continue;
    if (PeerIsUser(fd, ::getuid())) return std::unique_ptr<RecordSender>(new RecordSender(fd));
    ::close(fd);
  }
  return nullptr;
}

RecordSender::~RecordSender() {
  if (fd_ >= 0) ::close(fd_);
}

bool RecordSender::Send(const Record& r) {
  if (fd_ < 0) return false;
  const std::string wire = EncodeRecord(r);
  bool ok = ::send(fd_, wire.data(), wire.size(), MSG_NOSIGNAL) == ssize_t(wire.size());
  if (ok) {
    pollfd p{fd_, POLLIN, 0};
    char answer = 0;
    // An answer of 0 is treated like a timeout: the connection is given up.
    ok = ::poll(&p, 1, kAnswerTimeoutMs) == 1 && ::recv(fd_, &answer, 1, 0) == 1 && answer == 1;
  }
  if (!ok) {
    // A receiver that does not answer in time is gone.
    ::close(fd_);
    // With the connection gone, a late answer cannot be taken for the next record's. The -1 makes
    // later sends fail at once and keeps the destructor from closing the descriptor twice.
    fd_ = -1;
  }
  return ok;
}

}  // namespace tavrin::ipc
