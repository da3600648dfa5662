#include "sim/controller.h"

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "platform/hid/maker_ids.h"

namespace tavrin::sim {

namespace {
// The code of key i: the scenario's, else Back, Home, Menu, Search, volume and power keys.
uint8_t KeyCode(const ControllerConfig& c, int i) {
  static constexpr uint8_t kDefaultCodes[] = {158, 172, 139, 217, 115, 114, 116, 212};
  if (size_t(i) < c.keyCodes.size()) return c.keyCodes[size_t(i)];
  return kDefaultCodes[size_t(i) % std::size(kDefaultCodes)];
}
}  // namespace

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

std::vector<uint8_t> VirtualController::Answer(uint8_t code, std::span<const uint8_t> params) {
  const ControllerConfig& c = config_;
  const uint8_t p0 = params.empty() ? 0 : params[0];
  // Node data: a count byte, a reserved byte, then one value per node.
  auto nodes = [](int count, int base) {
    std::vector<uint8_t> a{uint8_t(count), 0x00};
    for (int i = 0; i < count; ++i) a.push_back(uint8_t(base + i));
    return a;
  };
  switch (code) {
    case tp::kTouchInfo:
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
      if (bootloader_) {
        a.push_back(uint8_t(c.dataFlashStart >> 16));
        a.push_back(uint8_t(c.dataFlashStart >> 8));
        a.push_back(uint8_t(c.dataFlashStart));
      } else {
        a.insert(a.end(), {c.kernelIndex, 0x00, 0x00});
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

void VirtualController::StartBusy(int64_t ms) {
  const int64_t now = Now();
  if (busyForever_) return;
  busyUntil_ = std::max(busyUntil_, now) + ms * kNsPerMs;
}

ModeSwitch VirtualController::TakeSwitch() {
  ModeSwitch s = switch_;
  switch_ = ModeSwitch::None;
  return s;
}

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
  bootloader_ = toBootloader || !appValid_;
  testMode_ = false;
  StartBusy(timing_.rebootMs);
  if (bootloader_ != wasBootloader)
    switch_ = bootloader_ ? ModeSwitch::ToBootloader : ModeSwitch::ToApplication;
}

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
  ResetSession();
  bootloader_ = !appValid_;
  status_ = 0;
  testMode_ = false;
  ++counters_.reboots;
  busyUntil_ = offUntil_ + timing_.rebootMs * kNsPerMs;
  if (bootloader_ != wasBootloader)
    switch_ = bootloader_ ? ModeSwitch::ToBootloader : ModeSwitch::ToApplication;
}

void VirtualController::HoldReset() {
  held_ = true;
  LoseBusyPages();
  busyPages_.clear();
  offUntil_ = INT64_MAX;
}

void VirtualController::ReleaseReset() {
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
  nackFromPacket_ = int64_t(counters_.packets) + std::max(n, 1) - 1;
  nackCount_ = count;
  nackActive_ = false;
}

bool VirtualController::UnlockMatches(std::span<const uint8_t> params) const {
  return params.size() >= 2 && params[0] == kBootloaderUnlock[0] && params[1] == kBootloaderUnlock[1];
}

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
  if (ice_ && !command.empty()) {
    bool data = false;
    if (auto a = ice_->Transfer(command, readLength, Now(), corruptNext_ && iceData, &data)) {
      if (data) {
        corruptNext_ = false;
        CountPacket();
      }
      // Leaving register-access mode after programming: the next boot shows the new kernel.
      if (command[0] == 0x1B && !ice_->Active() && ice_->Programmed()) {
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
    const uint32_t address = uint32_t(command[1]) | uint32_t(command[2]) << 8 | uint32_t(command[3]) << 16;
    if (failRegisters_ && address >= failRegisters_->first && address <= failRegisters_->second) {
      ++counters_.faultNacks;
      return std::nullopt;
    }
    const uint32_t v = RegisterValue(address);
    lastCode_ = tp::kRegisterAccess;
    lastAnswer_.clear();
    readOffset_ = 0;
    lastLength_ = 4;
    return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  }
  if (frames_ && !bootloader_) {
    if (auto a = FrameTransfer(command, readLength)) return a;
    if (auto a = LineTransfer(command, readLength)) return a;
    if (Now() < cdcBusyUntil_ && !command.empty() &&
        ((command[0] >= tp::kXDriven && command[0] <= tp::kYNodes) || command[0] == tp::kXNodesFast ||
         command[0] == tp::kYNodesFast)) {
      ++counters_.nacksWhileBusy;
      return std::nullopt;
    }
  }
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
      if (readLength == 0) {
        // A write: remember what it sets.
        switch (code) {
          case tp::kTestMode:
            if (p0 == 1 && !testMode_ && frames_) frames_->TestModeOn();
            testMode_ = p0 == 1;
            if (testMode_) productionOffset_ = 0, recordWriteOffset_ = 0;
            break;
          case tp::kProtocolMode: protocolMode_ = p0; break;
          case tp::kPowerControl: powerMode_ = p0; break;
          case tp::kGestureMode: gesture_ = p0; break;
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
            if (recordWriteOffset_ >= 64) {
              recordBusyUntil_ = Now() + timing_.recordWriteMs * kNsPerMs;
              recordWriteOffset_ = 0;
            }
            break;
          default: break;
        }
      }
      lastAnswer_ = Answer(code, params);
    }
  }
  std::vector<uint8_t> out;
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
    const uint32_t v = uint32_t(protocol[0]) << 16 | uint32_t(protocol[1]) << 8 | protocol[2];
    if ((protocol[0] == 3 && v >= 0x030002) || (protocol[0] == 2 && v >= 0x020702)) return 13;
    return 11;
  }
  return (f >= 1 && f <= 13) ? f : 1;
}

