/*
 * Runs a connection from opening the device to closing it. Connecting starts the reader first and
 * then sends the start-up commands, because their answers come in through the reader, which calls
 * back into this object to decode them. The decoded facts collect in the device info store, from
 * which later steps choose their requests. Most steps return false at the first failure, and
 * Connect then takes everything down through Disconnect, the same path a normal end takes.
 */
#include "link/session.h"

#include <chrono>
#include <ctime>
#include <utility>

#include "platform/ini/numeric.h"

namespace tavrin::link {

namespace {

const std::string kRule(80, '=');

// The default source of the start-up header's date and time, in local time.
std::string NowText() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32], time[32];
  std::strftime(date, sizeof(date), "%Y/%m/%d", &tm);
  std::strftime(time, sizeof(time), "%H:%M:%S", &tm);
  return std::string("Date,") + date + "  ,Time," + time;
}

const char* VddText(uint8_t code) { return code == 1 ? "2.8V," : code == 2 ? "1.8V," : "3.3V,"; }
// The unit is 10 mV, so 280 is 2.8 V. Values other than 280 and 182 read as 3.3 V.
const char* VdioText(uint16_t tenMilliVolts) {
  return tenMilliVolts == 280 ? "2.8V " : tenMilliVolts == 182 ? "1.8V " : "3.3V ";
}

}  // namespace

// Members are built in the order the class declares them, not in the order of this list. The link,
// flags and info store have to stay declared before the sender and decoders that are handed
// references to them.
LinkSession::LinkSession(HidBus& bus, EventLoop& loop, UiSink& ui,
                         const settings::LiveSettings& settings, OverrideSettings overrides,
                         bool teamMember, std::string caption)
    : dateTime(NowText),
      link_(bus, loop, ui, std::move(overrides)),
      settings_(settings),
      teamMember_(teamMember),
      caption_(std::move(caption)),
      info_(loop.Time()),
      sender_(link_, flags_),
      answers_(link_, info_),
      touch_(link_, info_, flags_, switches_, teamMember) {
  touch = &touch_;
  answers_.onBusy = [this](bool busy) { sender_.SetBusy(busy); };
  answers_.onPanelAgain = [this] {
    sender_.SendBytes({0xA3, 0x01, 0x0A, 0x20, 0x01}, Context().stableTimeMs + 15);
  };
}

// The reader calls this object's decoder overrides from its own thread, so it has to be stopped
// before the members go.
LinkSession::~LinkSession() { Disconnect(); }

CommandContext LinkSession::Context() {
  // One snapshot serves all the device fields, so the protocol and channel counts come from the
  // same moment.
  const DeviceInfo d = info_.Snapshot();
  CommandContext c;
  c.protocol = d.protocol;
  c.channelsX = d.channelsX;
  c.channelsY = d.channelsY;
  c.nodeData16 = answers_.nodeData16;
  c.stableTimeMs = StableTimeMs(settings_.Current().readCmdStableTime);
  c.bridge = link_.BridgeMode;
  return c;
}

// This and the next three overrides forward to whichever decoder is set. With none set they report
// no change, an empty line or nullopt, which leaves the report to the raw printer.
bool LinkSession::DecodeTouch(const Report& r, bool bridgeLayout) {
  return touch ? touch->DecodeTouch(r, bridgeLayout) : false;
}
Printed LinkSession::PrintTouch() { return touch ? touch->PrintTouch() : Printed{}; }
void LinkSession::DrawTouch() {
  if (touch) touch->DrawTouch();
}
std::optional<Printed> LinkSession::DecodeTouchKey(const Report& r) {
  return touch ? touch->DecodeTouchKey(r) : std::nullopt;
}

std::optional<Printed> LinkSession::DecodeTpAnswer(const Report& r) {
  // Code 0x10 is a touch report in disguise (every protocol); the rest are answers.
  if (r[2] == 0x10) return touch ? touch->DecodeTpAnswer(r) : std::nullopt;
  auto line = answers_.DecodeAnswer(r);
  if (!line) return std::nullopt;
  return Printed{*line, TextColor::Purple};
}

