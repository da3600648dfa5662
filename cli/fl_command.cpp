/*
 * Finds touch controllers and programs one of them, for a person at a terminal or a script reading
 * JSON. Both commands fill an UpgradeContext through SearchDevices, and its entries list is what
 * an index refers to. A programming run goes from RunFlProgram, which owns the JSON document, to
 * ProgramFile, which loads the image, picks the entry and keeps the upgrade history, and on to
 * ProgramFound, which switches modes and writes. The order matters: the image is checked before a
 * device is searched for, and the history record is begun before the controller is touched. Later
 * searches renew the list, so code here works on copies of an entry.
 */
#include "cli/fl_command.h"

#include "cli/exit_codes.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>

#include "firmlift/ice.h"
#include "firmlift/procedures.h"
#include "firmlift/search.h"
#include "firmlift/silent_run.h"
#include "firmlift/texts.h"
#include "link/override_file.h"
#include "platform/hid/maker_ids.h"
#include "platform/paths/upgrade_history.h"
#include "platform/process/interrupts.h"

namespace tavrin::cli {

using namespace tavrin::firmlift;

namespace {

const char* KindName(int kind) {
  switch (kind) {
    case kUsbSilent: return "USB, no answer";
    case kAdapterUnknown: return "I2C adapter, unknown mode";
    case kUsbApplication: return "USB, application";
    case kUsbBootloader: return "USB, bootloader";
    case kBridgeApplication: return "bridge, application";
    case kBridgeBootloader: return "bridge, bootloader";
    case kBridgeSilent: return "bridge, no controller";
    case kAdapterApplication: return "I2C adapter, application";
    case kAdapterBootloader: return "I2C adapter, bootloader";
    default: return "?";
  }
}

// The casts keep the low bits only: a vid of 0x12345 would become 0x2345.
OverrideValues Overrides() {
  const link::OverrideSettings s = link::LoadOverrideSettings();
  OverrideValues v;
  v.vid = uint16_t(s.vid);
  v.reportId = uint8_t(s.reportId);
  v.resultWriteIntoFlash = s.resultWriteIntoFlash;
  return v;
}

// Progress rewrites one line on a terminal; into a file or a pipe it is a line at each tenth, so
// what reads it gets whole lines as they come.
class ConsoleSink final : public UpgradeSink {
 public:
  ConsoleSink(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}
  void Progress(int percent) override {
    // Given in tenths of a percent, 42 % as 420, and on every call, also those that print nothing
    // below.
    interrupts::Progress(percent * 10);
    char buf[32];
    if (terminal_) {
      std::snprintf(buf, sizeof buf, "Complete %d %%\r", percent);
    } else {
      // Integer division picks the tenth: 37 gives 3 and prints only if 3 was not reached yet.
      // Values from 0 to 9 print nothing, because shownTenth_ starts at 0, and a value that falls
      // back prints nothing either.
      if (percent / 10 <= shownTenth_) return;
      shownTenth_ = percent / 10;
      std::snprintf(buf, sizeof buf, "Complete %d %%\n", percent);
    }
    out_ << buf << std::flush;
  }
  void Line(const std::string& text) override {
    out_ << text;
    if (text.empty() || text.back() != '\n') out_ << "\n";
    out_.flush();
  }
  void Finished(bool ok) override { out_ << (ok ? "Complete 100%\n" : "Error\n"); }