void VirtualController::SetFrameSignal(const FrameSignal& signal) {
  FrameDevice d;
  d.family = config_.Family();
  d.caps = config_.cdcCaps;
  d.newerCore = (uint32_t(config_.core[0]) << 24 | uint32_t(config_.core[1]) << 16) >= 0x05020000;
  d.x = config_.channelsX;
  d.y = config_.channelsY;
  d.keys = config_.keyCount;
  d.keysInFrame = config_.keysInFrame;
  frames_ = std::make_unique<FrameEngine>(signal, d);
}

// The data-mode command, and the frame commands with their follow-up reads. nullopt: not one of
// these (the ordinary command handling takes it).
std::optional<std::vector<uint8_t>> VirtualController::FrameTransfer(std::span<const uint8_t> command,
                                                                     size_t readLength) {
  if (!command.empty() && command[0] == 0xF3 && readLength == 0) {
    lastCode_ = 0xF3;
    lastAnswer_.clear();
    readOffset_ = 0;
    lastLength_ = 0;
    const bool keyMode = command.size() >= 4 && command[3] == tp::kKeyNodes;
    if (!keyMode && command.size() >= 2 && frames_->SetMode(command[1]))
      cdcBusyUntil_ = Now() + config_.modeChangeMs * kNsPerMs;
    return std::vector<uint8_t>{};
  }
  const bool fresh = !command.empty() && (command[0] == tp::kXNodesFast || command[0] == tp::kYNodesFast);
  const bool more = command.empty() && stream_ && (lastCode_ == tp::kXNodesFast || lastCode_ == tp::kYNodesFast);
  if ((!fresh && !more) || readLength == 0) return std::nullopt;
  if (fresh) {
    if (Now() < cdcBusyUntil_) return std::nullopt;
    stream_ = frames_->Begin(command[0]);
    streamOffset_ = 0;
    lastCode_ = command[0];
  }
  const size_t step = stream_->wide ? 2 : 1;
  const auto header = ChunkHeader(*stream_, streamOffset_ / step);
  std::vector<uint8_t> out{header[0], header[1]};
  size_t n = std::min(readLength >= 2 ? readLength - 2 : 0, stream_->bytes.size() - std::min(streamOffset_, stream_->bytes.size()));
  n -= n % step;
  out.insert(out.end(), stream_->bytes.begin() + long(streamOffset_), stream_->bytes.begin() + long(streamOffset_ + n));
  streamOffset_ += n;
  if (out.size() > readLength) out.resize(readLength);
  lastAnswer_.clear();
  readOffset_ = 0;
  lastLength_ = out.size();
  return out;
}

uint32_t VirtualController::RegisterValue(uint32_t address) const {
  auto it = config_.registers.find(address);
  if (it != config_.registers.end()) return it->second;
  return uint32_t(uint64_t(address) * 0x9E3779B1ULL) ^ 0xA5A50000u;
}