// A fault that is already raised makes this return false without a message; only a failed send
// shows the box. A fault that arrives during this step's own wait does not change its result, and
// stops the next Step instead.
bool LinkSession::Step(const std::vector<uint8_t>& bytes, int waitMs) {
  if (link_.LinkFault()) return false;
  if (!sender_.SendBytes(bytes, waitMs)) {
    link_.Ui().MessageBox(kSendFailed, kCaptionHidCommand, BoxIcon::Error);
    return false;
  }
  return true;
}

bool LinkSession::Ask(const std::vector<uint8_t>& bytes, int waitMs, uint8_t code, int64_t since) {
  return sender_.RequestAndWait(bytes, waitMs, code, since);
}

void LinkSession::Bootloader(const Report& r) {
  // Loaded once, so the null test and the call use the same pointer even if another thread changes
  // it in between.
  if (ReportDecoders* b = bootloader.load()) b->Bootloader(r);
}

LinkSession::Outcome LinkSession::Connect() {
  link_.ZeroBuffers();
  if (!link_.OpenDevice()) {
    link_.Ui().MessageBox(kDeviceDetectFailed, kCaptionConnection, BoxIcon::Error);
    return Outcome::NoDevice;
  }
  // Set before anything can fail, since Disconnect does nothing when this is false and there is no
  // reader.
  link_.Connected = true;
  // The last Disconnect left this set, and the new reader must not start with it.
  flags_.CloseRequested = false;
  link_.SetLinkFault(false);
  touch_.Reset();
  const settings::SettingsValues v = settings_.Current();
  touch_.inverseX = v.inverseX;
  touch_.inverseY = v.inverseY;
  if (onOpened) onOpened();
  reader_.emplace(link_, flags_, switches_, static_cast<ReportDecoders&>(*this), teamMember_);
  reader_->Start();
  if (!StartLink(true)) {
    link_.Ui().MessageBox(kConnectionFailed, kCaptionConnection, BoxIcon::Error);
    sender_.SendBytes(ReleaseSlave(), 10);
    Disconnect();
    return Outcome::StartFailed;
  }
  if (link_.BridgeMode && !link_.CheckBridgeFirmware()) {
    Disconnect();
    return Outcome::GateFailed;
  }
  // Read only now because the start-up answers fill the info store.
  switches_.maxPoints = info_.Snapshot().maxPoints;
  link_.PumpWait(100);
  return Outcome::Connected;
}

bool LinkSession::ConnectPlain() {
  link_.ZeroBuffers();
  if (!link_.OpenDevice()) {
    link_.Ui().MessageBox(kDeviceDetectFailed, kCaptionConnection, BoxIcon::Error);
    return false;
  }
  link_.Connected = true;
  // Makes Disconnect skip the release and farewell reports, as no start-up sequence ran.
  plain_ = true;
  flags_.CloseRequested = false;
  link_.SetLinkFault(false);
  touch_.Reset();
  reader_.emplace(link_, flags_, switches_, static_cast<ReportDecoders&>(*this), teamMember_);
  reader_->Start();
  link_.PumpWait(200);
  return true;
}

void LinkSession::Disconnect() {
  if (!link_.Connected && !reader_) return;
  link_.Connected = false;
  // Reading and clearing in one step keeps the plain mode from leaking into the next connection.
  const bool plain = std::exchange(plain_, false);
  const bool attached = !plain && link_.DeviceStillAttached();
  // The second send happens only when the first one failed, so the release is tried twice at most.
  if (attached && !sender_.SendBytes(ReleaseSlave(), 10)) sender_.SendBytes(ReleaseSlave(), 10);
  if (attached && !link_.LinkFault()) {
    const std::vector<std::vector<uint8_t>> farewell =
        link_.BridgeMode ? std::vector<std::vector<uint8_t>>{{0xF1, 0, 0, 0, 0, 0},
                                                             {0xF2, 1, 0, 0, 0, 0},
                                                             {0xA1, 0x04, 0, 0, 0, 0},
                                                             {0xA1, 0x05, 0, 0, 0, 0}}
                         : std::vector<std::vector<uint8_t>>{{0xF1, 0, 0, 0, 0, 0}};
    for (const auto& report : farewell) {
      if (!sender_.SendBytes(report, 10)) {
        link_.Ui().MessageBox(kSendFailed, kCaptionHidCommand, BoxIcon::Error);
        break;
      }
      if (link_.LinkFault()) break;
    }
  }
  if (reader_) {
    // Raised before the wait, so the reader can see it for 100 ms before it is cancelled and
    // joined. The device is closed only after that.
    flags_.CloseRequested = true;
    link_.PumpWait(100);
    reader_.reset();  // cancels the read, joins, closes the read handle
  }
  link_.CloseDevice();
  link_.PumpWait(100);
}

