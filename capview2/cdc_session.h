#pragma once
// The capacitance viewer's session with one controller, directly on USB or behind the bridge:
// finding and opening the device, the reader thread, the request primitives, the session
// start-up sequence, the stop sequence, disconnecting and unplug detection, and the first
// failure since Connect or Start with its text.
//
// Thread rules: everything here runs on the loop (user-interface) thread except the reader,
// which stores the answers it is asked to watch for and places streamed frame reports in the
// frame assembly. Waits pump the loop and wake the moment the reader stores what they watch.

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capview2/cdc_settings.h"
#include "capview2/frame_assembly.h"
#include "link/hid_link.h"
#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"
#include "platform/hid/hid_reader_thread.h"

namespace tavrin::capview2 {

using link::Report;

struct PANEL_INFORMATION {
  uint8_t productId = 0;
  uint8_t vdd = 0, vdio = 0;
  uint8_t interface = 0;  // 0 USB, 1 I2C
  uint8_t i2cAddress = 0x82, i2cAddress2 = 0xBA;
  uint8_t stableTime = 5;
  uint8_t bridgeClock = 4;
  uint8_t xChannels = 0, yChannels = 0;    // at most kMaxChannels
  uint8_t reportedX = 0, reportedY = 0;    // as the panel answer said
  bool PanelClamped() const { return reportedX != xChannels || reportedY != yChannels; }
  // The channels the controller's frames run over (beyond 127 the frames are read past).
  int SentX() const { return std::max<int>(reportedX, xChannels); }
  int SentY() const { return std::max<int>(reportedY, yChannels); }
  uint8_t keyCount = 0, keyRowCount = 0, keyFlag = 0;
  std::array<uint8_t, 4> keyBytes{};
  uint8_t KeysInFrame = 0;
  std::array<uint8_t, 3> protocol{};
  uint32_t ProtocolVersion = 0;  // major × 65536 + minor × 256 + revision
  uint8_t KernelId = 0, kernelByte2 = 0;
  uint8_t IcFamily = 1;
  uint8_t familyByte = 0;
  uint8_t connected = 0;
  uint8_t apMode = 0;
  uint8_t driveByte = 0;
  std::u16string productString;
};

// "the controller names a panel of 130 x 20 channels; at most 127 are read, so the frames show
// 127 x 20" (empty when the panel fits): what the viewer and the command line warn of.
std::string PanelClampedText(const PANEL_INFORMATION& info);

// Protocol-version thresholds: the least version per major number (1.x, 2.x, 3.x); kNever for a
// major number that never qualifies. Major numbers above 3 meet every threshold, 0 none.
struct ProtocolThreshold {
  uint32_t v1, v2, v3;
};
inline constexpr uint32_t kNever = 0xFFFFFFFF;
namespace threshold {
inline constexpr ProtocolThreshold kBusyCheck{0x010500, 0x020200, 0x030000};     // BusyWait asks
inline constexpr ProtocolThreshold kKernelQuery{0x010500, 0x020100, 0x030000};   // 0x61 at start-up
inline constexpr ProtocolThreshold kNewProtocol{0x010600, 0x020300, 0x030000};   // long data mode, streamed
inline constexpr ProtocolThreshold kNewerProtocol{0x010700, 0x020400, 0x030100}; // bridge capture
inline constexpr ProtocolThreshold kFamily23Cdc{kNever, 0x020305, 0x030000};     // family 2/3 CDC code 0x0B
inline constexpr ProtocolThreshold kFamily13From11{kNever, 0x020702, 0x030002};
}  // namespace threshold
bool Meets(uint32_t protocolVersion, const ProtocolThreshold& t);
// Keys inside the frame: 3.x with revision 11 or later, or 2.x above 2.8.0.
bool KeysInFrameProtocol(uint32_t protocolVersion);
// The stop sequence's extra busy check on USB: 2.3.8 or later, each byte's decimal digits read
// as hexadecimal digits.
bool UsbStopBusyCheck(const std::array<uint8_t, 3>& protocol);

// IcFamily from the kernel answer's family byte: 1 to 11 and 13 as they are, 12 as 10, anything
// else 1; family 11 is 13 on protocols 2.7.2 (3.0.2) and later.
uint8_t FamilyFromKernel(uint8_t familyByte, uint32_t protocolVersion);

// ErrorCode values.
namespace err {
inline constexpr uint8_t kNone = 0;
inline constexpr uint8_t kStopped = 1;       // a send skipped because a stop was requested
inline constexpr uint8_t kBridgeOld = 0xE0;
inline constexpr uint8_t kTddiBridgeOld = 0xE1;
inline constexpr uint8_t kI2C = 0xF0;
inline constexpr uint8_t kSend = 0xF3;
inline constexpr uint8_t kWrongData = 0xF4;
inline constexpr uint8_t kNotAp = 0xF5;
inline constexpr uint8_t kBusy = 0xF7;
}  // namespace err

// Texts.
inline constexpr char kConnectFailed[] = "Connect Device Failed !!";
inline constexpr char kCantConnect[] = "Can't Connect Device!";
inline constexpr char kNotConnected[] = "not connected";
inline constexpr char kCaptionPrefix[] = "Tavrin C-TP Utility : CDC v ";

// The message a failure shows (empty: none).
std::string ErrorText(uint8_t code, const std::array<uint8_t, 4>& bridgeVersion);

class CdcSession {
 public:
  CdcSession(HidBus& bus, EventLoop& loop, const CdcSettings& settings, int32_t vid, uint8_t reportId);
  ~CdcSession();
  CdcSession(const CdcSession&) = delete;
  CdcSession& operator=(const CdcSession&) = delete;