// 0xE0/0xE1: a line (trace loading in data mode 0, micro-short phases 9 and 10); 0xE2/0xE3: the
// node frame row by row (0xE2: rows of X values, 0xE3: rows of Y values; family 1 one more).
std::optional<std::vector<uint8_t>> VirtualController::LineTransfer(std::span<const uint8_t> command,
                                                                    size_t readLength) {
  const bool fresh = !command.empty() && command[0] >= tp::kXDriven && command[0] <= tp::kYNodes;
  const bool more = command.empty() && lineStream_ && lastCode_ == lineStream_->code;
  if ((!fresh && !more) || readLength < 2 || (fresh && Now() < cdcBusyUntil_)) return std::nullopt;
  const uint8_t code = fresh ? command[0] : lineStream_->code;
  const FrameDevice& d = frames_->Device();
  const uint8_t mode = frames_->Mode();
  const bool exhausted = lineStream_ && lineStream_->line >= lineStream_->lines;
  if (!lineStream_ || lineStream_->code != code || lineStream_->mode != mode || exhausted) {
    LineStream ls;
    ls.code = code;
    ls.mode = mode;
    const bool rows = code == tp::kXNodes || code == tp::kYNodes;
    const int extra = d.family == 1 ? 1 : 0;
    if (rows) {
      const auto stream = frames_->Begin(0xE6);  // the next frame, counted
      (void)stream;
      const int64_t k = std::max<int64_t>(frames_->K(), 1);
      const bool byX = code == tp::kYNodes;  // 0xE3: a row per X channel, Y values each
      ls.lines = (byX ? d.x : d.y) + extra;
      ls.length = byX ? d.y : d.x;
      if (config_.byteLines) {
        ls.wide = !byX && (mode == 3 || mode == 4 || (mode == 2 && (config_.kernelIndex == 2 || config_.kernelIndex == 4)));
        ls.highBits = ls.wide && mode == 4 ? 0xA8 : 0;  // "CDC": the viewer keeps three bits of the high byte
        frames_->ForceWidth(ls.wide);
      }
      for (int r = 1; r <= ls.lines; ++r)
        for (int p = 1; p <= ls.length; ++p) ls.values.push_back(byX ? frames_->Node(k, r, p) : frames_->Node(k, p, r));
      if (config_.byteLines) frames_->ForceWidth(std::nullopt);
    } else {
      const bool lineY = code == tp::kYDriven;
      const int phase = mode == 9 || mode == 10 ? mode : 0;
      ls.wide = phase == 0 && !config_.byteLines;
      ls.lines = 1;
      ls.length = (lineY ? d.y : d.x) + (d.keysInFrame && phase ? d.keys : 0);
      for (int i = 1; i <= ls.length; ++i) ls.values.push_back(frames_->LineValue(phase, lineY, i, false));
    }
    lineStream_ = std::move(ls);
  }
  LineStream& ls = *lineStream_;
  if (skipRow_ && (code == tp::kXNodes || code == tp::kYNodes) && ls.pos == 0 && ls.line + 1 < ls.lines) {
    skipRow_ = false;
    ++ls.line;
  }
  const size_t width = ls.wide ? 2 : 1;
  std::vector<uint8_t> out{uint8_t((ls.line & 0x7F) | (code == tp::kYDriven ? 0x80 : 0)), uint8_t(ls.pos)};
  while (out.size() + width <= readLength && ls.pos < ls.length) {
    int32_t v = ls.values[size_t(ls.line * ls.length + ls.pos)];
    if (config_.byteLines && !ls.wide) v = std::clamp(v, 0, 255);  // an 8-bit reading saturates
    out.push_back(uint8_t(v));
    if (ls.wide) out.push_back(uint8_t((uint32_t(v) >> 8) | ls.highBits));
    ++ls.pos;
  }
  if (ls.pos >= ls.length) {
    ls.pos = 0;
    ++ls.line;
  }
  lastCode_ = code;
  lastAnswer_.clear();
  readOffset_ = 0;
  lastLength_ = out.size();
  return out;
}

bool VirtualController::WriteEnable(std::span<const uint8_t> params) {
  // C4 alone (legacy); C4 + unlock (a mode switch, or the legacy enable of FirmLift); C4 +
  // unlock + type (enable a region declared by C9); C4 + unlock + type + end + sum or CRC.
  if (params.empty()) {
    if (config_.flavour != Flavour::Legacy) return false;
    unlocked_ = true;
  } else {
    if (!UnlockMatches(params)) {
      unlocked_ = false;
      return false;
    }
    unlocked_ = true;
    if (params.size() == 2) {
      if (config_.flavour != Flavour::Legacy) return true;
    }
  }
  int type = 0;
  if (params.size() >= 3) type = params[2] & 0x7F;
  if (type > 1) return false;
  if (params.size() >= 9) {
    Region& r = regions_[size_t(type)];
    r.declared = true;
    r.end = uint32_t(params[3]) << 16 | uint32_t(params[4]) << 8 | params[5];
    r.sum = config_.flavour == Flavour::Rom ? uint32_t(params[7]) << 8 | params[8]
                                            : uint32_t(params[6]) << 16 | uint32_t(params[7]) << 8 | params[8];
  }
  regionType_ = type;
  pointer_ = RegionBase(type);
  pointerReached_[size_t(type)] = pointer_;
  writeEnabled_ = true;
  erasedPages_.clear();
  return true;
}