 private:
  std::ostream& out_;
  bool terminal_;
  int shownTenth_ = 0;
};

// Vendor, product and report IDs stay JSON numbers, while protocol and controller type become
// text; a type of 0x12 reads "0012".
nlohmann::json EntryJson(const DeviceEntry& e) {
  char protocol[16], type[8];
  std::snprintf(protocol, sizeof protocol, "%u.%u.%u", e.protocol[0], e.protocol[1], e.protocol[2]);
  std::snprintf(type, sizeof type, "%04X", e.ControllerType());
  return {{"kind", KindName(e.kind)},      {"vendorId", e.vendorId},  {"productId", e.productId},
          {"reportId", e.reportId},        {"protocol", protocol},    {"controllerType", type},
          {"firmware", VersionText(e.firmware)}, {"path", e.path}};
}

// The number at the start of each line is the one FlOptions::index expects. Lines are cut at 255
// characters, which a long path at the end can reach.
void PrintEntries(const UpgradeContext& ctx, std::ostream& out) {
  char line[256];
  for (size_t i = 0; i < ctx.entries.size(); ++i) {
    const DeviceEntry& e = ctx.entries[i];
    std::snprintf(line, sizeof line,
                  "%zu  kind %d (%s)  VID 0x%04X  PID 0x%04X  report ID %u  protocol %u.%u.%u  "
                  "type %04X  firmware %s  %s",
                  i, e.kind, KindName(e.kind), e.vendorId, e.productId, e.reportId, e.protocol[0],
                  e.protocol[1], e.protocol[2], e.ControllerType(), VersionText(e.firmware).c_str(),
                  e.path.c_str());
    out << line << "\n";
  }
}

// Searches every `everyMs` up to 21 times until the entry at `index` has `kind`.
bool WaitForKind(UpgradeContext& ctx, size_t index, int kind, int firstWaitMs, int everyMs) {
  ctx.PumpDelay(firstWaitMs);
  for (int i = 0; i < 21; ++i) {
    // The count is tested before the entry is read, since a device that is changing mode can be
    // absent from a search. With waits of 1500 and 500 ms the pauses add up to at most 1500 + 21 ×
    // 500 = 12000 ms, search time not included.
    if (SearchDevices(ctx) > int(index) && ctx.entries[index].kind == kind) return true;
    ctx.PumpDelay(everyMs);
  }
  return false;
}

int ProgramFound(UpgradeContext& ctx, size_t index, DeviceEntry e, const hex::FirmLiftImage& image,
                 ConsoleSink& sink, std::ostream& out, std::ostream& err);
int ProgramFile(const FlOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err,
                std::optional<UpgradeRecord>* summary, std::string* failedStage);

}  // namespace

// Finding nothing is no failure: the exit status is still 0, with a count of 0 or an empty array.
int RunFlSearch(const FlOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err) {
  std::string error;
  UpgradeContext ctx(bus, loop, Overrides(), ChooseI2cAdapter(&error));
  // The adapter TAVRIN_I2C_ADAPTER names but that cannot be used: said, then the search goes on.
  if (!error.empty()) err << "tavrin fl-search: " << error << "\n";
  // SearchDevices receives nothing but the context, so the addresses have to be in it before the
  // call.
  ctx.i2cAddress1 = o.address1;
  ctx.i2cAddress2 = o.address2;
  const int n = SearchDevices(ctx);
  if (o.json) {
    nlohmann::json list = nlohmann::json::array();
    for (const DeviceEntry& e : ctx.entries) list.push_back(EntryJson(e));
    // The replace handler puts U+FFFD for bytes that are not UTF-8, for example in a path; the
    // default handler would throw and leave the reader without a document.
    out << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
    return 0;
  }
  out << "Found " << n << " touch devices\n";
  PrintEntries(ctx, out);
  return 0;
}

int RunFlProgram(const FlOptions& o, HidBus& bus, EventLoop& loop, std::ostream& realOut, std::ostream& err) {
  // With --json the lines go to standard error and standard output holds the one object.
  std::ostream& out = o.json ? err : realOut;
  std::optional<UpgradeRecord> summary;
  nlohmann::json j;
  j["command"] = "fl-program";
  j["file"] = o.hexFile;
  const std::string sum = FileSha256(o.hexFile);
  j["sha256"] = sum.empty() ? nlohmann::json(nullptr) : nlohmann::json(sum);
  // An interrupt before the write ends the program at once: its reader still gets the document.
  static std::string early;
  if (o.json) {
    // A copy of j made before the run, so the prepared document has the same command, file and
    // sha256 as the final one and only the outcome is fixed in advance.
    nlohmann::json e = j;
    e["exitStatus"] = kExitInterrupted;
    e["result"] = "interrupted";
    e["failedStage"] = nullptr;
    early = e.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    // This passes a bare pointer into early. Its static storage keeps the text valid even if the
    // process ends while this function is still running.
    interrupts::SetExitDocument(early.c_str());
  }
  std::string failedStage;
  const int code = ProgramFile(o, bus, loop, out, err, &summary, &failedStage);
  // Withdrawn before the final object is printed, so that an interrupt from here on does not add a
  // second document.
  interrupts::SetExitDocument(nullptr);
  if (o.json) {
    j["exitStatus"] = code;
    j["result"] = code == 0 ? "success" : code == kExitInterrupted ? "interrupted" : "failed";
    j["failedStage"] = failedStage.empty() ? nlohmann::json(nullptr) : nlohmann::json(failedStage);
    // ProgramFile sets summary only once a device was chosen. After a bad file or an empty search
    // these keys are absent, whereas a value unknown after that point is null.
    if (summary) {
      j["device"] = summary->device;
      j["productId"] = summary->productId ? nlohmann::json(*summary->productId) : nlohmann::json(nullptr);
      j["versionBefore"] = summary->versionBefore.empty() ? nlohmann::json(nullptr) : nlohmann::json(summary->versionBefore);
      j["versionAfter"] = summary->versionAfter.empty() ? nlohmann::json(nullptr) : nlohmann::json(summary->versionAfter);
      j["durationMs"] = summary->durationMs;
    }
    realOut << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  return code;
}

namespace {

int ProgramFile(const FlOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err,
                std::optional<UpgradeRecord>* summary, std::string* failedStage) {
  struct ErrSink : hex::MessageSink {
    explicit ErrSink(std::ostream& e) : e_(e) {}
    void Message(const std::string& m) override { e_ << m << "\n"; }
    std::ostream& e_;
  } hexSink(err);
  hex::FirmLiftImage image;
  // Done before any device is looked for, so an unreadable or empty file leaves every controller
  // as it was.
  if (!hex::LoadFirmLiftHex(o.hexFile, image, hexSink, hex::MessageTarget::Console) || !image.HasData()) {
    err << "Parsing Hex file failed\n[Error] Rerun this tool and select the correct Hex file !!!\n";
    *failedStage = "load file";
    return kExitBadFile;
  }
  std::string error;
  UpgradeContext ctx(bus, loop, Overrides(), ChooseI2cAdapter(&error));
  if (!error.empty()) err << "tavrin fl-program: " << error << "\n";
  ctx.i2cAddress1 = o.address1;
  ctx.i2cAddress2 = o.address2;
  out << "Search touch device...\n";
  const int found = SearchDevices(ctx);
  out << "Found " << found << " touch devices\n";
  // This also covers an empty search: with found 0, index 0 is refused. With one device only index
  // 0 passes.
  if (o.index < 0 || o.index >= found) {
    err << "[Error] No touch device !!!\n";
    *failedStage = "search";
    return kExitNoDevice;
  }
  const size_t index = size_t(o.index);
  // A copy, because the searches made during programming renew ctx.entries.
  DeviceEntry e = ctx.entries[index];
  ConsoleSink sink(out, o.terminal);
  // From here to the end an interrupt waits for the write and the return to application mode.
  interrupts::Critical critical(
      "the controller may be in its bootloader without a complete application; program it again before using it");
  UpgradeRecord record;
  record.program = "tavrin";
  record.action = "fl-program";
  record.device = e.path;
  record.productId = e.productId;
  record.versionBefore = VersionText(e.firmware);
  record.file = o.hexFile;
  // Asked before BeginUpgradeRecord, so that the record this run opens cannot be taken for an
  // earlier unfinished one. Neither this warning nor a history that cannot be written stops the
  // programming.
  if (const std::string warning = UnfinishedUpgradeWarning(record.device); !warning.empty())
    err << "tavrin fl-program: warning: " << warning << "\n";
  if (std::string why; !BeginUpgradeRecord(record, &why))
    err << "tavrin fl-program: the upgrade history could not be written: " << why << "\n";
  const int64_t startMs = loop.MillisecondClock();
  const int code = ProgramFound(ctx, index, e, image, sink, out, err);
  // "program" stands for everything that ends in kExitWriteFailed, including a failed switch to or
  // from the bootloader.
  if (code != 0) *failedStage = code == kExitRefused ? "bridge" : code == kExitMismatch ? "image check" : "program";
  // On failure versionAfter stays empty, which RunFlProgram reports as null.
  if (code == 0 && index < ctx.entries.size()) record.versionAfter = VersionText(ctx.entries[index].firmware);
  record.result = code == 0 ? "success" : "failed (exit status " + std::to_string(code) + ")";
  record.durationMs = loop.MillisecondClock() - startMs;
  if (std::string why; !FinishUpgradeRecord(record, &why))
    err << "tavrin fl-program: the upgrade history could not be written: " << why << "\n";
  *summary = record;
  // The write's outcome decides: interrupted only after a good write; a failed write is a failure.
  if (interrupts::Requested() && code == 0) {
    err << "tavrin fl-program: interrupted; the upgrade was finished first\n";
    return kExitInterrupted;
  }
  if (interrupts::Requested())
    err << "tavrin fl-program: interrupted, and the write failed: the controller may be in its bootloader without a "
           "complete application; program it again before using it\n";
  return code;
}


// Takes e by value so that it can be replaced by the bootloader's description midway. Returns 0
// only when the chosen routine succeeded and, outside ICE mode, the controller was seen again as
// an application.
int ProgramFound(UpgradeContext& ctx, size_t index, DeviceEntry e, const hex::FirmLiftImage& image,
                 ConsoleSink& sink, std::ostream& out, std::ostream& err) {
  // Settled once, before e changes: the routine, the kind waited for and the delays further down
  // all depend on it.
  const bool usb = e.kind == kUsbSilent || e.kind == kUsbApplication || e.kind == kUsbBootloader;
  // Controllers without a usable bootloader go to ICE mode, as in FirmLift's silent run.
  if (!usb && NeedsIceMode(e.kernel)) {
    out << "ICE Mode Programming Pocess...\n";
    Transport t(ctx, e);
    const int result = ProgramIce(t, image, sink);
    if (result != kIceSuccess) {
      err << "[Error] Update firmware failed !!!\n";
      // The lookup can give null for a result it has no entry for; that counts as a failed write.
      // The four codes tested below mean the image does not suit the controller. They are
      // firmlift's codes, while the values returned are cli's, hence the qualified names.
      const IceExit* x = IceExitFor(result);
      if (x) err << x->text << "\n";
      return x && (x->code == firmlift::kExitTagMissing || x->code == firmlift::kExitTypeMismatch || x->code == firmlift::kExitIceUnsupported ||
                   x->code == firmlift::kExitRomSize)
                 ? cli::kExitMismatch
                 : cli::kExitWriteFailed;
    }
    out << "[Success] Update firmware complete !!!\n";
    return 0;
  }
  if (e.kind == kUsbApplication) {
    out << "Change to bootloader mode...\n";
    {
      // The inner block ends this transport before WaitForKind starts searching for the same
      // device again.
      Transport t(ctx, e);
      // Protocol 2.3.0 gives 2 × 65536 + 3 × 256 + 0 = 0x020300 and takes the newer switch; 2.2.9
      // gives 0x020209 and takes the legacy one.
      const int number = e.protocol[0] * 65536 + e.protocol[1] * 256 + e.protocol[2];
      if (number < 0x020300 ? !SwitchToBootloaderLegacyUsb(t) : !SwitchToBootloaderUsb(t)) {
        err << "[Error]Change to bootloader mode failed!\n";
        return kExitWriteFailed;
      }
    }
    if (!WaitForKind(ctx, index, kUsbBootloader, 1500, 500)) {
      err << "[Error]Change to bootloader mode failed!\n";
      return kExitWriteFailed;
    }
    out << "Change to bootloader mode successful\n";
    // The old copy still describes the application; the transport and the protocol choice below
    // need the entry just found.
    e = ctx.entries[index];
  } else if (e.kind == kBridgeApplication || e.kind == kAdapterApplication) {
    out << "Change to bootloader mode...\n";
    Transport t(ctx, e);
    // Unlike over USB no search follows; the call gets &e so that it can bring the copy up to date
    // itself.
    if (!SwitchToBootloaderBridge(t, &e)) {
      err << "[Error]Change to bootloader mode failed!\n";
      return kExitWriteFailed;
    }
    out << "Change to bootloader mode successful\n";
  } else if (e.kind != kUsbBootloader && e.kind != kBridgeBootloader && e.kind != kAdapterBootloader) {
    // Left here are the kinds with no answer or an unknown mode. Entries already in a bootloader
    // pass all branches and go straight to the write.
    err << "[Error]Change to bootloader mode failed!\n";
    return kExitRefused;
  }
  Transport t(ctx, e);
  const int p = e.ProtocolNumber();
  bool ok;
  if (usb) {
    // Over USB the protocol number alone decides: 0x103 is legacy, 0x104 to 0x106 go by regions,
    // 0x107 and up use the ROM routine.
    ok = p < 0x104 ? ProgramLegacyUsb(t, image, sink)
         : p <= 0x106 ? ProgramRegionsUsb(t, image, sink)
                      : ProgramRom(t, image, sink);
  } else if (p < 0x104) {
    ok = ProgramLegacyBridge(t, image, sink);
  } else if (p >= 0x107 && p < 0xA00 && e.kernel[0] >= 16 && e.kernel[1] >= 37) {
    // Behind a bridge or adapter the kernel counts too. Protocol 0x107 with kernel bytes 16 and 37
    // comes here; with 16 and 36, or with a protocol of 0xA00 or more, it goes by regions.
    ok = ProgramRom(t, image, sink);
  } else {
    ok = ProgramRegionsBridge(t, image, sink);
  }
  if (!ok) {
    err << "[Error] Update firmware failed !!!\n";
    return kExitWriteFailed;
  }
  out << "Update firmware success\n";
  const int appKind = usb ? kUsbApplication : e.ViaAdapter() ? kAdapterApplication : kBridgeApplication;
  // A good write is not enough: the same index must show the application kind again. The pauses
  // total at most 1500 + 21 × 1000 = 22500 ms over USB and 200 + 21 × 200 = 4400 ms otherwise.
  if (!WaitForKind(ctx, index, appKind, usb ? 1500 : 200, usb ? 1000 : 200)) {
    err << "[Error]Change to application mode failed!\n";
    return kExitWriteFailed;
  }
  const DeviceEntry& now = ctx.entries[index];
  out << "New firmware version: " << VersionText(now.firmware) << "\n";
  out << "[Success] Update firmware complete !!!\n";
  return 0;
}

}  // namespace

}  // namespace tavrin::cli
