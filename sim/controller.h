#pragma once
// A touch controller as it answers on its command interface: the same core serves a
// controller on USB and one wired to the bridge by I2C.

#include <array>
#include <functional>
#include <memory>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "platform/clock/time_source.h"
#include "sim/frame_engine.h"
#include "sim/ice_chip.h"

namespace tavrin::sim {

// Controller command codes (the first byte of every command the host writes).
namespace tp {
inline constexpr uint8_t kTouchInfo = 0x10;
inline constexpr uint8_t kV2xTouchInfo = 0x11;
inline constexpr uint8_t kFlashSize = 0xC6;
inline constexpr uint8_t kFlashChecksum = 0xC7;
inline constexpr uint8_t kXDriven = 0xE0;
inline constexpr uint8_t kYDriven = 0xE1;
inline constexpr uint8_t kXNodes = 0xE2;
inline constexpr uint8_t kYNodes = 0xE3;
inline constexpr uint8_t kXNodesFast = 0xE6;
inline constexpr uint8_t kYNodesFast = 0xE7;
inline constexpr uint8_t kKeyNodes = 0xE8;
inline constexpr uint8_t kRegisterAccess = 0x25;
inline constexpr uint8_t kKeyTable = 0x22;
inline constexpr uint8_t kProductionInfo = 0x64;
inline constexpr uint8_t kPanelInfo = 0x20;
inline constexpr uint8_t kScreenInfo = 0x21;
inline constexpr uint8_t kPowerControl = 0x33;
inline constexpr uint8_t kFirmwareVersion = 0x40;
inline constexpr uint8_t kVendorId = 0x41;
inline constexpr uint8_t kProtocolVersion = 0x42;
inline constexpr uint8_t kCoreVersion = 0x43;
inline constexpr uint8_t kGestureMode = 0x52;
inline constexpr uint8_t kSoftwareReset = 0x60;
inline constexpr uint8_t kKernelVersion = 0x61;
inline constexpr uint8_t kBusyCheck = 0x80;
inline constexpr uint8_t kModeCheck = 0xC0;
inline constexpr uint8_t kTestMode = 0xF2;
inline constexpr uint8_t kProtocolMode = 0xF4;
inline constexpr uint8_t kEnhancedTestMode = 0xF5;
inline constexpr uint8_t kUsbProtocolProbe = 0x26;
inline constexpr uint8_t kDataFlashErase = 0x63;
// Bootloader commands.
inline constexpr uint8_t kToApplication = 0xC1;
inline constexpr uint8_t kToBootloader = 0xC2;
inline constexpr uint8_t kWriteData = 0xC3;
inline constexpr uint8_t kWriteEnable = 0xC4;
inline constexpr uint8_t kFlashRead = 0xC5;
inline constexpr uint8_t kFlashReadAddress = 0xC8;
inline constexpr uint8_t kDeclareRegion = 0xC9;
inline constexpr uint8_t kCloseQuery = 0xCD;
inline constexpr uint8_t kClose = 0xCE;
inline constexpr uint8_t kBusy = 0x51;  // 'Q', the busy answer of a ROM bootloader
inline constexpr uint8_t kUsbProtocolAnswer = 0xB1;

inline constexpr uint8_t kApplicationModeByte = 0x5A;
inline constexpr uint8_t kBootloaderModeByte = 0x55;
inline constexpr uint8_t kNotBusy = 0x50;
inline constexpr uint8_t kVendorProtocol = 0x51;
inline constexpr uint8_t kDefaultProtocol = 0x50;
}  // namespace tp

// How the controller's bootloader takes an image (see docs/architecture.md, "Device model").
enum class Flavour { Legacy, Region, Rom };

// Device-side timing of the flash and of a reboot, in milliseconds. The defaults depend on the
// attachment (behind the bridge or on USB) unless the scenario sets them.
struct FlashTiming {
  int eraseMs = 30;   // one page
  int packetMs = 2;   // one data packet
  int rebootMs = 50;  // reset to answering again
  int recordWriteMs = 30;  // the production record
};

inline constexpr uint32_t kFlashSize = 0x20000;

struct ControllerConfig {
  std::array<uint8_t, 3> protocol{3, 2, 0};
  std::array<uint8_t, 8> firmware{0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
  std::array<uint8_t, 4> vendor{0x00, 0x00, 0x00, 0x00};
  std::array<uint8_t, 4> core{0x01, 0x00, 0x03, 0x00};
  std::array<uint8_t, 2> chip{0x31, 0x25};  // the kernel answer's chip pair
  uint8_t kernelIndex = 4;
  std::string modelName = "TVR-DEMO-10";
  uint32_t dataFlashStart = 0x1E000;
  uint16_t resolutionX = 4096, resolutionY = 4096;
  uint8_t channelsX = 32, channelsY = 24;
  uint8_t maxPoints = 10;
  uint8_t keyCount = 0;
  std::vector<uint8_t> keyCodes;  // the keys' codes (filled up to keyCount with defaults)
  uint16_t keyWidth = 400, keyHeight = 200;
  std::array<uint16_t, 4> screen{0, 0, 4095, 4095};
  bool bootloader = false;
  uint8_t flashSizeKiB = 128;
  std::array<uint8_t, 4> flashChecksum{0x00, 0x5C, 0x3A, 0x91};
  uint8_t chipId = 0x31;  // what a register read of the product ID gives
  // The production record, read in parts: week 12 of 2026, the firmware, the project, every
  // test passed, a bar code.
  std::array<uint8_t, 64> production = DefaultProductionRecord();
  static std::array<uint8_t, 64> DefaultProductionRecord();

  // Bootloader
  Flavour flavour = Flavour::Region;
  std::array<uint8_t, 4> bootloaderVersion{0x01, 0x02, 0x00, 0x00};
  std::optional<FlashTiming> timing;  // unset: the attachment's defaults
  bool answersUsbProbe = false;       // answers 0x26 with 0xB1
  // A chip programmed in register-access (ICE) mode: which one (None: no recognisable ID).
  std::optional<IceChipKind> ice;
  uint8_t iceVersionTag = 0xCA;  // TVRA3: the version byte of its tag (0x00, 0xCA, 0xCB are taken)
  // After a successful ICE run the controller reboots with these kernel bytes (a new-type
  // kernel; the fault old_kernel gives an old-type one instead).
  std::array<uint8_t, 2> kernelAfterIce{0x10, 0x21};
  // Protocol 1.6 and later announce handshake (fast mode) support in the mode answer, unless
  // the scenario says otherwise.
  std::optional<bool> handshake;
  // Capacitance frames: family 13's capability bytes (the 0x25 answer), whether the keys travel
  // inside the all-node frame (the panel answer's key bytes then read 0xFF), and how long the
  // controller stays busy after its data mode changed.
  std::array<uint8_t, 4> cdcCaps{0x07, 0x00, 0x00, 0x00};
  bool keysInFrame = false;
  int modeChangeMs = 12;
  // The older line reads of TouchBench's own viewer: trace values (0xE0/0xE1) and 0xE3 rows one
  // byte each; 0xE2 rows as value pairs for 16-bit data (data-type codes 3 and 4, or 2 with
  // kernel index 2 or 4), with bits above bit 2 of the high byte set for code 4 ("CDC").
  bool byteLines = false;
  uint8_t driveByte = 1;  // the answer to 0xDF
  // Register reads (0x25 with a three-byte address): overrides of the derived values.
  std::map<uint32_t, uint32_t> registers;
  // The family the controller belongs to, as its kernel answer's family byte says.
  int Family() const;
  bool Handshake() const {
    if (handshake) return *handshake;
    return protocol[0] > 1 ? !(protocol[0] == 2 && protocol[1] < 3) : protocol[1] >= 6;
  }
  uint32_t PageSize() const { return chip[0] == 5 ? 256 : 512; }
};

// What a controller has been through, for the dump and the tests.
struct ControllerCounters {
  uint64_t packets = 0;        // data packets taken
  uint64_t nacksWhileBusy = 0; // transfers refused while erasing, programming or rebooting
  uint64_t erases = 0;         // pages erased
  uint64_t reboots = 0;
  uint64_t faultNacks = 0;     // transfers refused by a fault
};

// A mode change that a USB attachment turns into a re-enumeration.
enum class ModeSwitch { None, ToBootloader, ToApplication };

class VirtualController {
 public:
  explicit VirtualController(ControllerConfig config);

