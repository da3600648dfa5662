#include "cli/cdc_command.h"

#include <cstdio>
#include <ostream>

#include "capview2/analysis.h"
#include "capview2/cdc_settings.h"
#include "capview2/player.h"
#include "capview2/record_reader.h"
#include "capview2/record_writer.h"
#include "link/team_member.h"
#include "platform/paths/paths.h"

namespace tavrin::cli {

using namespace tavrin::capview2;

namespace {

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

void Load(FrameStore& store, const RecordFrame& f) {
  for (int x = 1; x <= f.columns; ++x)
    for (int y = 1; y <= f.rows; ++y) At(store.NodeFrame, x, y) = f.Node(x, y);
  for (size_t i = 0; i < f.selfX.size(); ++i) store.SelfLineX[i + 1] = f.selfX[i];
  for (size_t i = 0; i < f.selfY.size(); ++i) store.SelfLineY[i + 1] = f.selfY[i];
  store.FrameTime = f.time;
}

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

}  // namespace

int RunCdcAnalyze(const CdcAnalyzeOptions& o, std::ostream& out, std::ostream& err) {
  const auto option = ParseOption(o.option);
  if (!option) {
    err << "tavrin cdc analyze: --option takes none, max, min, delta or signal\n";
    return 2;
  }
  const auto file = RecordFile::Open(o.file);
  if (!file) {
    err << kFileFormatError << "\n";
    return 1;
  }
  AcquisitionShape shape = file->Shape();
  if (shape.Family13Range()) shape.signedData = AnyNegative(*file);
  const CdcSettings settings =
      LoadCdcSettings(o.settings ? *o.settings : ProgramFolder() / "TouchBenchPara.ini");

  auto analysis = std::make_unique<FrameAnalysis>();
  analysis->StartStatistics(shape, settings.analysis);

  RecordWriter recorder;
  if (o.recordDir) {
    const auto v = link::ProgramVersion();
    RecordHeader header;
    header.title = CapViewCaption(v.major, v.minor, v.release, v.build);
    header.sensingText = file->SensingText();
    header.dataFormatText = file->DataFormatText();
    header.dataTypeText = file->DataTypeText();
    header.family = file->Family();
    header.panelX = file->PanelX();
    header.panelY = file->PanelY();
    header.wide = file->Wide();
    if (auto e = recorder.Start(*o.recordDir, o.localTime ? o.localTime() : Now(), header)) {
      err << *e << "\n";
      return 1;
    }
  }

  for (int k = 1; k <= file->FrameCount(); ++k) {
    const auto frame = file->Frame(k);
    if (!frame) {
      err << kFileFormatError << " (frame " << k << ")\n";
      return 1;
    }
    Load(analysis->Store(), *frame);
    if (k == 1) analysis->TakeFirstFrameAsReference();
    analysis->UpdateReferences();
    const FrameStatistics s = analysis->ComputeFrameStatistics(*option);
    const auto labels = StatisticsLabels(s);
    out << "frame " << frame->no << ": ";
    for (size_t i = 0; i < labels.size(); ++i) out << (i ? "  " : "") << labels[i];
    out << "\n";
    if (o.snr) {
      char line[160];
      std::snprintf(line, sizeof line, "frame %d: SNR mutual %.1f dB, self X %.1f dB, self Y %.1f dB",
                    frame->no, analysis->Snr(SnrKind::Mutual), analysis->Snr(SnrKind::SelfX),
                    analysis->Snr(SnrKind::SelfY));
      out << line << "\n";
    }
    if (auto e = recorder.WriteRecordFrame(*analysis, s, *option)) {
      err << *e << "\n";
      return 1;
    }
  }
  recorder.Stop();
  for (const auto& f : recorder.Files()) out << "recorded " << f.string() << "\n";
  return 0;
}

int RunCdcPlay(const CdcPlayOptions& o, std::ostream& out, std::ostream& err) {
  const auto file = RecordFile::Open(o.file);
  if (!file) {
    err << kFileFormatError << "\n";
    return 1;
  }
  out << "F0 " << file->FirstFrame() << "\nN " << file->FrameCount() << "\n";
  Player player(*file);
  if (o.frame) {
    const auto frame = *o.frame >= 1 && *o.frame <= file->FrameCount() ? file->Frame(*o.frame)
                                                                        : std::nullopt;
    if (!frame) {
      err << (*o.frame >= 1 && *o.frame <= file->FrameCount() ? kFileFormatError : kDataInputError)
          << "\n";
      return 1;
    }
    out << FrameTitle(frame->no, frame->time, false) << "\n";
  }
  if (!o.from && !o.to && o.steps == 0) return 0;
  if (o.from) player.fromText = *o.from;
  if (o.to) player.toText = *o.to;
  player.repeat = o.repeat;
  if (auto e = player.Play()) {
    err << *e << "\n";
    return 1;
  }
  auto shown = [&] { return file->FrameNumber(player.Slider()).value_or(player.ShownFrame()); };
  out << "play: frame " << shown() << " interval " << player.IntervalMs() << "\n";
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
