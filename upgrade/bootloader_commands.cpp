// The bootloader's commands through the bridge's I2C transfers: a transfer with its answer, pause
// and completion, the reads and writes, the bridge and interface commands, entering the
// bootloader and returning to the application.

#include "upgrade/fw_upgrade.h"

#include <algorithm>

#include "link/maker_constants.h"
#include "platform/ini/numeric.h"
#include "upgrade/fw_upgrade_detail.h"

namespace tavrin::upgrade {

// A read is answered by its code in report byte 2, a write by an acknowledgement in byte 1 with
// the code in byte 4. The loop is pumped until that shows, the link faults or the time runs out.
// Callers find a read's data from byte 4 on.
std::optional<link::Report> FwUpgrade::Send(const Transfer& t) {
  link::Report& out = link_.OutputReport;
  // Every command starts from a clean report: no byte of an earlier one reaches the device.
  out.fill(0);
  out[0] = link_.ReportId;
  out[1] = kTransfer;
  out[2] = uint8_t(t.write.size());
  out[3] = uint8_t(t.readLength);
  std::copy_n(t.write.begin(), std::min<size_t>(t.write.size(), link::kReportSize - 4), out.begin() + 4);
  const bool echoes = t.counter.has_value();
  const uint8_t hi = echoes ? uint8_t(*t.counter >> 8) : 0, lo = echoes ? uint8_t(*t.counter) : 0;
  if (echoes) {
    out[kCounterByte] = hi;
    out[kCounterByte + 1] = lo;
  }
  const uint8_t code = t.write.empty() ? 0 : t.write[0];
  // Taken after the counter is stored, so it is the byte as sent. When the transfer has a counter,
  // the acknowledgement must repeat this byte and both counter bytes.
  const uint8_t echo5 = out[5];
  // An answer left from an earlier transfer could carry the same code, and the wait would end on
  // it at once.
  for (size_t i : {1, 2, 4, 5}) link_.ClearInputByte(i);
  // The clock starts before the send, so the time SendReport takes is part of the limit: 20 ms
  // spent there leave 480 of the default 500.
  const int64_t t0 = link_.MillisecondClock();
  auto gone = [&] { return link_.LinkFault() || !link_.DeviceStillAttached(); };
  if (!link_.SendReport(t.pauseMs)) {
    if (!(t.quiet && gone())) Fail(text::kSendFailed, text::kCaptionHid);
    return std::nullopt;
  }
  auto ack = [&](bool completedOnly) {
    const uint8_t k = link_.InputByteLocked(1);
    if (completedOnly ? k != kAckCompleted : (k != kAck && k != kAckCompleted)) return false;
    if (link_.InputByteLocked(4) != code) return false;
    return !echoes || (link_.InputByteLocked(5) == echo5 && link_.InputByteLocked(6) == hi &&
                       link_.InputByteLocked(7) == lo);
  };
  auto answered = [&] { return t.readLength > 0 ? link_.InputByteLocked(2) == code : ack(false); };
  auto left = [&](int64_t limit) { return int(std::max<int64_t>(0, t0 + limit - link_.MillisecondClock())); };
  link_.PumpUntil([&] { return answered() || link_.LinkFault(); }, left(pacing.answerLimit));
  // Tested again on one copy, since the input can change after the wait ends; the copy is also
  // what the caller gets.
  const link::Report in = link_.Input();
  const bool ok = t.readLength > 0 ? in[2] == code
                                   : ((in[1] == kAck || in[1] == kAckCompleted) && in[4] == code &&
                                      (!echoes || (in[5] == echo5 && in[6] == hi && in[7] == lo)));
  if (!ok) {
    if (link_.LinkFault() && teamMember_ && in[1] == kI2CError) {
      view_.DataLine(std::string(text::kI2CError) + Format(" %2X %2X", in[4], in[5]), TextColor::Red);
    }
    if (!(t.quiet && gone())) Fail(text::kSendFailed, text::kCaptionHid);
    return std::nullopt;
  }
  // Skipped when the first acknowledgement already reported completion or completionMs kept its
  // default of -1. The limit counts from before the send, and running out of it still returns a
  // report.
  if (state_.handshake && t.readLength == 0 && t.completionMs >= 0 && in[1] != kAckCompleted) {
    // The bridge's second acknowledgement: the write is done in the controller.
    link_.PumpUntil([&] { return ack(true); }, left(t.completionMs));
    return link_.Input();
  }
  return in;
}

// With quiet_ set, Fail returns before the box and the stage result. It goes back to false, not to
// its earlier value, so such calls must not be nested.
std::optional<link::Report> FwUpgrade::QuietRead(uint8_t code, int length, int pauseMs) {
  quiet_ = true;
  auto r = Read(code, length, pauseMs);
  quiet_ = false;
  return r;
}

std::optional<link::Report> FwUpgrade::Read(uint8_t code, int length, int pauseMs) {
  return Send({.write = {code}, .readLength = length, .pauseMs = pauseMs, .counter = std::nullopt});
}

bool FwUpgrade::Write(std::vector<uint8_t> bytes, int pauseMs, int completionMs) {
  return Send({.write = std::move(bytes), .readLength = 0, .pauseMs = pauseMs, .counter = std::nullopt, .completionMs = completionMs})
      .has_value();
}

bool FwUpgrade::SendBridge(const std::vector<uint8_t>& bytes, int pauseMs) {
  link::Report& out = link_.OutputReport;
  out.fill(0);
  out[0] = link_.ReportId;
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), link::kReportSize - 1), out.begin() + 1);
  return link_.SendReport(pauseMs);
}

