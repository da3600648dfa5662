/*
 * Turns one answer report into a line for the receive window and into changes of the shared device
 * record. DecodeAnswer switches on the command code in byte 2 and reads data from byte 4 on; the
 * panel, kernel and production answers go to methods of their own. Some answers build on earlier
 * ones: key records stop at the key count a panel answer stored, and the kernel answer is read
 * according to the stored mode and protocol. Production data is collected over several answers
 * after StartProductionInfo and yields text once the pieces add up to 64 bytes.
 */
#include "link/answer_decoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "link/commands.h"
#include "link/kernel_table.h"
#include "link/key_names.h"

namespace tavrin::link {

namespace {

constexpr size_t kData = 4;              // d[0] is byte 4
constexpr size_t kMaxData = kReportSize - kData;  // 61 data bytes fit a report
constexpr size_t kMaxNodeData = 60;      // the node and trace answers cap L at 60
constexpr size_t kModelNameBytes = 26;
constexpr size_t kKeyRecordBytes = 5;
constexpr size_t kKeysPerAnswer = 5;

// The buffer cuts a result at 255 characters, so longer lines are built by appending short pieces.
std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, args);
  va_end(args);
  return buf;
}

// Text from a record: bytes up to the first 0 (or 0xFF), at most to `end`.
std::string Text(const std::array<uint8_t, 64>& m, size_t from, size_t end) {
  std::string s;
  for (size_t i = from; i < end && m[i] != 0 && m[i] != 0xFF; ++i) s += char(m[i]);
  return s;
}

// Reads one two-bit result at the given shift. For 0x09 (binary 1001), shift 0 gives 1, PASS, and
// shift 2 gives 2, NG. The values 0 and 3 add no line.
std::string TwoBits(uint8_t byte, int shift, const char* what) {
  switch ((byte >> shift) & 3) {
    case 1: return std::string(what) + " PASS\n";
    case 2: return std::string(what) + " NG\n";
    default: return {};
  }
}

}  // namespace

// Clears the fill count and opens collection in one update, so the reader thread cannot see the
// one without the other. Production drops every piece that arrives before collection is open.
void AnswerDecoder::StartProductionInfo() {
  info_.Update([](DeviceInfo& d) {
    d.productionFill = 0;
    d.productionCollecting = true;
  });
}

