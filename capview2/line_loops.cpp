// The line-data loops: trace loading, micro short through the controller, and micro short
// captured by the bridge (families 8 and 9). They fill the line data as the answers arrive and
// have no statistics or record lines.

#include <algorithm>

#include "capview2/acquisition.h"

namespace tavrin::capview2 {

namespace {
constexpr int kChunkI2C = 32;
constexpr int kChunkUsb = 60;
constexpr int kLineLength = kMatrixSide - 1;  // indexes 0..128 of a 130-entry line

void Extend(Line& max, Line& min, int i, int32_t v, bool first) {
  if (first || v > max[size_t(i)]) max[size_t(i)] = v;
  if (first || v < min[size_t(i)]) min[size_t(i)] = v;
}
}  // namespace

// A line answer: first index byte 5, values from byte 6, byte 3 − 2 bytes (at most maxBytes);
// 0xE0 fills the X line (then the keys that follow its channels), 0xE1 the Y line. Phase 9 is
// the first micro-short line, phase 10 the second; trace loading keeps each index's extremes.
int PlaceLineAnswer(LineData& lines_, const Report& r, int maxBytes, int width, int phase, bool first) {
  const bool lineY = r[2] == 0xE1;
  if (r[2] != 0xE0 && !lineY) return 0;
  int placed = 0;
  const int bytes = std::min({int(r[3]) - 2, maxBytes, int(r.size()) - 6});
  const int length = lineY ? lines_.lengthY : lines_.lengthX;
  const int limit = length + (lineY ? 0 : lines_.keyCount);
  for (int i = 0, index = r[5]; i + width <= bytes && index < limit && index < kLineLength; i += width, ++index) {
    ++placed;
    const int32_t v = width == 2 ? int32_t(r[6 + size_t(i)] | (r[7 + size_t(i)] << 8)) : int32_t(r[6 + size_t(i)]);
    const size_t at = size_t(index + 1);
    if (index >= length) {
      lines_.keys[size_t(index - length + 1)] = v;
      continue;
    }
    if (phase == 10) {
      (lineY ? lines_.secondY : lines_.secondX)[at] = v;
      continue;
    }
    (lineY ? lines_.y : lines_.x)[at] = v;
    if (phase == 0) Extend(lineY ? lines_.maxY : lines_.maxX, lineY ? lines_.minY : lines_.minX, index + 1, v, first);
  }
  return placed;
}

int Acquisition::PlaceLine(const Report& r, int maxBytes, int width, int phase) {
  return PlaceLineAnswer(lines_, r, maxBytes, width, phase, firstFrame_);
}

// `values` of a line command in chunks (through the bridge: the first with write length 1, the
// rest with 0, which read on). *whole stays true only when every value arrived.
bool Acquisition::ReadLine(uint8_t code, int values, int width, int cap, int phase, bool* whole) {
  const bool i2c = !session_.Usb();
  bool first = true;
  int placed = 0;
  for (int remaining = values * width; remaining > 0;) {
    const int length = std::min(remaining + 2, cap);
    if (first || !i2c) session_.Put({0xA3, 0x01, uint8_t(length), code, 0x00});
    else session_.Put({0xA3, 0x00, uint8_t(length), code});
    first = false;
    const auto r = session_.RequestAndWait();
    if (!r) return false;
    placed += PlaceLine(*r, i2c && phase ? 30 : 58, width, phase);
    remaining -= length - 2;
  }
  *whole = *whole && placed >= std::min(values, kLineLength);
  return true;
}

bool Acquisition::TraceLoadingLoop() {
  const PANEL_INFORMATION& info = session_.Info();
  const uint32_t v = info.ProtocolVersion;
  const bool usb = session_.Usb();
  lines_ = LineData{};
  lines_.lengthX = std::min<int>(info.xChannels, kMaxChannels);
  lines_.lengthY = std::min<int>(info.yChannels, kMaxChannels);
  // Trace-loading values are 16-bit.
  const int capX = usb ? kChunkUsb : kChunkI2C;
  const int capY = usb && Meets(v, threshold::kNewProtocol) && (v >> 16) < 3 ? kChunkUsb : kChunkI2C;
  for (int pass = 1; running_; ++pass) {
    bool whole = true;
    for (const uint8_t code : {uint8_t(0xE0), uint8_t(0xE1)}) {
      if (Meets(v, threshold::kNewProtocol)) {
        session_.Put({0xA3, 0x04, 0x00, 0xF3, 0x00, 0x00, code});
        if (!(usb ? session_.SendReport(0) : session_.AcknowledgedSend())) return false;
        session_.Loop().PumpWait(usb ? 8 : 50);
      }
      if (!ReadLine(code, code == 0xE0 ? lines_.lengthX : lines_.lengthY, 2, code == 0xE0 ? capX : capY, 0, &whole))
        return false;
    }
    lines_.firstWhole = whole;
    firstFrame_ = false;
    if (onLines) onLines(pass);
  }
  return true;
}

bool Acquisition::MicroShortLoop(bool family13) {
  const PANEL_INFORMATION& info = session_.Info();
  const int cap = session_.Usb() ? kChunkUsb : kChunkI2C;
  lines_ = LineData{};
  lines_.microShort = true;
  lines_.lengthX = std::min<int>(info.xChannels, kMaxChannels);
  lines_.lengthY = std::min<int>(info.yChannels, kMaxChannels);
  const bool keys = family13 && info.KeysInFrame;
  lines_.keyCount = keys ? std::min<int>(info.keyCount, kMaxChannels) : 0;
  for (int pass = 1; running_; ++pass) {
    if (family13 && !session_.BusyWait()) return false;
    for (const int phase : {9, 10}) {
      bool whole = true;
      if (!session_.SetDataMode(uint8_t(phase), 0xE0) || !session_.BusyWait()) return false;
      if (!ReadLine(0xE0, lines_.lengthX + lines_.keyCount, 1, cap, phase, &whole)) return false;
      if (!session_.SetDataMode(uint8_t(phase), 0xE1) || !session_.BusyWait()) return false;
      if (!ReadLine(0xE1, lines_.lengthY + (keys ? info.keyRowCount : 0), 1, cap, phase, &whole)) return false;
      (phase == 9 ? lines_.firstWhole : lines_.secondWhole) = whole;
    }
    firstFrame_ = false;
    if (onLines) onLines(pass);
  }
  return true;
}

bool Acquisition::BridgeMicroShortLoop() {
  const PANEL_INFORMATION& info = session_.Info();
  lines_ = LineData{};
  lines_.microShort = true;
  lines_.lengthX = std::min<int>(info.xChannels, kMaxChannels);
  lines_.lengthY = std::min<int>(info.yChannels, kMaxChannels);
  const bool eightBits = choice_.dataFormatItem == 1;
  auto reset = [&] {
    session_.Put({0xA7, 0x00, 0x00, 0x00, 0x00});
    return session_.SendReport(8);
  };
  if (!reset()) return false;
  // The bridge reads the whole lines, as long as the controller names them; values past 127
  // are read past.
  const uint8_t sentX = uint8_t(info.SentX()), sentY = uint8_t(info.SentY());
  session_.Put({0xA7, 0xF3, uint8_t(eightBits ? 4 : 9), sentX, sentY, 0x00, info.KernelId});
  if (!session_.CaptureSetUp(8)) return reset(), false;
  bool ok = true;
  for (int pass = 1; ok && running_; ++pass) {
    // The phases alternate from pass to pass (4 throughout with "8 Bits").
    const uint8_t m = eightBits ? 4 : (pass % 2 ? 9 : 10);
    const int phase = m == 4 ? 0 : m;
    session_.Put({0xA7, 0xE0, m, sentX, sentY, 0x00, info.KernelId, 0x00, 0x00, 0x00});
    session_.Collect(0xE0, 0xE1);
    ok = session_.SendReport(0);
    // Each answer carries (byte 3 − 2) / 2 values of 16 bits; a phase ends with its line or its
    // time-out.
    bool whole = true;
    for (const bool lineY : {false, true}) {
      const int want = lineY ? sentY : sentX;
      const int64_t deadline = session_.Loop().MillisecondClock() + want * 20 + 50 + (!lineY && m == 10 ? 1000 : 0);
      int got = 0;
      while (ok && got < want) {
        const auto r = session_.NextCollected(deadline);
        if (!r) break;
        if ((*r)[0] != session_.ReportId || (*r)[2] != (lineY ? 0xE1 : 0xE0) || bool((*r)[4] & 0x80) != lineY) continue;
        PlaceLine(*r, 58, 2, phase);
        got += std::max(0, int((*r)[3]) - 2) / 2;
      }
      whole = whole && got >= want;
      if (session_.LinkFault()) ok = (session_.SetError(err::kI2C), false);
    }
    (phase == 10 ? lines_.secondWhole : lines_.firstWhole) = whole;
    session_.StopCollecting();
    firstFrame_ = false;
    if (ok && onLines) onLines(pass);
  }
  reset();
  return ok;
}

}  // namespace tavrin::capview2