  // The clock busy times are measured on, and the timing of the attachment (kept when the
  // scenario set its own). Set once, before the first transfer.
  void Attach(TimeSource* time, const FlashTiming& attachmentDefaults);

  // One transfer: the command written (code first; empty = go on reading the last answer)
  // and the number of answer bytes read back. nullopt: the controller did not acknowledge.
  // romAddress: report bytes 62–63 of the report that carried it (the ROM bootloader's packet
  // address).
  std::optional<std::vector<uint8_t>> Transfer(std::span<const uint8_t> command,
                                               size_t readLength,
                                               std::optional<uint16_t> romAddress = std::nullopt);
  // The code of the command the last answer belongs to.
  uint8_t LastCode() const { return lastCode_; }
  // How many answer bytes the last transfer really carried (at most the length read).
  size_t LastAnswerLength() const { return lastLength_; }

  ControllerConfig& Config() { return config_; }
  bool TestMode() const { return testMode_; }

  // Faults: the next n transfers are not acknowledged (an I2C error on the bridge).
  void FailNextTransfers(int n) { failTransfers_ += n; }
  // Power lost for offMs: nothing answers; a page being erased or programmed reads 0xFF; then
  // the controller boots, into its bootloader when the application check fails.
  void PowerLoss(int64_t offMs);
  // The next data packet has one byte changed on the wire.
  void CorruptNextPacket() { corruptNext_ = true; }
  // Busy from now on (a ROM bootloader answers 'Q', the others refuse every transfer).
  // In register-access mode no status ever reports ready instead.
  void BusyForever() {
    if (ice_) return ice_->NeverReady();
    busyUntil_ = INT64_MAX;
    busyForever_ = true;
  }
  // From the nth data packet on (counted from now), count transfers are refused.
  void NackFromPacket(int n, int count);
  // The bridge's reset line and bootloader strap: held in reset nothing answers; on release
  // the controller boots, into its bootloader when strapped (or when the application check
  // fails).
  void HoldReset();
  void ReleaseReset();
  void SetStrap() { strap_ = true; }
  // Fault: after ICE programming the controller comes back with an old-type kernel (03 00).
  void KeepOldKernel() { config_.kernelAfterIce = {0x03, 0x00}; }
  const IceChip* Ice() const { return ice_.get(); }
  // Capacitance frames follow this signal from now on.
  void SetFrameSignal(const FrameSignal& signal);
  bool HasFrames() const { return frames_ != nullptr; }
  const FrameEngine* Frames() const { return frames_.get(); }
  // Fault: the busy check answers busy for ever (everything else still answers).
  void StayBusy() { staysBusy_ = true; }
  // Fault: the row reads skip one row.
  void SkipRow() { skipRow_ = true; }
  // Fault: register reads in [from, to] are not acknowledged.
  void FailRegisters(uint32_t from, uint32_t to) { failRegisters_ = {from, to}; }
  // The value a register read gives: the scenario's, else derived from the address
  // ((address × 0x9E3779B1) XOR 0xA5A50000, 32 bits).
  uint32_t RegisterValue(uint32_t address) const;
  // A frame command's answer has more chunks to read.
  bool FrameStreamPending() const { return stream_ && streamOffset_ < stream_->bytes.size(); }
  // Runs fn (device lock held) once the controller has taken its nth data packet.
  void AtPacket(uint64_t n, std::function<void()> fn) { packetHooks_.emplace_back(n, std::move(fn)); }

