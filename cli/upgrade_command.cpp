/*
 * Runs one firmware action from the command line and turns its outcome into an exit status.
 * RunUpgradeCommand wraps RunUpgrade when a JSON summary is wanted; RunUpgrade checks the options,
 * builds the session and the upgrade core, and then programs online, hands over to FirmLift or
 * reads the bootloader's version. Session and core are both given the same LineView, which holds
 * memo lines back until they are final and remembers the first failed stage and the last version
 * for the summary. After the action the order is fixed: end the critical section, flush the view,
 * disconnect, fill the summary, choose the status.
 */
#include "cli/upgrade_command.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "cli/exit_codes.h"
#include "cli/listen_command.h"
#include "firmlift/silent_run.h"
#include "link/session.h"
#include "link/team_member.h"
#include "link/ui_sink.h"
#include "platform/paths/paths.h"
#include "platform/paths/upgrade_history.h"
#include "platform/process/interrupts.h"
#include "settings/settings_store.h"
#include "upgrade/fw_upgrade.h"

namespace tavrin::cli {

namespace {

// The form's views as lines.
class LineView final : public upgrade::UpgradeView, public link::UiSink {
 public:
  LineView(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  // Every memo line not printed yet; the first line, which carries the action's result, last.
  void Finish() {
    for (size_t i = 1; i < memo_.size(); ++i) Print(i);
    if (!memo_.empty()) Print(0);
    out_.flush();
  }

  // upgrade::UpgradeView
  void MemoClear() override {
    // The old memo is flushed before it is dropped, or its waiting lines would be lost. Both
    // vectors are emptied together because printed_ is indexed like memo_.
    Finish();
    memo_.clear();
    printed_.clear();
  }
  void MemoLine(const std::string& text, link::TextColor) override {
    // The line before is final now; the first line waits for the action's result.
    if (memo_.size() > 1) Print(memo_.size() - 1);
    memo_.push_back(text);
    printed_.push_back(false);
  }
  void MemoAppend(const std::string& text, link::TextColor) override {
    // An append to an empty memo first creates an empty line, so that back() below is valid.
    if (memo_.empty()) MemoLine("", link::TextColor::Black);
    memo_.back() += text;
    if (failedStage.empty() && memo_.size() > 1 && memo_.back().find("==>> NG") != std::string::npos) {
      failedStage = memo_.back().substr(0, memo_.back().find("==>>"));
      while (!failedStage.empty() && failedStage.back() == ' ') failedStage.pop_back();
      while (!failedStage.empty() && failedStage.front() == ' ') failedStage.erase(0, 1);
    }
    // A stage line with its result is final.
    if (memo_.size() > 1) Print(memo_.size() - 1);
  }
  void MemoAppendFirst(const std::string& text, link::TextColor) override {
    if (memo_.empty()) MemoLine("", link::TextColor::Black);
    memo_.front() += text;
  }
  void MemoRed() override {}
  void DataClear() override {}
  void DataLine(const std::string& text, link::TextColor) override {
    // Each line of a text gets its own prefix: "a\nb" gives two data lines, and a text ending in a
    // newline gives one more for the empty rest.
    size_t from = 0;
    for (;;) {
      const size_t nl = text.find('\n', from);
      // Texts from FirmLift are outside text: control characters are shown escaped, never sent
      // to the terminal (a CR could start a forged line).
      out_ << "data: " << PrintableRecordText(text.substr(from, nl == std::string::npos ? std::string::npos : nl - from))
           << std::endl;
      if (nl == std::string::npos) break;
      from = nl + 1;
    }
  }
  void FirmwareVersion(const std::string& text) override {
    // An empty text is not remembered, so clearing the box leaves the last version for the
    // summary.
    if (!text.empty()) lastVersion = text;
    if (!text.empty()) out_ << "version: " << text << std::endl;
  }
  void FileBox(const std::string&) override {}
  void CodeBoxes(const std::string&, const std::string&) override {}
  void GaugeRange(int low, int high) override {
    // GaugePosition reports thousandths of this range: with 0 to 200, position 50 gives 250. An
    // empty range, as before the first call, reports nothing, which also avoids a division by
    // zero.
    gaugeLow_ = low;
    gaugeHigh_ = high;
  }
  void GaugePosition(int n) override {
    // Progress goes to standard error: standard output stays the result.
    if (gaugeLines && n != gauge_) err_ << "gauge: " << n << std::endl;
    // gauge_ starts at -1, so a first position of 0 counts as a change and is printed.
    gauge_ = n;
    // How far the write is, for an interrupt's "about N s".
    if (gaugeHigh_ > gaugeLow_) interrupts::Progress(int(int64_t(n - gaugeLow_) * 1000 / (gaugeHigh_ - gaugeLow_)));
  }
  void Box(const std::string& text, const std::string& caption, link::BoxIcon) override {
    out_ << "box: " << caption << ": " << text << "\n";
  }
  void ButtonsEnabled(bool, bool) override {}

  // link::UiSink: the connection's own lines (errors) on standard error, its boxes as boxes.
  void AppendLine(const std::string& text, link::TextColor color) override {
    if (color == link::TextColor::Red) err_ << text << "\n";
  }
  void AppendToLastLine(const std::string&, link::TextColor) override {}
  void MessageBox(const std::string& text, const std::string& caption, link::BoxIcon icon) override {
    Box(text, caption, icon);
  }

 private:
  void Print(size_t i) {
    // A line goes out once, as it stands at that moment; text added to it later is not printed.
    if (printed_[i]) return;
    printed_[i] = true;
    out_ << "memo: " << PrintableRecordText(memo_[i]) << std::endl;
  }
  std::ostream& out_;
  std::ostream& err_;
  std::vector<std::string> memo_;
  std::vector<bool> printed_;
  int gaugeLow_ = 0, gaugeHigh_ = 0;
  int gauge_ = -1;

 public:
  bool gaugeLines = false;
  std::string failedStage;  // the first stage that ended "==>> NG"
  std::string lastVersion;
};

// What the --json summary says beyond the exit status.
struct Summary {
  // An empty string means not known and becomes null in the summary. A run that ends on a wrong
  // option leaves these fields empty.
  std::string device, versionBefore, versionAfter, failedStage;
  std::optional<uint16_t> productId;
  // Negative means that no programming time is known; the summary then says null.
  int64_t programmingMs = -1;
  std::optional<int> firmLiftCode;
};

// Declared early because RunUpgradeCommand calls it before its definition. summary may be null,
// and a return with status 2 leaves it untouched.
int RunUpgrade(const UpgradeCommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err,
               Summary* summary);

// FirmLift's result as one of ours.
int ExitForFirmLift(int code) {
  // Five codes share kExitMismatch, so the status alone does not tell them apart; the summary's
  // firmLiftCode does. A code not listed counts as a failed write.
  switch (code) {
    case firmlift::kExitOk: return kExitOk;
    case firmlift::kExitNoDevice: return kExitNoDevice;
    case firmlift::kExitBadHex: return kExitBadFile;
    case firmlift::kExitWrongKind:
    case firmlift::kExitIceUnsupported:
    case firmlift::kExitTagMissing:
    case firmlift::kExitTypeMismatch:
    case firmlift::kExitRomSize: return kExitMismatch;
    case firmlift::kExitI2c: return kExitRefused;
    default: return kExitWriteFailed;
  }
}

}  // namespace

int RunUpgradeCommand(const UpgradeCommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out,
                      std::ostream& err) {
  // Read first, so that durationMs also covers hashing the file.
  const int64_t startMs = loop.MillisecondClock();
  if (!o.json) return RunUpgrade(o, bus, loop, out, err, nullptr);
  // --json: the lines go to standard error, the summary is the one thing on standard output.
  using Action = UpgradeCommandOptions::Action;
  nlohmann::json j;
  j["command"] = o.action == Action::Online ? "upgrade online" : o.action == Action::Program ? "upgrade program"
                                                                                           : "upgrade blversion";
  if (o.action != Action::BootloaderVersion) {
    j["file"] = o.file;
    const std::string sum = FileSha256(o.file);
    j["sha256"] = sum.empty() ? nlohmann::json(nullptr) : nlohmann::json(sum);
  }
  // An interrupt before any write ends the program at once: its reader still gets the document.
  static std::string early;
  {
    nlohmann::json e = j;
    e["result"] = "interrupted";
    e["exitStatus"] = kExitInterrupted;
    e["failedStage"] = nullptr;
    early = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // early is static so that its characters outlive this block, and it is not changed until the
    // document is withdrawn after RunUpgrade. From then on the full summary takes its place.
    interrupts::SetExitDocument(early.c_str());
  }
  Summary s;
  const int code = RunUpgrade(o, bus, loop, err, err, &s);
  interrupts::SetExitDocument(nullptr);
  const auto text = [](const std::string& v) { return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v); };
  j["device"] = text(s.device);
  j["productId"] = s.productId ? nlohmann::json(*s.productId) : nlohmann::json(nullptr);
  if (o.action == Action::BootloaderVersion) {
    // The bootloader's version is reported without blanks: "1 . 2" would become "1.2".
    std::string v = s.versionAfter;
    v.erase(std::remove(v.begin(), v.end(), ' '), v.end());
    j["bootloaderVersion"] = text(v);
  } else {
    j["versionBefore"] = text(s.versionBefore);
    j["versionAfter"] = text(s.versionAfter);
  }
  j["result"] = code == kExitOk ? "success" : code == kExitInterrupted ? "interrupted" : "failed";
  j["exitStatus"] = code;
  j["failedStage"] = text(s.failedStage);
  j["durationMs"] = loop.MillisecondClock() - startMs;
  j["programmingMs"] = s.programmingMs >= 0 ? nlohmann::json(s.programmingMs) : nlohmann::json(nullptr);
  if (s.firmLiftCode) j["firmLiftCode"] = *s.firmLiftCode;
  // By default dump throws on a string that is not valid UTF-8; with the replace handler a
  // substitute character goes in and the reader still gets a document.
  out << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  return code;
}

namespace {

int RunUpgrade(const UpgradeCommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err,
               Summary* summary) {
  // Reading the version needs no file; the other two actions stop here before a session exists.
  if (o.action != UpgradeCommandOptions::Action::BootloaderVersion && o.file.empty()) {
    err << "tavrin upgrade: give the .hex file\n";
    return 2;
  }
  if (o.action == UpgradeCommandOptions::Action::Online) {
    if (o.length != 32 && o.length != 16 && o.length != 8 && o.length != 4) {
      err << "tavrin upgrade online: --length takes 32, 16, 8 or 4\n";
      return 2;
    }
  }
  if (const std::string why = CheckBusClock(bus, loop.Time()); !why.empty()) {
    err << "tavrin upgrade: " << why << "\n";
    return 2;
  }
  settings::SettingsStore store(o.settings ? *o.settings : ProgramFolder() / settings::kFileName, std::nullopt);
  store.Load();
  // The order of these locals matters: session is given view and store, and core is given session,
  // so each is destroyed before the objects it was given.
  LineView view(out, err);
  link::LinkSession session(bus, loop, view, store, link::LoadOverrideSettings(), o.team,
                            link::MainCaption(link::ProgramVersion()));
  upgrade::FwUpgrade core(session, view, store, o.team);
  core.showHex = o.team && o.showHex;
  core.historyProgram = "tavrin";
  if (!o.owner.empty()) core.ownerName = o.owner;
  session.Flags().BootloaderActive = true;
  // From the bootloader's entry to the action's end an interrupt waits for the write to finish.
  std::optional<interrupts::Critical> critical;
  // The first call opens the critical section and a repeated call changes nothing. critical lives
  // outside the lambda so that it lasts until the reset after the action.
  core.writePhaseBegins = [&] {
    if (!critical) {
      critical.emplace(
          "the controller is in its bootloader and its application may be incomplete; run the upgrade again "
          "before using it");
    }
  };
  bool ok = false;
  bool fileRead = true;
  if (o.action == UpgradeCommandOptions::Action::Online) {
    core.packetLength = o.length;
    // fileRead is kept apart from ok so that a file that fails to load ends in kExitBadFile and
    // not in the general failure. A version read leaves it true.
    ok = fileRead = core.LoadFile(o.file);
    view.Finish();  // the file's lines before the action's
    ok = ok && core.OnlineProgramming();
  } else if (o.action == UpgradeCommandOptions::Action::Program) {
    // A given path is made absolute here, so a later change of the working directory does not
    // alter which program is run.
    const std::filesystem::path firmlift =
        o.firmlift.empty() ? ExecutableFolder() / "firmlift" : std::filesystem::absolute(o.firmlift);
    // This holds its own critical section for as long as FirmLift runs, and passes the reason text
    // to the core before returning the code. It captures firmlift by reference, so it may be
    // called only within this branch.
    core.runFirmLift = [&](const std::vector<std::string>& args) {
      interrupts::Critical whileFirmLiftRuns(
          "FirmLift was stopped during its write; the controller may be in its bootloader without a complete "
          "application: run the upgrade again before using it");
      std::string why;
      const int code = upgrade::RunFirmLiftAt(loop, firmlift, args, &why, core.handedLock);
      core.firmLiftNotRunReason = why;
      return code;
    };
    ok = fileRead = core.LoadFile(o.file);
    view.Finish();
    view.gaugeLines = true;  // FirmLift's progress
    ok = ok && core.Programming();
  } else {
    ok = core.ReadBootloaderVersion();
  }
  // The action is over, so interrupts are no longer held back. Finish then prints the first line,
  // whose result is complete only now.
  critical.reset();
  view.Finish();
  session.Disconnect();
  if (summary) {
    summary->failedStage = view.failedStage;
    // The upgrade's own record comes first because it has the versions before and after. Without
    // one, the device comes from the link and the version from the last text of the version box.
    if (core.lastUpgrade) {
      summary->device = core.lastUpgrade->device;
      summary->productId = core.lastUpgrade->productId;
      summary->versionBefore = core.lastUpgrade->versionBefore;
      summary->versionAfter = core.lastUpgrade->versionAfter;
    } else {
      summary->device = session.Link().DevicePath;
      if (session.Link().ProductId) summary->productId = session.Link().ProductId;
      summary->versionAfter = view.lastVersion;  // the bootloader's version, or FirmLift's result
    }
    summary->programmingMs = core.lastProgrammingMs;
    // kFirmLiftNotRun is a marker and not a result, so the summary leaves the code out then.
    if (o.action == UpgradeCommandOptions::Action::Program && core.lastFirmLiftCode != upgrade::FwUpgrade::kFirmLiftNotRun)
      summary->firmLiftCode = core.lastFirmLiftCode;
  }
  // The write's outcome decides: interrupted only after a good write (or none begun); a write
  // that failed is a failure, whatever else came, with the state it left.
  if (interrupts::Requested() && ok) {
    err << "tavrin upgrade: interrupted; "
        << (core.firmLiftInterrupted ? "the upgrade program stopped outside the write, and the controller runs its "
                                       "application"
                                     : "the upgrade was finished first")
        << "\n";
    return kExitInterrupted;
  }
  // There is no return here: the message is added, and the failure still gets its own status
  // below.
  if (interrupts::Requested())
    err << "tavrin upgrade: interrupted, and the write failed: the controller may be in its bootloader without a "
           "complete application; program it again before using it\n";
  if (ok && core.recordsLost) {
    err << "tavrin upgrade: the upgrade program reported success, but its progress could not be received: check "
           "the version it reports\n";
    return kExitFailed;
  }
  if (ok) return kExitOk;
  if (!fileRead) return kExitBadFile;
  // FirmLift's code decides only if it ran, gave a code other than 0 and the core noted no failure
  // of its own; otherwise core.failure chooses. A file that did not load has already returned
  // above.
  if (o.action == UpgradeCommandOptions::Action::Program && core.lastFirmLiftCode != upgrade::FwUpgrade::kFirmLiftNotRun &&
      core.lastFirmLiftCode != 0 &&
      core.failure == upgrade::FwUpgrade::Failure::None) {
    return ExitForFirmLift(core.lastFirmLiftCode);
  }
  switch (core.failure) {
    case upgrade::FwUpgrade::Failure::NoDevice: return kExitNoDevice;
    case upgrade::FwUpgrade::Failure::Refused: return kExitRefused;
    case upgrade::FwUpgrade::Failure::Write: return kExitWriteFailed;
    case upgrade::FwUpgrade::Failure::None: break;
  }
  return kExitFailed;
}

}  // namespace

}  // namespace tavrin::cli
