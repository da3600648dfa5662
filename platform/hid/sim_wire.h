#pragma once
// Frames between tavrin-devsim and its clients on a Unix stream socket.
//
// A frame is a 32-bit little-endian length of what follows, one type byte and the payload.
// One connection serves one enumeration or one open handle: after Open the server pushes
// Input frames for a readable handle and a Detached frame when the device goes away. Write and
// Attached carry a request number that their result repeats, so a result that arrives after
// its request gave up is never taken for the answer to the next one.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid_bus.h"

namespace tavrin::simwire {

enum class Type : uint8_t {
  Enumerate = 1,        // c->s, no payload
  DeviceList = 2,       // s->c, u32 count, devices
  Open = 3,             // c->s, u8 access, string path
  OpenResult = 4,       // s->c, u8 ok, device (when ok)
  Write = 5,            // c->s, u32 request, bytes
  WriteResult = 6,      // s->c, u32 request, u8 ok
  Input = 7,            // s->c, bytes
  Detached = 8,         // s->c
  Attached = 9,         // c->s, u32 request: is the device still there?
  AttachedResult = 10,  // s->c, u32 request, u8
};

constexpr uint32_t kMaxFrame = 1u << 20;

class Writer {
 public:
  explicit Writer(Type t) {
    buf_.assign(4, 0);
    buf_.push_back(uint8_t(t));
  }
  Writer& U8(uint8_t v);
  Writer& U16(uint16_t v);
  Writer& U32(uint32_t v);
  Writer& Bytes(std::span<const uint8_t> b);
  Writer& Str(const std::string& s);
  Writer& U16Str(const std::u16string& s);
  Writer& Device(const HidDeviceInfo& d);
  // The finished frame with its length filled in.
  std::vector<uint8_t> Finish();

 private:
  std::vector<uint8_t> buf_;
};

// Reads a payload; every read is bounds-checked and a short payload marks the reader bad.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> payload) : p_(payload) {}
  uint8_t U8();
  uint16_t U16();
  uint32_t U32();
  std::vector<uint8_t> Bytes();
  std::string Str();
  std::u16string U16Str();
  HidDeviceInfo Device();
  bool Ok() const { return ok_; }

 private:
  bool Need(size_t n);
  std::span<const uint8_t> p_;
  size_t pos_ = 0;
  bool ok_ = true;
};

struct Frame {
  Type type;
  std::vector<uint8_t> payload;
};

// Blocking whole-frame I/O on a socket. Receive returns nullopt on EOF, error or a frame that
// breaks the rules (too long, empty).
bool SendFrame(int fd, const std::vector<uint8_t>& frame);
std::optional<Frame> ReceiveFrame(int fd);

// Frames taken from a socket without blocking, as their bytes arrive: for a connection that
// more than one thread may read (one at a time), whichever is awake taking what has come.
class FrameStream {
 public:
  enum class Status { Frame, Empty, Closed };
  explicit FrameStream(int fd) : fd_(fd) {}
  // The next whole frame, Empty when the socket has no more for now, or Closed on end of stream,
  // an error or a frame that breaks the rules (after which nothing more is taken).
  Status Next(Frame* out);

 private:
  int fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0;
  bool closed_ = false;
};

// Client side: a connected socket to the server, or -1 (also when its backlog stays full for
// limitMs: a stopped server must not hold a client for ever).
int Connect(const std::string& socketPath, int limitMs);

// True when the process at the other end of a connected Unix socket runs as this user.
bool PeerIsSameUser(int fd);

// Gives up a blocking send or receive on the socket after ms (0: never).
void SetSocketTimeouts(int fd, int sendMs, int receiveMs);

}  // namespace tavrin::simwire