  bool InBootloader() const { return bootloader_; }
  uint8_t Status() const { return status_; }
  bool ApplicationValid() const { return appValid_; }
  // Busy (erasing, programming, rebooting, powered off) at this instant.
  bool Busy() const;
  int64_t BusyUntil() const { return busyUntil_; }  // nanoseconds of the clock's NowNs()
  // A mode change since the last call (a USB attachment re-enumerates on it).
  ModeSwitch TakeSwitch();
  // The legacy USB bootloader's raw reports: start, 64 data bytes, end.
  void LegacyUsbReport(std::span<const uint8_t> data);
  // Whether a USB bootloader takes a report now (refused while busy; a ROM bootloader still
  // takes its busy query).
  bool AcceptsUsbReport(std::span<const uint8_t> command);
  // A USB report refused while busy or without power: counted as the bus refused it.
  void CountRefusal();

  const std::vector<uint8_t>& Flash() const { return flash_; }
  const ControllerCounters& Counters() const { return counters_; }
  const FlashTiming& Timing() const { return timing_; }
  // Mode, status and counters as INI text (the dump).
  std::string StateText() const;

 private:
  struct Region {
    bool declared = false;
    uint32_t end = 0;   // as declared
    uint32_t sum = 0;   // 24-bit byte sum, or the CRC for a ROM bootloader
  };
  std::vector<uint8_t> Answer(uint8_t code, std::span<const uint8_t> params);
  std::optional<std::vector<uint8_t>> BootloaderTransfer(std::span<const uint8_t> command,
                                                         size_t readLength,
                                                         std::optional<uint16_t> romAddress);
  std::vector<uint8_t> BootloaderAnswer(uint8_t code, std::span<const uint8_t> params);
  int64_t Now() const;
  void StartBusy(int64_t ms);
  void Reboot(bool toBootloader);
  void ResetSession();
  void WritePacket(std::span<const uint8_t> data, std::optional<uint16_t> romAddress);
  void CountPacket();
  void RunPacketHooks();
  bool WriteEnable(std::span<const uint8_t> params);
  void CheckAndLeave();
  uint32_t RegionBase(int type) const { return type == 1 ? config_.dataFlashStart : 0; }
  uint16_t RegionCrc(int type) const;
  void LoseBusyPages();
  bool UnlockMatches(std::span<const uint8_t> params) const;

