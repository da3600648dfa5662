// Input reports in every touch layout and every TP answer, whatever their bytes: the decoders
// read only what a report holds and never store outside their tables.
#include <cstdint>

#include "link/answer_decoder.h"
#include "link/touch_decoder.h"
#include "sim/sim_bus.h"

namespace {
struct Rig {
  tavrin::VirtualEventLoop loop;
  tavrin::sim::SimBus bus{loop.Time()};
  tavrin::link::RecordingSink sink;
  tavrin::link::HidLink hid{bus, loop, sink, {}};
  tavrin::link::DeviceInfoStore info{loop.Time()};
  tavrin::link::ConsumerFlags flags;
  tavrin::link::ReceiveSwitches switches;
  tavrin::link::TouchDecoder touch{hid, info, flags, switches, true};
  tavrin::link::AnswerDecoder answers{hid, info};
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Rig* rig = new Rig;
  if (size < 4) return 0;
  rig->flags.PrintAnswers = true;
  rig->answers.StartProductionInfo();
  rig->info.Update([&](tavrin::link::DeviceInfo& d) {
    d.protocol = {uint8_t(data[0] % 4), data[1], data[2]};
    d.maxPoints = uint8_t(data[3] % 50);
    d.keysRead = d.keyCount = uint8_t(data[3] % 45);
  });
  rig->touch.inverseX = data[1] & 1;
  tavrin::link::Report r{};
  for (size_t i = 0; i < r.size() && i + 4 < size; ++i) r[i] = data[i + 4];
  rig->touch.DecodeTouch(r, data[2] & 1);
  rig->touch.PrintTouch();
  rig->touch.DecodeTouchKey(r);
  rig->touch.DecodeTpAnswer(r);
  rig->answers.DecodeAnswer(r);
  return 0;
}
