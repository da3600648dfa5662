#pragma once
// The two kinds of HID interface the simulator offers: the USB-to-I2C bridge board, and a
// controller on its own USB interface.

#include <array>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/hid/report_classes.h"
#include "sim/controller.h"
#include "sim/sim_bus.h"
#include "platform/hid/maker_ids.h"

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
inline constexpr uint8_t kResetLine = 0x0A;     // FE hold, FF release, FB bootloader strap
inline constexpr uint8_t kPrepare = 0xFE;       // FirmLift's A1 FE 02 (taken, no effect)
inline constexpr uint8_t kReflash = 0xF5;       // simulator only: new firmware a.b.c.d, re-enumerate
// Bridge get sub-commands.
inline constexpr uint8_t kGetSlaveAddress = 0x00;
inline constexpr uint8_t kGetAddress = 0x01;
inline constexpr uint8_t kGetVersion = 0x02;
inline constexpr uint8_t kGetHardwareVersion = 0x0F;
inline constexpr uint8_t kGetClock = 0xFE;
// Detail byte of an I2C error report: the slave did not acknowledge.
inline constexpr uint8_t kErrorNack = 0x01;
inline constexpr uint8_t kErrorOverrun = 0x02;  // fast mode: more transfers waiting than it holds
inline constexpr uint8_t kAckCompleted = 0xAD;  // fast mode: the write is done
inline constexpr uint8_t kProtocolSwitch = 0xF4;
inline constexpr uint8_t kLegacySwitch = 0xA5;  // A5 F1 on a USB controller: legacy bootloader
// Where the packet counter and the ROM packet address sit in an output report.
inline constexpr size_t kCounterByte = 37;
inline constexpr size_t kRomAddressByte = 62;
// Frame capture run by the bridge: A7 00 resets it, A7 F3 sets it up (acknowledged with
// F3 AA 55 in bytes 2..4), A7 E2 / E6 / E7 capture one frame, A7 E0 one micro-short pass.
inline constexpr uint8_t kCapture = 0xA7;
}  // namespace wire

struct BridgeConfig {
  std::string product = "TAVRIN I2C Bridge.";
  uint16_t vendorId = 0;  // 0: the maker's
  uint16_t productId = 3;
  std::array<uint8_t, 4> firmware{1, 6, 1, 0};
  uint8_t hardwareVersion = 8;
  uint8_t reportId = 3;
  int completionDelayMs = 0;  // fast mode: the completion acknowledgement after the busy time
  int reflashMs = 2000;       // a firmware change takes this long to re-enumerate
};

// Device-side timing defaults by attachment.
inline constexpr FlashTiming kBridgeTiming{30, 2, 50, 30};
inline constexpr FlashTiming kUsbTiming{3, 1, 50, 30};

class VirtualBridge final : public SimDevice {
 public:
  explicit VirtualBridge(BridgeConfig config);
  // Wires a controller to the bridge's I2C bus at an 8-bit address.
  void Attach(uint8_t address, std::shared_ptr<VirtualController> controller);
  void OnOutputReport(std::span<const uint8_t> report) override;
  void OnAttachedToBus() override;
  std::shared_ptr<SimDevice> Replugged() const override;
  const BridgeConfig& Config() const { return config_; }
  const std::map<uint8_t, std::shared_ptr<VirtualController>>& Controllers() const { return i2c_; }
  // Fault: the next n completion acknowledgements of fast mode are never sent.
  void MissNextCompletions(int n) { missCompletions_ += n; }
  // Fault: every acknowledgement echoes the packet counter plus n.
  void ShiftCounterEchoes(int n) { counterShift_ = n; }
  // Faults of the frame capture: the next n set-ups are not acknowledged; the next n captures
  // stop half-way.
  void MissNextCaptureAcks(int n) { missingCaptureAcks_ += n; }
  void CutNextCaptures(int n) { cutCaptures_ += n; }
  bool FastMode() const { return fastMode_; }

  uint8_t SlaveAddress() const { return address_; }
  uint8_t ClockCode() const { return clockCode_; }
  bool EngineerMode() const { return engineer_; }
  // Touches are relayed in engineer mode from a selected controller that is not in test mode.
  bool ReportsTouches() const override;
  bool TestMode() const { return testMode_; }

