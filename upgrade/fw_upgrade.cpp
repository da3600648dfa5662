#include "upgrade/fw_upgrade.h"

#include <algorithm>
#include <filesystem>
#include <cstdio>
#include <mutex>

#include "firmlift/command_line.h"
#include "firmware/hex/hex_loader.h"
#include "firmware/hex/hex_texts.h"
#include "link/commands.h"
#include "link/maker_constants.h"
#include "platform/hid/maker_ids.h"
#include "platform/ini/numeric.h"
#include "platform/paths/paths.h"
#include "upgrade/texts.h"

namespace tavrin::upgrade {

using link::TextColor;

namespace {

constexpr uint8_t kAck = 0xAC;
constexpr uint8_t kAckCompleted = 0xAD;
constexpr uint8_t kTransfer = 0xA3;
constexpr uint8_t kBridgeGet = 0xA2;
constexpr uint8_t kI2CError = 0xF0;
constexpr size_t kCounterByte = 37;

template <typename... Args>
std::string Format(const char* format, Args... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

std::string StatusText(uint8_t status) {
  switch (status & 0x7F) {
    case 0: return text::kBlOk;
    case 1: return text::kBlDataFlashEnd;
    case 2: return text::kBlDataFlashSum;
    case 3: return text::kBlApEnd;
    case 5: return text::kBlApSum;
    default: return text::kBlMode;
  }
}

uint32_t Address24(uint8_t a, uint8_t b, uint8_t c) { return uint32_t(a) << 16 | uint32_t(b) << 8 | c; }

}  // namespace

std::optional<int> KernelClass(uint8_t major, uint8_t minor) {
  if (major == 5) return 7;
  static constexpr struct {
    uint8_t major, minor;
    int kernelClass;
  } kTable[] = {{1, 0, 0}, {2, 0, 1}, {2, 1, 2}, {3, 0, 3}, {2, 2, 5}, {2, 3, 6}};
  for (const auto& e : kTable) {
    if (e.major == major && e.minor == minor) return e.kernelClass;
  }
  return std::nullopt;
}

const char* KernelClassName(int kernelClass) {
  static constexpr const char* kNames[] = {"TVK-A0 Flash", "TVK-B0 Flash", "TVK-B1 Flash", "TVK-C0 Flash",
                                           "TVK-C1 Flash", "TVK-B2 Flash", "TVK-B3 Flash", "TVK-E0 Flash"};
  return kernelClass >= 0 && kernelClass < 8 ? kNames[kernelClass] : "Unknown Kernel";
}

bool BootloaderState::Legacy() const {
  return (protocol[0] == 1 && protocol[1] <= 3) || (protocol[0] == 2 && protocol[1] == 0);
}

bool BootloaderState::Variable() const { return protocol[0] == 1 && protocol[1] >= 7; }

struct FwUpgrade::ViewGuard {
  explicit ViewGuard(UpgradeView* v) : view(v) {}
  std::mutex mutex;
  UpgradeView* view;
};

// The answer handler on the reader thread: the bridge version, and in team-member mode with
// "Show Hex" the decoded answers as lines of the data-buffer view (handed to the loop thread).
class FwUpgrade::Answers final : public link::ReportDecoders {
 public:
  Answers(link::HidLink& link, std::shared_ptr<ViewGuard> guard, std::atomic<bool>& showHex, bool teamMember)
      : link_(link), guard_(std::move(guard)), showHex_(showHex), team_(teamMember) {}
  void Bootloader(const link::Report& r) override {
    if (r[1] == kI2CError) return;
    const uint8_t code = r[2];
    if (r[1] == kBridgeGet) {
      if (code == 0x02) link_.SetBridgeVersion({r[4], r[5], r[6], r[7]});
      if (code == 0x0F) link_.SetBridgeHardwareVersion(r[4]);
      return;
    }
    if (code == 0x61) {
      if (auto k = KernelClass(r[4], r[5])) kernelClass_ = *k;
    }
    if (!team_ || !showHex_) return;
    std::vector<std::string> lines;
    switch (code) {
      case 0x40:
        lines.push_back("Firmware Version (Hex)," + Format("%2X.%2X.%2X.%2X", r[4], r[5], r[6], r[7]));
        break;
      case 0x42:
        lines.push_back("Tavrin Protocol Version (Hex)," + Format("%2X.%2X ", r[4], r[5]));
        break;
      case 0x61: {
        std::string line = Format("MCU Kernel Version (Hex), %2X.%2X -->", r[4], r[5]) + KernelClassName(kernelClass_);
        if (r[6] != 0xFF) line += Format(" DataFlash Start Address: 0x%06X", Address24(r[6], r[7], r[8]));
        lines.push_back(line);
        break;
      }
      case 0xC0:
        lines.push_back(r[4] == 0x5A ? text::kApMode : r[4] == 0x55 ? StatusText(r[5]) : text::kModeError);
        break;
      case 0xCD:
        break;
      default: {
        lines.push_back(Format("Read Command, 0x%2x", code));
        std::string data;
        const size_t n = std::min<size_t>(r[3], link::kReportSize - 4);
        for (size_t i = 0; i < n; ++i) data += Format(",%2x ", r[4 + i]);
        lines.push_back(data);
      }
    }
    if (lines.empty()) return;
    link_.Loop().Post([guard = guard_, lines = std::move(lines)] {
      std::lock_guard lock(guard->mutex);
      if (!guard->view) return;
      for (const auto& l : lines) guard->view->DataLine(l, TextColor::Black);
    });
  }

