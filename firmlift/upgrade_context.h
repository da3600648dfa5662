#pragma once
// FirmLift's run state: the devices the search found, how to reach each one, the override
// values, the firmware image and the production record kept across an upgrade. Progress and
// status lines leave through an UpgradeSink (console and owner window, or the dialog).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"
#include "platform/i2c/i2c_adapter.h"

namespace tavrin::firmlift {

// What a found device is and in which state (the search's kinds).
enum Kind : int {
  kUsbSilent = 0,        // USB controller that did not answer its information queries
  kAdapterUnknown = 1,   // controller on the I2C adapter: mode neither 'U' nor 'Z', or silent
  kUsbApplication = 2,
  kUsbBootloader = 3,    // also bootloader interfaces found by usage page
  kBridgeApplication = 4,
  kBridgeBootloader = 5,
  kBridgeSilent = 6,     // bridge whose controller did not answer (or gave another mode)
  kAdapterApplication = 8,
  kAdapterBootloader = 9,
};

inline constexpr char kAdapterPath[] = "i2c-adapter";
inline constexpr uint8_t kAdapterAddress = 0x41;  // 7-bit (0x82 8-bit)

struct DeviceEntry {
  std::string path;  // HID path, or kAdapterPath
  int kind = kUsbSilent;
  uint16_t vendorId = 0, productId = 0;
  size_t outputLength = 0, inputLength = 0;  // with the report-ID byte
  // The report ID this device's reports carry: the configured one for the configured vendor,
  // else 3; 0 for the legacy bootloader interface.
  uint8_t reportId = 3;
  std::array<uint8_t, 6> chipInfo{};
  uint32_t checksum = 0;
  std::array<uint8_t, 4> firmware{};
  std::array<uint8_t, 3> protocol{};  // major, minor, release
  uint32_t secondVersion = 0;
  std::array<uint8_t, 2> kernel{};
  uint8_t mode = 0;  // 'U' bootloader, 'Z' application
  uint8_t i2cAddress = 0;  // behind the bridge: the address that answered

  bool ViaAdapter() const { return path == kAdapterPath; }
  // The kernel bytes as a 16-bit number, second byte high ("%4X" in the messages).
  uint16_t ControllerType() const { return uint16_t(kernel[1] << 8 | kernel[0]); }
  int ProtocolNumber() const { return protocol[0] * 256 + protocol[1]; }
};

// Where progress and status go.
class UpgradeSink {
 public:
  virtual ~UpgradeSink() = default;
  virtual void Progress(int percent) = 0;          // 0..100
  virtual void Line(const std::string& text) = 0;  // a status line
  // A line only printed (the console or log), not reported to the owner.
  virtual void Note(const std::string& text) { Line(text); }
  virtual void Finished(bool ok) = 0;              // "Success" / "Error"
};

class NullSink final : public UpgradeSink {
 public:
  void Progress(int) override {}
  void Line(const std::string&) override {}
  void Finished(bool) override {}
};

struct OverrideValues {
  uint16_t vid = 0;          // configured vendor ID (the maker's when not configured)
  uint8_t reportId = 3;      // configured report ID
  int32_t resultWriteIntoFlash = 0;
};

class UpgradeContext {
 public:
  UpgradeContext(HidBus& bus, EventLoop& loop, OverrideValues values,
                 std::shared_ptr<I2cAdapter> adapter = nullptr)
      : bus_(bus), loop_(loop), adapter_(std::move(adapter)), values_(values) {}

  HidBus& Bus() { return bus_; }
  EventLoop& Loop() { return loop_; }
  I2cAdapter* Adapter() { return adapter_.get(); }
  const OverrideValues& Values() const { return values_; }
  std::mutex& Lock() { return lock_; }
  void PumpDelay(int ms) {
    delayedMs += ms;
    loop_.PumpWait(ms);
  }
  // The pauses asked for so far (what a run must take at the least; the pacing figures).
  int64_t delayedMs = 0;

  std::vector<DeviceEntry> entries;
  bool usbProtocolFlag = false;
  uint8_t i2cAddress1 = 0x82, i2cAddress2 = 0xBA;
  std::array<uint8_t, 64> production{};
  bool productionHeld = false;

 private:
  HidBus& bus_;
  EventLoop& loop_;
  std::shared_ptr<I2cAdapter> adapter_;
  OverrideValues values_;
  std::mutex lock_;
};

}  // namespace tavrin::firmlift
