/*
 * Carries out four jobs around capacitance data: replaying a record file through the analysis,
 * capturing live frames, dumping the controller's registers and stepping a player through a
 * record. The jobs share helpers but no state. Replay and live capture feed the same kind of
 * FrameAnalysis and print through the same function, so their frame lines agree in form. The two
 * jobs that need a device connect with the same fallback between interfaces, and once connected
 * they disconnect before they return.
 */
#include "cli/cdc_command.h"

#include <unistd.h>

#include <array>
#include <cctype>
#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"

#include <cstdio>
#include <ostream>

#include "capview2/acquisition.h"
#include "capview2/analysis.h"
#include "capview2/cdc_settings.h"
#include "capview2/mapping_file.h"
#include "capview2/player.h"
#include "capview2/register_dump.h"
#include "platform/fs/atomic_file.h"
#include "capview2/record_reader.h"
#include "capview2/record_writer.h"
#include "link/override_file.h"
#include "link/team_member.h"
#include "platform/paths/paths.h"

namespace tavrin::cli {

using namespace tavrin::capview2;

namespace {

// An item's text as a name is compared: letters (lower case) and digits only.
std::string ItemKey(const std::string& text) {
  // Spelling variants meet on one key: All_Node_Data and "all node data" both become allnodedata.
  std::string key;
  for (unsigned char c : text)
    if (std::isalnum(c)) key += char(std::tolower(c));
  return key;
}

// Matching is exact and case-sensitive; an unknown word gives nothing, which the callers turn into
// status 2.
std::optional<OptionFunction> ParseOption(const std::string& s) {
  if (s == "none") return OptionFunction::None;
  if (s == "max") return OptionFunction::Max;
  if (s == "min") return OptionFunction::Min;
  if (s == "delta") return OptionFunction::Delta;
  if (s == "signal") return OptionFunction::Signal;
  return std::nullopt;
}

std::tm Now() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// The store counts from 1 on both axes. Cells beyond the frame's own size are not touched here, so
// they keep what they held before.
void Load(FrameStore& store, const RecordFrame& f) {
  for (int x = 1; x <= f.columns; ++x)
    for (int y = 1; y <= f.rows; ++y) At(store.NodeFrame, x, y) = f.Node(x, y);
  // The record's self lines count from 0, hence the shift: selfX[0] lands in SelfLineX[1].
  for (size_t i = 0; i < f.selfX.size(); ++i) store.SelfLineX[i + 1] = f.selfX[i];
  for (size_t i = 0; i < f.selfY.size(); ++i) store.SelfLineY[i + 1] = f.selfY[i];
  store.FrameTime = f.time;
}

// Stops at the first negative value. An unreadable frame ends the scan with false; the replay loop
// meets the same frame later and reports it.
bool AnyNegative(const RecordFile& file) {
  for (int k = 1; k <= file.FrameCount(); ++k) {
    auto f = file.Frame(k);
    if (!f) return false;
    for (int32_t v : f->nodes) if (v < 0) return true;
    for (int32_t v : f->selfX) if (v < 0) return true;
    for (int32_t v : f->selfY) if (v < 0) return true;
  }
  return false;
}

// The lines both analyze and capture print for a frame.
void PrintFrame(std::ostream& out, int no, const FrameStatistics& s, const FrameAnalysis& analysis, bool snr) {
  const auto labels = StatisticsLabels(s);
  out << "frame " << no << ": ";
  for (size_t i = 0; i < labels.size(); ++i) out << (i ? "  " : "") << labels[i];
  out << "\n";
  if (snr) {
    char line[160];
    std::snprintf(line, sizeof line, "frame %d: SNR mutual %.1f dB, self X %.1f dB, self Y %.1f dB", no,
                  analysis.Snr(SnrKind::Mutual), analysis.Snr(SnrKind::SelfX), analysis.Snr(SnrKind::SelfY));
    out << line << "\n";
  }
}

std::string Caption() {
  const auto v = link::ProgramVersion();
  return CapViewCaption(v.major, v.minor, v.release, v.build);
}

// A message box as the command prints it; the failure's exit status.
int PrintBox(std::ostream& out, const std::string& caption, const std::string& text) {
  // The constant 1 lets callers return the box directly; those with another exit status ignore it.
  out << "box: " << caption << ": " << text << "\n";
  return 1;
}

// Connects as the program does: the interface of the settings, or the other kind when only
// that one is present. On a failure *failure is the text to show.
std::unique_ptr<CdcSession> Connect(HidBus& bus, EventLoop& loop, const CdcSettings& settings,
                                    const link::OverrideSettings& overrides, std::string* failure,
                                    std::ostream* warn = nullptr, int* status = nullptr) {
  auto session = std::make_unique<CdcSession>(bus, loop, settings, overrides.vid, uint8_t(overrides.reportId));
  bool usb = settings.usb;
  // With neither kind present the configured one is still tried, so the failure text belongs to
  // it.
  if (!session->DevicePresent(usb) && session->DevicePresent(!usb)) usb = !usb;
  if (!session->Connect(usb)) {
    const std::string text = session->ErrorMessage();
    *failure = text.empty() ? kConnectFailed : text;
    if (status) *status = session->Refused() ? kExitRefused : kExitNoDevice;
    return nullptr;
  }
  if (warn && session->Info().PanelClamped()) *warn << "tavrin cdc: " << PanelClampedText(session->Info()) << "\n";
  return session;
}

}  // namespace

// Replays the file frame by frame through one analysis object, because references and extremes
// build up from frame to frame. A broken frame ends the run with kExitBadFile after the frames
// before it have been printed.
int RunCdcAnalyze(const CdcAnalyzeOptions& o, std::ostream& out, std::ostream& err) {
  const auto option = ParseOption(o.option);
  if (!option) {
    err << "tavrin cdc analyze: --option takes none, max, min, delta or signal\n";
    return 2;
  }
  const auto file = RecordFile::Open(o.file);
  if (!file) {
    err << kFileFormatError << "\n";
    return kExitBadFile;
  }
  AcquisitionShape shape = file->Shape();
  // For these families signedness is judged from the data: a single negative value makes the whole
  // replay signed. This has to be settled before StartStatistics receives the shape.
  if (shape.Family13Range()) shape.signedData = AnyNegative(*file);
  const CdcSettings settings =
      LoadCdcSettings(o.settings ? *o.settings : ProgramFolder() / "TouchBenchPara.ini");

  auto analysis = std::make_unique<FrameAnalysis>();
  analysis->StartStatistics(shape, settings.analysis);
  // The bridge's captures fold every frame into the per-node extremes; kernel classes 7 and 8
  // always capture, and only they offer these two data types on families 8 and 9.
  const std::string sensing = file->SensingText();
  const bool capture = o.bridgeCapture || ((file->Family() == 8 || file->Family() == 9) &&
                                           (sensing == "Open_Test" || sensing == "All_Node_Data"));

  RecordWriter recorder;
  if (o.recordDir) {
    RecordHeader header;
    header.title = Caption();
    header.sensingText = file->SensingText();
    header.dataFormatText = file->DataFormatText();
    header.dataTypeText = file->DataTypeText();
    header.family = file->Family();
    header.panelX = file->PanelX();
    header.panelY = file->PanelY();
    header.wide = file->Wide();
    if (auto e = recorder.Start(*o.recordDir, o.localTime ? o.localTime() : Now(), header)) {
      err << *e << "\n";
      return kExitBadFile;
    }
  }

  for (int k = 1; k <= file->FrameCount(); ++k) {
    const auto frame = file->Frame(k);
    if (!frame) {
      err << kFileFormatError << " (frame " << k << ")\n";
      return kExitBadFile;
    }
    Load(analysis->Store(), *frame);
    if (capture) analysis->FoldNodeExtremes();
    // The order counts: the store must hold the frame before anything reads it, and frame 1
    // becomes the reference before UpdateReferences and the statistics run.
    if (k == 1) analysis->TakeFirstFrameAsReference();
    analysis->UpdateReferences();
    const FrameStatistics s = analysis->ComputeFrameStatistics(*option);
    // This prints the number the record gives the frame, while the error above names the position
    // k; the two differ in a record that does not begin at 1.
    PrintFrame(out, frame->no, s, *analysis, o.snr);
    if (auto e = recorder.WriteRecordFrame(*analysis, s, *option)) {
      err << *e << "\n";
      return 1;
    }
  }
  recorder.Stop();
  for (const auto& f : recorder.Files()) out << "recorded " << f.string() << "\n";
  return 0;
}

namespace {
int Capture(const CdcCaptureOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err,
            nlohmann::json* summary);
}  // namespace

int RunCdcCapture(const CdcCaptureOptions& o, HidBus& bus, EventLoop& loop, std::ostream& realOut,
                  std::ostream& err) {
  if (!o.json) return Capture(o, bus, loop, realOut, err, nullptr);
  // --json: the lines on standard error, one summary object on standard output.
  nlohmann::json summary;
  summary["command"] = "cdc capture";
  summary["frames"] = nlohmann::json::array();
  // Both streams are the error stream, which leaves standard output to the one JSON object. Early
  // returns come back here too, so a refused option still yields an object with its status.
  const int code = Capture(o, bus, loop, err, err, &summary);
  summary["exitStatus"] = code;
  summary["result"] = code == 0 ? "success" : code == kExitInterrupted ? "interrupted" : "failed";
  // Replacing invalid UTF-8 keeps dump from throwing on paths or messages in another encoding; the
  // indent of -1 gives a single line.
  realOut << summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  return code;
}

namespace {

int Capture(const CdcCaptureOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err,
            nlohmann::json* summary) {
  const auto option = ParseOption(o.option);
  if (!option || o.frames < 1) {
    err << "tavrin cdc capture: --option takes none, max, min, delta or signal; --frames at least 1\n";
    return 2;
  }
  const CdcSettings settings =
      LoadCdcSettings(o.settings ? *o.settings : ProgramFolder() / "TouchBenchPara.ini");
  const auto overrides = link::LoadOverrideSettings();
  const std::string domain = link::JoinedDomain();
  bool internalMode = o.team;
  // Empty entries are skipped, since one would equal an empty domain string and switch internal
  // mode on.
  for (const auto& d : overrides.internalDomains) internalMode = internalMode || (!d.empty() && d == domain);
  const std::string caption = Caption();
  // A failure's box goes to standard error: standard output holds the results only.
  auto box = [&](const std::string& text) { return PrintBox(err, caption, text); };

  std::string failed;
  int status = kExitNoDevice;
  auto connected = Connect(bus, loop, settings, overrides, &failed, &err, &status);
  if (!connected) {
    if (summary) (*summary)["message"] = failed;
    box(failed);
    return status;
  }
  CdcSession& session = *connected;
  const auto& info = session.Info();
  const DataTypeList list = BuildDataTypeList(info, session.Capabilities(), internalMode);
  AcquisitionChoice choice;
  choice.sensingItem = o.type.value_or(list.initial >= 0 ? list.initial : 1);
  choice.dataFormatItem = o.format.value_or(0);
  choice.dataTypeItem = o.cdcType.value_or(0);
  // Items named: looked up among what this controller offers (a name not there is item -1,
  // refused below with the list).
  const auto byName = [](const std::string& name, const std::vector<std::string>& items) {
    for (size_t i = 0; i < items.size(); ++i)
      if (ItemKey(items[i]) == ItemKey(name)) return int(i);
    return -1;
  };
  // A name, when given, replaces the number set above.
  if (o.typeName) choice.sensingItem = byName(*o.typeName, list.items);
  if (o.formatName) {
    choice.dataFormatItem = byName(*o.formatName, {std::begin(kDataFormatItems), std::end(kDataFormatItems)});
  }
  if (o.cdcTypeName) choice.dataTypeItem = byName(*o.cdcTypeName, {std::begin(kDataTypeItems), std::end(kDataTypeItems)});
  choice.option = *option;
  const int item = choice.sensingItem;
  // The range tests come first so that enabled, and further down the item tables, are indexed with
  // valid numbers.
  if (item < 0 || size_t(item) >= list.items.size() || !list.enabled[size_t(item)] || choice.dataFormatItem < 0 ||
      choice.dataFormatItem > 1 || choice.dataTypeItem < 0 || choice.dataTypeItem > 1) {
    err << "tavrin cdc capture: this controller offers";
    // Disabled items are left out but keep their number, so the printed numbers may have gaps and
    // can be passed to --type as they are.
    for (size_t i = 0; i < list.items.size(); ++i)
      if (list.enabled[i]) err << " " << i << " \"" << list.items[i] << "\"";
    err << "; --type takes the number or the name, --format 0 or normal, 1 or 8bits, --cdc-type 0 or cdc, 1 or bg-cdc\n";
    session.Disconnect();
    return 2;
  }
  choice.sensingText = list.items[size_t(item)];
  choice.dataFormatText = kDataFormatItems[choice.dataFormatItem];
  choice.dataTypeText = kDataTypeItems[choice.dataTypeItem];

  auto analysis = std::make_unique<FrameAnalysis>();
  Acquisition acquisition(session, *analysis, settings, internalMode);
  if (o.mapping) {
    // As the "Mapping" group loads it: a file that fails any check is refused.
    const auto text = ReadWholeFile(*o.mapping, size_t(1) << 20);
    // An unreadable file and a malformed one end in the same message. The mapping is read after
    // connecting because the parser is given the controller's channel counts.
    auto mapping = text ? ParseMapping(*text, info.xChannels, info.yChannels) : std::nullopt;
    if (!mapping) {
      session.Disconnect();
      return box(kMappingFormatError);
    }
    acquisition.SetMapping(std::move(mapping));
  }
  std::optional<std::string> recordError;
  bool interrupted = false;
  // Recording begins once the acquisition has started. An error is kept and the acquisition
  // stopped; the error is reported after Start returns.
  acquisition.onStarted = [&] {
    // As the Record button: only the all-node data types record.
    if (o.recordDir && choice.sensingItem >= 1 && choice.sensingItem <= 7)
      recordError = acquisition.StartRecording(*o.recordDir, o.localTime ? o.localTime() : Now(), caption);
    if (recordError) acquisition.Stop();
  };
  acquisition.onRecordError = [&](const std::string& e) {
    recordError = e;
    acquisition.Stop();
  };
  if (summary) {
    (*summary)["sensingMethod"] = list.items[size_t(choice.sensingItem)];
    (*summary)["dataFormat"] = kDataFormatItems[choice.dataFormatItem];
    (*summary)["channels"] = {info.xChannels, info.yChannels};
  }
  // Prints first and looks at the stop flag afterwards, so the frame during which a signal came
  // still appears in the output and in the summary.
  acquisition.onFrame = [&](int no, const FrameStatistics& s) {
    PrintFrame(out, no, s, *analysis, o.snr);
    if (o.stop && o.stop->load()) {
      interrupted = true;
      acquisition.Stop();
    }
    if (summary) {
      nlohmann::json f = {{"frame", no},           {"maximum", s.maximum},   {"minimum", s.minimum},
                          {"maxMinusMin", s.maxMinusMin}, {"maxOverMin", s.maxOverMin}, {"average", s.average},
                          {"standardDeviation", s.standardDeviation}, {"uniformity", s.uniformity}};
      if (o.snr) f["snrMutualDb"] = analysis->Snr(SnrKind::Mutual);
      (*summary)["frames"].push_back(f);
    }
    if (no >= o.frames) acquisition.Stop();
  };
  // Line data (trace loading, micro short): the lines of each pass.
  acquisition.onLines = [&](int pass) {
    const LineData& l = acquisition.Lines();
    // Entries count from 1 and are joined by commas after the name: three values 4, 5 and 6 print
    // as X 4,5,6.
    auto line = [&](const char* name, const Line& v, int n) {
      out << "  " << name;
      for (int i = 1; i <= n; ++i) out << (i == 1 ? " " : ",") << v[size_t(i)];
    };
    out << "lines " << pass << ":";
    line("X", l.x, l.lengthX);
    line("Y", l.y, l.lengthY);
    if (l.microShort) {
      line("X2", l.secondX, l.lengthX);
      line("Y2", l.secondY, l.lengthY);
    }
    if (l.keyCount) line("K", l.keys, l.keyCount);
    out << "\n";
    if (o.stop && o.stop->load()) {
      interrupted = true;
      acquisition.Stop();
    }
    if (pass >= o.frames) acquisition.Stop();
  };
  std::vector<std::filesystem::path> files;
  // The callbacks above run inside this call, and the code after it treats the capture as over.
  // Stopping from a callback is what ends it once enough frames are in.
  const std::string failure = acquisition.Start(choice);
  // Catches a signal that came after the last callback looked; the run then counts as interrupted
  // even with all frames taken.
  if (o.stop && o.stop->load()) interrupted = true;
  files = acquisition.Recorder().Files();
  session.Disconnect();
  if (summary) {
    (*summary)["recorded"] = nlohmann::json::array();
    for (const auto& f : files) (*summary)["recorded"].push_back(f.string());
    // A failure of the acquisition outranks a recording error, here and in the exit status below.
    if (!failure.empty() || recordError) (*summary)["message"] = !failure.empty() ? failure : *recordError;
  }
  if (!failure.empty()) return box(failure);
  if (recordError) {
    box(*recordError);
    return kExitBadFile;
  }
  // Reached without an error, so files of a failed run are listed in the JSON summary but not
  // here.
  for (const auto& f : files) out << "recorded " << f.string() << "\n";
  if (interrupted) {
    // Stopped at a frame's end, as the Stop button stops: the controller is back in normal mode.
    err << "tavrin cdc capture: interrupted; stopped after the last whole frame\n";
    return kExitInterrupted;
  }
  return 0;
}

}  // namespace

// Refuses a bad target first, then reads, disconnects, prints and saves. Unless the run was
// interrupted, a result that is not ok is still printed and saved: r.ok decides just the closing
// box and the status.
int RunCdcDump(const CdcDumpOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err) {
  const std::string name = o.out.filename().string();
  // A path of just .rtf is refused as well, because std::filesystem takes a name with a single
  // leading dot as all stem and no extension.
  if (name.empty() || o.out.extension() != ".rtf") {
    err << "tavrin cdc dump: --out names the files: DIR/NAME.rtf\n";
    return 2;
  }
  const std::filesystem::path folder = o.out.has_parent_path() ? o.out.parent_path() : std::filesystem::path(".");
  // The folder is looked at before the device is read (all of its registers take a while).
  {
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec)) {
      err << "tavrin cdc dump: no folder " << folder.string() << " for the dump\n";
      return kExitBadFile;
    }
    if (::access(folder.c_str(), W_OK) != 0) {
      err << "tavrin cdc dump: cannot write into " << folder.string() << "\n";
      return kExitBadFile;
    }
  }
  if (!o.force) {
    std::error_code ec;
    // These are the names printed as saved at the end; one existing file among them is enough to
    // refuse the run.
    for (const auto& f : DumpFiles(folder, name))
      if (std::filesystem::exists(f, ec)) {
        err << "tavrin cdc dump: " << f.string() << " exists (--force overwrites)\n";
        return 2;
      }
  }
  const CdcSettings settings =
      LoadCdcSettings(o.settings ? *o.settings : ProgramFolder() / "TouchBenchPara.ini");
  const auto overrides = link::LoadOverrideSettings();
  const std::string caption = Caption();
  // A failure's box goes to standard error: standard output holds the results only.
  auto box = [&](const std::string& text) { return PrintBox(err, caption, text); };
  std::string failed;
  int status = kExitNoDevice;
  auto connected = Connect(bus, loop, settings, overrides, &failed, nullptr, &status);
  if (!connected) {
    box(failed);
    return status;
  }
  CdcSession& session = *connected;
  AcquisitionChoice choice;
  choice.sensingItem = o.type.value_or(2);
  choice.dataFormatItem = o.format.value_or(0);
  choice.singleDrive = o.singleDrive;
  // Progress on standard error: the three stages read 443 registers each, which takes a while.
  std::array<int, 3> read{};
  const int perStage = RegistersPerStage();
  const auto progress = [&](int box, const DumpLine& l) {
    // Bold lines are not counted as registers, and the box test guards the index into read.
    if (l.bold || box < 0 || box > 2) return;
    const int n = ++read[size_t(box)];
    // With 443 registers a stage reports at 100, 200, 300, 400 and 443.
    if (n % 100 == 0 || n == perStage)
      err << "stage " << box + 1 << " of 3: " << n << " of " << perStage << " registers" << std::endl;
  };
  DumpResult r = RunRegisterDump(session, choice, progress, o.stop);
  session.Disconnect();
  if (r.interrupted) {
    // Nothing is saved: a dump cut short would read as the controller's whole state.
    err << "tavrin cdc dump: interrupted; the controller is back in normal mode, nothing was saved\n";
    return kExitInterrupted;
  }
  for (int i = 0; i < 3; ++i) {
    out << "stage " << i + 1 << "\n";
    for (const DumpLine& l : r.boxes[size_t(i)]) out << (l.bold ? "" : "  ") << l.text << "\n";
  }
  if (auto e = SaveDump(folder, name, r.boxes, true)) {
    err << "tavrin cdc dump: " << *e << "\n";
    return 1;
  }
  for (const auto& f : DumpFiles(folder, name)) out << "saved " << f.string() << "\n";
  if (r.failedReads) out << "failed reads: " << r.failedReads << "\n";
  // The comma discards PrintBox's 1 in favour of 0. Success shows its box on standard output, a
  // failure on standard error with status 1.
  return r.ok ? (PrintBox(out, caption, kReadDataFinish), 0) : box(r.message);
}