 private:
  link::HidLink& link_;
  std::shared_ptr<ViewGuard> guard_;
  std::atomic<bool>& showHex_;
  const bool team_;
  std::atomic<int> kernelClass_{0};
};

// The HEX reader's reports, shown on the form.
class FormLoadObserver final : public hex::LoadObserver {
 public:
  FormLoadObserver(UpgradeView& view, EventLoop& loop, bool& stageHasResult)
      : view_(view), loop_(loop), stageHasResult_(stageHasResult) {}
  void MemoLine(const std::string& t) override {
    view_.MemoLine(t, TextColor::Black);
    stageHasResult_ = false;
  }
  void MemoAppend(const std::string& t) override {
    view_.MemoAppend(t, TextColor::Blue);
    stageHasResult_ = true;
  }
  void GaugeRange(int max) override { view_.GaugeRange(0, max); }
  void GaugePosition(int p) override { view_.GaugePosition(p); }
  void DumpLine(const std::string& l) override { view_.DataLine(l, TextColor::Black); }
  void Pause(int ms) override { loop_.PumpWait(ms); }
  void Error(const std::string& message) override {
    view_.Box(message, hex::text::kCaption, link::BoxIcon::Error);
  }

 private:
  UpgradeView& view_;
  EventLoop& loop_;
  bool& stageHasResult_;
};

FwUpgrade::FwUpgrade(link::LinkSession& session, UpgradeView& view, const settings::LiveSettings& settings,
                     bool teamMember)
    : session_(session),
      link_(session.Link()),
      view_(view),
      settings_(settings),
      teamMember_(teamMember),
      guard_(std::make_shared<ViewGuard>(&view)),
      answers_(std::make_unique<Answers>(session.Link(), guard_, showHex, teamMember)) {
  session_.bootloader = answers_.get();
  std::error_code ec;
  ownerName = std::filesystem::read_symlink("/proc/self/exe", ec).filename().string();
  if (ownerName.empty()) ownerName = "touchbench";
  runBridgeUpgrade = [this](std::string* why) {
    const auto path = ConfiguredBridgeUpgradeProgram(link_.Settings());
    if (!path) return false;
    const pid_t pid = StartTrustedProgram(*path, why);
    if (pid < 0) return false;
    WaitForProgram(link_.Loop(), pid);
    return true;
  };
}

FwUpgrade::~FwUpgrade() {
  records_.reset();  // no record is handed over any more
  // The reader may be inside the answer handler: a connection of the form's ends first.
  if (session_.bootloader.load() == answers_.get()) {
    if (session_.Connected()) session_.Disconnect();
    session_.bootloader = nullptr;
  }
  std::lock_guard lock(guard_->mutex);
  guard_->view = nullptr;
}

int FwUpgrade::Settle() const { return link::StableTimeMs(settings_.Current().readCmdStableTime); }

void FwUpgrade::Gauge(int step) {
  gauge_ += step;
  view_.GaugePosition(gauge_);
}

void FwUpgrade::StageResult(bool ok) {
  if (stageHasResult_) return;
  stageHasResult_ = true;
  view_.MemoAppend(ok ? text::kOk : text::kNg, ok ? TextColor::Blue : TextColor::Red);
}

void FwUpgrade::Fail(const std::string& message, const std::string& caption) {
  if (quiet_) return;
  view_.Box(message, caption, link::BoxIcon::Error);
  StageResult(false);
}

std::optional<link::Report> FwUpgrade::Send(const Transfer& t) {
  link::Report& out = link_.OutputReport;
  // Every command starts from a clean report: no byte of an earlier one reaches the device.
  out.fill(0);
  out[0] = link_.ReportId;
  out[1] = kTransfer;
  out[2] = uint8_t(t.write.size());
  out[3] = uint8_t(t.readLength);
  std::copy_n(t.write.begin(), std::min<size_t>(t.write.size(), link::kReportSize - 4), out.begin() + 4);
  const bool echoes = t.counter.has_value();
  const uint8_t hi = echoes ? uint8_t(*t.counter >> 8) : 0, lo = echoes ? uint8_t(*t.counter) : 0;
  if (echoes) {
    out[kCounterByte] = hi;
    out[kCounterByte + 1] = lo;
  }
  const uint8_t code = t.write.empty() ? 0 : t.write[0];
  const uint8_t echo5 = out[5];
  for (size_t i : {1, 2, 4, 5}) link_.ClearInputByte(i);
  const int64_t t0 = link_.MillisecondClock();
  auto gone = [&] { return link_.LinkFault() || !link_.DeviceStillAttached(); };
  if (!link_.SendReport(t.pauseMs)) {
    if (!(t.quiet && gone())) Fail(text::kSendFailed, text::kCaptionHid);
    return std::nullopt;
  }
  auto ack = [&](bool completedOnly) {
    const uint8_t k = link_.InputByteLocked(1);
    if (completedOnly ? k != kAckCompleted : (k != kAck && k != kAckCompleted)) return false;
    if (link_.InputByteLocked(4) != code) return false;
    return !echoes || (link_.InputByteLocked(5) == echo5 && link_.InputByteLocked(6) == hi &&
                       link_.InputByteLocked(7) == lo);
  };
  auto answered = [&] { return t.readLength > 0 ? link_.InputByteLocked(2) == code : ack(false); };
  auto left = [&](int64_t limit) { return int(std::max<int64_t>(0, t0 + limit - link_.MillisecondClock())); };
  link_.PumpUntil([&] { return answered() || link_.LinkFault(); }, left(pacing.answerLimit));
  const link::Report in = link_.Input();
  const bool ok = t.readLength > 0 ? in[2] == code
                                   : ((in[1] == kAck || in[1] == kAckCompleted) && in[4] == code &&
                                      (!echoes || (in[5] == echo5 && in[6] == hi && in[7] == lo)));
  if (!ok) {
    if (link_.LinkFault() && teamMember_ && in[1] == kI2CError) {
      view_.DataLine(std::string(text::kI2CError) + Format(" %2X %2X", in[4], in[5]), TextColor::Red);
    }
    if (!(t.quiet && gone())) Fail(text::kSendFailed, text::kCaptionHid);
    return std::nullopt;
  }
  if (state_.handshake && t.readLength == 0 && t.completionMs >= 0 && in[1] != kAckCompleted) {
    // The bridge's second acknowledgement: the write is done in the controller.
    link_.PumpUntil([&] { return ack(true); }, left(t.completionMs));
    return link_.Input();
  }
  return in;
}

std::optional<link::Report> FwUpgrade::QuietRead(uint8_t code, int length, int pauseMs) {
  quiet_ = true;
  auto r = Read(code, length, pauseMs);
  quiet_ = false;
  return r;
}

std::optional<link::Report> FwUpgrade::Read(uint8_t code, int length, int pauseMs) {
  return Send({.write = {code}, .readLength = length, .pauseMs = pauseMs, .counter = std::nullopt});
}

bool FwUpgrade::Write(std::vector<uint8_t> bytes, int pauseMs, int completionMs) {
  return Send({.write = std::move(bytes), .readLength = 0, .pauseMs = pauseMs, .counter = std::nullopt, .completionMs = completionMs})
      .has_value();
}

bool FwUpgrade::SendBridge(const std::vector<uint8_t>& bytes, int pauseMs) {
  link::Report& out = link_.OutputReport;
  out.fill(0);
  out[0] = link_.ReportId;
  std::copy_n(bytes.begin(), std::min<size_t>(bytes.size(), link::kReportSize - 1), out.begin() + 1);
  return link_.SendReport(pauseMs);
}

bool FwUpgrade::Interface(std::vector<uint8_t> bytes, int pauseMs) {
  if (SendBridge(bytes, pauseMs)) return true;
  Fail(text::kSendFailed, text::kCaptionHid);
  return false;
}

std::optional<link::Report> FwUpgrade::AskBridge(uint8_t sub, int limitMs, bool* sent) {
  link_.ClearInputByte(2);
  const int64_t t0 = link_.MillisecondClock();
  *sent = SendBridge({kBridgeGet, sub}, 15);
  if (!*sent) return std::nullopt;
  link_.PumpUntil([&] { return link_.InputByteLocked(2) == sub; },
                  int(std::max<int64_t>(0, t0 + limitMs - link_.MillisecondClock())));
  const link::Report in = link_.Input();
  if (in[1] != kBridgeGet || in[2] != sub) return std::nullopt;
  return in;
}

bool FwUpgrade::ReadMode(int length) {
  const auto r = Read(0xC0, length, Settle() + pacing.readExtra);
  if (!r) return false;
  state_.apMode = (*r)[4] == 0x5A;
  state_.blMode = (*r)[4] == 0x55;
  // Bit 7 of the status byte announces the bridge handshake.
  if (length >= 2) state_.handshake = ((*r)[5] & 0x80) != 0;
  return true;
}

bool FwUpgrade::QueryBridgeVersion() {
  ++bridgeVersionQueries;
  link_.SetBridgeVersion({0, 0, 0, 0});  // a device that does not answer has no version
  if (link_.LinkFault()) return true;
  bool sent = false;
  if (const auto in = AskBridge(0x02, 2000, &sent)) link_.SetBridgeVersion({(*in)[4], (*in)[5], (*in)[6], (*in)[7]});
  if (!sent) {
    view_.Box(text::kSendFailed, text::kCaptionHid, link::BoxIcon::Error);
    return false;
  }
  link_.PumpWait(10);
  return true;
}

void FwUpgrade::BridgeRefused() {
  view_.DataLine(text::kBridgeNotMatch, TextColor::Red);
  view_.DataRepaint();
  view_.MemoRed();
  view_.Box(text::kBridgeUnsupported, text::kCaptionHid, link::BoxIcon::Error);
  session_.Disconnect();
}

bool FwUpgrade::Connect(BridgeAction action) {
  if (!session_.ConnectPlain()) return false;
  if (!QueryBridgeVersion()) {
    session_.Disconnect();
    return false;
  }
  if (!BridgeAccepted(action, link_.ProductString, link_.BridgeVersion())) {
    if (action != BridgeAction::OnlineProgramming) {
      BridgeRefused();
      return false;
    }
    if (!link_.BridgeMode) {
      view_.Box(text::kWrongInterface, text::kCaptionHid, link::BoxIcon::Error);
      session_.Disconnect();
      view_.CloseForm();
      return false;
    }
    view_.DataLine(text::kWaitBridgeUpgrade, TextColor::Red);
    view_.DataRepaint();
    std::string why;
    if (!runBridgeUpgrade || !runBridgeUpgrade(&why)) {
      view_.DataLine(text::kUpgradeFileMissing, TextColor::Red);
      if (!why.empty()) view_.DataLine(why, TextColor::Red);
      view_.Box(text::kBridgeUnsupported, text::kCaptionHid, link::BoxIcon::Error);
      session_.Disconnect();
      return false;
    }
    session_.Disconnect();
    if (!session_.ConnectPlain()) return false;
    if (!link_.LinkFault() && !Interface(link::SetBridgeClock(settings_.Current().bridgeClock), 10)) {
      session_.Disconnect();
      return false;
    }
    if (!QueryBridgeVersion()) {
      session_.Disconnect();
      return false;
    }
    if (!UpgradedBridgeAccepted(link_.BridgeVersion())) {
      view_.Box(text::kBridgeUnsupported, text::kCaptionHid, link::BoxIcon::Error);
      session_.Disconnect();
      return false;
    }
  }
  session_.Flags().BootloaderActive = true;
  view_.StopCaption();
  view_.FirmwareVersion("");
  return true;
}

bool FwUpgrade::EnterBootloader() {
  if (!session_.Connected()) {
    session_.Flags().BootloaderActive = true;
    if (!session_.ConnectPlain()) return false;
    view_.StopCaption();
    view_.FirmwareVersion("");
  }
  if (!session_.StartLink(false)) return false;
  link_.OutputReport.fill(0);
  gauge_ = 0;
  view_.GaugeRange(0, 14);
  view_.GaugePosition(0);
  const int settle = Settle();
  if (!Interface({0xF2, 0x01}, 10)) return false;
  Gauge(1);
  if (!Write({0xF4, 0x51}, settle + pacing.readExtra)) return false;
  Gauge(1);
  state_.apMode = state_.blMode = false;
  view_.MemoLine(text::kSetBlMode, TextColor::Black);
  stageHasResult_ = false;
  if (!ReadMode(2)) return false;
  Gauge(1);
  auto toBootloader = [&] {
    if (!Write({0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1]}, pacing.write)) return false;
    Gauge(1);
    if (!Write({0xC2}, pacing.write)) return false;
    link_.PumpWait(200);
    Gauge(4);
    if (!ReadMode(2)) return false;
    Gauge(1);
    return true;
  };
  if (state_.apMode && !toBootloader()) return false;
  if (!state_.blMode && !toBootloader()) return false;
  if (!state_.blMode) {
    Fail(text::kBootloaderModeError, text::kCaptionBootloader);
    return false;
  }
  const auto p = Read(0x42, 2, settle + pacing.readExtra);
  if (!p) return false;
  Gauge(1);
  if ((*p)[4] == 0) {
    Fail(text::kWrongData, text::kCaptionHid);
    return false;
  }
  state_.protocol = {(*p)[4], (*p)[5]};
  if (state_.protocol[0] != 1 && state_.protocol[0] != 2) state_.protocol = {1, 3};
  const auto [major, minor] = state_.protocol;
  if ((major == 1 && minor <= 5) || (major == 2 && minor <= 2)) state_.handshake = false;

