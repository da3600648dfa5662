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
  return 0;
}
