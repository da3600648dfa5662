#pragma once
// The firmware upgrade form's work without the form: the bootloader protocol carried in the
// bridge's I2C transfers, the three flash procedures (legacy, 32-byte regions, variable-length
// regions), the return to application mode, the bridge check of each action and the actions
// "Online-Programming" and "Read Bootloader Version". Everything runs on the loop
// (user-interface) thread and waits by pumping, so the form stays live during a run. The form
// and `tavrin upgrade` show what it reports through an UpgradeView.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/hex/firmware_image.h"
#include "link/session.h"
#include "platform/hid/device_lock.h"
#include "platform/ipc/owner_records.h"
#include "platform/paths/upgrade_history.h"
#include "settings/live_settings.h"
#include "upgrade/bridge_program.h"

namespace tavrin::upgrade {

// What the form shows. Every call runs on the loop thread.
class UpgradeView {
 public:
  virtual ~UpgradeView() = default;
  // The message memo: a new line, text added to the last line or to the first line (the
  // action's own result), the whole text turned red.
  virtual void MemoClear() = 0;
  virtual void MemoLine(const std::string& text, link::TextColor color) = 0;
  virtual void MemoAppend(const std::string& text, link::TextColor color) = 0;
  virtual void MemoAppendFirst(const std::string& text, link::TextColor color) = 0;
  virtual void MemoRed() = 0;
  // The data-buffer view.
  virtual void DataClear() = 0;
  virtual void DataLine(const std::string& text, link::TextColor color) = 0;
  virtual void DataRepaint() {}
  // The boxes of the form.
  virtual void FirmwareVersion(const std::string& text) = 0;
  virtual void FileBox(const std::string& path) = 0;
  virtual void CodeBoxes(const std::string& sum, const std::string& size) = 0;
  virtual void GaugeRange(int min, int max) = 0;
  virtual void GaugePosition(int position) = 0;
  virtual void Box(const std::string& text, const std::string& caption, link::BoxIcon icon) = 0;
  // "..." and "Read Bootloader Version"; programming: whether "Online-Programming" and
  // "Programming" are enabled too (a file is loaded).
  virtual void ButtonsEnabled(bool enabled, bool programming) = 0;
  // The main window's bootloader button reads "Stop" while the form holds a connection.
  virtual void StopCaption() {}
  // "Selected Wrong Interface!" closes the form.
  virtual void CloseForm() {}
  // The file dialog (filter "Hex File|*.hex"); nothing when cancelled.
  virtual std::optional<std::string> PickHexFile() { return std::nullopt; }
};

// The pauses the controller needs, in milliseconds (settle = the ReadCMD_StableTime setting).
// Tests shorten them to show that each one matters.
struct Pacing {
  int readExtra = 15;        // a read: settle + this
  int write = 15;            // a write
  int regionPageExtra = 50;  // a region packet that starts a flash page, or any data-flash one: settle + this
  int regionOther = 6;       // the other application packets
  int legacyPageExtra = 60;  // legacy: a packet that starts a 512-byte page: settle + this
  int legacyOther = 7;
  int answerLimit = 500;
};

// The kernel class of the kernel-version answer's two bytes (nullopt: the class stays).
std::optional<int> KernelClass(uint8_t major, uint8_t minor);
const char* KernelClassName(int kernelClass);

// The answer handler: what the reader thread hands over while the bootloader consumer is set.
struct BootloaderState {
  std::array<uint8_t, 2> protocol{};
  std::array<uint8_t, 4> firmware{};
  int kernelClass = 0;
  bool apMode = false, blMode = false;
  bool handshake = false;
  uint32_t dataFlashStart = 0;
  bool Legacy() const;  // protocol 1.0–1.3 or 2.0
  bool Variable() const;  // protocol 1.7 or later (major 1), the variable packet lengths
  uint32_t PageSize() const { return kernelClass == 7 ? 256 : 512; }
};

// FirmLift's code from how its process ended: the exit status read back as FirmLift documents
// it (255 → -1 … 240 → -16, 25 → -999); -999 when a signal ended it or it could not be waited for.
int FirmLiftCode(const ProgramEnd& end, std::string* why = nullptr);
// Where FirmLift's output goes: firmlift.log in the private temporary folder.
ChildIo FirmLiftIo(const std::shared_ptr<DeviceLock>& handedLock = nullptr);
// The device's lock passed down to a child that takes the device over (nothing if none is held).
void HandDown(const std::shared_ptr<DeviceLock>& lock, ChildIo& io);
// Starts the FirmLift at path (a trusted program file, see OpenTrustedProgram) with args after
// its path, and waits while the loop pumps; its code, or -999 when it could not start (*why).
int RunFirmLiftAt(EventLoop& loop, const std::filesystem::path& path, const std::vector<std::string>& args,
                  std::string* why, const std::shared_ptr<DeviceLock>& handedLock = nullptr);

class FwUpgrade {
 public:
  FwUpgrade(link::LinkSession& session, UpgradeView& view, const settings::LiveSettings& settings,
            bool teamMember);
  ~FwUpgrade();
  FwUpgrade(const FwUpgrade&) = delete;
  FwUpgrade& operator=(const FwUpgrade&) = delete;

