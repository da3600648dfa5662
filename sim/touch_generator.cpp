/*
 * Turns a scripted Gesture into timed touch reports. PlayGesture works out the position at each
 * step, has TouchReport encode it in the gesture's layout, and schedules the bytes on the bus for
 * the device to send. A repeating gesture is split into single rounds, so only one round's reports
 * are queued ahead by each start.
 */
#include "sim/touch_generator.h"

#include <algorithm>

namespace tavrin::sim {

namespace {
constexpr size_t kReport = 65;
constexpr uint8_t kAnswer = 0xA3;
constexpr uint8_t kTouchCode = 0x10;
constexpr size_t kProtocol3ModeByte = 35;  // the firmware-mode byte of a protocol-3 report
}  // namespace

// A key gesture takes precedence over a bar, and a bar over fingers. Bytes not written stay zero.
std::vector<uint8_t> TouchReport(const Gesture& g, int x, int y, bool down, int atMs) {
  std::vector<uint8_t> r(kReport, 0);
  r[0] = g.reportId;
  if (g.key >= 0) {
    if (g.layout == TouchLayout::Protocol2) {
      // A protocol-2 key report: one entry, bit 6 of its first byte set.
      r[1] = kAnswer;
      r[2] = kTouchCode;
      r[3] = 6;
      r[4] = 1;
      r[5] = down ? 0xC1 : 0x41;
      r[6] = uint8_t(g.key);
    } else {
      r[1] = 0xA0;  // a touch-key report
      r[4] = down ? 0x81 : 0x80;
      r[5] = uint8_t(g.key);
    }
    return r;
  }
  if (g.bar) {
    // Protocol 2: a finger-less report whose second entry is the scroll bar.
    r[1] = kAnswer;
    r[2] = kTouchCode;
    // The length counts the entry count and two 5-byte entries: 1 + 2 × 5 = 11.
    r[3] = 11;
    r[4] = 2;
    r[5] = 0x01;  // entry 0: a lifted contact with id 1
    r[10] = uint8_t((down ? 0x80 : 0) | 0x40);
    r[11] = 0;  // bar number
    r[12] = 1;  // the scroll bar
    r[13] = uint8_t(x);
    r[14] = uint8_t(x >> 8);
    return r;
  }
  // Before the others join, only the first finger is on the panel.
  const int n = atMs < g.joinMs ? 1 : std::clamp(g.fingers, 1, 10);
  // Never fewer slots than fingers: maxPoints 5 with 8 fingers gives 8. The cap of 10 keeps every
  // layout within the 65 bytes.
  const int slots = std::clamp(g.maxPoints, n, 10);
  auto fx = [&](int i) { return std::max(0, x + i * g.spacing); };
  switch (g.layout) {
    case TouchLayout::Usb:
      for (int i = 0; i < n; ++i) {
        const size_t e = 1 + 5 * size_t(i);
        r[e] = uint8_t((down ? 0x40 : 0) | i);
        r[e + 1] = uint8_t(fx(i));
        r[e + 2] = uint8_t(fx(i) >> 8);
        r[e + 3] = uint8_t(y);
        r[e + 4] = uint8_t(y >> 8);
      }
      r[55] = uint8_t(n);
      break;
    case TouchLayout::BridgeRaw:
      for (int i = 0; i < slots; ++i) {
        const size_t e = 1 + 6 * size_t(i);
        // Unused slots are still sent, with state 0 and their index; a lifted finger keeps its
        // coordinates.
        r[e] = i < n && down ? 3 : 0;
        r[e + 1] = uint8_t(i);
        if (i < n) {
          r[e + 2] = uint8_t(fx(i));
          r[e + 3] = uint8_t(fx(i) >> 8);
          r[e + 4] = uint8_t(y);
          r[e + 5] = uint8_t(y >> 8);
        }
      }
      break;
    case TouchLayout::Protocol1:
      r[1] = kAnswer;
      r[2] = kTouchCode;
      r[3] = 9;
      // This layout carries two contacts at most. Byte 4 is a bit mask of those down: 3 for both,
      // 0 once lifted.
      for (int i = 0; i < std::min(n, 2); ++i) {
        if (down) r[4] = uint8_t(r[4] | 1 << i);
        const size_t e = 5 + 4 * size_t(i);
        r[e] = uint8_t(fx(i));
        r[e + 1] = uint8_t(fx(i) >> 8);
        r[e + 2] = uint8_t(y);
        r[e + 3] = uint8_t(y >> 8);
      }
      break;
    case TouchLayout::Protocol2:
      r[1] = kAnswer;
      r[2] = kTouchCode;
      r[3] = uint8_t(1 + 5 * n);
      r[4] = uint8_t(n);
      for (int i = 0; i < n; ++i) {
        const size_t e = 5 + 5 * size_t(i);
        r[e] = uint8_t((down ? 0x80 : 0) | (i + 1));  // ids from 1
        // High byte first here, unlike the bar entry above.
        r[e + 1] = uint8_t(fx(i) >> 8);
        r[e + 2] = uint8_t(fx(i));
        r[e + 3] = uint8_t(y >> 8);
        r[e + 4] = uint8_t(y);
      }
      break;
    case TouchLayout::Protocol3:
      r[1] = kAnswer;
      r[2] = kTouchCode;
      r[3] = uint8_t(slots > 6 ? 5 * slots + 2 : 5 * slots + 1);
      for (int i = 0; i < slots; ++i) {
        // Slots 0 to 5 fill bytes 5 to 34 and slot 6 starts at 36, which leaves byte 35 free for
        // the mode. Above six slots the length in byte 3 counts it: 52 for ten.
        const size_t e = (i >= 6 ? 6 : 5) + 5 * size_t(i);
        const bool on = i < n && down;
        const int px = i < n ? fx(i) : 0;
        // The high byte shares its top bit with the touch flag: x = 3500 (0x0DAC) gives 0x8D, 0xAC
        // while down.
        r[e] = uint8_t((on ? 0x80 : 0) | (px >> 8 & 0x3F));
        r[e + 1] = uint8_t(px);
        r[e + 2] = uint8_t(i < n ? y >> 8 & 0x3F : 0);
        r[e + 3] = uint8_t(i < n ? y : 0);
      }
      if (!g.modes.empty()) {
        // The list wraps round: with three modes of 500 ms, 1600 ms gives 3 % 3 = 0, the first
        // again.
        r[kProtocol3ModeByte] = g.modes[size_t(atMs / std::max(1, g.modeMs)) % g.modes.size()];
      }
      break;
  }
  return r;
}

void PlayGesture(SimBus& bus, std::shared_ptr<SimDevice> device, const Gesture& g) {
  if (g.repeatMs > 0) {
    // One round at a time: each round schedules the next when it starts.
    Gesture once = g;
    // Without this, playing the single round would take the repeat branch again and never send its
    // reports.
    once.repeatMs = 0;
    bus.ScheduleAt(g.startMs, [&bus, device, once, every = g.repeatMs]() {
      Gesture next = once;
      next.startMs = once.startMs + every;
      next.repeatMs = every;
      PlayGesture(bus, device, once);
      PlayGesture(bus, device, next);
    });
    return;
  }
  // 100 Hz gives 10 ms. Whole milliseconds round down, so 60 Hz gives 16 ms, and rates above 1000
  // run at 1 ms.
  const int period = std::max(1, 1000 / std::max(1, g.rateHz));
  const int steps = std::max(1, g.durationMs / period);
  // A duration of 1000 ms at 10 ms makes 100 reports with fingers down (k = 0 to 99) and the lift
  // at k = 100.
  for (int k = 0; k <= steps; ++k) {
    const bool last = k == steps;
    // The end point is reached on the last down report, and the lift repeats it. From 500 to 3500
    // in 100 steps, k = 33 gives 500 + 3000 × 33 / 99 = 1500. A single step stays at the start.
    const int x = g.fromX + (g.toX - g.fromX) * std::min(k, steps - 1) / std::max(1, steps - 1);
    const int y = g.fromY + (g.toY - g.fromY) * std::min(k, steps - 1) / std::max(1, steps - 1);
    auto report = TouchReport(g, x, y, !last, k * period);
    bus.ScheduleAt(g.startMs + int64_t(k) * period,
                   [device, r = std::move(report)]() mutable {
                     // Asked when the report falls due, not when it is scheduled, so a change in
                     // the device's state meanwhile counts.
                     if (device->ReportsTouches()) device->SendInput(std::move(r));
                   });
  }
}

}  // namespace tavrin::sim