void VirtualController::WritePacket(std::span<const uint8_t> data, std::optional<uint16_t> romAddress) {
  if (!writeEnabled_) return;
  if (config_.flavour == Flavour::Rom && romAddress && *romAddress != uint16_t(pointer_)) return;
  ++counters_.packets;
  std::vector<uint8_t> bytes(data.begin(), data.end());
  if (corruptNext_ && !bytes.empty()) {
    bytes[bytes.size() / 2] ^= 0x10;
    corruptNext_ = false;
  }
  const uint32_t page = config_.PageSize();
  int erases = 0;
  busyPages_.clear();
  for (size_t i = 0; i < bytes.size(); ++i) {
    const uint32_t a = pointer_ + uint32_t(i);
    if (a >= kFlashSize) break;  // nothing lies beyond the flash
    const uint32_t p = a / page;
    if (busyPages_.empty() || busyPages_.back() != p) busyPages_.push_back(p);
    if (!erasedPages_.count(p)) {
      erasedPages_.insert(p);
      std::fill(flash_.begin() + long(p * page), flash_.begin() + long(std::min(kFlashSize, (p + 1) * page)), 0xFF);
      ++counters_.erases;
      ++erases;
      if (p * page < config_.dataFlashStart) appValid_ = false;
    }
    flash_[a] &= bytes[i];
    sum8_ = uint8_t(sum8_ + bytes[i]);
  }
  pointer_ += uint32_t(bytes.size());
  StartBusy(int64_t(erases) * timing_.eraseMs + timing_.packetMs);
  RunPacketHooks();
}

void VirtualController::CountPacket() {
  ++counters_.packets;
  RunPacketHooks();
}

void VirtualController::RunPacketHooks() {
  for (auto it = packetHooks_.begin(); it != packetHooks_.end();) {
    if (counters_.packets >= it->first) {
      auto fn = std::move(it->second);
      it = packetHooks_.erase(it);
      fn();
    } else {
      ++it;
    }
  }
}

uint16_t VirtualController::RegionCrc(int type) const {
  // CRC-16/KERMIT over the data flash from its start + 2, or the application up to its end − 2.
  const Region& r = regions_[size_t(type)];
  uint32_t from = RegionBase(type), to = std::min(r.end, kFlashSize);
  if (type == 1) from += 2;
  else to = to >= 2 ? to - 2 : 0;
  uint16_t crc = 0;
  for (uint32_t a = from; a < to; ++a) {
    crc ^= flash_[a];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? uint16_t((crc >> 1) ^ 0x8408) : uint16_t(crc >> 1);
  }
  return crc;
}

void VirtualController::CheckAndLeave() {
  // Each declared region: written up to its end, and its bytes add up (or its CRC matches).
  uint8_t status = 0;
  for (int type : {1, 0}) {
    const Region& r = regions_[size_t(type)];
    if (!r.declared) continue;
    const uint32_t base = RegionBase(type);
    const bool endOk = r.end > base && r.end <= kFlashSize && pointerReached_[size_t(type)] >= r.end;
    bool sumOk;
    if (config_.flavour == Flavour::Rom) {
      sumOk = RegionCrc(type) == uint16_t(r.sum);
    } else {
      const uint32_t to = std::min(pointerReached_[size_t(type)], kFlashSize);
      const uint32_t sum = std::accumulate(flash_.begin() + base, flash_.begin() + to, 0u) & 0xFFFFFF;
      sumOk = sum == r.sum;
    }
    if (!endOk) status = type == 1 ? 1 : 3;
    else if (!sumOk) status = type == 1 ? 2 : 5;
    if (status) break;
  }
  // An application that was erased and not declared again cannot be checked.
  if (!status && !regions_[0].declared && !appValid_ && config_.flavour != Flavour::Legacy) status = 3;
  status_ = status;
  if (status) return;
  appValid_ = true;
  Reboot(false);
}