  state_.dataFlashStart = 0;
  const auto stable = StrictInteger(settings_.Current().readCmdStableTime);
  const int kernelSettle = stable && *stable >= 0 && *stable <= 0xFFFF ? int(*stable) : 25;
  const auto k = Read(0x61, 5, kernelSettle + pacing.readExtra);
  if (!k) return false;
  Gauge(1);
  auto takeKernel = [&](const link::Report& r) {
    if (auto c = KernelClass(r[4], r[5])) state_.kernelClass = *c;
    state_.dataFlashStart = Address24(r[6], r[7], r[8]);
  };
  takeKernel(*k);
  if (((major == 1 && minor >= 4) || (major == 2 && minor >= 1)) && state_.dataFlashStart == 0) {
    link_.PumpWait(500);
    if (const link::Report late = link_.Input(); late[2] == 0x61) takeKernel(late);
    if (state_.dataFlashStart == 0) {
      Fail(text::kWrongData, text::kCaptionHid);
      return false;
    }
  }
  const auto f = Read(0x40, 8, settle + pacing.readExtra);
  if (!f) return false;
  Gauge(1);
  state_.firmware = {(*f)[4], (*f)[5], (*f)[6], (*f)[7]};
  view_.FirmwareVersion(Format("%2x.%2x.%2x.%2x", (*f)[4], (*f)[5], (*f)[6], (*f)[7]));
  view_.GaugePosition(14);
  StageResult(true);
  return true;
}

bool FwUpgrade::ProgramLegacy(bool program, uint32_t first, uint32_t last) {
  if (program) {
    view_.MemoLine(text::kUpdateFlash, TextColor::Black);
    stageHasResult_ = false;
    gauge_ = int(first / 256);
    view_.GaugeRange(gauge_, int((last + 1) / 256 + 2));
    view_.GaugePosition(gauge_);
    const int settle = Settle();
    auto enable = [&] {
      if (!Write({0xC4}, 60)) return false;
      link_.PumpWait(60);
      return true;
    };
    // firstPass: the first 512 addresses go out as 0xFF; the second pass writes them last.
    auto pass = [&](uint32_t to, bool firstPass) {
      const uint32_t start = first & ~31u;
      for (uint32_t base = start; base <= to; base += 32) {
        std::vector<uint8_t> w(33, 0);
        w[0] = 0xC3;
        for (uint32_t i = 0; i < 32; ++i) {
          const uint32_t a = base + i;
          uint8_t v;
          if (a < first) v = firstPass ? 0xFF : 0x00;
          else if (a > to) v = 0x00;
          else if (firstPass && a < first + 512) v = 0xFF;
          else v = a < hex::kImageSize && !checkImage_.IsEmpty(a) ? checkImage_.At(a) : 0xFF;
          w[1 + i] = v;
        }
        // The packet that opens a page makes the controller erase it first.
        const bool pageStart = base % 512 == 0 || base == start;
        const int pause = pageStart ? (firstPass ? settle : 0) + pacing.legacyPageExtra : pacing.legacyOther;
        if (!Send({.write = std::move(w), .readLength = 0, .pauseMs = pause, .counter = std::nullopt, .completionMs = -1, .quiet = true})) {
          return false;
        }
        if ((base + 32) % 256 == 0) Gauge(1);
      }
      return true;
    };
    const bool ok = enable() && pass(last, true) && enable() && pass(std::min(last, first + 511), false);
    StageResult(ok);
    if (!ok) return false;
  }
  return ReturnToApplication(program, true);
}

void FwUpgrade::DumpImage(const hex::AddressRange& range, uint32_t last) {
  std::string line;
  for (uint32_t a = range.lowest & ~0xFu; a <= last && a < hex::kImageSize; ++a) {
    if ((a & 0xF) == 0) line = Format("%05X: ", a);
    const uint8_t v = a >= range.lowest && a <= range.highest && !image_.IsEmpty(a) ? image_.At(a) : 0;
    line += Format(" %02X", v);
    if ((a & 0xF) == 0xF) view_.DataLine(line, TextColor::Black);
  }
}

bool FwUpgrade::ProgramRegion(uint8_t type, const hex::AddressRange& range, int n, bool variable) {
  const bool hs = state_.handshake;
  const uint8_t t = uint8_t(type | (hs ? 0x80 : 0x00));
  const uint32_t end = range.highest, sum = range.sum & 0xFFFFFF;
  const uint8_t e[3] = {uint8_t(end >> 16), uint8_t(end >> 8), uint8_t(end)};
  const uint8_t s[3] = {uint8_t(sum >> 16), uint8_t(sum >> 8), uint8_t(sum)};
  const int settle = Settle();
  if (!variable) {
    if (!Send({.write = {0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1], t, e[0], e[1], e[2], s[0], s[1], s[2]},
               .pauseMs = hs ? 0 : 50,
               .counter = 0,
               .completionMs = 50})) {
      return false;
    }
  } else {
    if (!Send({.write = {0xC9, t, e[0], e[1], e[2], s[0], s[1], s[2]},
               .pauseMs = hs ? 0 : pacing.write,
               .counter = 0,
               .completionMs = 50}) ||
        !Send({.write = {0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1], t},
               .pauseMs = hs ? 0 : pacing.write,
               .counter = 1,
               .completionMs = 50})) {
      return false;
    }
  }
  const uint32_t mask = uint32_t(n - 1);
  const uint32_t start = range.lowest & ~mask;
  const uint32_t last = variable && n < 16 ? (range.highest | 0xF) : (range.highest | mask);
  if (teamMember_ && showHex) {
    view_.DataLine(type == 1 ? text::kWriteDataRom : text::kWriteApRom, TextColor::Black);
    DumpImage(range, last);
  }
  gauge_ = 0;
  view_.GaugeRange(0, int((last - start) / 256 + 1));
  view_.GaugePosition(0);
  const uint32_t page = state_.PageSize();
  uint16_t counter = 0;
  for (uint32_t base = start; base <= last; base += uint32_t(n), ++counter) {
    std::vector<uint8_t> w(size_t(n) + 1, 0);
    w[0] = 0xC3;
    for (uint32_t i = 0; i < uint32_t(n); ++i) {
      const uint32_t a = base + i;
      // Below the region's first address and beyond its last the packet carries zeros.
      if (a >= range.lowest && a <= range.highest && a < hex::kImageSize && !image_.IsEmpty(a)) w[1 + i] = image_.At(a);
    }
    // Data-flash packets and the packet that opens a flash page give the controller time to
    // erase; the first packet of the region opens its page whatever its address.
    const bool longPause = type == 1 || base % page == 0 || base == start;
    const int wait = longPause ? (type == 1 ? 50 : settle + pacing.regionPageExtra) : pacing.regionOther;
    const int pause = hs ? 0 : (longPause ? settle + pacing.regionPageExtra : pacing.regionOther);
    if (!Send({.write = std::move(w), .pauseMs = pause, .counter = counter, .completionMs = wait, .quiet = true})) {
      return false;
    }
    if ((base - start + uint32_t(n)) % 256 == 0) Gauge(1);
  }
  return true;
}

