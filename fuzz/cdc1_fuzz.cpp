// TouchBench's CapView refresh step against any answer bytes: trace lines, node rows of either
// width, any line and node index, any length byte; nothing is read or written out of bounds.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "link/hid_link.h"
#include "platform/clock/event_loop.h"
#include "sim/sim_bus.h"
#include "touchbench/capview1/cdc1.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin;
  // Made once and kept to the end of the process (no teardown order at exit to get wrong).
  static auto* loop = new VirtualEventLoop;
  static auto* bus = new sim::SimBus(loop->Time());
  static auto* sink = new link::RecordingSink;
  static auto* hid = new link::HidLink(*bus, *loop, *sink, link::OverrideSettings{});  // never opened: sends fail
  if (size < 4) return 0;
  capview1::Engine engine(*hid, data[0], data[1]);
  capview1::Choice c;
  c.method = capview1::Method(data[2] % 3);
  c.type = capview1::DataType(data[3] & 1);
  c.format = capview1::Format((data[3] >> 1) % 3);
  c.repeated = (data[3] & 8) != 0;
  engine.Start(c);  // fails to send, but takes the choice
  engine.RequestStop();
  for (size_t at = 4; at < size; at += 64) {
    link::Report r{};
    for (size_t i = 0; i < 64 && at + i < size; ++i) r[1 + i] = data[at + i];
    engine.Refresh(r);
  }
  for (int x = 0; x < 128; ++x)
    for (int y = 0; y < 128; ++y) (void)engine.Shown(x, y);
  return 0;
}
