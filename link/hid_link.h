#pragma once
// The connection to one touch controller, directly on USB or through the USB-to-I2C bridge:
// finds and opens the device, sends output reports from the user-interface thread and keeps
// the last input report the reader thread read.
//
// Thread rules: OpenDevice, SendReport, PumpWait, CloseDevice and OutputReport belong to the
// loop (user-interface) thread. The reader thread stores each report with StoreInput; the
// loop thread sees it through InputByte/Input and waits for it with PumpUntil. Both sides go
// through the clock's lock, so a wait that watches a byte of the input report wakes the moment
// the reader stores it.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/override_file.h"
#include "link/ui_sink.h"
#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::link {

inline constexpr size_t kReportSize = 65;  // byte 0 report ID, bytes 1..64 payload
using Report = std::array<uint8_t, kReportSize>;
// Only the first interface indexes are looked at.
inline constexpr size_t kMaxInterfaceIndexes = 40;

class HidLink {
 public:
  HidLink(HidBus& bus, EventLoop& loop, UiSink& ui, OverrideSettings settings);
  HidBus& Bus() { return bus_; }
  ~HidLink();
  HidLink(const HidLink&) = delete;
  HidLink& operator=(const HidLink&) = delete;

  // Finds and opens the device (write and read handles on the same interface).
  bool OpenDevice();
  // Sends OutputReport at the output report length; then waits waitMs (processing work).
  bool SendReport(int waitMs);
  bool DeviceStillAttached();
  // Byte 4 of the last report sent (the reader's decoders look at it).
  uint8_t LastSentByte4() const { return lastSentByte4_.load(); }
  // Closes the write handle and a read handle no reader has taken.
  void CloseDevice();
  bool IsOpen() const { return write_ != nullptr; }

  void PumpWait(int ms) { loop_.PumpWait(ms); }
  bool PumpUntil(const std::function<bool()>& pred, int ms) { return loop_.PumpUntil(pred, ms); }
  int64_t MillisecondClock() { return loop_.MillisecondClock(); }
  EventLoop& Loop() { return loop_; }
  UiSink& Ui() { return ui_; }
  const OverrideSettings& Settings() const { return settings_; }

  // The bridge firmware gate; prints the red line and returns false when it does not pass.
  bool CheckBridgeFirmware();

  // The read handle, for the reader thread (once per open).
  std::unique_ptr<HidHandle> TakeReadHandle() { return std::move(read_); }
  // Reader thread: the report just read becomes InputReport.
  void StoreInput(const Report& report);
  // Loop thread: bytes of the last input report. Inside a PumpUntil predicate (which runs
  // under the clock's lock) use InputByteLocked.
  uint8_t InputByte(size_t i);
  uint8_t InputByteLocked(size_t i) const { return input_[i]; }
  Report Input();
  // Clears one byte of the last input report (steps that must see a fresh echo).
  void ClearInputByte(size_t i);
  // Both buffers zeroed (at the start of a connection).
  void ZeroBuffers();

  // LinkFault: set by the reader on an I2C interface error (a clock change: waits see it).
  bool LinkFault() const { return linkFault_.load(); }
  void SetLinkFault(bool on);
  std::atomic<bool> Connected{false};

  std::array<uint8_t, 4> BridgeVersion();
  void SetBridgeVersion(const std::array<uint8_t, 4>& v);
  uint8_t BridgeHardwareVersion();
  void SetBridgeHardwareVersion(uint8_t v);

  // Set by OpenDevice; read-only afterwards.
  Report OutputReport{};
  uint8_t ReportId = 3;
  bool BridgeMode = false;
  uint16_t ProductId = 0;
  std::u16string ProductString;  // kept from an earlier connection when not read this time
  std::string DevicePath;
  uint32_t InputReportLength = 0;
  uint32_t OutputReportLength = 0;

 private:
  HidBus& bus_;
  EventLoop& loop_;
  UiSink& ui_;
  OverrideSettings settings_;
  std::unique_ptr<HidHandle> write_;
  std::unique_ptr<HidHandle> read_;
  std::atomic<bool> linkFault_{false};
  std::atomic<uint8_t> lastSentByte4_{0};
  // Guarded by the clock's lock.
  Report input_{};
  std::array<uint8_t, 4> bridgeVersion_{};
  uint8_t bridgeHardware_ = 0;
};

// Texts of the link.
inline constexpr const char* kTddiBridgeProduct = "TAVRIN TDDI BRIDGE";
inline constexpr const char* kDeviceDetectFailed = "Device Detectd Failed!!\n\nPLZ Plug-In Tavrin Device !!";
inline constexpr const char* kCaptionConnection = "Message: Device Connection";
inline constexpr const char* kSendFailed = "Send Command Failed !!";
inline constexpr const char* kCaptionHidCommand = "Message: USB HID Command";

}  // namespace tavrin::link
