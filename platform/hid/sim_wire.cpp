/*
 * Encodes and decodes the frames exchanged with the device simulator and moves them over a Unix
 * stream socket. A frame is a 4-byte little-endian length, a type byte and a payload; the length
 * counts everything after itself. Writer builds a frame and Reader takes a payload apart in the
 * same field order. ReceiveFrame waits for one frame, while FrameStream cuts frames out of
 * whatever has arrived without blocking, so it suits a caller that sleeps in poll.
 */
#include "platform/hid/sim_wire.h"

#include "platform/net/unix_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tavrin::simwire {

Writer& Writer::U8(uint8_t v) {
  buf_.push_back(v);
  return *this;
}
Writer& Writer::U16(uint16_t v) {
  buf_.push_back(uint8_t(v));
  buf_.push_back(uint8_t(v >> 8));
  return *this;
}
Writer& Writer::U32(uint32_t v) {
  for (int i = 0; i < 4; ++i) buf_.push_back(uint8_t(v >> (8 * i)));
  return *this;
}
Writer& Writer::Bytes(std::span<const uint8_t> b) {
  U32(uint32_t(b.size()));
  buf_.insert(buf_.end(), b.begin(), b.end());
  return *this;
}
Writer& Writer::Str(const std::string& s) {
  return Bytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}
// The count is in 16-bit units, not bytes, and the reader doubles it again.
Writer& Writer::U16Str(const std::u16string& s) {
  U32(uint32_t(s.size()));
  for (char16_t c : s) U16(uint16_t(c));
  return *this;
}
// Fields carry no tags, so Reader::Device has to read exactly this order and these widths.
Writer& Writer::Device(const HidDeviceInfo& d) {
  Str(d.path).U16(d.vendorId).U16(d.productId).U16(d.usagePage).U16(d.usage);
  return U32(d.inputReportLength).U32(d.outputReportLength).U16Str(d.product);
}
// Fills in the length over the first four bytes of the buffer, which do not count themselves: a
// type byte and one U32 make a 9-byte frame whose head holds 5. The buffer is moved out, so Finish
// ends the Writer's use.
std::vector<uint8_t> Writer::Finish() {
  uint32_t n = uint32_t(buf_.size() - 4);
  for (int i = 0; i < 4; ++i) buf_[size_t(i)] = uint8_t(n >> (8 * i));
  return std::move(buf_);
}