bool FwUpgrade::ProgramRegions(bool program) {
  if (!program) return ReturnToApplication(false, false);
  view_.MemoLine(text::kUpdateFlash, TextColor::Black);
  stageHasResult_ = false;
  bool ok = true;
  if (!image_.dataFlash.Empty()) ok = ProgramRegion(0x01, image_.dataFlash, 32, false);
  if (ok && !image_.application.Empty()) ok = ProgramRegion(0x00, image_.application, 32, false);
  StageResult(ok);
  return ok && ReturnToApplication(true, false);
}

bool FwUpgrade::ProgramRegionsVariable() {
  view_.MemoLine(text::kUpdateFlash, TextColor::Black);
  stageHasResult_ = false;
  bool ok = true;
  if (!image_.dataFlash.Empty()) ok = ProgramRegion(0x01, image_.dataFlash, packetLength, true);
  if (ok && !image_.application.Empty()) ok = ProgramRegion(0x00, image_.application, packetLength, true);
  StageResult(ok);
  return ok && ReturnToApplication(true, false);
}

bool FwUpgrade::ReturnToApplication(bool program, bool legacy) {
  view_.MemoLine(text::kSetApMode, TextColor::Black);
  stageHasResult_ = false;
  const bool hs = state_.handshake && !legacy;
  const auto [major, minor] = state_.protocol;
  for (int attempt = 0; attempt < (legacy ? 2 : 3); ++attempt) {
    if (attempt > 0 && !legacy && major == 1 && minor <= 5) {
      // The bridge pulses the controller's reset line.
      if (!Interface({0xA1, 0x0A, 0xFE}, 10)) return false;
      link_.PumpWait(100);
      if (!Interface({0xA1, 0x0A, 0xFF}, 10)) return false;
      link_.PumpWait(100);
    }
    const bool enabled =
        legacy ? Write({0xC4}, 60) : Write({0xC4, kBootloaderUnlock[0], kBootloaderUnlock[1]}, hs ? 0 : pacing.write, 15);
    if (!enabled) return false;
    if (legacy && attempt > 0) link_.PumpWait(50);
    if (!Write({0xC1}, pacing.write)) return false;
    link_.PumpWait(200);
    if (!ReadMode(1)) return false;
    if (state_.apMode) break;
  }
  if (!state_.apMode) {
    Fail(text::kBootloaderModeError, text::kCaptionBootloader);
    return false;
  }
  StageResult(true);
  if (!program) return true;
  view_.MemoLine(text::kReadFirmware, TextColor::Black);
  stageHasResult_ = false;
  const int settle = Settle();
  const auto f = Read(0x40, 8, settle + pacing.readExtra);
  if (!f) return false;
  view_.FirmwareVersion(Format("%2x.%2x.%2x", (*f)[4], (*f)[5], (*f)[6]));
  if (!Write({0xCE}, pacing.write)) return false;
  link_.PumpWait(200);
  if (!Read(0xCD, 1, settle + pacing.readExtra)) return false;
  StageResult(true);
  return true;
}

