/*
 * Runs an upgrade without a user interface: it searches, programs each entry with the requested
 * product ID and returns an exit code, with its messages sent to the output. Execute picks the
 * entries and keeps the upgrade history, Upgrade loads the hex file and branches on the kind of
 * entry, and ProgramUsb or ProgramBridge selects the programming procedure by protocol version.
 * Each search rebuilds the context's entries, so a device is found again by its index, and entries
 * are copied where they must outlive a search. A production record read before programming is held
 * in the context and written back afterwards.
 */
#include "firmlift/silent_run.h"

#include <cstdio>

#include "firmlift/ice.h"
#include "firmlift/procedures.h"
#include "firmlift/search.h"
#include "firmlift/texts.h"
#include "platform/ipc/owner_records.h"
#include "platform/paths/upgrade_history.h"
#include "platform/process/interrupts.h"

namespace tavrin::firmlift {

namespace {

constexpr char kToolVersion[] = "Tool V2.6.2.37";
// With this setting the production record is read from flash through the bootloader; other
// non-zero values read it from the application.
constexpr int32_t kFlashRecord = 0x8888;

class Run {
 public:
  Run(UpgradeContext& ctx, const SilentArguments& args, SilentOutput& out) : ctx_(ctx), args_(args), out_(out) {}

  // Printed with a line end and reported without it.
  void Say(const std::string& text) {
    out_.Print(text + "\r\n");
    out_.Report(ipc::kStatusRecord, text);
  }
  // Hands the code back so that a caller can report and leave in one return statement.
  int Fail(int code, const std::string& text) {
    Say(text);
    return code;
  }

  // Turns the procedures' callbacks into output: Line is both printed and reported, Note is only
  // printed.
  class Sink final : public UpgradeSink {
   public:
    explicit Sink(Run& r) : r_(r) {}
    void Progress(int percent) override {
      // The bare carriage return lets the next percentage overwrite this one on a console.
      r_.out_.Print(Format("Complete %d %%\r", percent));
      r_.out_.Report(ipc::kProgressRecord, std::to_string(percent));
    }
    void Line(const std::string& text) override {
      Note(text);
      std::string t = text;
      while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
      r_.out_.Report(ipc::kStatusRecord, t);
    }
    void Note(const std::string& text) override {
      r_.out_.Print(text.size() >= 2 && text.substr(text.size() - 2) == "\r\n" ? text : text + "\r\n");
    }
    void Finished(bool ok) override {
      // A failure is not shown here; the caller prints its own error with the exit code.
      if (!ok) return;
      r_.out_.Print("Complete 100%\n");
      r_.out_.Report(ipc::kProgressRecord, "100");
    }

   private:
    Run& r_;
  };

  int Search() {
    return SearchDevices(ctx_, {.progress = [&](int p) { out_.Report(ipc::kProgressRecord, std::to_string(p)); },
                                .cancelled = nullptr});
  }
  // Searches every `everyMs`, at most 21 times, until `done`.
  bool SearchUntil(int firstWaitMs, int everyMs, const std::function<bool(int)>& done) {
    ctx_.PumpDelay(firstWaitMs);
    // The first wait comes on top of the pauses: 6000 ms and 500 ms make 16.5 s of waiting at
    // most, plus the 21 searches.
    for (int i = 0; i < 21; ++i) {
      if (done(Search())) return true;
      ctx_.PumpDelay(everyMs);
    }
    return false;
  }

  // The controller type against the file's tag; 0 when they fit.
  int CheckType(const DeviceEntry& e) {
    const uint16_t type = e.ControllerType();
    // True for a first kernel byte above 15 with a second above 32, except 36: 16 and 37 need a
    // tag, 16 and 36 do not.
    const bool needsTag = e.kernel[0] > 15 && !(e.kernel[1] <= 32 || e.kernel[1] == 36);
    if (needsTag && !image_.addressTagSet)
      return Fail(kExitTagMissing,
                  Format("[Error]Hex files format incorrect!IC version[TVR%4X], Please select the appropriate hex file.", type));
    const auto fileType = image_.ChipType();
    // The check works both ways: a controller that needs a tag must match it exactly, and one that
    // does not refuses a file that carries a tag.
    if (needsTag ? (!fileType || *fileType != type) : image_.addressTagSet)
      return Fail(kExitTypeMismatch, Format("[Error]IC Version[TVR%4X] and hex files version[%4X] mismatch!", type,
                                            unsigned(fileType.value_or(0))));
    return 0;
  }