 private:
  std::vector<uint8_t> Report(uint8_t kind, uint8_t echo) const;
  void Transfer(std::span<const uint8_t> report);
  void PumpFastQueue();
  static constexpr size_t kFastQueueDepth = 64;
  // The frame capture (bridge_capture.cpp).
  void Capture(std::span<const uint8_t> report);
  // Sends the reports one after another, each when the I2C bus has clocked its bytes in.
  void SendPaced(std::vector<std::vector<uint8_t>> reports, int startMs);
  std::vector<uint8_t> captureSetup_;
  uint64_t captureGeneration_ = 0;
  int missingCaptureAcks_ = 0;
  int cutCaptures_ = 0;

  BridgeConfig config_;
  std::map<uint8_t, std::shared_ptr<VirtualController>> i2c_;
  uint8_t address_ = 0;
  bool released_ = true;   // no slave selected
  bool relaying_ = true;   // the slave's own reports are passed on
  uint8_t clockCode_ = 4;
  uint8_t sampling_ = 0;
  uint16_t stableTime_ = 10;
  uint8_t vddCode_ = 0;
  uint16_t vdio10mV_ = 330;
  bool engineer_ = false;
  bool testMode_ = false;
  bool fastMode_ = false;
  bool bypass_ = false;  // I2C data bypass mode
  int missCompletions_ = 0;
  int counterShift_ = 0;
  std::deque<std::vector<uint8_t>> fastQueue_;  // fast mode: transfers waiting for the controller
};

struct UsbControllerConfig {
  std::string product = "TAVRIN Touch Controller";
  uint16_t vendorId = 0;  // 0: the maker's
  uint16_t productId = 0x0101;
  uint8_t reportId = 3;
  // The interface the controller comes back as in its bootloader: a vendor interface with
  // this product ID (6, 0xFF20, 0xFF50), or the legacy one (usage page 0xFFA0, report ID 0).
  uint16_t bootloaderPid = 6;
  bool legacyBootloader = false;
  int reenumerateMs = 1500;
  // Interrupt-in pacing of a streamed frame: one report per interval (full speed: 1000 µs;
  // a high-speed interface polls every 125 µs).
  int reportIntervalUs = 1000;
};

// One controller on USB. Its interface follows the controller's mode: the application
// interface, or the bootloader interface the configuration names. A mode change unplugs the
// interface and plugs the other one in at the same place after reenumerateMs.
class UsbController final : public SimDevice {
 public:
  enum class Personality { Application, Bootloader, LegacyBootloader };
  UsbController(UsbControllerConfig config, std::shared_ptr<VirtualController> controller,
                Personality personality = Personality::Application);
  void OnOutputReport(std::span<const uint8_t> report) override;
  bool AcceptsOutput(std::span<const uint8_t> report) override;
  void OnAttachedToBus() override;
  std::shared_ptr<SimDevice> Replugged() const override;
  VirtualController& Controller() { return *controller_; }
  std::shared_ptr<VirtualController> SharedController() const { return controller_; }
  Personality Mode() const { return personality_; }
  // The host's engineer-mode switch (the last report of its start-up) turns reporting on.
  bool ReportsTouches() const override {
    return personality_ == Personality::Application && engineer_ && !controller_->TestMode();
  }
  // Power lost for offMs: the interface goes away and comes back as the mode the controller
  // boots into.
  void PowerLoss(int64_t offMs);

 private:
  void FollowModeSwitch(int64_t extraDelayMs = 0);
  Personality PersonalityFor(bool bootloader) const;

  // A frame command on USB: the controller streams every chunk of the frame, one report per
  // polling interval; a new frame command ends a stream still on its way.
  void StreamFrame(std::vector<uint8_t> first);

  UsbControllerConfig config_;
  std::shared_ptr<VirtualController> controller_;
  uint64_t streamGeneration_ = 0;
  Personality personality_;
  bool engineer_ = false;
  bool leaving_ = false;
};

}  // namespace tavrin::sim