// The short form leaves out the header and the information requests, but repeats the bridge set-up
// and the slave search.
bool LinkSession::StartLink(bool full) {
  const settings::SettingsValues v = settings_.Current();
  const int s = StableTimeMs(v.readCmdStableTime);
  const bool bridge = link_.BridgeMode;
  if (full) {
    Purple(kRule);
    Purple(caption_);
    Purple(kRule);
    Purple(dateTime());
  }
  link_.SetLinkFault(false);
  if (!Step({0xF1, 0x00}, 10)) return false;
  if (bridge) {
    Purple("Interface, I2C");
    if (!Step({0xF2, 0x01}, 10)) return false;
    // Cleared first, so without an answer the version reads 0 below and the voltage step is
    // skipped.
    link_.SetBridgeHardwareVersion(0);
    if (!Step(ReadHardwareVersion(), 15)) return false;
    // One extra wait for a late answer; the sequence goes on whether or not it came.
    if (link_.InputByte(2) != 0x0F) link_.PumpWait(100);
    if (!Step({cls::kBridgeGet, 0x02}, 15)) return false;
    if (link_.InputByte(2) != 0x02) link_.PumpWait(100);
    const uint8_t hardware = link_.BridgeHardwareVersion();
    if (hardware >= 7) {
      const auto voltages = SetVoltages(v.vdd, v.vdio, hardware);
      if (!Step(voltages, 200)) return false;
      // Printed from the bytes of the command, low byte first: 0x18 and 0x01 make 0x0118, which is
      // 280 and shows as 2.8V.
      Purple(std::string("VDD = ") + VddText(voltages[2]) + " VDIO = " +
             VdioText(uint16_t(voltages[3] | voltages[4] << 8)));
    }
    if (!ProbeI2CSlave()) return false;
    if (!Step({cls::kBridgeGet, 0x01}, 15)) return false;
    if (!Step({0xA3, 0x02, 0x00, 0xF2, 0x01}, 15)) return false;
    if (!Step(SetSampling(v.sampleRate, v.readCmdStableTime), 10)) return false;
  }
  if (full && bridge) {
    const int64_t t0 = link_.MillisecondClock();
    if (!Step({0xA3, 0x02, 0x00, 0xF4, 0x51}, 10)) return false;
    // The time the send took counts towards the limit, and a negative rest becomes 0.
    const int left = int(std::max<int64_t>(0, t0 + CommandSender::kAnswerWaitMs - link_.MillisecondClock()));
    link_.PumpUntil([&] { return link_.InputByteLocked(1) == cls::kAck || link_.InputByteLocked(4) == 0xF4; },
                    left);
    // An acknowledgement also ends the wait above, but only 0xF4 in byte 4 counts as success.
    if (link_.InputByte(4) != 0xF4) {
      link_.Ui().MessageBox(kSendFailed, kCaptionHidCommand, BoxIcon::Error);
      return false;
    }
    link_.ClearInputByte(4);
    if (!Ask({0xA3, 0x01, 0x0A, 0x20}, s + 15, 0x20)) return false;
    const DeviceInfo d = info_.Snapshot();
    if (d.protocol[0] == 3 && d.keyCount > 0 && !KeyLoop()) return false;
    if (d.protocol[0] == 3 && !Ask({0xA3, 0x01, 0x08, 0x21}, s + 15, 0x21)) return false;
    if (!Ask({0xA3, 0x01, 0x08, 0x40}, s + 15, 0x40)) return false;
    Purple(kRule);
  }
  if (full && !bridge) {
    // On USB only the 0x61 answer is waited for. The other requests just pause 15 ms, so a missing
    // answer to them does not fail the start.
    Purple("Interface, USB");
    if (!Step({0xA3, 0x01, 0x03, 0x42}, 15)) return false;
    if (!Ask({0xA3, 0x01, 0x20, 0x61}, s + 15, 0x61)) return false;
    if (!Step({0xA3, 0x01, 0x0A, 0x20}, 15)) return false;
    if (!Step({0xA3, 0x01, 0x08, 0x40}, 15)) return false;
    Purple(kRule);
  }
  if (!Step({0xA3, 0x02, 0x00, 0xF2, 0x00}, 15)) return false;
  if (!Step({0xF1, 0x00}, 10)) return false;
  return Step({0xF1, 0x01}, 10);
}