  bool KeepsRecordFromApplication(const DeviceEntry& e) const {
    const int32_t rw = ctx_.Values().resultWriteIntoFlash;
    // The comparisons are strict, so within major 2 this starts at 2.8.2 and within major 3 at
    // 3.0.12; other majors are not read this way.
    const bool allowed = (e.protocol[0] == 2 && std::tuple(e.protocol[1], e.protocol[2]) > std::tuple(8, 1)) ||
                         (e.protocol[0] == 3 && std::tuple(e.protocol[1], e.protocol[2]) > std::tuple(0, 11));
    return allowed && rw != 0 && rw != kFlashRecord;
  }
  void ReadRecordFromFlash(Transport& t, const DeviceEntry& e) {
    // The setting tested here is the one KeepsRecordFromApplication excludes, so a run uses one
    // source or the other.
    if (ctx_.Values().resultWriteIntoFlash != kFlashRecord) return;
    const uint8_t k0 = e.kernel[0], k1 = e.kernel[1];
    uint32_t address = 0;
    if (k1 == 0x23 && k0 > 15) address = 0x1FA00;
    else if (k1 == 0x25 && k0 >= 16) address = 0xF400;
    else return;
    // A failed read leaves productionHeld false, and the write-back after programming is then
    // skipped.
    ctx_.productionHeld = ReadProductionFromFlash(t, address, &ctx_.production);
  }

  int Execute() {
    Say("Search touch device...");
    const int count = Search();
    out_.Print(Format("Found %d touch devices\r\n", count));
    out_.Print(std::string(kToolVersion) + "\r\n");
    out_.Report(ipc::kStatusRecord, kToolVersion);
    out_.Report(ipc::kStatusRecord, Format("Found %d touch devices", count));
    if (count == 0) return Fail(kExitNoDevice, "[Error] No touch device !!!");
    // Nothing of the requested product: no upgrade happened, and the caller must not be told it
    // succeeded.
    bool any = false;
    for (const auto& e : ctx_.entries) any = any || e.productId == args_.productId;
    if (!any) return Fail(kExitNoDevice, "[Error] No touch device !!!");

    int code = kExitOk;
    // A copy, because the searches inside Upgrade clear and refill ctx_.entries while this loop
    // still runs over the first result.
    const std::vector<DeviceEntry> found = ctx_.entries;
    for (size_t index = 0; index < found.size(); ++index) {
      if (found[index].productId != args_.productId) continue;
      bool next = false;
      // Every attempt on a device is an entry of the upgrade history, started before anything is
      // written and finished whatever came of it (a failed bridge run too).
      UpgradeRecord record;
      record.program = "firmlift";
      record.action = "silent";
      record.device = found[index].path;
      record.productId = found[index].productId;
      record.versionBefore = VersionText(found[index].firmware);
      record.file = args_.hexFile;
      if (const std::string warning = UnfinishedUpgradeWarning(record.device); !warning.empty())
        out_.Print("[Warning] " + warning + "\r\n");
      // Trouble with the history only prints a warning; the upgrade goes ahead.
      if (std::string why; !BeginUpgradeRecord(record, &why))
        out_.Print("[Warning] the upgrade history could not be written: " + why + "\r\n");
      const int64_t startMs = ctx_.Loop().MillisecondClock();
      const int result = Upgrade(index, count, &next);
      // The last search may have found fewer entries than the first, hence the index check. The
      // version read there is the one after the upgrade.
      if (result == kExitOk && index < ctx_.entries.size()) record.versionAfter = VersionText(ctx_.entries[index].firmware);
      record.result = result == kExitOk ? "success" : "failed (" + std::to_string(result) + ")";
      record.durationMs = ctx_.Loop().MillisecondClock() - startMs;
      if (std::string why; !FinishUpgradeRecord(record, &why))
        out_.Print("[Warning] the upgrade history could not be written: " + why + "\r\n");
      // A failure on one entry is not hidden by a later success.
      if (code == kExitOk) code = result;
      // Only a bridge run that got as far as programming, or an entry of an unsupported kind, lets
      // the loop go on; a USB device ends it whatever its result.
      if (!next) break;
    }
    return code;
  }