// The gauge of an action starts at 0 (not at what the last action left) and a success ends full;
// a failure leaves it where the work stopped.
void FwUpgrade::GaugeStart() {
  gauge_ = 0;
  view_.GaugeRange(0, 100);
  view_.GaugePosition(0);
}

bool FwUpgrade::EndAction(bool ok) {
  view_.MemoAppendFirst(ok ? text::kOk : text::kNg, ok ? TextColor::Blue : TextColor::Red);
  if (ok) {
    view_.GaugeRange(0, 100);
    view_.GaugePosition(100);
  }
  return ok;
}

void FwUpgrade::Release() {
  session_.Disconnect();
  view_.ButtonsEnabled(true, !codeSum.empty());
  busy_ = false;
}

// The chosen file as it is now, read again before anything reaches the device: one that has
// become empty, cut short or broken since it was checked is refused with the reader's message.
bool FwUpgrade::FileStillGood() {
  if (fileBox.empty()) return true;
  struct ErrorsOnly final : hex::LoadObserver {
    explicit ErrorsOnly(UpgradeView& v) : view(v) {}
    void Error(const std::string& message) override { view.Box(message, hex::text::kCaption, link::BoxIcon::Error); }
    UpgradeView& view;
  } observer(view_);
  auto scratch = std::make_unique<hex::FirmwareImage>();
  if (hex::LoadHexImage(fileBox, hex::LoadMode::Check, *scratch, &observer).ok) return true;
  view_.MemoClear();
  view_.MemoLine(text::kProcess, TextColor::Blue);
  view_.MemoRed();
  EndAction(false);
  return false;
}