std::optional<std::string> AnswerDecoder::DecodeAnswer(const Report& r) {
  const uint8_t code = r[2];
  // Byte 3 is the length the answer claims; the cap keeps loops over it inside the report.
  const size_t length = std::min<size_t>(r[3], kMaxData);
  // Reads past the last data byte give 0, so the cases can index fixed positions without checks of
  // their own.
  auto d = [&](size_t i) { return i < kMaxData ? r[kData + i] : uint8_t(0); };
  // Taken before the answer changes anything; Kernel picks its layout from the mode and protocol
  // known at this point.
  const DeviceInfo before = info_.Snapshot();
  switch (code) {
    case 0x11:
      return std::string();
    case 0x20:
      return Panel(r);
    case 0x21: {
      std::array<int32_t, 4> s{};
      // Low byte first: 0x38, 0x04 gives 0x0438 = 1080. The key records below have the high byte
      // first.
      for (size_t i = 0; i < 4; ++i) s[i] = int32_t(d(2 * i) | d(2 * i + 1) << 8);
      info_.Update([&](DeviceInfo& x) { x.screen = s; });
      return Format("Screen Information,Report Position:(%d,%d)~(%d,%d)", s[0], s[1], s[2], s[3]);
    }
    case 0x22: {
      info_.Update([&](DeviceInfo& x) {
        size_t at = 0;
        // Only the first key answer starts with the common key width and height, four bytes, so
        // its records begin at byte 4. Later answers start directly with records: seven keys come
        // as five after the sizes, then two from byte 0.
        if (x.keysRead == 0) {
          x.keyWidth = d(0) * 256 + d(1);
          x.keyHeight = d(2) * 256 + d(3);
          at = 4;
        }
        for (size_t n = 0; n < kKeysPerAnswer && x.keysRead < x.keyCount && x.keysRead < kMaxKeys &&
                           at + kKeyRecordBytes <= kMaxData;
             ++n, at += kKeyRecordBytes) {
          KeyRecord& k = x.keys[x.keysRead++];
          k.code = d(at);
          k.left = d(at + 1) * 256 + d(at + 2);
          k.top = d(at + 3) * 256 + d(at + 4);
          // A record holds only the top left corner; the common size gives the other one. Left 100
          // with width 60 gives right 160.
          k.right = k.left + x.keyWidth;
          k.bottom = k.top + x.keyHeight;
          k.name = KeyName(k.code);
        }
      });
      return std::string();
    }
    case 0x33: {
      static const char* const kModes[] = {"Default Mode", "Full Run Mode", "Idle Mode", "Sleep Mode"};
      return std::string("Power Control,") + (d(0) < 4 ? kModes[d(0)] : "");
    }
    case 0x40: {
      std::array<uint8_t, 8> v{};
      for (size_t i = 0; i < 8; ++i) v[i] = d(i);
      // A four-byte version leaves the other half of the answer without meaning, so it is set to
      // 0xFF rather than to whatever the report holds there.
      if (r[3] == 4) std::fill(v.begin() + 4, v.end(), 0xFF);
      info_.Update([&](DeviceInfo& x) { x.firmware = v; });
      return Format("Firmware Version, %2X.%2X.%2X.%2X.%2X.%2X.%2X.%2X ", v[0], v[1], v[2], v[3],
                    v[4], v[5], v[6], v[7]);
    }
    case 0x41:
      return Format("Vendor ID (Hex), %2x.%2x.%2x.%2x ", d(0), d(1), d(2), d(3));
    case 0x42:
      info_.Update([&](DeviceInfo& x) { x.protocol = {d(0), d(1), d(2)}; });
      return Format("Tavrin Protocol Version, %2X.%2X.%2X ", d(0), d(1), d(2));
    case 0x43:
      return Format("Core Version, %2X.%2X ", d(0), d(1));
    case 0x52:
      return std::string("Gesture Mode Check,") + (d(0) == 0x51   ? "Gesture Mode Enabled."
                                                   : d(0) == 0x50 ? "Gesture mode Disabled."
                                                                  : "Gesture Mode Check Error.");
    case 0x61:
      return Kernel(r, before);
    case 0x64:
      return Production(r);
    case tpcode::kBusyCheck: {
      const bool busy = d(0) != tpcode::kNotBusy;
      info_.Update([&](DeviceInfo& x) { x.busy = busy; });
      // Called after the update has ended, so a hook that reads the record finds the new busy
      // state.
      if (onBusy) onBusy(busy);
      return std::string("System Busy Check,") + (busy ? "System Is Busy" : "System Is Not Busy");
    }
    case 0xC0: {
      std::string line = "BL/AP Mode Check,";
      // Only 0x55 and 0x5A count as an answer; any other value leaves the stored mode and
      // modeAnswered as they were.
      if (d(0) == 0x55) {
        info_.Update([](DeviceInfo& x) {
          x.applicationMode = false;
          x.modeAnswered = true;
        });
        return line + "BL Mode";
      }
      if (d(0) == 0x5A) {
        info_.Update([](DeviceInfo& x) {
          x.applicationMode = true;
          x.modeAnswered = true;
        });
        return line + "AP Mode";
      }
      return line + "Mode Error";
    }
    case 0xC6:
      return Format("Read Flash Size, %2dK", d(0));
    case 0xC7:
      return Format("Read CheckSum, 0x%02X, 0x%02X, 0x%02X, 0x%02X", d(0), d(1), d(2), d(3));
    case 0xE0:
    case 0xE1:
    case 0xE8: {
      const size_t l = std::min(length, kMaxNodeData);
      DeviceInfo after;
      info_.Update([&](DeviceInfo& x) {
        for (size_t i = 2; i < l; ++i) {
          // Data byte 1 is the table slot of the first value, and the values start at data byte 2.
          // With a start of 58, the values go to slots 58, 59 and so on, so a later answer can
          // continue an earlier one. Slots past the table are dropped.
          const size_t at = size_t(d(1)) + i - 2;
          if (at < x.trace.size()) x.trace[at] = d(i);
        }
        // Copied inside the update, so the printed line shows the table exactly as this answer
        // left it.
        after = x;
      });
      std::string line;
      if (code == 0xE8) {
        // The values of this answer: one per key or scroll-bar node it carries.
        line = "Read TouckKey / ScrollingBar Value,";
        for (size_t i = 2; i < l; ++i) line += Format("%3d,", d(i));
        return line;
      }
      const bool x = code == 0xE0;
      line = x ? "Read X Trace Loading," : "Read Y Trace Loading,";
      // The line covers the panel's whole channel count, including values that came with earlier
      // answers.
      const int channels = x ? after.channelsX : after.channelsY;
      for (int i = 0; i < channels; ++i) line += Format("%3d,", after.trace[size_t(i)]);
      return line;
    }
    case 0xE2: {
      const size_t l = std::min(length, kMaxNodeData);
      std::string line = Format("Read X All node, Y Driven,%d, ", d(0) & 0x7F);
      if (nodeData16) {
        // Each value takes two bytes, low byte first. Sixty bytes hold the two leading ones and 29
        // values; an odd byte at the end is left out.
        for (size_t i = 2; i + 1 < l; i += 2) line += Format("%4d,", d(i) | d(i + 1) << 8);
      } else {
        for (size_t i = 2; i < l; ++i) line += Format("%3d,", d(i));
      }
      return line;
    }
    case 0xE3: {
      const size_t l = std::min(length, kMaxNodeData);
      std::string line = Format("Read Y All node, X Driven,%d, ", d(0) & 0x7F);
      for (size_t i = 2; i < l; ++i) line += Format("%3d,", d(i));
      return line;
    }
    case 0xF4:
      return std::string("Protocol Mode Check,") + (d(0) == 0x51   ? "Tavrin Protocol,"
                                                    : d(0) == 0x50 ? "Default Protocol,"
                                                                   : "Protocol Mode error,");
    case 0xF5:
      // Bit 0 is the test mode, bit 1 the INT pin.
      return std::string("Enhance Test Mode Control,") +
             (d(0) & 1 ? "Test Mode Enabled," : "Test Mode Disabled,") +
             (d(0) & 2 ? "INT Pin Output High," : "INT Pin Output Low,");
    default:
      return std::nullopt;
  }
}

