// Protocol traces (TAVRIN_HID=replay:, tavrin replay-check): any text parses or is refused with
// its line; a parsed session's device texts escape and read back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/hid/trace_bus.h"
#include "sim/replay_bus.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  auto sessions = tavrin::sim::ParseTrace(text, &error);
  if (!sessions) return 0;
  for (const auto& s : *sessions) {
    for (const auto& d : s.devices) {
      if (tavrin::UntraceText(tavrin::TraceText(d.path)) != d.path) __builtin_trap();
    }
    for (const auto& e : s.events) {
      if (e.kind == tavrin::sim::TraceEvent::Kind::Enumerate) {
        for (int n : e.found)
          if (n < 0 || size_t(n) >= s.devices.size()) __builtin_trap();
      } else if (e.device < 0 || size_t(e.device) >= s.devices.size()) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
