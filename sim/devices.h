#pragma once
// The two kinds of HID interface the simulator offers: the USB-to-I2C bridge board, and a
// controller on its own USB interface.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/hid/report_classes.h"
#include "sim/controller.h"
#include "sim/sim_bus.h"

namespace tavrin::sim {

// Command classes of the host's output reports (byte 1) and answer kinds (byte 1).
namespace wire {
using namespace ::tavrin::reportclass;
inline constexpr size_t kReportLength = 65;
inline constexpr size_t kMaxTransfer = 60;  // bytes of a command or an answer in one report

// Bridge set sub-commands.
inline constexpr uint8_t kSetSlave = 0x00;
inline constexpr uint8_t kSetAddress = 0x01;
inline constexpr uint8_t kBypassOn = 0x03;
inline constexpr uint8_t kBypassOff = 0x04;
inline constexpr uint8_t kReleaseSlave = 0x05;
inline constexpr uint8_t kSetSampling = 0x06;
inline constexpr uint8_t kSetClock = 0x0B;
inline constexpr uint8_t kSetVoltage = 0x0E;
// Bridge get sub-commands.
inline constexpr uint8_t kGetSlaveAddress = 0x00;
inline constexpr uint8_t kGetAddress = 0x01;
inline constexpr uint8_t kGetVersion = 0x02;
inline constexpr uint8_t kGetHardwareVersion = 0x0F;
inline constexpr uint8_t kGetClock = 0xFE;
// Detail byte of an I2C error report: the slave did not acknowledge.
inline constexpr uint8_t kErrorNack = 0x01;
}  // namespace wire

struct BridgeConfig {
  std::string product = "TAVRIN I2C Bridge.";
  uint16_t vendorId = 0;  // 0: the maker's
  uint16_t productId = 3;
  std::array<uint8_t, 4> firmware{1, 6, 1, 0};
  uint8_t hardwareVersion = 8;
  uint8_t reportId = 3;
};

class VirtualBridge final : public SimDevice {
 public:
  explicit VirtualBridge(BridgeConfig config);
  // Wires a controller to the bridge's I2C bus at an 8-bit address.
  void Attach(uint8_t address, std::shared_ptr<VirtualController> controller);
  void OnOutputReport(std::span<const uint8_t> report) override;

  uint8_t SlaveAddress() const { return address_; }
  uint8_t ClockCode() const { return clockCode_; }
  bool EngineerMode() const { return engineer_; }
  // Touches are relayed in engineer mode from a selected controller that is not in test mode.
  bool ReportsTouches() const override;
  bool TestMode() const { return testMode_; }

 private:
  std::vector<uint8_t> Report(uint8_t kind, uint8_t echo) const;
  void Transfer(std::span<const uint8_t> report);

  BridgeConfig config_;
  std::map<uint8_t, std::shared_ptr<VirtualController>> i2c_;
  uint8_t address_ = 0;
  bool released_ = true;
  uint8_t clockCode_ = 4;
  uint8_t sampling_ = 0;
  uint16_t stableTime_ = 10;
  uint8_t vddCode_ = 0;
  uint16_t vdio10mV_ = 330;
  bool engineer_ = false;
  bool testMode_ = false;
  bool fastMode_ = false;
  bool bypass_ = false;  // I2C data bypass mode
};

struct UsbControllerConfig {
  std::string product = "TAVRIN Touch Controller";
  uint16_t vendorId = 0;  // 0: the maker's
  uint16_t productId = 0x0101;
  uint8_t reportId = 3;
};

class UsbController final : public SimDevice {
 public:
  UsbController(UsbControllerConfig config, std::shared_ptr<VirtualController> controller);
  void OnOutputReport(std::span<const uint8_t> report) override;
  VirtualController& Controller() { return *controller_; }
  // The host's engineer-mode switch (the last report of its start-up) turns reporting on.
  bool ReportsTouches() const override { return engineer_ && !controller_->TestMode(); }

 private:
  UsbControllerConfig config_;
  std::shared_ptr<VirtualController> controller_;
  bool engineer_ = false;
};

}  // namespace tavrin::sim