std::string AnswerDecoder::Panel(const Report& r) {
  auto d = [&](size_t i) { return r[kData + i]; };
  const uint32_t rx = d(0) + 256u * d(1), ry = d(2) + 256u * d(3);
  const uint8_t cx = d(4), cy = d(5);
  // The maximum is taken only when the answer is long enough to hold it and the value lies between
  // 1 and 10.
  const bool maxTaken = d(6) >= 1 && d(6) <= 10 && r[3] >= 8;
  info_.Update([&](DeviceInfo& x) {
    // Byte 9 must be 0xFF for byte 8 to count as a number of keys; otherwise the panel has none.
    x.keyCount = d(9) == 0xFF ? d(8) : 0;
    x.resolutionX = rx;
    x.resolutionY = ry;
    x.channelsX = cx;
    x.channelsY = cy;
    // There is one more gap than channels: 1080 over 17 channels gives 1080 / 18 = 60. The added 1
    // also avoids a division by zero when the count is 0.
    x.pitchX = uint8_t(rx / (uint32_t(cx) + 1));
    x.pitchY = uint8_t(ry / (uint32_t(cy) + 1));
    if (maxTaken && !(link_.LastSentByte4() == 0 && (rx == 0 || ry == 0))) x.maxPoints = d(6);
  });
  // After a send whose byte 4 was 0, a zero resolution is not reported: the panel is asked for
  // again through the hook and nothing is printed. The update above has already stored the zeros
  // but left maxPoints alone.
  if (link_.LastSentByte4() == 0 && (rx == 0 || ry == 0)) {
    if (onPanelAgain) link_.Loop().Post(onPanelAgain);
    return std::string();
  }
  // The lambda holds references to locals, which works because the reader waits here until the
  // hook has run.
  if (onPanel) link_.Loop().Synchronize([&] { onPanel(rx, ry, cx, cy); });
  std::string line = Format("Panel Info., Resolution,%4d, %4d ,Channel Number,%3d, %3d ,", rx, ry, cx, cy);
  if (maxTaken) line += Format("Support Maximum Points,%2d ,", d(6));
  return line;
}

