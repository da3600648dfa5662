// The flash procedures (legacy two-pass, 32-byte regions, variable-length regions) and the two
// actions that run them: "Online-Programming" and "Read Bootloader Version".

#include "upgrade/fw_upgrade.h"

#include <algorithm>

#include "firmware/hex/hex_loader.h"
#include "link/maker_constants.h"
#include "upgrade/fw_upgrade_detail.h"

namespace tavrin::upgrade {

// Writes the range in two passes. The first sends everything but holds the first 512 addresses at
// 0xFF, and the second sends only those addresses with their real content. If the first pass
// fails, the real start of the image has therefore not been sent. With program false, nothing is
// written and only the return to the application runs.
bool FwUpgrade::ProgramLegacy(bool program, uint32_t first, uint32_t last) {
  if (program) {
    view_.MemoLine(text::kUpdateFlash, TextColor::Black);
    stageHasResult_ = false;
    // One gauge step stands for 256 bytes, and the 2 extra steps cover the second pass. For 0x0000
    // to 0x7FFF the range ends at 130: 128 steps for the first pass and 2 for the second.
    gauge_ = int(first / 256);
    view_.GaugeRange(gauge_, int((last + 1) / 256 + 2));
    view_.GaugePosition(gauge_);
    const int settle = Settle();
    auto enable = [&] {
      if (!Write({0xC4}, 60)) return false;
      link_.PumpWait(60);
      return true;
    };
    // firstPass: the first 512 addresses go out as 0xFF; the second pass writes them last.
    auto pass = [&](uint32_t to, bool firstPass) {
      // Packets start on 32-byte boundaries, so a range starting at 0x1010 begins with the packet
      // at 0x1000 and 16 filler bytes.
      const uint32_t start = first & ~31u;
      for (uint32_t base = start; base <= to; base += 32) {
        std::vector<uint8_t> w(33, 0);
        w[0] = 0xC3;
        for (uint32_t i = 0; i < 32; ++i) {
          const uint32_t a = base + i;
          uint8_t v;
          // The order of these tests matters: the range limits come before the 0xFF hold, so bytes
          // past the end go out as 0x00 even within the first 512 addresses. Unfilled image
          // addresses inside the range go out as 0xFF.
          if (a < first) v = firstPass ? 0xFF : 0x00;
          else if (a > to) v = 0x00;
          else if (firstPass && a < first + 512) v = 0xFF;
          else v = a < hex::kImageSize && !checkImage_.IsEmpty(a) ? checkImage_.At(a) : 0xFF;
          w[1 + i] = v;
        }
        // The packet that opens a page makes the controller erase it first.
        const bool pageStart = base % 512 == 0 || base == start;
        // Only the first pass adds the settle time to a page-opening packet; the second gets just
        // the page extra.
        const int pause = pageStart ? (firstPass ? settle : 0) + pacing.legacyPageExtra : pacing.legacyOther;
        if (!Send({.write = std::move(w), .readLength = 0, .pauseMs = pause, .counter = std::nullopt, .completionMs = -1, .quiet = true})) {
          return false;
        }
        if ((base + 32) % 256 == 0) Gauge(1);
      }
      return true;
    };
    // Each pass needs its own enable command, and the first failure stops the chain. The min keeps
    // the second pass inside a range shorter than 512 bytes.
    const bool ok = enable() && pass(last, true) && enable() && pass(std::min(last, first + 511), false);
    StageResult(ok);
    if (!ok) return false;
  }
  return ReturnToApplication(program, true);
}

// A row is shown only once its sixteenth address is reached, so last should end in 0xF or the
// final partial row is lost. Rows start on a 16-byte boundary: a range from 0x1008 opens with row
// 0x1000 and eight 00 values. Empty addresses also show as 00.
void FwUpgrade::DumpImage(const hex::AddressRange& range, uint32_t last) {
  std::string line;
  for (uint32_t a = range.lowest & ~0xFu; a <= last && a < hex::kImageSize; ++a) {
    if ((a & 0xF) == 0) line = Format("%05X: ", a);
    const uint8_t v = a >= range.lowest && a <= range.highest && !image_.IsEmpty(a) ? image_.At(a) : 0;
    line += Format(" %02X", v);
    if ((a & 0xF) == 0xF) view_.DataLine(line, TextColor::Black);
  }
}

// Announces the region's type, end address and 24-bit sum, then sends its data in packets of n
// bytes. The fixed form announces all of this in one packet, the variable form in two. With
// handshake on, the type carries its top bit and the fixed pauses drop to 0, leaving the
// completion times to set the pace.
bool FwUpgrade::ProgramRegion(uint8_t type, const hex::AddressRange& range, int n, bool variable) {
  const bool hs = state_.handshake;
  const uint8_t t = uint8_t(type | (hs ? 0x80 : 0x00));
  const uint32_t end = range.highest, sum = range.sum & 0xFFFFFF;
  const uint8_t e[3] = {uint8_t(end >> 16), uint8_t(end >> 8), uint8_t(end)};
  const uint8_t s[3] = {uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)};
  const int settle = Settle();
  if (!variable) {
    if (!Send({.write = {0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1], t, e[0], e[1], e[2], s[0], s[1], s[2]},
               .pauseMs = hs ? 0 : 50,
               .counter = 0,
               .completionMs = 50})) {
      return false;
    }
  } else {
    if (!Send({.write = {0xC9, t, e[0], e[1], e[2], s[0], s[1], s[2]},
               .pauseMs = hs ? 0 : pacing.write,
               .counter = 0,
               .completionMs = 50}) ||
        !Send({.write = {0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1], t},
               .pauseMs = hs ? 0 : pacing.write,
               .counter = 1,
               .completionMs = 50})) {
      return false;
    }
  }
  // The mask works only when n is a power of two: 32 gives 0x1F, which rounds 0x1234 down to
  // 0x1220.
  const uint32_t mask = uint32_t(n - 1);
  const uint32_t start = range.lowest & ~mask;
  // Packets shorter than 16 bytes still fill the last 16-byte row, which DumpImage needs to show
  // it. With n = 8, an end of 0x1234 becomes 0x123F, not 0x1237.
  const uint32_t last = variable && n < 16 ? (range.highest | 0xF) : (range.highest | mask);
  if (teamMember_ && showHex) {
    view_.DataLine(type == 1 ? text::kWriteDataRom : text::kWriteApRom, TextColor::Black);
    DumpImage(range, last);
  }
  gauge_ = 0;
  view_.GaugeRange(0, int((last - start) / 256 + 1));
  view_.GaugePosition(0);
  const uint32_t page = state_.PageSize();
  // Data packets count from 0 again, separately from the counters of the announcing packets.
  uint16_t counter = 0;
  for (uint32_t base = start; base <= last; base += uint32_t(n), ++counter) {
    // The zero fill also stands for empty addresses inside the region, where the legacy procedure
    // sends 0xFF.
    std::vector<uint8_t> w(size_t(n) + 1, 0);
    w[0] = 0xC3;
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
      const uint32_t a = base + i;
      // Below the region's first address and beyond its last the packet carries zeros.
      if (a >= range.lowest && a <= range.highest && a < hex::kImageSize && !image_.IsEmpty(a)) w[1 + i] = image_.At(a);
    }
    // Data-flash packets and the packet that opens a flash page give the controller time to
    // erase; the first packet of the region opens its page whatever its address.
    const bool longPause = type == 1 || base % page == 0 || base == start;
    const int wait = longPause ? (type == 1 ? 50 : settle + pacing.regionPageExtra) : pacing.regionOther;
    const int pause = hs ? 0 : (longPause ? settle + pacing.regionPageExtra : pacing.regionOther);
    if (!Send({.write = std::move(w), .pauseMs = pause, .counter = counter, .completionMs = wait, .quiet = true})) {
      return false;
    }
    // Progress is measured from the region's aligned start, not from absolute addresses as in the
    // legacy procedure.
    if ((base - start + uint32_t(n)) % 256 == 0) Gauge(1);
  }
  return true;
}

