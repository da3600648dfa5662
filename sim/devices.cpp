/*
 * Simulates the two kinds of HID device through which a host reaches a VirtualController: a bridge
 * that relays transfers to controllers on I2C addresses, and a controller connected directly over
 * USB. Output reports are decoded by class and sub code, transfers go to the controller, and its
 * answers return as full-length reports after a simulated delay. The controllers are shared
 * objects that outlive a device's place on the bus: a reflash, mode switch or power loss puts a
 * new device object there with the same controller behind it. Timing comes from the bus clock,
 * which controllers receive when their device is attached.
 */
#include "sim/devices.h"

#include <algorithm>

#include "platform/hid/maker_ids.h"

namespace tavrin::sim {

namespace {

}  // namespace

// Declared outside the unnamed namespace so that TransferMs, inside it, can call the definition
// further down.
int I2CTransferMs(size_t bytes, uint8_t clockCode);

namespace {
constexpr int kBridgeAnswerMs = 1;  // the bridge's own turn-around
constexpr int kUsbAnswerMs = 1;
constexpr int kI2CBitsPerByte = 9;  // eight data bits and the acknowledge

// A vendor ID of 0 falls back to kMakerVid. Both device types start from this description, and the
// legacy USB bootloader then replaces the usage page.
HidDeviceInfo VendorInterface(uint16_t vid, uint16_t pid, const std::string& product) {
  HidDeviceInfo info;
  info.vendorId = vid ? vid : kMakerVid;
  info.productId = pid;
  info.usagePage = kVendorUsagePage;
  info.usage = 1;
  info.inputReportLength = wire::kReportLength;
  info.outputReportLength = wire::kReportLength;
  info.product = ToUtf16(product);
  return info;
}

// Bytes beyond the end of a short report read as 0, so the decoders below can index fixed
// positions without checking the length first.
uint8_t At(std::span<const uint8_t> r, size_t i) { return i < r.size() ? r[i] : 0; }

int TransferMs(size_t bytes, uint8_t clockCode) { return I2CTransferMs(bytes, clockCode); }

}  // namespace

// Time to clock a transfer over I2C, rounded up to whole milliseconds. Code 0 is the
// power-on default, 400 kHz.
int I2CTransferMs(size_t bytes, uint8_t clockCode) {
  // Codes 1 to 4 stand for 100 to 400 kHz, and larger codes are held at 400.
  const int kHz = clockCode == 0 ? 400 : 100 * std::clamp<int>(clockCode, 1, 4);
  const int bits = int(bytes + 2) * kI2CBitsPerByte;  // address bytes on both directions
  // A clock in kHz is also bits per millisecond. For 64 bytes at 400 kHz, 66 × 9 = 594 bits, and
  // (594 + 399) / 400 gives 2 ms.
  return (bits + kHz - 1) / kHz;
}

// The base class is built before config_, so the description is read from config before it is
// moved away.
VirtualBridge::VirtualBridge(BridgeConfig config)
    : SimDevice(VendorInterface(config.vendorId, config.productId, config.product)),
      config_(std::move(config)) {}

void VirtualBridge::Attach(uint8_t address, std::shared_ptr<VirtualController> controller) {
  i2c_[address] = std::move(controller);
}

// The bus clock exists for the bridge only from this point, so controllers must be in i2c_ by now
// to receive it here.
void VirtualBridge::OnAttachedToBus() {
  for (auto& [address, c] : i2c_) c->Attach(&Bus()->Time(), kBridgeTiming);
}

// The new bridge starts with default address, clock and modes, but shares the same controllers,
// which keep their own state.
std::shared_ptr<SimDevice> VirtualBridge::Replugged() const {
  auto b = std::make_shared<VirtualBridge>(config_);
  for (auto& [address, c] : i2c_) b->Attach(address, c);
  return b;
}

std::vector<uint8_t> VirtualBridge::Report(uint8_t kind, uint8_t echo) const {
  std::vector<uint8_t> r(wire::kReportLength, 0);
  r[0] = config_.reportId;
  r[1] = kind;
  r[2] = echo;
  return r;
}

void VirtualBridge::OnOutputReport(std::span<const uint8_t> report) {
  const uint8_t cls = At(report, 1);
  const uint8_t sub = At(report, 2);
  switch (cls) {
    case wire::kBridgeGet: {
      auto r = Report(wire::kBridgeGet, sub);
      std::vector<uint8_t> data;
      switch (sub) {
        case wire::kGetSlaveAddress:
        case wire::kGetAddress: data = {address_}; break;
        case wire::kGetVersion:
          data.assign(config_.firmware.begin(), config_.firmware.end());
          break;
        case wire::kGetHardwareVersion: data = {config_.hardwareVersion}; break;
        case wire::kGetClock: data = {clockCode_}; break;
        default: break;
      }
      // An unknown query still gets a reply, with length 0 and no data.
      r[3] = uint8_t(data.size());
      std::copy(data.begin(), data.end(), r.begin() + 4);
      SendAnswer(std::move(r), kBridgeAnswerMs);
      break;
    }
    case wire::kBridgeSet:
      switch (sub) {
        case wire::kSetSlave:
        case wire::kSetAddress:
          // Choosing an address also ends the released state left by kBridgeReset and resumes the
          // relaying that kReleaseSlave stopped.
          address_ = At(report, 3);
          released_ = false;
          relaying_ = true;
          break;
        // The bridge stops relaying the slave's reports; transfers still reach the address.
        case wire::kReleaseSlave: relaying_ = false; break;
        case wire::kBypassOn: bypass_ = true; break;
        case wire::kBypassOff: bypass_ = false; break;
        case wire::kSetSampling:
          sampling_ = At(report, 3);
          // Low byte first: 2C 01 is 300.
          stableTime_ = uint16_t(At(report, 4) | At(report, 5) << 8);
          break;
        case wire::kSetClock: clockCode_ = At(report, 4); break;
        case wire::kSetVoltage:
          vddCode_ = At(report, 3);
          vdio10mV_ = uint16_t(At(report, 4) | At(report, 5) << 8);
          break;
        case wire::kResetLine:
          // The reset line and the bootloader strap of every controller on the board.
          for (auto& [address, c] : i2c_) {
            // Each report carries one step, and other values do nothing. UsbController makes the
            // same three calls for its legacy switch, in the order hold, strap, release.
            if (At(report, 3) == 0xFE) c->HoldReset();
            else if (At(report, 3) == 0xFF) c->ReleaseReset();
            else if (At(report, 3) == 0xFB) c->SetStrap();
          }
          break;
        case wire::kPrepare: break;
        case wire::kReflash: {
          // New bridge firmware: the board re-enumerates with it.
          auto next = std::static_pointer_cast<VirtualBridge>(Replugged());
          // Report bytes 3 to 6 become the version that the new bridge gives to kGetVersion.
          for (size_t i = 0; i < 4; ++i) next->config_.firmware[i] = At(report, 3 + i);
          Bus()->Replace(*this, next, config_.reflashMs);
          break;
        }
        default: break;
      }
      break;
    case wire::kProtocolSwitch: break;
    case wire::kTpTransfer:
      if (fastMode_) {
        // Fast mode: the bridge holds each transfer until the controller acknowledges its
        // address again, so the host may send without pauses.
        if (fastQueue_.size() >= kFastQueueDepth) {
          // With the queue full the transfer is dropped, and the host learns of it through the
          // overrun error.
          auto r = Report(wire::kI2CError, 0);
          r[4] = address_;
          r[5] = wire::kErrorOverrun;
          SendAnswer(std::move(r), kBridgeAnswerMs);
          break;
        }
        // The report is copied because the span belongs to the caller, while the queued transfer
        // may run much later.
        fastQueue_.emplace_back(report.begin(), report.end());
        // A longer queue means that an earlier transfer is already waiting for the controller, so
        // a second pump must not be started.
        if (fastQueue_.size() == 1) PumpFastQueue();
      } else {
        Transfer(report);
      }
      break;
    case wire::kCapture: Capture(report); break;
    case wire::kEngineerMode: engineer_ = sub == 1; break;
    case wire::kTestMode: testMode_ = sub == 1; break;
    case wire::kFastMode:
      fastMode_ = sub == 1;
      if (!fastMode_) {
        // The remaining transfers go out at once, without waiting for a busy controller, and get
        // ordinary acknowledgements because fastMode_ is already off. A pump still scheduled then
        // finds an empty queue and does nothing.
        auto queued = std::move(fastQueue_);
        fastQueue_.clear();
        for (auto& r : queued) Transfer(r);
      }
      break;
    case wire::kBridgeReset:
      address_ = 0;
      // Until an address is set again, transfers are answered with a NACK.
      released_ = true;
      engineer_ = testMode_ = fastMode_ = false;
      break;
    default: break;
  }
}

bool VirtualBridge::ReportsTouches() const {
  if (!engineer_ || released_ || !relaying_) return false;
  auto it = i2c_.find(address_);
  return it != i2c_.end() && !it->second->TestMode();
}

// Sends queued transfers in order until the controller is busy, then schedules itself for the
// moment it is free. With no controller at the address there is nothing to wait for, and Transfer
// reports the NACK.
void VirtualBridge::PumpFastQueue() {
  while (!fastQueue_.empty()) {
    auto it = i2c_.find(address_);
    if (!released_ && it != i2c_.end() && it->second->Busy()) {
      const int64_t at = it->second->BusyUntil();
      if (at == INT64_MAX) return;  // never free again: the transfers wait for ever
      // The captured shared pointer keeps the bridge alive until the scheduled call has run.
      Bus()->ScheduleAtNs(at, [self = std::static_pointer_cast<VirtualBridge>(shared_from_this())] {
        self->PumpFastQueue();
      });
      return;
    }
    Transfer(fastQueue_.front());
    // Removed only after the transfer, which reads the report through a span into this entry.
    fastQueue_.pop_front();
  }
}

// Report byte 2 holds the write length, byte 3 the read length, and the command starts at byte 4.
// Each request ends in an error, an acknowledgement or data, except for a completion that is
// deliberately missed.
void VirtualBridge::Transfer(std::span<const uint8_t> report) {
  const size_t writeLen = std::min<size_t>(At(report, 2), wire::kMaxTransfer);
  const size_t readLen = std::min<size_t>(At(report, 3), wire::kMaxTransfer);
  std::vector<uint8_t> command;
  for (size_t i = 0; i < writeLen; ++i) command.push_back(At(report, 4 + i));
  // Writing 10 bytes and reading 54 at 400 kHz takes 2 ms on the wire, so the answer comes after 3
  // ms.
  const int delay = kBridgeAnswerMs + TransferMs(writeLen + readLen, clockCode_);

  auto it = i2c_.find(address_);
  std::optional<std::vector<uint8_t>> answer;
  const uint16_t romAddress = uint16_t(At(report, wire::kRomAddressByte) << 8 | At(report, wire::kRomAddressByte + 1));
  if (!released_ && it != i2c_.end()) answer = it->second->Transfer(command, readLen, romAddress);
  if (!answer) {
    // Sent when the bridge is released, no controller has the address, or the controller declined
    // the transfer. The first command byte is returned so the host can tell which one failed.
    auto r = Report(wire::kI2CError, 0);
    r[4] = address_;
    r[5] = wire::kErrorNack;
    r[6] = wire::kTpTransfer;
    r[7] = command.empty() ? 0 : command[0];
    SendAnswer(std::move(r), delay);
    return;
  }
  if (readLen == 0) {
    // A write: the bridge acknowledges it, echoing report bytes 4 and 5 and the packet
    // counter (bytes 37–38). In fast mode it acknowledges instead with 0xAD when the controller
    // has finished the write.
    auto r = Report(wire::kAck, 0);
    r[3] = uint8_t(writeLen);
    r[4] = At(report, 4);
    r[5] = At(report, 5);
    // counterShift_ is added across both bytes: 01 FF with a shift of 1 comes back as 02 00.
    const int counter = (At(report, wire::kCounterByte) << 8 | At(report, wire::kCounterByte + 1)) + counterShift_;
    r[6] = uint8_t(counter >> 8);
    r[7] = uint8_t(counter);
    if (fastMode_) {
      // The controller has already carried out the write here; only its completion report is
      // withheld.
      if (missCompletions_ > 0) {
        --missCompletions_;
        return;
      }
      r[1] = wire::kAckCompleted;
      const int64_t busyNs = std::max<int64_t>(0, it->second->BusyUntil() - Bus()->Time().NowNs());
      // The later of the two times counts: with 2 ms on the wire and 30 ms of work left,
      // completion comes after 30 ms plus the configured delay.
      const int64_t atNs = std::max<int64_t>(delay * kNsPerMs, busyNs) + config_.completionDelayMs * kNsPerMs;
      SendAnswerAfterNs(std::move(r), std::min<int64_t>(atNs, int64_t(1) << 60));
      return;
    }
    SendAnswer(std::move(r), delay);
    return;
  }
  // The code comes from the controller because a continuation read has an empty command and could
  // not supply it.
  auto r = Report(wire::kTpTransfer, it->second->LastCode());
  r[3] = uint8_t(answer->size());  // what the controller really answered
  std::copy(answer->begin(), answer->end(), r.begin() + 4);
  SendAnswer(std::move(r), delay);
}

// The personality fixes the product ID and usage page for the life of the object, so changing mode
// takes a new device.
UsbController::UsbController(UsbControllerConfig config,
                             std::shared_ptr<VirtualController> controller, Personality personality)
    : SimDevice([&] {
        HidDeviceInfo info = VendorInterface(
            config.vendorId, personality == Personality::Application ? config.productId : config.bootloaderPid,
            config.product);
        if (personality == Personality::LegacyBootloader) {
          info.usagePage = kLegacyBootloaderUsagePage;
          info.usage = 1;
        }
        return info;
      }()),
      config_(std::move(config)),
      controller_(std::move(controller)),
      personality_(personality) {}

void UsbController::OnAttachedToBus() { controller_->Attach(&Bus()->Time(), kUsbTiming); }

// The personality follows the controller's present mode, which may differ from the one this object
// was created with.
std::shared_ptr<SimDevice> UsbController::Replugged() const {
  return std::make_shared<UsbController>(config_, controller_, PersonalityFor(controller_->InBootloader()));
}

UsbController::Personality UsbController::PersonalityFor(bool bootloader) const {
  if (!bootloader) return Personality::Application;
  return config_.legacyBootloader ? Personality::LegacyBootloader : Personality::Bootloader;
}

bool UsbController::AcceptsOutput(std::span<const uint8_t> report) {
  if (personality_ == Personality::Application) return true;
  // Outside the application, these reports are refused while the controller is busy, and each
  // refusal is counted. Ordinary transfers are instead judged by the controller from their command
  // bytes.
  if (personality_ == Personality::LegacyBootloader || At(report, 1) != wire::kTpTransfer) {
    if (!controller_->Busy()) return true;
    controller_->CountRefusal();
    return false;
  }
  const size_t writeLen = std::min<size_t>(At(report, 2), wire::kMaxTransfer);
  // The length is cut to what the report holds: a write length of 30 in a 20-byte report passes on
  // 16 bytes.
  return controller_->AcceptsUsbReport(report.subspan(std::min<size_t>(4, report.size()),
                                                      std::min(writeLen, report.size() > 4 ? report.size() - 4 : 0)));
}

// Collects the whole frame at once through reads with an empty command, then spreads the finished
// reports over time. The controller's later state therefore does not alter their contents.
void UsbController::StreamFrame(std::vector<uint8_t> first) {
  const uint64_t generation = ++streamGeneration_;
  const uint8_t code = controller_->LastCode();
  std::vector<std::vector<uint8_t>> chunks{std::move(first)};
  while (controller_->FrameStreamPending()) {
    auto next = controller_->Transfer({}, wire::kMaxTransfer);
    // Two bytes are the chunk header alone, so the frame has no more data to give and the loop
    // must end.
    if (!next || next->size() <= 2) break;
    chunks.push_back(std::move(*next));
  }
  auto self = std::static_pointer_cast<UsbController>(shared_from_this());
  auto reports = std::make_shared<std::vector<std::vector<uint8_t>>>();
  std::vector<int64_t> offsets;
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::vector<uint8_t> r(wire::kReportLength, 0);
    r[0] = config_.reportId;
    r[1] = wire::kTpTransfer;
    r[2] = code;
    r[3] = uint8_t(chunks[i].size());
    std::copy(chunks[i].begin(), chunks[i].end(), r.begin() + 4);
    reports->push_back(std::move(r));
    // Multiplying before dividing keeps rounding from adding up: at 1500 µs the reports leave at
    // 0, 1, 3 and 4 ms.
    offsets.push_back((int64_t(i) * config_.reportIntervalUs / 1000) * kNsPerMs);
  }
  // The reports leave at the interface's pace, one after the other.
  Bus()->SchedulePaced(Bus()->Time().NowNs() + kUsbAnswerMs * kNsPerMs, std::move(offsets),
                       [self, generation, reports](size_t i) {
                         // Tested when each report is due, so a newer frame or a departing device
                         // silences what is left of the old one.
                         if (self->streamGeneration_ == generation && !self->leaving_ && self->FrameReportGoesOut())
                           self->SendAnswer(std::move((*reports)[i]), 0);
                       });
}