// Reads the keys in blocks until keysRead reaches keyCount. The loop only resets keysRead;
// decoding the answers has to advance it, and the time limit ends the loop if that does not
// happen. The limit is tested between requests, so the last one may run past it.
bool LinkSession::KeyLoop() {
  const int s = Context().stableTimeMs;
  info_.Update([](DeviceInfo& d) { d.keysRead = 0; });
  const int64_t start = link_.MillisecondClock();
  for (bool first = true;; first = false) {
    const DeviceInfo d = info_.Snapshot();
    if (d.keysRead >= d.keyCount) return true;
    if (link_.MillisecondClock() - start >= kKeyLoopLimitMs) {
      link_.Ui().MessageBox(kSendFailed, kCaptionHidCommand, BoxIcon::Error);
      return false;
    }
    // Five bytes a key, at most five keys a request, and four more bytes in the first. Eight keys
    // ask for 29 bytes (44 capped), then 15 for the remaining three.
    const std::vector<uint8_t> request =
        first ? std::vector<uint8_t>{0xA3, 0x01, uint8_t(std::min(5 * d.keyCount + 4, 29)), 0x22}
              : std::vector<uint8_t>{0xA3, 0x00, uint8_t(std::min(5 * (d.keyCount - d.keysRead), 25))};
    if (!Ask(request, s + 15, 0x22)) return false;
  }
}

// Tries the two configured addresses in turn and keeps the first that raises no link fault. Each
// address that fails moves ProbeState up by one.
bool LinkSession::ProbeI2CSlave() {
  const settings::SettingsValues v = settings_.Current();
  const int s = StableTimeMs(v.readCmdStableTime);
  flags_.ProbeState = 0;
  if (!Step(SetBridgeClock(v.bridgeClock), 200)) return false;
  for (const std::string& text : {v.i2cAddress, v.i2cAddress2}) {
    const auto address = StrictInteger(text);
    // The address is sent as one byte; without this test 256 would be cut to 0.
    if (!address || *address < 0 || *address > 0xFF) {
      link_.Ui().AppendLine(ConversionError(text), TextColor::Red);
      flags_.ProbeState = flags_.ProbeState + 1;
      continue;
    }
    const uint8_t a = uint8_t(*address);
    // A fault left by the first address would make Step refuse to send to the second.
    link_.SetLinkFault(false);
    if (!Step(SetSlaveAddress(a, info_.Snapshot().protocol, v.sampleRate, v.intActiveState), 200)) {
      return false;
    }
    link_.ClearInputByte(2);
    link_.ClearInputByte(4);
    const int64_t t0 = link_.MillisecondClock();
    if (!Step({0xA3, 0x01, 0x08, 0x40}, 100)) return false;
    // Step succeeds even when the fault came during its 100 ms wait, so it is tested here to move
    // on to the next address.
    if (link_.LinkFault()) {
      flags_.ProbeState = flags_.ProbeState + 1;
      continue;
    }
    // Set before the requests that follow, so that I2C errors are reported again from here on.
    flags_.ProbeState = 2;
    if (!Ask({0xA3, 0x01, 0x03, 0x42}, s + 15, 0x42, t0)) return false;
    // Now that the protocol is known, the transfer parameters follow it.
    if (!Step(SetSlaveAddress(a, info_.Snapshot().protocol, v.sampleRate, v.intActiveState), 200)) {
      return false;
    }
    if (!Ask({0xA3, 0x01, 0x20, 0x61}, s + 15, 0x61, t0)) return false;
    const DeviceInfo d = info_.Snapshot();
    if (d.kernelIndex >= 13 && !sender_.WaitWhileBusy(d.ProtocolVersion(), true)) return false;
    return true;
  }
  return flags_.ProbeState != 0;
}

}  // namespace tavrin::link