bool FwUpgrade::ProgramRegions(bool program) {
  if (!program) return ReturnToApplication(false, false);
  view_.MemoLine(text::kUpdateFlash, TextColor::Black);
  stageHasResult_ = false;
  bool ok = true;
  // Data flash goes first, and its failure keeps the application region from being started. An
  // empty region is skipped and counts as success.
  if (!image_.dataFlash.Empty()) ok = ProgramRegion(0x01, image_.dataFlash, 32, false);
  if (ok && !image_.application.Empty()) ok = ProgramRegion(0x00, image_.application, 32, false);
  StageResult(ok);
  return ok && ReturnToApplication(true, false);
}

bool FwUpgrade::ProgramRegionsVariable() {
  view_.MemoLine(text::kUpdateFlash, TextColor::Black);
  stageHasResult_ = false;
  bool ok = true;
  if (!image_.dataFlash.Empty()) ok = ProgramRegion(0x01, image_.dataFlash, packetLength, true);
  if (ok && !image_.application.Empty()) ok = ProgramRegion(0x00, image_.application, packetLength, true);
  StageResult(ok);
  return ok && ReturnToApplication(true, false);
}

bool FwUpgrade::OnlineProgramming() {
  if (busy_) return false;
  if (!FileStillGood()) return false;
  busy_ = true;
  GaugeStart();
  view_.ButtonsEnabled(false, false);
  startMs_ = link_.MillisecondClock();
  lastProgrammingMs = -1;
  // A failed connection leaves no history line, and the buttons and busy flag are put back here
  // instead of through Release.
  if (!session_.Connected() && !Connect(BridgeAction::OnlineProgramming)) {
    view_.ButtonsEnabled(true, !codeSum.empty());
    busy_ = false;
    return false;
  }
  // From here the attempt is an upgrade of this device: the history has a line for it.
  history_.emplace();
  history_->program = historyProgram;
  history_->action = "online";
  history_->device = link_.DevicePath;
  history_->productId = link_.ProductId;
  history_->file = fileBox;
  if (const std::string warning = UnfinishedUpgradeWarning(history_->device); !warning.empty())
    view_.DataLine("Warning: " + warning, TextColor::Red);
  // A history that cannot be written is only reported; the upgrade goes on.
  if (std::string why; !BeginUpgradeRecord(*history_, &why))
    view_.DataLine("The upgrade history could not be written: " + why, TextColor::Red);
  historyStartMs_ = link_.MillisecondClock();
  historyEndMs_ = -1;
  image_.dataFlashStart = hex::kNoDataFlash;
  auto begin = [&] {
    view_.MemoClear();
    view_.MemoLine(text::kProcess, TextColor::Blue);
    stageHasResult_ = true;
  };
  begin();
  view_.FirmwareVersion("");
  link_.SetLinkFault(false);
  // Cleared before entering the bootloader, so an earlier device's mode cannot carry over.
  state_.handshake = false;
  if (fileBox.empty()) {
    if (auto picked = view_.PickHexFile()) LoadFile(*picked);
    // Still empty means that no file was picked or that loading did not set one.
    if (fileBox.empty()) {
      EndAction(false);
      Release();
      return false;
    }
    begin();
  }
  if (!session_.ProbeI2CSlave()) {
    EndAction(false);
    Release();
    return false;
  }
  if (!EnterBootloader()) {
    EndAction(false);
    Interface({0xA1, 0x05}, 10);
    Release();
    return false;
  }
  bool ok = false;
  bool boxShown = false;
  if (state_.Legacy()) {
    ok = ProgramLegacy(true, checkImage_.whole.lowest, checkImage_.whole.highest);
  } else {
    // The loader receives the start address inside image_, so it must be set before the file is
    // read again.
    image_.dataFlashStart = state_.dataFlashStart;
    FormLoadObserver observer(view_, link_.Loop(), stageHasResult_);
    if (!hex::LoadHexImage(fileBox, hex::LoadMode::Program, image_, &observer).ok) {
      StageResult(false);
      EndAction(false);
      view_.Box(text::kUpgradeFailed, text::kCaptionUpgrade, link::BoxIcon::Error);
      if (!link_.LinkFault()) Interface({0xA1, 0x05}, 10);
      Release();
      return false;
    }
    // Kept in a local so that the closing command matches the opening one. The closing command is
    // sent after a failed write too.
    const bool hs = state_.handshake;
    if (hs) Interface({0xF3, 0x01}, 10);
    // A length of 32 takes the fixed procedure even if the controller supports variable lengths.
    // Any other length needs that support, otherwise nothing is written and the box shown here
    // replaces the general failure box.
    if (packetLength == 32) {
      ok = ProgramRegions(true);
    } else if (state_.Variable()) {
      ok = ProgramRegionsVariable();
    } else {
      view_.Box(text::kWrongLength, text::kCaptionUpgrade, link::BoxIcon::Error);
      boxShown = true;
    }
    if (hs) Interface({0xF3, 0x00}, 10);
  }
  historyEndMs_ = link_.MillisecondClock();  // the write's time, not the result box's
  if (ok) {
    // Counts from before the connection, unlike the history's time, which starts after it. On
    // failure the value stays -1.
    lastProgrammingMs = link_.MillisecondClock() - startMs_;
    view_.DataLine(text::kTotalTime + std::to_string(lastProgrammingMs) + " ms", TextColor::Black);
    view_.Box(text::kUpgradeSuccess, text::kCaptionUpgrade, link::BoxIcon::None);
  } else if (!boxShown) {
    view_.Box(text::kUpgradeFailed, text::kCaptionUpgrade, link::BoxIcon::Error);
  }
  EndAction(ok);
  if (!link_.LinkFault()) Interface({0xA1, 0x05}, 10);
  Release();
  return ok;
}

bool FwUpgrade::ReadBootloaderVersion() {
  if (busy_) return false;
  busy_ = true;
  GaugeStart();
  view_.ButtonsEnabled(false, false);
  if (!session_.Connected() && !Connect(BridgeAction::ReadBootloaderVersion)) {
    view_.ButtonsEnabled(true, !codeSum.empty());
    busy_ = false;
    return false;
  }
  view_.MemoClear();
  view_.MemoLine(text::kProcess, TextColor::Blue);
  stageHasResult_ = true;
  view_.FirmwareVersion("");
  link_.SetLinkFault(false);
  // The order matters: Legacy() is evaluated only after EnterBootloader has succeeded, and a
  // failed step skips the rest.
  bool ok = session_.ProbeI2CSlave() && EnterBootloader() && ReturnToApplication(false, state_.Legacy());
  SendBridge({0xA1, 0x05}, 200);
  // A link fault left by the closing bridge command also makes the action fail.
  ok = ok && !link_.LinkFault();
  EndAction(ok);
  Release();
  return ok;
}

}  // namespace tavrin::upgrade