std::string AnswerDecoder::Kernel(const Report& r, const DeviceInfo& before) {
  auto d = [&](size_t i) { return r[kData + i]; };
  std::string line = "MCU Kernel Version," + ChipName(d(0), d(1));
  // The bytes after the chip differ by mode, so the mode check has to be answered before this;
  // PlanTpCommand sends 0xC0 ahead of 0x61 for that reason.
  if (before.applicationMode) {
    if (auto label = CdcTypeLabel(d(2))) {
      const uint8_t index = d(2);
      info_.Update([&](DeviceInfo& x) { x.kernelIndex = index; });
      line += *label;
    } else {
      line += ",Unknow CDC Type";
    }
    // Major and minor in one number: 2.7 is 0x207 and carries a model name, 3.1 is 0x301 and does
    // not. Majors other than 2 and 3 get no name.
    const uint32_t mm = uint32_t(before.protocol[0]) << 8 | before.protocol[1];
    if ((before.protocol[0] == 2 && mm >= 0x207) || (before.protocol[0] == 3 && mm >= 0x302)) {
      std::string model;
      // Ends before the first 0xFF (or a 0, which no name holds).
      for (size_t i = 0; i < kModelNameBytes && d(5 + i) != 0xFF && d(5 + i) != 0; ++i) {
        model += char(d(5 + i));
      }
      info_.Update([&](DeviceInfo& x) { x.modelName = model; });
      line += ",Model Name " + model;
    }
  } else {
    // A 24-bit address, high byte first: 01 F0 00 prints as 01F000.
    line += Format(",Data Flash Start Address, %06X", d(2) << 16 | d(3) << 8 | d(4));
  }
  info_.Update([&](DeviceInfo& x) { x.chipName = ChipName(d(0), d(1)); });
  return line;
}

std::string AnswerDecoder::Production(const Report& r) {
  const size_t length = std::min<size_t>(r[3], kMaxData);
  std::optional<std::array<uint8_t, 64>> complete;
  bool taken = false;
  info_.Update([&](DeviceInfo& x) {
    // This return leaves only the lambda; taken stays false and the method gives an empty line.
    if (!x.productionCollecting || x.ProtocolVersion() < 0x020802) return;
    taken = true;
    for (size_t i = 0; i < length; ++i) {
      if (x.productionFill + i < x.production.size()) x.production[x.productionFill + i] = r[kData + i];
    }
    // Counts the bytes that did not fit as well, so the record is complete only when the pieces
    // add up to exactly 64, as 60 + 4 or 32 + 32 do.
    x.productionFill += uint32_t(length);
    if (x.productionFill == x.production.size()) complete = x.production;
  });
  if (!taken || !complete) return std::string();
  return DecodeProductionRecord(*complete);
}

std::string DecodeProductionRecord(const std::array<uint8_t, 64>& m) {
  // A year byte of 0 or 0xFF marks a record that was never written.
  if (m[1] == 0xFF || m[1] == 0) return "Does not store MP Inforamtion";
  std::string s = Format("Week of Year %d\n", m[0]) + Format("Year %d\n", m[1]) +
                  Format("Firmware Version %X.%X.%X.%X.%X.%X.%X.%X\n", m[2], m[3], m[4], m[5], m[6],
                         m[7], m[8], m[9]) +
                  "Project=" + Text(m, 10, 29) + "\n";
  // Bytes 29 and 30 pack their results two bits each, from the low end. For 0x25 in byte 29, Short
  // and Open pass, SelfCap is NG and All Node is silent.
  s += TwoBits(m[29], 0, "Short") + TwoBits(m[29], 2, "Open") + TwoBits(m[29], 4, "SelfCap") +
       TwoBits(m[29], 6, "All Node");
  s += TwoBits(m[30], 0, "DAC") + TwoBits(m[30], 2, "Key Raw") + TwoBits(m[30], 4, "Final Result");
  s += "BarCode=" + Text(m, 32, 64);
  return s;
}

}  // namespace tavrin::link