bool FwUpgrade::OnlineProgramming() {
  if (busy_) return false;
  if (!FileStillGood()) return false;
  busy_ = true;
  GaugeStart();
  view_.ButtonsEnabled(false, false);
  startMs_ = link_.MillisecondClock();
  lastProgrammingMs = -1;
  if (!session_.Connected() && !Connect(BridgeAction::OnlineProgramming)) {
    view_.ButtonsEnabled(true, !codeSum.empty());
    busy_ = false;
    return false;
  }
  image_.dataFlashStart = hex::kNoDataFlash;
  auto begin = [&] {
    view_.MemoClear();
    view_.MemoLine(text::kProcess, TextColor::Blue);
    stageHasResult_ = true;
  };
  begin();
  view_.FirmwareVersion("");
  link_.SetLinkFault(false);
  state_.handshake = false;
  if (fileBox.empty()) {
    if (auto picked = view_.PickHexFile()) LoadFile(*picked);
    if (fileBox.empty()) {
      EndAction(false);
      Release();
      return false;
    }
    begin();
  }
  if (!session_.ProbeI2CSlave()) {
    EndAction(false);
    Release();
    return false;
  }
  if (!EnterBootloader()) {
    EndAction(false);
    Interface({0xA1, 0x05}, 10);
    Release();
    return false;
  }
  bool ok = false;
  bool boxShown = false;
  if (state_.Legacy()) {
    ok = ProgramLegacy(true, checkImage_.whole.lowest, checkImage_.whole.highest);
  } else {
    image_.dataFlashStart = state_.dataFlashStart;
    FormLoadObserver observer(view_, link_.Loop(), stageHasResult_);
    if (!hex::LoadHexImage(fileBox, hex::LoadMode::Program, image_, &observer).ok) {
      StageResult(false);
      EndAction(false);
      view_.Box(text::kUpgradeFailed, text::kCaptionUpgrade, link::BoxIcon::Error);
      if (!link_.LinkFault()) Interface({0xA1, 0x05}, 10);
      Release();
      return false;
    }
    const bool hs = state_.handshake;
    if (hs) Interface({0xF3, 0x01}, 10);
    if (packetLength == 32) {
      ok = ProgramRegions(true);
    } else if (state_.Variable()) {
      ok = ProgramRegionsVariable();
    } else {
      view_.Box(text::kWrongLength, text::kCaptionUpgrade, link::BoxIcon::Error);
      boxShown = true;
    }
    if (hs) Interface({0xF3, 0x00}, 10);
  }
  if (ok) {
    lastProgrammingMs = link_.MillisecondClock() - startMs_;
    view_.DataLine(text::kTotalTime + std::to_string(lastProgrammingMs) + " ms", TextColor::Black);
    view_.Box(text::kUpgradeSuccess, text::kCaptionUpgrade, link::BoxIcon::None);
  } else if (!boxShown) {
    view_.Box(text::kUpgradeFailed, text::kCaptionUpgrade, link::BoxIcon::Error);
  }
  EndAction(ok);
  if (!link_.LinkFault()) Interface({0xA1, 0x05}, 10);
  Release();
  return ok;
}