  bool LoadHex() {
    Say("Load Hex file...");
    Say("Parsing Hex file...");
    struct Console : hex::MessageSink {
      explicit Console(SilentOutput& o) : o_(o) {}
      void Message(const std::string& m) override { o_.Print(m); }
      SilentOutput& o_;
    } console(out_);
    // A file without a single data byte loads, but there is nothing to program in it.
    if (!hex::LoadFirmLiftHex(args_.hexFile, image_, console, hex::MessageTarget::Console) || !image_.HasData()) {
      out_.Print("\r\nParsing Hex file failed\r\n");
      out_.Report(ipc::kStatusRecord, "Parsing Hex file failed");
      return false;
    }
    Say("Parsing Hex file successful");
    return true;
  }

  int Upgrade(size_t index, int firstCount, bool* next) {
    *next = false;
    if (!LoadHex()) return Fail(kExitBadHex, "[Error] Rerun this tool and select the correct Hex file !!!");
    // From here to the end an interrupt waits for the write and the return to application mode.
    interrupts::Critical critical(
        "the controller may be in its bootloader without a complete application; program it again before using "
        "it");
    // A copy again: the searches below would leave a reference into the list dangling.
    DeviceEntry e = ctx_.entries[index];
    switch (e.kind) {
      case kUsbSilent:
        Say("Touch device is in bootloader mode");
        return Fail(kExitNoBootloader, "[Error]Change to bootloader mode failed!");
      case kUsbBootloader:
        Say("Touch device is in bootloader mode");
        return ProgramUsb(index, firstCount, std::nullopt);
      case kUsbApplication: {
        Say("Firmware version : " + VersionText(e.firmware));
        {
          // The inner block ends this Transport before the device changes mode and is searched for
          // again.
          Transport t(ctx_, e);
          if (auto k = t.Query(0x61, 2)) std::copy_n(k->begin(), 2, e.kernel.begin());
          if (KeepsRecordFromApplication(e)) ctx_.productionHeld = ReadProductionRecord(t, false, &ctx_.production);
          // Checked before the mode switch, so a file that does not fit leaves the controller in
          // its application.
          if (int c = CheckType(e)) return c;
          Say("Change to bootloader mode...");
          // Packs the version into one number: 2.3.0 is 0x020300, while 2.2.9 is 0x020209 and
          // takes the legacy switch.
          const int number = e.protocol[0] * 65536 + e.protocol[1] * 256 + e.protocol[2];
          if (number < 0x020300) SwitchToBootloaderLegacyUsb(t);
          else SwitchToBootloaderUsb(t);
        }
        Say("Search touch device...");
        int now = 0;
        // This waits until at least one device is back; the further second and the fresh search
        // then give the count and list used below.
        SearchUntil(6000, 500, [&](int n) { return (now = n) > 0; });
        ctx_.PumpDelay(1000);
        now = Search();
        Say(Format("Found %d touch devices", now));
        if (now == 0) return Fail(kExitNoBootloader, "[Error] No touch device !!!");
        Say("Change to bootloader mode successful");
        // The device has to reappear at the same index, now as a USB bootloader.
        if (index >= ctx_.entries.size() || ctx_.entries[index].kind != kUsbBootloader)
          return Fail(kExitNoBootloader, "[Error]Change to bootloader mode failed!");
        // The bootloader does not tell its kernel bytes: the ones read in application mode
        // decide the type check and the production record.
        return ProgramUsb(index, firstCount, e.kernel);
      }
      // Silent and adapter entries get through ProgramBridge only by way of ICE mode; otherwise it
      // stops with an error before programming.
      case kAdapterUnknown:
      case kBridgeApplication:
      case kBridgeBootloader:
      case kBridgeSilent:
        return ProgramBridge(index, next);
      default:
        *next = true;
        return Fail(kExitWrongKind, "[Error] no USB/I2C touch device!!!");
    }
  }