  // Whether a device of the kind is present (the presence check: enumerate, probe, close).
  bool DevicePresent(bool usb);
  // Connect: open the device of the kind, start the reader, run the start-up sequence and ask
  // for the panel, then leave the controller in its normal mode. On a failure the device is
  // closed again and Failure() says why (kConnectFailed when no device of the kind answers).
  // `leaveNormal` false (a judge, whose test mode begins at once): the stop sequence is left to
  // whoever ends the test mode.
  bool Connect(bool usb, bool leaveNormal = true);
  // The session start-up sequence (also run at every Start). False: ErrorCode says why.
  bool StartupSequence();
  // Leaves the controller in its normal mode.
  void StopSequence();
  // Ends the session: stop sequence (unless the caller has just run it), reader ended, handles
  // closed.
  void Disconnect(bool stopSequence = true);
  // Whether the device is still there (the unplug check).
  bool StillAttached();
  bool Connected() const { return info_.connected != 0; }

  // Primitives (loop thread).
  bool SendReport(int waitMs);
  // Sends OutputReport and waits up to 500 ms for the answer: byte 2 = output byte 4 (0xA3) or
  // output byte 2 (0xA2). The answer is returned (and decoded).
  std::optional<Report> RequestAndWait();
  // Sends and waits for the bridge's acknowledgement (byte 1 0xAC, byte 4 = output byte 4).
  bool AcknowledgedSend();
  // Sends a frame-capture set-up and waits up to 500 ms for the bridge's acknowledgement
  // (byte 2 0xF3, byte 3 0xAA, byte 4 0x55); none: 0xF4.
  bool CaptureSetUp(int sendWaitMs = 0);
  // Frame reports the bridge captures: the reader places them in the assembly while on (on
  // USB it always does).
  void ReaderPlaces(bool on) { captureDecoding_ = on; }
  // Reports whose byte 2 is one of two codes are queued for the loop thread while collecting.
  void Collect(uint8_t code1, uint8_t code2);
  void StopCollecting() { Collect(0, 0); }
  // Waits up to ms for a queued report; nullopt when none came (or LinkFault).
  std::optional<Report> NextCollected(int64_t deadlineMs);
  bool BusyWait();
  // Data-mode command for the protocol and interface.
  bool SetDataMode(uint8_t code, uint8_t selector);
  // Fills OutputReport from byte 1 on (the other bytes keep their values).
  void Put(std::initializer_list<uint8_t> bytes);

