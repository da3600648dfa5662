/*
 * Reads the same input first through two Readers, then as a socket stream cut into pieces, so the
 * parsers meet both whole and partial data.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <span>

#include "platform/hid/sim_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::simwire::Reader r(std::span(data, size));
  r.U32();
  while (r.Ok()) r.Device();
  tavrin::simwire::Reader b(std::span(data, size));
  b.U8();
  b.Bytes();
  b.Str();
  // The same bytes as a stream from a peer, arriving in pieces whose sizes the first byte sets.
  int pair[2];
  if (size == 0 || ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 0;
  tavrin::simwire::FrameStream stream(pair[0]);
  tavrin::simwire::Frame f;
  // One to 64 bytes, never 0, so the loop advances: a first byte of 200 gives 200 % 64 + 1 = 9.
  const size_t piece = size_t(data[0] % 64) + 1;
  for (size_t at = 1; at < size; at += piece) {
    const size_t n = std::min(piece, size - at);
    // Reader and writer share this thread, so a blocking send on a full socket would hang.
    if (::send(pair[1], data + at, n, MSG_DONTWAIT) != ssize_t(n)) break;
    while (stream.Next(&f) == tavrin::simwire::FrameStream::Status::Frame) {
      tavrin::simwire::Reader p(f.payload);
      p.U32();
      p.Bytes();
    }
  }
  ::close(pair[1]);
  while (stream.Next(&f) == tavrin::simwire::FrameStream::Status::Frame) {
  }
  ::close(pair[0]);
  return 0;
}