bool FwUpgrade::ReadBootloaderVersion() {
  if (busy_) return false;
  busy_ = true;
  GaugeStart();
  view_.ButtonsEnabled(false, false);
  if (!session_.Connected() && !Connect(BridgeAction::ReadBootloaderVersion)) {
    view_.ButtonsEnabled(true, !codeSum.empty());
    busy_ = false;
    return false;
  }
  view_.MemoClear();
  view_.MemoLine(text::kProcess, TextColor::Blue);
  stageHasResult_ = true;
  view_.FirmwareVersion("");
  link_.SetLinkFault(false);
  bool ok = session_.ProbeI2CSlave() && EnterBootloader() && ReturnToApplication(false, state_.Legacy());
  SendBridge({0xA1, 0x05}, 200);
  ok = ok && !link_.LinkFault();
  EndAction(ok);
  Release();
  return ok;
}

namespace {

// What FirmLift's code means: the data-buffer line, the memo line and whether it is red.
struct FirmLiftResult {
  const char* data;
  const char* memo;
  bool red;
};
std::optional<FirmLiftResult> FirmLiftResultFor(int code) {
  static constexpr FirmLiftResult kTable[] = {
      {"Update firmware successful", "   Update Firmware Successful", false},
      {"No Device", "   No Device", true},
      {"Only Support one device to update firmware", "    Only Support One Device to Update Firmware", true},
      {"Load hex file failed!", "    Load Hex File Failed", true},
      {"Change to bootloader mode failed!", "    Change to Bootloader Mode Failed", true},
      {"Update firmware failed!", "    Update Firmware Failed", true},
      {"Change to application mode failed!", "    Change to Application Mode Failed", true},
  };
  if (code > 0 || code < -6) return std::nullopt;
  return kTable[-code];
}

// Characters 3 and 4 of an I2C address setting ("0x82" gives "82").
std::string AddressDigits(const std::string& text) { return text.size() > 2 ? text.substr(2, 2) : ""; }

}  // namespace

int FirmLiftCode(const ProgramEnd& end, std::string* why) {
  if (!end.exited && why) *why = "FirmLift ended without an exit status (signal " + std::to_string(end.status) + ")";
  return end.exited ? firmlift::CodeFromExitStatus(end.status) : FwUpgrade::kFirmLiftNotRun;
}

ChildIo FirmLiftIo() {
  ChildIo io;
  io.inputFromNull = true;
  if (const auto folder = PrivateTempFolder()) {
    io.output = ChildIo::Output::ToFile;
    io.logFile = *folder / "firmlift.log";
  } else {
    io.output = ChildIo::Output::ToStandardError;
  }
  return io;
}