  int ProgramUsb(size_t index, int firstCount, std::optional<std::array<uint8_t, 2>> kernel) {
    // kernel is given when the device came from its application; a device found in its bootloader
    // keeps the bytes the search stored.
    DeviceEntry e = ctx_.entries[index];
    if (kernel) e.kernel = *kernel;
    bool ok;
    {
      Transport t(ctx_, e);
      ReadRecordFromFlash(t, e);
      if (int c = CheckType(e)) return c;
      Say("Start Programming...");
      Sink sink(*this);
      const int p = e.ProtocolNumber();
      // Below 0x104 the legacy procedure is used, from 0x104 to 0x106 the region one, and above
      // that the ROM one.
      ok = p < 0x104 ? ProgramLegacyUsb(t, image_, sink)
           : p <= 0x106 ? ProgramRegionsUsb(t, image_, sink)
                        : ProgramRom(t, image_, sink);
    }
    if (!ok) return Fail(kExitProgramming, "[Error] Update firmware failed !!!");
    Say("Update firmware success");
    Say("Search touch device...");
    int now = 0;
    // Waits for the original number of devices, not just for any. The second round runs even when
    // the first succeeded, so the list is read once more after a further 3 s.
    SearchUntil(3000, 3000, [&](int n) { return (now = n) == firstCount; });
    SearchUntil(3000, 1000, [&](int n) { return (now = n) == firstCount; });
    Say(Format("Found %d touch devices", now));
    if (now != firstCount || index >= ctx_.entries.size() || ctx_.entries[index].kind != kUsbApplication)
      return Fail(kExitNoApplication, "[Error]Change to application mode failed!");
    // A file without data flash has the controller's data flash erased, so old contents do not
    // stay beside the new application. The search afterwards gives the device time to return.
    if (!image_.dataFlashSet) {
      Say("Erase Dataflash");
      {
        Transport t(ctx_, ctx_.entries[index]);
        EraseDataFlash(t);
      }
      SearchUntil(1000, 1000, [&](int n) { return n == firstCount; });
    }
    ctx_.PumpDelay(1000);
    // Taken only after the last search, since a reference from before it would point into a
    // cleared list.
    const DeviceEntry& after = ctx_.entries[index];
    if (ctx_.productionHeld && ctx_.Values().resultWriteIntoFlash != 0) {
      Transport t(ctx_, after);
      WriteProductionRecord(t, false, ctx_.production);
    }
    out_.Print(Format("New firmware version: %s\r\n", VersionText(after.firmware).c_str()));
    out_.Report(ipc::kStatusRecord, Format("Firmware version : %s\r\n", VersionText(after.firmware).c_str()));
    Say("[Success] Update firmware complete !!!");
    return kExitOk;
  }