// Failure sticks: after one short read every later read gives 0 or an empty value, so a caller can
// decode a run of fields and check Ok() once at the end. pos_ moves only after a successful check,
// so the subtraction cannot underflow.
bool Reader::Need(size_t n) {
  if (!ok_ || p_.size() - pos_ < n) ok_ = false;
  return ok_;
}
uint8_t Reader::U8() { return Need(1) ? p_[pos_++] : 0; }
uint16_t Reader::U16() {
  if (!Need(2)) return 0;
  uint16_t v = uint16_t(p_[pos_] | (p_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}
uint32_t Reader::U32() {
  if (!Need(4)) return 0;
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= uint32_t(p_[pos_ + size_t(i)]) << (8 * i);
  pos_ += 4;
  return v;
}
std::vector<uint8_t> Reader::Bytes() {
  uint32_t n = U32();
  // Checked before allocating, so a length larger than the remaining payload costs no memory.
  if (!Need(n)) return {};
  std::vector<uint8_t> out(p_.begin() + long(pos_), p_.begin() + long(pos_ + n));
  pos_ += n;
  return out;
}
std::string Reader::Str() {
  auto b = Bytes();
  return std::string(b.begin(), b.end());
}
std::u16string Reader::U16Str() {
  uint32_t n = U32();
  // Widened before doubling: in 32 bits a count of 0x80000000 would wrap to 0 and pass.
  if (!Need(size_t(n) * 2)) return {};
  std::u16string out;
  for (uint32_t i = 0; i < n; ++i) out.push_back(char16_t(U16()));
  return out;
}
HidDeviceInfo Reader::Device() {
  HidDeviceInfo d;
  d.path = Str();
  d.vendorId = U16();
  d.productId = U16();
  d.usagePage = U16();
  d.usage = U16();
  d.inputReportLength = U32();
  d.outputReportLength = U32();
  d.product = U16Str();
  return d;
}

namespace {
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // A stream socket may accept only part of the data, hence the loop. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would end the process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}
// The socket's receive limit (SO_RCVTIMEO) in milliseconds, -1 for none.
int ReceiveLimitMs(int fd) {
  timeval tv{};
  socklen_t len = sizeof(tv);
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return -1;
  if (tv.tv_sec == 0 && tv.tv_usec == 0) return -1;
  // Microseconds round up, so a limit of 500 µs becomes 1 ms; 0 would make poll return at once.
  return int(tv.tv_sec * 1000 + (tv.tv_usec + 999) / 1000);
}

// Waits in poll() for input, not in recv(): a thread asleep in recv() on a Unix stream socket
// is also woken each time the peer takes in what this socket sent (the kernel signals room to
// write on the same queue), which cost every request and answer an extra wake-up on another core.
// A poll for input only is woken by input, an error or a hang-up.
bool ReadAll(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    // A non-blocking recv ignores SO_RCVTIMEO, so the limit is handed to poll below. It starts
    // afresh with each wait and does not bound the whole read.
    ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r > 0) {
      p += r;
      n -= size_t(r);
      continue;
    }
    if (r == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd in{fd, POLLIN, 0};
    const int ready = ::poll(&in, 1, ReceiveLimitMs(fd));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;  // the receive limit passed, or poll failed
  }
  return true;
}
}  // namespace

bool SendFrame(int fd, const std::vector<uint8_t>& frame) {
  return WriteAll(fd, frame.data(), frame.size());
}

namespace {
// A frame's length from its 4-byte head; 0 when the protocol forbids it.
uint32_t FrameLength(const uint8_t* head) {
  const uint32_t n = uint32_t(head[0]) | uint32_t(head[1]) << 8 | uint32_t(head[2]) << 16 | uint32_t(head[3]) << 24;
  // Zero is also what an empty frame's head gives, and that is invalid as well, since the type
  // byte is always counted.
  return n > kMaxFrame ? 0 : n;
}
}  // namespace

// Reads exactly one frame and leaves later bytes in the socket, so the descriptor can pass to a
// FrameStream afterwards. The reverse does not work, because a FrameStream reads ahead into its
// own buffer.
std::optional<Frame> ReceiveFrame(int fd) {
  uint8_t head[4];
  if (!ReadAll(fd, head, 4)) return std::nullopt;
  const uint32_t n = FrameLength(head);
  if (n == 0) return std::nullopt;
  std::vector<uint8_t> body(n);
  if (!ReadAll(fd, body.data(), n)) return std::nullopt;
  Frame f{Type(body[0]), std::vector<uint8_t>(body.begin() + 1, body.end())};
  return f;
}

// Call until it returns Empty before sleeping in poll: one recv can bring in several frames, and
// those already buffered no longer make the socket readable. Closed is final, and comes only after
// the complete frames received before it.
FrameStream::Status FrameStream::Next(Frame* out) {
  for (;;) {
    if (closed_) return Status::Closed;
    const size_t have = buf_.size() - start_;
    if (have >= 4) {
      const uint8_t* h = buf_.data() + start_;
      const uint32_t n = FrameLength(h);
      if (n == 0) {
        closed_ = true;
        continue;
      }
      if (have >= 4 + size_t(n)) {
        out->type = Type(h[4]);
        // With n = 5 the type is h[4], the payload h[5] to h[8], and start_ moves on by 9. The
        // payload is copied because the buffer shifts on later calls.
        out->payload.assign(h + 5, h + 4 + n);
        start_ += 4 + size_t(n);
        return Status::Frame;
      }
    }
    // Keep the unread tail at the front, then take whatever the socket holds.
    if (start_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + long(start_));
      start_ = 0;
    }
    const size_t old = buf_.size();
    buf_.resize(old + 4096);
    const ssize_t r = ::recv(fd_, buf_.data() + old, 4096, MSG_DONTWAIT);
    // Cuts the buffer back to what really arrived; on an error (-1) nothing is added.
    buf_.resize(old + size_t(std::max<ssize_t>(r, 0)));
    if (r > 0) continue;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Status::Empty;
    closed_ = true;
  }
}

int Connect(const std::string& socketPath, int limitMs) {
  return ConnectUnixSocket(socketPath, SOCK_STREAM, limitMs);
}

// The kernel supplies these credentials, not the peer's messages. If they cannot be had, the
// answer is no.
bool PeerIsSameUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

void SetSocketTimeouts(int fd, int sendMs, int receiveMs) {
  auto set = [fd](int option, int ms) {
    // 1500 ms becomes 1 s and 500000 µs. Zero in both fields means no limit, which ReceiveLimitMs
    // reports as -1.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv));
  };
  set(SO_SNDTIMEO, sendMs);
  set(SO_RCVTIMEO, receiveMs);
}

}  // namespace tavrin::simwire
