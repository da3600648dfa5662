#include "sim/devices.h"

#include <algorithm>

#include "platform/hid/maker_ids.h"

namespace tavrin::sim {

namespace {

constexpr int kBridgeAnswerMs = 1;  // the bridge's own turn-around
constexpr int kUsbAnswerMs = 1;
constexpr int kI2CBitsPerByte = 9;  // eight data bits and the acknowledge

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

uint8_t At(std::span<const uint8_t> r, size_t i) { return i < r.size() ? r[i] : 0; }

// Time to clock a transfer over I2C, rounded up to whole milliseconds.
int TransferMs(size_t bytes, uint8_t clockCode) {
  const int kHz = 100 * std::clamp<int>(clockCode, 1, 4);
  const int bits = int(bytes + 2) * kI2CBitsPerByte;  // address bytes on both directions
  return (bits + kHz - 1) / kHz;
}

}  // namespace

VirtualBridge::VirtualBridge(BridgeConfig config)
    : SimDevice(VendorInterface(config.vendorId, config.productId, config.product)),
      config_(std::move(config)) {}

void VirtualBridge::Attach(uint8_t address, std::shared_ptr<VirtualController> controller) {
  i2c_[address] = std::move(controller);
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
      r[3] = uint8_t(data.size());
      std::copy(data.begin(), data.end(), r.begin() + 4);
      SendAnswer(std::move(r), kBridgeAnswerMs);
      break;
    }
    case wire::kBridgeSet:
      switch (sub) {
        case wire::kSetSlave:
        case wire::kSetAddress:
          address_ = At(report, 3);
          released_ = false;
          break;
        case wire::kReleaseSlave: released_ = true; break;
        case wire::kBypassOn: bypass_ = true; break;
        case wire::kBypassOff: bypass_ = false; break;
        case wire::kSetSampling:
          sampling_ = At(report, 3);
          stableTime_ = uint16_t(At(report, 4) | At(report, 5) << 8);
          break;
        case wire::kSetClock: clockCode_ = At(report, 4); break;
        case wire::kSetVoltage:
          vddCode_ = At(report, 3);
          vdio10mV_ = uint16_t(At(report, 4) | At(report, 5) << 8);
          break;
        default: break;
      }
      break;
    case wire::kTpTransfer: Transfer(report); break;
    case wire::kEngineerMode: engineer_ = sub == 1; break;
    case wire::kTestMode: testMode_ = sub == 1; break;
    case wire::kFastMode: fastMode_ = sub == 1; break;
    case wire::kBridgeReset:
      address_ = 0;
      released_ = true;
      engineer_ = testMode_ = fastMode_ = false;
      break;
    default: break;
  }
}

bool VirtualBridge::ReportsTouches() const {
  if (!engineer_ || released_) return false;
  auto it = i2c_.find(address_);
  return it != i2c_.end() && !it->second->TestMode();
}

void VirtualBridge::Transfer(std::span<const uint8_t> report) {
  const size_t writeLen = std::min<size_t>(At(report, 2), wire::kMaxTransfer);
  const size_t readLen = std::min<size_t>(At(report, 3), wire::kMaxTransfer);
  std::vector<uint8_t> command;
  for (size_t i = 0; i < writeLen; ++i) command.push_back(At(report, 4 + i));
  const int delay = kBridgeAnswerMs + TransferMs(writeLen + readLen, clockCode_);

  auto it = i2c_.find(address_);
  std::optional<std::vector<uint8_t>> answer;
  if (!released_ && it != i2c_.end()) answer = it->second->Transfer(command, readLen);
  if (!answer) {
    auto r = Report(wire::kI2CError, 0);
    r[4] = address_;
    r[5] = wire::kErrorNack;
    r[6] = wire::kTpTransfer;
    r[7] = command.empty() ? 0 : command[0];
    SendAnswer(std::move(r), delay);
    return;
  }
  if (readLen == 0) {
    // A write: the bridge acknowledges it with the bytes it wrote.
    auto r = Report(wire::kAck, 0);
    r[3] = uint8_t(writeLen);
    std::copy(command.begin(), command.end(), r.begin() + 4);
    SendAnswer(std::move(r), delay);
    return;
  }
  auto r = Report(wire::kTpTransfer, it->second->LastCode());
  r[3] = uint8_t(answer->size());  // what the controller really answered
  std::copy(answer->begin(), answer->end(), r.begin() + 4);
  SendAnswer(std::move(r), delay);
}

UsbController::UsbController(UsbControllerConfig config,
                             std::shared_ptr<VirtualController> controller)
    : SimDevice(VendorInterface(config.vendorId, config.productId, config.product)),
      config_(std::move(config)),
      controller_(std::move(controller)) {}

void UsbController::OnOutputReport(std::span<const uint8_t> report) {
  const uint8_t cls = At(report, 1);
  std::vector<uint8_t> r(wire::kReportLength, 0);
  r[0] = config_.reportId;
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
  if (cls != wire::kTpTransfer) return;
  const size_t writeLen = std::min<size_t>(At(report, 2), wire::kMaxTransfer);
  const size_t readLen = std::min<size_t>(At(report, 3), wire::kMaxTransfer);
  std::vector<uint8_t> command;
  for (size_t i = 0; i < writeLen; ++i) command.push_back(At(report, 4 + i));
  auto answer = controller_->Transfer(command, readLen);
  if (!answer || readLen == 0) return;
  r[1] = wire::kTpTransfer;
  r[2] = controller_->LastCode();
  r[3] = uint8_t(answer->size());
  std::copy(answer->begin(), answer->end(), r.begin() + 4);
  SendAnswer(std::move(r), kUsbAnswerMs);
}

}  // namespace tavrin::sim
