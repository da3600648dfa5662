/*
 * Models a touch controller that is driven one transfer at a time. Each transfer passes a chain of
 * gates in a fixed order (power, injected faults, busy time, register-access chip, frame reads)
 * before a command is answered from the bootloader or the application. The answer is kept whole,
 * and reads take slices of it, so a long answer can be collected over several transfers. Reboots,
 * power loss and the reset line share the same busy and power-off deadlines, and the application
 * check decides which mode comes up. Attach has to supply the clock first, since time stands still
 * at zero without one.
 */
#include "sim/controller.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "platform/hid/maker_ids.h"

namespace tavrin::sim {

namespace {
// The code of key i: the scenario's, else Back, Home, Menu, Search, volume and power keys.
uint8_t KeyCode(const ControllerConfig& c, int i) {
  // The defaults are indexed by the key's own number, not by how many codes are missing: with two
  // scenario codes, key 2 gets 139. From key 8 on the list repeats, starting with 158 again.
  static constexpr uint8_t kDefaultCodes[] = {158, 172, 139, 217, 115, 114, 116, 212};
  if (size_t(i) < c.keyCodes.size()) return c.keyCodes[size_t(i)];
  return kDefaultCodes[size_t(i) % std::size(kDefaultCodes)];
}
}  // namespace

// Fields sit at fixed offsets and the gaps stay zero. The texts are copied without their
// terminating zero, so the 11 characters of the project fill bytes 10 to 20 and the 13 of the bar
// code fill bytes 32 to 44.
std::array<uint8_t, 64> ControllerConfig::DefaultProductionRecord() {
  std::array<uint8_t, 64> m{};
  m[0] = 12;
  m[1] = 26;
  const uint8_t firmware[] = {0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  std::copy(std::begin(firmware), std::end(firmware), m.begin() + 2);
  const char project[] = "TVR-DEMO-10";
  std::copy(project, project + sizeof(project) - 1, m.begin() + 10);
  m[29] = 0x55;  // short, open, self capacitance, all nodes: pass
  m[30] = 0x15;  // DAC, key raw data, final result: pass
  const char barcode[] = "TVR2612000042";
  std::copy(barcode, barcode + sizeof(barcode) - 1, m.begin() + 32);
  return m;
}

namespace {
constexpr size_t kModelNameBytes = 26;
constexpr uint8_t kTextEnd = 0xFF;
}  // namespace

// Builds the complete answer whatever length the host asked for; Transfer keeps it and hands out
// the part requested. A code not listed gives an empty answer, which the host sees as an
// acknowledged transfer without data, not as a refusal.
std::vector<uint8_t> VirtualController::Answer(uint8_t code, std::span<const uint8_t> params) {
  const ControllerConfig& c = config_;
  const uint8_t p0 = params.empty() ? 0 : params[0];
  // Node data: a count byte, a reserved byte, then one value per node.
  auto nodes = [](int count, int base) {
    std::vector<uint8_t> a{uint8_t(count), 0x00};
    // Values climb by one per node so that a swapped or shifted node shows: 32 X channels from
    // base 100 read 100 to 131. They are cut to a byte and wrap past 255.
    for (int i = 0; i < count; ++i) a.push_back(uint8_t(base + i));
    return a;
  };
  switch (code) {
    case tp::kTouchInfo:
      // Protocol major version 1 gets the nine-byte form, which carries the key count as well;
      // later ones get the point count alone.
      if (c.protocol[0] == 1) return {c.maxPoints, c.keyCount, 0, 0, 0, 0, 0, 0, 0};
      return {c.maxPoints};
    case tp::kV2xTouchInfo:
      return {c.maxPoints, c.keyCount, c.channelsX, c.channelsY, 0x00};
    case tp::kFlashSize:
      return {c.flashSizeKiB};
    case tp::kFlashChecksum:
      return std::vector<uint8_t>(c.flashChecksum.begin(), c.flashChecksum.end());
    case tp::kXDriven:
    case tp::kXNodes:
      return nodes(c.channelsX, 100);
    case tp::kYDriven:
    case tp::kYNodes:
    case tp::kXNodesFast:
    case tp::kYNodesFast:
      return nodes(c.channelsY, 120);
    case tp::kKeyNodes:
      // With a frame engine the key values come from the current frame, behind two zero bytes
      // instead of a count. They are 16-bit only for family 13 with bit 0x40 set in its first
      // capability byte.
      if (frames_) {
        std::vector<uint8_t> a{0x00, 0x00};
        const bool wide = frames_->Device().family == 13 && (c.cdcCaps[0] & 0x40);
        for (uint8_t b : frames_->Keys(wide)) a.push_back(b);
        return a;
      }
      return nodes(c.keyCount, 140);
    case tp::kRegisterAccess:
      // Asked without a register: a family-13 controller names its data modes' formats.
      if (params.empty() && frames_ && frames_->Device().family == 13)
        return std::vector<uint8_t>(c.cdcCaps.begin(), c.cdcCaps.end());
      return {c.chipId};
    case tp::kProductionInfo: {
      // Each read of the record goes on where the last one stopped; test mode starts it over.
      std::vector<uint8_t> part(c.production.begin() + long(std::min(productionOffset_, c.production.size())),
                                c.production.end());
      // The offset is only read here. Transfer moves it on by the bytes really delivered, so after
      // a 20-byte read the next answer starts at byte 20, and once all 64 are read the answer is
      // empty.
      return part;
    }
    case tp::kProtocolVersion:
      return {c.protocol[0], c.protocol[1], c.protocol[2]};
    case tp::kFirmwareVersion:
      return std::vector<uint8_t>(c.firmware.begin(), c.firmware.end());
    case tp::kVendorId:
      return std::vector<uint8_t>(c.vendor.begin(), c.vendor.end());
    case tp::kCoreVersion:
      return std::vector<uint8_t>(c.core.begin(), c.core.end());
    case tp::kKernelVersion: {
      std::vector<uint8_t> a{c.chip[0], c.chip[1]};
      // The same code answers differently per mode. The bootloader gives the start of the data
      // flash, high byte first (0x1E000 becomes 01 E0 00); the application gives its kernel index
      // and model name.
      if (bootloader_) {
        a.push_back(uint8_t(c.dataFlashStart >> 16));
        a.push_back(uint8_t(c.dataFlashStart >> 8));
        a.push_back(uint8_t(c.dataFlashStart));
      } else {
        a.insert(a.end(), {c.kernelIndex, 0x00, 0x00});
        // A longer name is cut at 26 characters, which holds the answer to 32 bytes including the
        // end mark.
        for (size_t i = 0; i < c.modelName.size() && i < kModelNameBytes; ++i) {
          a.push_back(uint8_t(c.modelName[i]));
        }
        a.push_back(kTextEnd);
      }
      return a;
    }
    case tp::kPanelInfo: {
      // The key count twice: byte 7 for the capacitance viewer, byte 8 (marked by 0xFF in
      // byte 9) for the bench; the keys' codes follow for a reader that asks for more.
      std::vector<uint8_t> a{uint8_t(c.resolutionX), uint8_t(c.resolutionX >> 8),
                             uint8_t(c.resolutionY), uint8_t(c.resolutionY >> 8),
                             c.channelsX,            c.channelsY,
                             c.maxPoints,            c.keyCount,
                             c.keyCount,             uint8_t(c.keyCount ? 0xFF : 0x00)};
      if (c.keysInFrame) {
        a.insert(a.end(), {0xFF, 0xFF, 0xFF, 0xFF});
        return a;
      }
      for (int i = 0; i < c.keyCount; ++i) a.push_back(KeyCode(c, i));
      return a;
    }
    case tp::kKeyTable: {
      // Key width and height, then per key its code and top-left corner (big-endian), in a row
      // along the bottom of the panel.
      std::vector<uint8_t> a{uint8_t(c.keyWidth >> 8), uint8_t(c.keyWidth), uint8_t(c.keyHeight >> 8),
                             uint8_t(c.keyHeight)};
      for (int i = 0; i < c.keyCount; ++i) {
        const uint8_t code = KeyCode(c, i);
        // Keys stand 40 units apart: with a width of 400 their left edges are at 0, 440 and 880.
        // The top edge is the resolution less the key height (4096 - 200 = 3896), or 0 when the
        // key is at least as tall as the panel.
        const uint16_t x = uint16_t(i * (c.keyWidth + 40));
        const uint16_t y = uint16_t(c.resolutionY > c.keyHeight ? c.resolutionY - c.keyHeight : 0);
        a.insert(a.end(), {code, uint8_t(x >> 8), uint8_t(x), uint8_t(y >> 8), uint8_t(y)});
      }
      return a;
    }
    case tp::kScreenInfo: {
      std::vector<uint8_t> a;
      for (uint16_t v : c.screen) {
        a.push_back(uint8_t(v));
        a.push_back(uint8_t(v >> 8));
      }
      return a;
    }
    case tp::kPowerControl:
      return {powerMode_};
    case tp::kGestureMode:
      return {gesture_};
    case tp::kBusyCheck:
      // Covers record writes, data-mode changes and the stay-busy fault. In application mode,
      // flash work and reboots do not show up here, because Transfer refuses the query itself
      // while they last.
      return {Now() < recordBusyUntil_ || Now() < cdcBusyUntil_ || staysBusy_ ? tp::kBusy : tp::kNotBusy};
    case tp::kModeCheck:
      return {tp::kApplicationModeByte, uint8_t(c.Handshake() ? 0x80 : 0x00)};
    case 0xDF:
      return {c.driveByte};
    case tp::kUsbProtocolProbe:
      if (c.answersUsbProbe) return {tp::kUsbProtocolAnswer};
      return {};
    case tp::kProtocolMode:
      return {protocolMode_};
    case tp::kEnhancedTestMode:
      return {uint8_t(testMode_ ? 1 : 0)};
    default:
      (void)p0;
      return {};
  }
}


VirtualController::VirtualController(ControllerConfig config)
    : config_(std::move(config)), flash_(kFlashSize, 0xFF) {
  // What the controller left the factory with: an application below the data flash.
  for (uint32_t a = 0; a < 0x8000 && a < config_.dataFlashStart; ++a) flash_[a] = uint8_t(a * 7 + 3);
  // A controller configured to start in its bootloader also counts as having no valid application,
  // so a plain reboot brings it back to the bootloader until that changes.
  bootloader_ = config_.bootloader;
  appValid_ = !config_.bootloader;
  if (config_.timing) timing_ = *config_.timing;
  if (config_.ice) ice_ = std::make_unique<IceChip>(*config_.ice, flash_, config_.iceVersionTag);
}

void VirtualController::Attach(TimeSource* time, const FlashTiming& attachmentDefaults) {
  time_ = time;
  if (!config_.timing) timing_ = attachmentDefaults;
}

int64_t VirtualController::Now() const { return time_ ? time_->NowNs() : 0; }

bool VirtualController::Busy() const { return Now() < busyUntil_ || Now() < offUntil_; }

// Busy periods queue up rather than overlap: 2 ms of work started while 20 ms remain ends after 22
// ms. The early return matters because adding to the INT64_MAX deadline of BusyForever would
// overflow.
void VirtualController::StartBusy(int64_t ms) {
  const int64_t now = Now();
  if (busyForever_) return;
  busyUntil_ = std::max(busyUntil_, now) + ms * kNsPerMs;
}

// Reading the switch clears it, so one mode change is reported once. Only the latest change is
// held if two happen between calls.
ModeSwitch VirtualController::TakeSwitch() {
  ModeSwitch s = switch_;
  switch_ = ModeSwitch::None;
  return s;
}

// Drops what a boot forgets: the unlock, the write position, region declarations and page
// bookkeeping. Flash contents, the application check and the counters survive. It also clears
// busyPages_, so LoseBusyPages must run before it when work was interrupted.
void VirtualController::ResetSession() {
  unlocked_ = false;
  writeEnabled_ = false;
  pointer_ = 0;
  pointerReached_ = {};
  regions_ = {};
  erasedPages_.clear();
  busyPages_.clear();
  sum8_ = 0;
  legacyUsbStarted_ = false;
}

void VirtualController::Reboot(bool toBootloader) {
  ++counters_.reboots;
  ResetSession();
  const bool wasBootloader = bootloader_;
  // Asking for the application is not enough: without a valid one the controller lands in the
  // bootloader anyway. A switch is recorded only if the mode really changed, so a reboot within
  // one mode causes no re-enumeration.
  bootloader_ = toBootloader || !appValid_;
  testMode_ = false;
  StartBusy(timing_.rebootMs);
  if (bootloader_ != wasBootloader)
    switch_ = bootloader_ ? ModeSwitch::ToBootloader : ModeSwitch::ToApplication;
}

// Applies the damage of interrupted flash work, and so must be called before busyUntil_ is reset.
// Work already finished loses nothing. With 512-byte pages and data flash at 0x1E000, losing page
// 239 (0x1DE00) invalidates the application, while page 240 is data flash and does not.
void VirtualController::LoseBusyPages() {
  if (Now() >= busyUntil_) return;
  const uint32_t page = config_.PageSize();
  for (uint32_t p : busyPages_) {
    std::fill(flash_.begin() + long(p * page), flash_.begin() + long(std::min(kFlashSize, (p + 1) * page)), 0xFF);
    if (p * page < config_.dataFlashStart) appValid_ = false;
  }
}

void VirtualController::PowerLoss(int64_t offMs) {
  LoseBusyPages();
  busyPages_.clear();
  busyUntil_ = 0;
  busyForever_ = false;
  const int64_t now = Now();
  offUntil_ = now + offMs * kNsPerMs;
  // Coming back is a reboot: the application check decides the mode.
  const bool wasBootloader = bootloader_;
  // Reboot is not used here because the boot time has to start when power returns, not now: with
  // 500 ms off and a 50 ms reboot, the controller answers again after 550 ms.
  ResetSession();
  bootloader_ = !appValid_;
  status_ = 0;
  testMode_ = false;
  ++counters_.reboots;
  busyUntil_ = offUntil_ + timing_.rebootMs * kNsPerMs;
  if (bootloader_ != wasBootloader)
    switch_ = bootloader_ ? ModeSwitch::ToBootloader : ModeSwitch::ToApplication;
}

// Reset hits work in progress like a power cut. The power-off deadline then stays at its maximum
// until ReleaseReset.
void VirtualController::HoldReset() {
  held_ = true;
  LoseBusyPages();
  busyPages_.clear();
  offUntil_ = INT64_MAX;
}

void VirtualController::ReleaseReset() {
  // Releasing a line that was not held does not reboot; it merely drops the strap. Otherwise the
  // strap is sampled at release, so it may be set before or during the hold, and it serves one
  // boot only.
  if (!held_) {
    strap_ = false;
    return;
  }
  held_ = false;
  offUntil_ = 0;
  busyUntil_ = 0;
  status_ = 0;
  Reboot(strap_);
  strap_ = false;
}

void VirtualController::NackFromPacket(int n, int count) {
  // With 10 packets taken and n = 3 the threshold is 12: two more packets pass and the third is
  // refused. Values of n below 1 count as 1.
  nackFromPacket_ = int64_t(counters_.packets) + std::max(n, 1) - 1;
  nackCount_ = count;
  nackActive_ = false;
}

bool VirtualController::UnlockMatches(std::span<const uint8_t> params) const {
  return params.size() >= 2 && params[0] == kBootloaderUnlock[0] && params[1] == kBootloaderUnlock[1];
}

// Not a pure query: a refusal is counted here, so call it once per report. The busy query of a ROM
// controller passes during work, but not without power.
bool VirtualController::AcceptsUsbReport(std::span<const uint8_t> command) {
  if (!Busy()) return true;
  if (config_.flavour == Flavour::Rom && !command.empty() && command[0] == tp::kBusyCheck &&
      Now() >= offUntil_)
    return true;
  CountRefusal();
  return false;
}

void VirtualController::CountRefusal() {
  if (Now() < offUntil_) {
    ++counters_.faultNacks;
  } else {
    ++counters_.nacksWhileBusy;
  }
}

// The order of the checks decides which counter a refusal lands in: a powered-off or
// fault-injected transfer counts as a fault even if the controller is busy too. The refusals ahead
// of command handling leave the stored answer untouched.
std::optional<std::vector<uint8_t>> VirtualController::Transfer(std::span<const uint8_t> command,
                                                                size_t readLength,
                                                                std::optional<uint16_t> romAddress) {
  if (Now() < offUntil_) {
    ++counters_.faultNacks;
    return std::nullopt;
  }
  if (failTransfers_ > 0) {
    --failTransfers_;
    ++counters_.faultNacks;
    return std::nullopt;
  }
  // NACKs from the nth data packet on: they start with a packet, then take any transfer.
  // A register write of flash data counts as a data packet in ICE mode.
  const bool iceData = ice_ && ice_->Active() && readLength == 0 && command.size() >= 4 && command[0] == 0x25 &&
                       (command[3] == 0 || (command[1] == 0x20 && command[2] == 0x10 && command[3] == 0x04));
  if (nackFromPacket_ >= 0 && int64_t(counters_.packets) >= nackFromPacket_ && nackCount_ > 0 &&
      (nackActive_ || (!command.empty() && (command[0] == tp::kWriteData || iceData)))) {
    // A refused packet is not added to the packet count, so the threshold stays met. With a count
    // of 3, the data packet and the next two transfers of whatever kind are refused.
    nackActive_ = true;
    if (--nackCount_ == 0) nackActive_ = false;
    ++counters_.faultNacks;
    return std::nullopt;
  }
  if (Busy()) {
    // A ROM bootloader answers its busy query while it works; everything else is refused.
    const bool busyQuery = bootloader_ && config_.flavour == Flavour::Rom && !command.empty() &&
                           command[0] == tp::kBusyCheck;
    if (!busyQuery) {
      ++counters_.nacksWhileBusy;
      return std::nullopt;
    }
  }
  // The register-access chip sees each command first; if it gives no answer, the command goes on
  // to normal handling. The pending corruption is used up only when the chip reports that it took
  // data.
  if (ice_ && !command.empty()) {
    bool data = false;
    if (auto a = ice_->Transfer(command, readLength, Now(), corruptNext_ && iceData, &data)) {
      if (data) {
        corruptNext_ = false;
        CountPacket();
      }
      // Leaving register-access mode after programming: the next boot shows the new kernel.
      if (command[0] == 0x1B && !ice_->Active() && ice_->Programmed()) {
        // PageSize depends on the first kernel byte, so this assignment can change the page size
        // as well as the reported kernel. Marking the application valid lets the next reboot leave
        // the bootloader.
        config_.chip = config_.kernelAfterIce;
        appValid_ = true;
      }
      lastCode_ = command[0];
      readOffset_ = 0;
      lastAnswer_ = std::move(*a);
      lastLength_ = std::min(readLength, lastAnswer_.size());
      readOffset_ = lastLength_;
      return std::vector<uint8_t>(lastAnswer_.begin(), lastAnswer_.begin() + long(lastLength_));
    }
  }
  // Register reads by address (the register dump of a controller that makes frames).
  if (frames_ && !bootloader_ && !ice_ && command.size() >= 4 && command[0] == tp::kRegisterAccess && readLength >= 4) {
    // Address and value both travel low byte first: 25 34 12 00 reads register 0x001234.
    const uint32_t address = uint32_t(command[1]) | uint32_t(command[2]) << 8 | uint32_t(command[3]) << 16;
    if (failRegisters_ && address >= failRegisters_->first && address <= failRegisters_->second) {
      ++counters_.faultNacks;
      return std::nullopt;
    }
    const uint32_t v = RegisterValue(address);
    lastCode_ = tp::kRegisterAccess;
    // The four bytes are returned directly and nothing is stored, so a following read without a
    // command gets no bytes.
    lastAnswer_.clear();
    readOffset_ = 0;
    lastLength_ = 4;
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  if (frames_ && !bootloader_) {
    // Frame and line reads get the first chance, and an empty result passes the command on. Node
    // reads they leave over are refused while a data-mode change settles, though key reads (0xE8)
    // still go through.
    if (auto a = FrameTransfer(command, readLength)) return a;
    if (auto a = LineTransfer(command, readLength)) return a;
    if (Now() < cdcBusyUntil_ && !command.empty() &&
        ((command[0] >= tp::kXDriven && command[0] <= tp::kYNodes) || command[0] == tp::kXNodesFast ||
         command[0] == tp::kYNodesFast)) {
      ++counters_.nacksWhileBusy;
      return std::nullopt;
    }
  }
  // An empty command skips all of this and continues the previous answer from readOffset_; a new
  // command starts its answer from the beginning.
  if (!command.empty()) {
    const uint8_t code = command[0];
    const auto params = command.subspan(1);
    const uint8_t p0 = params.empty() ? 0 : params[0];
    lastCode_ = code;
    readOffset_ = 0;
    if (bootloader_) {
      auto a = BootloaderTransfer(command, readLength, romAddress);
      if (!a) return a;
      lastAnswer_ = std::move(*a);
    } else {
      // Settings change only on a pure write. The same code sent with a read length is a query and
      // leaves the setting alone.
      if (readLength == 0) {
        // A write: remember what it sets.
        switch (code) {
          case tp::kTestMode:
            // The engine is told only when test mode goes from off to on, so this must come before
            // testMode_ is overwritten. Writing 1 again still rewinds the production record below.
            if (p0 == 1 && !testMode_ && frames_) frames_->TestModeOn();
            testMode_ = p0 == 1;
            if (testMode_) productionOffset_ = 0, recordWriteOffset_ = 0;
            break;
          case tp::kProtocolMode: protocolMode_ = p0; break;
          case tp::kPowerControl: powerMode_ = p0; break;
          case tp::kGestureMode: gesture_ = p0; break;
          // The result is assigned, so a wrong pair takes back an earlier unlock. Commands that
          // need the unlock are acknowledged without effect when it is missing.
          case tp::kWriteEnable: unlocked_ = UnlockMatches(params); break;
          case tp::kToBootloader:
            if (unlocked_) Reboot(true);
            break;
          case tp::kDataFlashErase:
            if (unlocked_ && p0 == 0x02) {
              std::fill(flash_.begin() + config_.dataFlashStart, flash_.end(), 0xFF);
              StartBusy(timing_.eraseMs);
            }
            break;
          case tp::kProductionInfo:
            // The record is written in parts; the last part makes the controller busy.
            for (size_t i = 0; i < params.size() && recordWriteOffset_ < 64; ++i)
              config_.production[recordWriteOffset_++] = params[i];
            // Two writes of 32 bytes complete a record; bytes beyond the 64th are dropped and the
            // next write starts a new one. This busy time shows only in the busy query and does
            // not make Transfer refuse commands.
            if (recordWriteOffset_ >= 64) {
              recordBusyUntil_ = Now() + timing_.recordWriteMs * kNsPerMs;
              recordWriteOffset_ = 0;
            }
            break;
          default: break;
        }
      }
      // Built after a write too, so the host can send the command in one transfer and fetch the
      // answer with an empty one. Coming after the switch, it already reflects the new setting.
      lastAnswer_ = Answer(code, params);
    }
  }
  std::vector<uint8_t> out;
  // A read past the end comes back short instead of padded, and lastLength_ tells the caller how
  // many bytes were real.
  for (size_t i = 0; i < readLength && readOffset_ < lastAnswer_.size(); ++i) {
    out.push_back(lastAnswer_[readOffset_++]);
  }
  if (!bootloader_ && lastCode_ == tp::kProductionInfo && readLength > 0) productionOffset_ += out.size();
  lastLength_ = out.size();
  return out;
}

int ControllerConfig::Family() const {
  const int f = kernelIndex;
  if (f == 12) return 10;
  if (f == 11) {
    // The three version bytes are packed so that they compare as one number: 2.7.2 becomes
    // 0x020702 and gives family 13, while 3.0.1 stays in family 11. Other major versions with
    // kernel index 11 stay in 11 as well.
    const uint32_t v = uint32_t(protocol[0]) << 16 | uint32_t(protocol[1]) << 8 | protocol[2];
    if ((protocol[0] == 3 && v >= 0x030002) || (protocol[0] == 2 && v >= 0x020702)) return 13;
    return 11;
  }
  // An index outside 1 to 13 falls back to family 1.
  return (f >= 1 && f <= 13) ? f : 1;
}

std::string VirtualController::StateText() const {
  char buf[512];
  // The casts match %llu whatever type uint64_t is on the platform. Five counters of at most 20
  // digits fit the buffer with the fixed text; recheck its size when adding fields, because
  // snprintf would cut the dump silently.
  std::snprintf(buf, sizeof buf,
                "[state]\nmode=%s\nstatus=%u\napplication_valid=%d\nbusy=%d\n"
                "[counters]\npackets=%llu\nnacks_while_busy=%llu\nerases=%llu\nreboots=%llu\n"
                "fault_nacks=%llu\n",
                bootloader_ ? "bl" : "ap", unsigned(status_), appValid_ ? 1 : 0, Busy() ? 1 : 0,
                (unsigned long long)counters_.packets, (unsigned long long)counters_.nacksWhileBusy,
                (unsigned long long)counters_.erases, (unsigned long long)counters_.reboots,
                (unsigned long long)counters_.faultNacks);
  return buf;
}

}  // namespace tavrin::sim