  // The actions. Each returns whether it ended "==>> OK"; an action that finds another one
  // running does nothing (false).
  bool OnlineProgramming();
  // Whether the chosen file still reads as a whole image (else refused, nothing sent).
  bool FileStillGood();
  void GaugeStart();
  bool ReadBootloaderVersion();
  // "Programming": the device checked, TouchBench's connection closed, the upgrade handed to
  // FirmLift (its records shown as they come), its result shown, the new version read.
  bool Programming();
  // "...": the file dialog, then the file loaded for checking.
  bool OpenHexFile();
  // A file named (picked, remembered or given): loaded for checking, its sums shown.
  bool LoadFile(const std::string& path);
  // Opening the form: the remembered file loaded; on success the memo is cleared again.
  bool FormShow(const std::string& rememberedPath);

  bool Busy() const { return busy_; }
  const BootloaderState& State() const { return state_; }
  const hex::FirmwareImage& Image() const { return checkImage_; }

  // The form's controls the actions read.
  std::string fileBox;
  std::string codeSum;  // "Code Sum" (empty until a file loaded)
  int packetLength = 32;  // the "Online Programming Test" radio buttons: 32, 16, 8 or 4
  std::atomic<bool> showHex{false};  // "Show Hex" (team-member mode)
  Pacing pacing;

  // Starts the bridge upgrade program and waits for it while the loop pumps; false when it
  // could not be started (why says why). The default starts the configured program.
  std::function<bool(std::string* why)> runBridgeUpgrade;

  // Runs FirmLift with these arguments (after its own path) and waits for it while the loop
  // pumps. Returns FirmLift's code (its exit status read back: 255 → -1 …), or -999 when it
  // could not start or a signal ended it. The host sets it (TouchBench: the copy it wrote; the
  // command line: the one it was given).
  std::function<int(const std::vector<std::string>& args)> runFirmLift;
  // Called when the controller is about to be taken into its bootloader: from here until the
  // action ends, stopping half-way could leave it without its application.
  std::function<void()> writePhaseBegins;
  // What the last action ran into, for the command line's exit status (kept until the next).
  enum class Failure { None, NoDevice, Refused, Write };
  Failure failure = Failure::None;
  // The program named in the upgrade history, and the last online upgrade's line of it.
  std::string historyProgram = "touchbench";
  std::optional<UpgradeRecord> lastUpgrade;
  // The name FirmLift sends its records to: this program's file name unless set.
  std::string ownerName;
  int lastFirmLiftCode = kFirmLiftNotRun;
  // The last hand-off could not receive FirmLift's progress records (said in the form).
  bool recordsLost = false;
  // The last hand-off's FirmLift ended on an interrupt outside its write.
  bool firmLiftInterrupted = false;
  // While FirmLift runs: the device's lock, held for it and handed down to it.
  std::shared_ptr<DeviceLock> handedLock;
  // Why FirmLift did not run (set by runFirmLift when it could not start it); shown in red.
  std::string firmLiftNotRunReason;
  static constexpr int kFirmLiftNotRun = -999;