  ControllerConfig config_;
  TimeSource* time_ = nullptr;
  std::unique_ptr<IceChip> ice_;
  std::unique_ptr<FrameEngine> frames_;
  std::optional<FrameEngine::Stream> stream_;
  size_t streamOffset_ = 0;
  int64_t cdcBusyUntil_ = 0;
  bool staysBusy_ = false;
  std::optional<std::vector<uint8_t>> FrameTransfer(std::span<const uint8_t> command, size_t readLength);
  std::optional<std::vector<uint8_t>> LineTransfer(std::span<const uint8_t> command, size_t readLength);
  // Line and row reads go on where the last read stopped (chunks never cross a line or row).
  struct LineStream {
    uint8_t code = 0;
    uint8_t mode = 0;
    bool wide = false;
    uint8_t highBits = 0;  // set in every high byte of a value pair
    int lines = 0, length = 0;  // rows (or 1 line) of `length` values
    int line = 0, pos = 0;
    std::vector<int32_t> values;
  };
  std::optional<LineStream> lineStream_;
  bool skipRow_ = false;
  std::optional<std::pair<uint32_t, uint32_t>> failRegisters_;
  FlashTiming timing_;
  std::vector<uint8_t> flash_;
  bool bootloader_ = false;
  bool appValid_ = true;
  uint8_t status_ = 0;
  bool unlocked_ = false;
  bool writeEnabled_ = false;
  int regionType_ = 0;       // the region being written (0 application, 1 data flash)
  uint32_t pointer_ = 0;
  std::array<uint32_t, 2> pointerReached_{};  // how far each region was written
  std::array<Region, 2> regions_{};
  std::set<uint32_t> erasedPages_;   // erased since the last write enable
  std::vector<uint32_t> busyPages_;  // pages the work in progress touches
  uint8_t sum8_ = 0;
  uint16_t lastCrc_ = 0;
  uint32_t readAddress_ = 0;
  int64_t busyUntil_ = 0;
  int64_t offUntil_ = 0;             // powered off
  bool busyForever_ = false;
  bool held_ = false;
  bool strap_ = false;
  bool corruptNext_ = false;
  int64_t nackFromPacket_ = -1;      // packet count at which refusals start
  int nackCount_ = 0;
  bool nackActive_ = false;
  ModeSwitch switch_ = ModeSwitch::None;
  bool legacyUsbStarted_ = false;
  uint32_t recordWriteOffset_ = 0;
  int64_t recordBusyUntil_ = 0;
  ControllerCounters counters_;
  std::vector<std::pair<uint64_t, std::function<void()>>> packetHooks_;
  bool testMode_ = false;
  uint8_t powerMode_ = 0;
  uint8_t gesture_ = 0x50;
  uint8_t protocolMode_ = tp::kDefaultProtocol;
  uint8_t lastCode_ = 0;
  std::vector<uint8_t> lastAnswer_;
  size_t readOffset_ = 0;
  size_t lastLength_ = 0;
  size_t productionOffset_ = 0;
  int failTransfers_ = 0;
};

}  // namespace tavrin::sim
