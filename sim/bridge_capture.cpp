// The bridge's frame capture: the bridge reads a whole frame (or a micro-short pass) from its
// controller over I2C on its own and sends it to the host report by report, each when the I2C
// bus has clocked its bytes in.

#include <algorithm>

#include "sim/devices.h"

namespace tavrin::sim {

int I2CTransferMs(size_t bytes, uint8_t clockCode);

namespace {
uint8_t At(std::span<const uint8_t> r, size_t i) { return i < r.size() ? r[i] : 0; }
constexpr size_t kWideValuesPerReport = 29;  // 58 bytes of 16-bit values
constexpr size_t kByteValuesPerReport = 30;  // a 32-byte I2C read less its two header bytes
}  // namespace

void VirtualBridge::SendPaced(std::vector<std::vector<uint8_t>> reports, int startMs) {
  const uint64_t generation = captureGeneration_;
  auto self = std::static_pointer_cast<VirtualBridge>(shared_from_this());
  if (reports.empty()) return;
  size_t bytes = 0;
  std::vector<int64_t> offsets;
  for (auto& r : reports) {
    // Each report is one I2C read: two address bytes, the two header bytes and the values.
    bytes += size_t(r[3]) + 4;
    offsets.push_back(int64_t(startMs + I2CTransferMs(bytes - 2, clockCode_)) * kNsPerMs);
  }
  // Read one after the other off the bus: a late read delays the rest instead of crowding them.
  const int64_t first = offsets[0];
  for (int64_t& o : offsets) o -= first;
  auto held = std::make_shared<std::vector<std::vector<uint8_t>>>(std::move(reports));
  Bus()->SchedulePaced(Bus()->Time().NowNs() + first, std::move(offsets), [self, generation, held](size_t i) {
    if (self->captureGeneration_ == generation && self->FrameReportGoesOut()) self->SendAnswer(std::move((*held)[i]), 0);
  });
}

void VirtualBridge::Capture(std::span<const uint8_t> report) {
  const uint8_t sub = At(report, 2);
  auto it = i2c_.find(address_);
  VirtualController* ctl = (!released_ && it != i2c_.end()) ? it->second.get() : nullptr;
  if (sub == 0x00) {
    ++captureGeneration_;  // a capture on its way stops
    captureSetup_.clear();
    return;
  }
  if (sub == 0xF3) {
    captureSetup_.assign(report.begin(), report.end());
    if (missingCaptureAcks_ > 0) {
      --missingCaptureAcks_;
      return;
    }
    auto r = Report(wire::kCapture, 0xF3);
    r[3] = 0xAA;
    r[4] = 0x55;
    SendAnswer(std::move(r), 1 + I2CTransferMs(8, clockCode_));
    return;
  }
  // Frames of kernel classes 7 and 8 and micro-short passes need their set-up first.
  if (!ctl || !ctl->HasFrames() || ((sub == 0xE2 || sub == 0xE0) && captureSetup_.empty())) return;
  ++captureGeneration_;
  FrameEngine& engine = *const_cast<FrameEngine*>(ctl->Frames());
  const int X = engine.Device().x, Y = engine.Device().y;
  std::vector<std::vector<uint8_t>> out;
  auto put = [&](uint8_t code, uint8_t slow, uint8_t fast, const std::vector<int32_t>& values, bool wide) {
    auto r = Report(wire::kCapture, code);
    r[4] = slow;
    r[5] = fast;
    size_t n = 6;
    for (int32_t v : values) {
      r[n++] = uint8_t(v);
      if (wide) r[n++] = uint8_t(uint32_t(v) >> 8);
    }
    r[3] = uint8_t(n - 4);
    out.push_back(std::move(r));
  };
  if (sub == 0xE2) {
    // Kernel classes 7 and 8: the whole frame in 16-bit values, row after row.
    const auto s = engine.Capture(0xE6, engine.Mode(), true);
    for (int y = 0; y < Y; ++y)
      for (int x = 0; x < X; x += int(kWideValuesPerReport)) {
        std::vector<int32_t> v;
        for (int i = x; i < std::min(X, x + int(kWideValuesPerReport)); ++i) {
          const size_t at = size_t(y * X + i) * 2;
          v.push_back(int32_t(s.bytes[at] | s.bytes[at + 1] << 8));
        }
        put(0xE2, uint8_t(y), uint8_t(x), v, true);
      }
  } else if (sub == 0xE6 || sub == 0xE7) {
    // Over I2C: single-byte values, 30 per report, in the frame's order.
    const auto s = engine.Capture(sub, At(report, 3), false);
    const int fast = sub == 0xE6 ? X : Y;
    for (size_t i = 0; i < s.bytes.size(); i += kByteValuesPerReport) {
      std::vector<int32_t> v(s.bytes.begin() + long(i), s.bytes.begin() + long(std::min(s.bytes.size(), i + kByteValuesPerReport)));
      put(sub, uint8_t(int(i) / fast), uint8_t(int(i) % fast), v, false);
    }
  } else if (sub == 0xE0) {
    // A micro-short pass of families 8 and 9: the X line, then the Y line, 16-bit values.
    const int phase = At(report, 3);
    for (int line = 0; line < 2; ++line) {
      const int n = line ? Y : X;
      for (int i = 0; i < n; i += int(kWideValuesPerReport)) {
        std::vector<int32_t> v;
        for (int j = i; j < std::min(n, i + int(kWideValuesPerReport)); ++j)
          v.push_back(engine.LineValue(phase == 4 ? 0 : phase, line == 1, j + 1, true));
        put(uint8_t(0xE0 + line), uint8_t(line ? 0x80 : 0x00), uint8_t(i), v, true);
      }
    }
  } else {
    return;
  }
  if (cutCaptures_ > 0) {
    --cutCaptures_;
    out.resize(out.size() / 2);
  }
  SendPaced(std::move(out), 1);
}

}  // namespace tavrin::sim