  // ErrorCode: the first failure since Connect or Start.
  uint8_t ErrorCode() const { return errorCode_; }
  void SetError(uint8_t code) {
    if (errorCode_ == err::kNone) errorCode_ = code;
  }
  void ClearError() { errorCode_ = err::kNone; }
  std::string ErrorMessage() const { return ErrorText(errorCode_, bridgeVersion_); }
  // The last failure was a refusal (a bridge firmware too old, the I2C interface, a controller
  // not in its application), not a device missing or gone silent.
  bool Refused() const {
    return errorCode_ == err::kBridgeOld || errorCode_ == err::kTddiBridgeOld || errorCode_ == err::kI2C ||
           errorCode_ == err::kNotAp;
  }
  bool LinkFault() const { return linkFault_.load(); }
  void ClearLinkFault();
  std::atomic<bool> StopRequested{false};

  PANEL_INFORMATION& Info() { return info_; }
  const PANEL_INFORMATION& Info() const { return info_; }
  bool Usb() const { return info_.interface == 0; }
  const std::array<uint8_t, 4>& BridgeVersion() const { return bridgeVersion_; }
  const std::array<uint8_t, 4>& Capabilities() const { return caps_; }
  bool NewerCore() const { return newerCore_; }
  FrameAssembly& Assembly() { return assembly_; }
  EventLoop& Loop() { return loop_; }
  // Reports the reader has read since Connect.
  uint64_t ReportsRead() const { return reports_.load(); }
  // Waits up to ms for the frame to complete; ends early on a fault, an unplug or when abandon
  // (looked at after every pass of the loop) says so. True: the frame is complete.
  bool WaitFrame(int ms, const std::function<bool()>& abandon = {});

  Report OutputReport{};
  uint8_t ReportId = 3;

 private:
  void ForgetController();
  struct Watch {
    enum Kind { None, Byte2, Ack, CaptureAck } kind = None;
    uint8_t value = 0;
  };
  bool Open(bool usb);
  void Close();
  void ReaderBody(HidHandle& handle, ParticipantThread& self);
  std::optional<Report> Await(Watch watch, int ms, int sendWaitMs = 0);
  void Decode(const Report& r);
  bool TryAddress(uint8_t address);

  HidBus& bus_;
  EventLoop& loop_;
  CdcSettings settings_;
  int32_t vid_;
  uint8_t defaultReportId_;
  PANEL_INFORMATION info_;
  std::unique_ptr<HidHandle> write_;
  std::unique_ptr<HidReaderThread> reader_;
  uint32_t outputLength_ = 65, inputLength_ = 65;
  uint8_t errorCode_ = err::kNone;
  std::array<uint8_t, 4> bridgeVersion_{};
  uint8_t bridgeHardware_ = 0;
  std::array<uint8_t, 4> caps_{};
  bool newerCore_ = false;
  FrameAssembly assembly_;
  // Shared with the reader; changed inside the clock's Mutate so waits wake on them.
  std::atomic<bool> linkFault_{false};
  std::atomic<uint64_t> reports_{0};
  Watch watch_;            // clock lock
  uint64_t watchSeq_ = 0;  // clock lock: bumped when the watched report arrives
  Report matched_{};       // clock lock
  std::atomic<bool> gone_{false};
  std::atomic<bool> usbLink_{false};  // the reader places streamed frame reports
  std::atomic<bool> captureDecoding_{false};
  std::array<uint8_t, 2> collect_{};   // clock lock
  std::deque<Report> collected_;       // clock lock
};

}  // namespace tavrin::capview2