// Steps the player without waiting between ticks: intervals are printed, not slept. Playback
// starts if a bound or a step count is given.
int RunCdcPlay(const CdcPlayOptions& o, std::ostream& out, std::ostream& err) {
  const auto file = RecordFile::Open(o.file);
  if (!file) {
    err << kFileFormatError << "\n";
    return kExitBadFile;
  }
  out << "F0 " << file->FirstFrame() << "\nN " << file->FrameCount() << "\n";
  Player player(*file);
  if (o.frame) {
    // The option is a position in the record from 1 to the frame count; the title then shows the
    // frame's own number. A position outside that range is a usage error, an unreadable frame
    // inside it a bad file.
    const auto frame = *o.frame >= 1 && *o.frame <= file->FrameCount() ? file->Frame(*o.frame)
                                                                        : std::nullopt;
    if (!frame) {
      const bool inRange = *o.frame >= 1 && *o.frame <= file->FrameCount();
      err << (inRange ? kFileFormatError : kDataInputError) << "\n";
      return inRange ? kExitBadFile : kExitUsage;
    }
    out << FrameTitle(frame->no, frame->time, false) << "\n";
  }
  if (!o.from && !o.to && o.steps == 0) return 0;
  // A bound that is not given keeps the text the player already has.
  if (o.from) player.fromText = *o.from;
  if (o.to) player.toText = *o.to;
  player.repeat = o.repeat;
  if (auto e = player.Play()) {
    // A range the record does not hold, as typed on the command line.
    err << *e << "\n";
    return kExitUsage;
  }
  // The slider's position is turned into the record's own frame number; where there is none, the
  // player's shown frame stands in.
  auto shown = [&] { return file->FrameNumber(player.Slider()).value_or(player.ShownFrame()); };
  out << "play: frame " << shown() << " interval " << player.IntervalMs() << "\n";
  // The loop ends after the asked ticks or as soon as the player stops itself; that last tick is
  // printed as stopped.
  for (int i = 1; i <= o.steps && player.Playing(); ++i) {
    player.Tick();
    out << "tick " << i << ": frame " << shown();
    if (player.Playing())
      out << " interval " << player.IntervalMs() << "\n";
    else
      out << " stopped\n";
  }
  return 0;
}

}  // namespace tavrin::cli
