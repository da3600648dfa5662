// The upgrade core: its state and views, the stage and action results, the gauge, and the HEX file
// the form checks and programs.

#include "upgrade/fw_upgrade.h"

#include <filesystem>
#include <mutex>

#include "firmware/hex/hex_loader.h"
#include "upgrade/fw_upgrade_detail.h"

namespace tavrin::upgrade {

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
    // The bridge's upgrade program (and whatever it starts) works on this device: its lock is
    // handed down to it.
    ChildIo io{true, ChildIo::Output::ToStandardError, {}, {}, false, {}};
    HandDown(link_.Bus().HeldLock(link_.DevicePath), io);
    const pid_t pid = StartTrustedProgram(*path, why, io);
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

// The gauge of an action starts at 0 (not at what the last action left) and a success ends full;
// a failure leaves it where the work stopped.
void FwUpgrade::GaugeStart() {
  gauge_ = 0;
  view_.GaugeRange(0, 100);
  view_.GaugePosition(0);
}

bool FwUpgrade::EndAction(bool ok) {
  if (history_) {
    history_->result = ok ? "success" : "failed";
    history_->durationMs = (historyEndMs_ >= 0 ? historyEndMs_ : link_.MillisecondClock()) - historyStartMs_;
    if (std::string why; !FinishUpgradeRecord(*history_, &why))
      view_.DataLine("The upgrade history could not be written: " + why, TextColor::Red);
    lastUpgrade = std::move(history_);
    history_.reset();
  }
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