int RunFirmLiftAt(EventLoop& loop, const std::filesystem::path& path, const std::vector<std::string>& args,
                  std::string* why) {
  const int fd = OpenTrustedProgram(path, why);
  if (fd < 0) return FwUpgrade::kFirmLiftNotRun;
  std::vector<std::string> argv{path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ExecuteDescriptor(fd, argv, FirmLiftIo(), why);
  if (pid < 0) return FwUpgrade::kFirmLiftNotRun;
  return FirmLiftCode(WaitForProgramEnd(loop, pid), why);
}

bool FwUpgrade::ListenForRecords() {
  if (records_) return true;
  std::string error;
  // FirmLift's records come in on the listener's thread; the form takes them on the loop
  // thread, in the order they came.
  records_ = ipc::RecordListener::Start(
      ownerName,
      [this, guard = guard_](const ipc::Record& r) {
        link_.Loop().Post([this, guard, r] {
          std::lock_guard lock(guard->mutex);
          if (guard->view) TakeRecord(r.kind, r.text);
        });
      },
      &error);
  return records_ != nullptr;
}

void FwUpgrade::TakeRecord(uint32_t kind, const std::string& received) {
  // FirmLift ends some lines for its console; the views get the line alone.
  std::string text = received;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (kind == ipc::kStatusRecord) {
    view_.DataLine("[ID] 1 ", TextColor::Black);
    view_.DataLine(text, TextColor::Black);
    view_.MemoClear();
    view_.MemoLine(text, TextColor::Black);
    stageHasResult_ = true;
  } else if (kind == ipc::kProgressRecord) {
    // A decimal percentage; anything else leaves the gauge where it is.
    const auto v = StrictInteger(text);
    if (v && *v >= 0 && *v <= 100 && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
      gauge_ = int(*v);
      view_.GaugePosition(gauge_);
    }
  }
}

bool FwUpgrade::Programming() {
  if (busy_) return false;
  if (!FileStillGood()) return false;
  busy_ = true;
  GaugeStart();
  view_.ButtonsEnabled(false, false);
  view_.MemoClear();
  view_.MemoLine(text::kProcess, TextColor::Blue);
  stageHasResult_ = true;
  lastFirmLiftCode = kFirmLiftNotRun;
  auto end = [&](bool ok) {
    EndAction(ok);
    Release();
    return ok;
  };
  if (!session_.Connected()) {
    bool found = session_.ConnectPlain();
    // A bridge is product 3; a controller on its own interface is anything else.
    if (found && (link_.BridgeMode ? link_.ProductId != kBridgePid : link_.ProductId == kBridgePid)) {
      session_.Disconnect();
      found = false;
    }
    if (!found) {
      view_.MemoRed();
      view_.MemoLine(text::kDeviceNotFound, TextColor::Red);
      return end(false);
    }
    if (link_.BridgeMode) {
      if (!QueryBridgeVersion()) return end(false);
      // The bridge's hardware decides whether it powers the panel.
      link_.SetBridgeHardwareVersion(0);
      bool sent = false;
      if (const auto in = AskBridge(0x0F, pacing.answerLimit, &sent)) link_.SetBridgeHardwareVersion((*in)[4]);
      const uint8_t hardware = link_.BridgeHardwareVersion();
      const settings::SettingsValues v = settings_.Current();
      if (hardware > 6 && !link_.LinkFault() && !Interface(link::SetVoltages(v.vdd, v.vdio, hardware), 15)) {
        return end(false);
      }
      link_.PumpWait(10);
      if (!BridgeAccepted(BridgeAction::Programming, link_.ProductString, link_.BridgeVersion())) {
        BridgeRefused();
        EndAction(false);
        view_.ButtonsEnabled(true, !codeSum.empty());
        busy_ = false;
        return false;
      }
    }
    session_.Flags().BootloaderActive = true;
    view_.StopCaption();
    view_.FirmwareVersion("");
  }
  const bool bridge = link_.BridgeMode;
  char pid[8];
  std::snprintf(pid, sizeof pid, "%04X", unsigned(link_.ProductId));
  session_.Disconnect();

  ListenForRecords();
  const settings::SettingsValues v = settings_.Current();
  const std::vector<std::string> args{fileBox, pid, ownerName, AddressDigits(v.i2cAddress), AddressDigits(v.i2cAddress2),
                                      "/s"};
  firmLiftNotRunReason.clear();
  const int code = runFirmLift ? runFirmLift(args) : kFirmLiftNotRun;
  lastFirmLiftCode = code;
  if (!firmLiftNotRunReason.empty()) {
    // FirmLift did not start, or ended without an exit status: say why.
    view_.DataLine(firmLiftNotRunReason, TextColor::Red);
    view_.MemoLine("    " + firmLiftNotRunReason, TextColor::Red);
    stageHasResult_ = true;
  }
  if (const auto result = FirmLiftResultFor(code)) {
    view_.DataLine(result->data, result->red ? TextColor::Red : TextColor::Black);
    view_.MemoLine(result->memo, result->red ? TextColor::Red : TextColor::Black);
    stageHasResult_ = true;
  }

  link_.SetLinkFault(false);
  const bool reconnected = session_.ConnectPlain();
  bool ok = code == 0 && reconnected;
  if (!ok) {
    view_.MemoRed();
    EndAction(false);
  } else {
    bool sent = !bridge || session_.ProbeI2CSlave();
    std::optional<link::Report> version;
    if (sent) version = QuietRead(0x40, 8, Settle() + pacing.readExtra);
    if (version) {
      const link::Report& r = *version;
      const bool four = r[3] == 4;
      view_.FirmwareVersion(Format("%2X.%2X.%2X.%2X.%2X.%2X.%2X.%2X", r[4], r[5], r[6], r[7], four ? 0xFF : r[8],
                                   four ? 0xFF : r[9], four ? 0xFF : r[10], four ? 0xFF : r[11]));
    }
    sent = sent && version.has_value();
    if (sent && bridge) {
      if (!link_.LinkFault()) Interface({0xA1, 0x05}, 200);
      sent = !link_.LinkFault();
    }
    ok = sent;
    EndAction(ok);
    if (!ok) view_.MemoLine(text::kSendFailed, TextColor::Red);
  }
  Release();
  return ok;
}

bool FwUpgrade::LoadFile(const std::string& path) {
  fileBox = path;
  codeSum.clear();
  view_.FileBox(path);
  view_.CodeBoxes("", "");
  view_.FirmwareVersion("");
  view_.DataClear();
  view_.MemoClear();
  view_.MemoLine(text::kLoading, TextColor::Blue);
  stageHasResult_ = true;
  checkImage_.dataFlashStart = hex::kNoDataFlash;
  FormLoadObserver observer(view_, link_.Loop(), stageHasResult_);
  const bool ok =
      hex::LoadHexImage(path, hex::LoadMode::Check, checkImage_, &observer, {.dump = teamMember_ && showHex}).ok;
  if (ok) {
    codeSum = hex::CodeSumText(checkImage_);
    view_.CodeBoxes(codeSum, hex::CodeSizeText(checkImage_));
    EndAction(true);
  } else {
    StageResult(false);
    view_.MemoRed();
    EndAction(false);
    fileBox.clear();
    view_.FileBox("");
  }
  view_.ButtonsEnabled(true, ok);
  return ok;
}

bool FwUpgrade::OpenHexFile() {
  if (busy_) return false;
  view_.ButtonsEnabled(false, false);
  checkImage_.dataFlashStart = hex::kNoDataFlash;
  const auto picked = view_.PickHexFile();
  if (!picked) {
    view_.ButtonsEnabled(true, !codeSum.empty());
    return false;
  }
  return LoadFile(*picked);
}

bool FwUpgrade::FormShow(const std::string& rememberedPath) {
  if (rememberedPath.empty()) {
    view_.ButtonsEnabled(true, false);
    return false;
  }
  const bool ok = LoadFile(rememberedPath);
  if (ok) view_.MemoClear();
  return ok;
}

}  // namespace tavrin::upgrade