bool FwUpgrade::Interface(std::vector<uint8_t> bytes, int pauseMs) {
  if (SendBridge(bytes, pauseMs)) return true;
  Fail(text::kSendFailed, text::kCaptionHid);
  return false;
}

std::optional<link::Report> FwUpgrade::AskBridge(uint8_t sub, int limitMs, bool* sent) {
  link_.ClearInputByte(2);
  const int64_t t0 = link_.MillisecondClock();
  *sent = SendBridge({kBridgeGet, sub}, 15);
  if (!*sent) return std::nullopt;
  link_.PumpUntil([&] { return link_.InputByteLocked(2) == sub; },
                  int(std::max<int64_t>(0, t0 + limitMs - link_.MillisecondClock())));
  const link::Report in = link_.Input();
  if (in[1] != kBridgeGet || in[2] != sub) return std::nullopt;
  return in;
}

// A byte 4 other than 0x5A or 0x55 clears both flags, so one being false does not imply the other.
// Length 1 leaves the handshake flag as it was.
bool FwUpgrade::ReadMode(int length) {
  const auto r = Read(0xC0, length, Settle() + pacing.readExtra);
  if (!r) return false;
  state_.apMode = (*r)[4] == 0x5A;
  state_.blMode = (*r)[4] == 0x55;
  // Bit 7 of the status byte announces the bridge handshake.
  if (length >= 2) state_.handshake = ((*r)[5] & 0x80) != 0;
  return true;
}

// Switches the controller to its bootloader, then fills state_. The protocol comes first, because
// it decides whether the handshake is kept and whether a zero data-flash start is acceptable;
// kernel class, data-flash start and firmware version follow. A failed step ends it with false.
bool FwUpgrade::EnterBootloader() {
  if (writePhaseBegins) writePhaseBegins();
  failure = Failure::Write;  // from here a failure is one of the write
  if (!session_.Connected()) {
    session_.Flags().BootloaderActive = true;
    if (!session_.ConnectPlain()) return false;
    view_.StopCaption();
    view_.FirmwareVersion("");
  }
  if (!session_.StartLink(false)) return false;
  link_.OutputReport.fill(0);
  gauge_ = 0;
  view_.GaugeRange(0, 14);
  view_.GaugePosition(0);
  const int settle = Settle();
  if (!Interface({0xF2, 0x01}, 10)) return false;
  Gauge(1);
  if (!Write({0xF4, 0x51}, settle + pacing.readExtra)) return false;
  Gauge(1);
  state_.apMode = state_.blMode = false;
  view_.MemoLine(text::kSetBlMode, TextColor::Black);
  // Opens the new memo line for one result: the first StageResult, direct or through Fail, writes
  // it and later ones are ignored.
  stageHasResult_ = false;
  if (!ReadMode(2)) return false;
  Gauge(1);
  auto toBootloader = [&] {
    if (!Write({0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1]}, pacing.write)) return false;
    Gauge(1);
    if (!Write({0xC2}, pacing.write)) return false;
    link_.PumpWait(200);
    Gauge(4);
    if (!ReadMode(2)) return false;
    Gauge(1);
    return true;
  };
  // The application's version for the history, asked while the application still answers (the
  // bootloader answers the same request with its own). Nothing depends on the answer.
  if (state_.apMode && history_ && history_->versionBefore.empty()) {
    if (const auto v = QuietRead(0x40, 8, settle + pacing.readExtra); v && (*v)[3] == 0x08)
      history_->versionBefore = Format("%x.%x.%x.%x", (*v)[4], (*v)[5], (*v)[6], (*v)[7]);
  }
  if (state_.apMode && !toBootloader()) return false;
  // A second try when the first did not reach the bootloader, and the first try for a controller
  // that reported neither mode. One already in its bootloader skips both.
  if (!state_.blMode && !toBootloader()) return false;
  if (!state_.blMode) {
    Fail(text::kBootloaderModeError, text::kCaptionBootloader);
    return false;
  }
  const auto p = Read(0x42, 2, settle + pacing.readExtra);
  if (!p) return false;
  Gauge(1);
  if ((*p)[4] == 0) {
    Fail(text::kWrongData, text::kCaptionHid);
    return false;
  }
  state_.protocol = {(*p)[4], (*p)[5]};
  // An unknown major counts as protocol 1.3: an answer of 3.1 becomes 1.3, for which Legacy() is
  // true.
  if (state_.protocol[0] != 1 && state_.protocol[0] != 2) state_.protocol = {1, 3};
  const auto [major, minor] = state_.protocol;
  // Up to 1.5 and 2.2 the status bit is overruled, so Send does not wait for a second
  // acknowledgement; 1.6 and 2.3 keep what ReadMode found.
  if ((major == 1 && minor <= 5) || (major == 2 && minor <= 2)) state_.handshake = false;

  state_.dataFlashStart = 0;
  const auto stable = StrictInteger(settings_.Current().readCmdStableTime);
  // A setting that is no integer from 0 to 65535 falls back to 25, which with the default
  // readExtra of 15 makes 40 ms.
  const int kernelSettle = stable && *stable >= 0 && *stable <= 0xFFFF ? int(*stable) : 25;
  const auto k = Read(0x61, 5, kernelSettle + pacing.readExtra);
  if (!k) return false;
  Gauge(1);
  auto takeKernel = [&](const link::Report& r) {
    // An unlisted pair keeps the class already held. The pair 2, 1 gives class 2 and 512-byte
    // pages; major 5 gives class 7 and 256-byte pages.
    if (auto c = KernelClass(r[4], r[5])) state_.kernelClass = *c;
    state_.dataFlashStart = Address24(r[6], r[7], r[8]);
  };
  takeKernel(*k);
  // From 1.4 and 2.1 on, a zero start is not accepted at once: the loop is pumped for 500 ms and a
  // late 0x61 report is taken from the input. Older protocols pass with zero.
  if (((major == 1 && minor >= 4) || (major == 2 && minor >= 1)) && state_.dataFlashStart == 0) {
    link_.PumpWait(500);
    if (const link::Report late = link_.Input(); late[2] == 0x61) takeKernel(late);
    if (state_.dataFlashStart == 0) {
      Fail(text::kWrongData, text::kCaptionHid);
      return false;
    }
  }
  const auto f = Read(0x40, 8, settle + pacing.readExtra);
  if (!f) return false;
  Gauge(1);
  state_.firmware = {(*f)[4], (*f)[5], (*f)[6], (*f)[7]};
  view_.FirmwareVersion(Format("%2x.%2x.%2x.%2x", (*f)[4], (*f)[5], (*f)[6], (*f)[7]));
  view_.GaugePosition(14);
  StageResult(true);
  return true;
}