void UsbController::FollowModeSwitch(int64_t extraDelayMs) {
  const ModeSwitch s = controller_->TakeSwitch();
  if (s == ModeSwitch::None || leaving_) return;
  // From here this object ignores output reports and starts no second replacement.
  leaving_ = true;
  auto next = std::make_shared<UsbController>(config_, controller_,
                                              PersonalityFor(s == ModeSwitch::ToBootloader));
  Bus()->Replace(*this, next, config_.reenumerateMs + extraDelayMs);
}

void UsbController::PowerLoss(int64_t offMs) {
  controller_->PowerLoss(offMs);
  // The result is dropped because the replacement below takes its personality from InBootloader,
  // read after the power loss.
  controller_->TakeSwitch();
  if (leaving_) return;
  leaving_ = true;
  auto next = std::make_shared<UsbController>(config_, controller_, PersonalityFor(controller_->InBootloader()));
  Bus()->Replace(*this, next, offMs + config_.reenumerateMs);
}

void UsbController::OnOutputReport(std::span<const uint8_t> report) {
  if (leaving_) return;
  if (personality_ == Personality::LegacyBootloader) {
    // Raw reports: report ID 0, then 64 bytes.
    controller_->LegacyUsbReport(report.subspan(std::min<size_t>(1, report.size())));
    // The end sequence restarts the controller, so a switch may be pending after any of these
    // reports.
    FollowModeSwitch();
    return;
  }
  const uint8_t cls = At(report, 1);
  std::vector<uint8_t> r(wire::kReportLength, 0);
  r[0] = config_.reportId;
  if (personality_ == Personality::Application && cls == wire::kLegacySwitch && At(report, 2) == 0xF1) {
    // The older controllers' switch into the legacy bootloader.
    controller_->HoldReset();
    controller_->SetStrap();
    controller_->ReleaseReset();
    FollowModeSwitch();
    return;
  }
  if (cls == wire::kBridgeGet && At(report, 2) == wire::kGetVersion) {
    // On USB the protocol version also answers the version query of the bridge class.
    const auto& p = controller_->Config().protocol;
    r[1] = wire::kBridgeGet;
    r[2] = wire::kGetVersion;
    r[3] = 3;
    std::copy(p.begin(), p.end(), r.begin() + 4);
    SendAnswer(std::move(r), kUsbAnswerMs);
    return;
  }
  if (cls == wire::kEngineerMode) engineer_ = At(report, 2) == 1;
  // Other classes get no answer on USB.
  if (cls != wire::kTpTransfer) return;
  const size_t writeLen = std::min<size_t>(At(report, 2), wire::kMaxTransfer);
  const size_t readLen = std::min<size_t>(At(report, 3), wire::kMaxTransfer);
  std::vector<uint8_t> command;
  for (size_t i = 0; i < writeLen; ++i) command.push_back(At(report, 4 + i));
  const uint16_t romAddress = uint16_t(At(report, wire::kRomAddressByte) << 8 | At(report, wire::kRomAddressByte + 1));
  auto answer = controller_->Transfer(command, readLen, romAddress);
  // Comes before the answer is examined, since a command that switches mode may return nothing.
  // Writes are not acknowledged here, unlike on the bridge.
  FollowModeSwitch();
  if (!answer || readLen == 0) return;
  // A single request for one of these frames brings all its reports, without further reads by the
  // host.
  if (controller_->HasFrames() && (controller_->LastCode() == 0xE6 || controller_->LastCode() == 0xE7)) {
    StreamFrame(std::move(*answer));
    return;
  }
  r[1] = wire::kTpTransfer;
  r[2] = controller_->LastCode();
  r[3] = uint8_t(answer->size());
  std::copy(answer->begin(), answer->end(), r.begin() + 4);
  SendAnswer(std::move(r), kUsbAnswerMs);
}

}  // namespace tavrin::sim
