// "Programming": the hand-off to FirmLift, its records and exit code, and the reconnection.

#include "upgrade/fw_upgrade.h"

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "firmlift/command_line.h"
#include "platform/hid/maker_ids.h"
#include "platform/ipc/owner_records.h"
#include "platform/ini/numeric.h"
#include "platform/paths/paths.h"
#include "platform/process/interrupts.h"
#include "upgrade/fw_upgrade_detail.h"

namespace tavrin::upgrade {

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

void HandDown(const std::shared_ptr<DeviceLock>& lock, ChildIo& io) {
  if (!lock || lock->Fd() < 0) return;
  io.environment.push_back(lock->HandDownVariable());
  io.keepFds.push_back(lock->Fd());
}

ChildIo FirmLiftIo(const std::shared_ptr<DeviceLock>& handedLock) {
  ChildIo io;
  // The device's lock goes with it: no other program comes in between, and FirmLift keeps it.
  HandDown(handedLock, io);
  io.inputFromNull = true;
  io.ownProcessGroup = true;
  // FirmLift reports to this process's listener, not to any program of the same name.
  io.environment.push_back(std::string(ipc::kOwnerPidVariable) + "=" + std::to_string(::getpid()));
  if (const auto folder = PrivateTempFolder()) {
    io.output = ChildIo::Output::ToFile;
    io.logFile = *folder / "firmlift.log";
  } else {
    io.output = ChildIo::Output::ToStandardError;
  }
  return io;
}

int RunFirmLiftAt(EventLoop& loop, const std::filesystem::path& path, const std::vector<std::string>& args,
                  std::string* why, const std::shared_ptr<DeviceLock>& handedLock) {
  const int fd = OpenTrustedProgram(path, why);
  if (fd < 0) return FwUpgrade::kFirmLiftNotRun;
  std::vector<std::string> argv{path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  const pid_t pid = ExecuteDescriptor(fd, argv, FirmLiftIo(handedLock), why);
  if (pid < 0) return FwUpgrade::kFirmLiftNotRun;
  // An interrupt is FirmLift's to handle (it finishes a write it has begun): it is passed on,
  // and this program waits for FirmLift to end.
  interrupts::ForwardTo(pid);
  const ProgramEnd end = WaitForProgramEnd(loop, pid);
  interrupts::ForwardTo(0);
  return FirmLiftCode(end, why);
}

bool FwUpgrade::ListenForRecords(std::string* why) {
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
  if (!records_ && why) *why = error;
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
  failure = Failure::None;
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
      failure = Failure::NoDevice;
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
  // The device's lock is held across the hand-off and handed down to FirmLift.
  handedLock = link_.Bus().HeldLock(link_.DevicePath);
  session_.Disconnect();

  // FirmLift's progress comes as records: a run that cannot receive them says so, and its end
  // is not a clean success whatever FirmLift reports.
  recordsLost = false;
  if (std::string why; !ListenForRecords(&why)) {
    recordsLost = true;
    view_.DataLine("FirmLift's progress cannot be received: " + why, TextColor::Red);
    view_.MemoLine("    FirmLift's progress cannot be received: " + why, TextColor::Red);
  }
  const settings::SettingsValues v = settings_.Current();
  const std::vector<std::string> args{fileBox, pid, ownerName, AddressDigits(v.i2cAddress), AddressDigits(v.i2cAddress2),
                                      "/s"};
  firmLiftNotRunReason.clear();
  const int code = runFirmLift ? runFirmLift(args) : kFirmLiftNotRun;
  lastFirmLiftCode = code;
  handedLock.reset();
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
  // FirmLift stopped by an interrupt outside its write (before it began, or just after it
  // ended): whether the controller answers from its application decides, below.
  firmLiftInterrupted = code == kExitInterrupted;
  bool ok = (code == 0 || (firmLiftInterrupted && interrupts::Requested())) && reconnected;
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

}  // namespace tavrin::upgrade