// Each attempt sends 0xC4, then 0xC1, and asks the mode, until application mode is reported. A
// failed transfer ends the whole call instead of using up an attempt.
bool FwUpgrade::ReturnToApplication(bool program, bool legacy) {
  view_.MemoLine(text::kSetApMode, TextColor::Black);
  stageHasResult_ = false;
  const bool hs = state_.handshake && !legacy;
  const auto [major, minor] = state_.protocol;
  for (int attempt = 0; attempt < (legacy ? 2 : 3); ++attempt) {
    if (attempt > 0 && !legacy && major == 1 && minor <= 5) {
      // The bridge pulses the controller's reset line.
      if (!Interface({0xA1, 0x0A, 0xFE}, 10)) return false;
      link_.PumpWait(100);
      if (!Interface({0xA1, 0x0A, 0xFF}, 10)) return false;
      link_.PumpWait(100);
    }
    // With the handshake, the completion acknowledgement takes the place of the fixed pause: a
    // pause of 0, then up to 15 ms, counted from the send, for it to come.
    const bool enabled =
        legacy ? Write({0xC4}, 60) : Write({0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1]}, hs ? 0 : pacing.write, 15);
    if (!enabled) return false;
    if (legacy && attempt > 0) link_.PumpWait(50);
    if (!Write({0xC1}, pacing.write)) return false;
    link_.PumpWait(200);
    if (!ReadMode(1)) return false;
    if (state_.apMode) break;
  }
  if (!state_.apMode) {
    Fail(text::kBootloaderModeError, text::kCaptionBootloader);
    return false;
  }
  StageResult(true);
  if (!program) return true;
  view_.MemoLine(text::kReadFirmware, TextColor::Black);
  stageHasResult_ = false;
  const int settle = Settle();
  const auto f = Read(0x40, 8, settle + pacing.readExtra);
  if (!f) return false;
  view_.FirmwareVersion(Format("%2x.%2x.%2x", (*f)[4], (*f)[5], (*f)[6]));
  if (history_) history_->versionAfter = Format("%x.%x.%x.%x", (*f)[4], (*f)[5], (*f)[6], (*f)[7]);
  if (!Write({0xCE}, pacing.write)) return false;
  link_.PumpWait(200);
  // Only the arrival of this answer counts; its content is not looked at.
  if (!Read(0xCD, 1, settle + pacing.readExtra)) return false;
  StageResult(true);
  return true;
}

}  // namespace tavrin::upgrade
