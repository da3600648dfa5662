#include "sim/controller.h"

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
      return nodes(c.keyCount, 140);
    case tp::kRegisterAccess:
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
      if (c.bootloader) {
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
      return {tp::kNotBusy};
    case tp::kModeCheck:
      return {c.bootloader ? tp::kBootloaderModeByte : tp::kApplicationModeByte};
    case tp::kProtocolMode:
      return {protocolMode_};
    case tp::kEnhancedTestMode:
      return {uint8_t(testMode_ ? 1 : 0)};
    default:
      (void)p0;
      return {};
  }
}

std::optional<std::vector<uint8_t>> VirtualController::Transfer(std::span<const uint8_t> command,
                                                                size_t readLength) {
  if (failTransfers_ > 0) {
    --failTransfers_;
    return std::nullopt;
  }
  if (!command.empty()) {
    const uint8_t code = command[0];
    const auto params = command.subspan(1);
    const uint8_t p0 = params.empty() ? 0 : params[0];
    if (readLength == 0) {
      // A write: remember what it sets.
      switch (code) {
        case tp::kTestMode:
          testMode_ = p0 == 1;
          if (testMode_) productionOffset_ = 0;
          break;
        case tp::kProtocolMode: protocolMode_ = p0; break;
        case tp::kPowerControl: powerMode_ = p0; break;
        case tp::kGestureMode: gesture_ = p0; break;
        default: break;
      }
    }
    lastCode_ = code;
    lastAnswer_ = Answer(code, params);
    readOffset_ = 0;
  }
  std::vector<uint8_t> out;
  for (size_t i = 0; i < readLength && readOffset_ < lastAnswer_.size(); ++i) {
    out.push_back(lastAnswer_[readOffset_++]);
  }
  if (lastCode_ == tp::kProductionInfo) productionOffset_ += out.size();
  lastLength_ = out.size();
  return out;
}

}  // namespace tavrin::sim
