#pragma once
// A touch controller as it answers on its command interface: the same core serves a
// controller on USB and one wired to the bridge by I2C.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::sim {

// Controller command codes (the first byte of every command the host writes).
namespace tp {
inline constexpr uint8_t kTouchInfo = 0x10;
inline constexpr uint8_t kV2xTouchInfo = 0x11;
inline constexpr uint8_t kFlashSize = 0xC6;
inline constexpr uint8_t kFlashChecksum = 0xC7;
inline constexpr uint8_t kXDriven = 0xE0;
inline constexpr uint8_t kYDriven = 0xE1;
inline constexpr uint8_t kXNodes = 0xE2;
inline constexpr uint8_t kYNodes = 0xE3;
inline constexpr uint8_t kXNodesFast = 0xE6;
inline constexpr uint8_t kYNodesFast = 0xE7;
inline constexpr uint8_t kKeyNodes = 0xE8;
inline constexpr uint8_t kRegisterAccess = 0x25;
inline constexpr uint8_t kKeyTable = 0x22;
inline constexpr uint8_t kProductionInfo = 0x64;
inline constexpr uint8_t kPanelInfo = 0x20;
inline constexpr uint8_t kScreenInfo = 0x21;
inline constexpr uint8_t kPowerControl = 0x33;
inline constexpr uint8_t kFirmwareVersion = 0x40;
inline constexpr uint8_t kVendorId = 0x41;
inline constexpr uint8_t kProtocolVersion = 0x42;
inline constexpr uint8_t kCoreVersion = 0x43;
inline constexpr uint8_t kGestureMode = 0x52;
inline constexpr uint8_t kSoftwareReset = 0x60;
inline constexpr uint8_t kKernelVersion = 0x61;
inline constexpr uint8_t kBusyCheck = 0x80;
inline constexpr uint8_t kModeCheck = 0xC0;
inline constexpr uint8_t kTestMode = 0xF2;
inline constexpr uint8_t kProtocolMode = 0xF4;
inline constexpr uint8_t kEnhancedTestMode = 0xF5;

inline constexpr uint8_t kApplicationModeByte = 0x5A;
inline constexpr uint8_t kBootloaderModeByte = 0x55;
inline constexpr uint8_t kNotBusy = 0x50;
inline constexpr uint8_t kVendorProtocol = 0x51;
inline constexpr uint8_t kDefaultProtocol = 0x50;
}  // namespace tp

struct ControllerConfig {
  std::array<uint8_t, 3> protocol{3, 2, 0};
  std::array<uint8_t, 8> firmware{0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  std::array<uint8_t, 4> vendor{0x00, 0x00, 0x00, 0x00};
  std::array<uint8_t, 4> core{0x01, 0x00, 0x03, 0x00};
  std::array<uint8_t, 2> chip{0x31, 0x25};  // the kernel answer's chip pair
  uint8_t kernelIndex = 4;
  std::string modelName = "TVR-DEMO-10";
  uint32_t dataFlashStart = 0x1E000;
  uint16_t resolutionX = 4096, resolutionY = 4096;
  uint8_t channelsX = 32, channelsY = 24;
  uint8_t maxPoints = 10;
  uint8_t keyCount = 0;
  std::vector<uint8_t> keyCodes;  // the keys' codes (filled up to keyCount with defaults)
  uint16_t keyWidth = 400, keyHeight = 200;
  std::array<uint16_t, 4> screen{0, 0, 4095, 4095};
  bool bootloader = false;
  uint8_t flashSizeKiB = 128;
  std::array<uint8_t, 4> flashChecksum{0x00, 0x5C, 0x3A, 0x91};
  uint8_t chipId = 0x31;  // what a register read of the product ID gives
  // The production record, read in parts: week 12 of 2026, the firmware, the project, every
  // test passed, a bar code.
  std::array<uint8_t, 64> production = DefaultProductionRecord();
  static std::array<uint8_t, 64> DefaultProductionRecord();
};

class VirtualController {
 public:
  explicit VirtualController(ControllerConfig config) : config_(std::move(config)) {}

  // One transfer: the command written (code first; empty = go on reading the last answer)
  // and the number of answer bytes read back. nullopt: the controller did not acknowledge.
  std::optional<std::vector<uint8_t>> Transfer(std::span<const uint8_t> command,
                                               size_t readLength);
  // The code of the command the last answer belongs to.
  uint8_t LastCode() const { return lastCode_; }
  // How many answer bytes the last transfer really carried (at most the length read).
  size_t LastAnswerLength() const { return lastLength_; }

  ControllerConfig& Config() { return config_; }
  bool TestMode() const { return testMode_; }

  // Faults: the next n transfers are not acknowledged (an I2C error on the bridge).
  void FailNextTransfers(int n) { failTransfers_ += n; }

 private:
  std::vector<uint8_t> Answer(uint8_t code, std::span<const uint8_t> params);

  ControllerConfig config_;
  bool testMode_ = false;
  uint8_t powerMode_ = 0;
  uint8_t gesture_ = 0x50;
  uint8_t protocolMode_ = tp::kDefaultProtocol;
  uint8_t lastCode_ = 0;
  std::vector<uint8_t> lastAnswer_;
  size_t readOffset_ = 0;
  size_t lastLength_ = 0;
  size_t productionOffset_ = 0;
  int failTransfers_ = 0;
};

}  // namespace tavrin::sim