std::optional<std::vector<uint8_t>> VirtualController::BootloaderTransfer(
    std::span<const uint8_t> command, size_t readLength, std::optional<uint16_t> romAddress) {
  const uint8_t code = command[0];
  const auto params = command.subspan(1);
  if (readLength == 0) {
    switch (code) {
      case tp::kWriteEnable:
        WriteEnable(params);
        break;
      case tp::kDeclareRegion:
        if (params.size() >= 7 && (params[0] & 0x7F) <= 1) {
          Region& r = regions_[size_t(params[0] & 0x7F)];
          r.declared = true;
          r.end = uint32_t(params[1]) << 16 | uint32_t(params[2]) << 8 | params[3];
          r.sum = uint32_t(params[4]) << 16 | uint32_t(params[5]) << 8 | params[6];
        }
        break;
      case tp::kWriteData:
        WritePacket(params, romAddress);
        pointerReached_[size_t(regionType_)] = std::max(pointerReached_[size_t(regionType_)], pointer_);
        break;
      case tp::kToApplication:
        if (unlocked_) CheckAndLeave();
        break;
      case tp::kToBootloader:
        break;  // already there
      case tp::kFlashChecksum:
        // A ROM bootloader works out the CRC of the region just written.
        lastCrc_ = RegionCrc(regionType_);
        StartBusy(timing_.packetMs);
        break;
      case tp::kFlashReadAddress:
        if (params.size() >= 3) readAddress_ = uint32_t(params[0]) << 16 | uint32_t(params[1]) << 8 | params[2];
        break;
      case tp::kDataFlashErase:
        if (unlocked_ && !params.empty() && params[0] == 0x02) {
          std::fill(flash_.begin() + config_.dataFlashStart, flash_.end(), 0xFF);
          StartBusy(timing_.eraseMs);
        }
        break;
      case tp::kTestMode:
        testMode_ = !params.empty() && params[0] == 1;
        break;
      default: break;
    }
  }
  return BootloaderAnswer(code, params);
}

std::vector<uint8_t> VirtualController::BootloaderAnswer(uint8_t code, std::span<const uint8_t>) {
  const ControllerConfig& c = config_;
  switch (code) {
    case tp::kModeCheck:
      return {tp::kBootloaderModeByte, uint8_t(status_ | (c.Handshake() ? 0x80 : 0x00))};
    case tp::kFirmwareVersion:
      return std::vector<uint8_t>(c.bootloaderVersion.begin(), c.bootloaderVersion.end());
    case tp::kProtocolVersion:
      return {c.protocol[0], c.protocol[1], c.protocol[2]};
    case tp::kKernelVersion:
      return {c.chip[0], c.chip[1], uint8_t(c.dataFlashStart >> 16), uint8_t(c.dataFlashStart >> 8),
              uint8_t(c.dataFlashStart)};
    case tp::kFlashChecksum:
      if (c.flavour == Flavour::Rom) return {0x00, 0x00, uint8_t(lastCrc_ >> 8), uint8_t(lastCrc_)};
      return {sum8_};
    case tp::kBusyCheck:
      return {Busy() ? tp::kBusy : tp::kNotBusy};
    case tp::kFlashSize:
      return {c.flashSizeKiB};
    case tp::kFlashRead: {
      std::vector<uint8_t> a;
      for (uint32_t i = 0; i < 32; ++i) a.push_back(readAddress_ + i < kFlashSize ? flash_[readAddress_ + i] : 0xFF);
      readAddress_ += 32;
      return a;
    }
    case tp::kCloseQuery:
      return {tp::kCloseQuery};
    case tp::kPanelInfo:
      return {uint8_t(c.resolutionX), uint8_t(c.resolutionX >> 8), uint8_t(c.resolutionY),
              uint8_t(c.resolutionY >> 8), c.channelsX, c.channelsY};
    default:
      return {};
  }
}

void VirtualController::LegacyUsbReport(std::span<const uint8_t> data) {
  // Start: A5 F1 00 00; end: AA 55 A5 F1; anything between is 64 bytes of image.
  auto is = [&](std::initializer_list<uint8_t> head) {
    return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
  };
  if (!legacyUsbStarted_) {
    if (is({0xA5, 0xF1, 0x00, 0x00})) {
      legacyUsbStarted_ = true;
      unlocked_ = writeEnabled_ = true;
      regionType_ = 0;
      pointer_ = 0;
      erasedPages_.clear();
    }
    return;
  }
  if (is({0xAA, 0x55, 0xA5, 0xF1})) {
    legacyUsbStarted_ = false;
    appValid_ = true;
    status_ = 0;
    Reboot(false);
    return;
  }
  WritePacket(data.first(std::min<size_t>(data.size(), 64)), std::nullopt);
}

std::string VirtualController::StateText() const {
  char buf[512];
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
