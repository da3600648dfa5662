/*
 * Carries request and answer reports between the program and a touch controller, over USB directly
 * or through an I2C bridge. Connect opens the device, runs the start-up dialogue and reads the
 * panel size; Disconnect sends the stop commands before it closes. A reader thread receives the
 * reports, feeds frame reports to the assembly and records the report a caller watches for. The
 * calling thread writes through SendReport and waits in Await or WaitFrame while its event loop
 * keeps running. Both threads share the watch, the collected reports and a link fault that stays
 * set until ClearLinkFault or the next Open.
 */
#include "capview2/cdc_session.h"

#include <algorithm>
#include <cstdio>

#include "platform/hid/maker_ids.h"

namespace tavrin::capview2 {

namespace {
constexpr int kAnswerMs = 500;
constexpr int kBusyAsks = 500;
constexpr int kBusyPauseMs = 10;
constexpr size_t kMaxIndexes = 40;
constexpr uint8_t kReady = 0x50;     // 'P'
constexpr uint8_t kApMode = 0x5A;    // 'Z'
constexpr uint8_t kI2CError = 0xF0;
constexpr uint8_t kAck = 0xAC;
constexpr uint8_t kAckCompleted = 0xAD;  // written and completed (the bridge's handshake)
constexpr int kI2CAnswerBytes = 30;  // value bytes of an answer read through the bridge
constexpr int kUsbReportBytes = 59;  // value bytes of a streamed report
const char16_t kTddiProduct[] = u"TAVRIN TDDI BRIDGE";

// "2.3.8" as "0x020308": each byte's decimal digits taken as hexadecimal digits.
uint32_t DecimalAsHex(uint8_t b) {
  // Each digit takes four bits, lowest first: 38 gives 8, then 3 << 4, so 0x38. The do-while lets
  // 0 pass through once and yield 0.
  uint32_t v = 0, shift = 0;
  do {
    v |= uint32_t(b % 10) << shift;
    shift += 4;
    b = uint8_t(b / 10);
  } while (b);
  return v;
}
}  // namespace

std::string PanelClampedText(const PANEL_INFORMATION& i) {
  if (!i.PanelClamped()) return {};
  return "the controller names a panel of " + std::to_string(i.reportedX) + " x " + std::to_string(i.reportedY) +
         " channels; at most " + std::to_string(kMaxChannels) + " are read, so the frames show " +
         std::to_string(i.xChannels) + " x " + std::to_string(i.yChannels);
}

// The top part of v picks which threshold applies: 0x020308 has major 2 and is compared with t.v2.
// Major 0, the state before a controller has answered, meets nothing; a major above 3 meets
// everything, even where the thresholds say kNever.
bool Meets(uint32_t v, const ProtocolThreshold& t) {
  const uint32_t major = v >> 16;
  if (major == 0) return false;
  if (major > 3) return true;
  const uint32_t least = major == 1 ? t.v1 : major == 2 ? t.v2 : t.v3;
  return least != kNever && v >= least;
}

// Major 3 is judged by its last byte alone, so 0x03000B and 0x03010B both qualify. Major 2
// compares the whole number and excludes the bound itself: 0x020801 is the first to qualify.
bool KeysInFrameProtocol(uint32_t v) {
  const uint32_t major = v >> 16;
  if (major == 3) return (v & 0xFF) >= 11;
  if (major == 2) return v > 0x020800;
  return false;
}

// The bytes are converted before comparing, so {2, 3, 10} becomes 0x020310 and passes, while {2,
// 3, 7} becomes 0x020307 and does not.
bool UsbStopBusyCheck(const std::array<uint8_t, 3>& p) {
  const uint32_t v = (DecimalAsHex(p[0]) << 16) + (DecimalAsHex(p[1]) << 8) + DecimalAsHex(p[2]);
  return v >= 0x020308;
}

// Values 1 to 11 and 13 stand for themselves, 12 is treated as 10, and the rest fall back to 1. A
// family 11 controller with a recent enough protocol is promoted to 13, which makes
// StartupSequence read the capability bytes too.
uint8_t FamilyFromKernel(uint8_t f, uint32_t v) {
  const uint8_t family = (f >= 1 && f <= 11) || f == 13 ? f : f == 12 ? 10 : 1;
  if (family == 11 && (v >> 16) >= 2 && Meets(v, threshold::kFamily13From11)) return 13;
  return family;
}

std::string ErrorText(uint8_t code, const std::array<uint8_t, 4>& bv) {
  char text[160];
  switch (code) {
    case err::kBridgeOld:
    case err::kTddiBridgeOld: {
      const bool tddi = code == err::kTddiBridgeOld;
      // The least versions named here, 2.4.2 and 1.6.1, repeat the limits tested in
      // StartupSequence; change both together.
      std::snprintf(text, sizeof text, "Bridge Version is V %X.%X.%X.%X !!\r\n AP only support V %X.%X.%X.X above!!",
                    bv[0], bv[1], bv[2], bv[3], tddi ? 2 : 1, tddi ? 4 : 6, tddi ? 2 : 1);
      return text;
    }
    case err::kI2C: return "I2C Interface Failed !!";
    case err::kSend: return "Send Command Failed !!";
    case err::kWrongData: return "Received Wrong Data !!";
    case err::kNotAp: return "Only AP Mode Support CDC Function !!";
    case err::kBusy: return "System Busy Timeout !!";
    // Codes without a text give an empty string, among them the kStopped that SendReport sets.
    default: return {};
  }
}

CdcSession::CdcSession(HidBus& bus, EventLoop& loop, const CdcSettings& settings, int32_t vid, uint8_t reportId)
    : bus_(bus), loop_(loop), settings_(settings), vid_(vid), defaultReportId_(reportId) {
  ForgetController();
}

// What is known before a controller answers: the settings' voltages, addresses, stable time and
// clock; nothing of any controller or bridge met before.
void CdcSession::ForgetController() {
  // The whole structure is reset first, so the settings must be copied in afterwards.
  // ProtocolVersion goes back to 0, which makes the Meets checks fail until the controller has
  // named its version.
  info_ = PANEL_INFORMATION{};
  info_.vdd = uint8_t(settings_.vdd);
  info_.vdio = uint8_t(settings_.vdio);
  info_.i2cAddress = settings_.i2cAddress;
  info_.i2cAddress2 = settings_.i2cAddress2;
  info_.stableTime = uint8_t(std::clamp(settings_.stableTime, 0, 255));
  info_.bridgeClock = settings_.bridgeClock;
  caps_ = {};
  bridgeVersion_ = {};
  bridgeHardware_ = 0;
}

CdcSession::~CdcSession() { Close(); }

bool CdcSession::DevicePresent(bool usb) {
  const auto devices = bus_.Enumerate();
  for (size_t i = 0; i < std::min(devices.size(), kMaxIndexes); ++i) {
    const HidDeviceInfo& d = devices[i];
    const bool vendor = d.vendorId == uint32_t(vid_) || d.vendorId == kMakerVid;
    // The last comparison skips bridges when usb is true and everything but bridges when it is
    // false.
    if (!vendor || d.usagePage != kVendorUsagePage || (d.productId == kBridgePid) == usb) continue;
    // Opening is the test: a listed device that cannot be opened for writing does not count as
    // present. The handle is dropped at once.
    if (bus_.Open(d.path, HidAccess::Write)) return true;
  }
  return false;
}

bool CdcSession::Open(bool usb) {
  Close();
  const auto devices = bus_.Enumerate();
  for (size_t i = 0; i < std::min(devices.size(), kMaxIndexes); ++i) {
    const HidDeviceInfo& d = devices[i];
    const bool vendor = d.vendorId == uint32_t(vid_) || d.vendorId == kMakerVid;
    // A bridge (product ID 3) for I2C; any other product on the vendor page for USB.
    if (!vendor || d.usagePage != kVendorUsagePage || (d.productId == kBridgePid) == usb) continue;
    // A Report holds kReportSize bytes, so a device with longer reports could not be served in
    // full.
    if (d.inputReportLength > link::kReportSize || d.outputReportLength > link::kReportSize) continue;
    // Two handles are opened so that the reader thread can block in Read on its own while this
    // thread writes. A device that yields just one of them is passed over and the search goes on.
    auto write = bus_.Open(d.path, HidAccess::Write);
    if (!write) continue;
    auto read = bus_.Open(d.path, HidAccess::Read);
    if (!read) continue;
    write_ = std::move(write);
    outputLength_ = d.outputReportLength;
    inputLength_ = d.inputReportLength;
    ReportId = d.vendorId == uint32_t(vid_) ? defaultReportId_ : 3;
    info_.productId = uint8_t(d.productId);
    info_.productString = d.product;
    info_.connected = 1;
    linkFault_ = false;
    gone_ = false;
    reports_ = 0;
    OutputReport.fill(0);
    // Left-over watches and answers are cleared before the reader starts; otherwise the new
    // device's first report could satisfy an old request.
    loop_.Time().Mutate([&] {
      watch_ = {};
      matched_.fill(0);
    });
    assembly_.Clear();
    info_.interface = usb ? 0 : 1;
    usbLink_ = usb;
    // The reader comes last because its body uses the lengths, link kind and assembly prepared
    // above.
    reader_ = std::make_unique<HidReaderThread>(loop_, std::move(read), "PWRBar_Thread",
                                                [this](HidHandle& h, ParticipantThread& self) { ReaderBody(h, self); });
    return true;
  }
  return false;
}

// The reader is stopped before its object is destroyed, since its body works on this session's
// members. Calling this with nothing open merely clears the connected flag, which Open and the
// destructor rely on.
void CdcSession::Close() {
  if (reader_) reader_->Stop();
  reader_.reset();
  write_.reset();
  info_.connected = 0;
}

void CdcSession::ReaderBody(HidHandle& handle, ParticipantThread& self) {
  TimeSource& time = loop_.Time();
  while (!self.StopRequested()) {
    Report r{};
    size_t got = 0;
    const size_t length = std::min<size_t>(inputLength_, link::kReportSize);
    const HidReadStatus status = handle.Read(std::span<uint8_t>(r.data(), length), -1, &got);
    if (status == HidReadStatus::Disconnected) {
      // Setting the flag inside Mutate wakes a WaitFrame in progress. The thread then idles until
      // it is told to stop instead of reading a device that has gone.
      time.Mutate([&] { gone_ = true; });
      time.WaitUntil([&] { return self.StopRequested(); }, kNoDeadline);
      return;
    }
    if (status == HidReadStatus::Closed) return;
    if (status == HidReadStatus::Error) {
      time.WaitUntilNs([&] { return self.StopRequested(); }, time.DeadlineAfterNs(5));
      continue;
    }
    if (status != HidReadStatus::Ok) continue;
    ++reports_;
    // Every report goes through Mutate below, so a wait on the fault or on a finished frame
    // wakes with it.
    if (r[1] == kI2CError) {
      // The flag is sticky: SendReport and Await keep failing until it is cleared, so a fault
      // between two requests is not lost.
      linkFault_ = true;
    } else if (captureDecoding_) {
      assembly_.Place(r, usbLink_ ? kUsbReportBytes : kI2CAnswerBytes);
    } else if (usbLink_ && (r[2] == 0xE6 || r[2] == 0xE7)) {
      // Over USB these frame reports are placed here as they arrive. Through the bridge they are
      // answers to requests and Decode places them, unless capture decoding is on.
      assembly_.Place(r, kUsbReportBytes);
    }
    time.Mutate([&] {
      // A first code of zero means collecting is off. Once 4096 reports are waiting, further ones
      // are dropped, which bounds the memory if no one takes them.
      if (collect_[0] && (r[2] == collect_[0] || r[2] == collect_[1]) && r[1] != kI2CError &&
          collected_.size() < 4096)
        collected_.push_back(r);
      // An I2C error satisfies every kind of watch, so a waiting caller learns of it at once
      // rather than at its timeout.
      const bool match = (watch_.kind == Watch::Byte2 && r[2] == watch_.value) ||
                         (watch_.kind == Watch::Ack && (r[1] == kAck || r[1] == kAckCompleted) && r[4] == watch_.value) ||
                         (watch_.kind == Watch::CaptureAck && r[2] == 0xF3 && r[3] == 0xAA && r[4] == 0x55) ||
                         (watch_.kind != Watch::None && r[1] == kI2CError);
      if (match) {
        // The watch is disarmed with the first match, so a later report with the same code cannot
        // overwrite the answer before Await copies it.
        matched_ = r;
        ++watchSeq_;
        watch_ = {};
      }
    });
  }
}

// Bytes beyond the given list keep their values from the previous report. RequestAndWait and
// AcknowledgedSend read the expected code from byte 4, so a controller command must supply at
// least four bytes.
void CdcSession::Put(std::initializer_list<uint8_t> bytes) {
  OutputReport[0] = ReportId;
  size_t i = 1;
  for (uint8_t b : bytes) OutputReport[i++] = b;
}

void CdcSession::ClearLinkFault() {
  loop_.Time().Mutate([&] { linkFault_ = false; });
}

// Success means that the write went through and no link fault is known by the end of the wait.
// With waitMs 0, a fault caused by this very report may show up only in a later call.
bool CdcSession::SendReport(int waitMs) {
  if (StopRequested) {
    SetError(err::kStopped);
    return false;
  }
  OutputReport[0] = ReportId;
  const size_t length = std::min<size_t>(outputLength_, link::kReportSize);
  if (!write_ || !write_->Write(std::span<const uint8_t>(OutputReport.data(), length))) {
    SetError(err::kSend);
    return false;
  }
  if (waitMs > 0) loop_.PumpWait(waitMs);
  if (linkFault_) {
    SetError(err::kI2C);
    return false;
  }
  return true;
}

// Arms the watch before sending, because the answer may arrive while SendReport is still waiting.
// A changed watchSeq_ tells a new match from an old one.
std::optional<Report> CdcSession::Await(Watch watch, int ms, int sendWaitMs) {
  uint64_t seq = 0;
  loop_.Time().Mutate([&] {
    watch_ = watch;
    seq = watchSeq_;
  });
  const int64_t sent = loop_.MillisecondClock();
  if (!SendReport(sendWaitMs)) {
    loop_.Time().Mutate([&] { watch_ = {}; });
    return std::nullopt;
  }
  // Time spent sending counts against the limit: with ms 500 and 120 ms used by the send, 380 ms
  // remain.
  const int left = int(std::max<int64_t>(0, ms - (loop_.MillisecondClock() - sent)));
  const bool got = loop_.PumpUntil([&] { return watchSeq_ != seq || linkFault_; }, left);
  Report r{};
  bool matched = false;
  // Disarming here also covers the timeout, so a late answer cannot be taken for a match. The
  // report is copied under the same lock the reader uses.
  loop_.Time().Mutate([&] {
    matched = watchSeq_ != seq;
    if (matched) r = matched_;
    watch_ = {};
  });
  if (linkFault_ || (matched && r[1] == kI2CError)) {
    linkFault_ = true;
    SetError(err::kI2C);
    return std::nullopt;
  }
  if (!got || !matched) {
    SetError(err::kWrongData);
    return std::nullopt;
  }
  return r;
}

// The answer is recognised by the code it repeats in byte 2. Bridge query A2 02 waits for 0x02,
// while controller request A3 01 03 42 waits for 0x42.
std::optional<Report> CdcSession::RequestAndWait() {
  const bool bridgeQuery = OutputReport[1] == 0xA2;
  auto r = Await({Watch::Byte2, bridgeQuery ? OutputReport[2] : OutputReport[4]}, kAnswerMs);
  if (r) Decode(*r);
  return r;
}

// Waits for the acknowledgement that repeats the command code in byte 4, such as 0xF3 when
// SetDataMode sends it.
bool CdcSession::AcknowledgedSend() { return Await({Watch::Ack, OutputReport[4]}, kAnswerMs).has_value(); }

// The send wait is added to the limit so that it does not eat into the usual 500 ms for the
// answer.
bool CdcSession::CaptureSetUp(int sendWaitMs) {
  return Await({Watch::CaptureAck, 0}, kAnswerMs + sendWaitMs, sendWaitMs).has_value();
}

void CdcSession::Collect(uint8_t code1, uint8_t code2) {
  loop_.Time().Mutate([&] {
    collect_ = {code1, code2};
    collected_.clear();
  });
}

// The deadline is a point on the loop's clock, so a caller can fetch several reports under one
// limit. Once it has passed, a report already queued is still returned; an empty result means
// timeout or link fault.
std::optional<Report> CdcSession::NextCollected(int64_t deadlineMs) {
  const int64_t left = deadlineMs - loop_.MillisecondClock();
  loop_.PumpUntil([&] { return !collected_.empty() || linkFault_; }, int(std::max<int64_t>(left, 0)));
  std::optional<Report> r;
  loop_.Time().Mutate([&] {
    if (!collected_.empty()) {
      r = collected_.front();
      collected_.pop_front();
    }
  });
  return r;
}

void CdcSession::Decode(const Report& r) {
  if (r[1] == 0xA2) {
    if (r[2] == 0x02) std::copy(r.begin() + 4, r.begin() + 8, bridgeVersion_.begin());
    if (r[2] == 0x0F) bridgeHardware_ = r[4];
    return;
  }
  // Frame answers of the chunked loops.
  if (r[1] == 0xA3 && (r[2] == 0xE6 || r[2] == 0xE7) && info_.interface == 1) assembly_.Place(r, kI2CAnswerBytes);
}

// A fault, a lost device or the abandon callback ends the wait early, but the result depends
// solely on whether the frame is complete.
bool CdcSession::WaitFrame(int ms, const std::function<bool()>& abandon) {
  return loop_.PumpUntil([&] { return assembly_.Complete() || linkFault_ || gone_ || (abandon && abandon()); }, ms) &&
         assembly_.Complete();
}

// Protocols without the busy query count as ready at once. Otherwise the pauses alone allow about
// 5 seconds (500 times 10 ms), and a failed request ends the loop early. The asks overwrite
// OutputReport, so fill in the next command afterwards.
bool CdcSession::BusyWait() {
  if (!Meets(info_.ProtocolVersion, threshold::kBusyCheck)) return true;
  for (int ask = 0; ask < kBusyAsks; ++ask) {
    Put({0xA3, 0x01, 0x01, 0x80, 0x00});
    const auto r = RequestAndWait();
    if (!r) return false;
    if ((*r)[4] == kReady) return true;
    loop_.PumpWait(kBusyPauseMs);
  }
  SetError(err::kBusy);
  return false;
}

bool CdcSession::SetDataMode(uint8_t code, uint8_t selector) {
  const uint32_t v = info_.ProtocolVersion;
  if (Meets(v, threshold::kNewProtocol)) Put({0xA3, 0x04, 0x00, 0xF3, code, 0x00, selector});
  else Put({0xA3, 0x02, 0x00, 0xF3, code});
  const bool ok = Usb() ? SendReport(8) : AcknowledgedSend();
  if (!ok) return false;
  if (!Meets(v, threshold::kBusyCheck)) loop_.PumpWait(90);
  else if (!Usb() && info_.IcFamily != 10) loop_.PumpWait(50);
  else if (Usb()) loop_.PumpWait(8);
  // Checks again because a fault can arrive during the waits above, after the send has already
  // reported success.
  return !linkFault_ || (SetError(err::kI2C), false);
}

// An address counts as good when neither command brings an I2C error within its 300 ms wait; the
// content of the answer is not examined.
bool CdcSession::TryAddress(uint8_t a) {
  Put({0xA1, 0x01, a, 0x09, 0x10, 0x00, 0x00});
  if (!SendReport(300)) return false;
  Put({0xA3, 0x01, 0x04, 0x40, 0x00, 0x00, 0x00});
  return SendReport(300) && !linkFault_;
}

bool CdcSession::StartupSequence() {
  const bool usb = Usb();
  Put({0xF1, 0x00, 0x00, 0x00, 0x00, 0x00});
  if (!SendReport(5)) return false;
  Put({0xF1, 0x01, 0x00, 0x00, 0x00, 0x00});
  if (!SendReport(5)) return false;
  Put({0xF2, 0x01, 0x00, 0x00, 0x00, 0x00});
  if (!SendReport(5)) return false;
  if (!usb) {
    Put({0xA2, 0x02, 0x00, 0x00, 0x00, 0x00});
    if (!RequestAndWait()) return false;
    // The first two bytes must match exactly and the third is a minimum, so an ordinary bridge
    // passes with 1.6.1 or 1.6.4 but not with 1.6.0.
    const auto& bv = bridgeVersion_;
    if (info_.productString == kTddiProduct) {
      if (!(bv[0] == 2 && bv[1] == 4 && bv[2] >= 2)) return SetError(err::kTddiBridgeOld), false;
    } else if (!(bv[0] == 1 && bv[1] == 6 && bv[2] >= 1)) {
      return SetError(err::kBridgeOld), false;
    }
    Put({0xA2, 0x0F, 0x00, 0x00, 0x00});
    if (!RequestAndWait()) return false;
    if (bridgeHardware_ >= 7) {
      // A vdd setting of 2 takes effect on hardware 8 alone; hardware 7 with that setting gets 0,
      // like an unknown setting.
      const uint8_t p = info_.vdd == 1 ? 1 : (info_.vdd == 2 && bridgeHardware_ == 8) ? 2 : 0;
      const uint8_t q = info_.vdio == 1 ? 0x18 : info_.vdio == 2 ? 0xB6 : 0x4A;
      const uint8_t rr = info_.vdio == 2 ? 0 : 1;
      Put({0xA1, 0x0E, p, q, rr, 0x00});
      if (!SendReport(5)) return false;
    }
    Put({0xA1, 0x0B, 0x00, info_.bridgeClock, 0x00, 0x00});
    if (!SendReport(200) || !BusyWait()) return false;
    bool found = false;
    for (uint8_t a : {info_.i2cAddress, info_.i2cAddress2}) {
      if (TryAddress(a)) {
        found = true;
        break;
      }
      // Without clearing the sticky fault, the second address would fail on its first send
      // whatever the controller did.
      ClearLinkFault();
      ClearError();
    }
    if (!found) return SetError(err::kSend), false;
  }
  Put({0xA3, 0x01, 0x03, 0x42});
  auto r = RequestAndWait();
  if (!r) return false;
  info_.protocol = {(*r)[4], (*r)[5], (*r)[6]};
  info_.ProtocolVersion = uint32_t((*r)[4]) << 16 | uint32_t((*r)[5]) << 8 | (*r)[6];
  // Family 1 is the default for protocols that do not offer the kernel query below.
  info_.IcFamily = 1;
  const uint32_t v = info_.ProtocolVersion;
  if (Meets(v, threshold::kKernelQuery)) {
    Put({0xA3, 0x01, 0x05, 0x61, 0x00});
    r = RequestAndWait();
    if (!r) return false;
    info_.KernelId = (*r)[4];
    info_.kernelByte2 = (*r)[5];
    info_.familyByte = (*r)[6];
    info_.IcFamily = FamilyFromKernel(info_.familyByte, v);
    if (info_.IcFamily == 13) {
      if (!BusyWait()) return false;
      // The four capability bytes: read four (a read of three would leave D unread).
      Put({0xA3, 0x01, 0x04, 0x25, 0x00});
      r = RequestAndWait();
      if (!r) return false;
      std::copy(r->begin() + 4, r->begin() + 8, caps_.begin());
    }
  }
  if (!usb) {
    Put({0xA1, 0x06, 0x00, 0x00, 0x00, 0x00});
    if (!SendReport(5)) return false;
  }
  Put({0xA3, 0x01, 0x04, 0x43, 0x00, 0x00});
  r = RequestAndWait();
  if (!r) return false;
  const uint32_t core = uint32_t((*r)[4]) << 24 | uint32_t((*r)[5]) << 16 | uint32_t((*r)[6]) << 8 | (*r)[7];
  newerCore_ = info_.IcFamily == 11 && core >= 0x05020000;
  Put({0xA3, 0x02, 0x00, 0xF4, 0x51, 0x00});
  if (!(usb ? SendReport(5) : AcknowledgedSend())) return false;
  Put({0xA3, 0x01, 0x01, 0xC0, 0x00, 0x00});
  r = RequestAndWait();
  if (!r) return false;
  info_.apMode = (*r)[4] == kApMode;
  if (!info_.apMode) return SetError(err::kNotAp), false;
  return true;
}

// Returns true with the panel data filled in. If no device could be opened it returns false
// without setting an error code, whereas a failed start-up leaves one. StopRequested must be
// lowered before the first send, or SendReport would refuse it.
bool CdcSession::Connect(bool usb, bool leaveNormal) {
  ClearError();
  StopRequested = false;
  // Each connect starts clean: the previous controller's protocol would otherwise decide the
  // start-up's busy check before any I2C address is set on a bridge that was plugged in again.
  ForgetController();
  if (!Open(usb)) return false;
  if (!usb) RememberBridgeInterface(settings_.file);
  bool ok = StartupSequence();
  if (ok) {
    Put({0xA3, 0x01, 0x0E, 0x20});
    const auto r = RequestAndWait();
    ok = r.has_value();
    if (ok) {
      // Every matrix holds 127 channels a side (plus the key row and family 1's extra line), and
      // the reports address rows with seven bits: a larger count is shown as 127.
      info_.reportedX = (*r)[8];
      info_.reportedY = (*r)[9];
      info_.xChannels = uint8_t(std::min<int>((*r)[8], kMaxChannels));
      info_.yChannels = uint8_t(std::min<int>((*r)[9], kMaxChannels));
      info_.keyCount = info_.keyRowCount = uint8_t(std::min<int>((*r)[11], kMaxChannels));
      info_.keyFlag = 1;
      std::copy(r->begin() + 14, r->begin() + 18, info_.keyBytes.begin());
      // Keys count as part of the frame only if the protocol supports it, there is at least one
      // key and all four key bytes are 0xFF.
      info_.KeysInFrame = KeysInFrameProtocol(info_.ProtocolVersion) && info_.keyCount != 0 &&
                          std::all_of(info_.keyBytes.begin(), info_.keyBytes.end(), [](uint8_t b) { return b == 0xFF; });
    }
  }
  if (!ok) {
    // Showing the failure leaves the controller in its normal mode first.
    StopSequence();
    Close();
    return false;
  }
  if (leaveNormal) StopSequence();
  return true;
}

// Results are ignored on purpose of reaching the end: a failed step does not keep the later ones
// from being tried. StopRequested must still be false, since SendReport sends nothing once it is
// set.
void CdcSession::StopSequence() {
  const bool busyCheck = Usb() && UsbStopBusyCheck(info_.protocol);
  Put({0xA3, 0x02, 0x00, 0xF2, 0x00});
  SendReport(500);
  if (busyCheck) BusyWait();
  Put({0xA3, 0x02, 0x00, 0xF1, 0x00});
  SendReport(8);
  if (!Usb()) {
    Put({0xA1, 0x05, 0x00, 0x00, 0x00});
    SendReport(5);
  }
  Put({0xF1, 0x00, 0x00, 0x00, 0x00});
  SendReport(5);
  Put({0xF2, 0x00, 0x00, 0x00, 0x00});
  SendReport(500);
  if (busyCheck) BusyWait();
  assembly_.Disarm();
}

void CdcSession::Disconnect(bool stopSequence) {
  // The stop commands go out before StopRequested is raised, as they would be refused afterwards.
  // They are skipped for a device that has gone.
  if (stopSequence && write_ && !gone_) StopSequence();
  StopRequested = true;
  Close();
}

bool CdcSession::StillAttached() { return write_ && !gone_ && write_->StillAttached(); }

}  // namespace tavrin::capview2