  int ProgramBridge(size_t index, bool* next) {
    DeviceEntry e = ctx_.entries[index];
    Transport t(ctx_, e);
    std::optional<Bytes> protocol;
    // Asks up to three times. I2C errors alone do not end the run as long as one of the queries
    // was answered.
    for (int i = 0; i < 3 && !protocol; ++i) protocol = t.Query(0x42, 3, false, 1);
    if (t.TakeI2cErrors() > 0 && !protocol) return Fail(kExitI2c, "[Error]I2C Connection Failed!");
    const uint8_t k0 = e.kernel[0], k1 = e.kernel[1];
    // ICE mode is decided by the kernel bytes alone and comes before the kind, type and mode
    // checks. It returns without setting next, so no further entry is programmed.
    if (NeedsIceMode(e.kernel)) {
      Say("ICE Mode Programming Pocess...");
      Sink sink(*this);
      const int result = ProgramIce(t, image_, sink);
      int code = kExitOk;
      if (result == kIceSuccess) {
        Say("[Success] Update firmware complete !!!");
      } else if (const IceExit* x = IceExitFor(result)) {
        Say("[Error] Update firmware failed !!!");
        code = Fail(x->code, x->text);
      }
      ctx_.PumpDelay(500);
      return code;
    }
    if (e.kind == kBridgeApplication) {
      Say("Touch device is in application mode");
      if (int c = CheckType(e)) return c;
      // The record must be read while the application still runs, so this stands before the mode
      // switch.
      if (KeepsRecordFromApplication(e)) ctx_.productionHeld = ReadProductionRecord(t, true, &ctx_.production);
      Say("Change to bootloader mode...");
      // The switch updates the local copy e, not the entry in the context.
      if (!SwitchToBootloaderBridge(t, &e)) return Fail(kExitNoBootloader, "[Error]Change to bootloader mode failed");
      Say("Change to bootloader mode successful");
    } else {
      Say("Touch device is in bootloader mode.");
      if (e.kind != kBridgeBootloader) return Fail(kExitNoBootloader, "[Error]Change to bootloader mode failed!");
    }
    ReadRecordFromFlash(t, e);
    // Repeated after the switch, so an entry that was already in its bootloader is checked as
    // well.
    if (int c = CheckType(e)) return c;
    Say("Start Programming...");
    Sink sink(*this);
    const int p = e.ProtocolNumber();
    bool ok;
    // Unlike on USB, a protocol above 0x106 is not enough for the ROM procedure: it must be below
    // 0xA00 with kernel bytes of at least 16 and 37. Protocol 0x107 with kernel 16 and 35
    // therefore uses the region procedure.
    if (p < 0x104) ok = ProgramLegacyBridge(t, image_, sink);
    else if (p <= 0x106) ok = ProgramRegionsBridge(t, image_, sink);
    else if (p < 0xA00 && k0 >= 16 && k1 >= 37) ok = ProgramRom(t, image_, sink);
    else ok = ProgramRegionsBridge(t, image_, sink);
    int code = kExitOk;
    if (ok) {
      Say("[Success] Update firmware complete !!!");
      Say("Search touch device...");
      int now = 0;
      SearchUntil(0, 200, [&](int n) { return (now = n) > 0; });
      out_.Report(ipc::kStatusRecord, Format("Found %d touch devices", now));
      if (index >= ctx_.entries.size() || ctx_.entries[index].kind != kBridgeApplication)
        return Fail(kExitNoApplication, "[Error]Change to application mode failed!");
      // A new Transport for the entry the search has just rebuilt; t was made for the device as it
      // was before the upgrade.
      Transport after(ctx_, ctx_.entries[index]);
      if (!image_.dataFlashSet) {
        Say("Erase Dataflash");
        EraseDataFlash(after);
        ctx_.PumpDelay(100);
      }
      if (ctx_.productionHeld && ctx_.Values().resultWriteIntoFlash != 0)
        WriteProductionRecord(after, true, ctx_.production);
      // The version is asked from the controller directly; without an answer it is shown as zeros.
      const auto fw = after.Query(0x40, 4);
      std::array<uint8_t, 4> v{};
      if (fw) std::copy_n(fw->begin(), 4, v.begin());
      out_.Print(Format("New firmware version: %s\r\n", VersionText(v).c_str()));
      out_.Report(ipc::kStatusRecord, Format("Firmware version : %s\r\n", VersionText(v).c_str()));
    } else {
      code = Fail(kExitProgramming, "[Error] Update firmware failed !!!");
    }
    // Reached after success and after failed programming alike, so the bridge commands are also
    // sent when the update did not work.
    t.Send({0xA1, 0x05});
    t.Send({0xF2, 0x00});
    t.Send({0xF1, 0x00});
    *next = true;
    return code;
  }

 private:
  // Run keeps references only, so the context, arguments and output must outlive it.
  UpgradeContext& ctx_;
  const SilentArguments& args_;
  SilentOutput& out_;
  // Loaded again for each device, because Upgrade calls LoadHex every time.
  hex::FirmLiftImage image_;
};

}  // namespace

// The Run exists for this one call; what remains afterwards is the context with its entries and
// any production record held.
int RunSilent(UpgradeContext& context, const SilentArguments& args, SilentOutput& out) {
  Run run(context, args, out);
  return run.Execute();
}

}  // namespace tavrin::firmlift