  // Figures of the last programming run, for the command line and tests.
  int64_t lastProgrammingMs = -1;
  int bridgeVersionQueries = 0;

 private:
  // The online upgrade under way, for the upgrade history: written when the action ends.
  std::optional<UpgradeRecord> history_;
  int64_t historyEndMs_ = -1;  // when the write ended (before any result box)
  int64_t historyStartMs_ = 0;
  class Answers;
  // The steps.
  bool Connect(BridgeAction action);
  bool QueryBridgeVersion();
  void BridgeRefused();
  bool EnterBootloader();
  bool ProgramLegacy(bool program, uint32_t first, uint32_t last);
  bool ProgramRegions(bool program);
  bool ProgramRegionsVariable();
  bool ProgramRegion(uint8_t type, const hex::AddressRange& range, int length, bool variable);
  bool ReturnToApplication(bool program, bool legacy);
  bool EndAction(bool ok);  // the action's result on the first memo line
  bool ListenForRecords(std::string* why = nullptr);
  void TakeRecord(uint32_t kind, const std::string& text);
  std::optional<link::Report> QuietRead(uint8_t code, int length, int pauseMs);
  void Release();           // disconnected, buttons enabled, busy flag released

  // One transfer through the bridge: write (code first), readLength bytes back. With a counter
  // the region procedures' echoes are checked. Returns the answer (a read) or the
  // acknowledgement; nothing (after the box, unless quiet) when it failed.
  struct Transfer {
    std::vector<uint8_t> write;
    int readLength = 0;
    int pauseMs = 15;
    std::optional<uint16_t> counter;
    int completionMs = -1;  // handshake: how long after the send the 0xAD may come
    bool quiet = false;     // packet loops end without a box on an I2C error or unplug
  };
  std::optional<link::Report> Send(const Transfer& t);
  std::optional<link::Report> Read(uint8_t code, int length, int pauseMs);
  bool Write(std::vector<uint8_t> bytes, int pauseMs, int completionMs = -1);
  // A bridge command (report bytes 1..): sent, or refused (Interface shows the box).
  bool SendBridge(const std::vector<uint8_t>& bytes, int pauseMs);
  bool Interface(std::vector<uint8_t> bytes, int pauseMs);
  // A bridge get (0xA2 sub): its answer, awaited up to limitMs; *sent: the report went out.
  std::optional<link::Report> AskBridge(uint8_t sub, int limitMs, bool* sent);
  bool ReadMode(int length);
  void Gauge(int step);
  void StageResult(bool ok);
  void Fail(const std::string& text, const std::string& caption);
  void DumpImage(const hex::AddressRange& range, uint32_t last);
  int Settle() const;

  link::LinkSession& session_;
  link::HidLink& link_;
  UpgradeView& view_;
  const settings::LiveSettings& settings_;
  const bool teamMember_;
  struct ViewGuard;
  std::shared_ptr<ViewGuard> guard_;  // the view, for work handed over from other threads
  std::unique_ptr<Answers> answers_;
  std::unique_ptr<ipc::RecordListener> records_;
  bool quiet_ = false;  // failed steps show no box
  BootloaderState state_;
  hex::FirmwareImage checkImage_;  // as loaded for checking (the legacy procedure writes it)
  hex::FirmwareImage image_;       // reloaded for programming, split into its regions
  bool busy_ = false;
  bool stageHasResult_ = true;
  int gauge_ = 0;
  int64_t startMs_ = 0;
};

}  // namespace tavrin::upgrade
