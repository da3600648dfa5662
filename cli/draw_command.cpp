/*
 * Turns a stretch of live touch input into a PNG. The options are checked first, then the settings
 * give the canvas configuration, and a LinkSession connects to the device. The session's touch
 * path holds a plain pointer to the canvas and draws into it while the event loop is pumped. When
 * time runs out or the stop flag is set, the timers go, the session disconnects, and the picture
 * is encoded and written. The canvas pointer has to be set before Connect and cleared before this
 * function returns.
 */
#include "cli/draw_command.h"

#include "cli/exit_codes.h"

#include <QBuffer>
#include <QByteArray>

#include "link/session.h"
#include "link/team_member.h"
#include "link/ui_sink.h"
#include "platform/fs/atomic_file.h"
#include "platform/paths/paths.h"
#include "settings/canvas_rule.h"
#include "settings/settings_store.h"
#include "touchbench/drawing/draw_canvas.h"

namespace tavrin::cli {

int RunDrawCommand(const DrawCommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out,
                   std::ostream& err) {
  std::optional<drawing::DrawStyle> style;
  if (o.style == "line") style = drawing::DrawStyle::Line;
  else if (o.style == "ball") style = drawing::DrawStyle::Ball;
  else if (o.style == "regression") style = drawing::DrawStyle::Regression;
  else if (!o.style.empty()) {
    err << "tavrin draw: --style is line, ball or regression, not \"" << o.style << "\"\n";
    return 2;
  }
  if (o.out.empty() || o.seconds < 0) {
    err << "tavrin draw: give --out <file.png> and a number of seconds of at least 0\n";
    return 2;
  }
  if (const std::string why = CheckBusClock(bus, loop.Time()); !why.empty()) {
    err << "tavrin draw: " << why << "\n";
    return 2;
  }
  settings::SettingsStore settings(o.settings ? *o.settings : ProgramFolder() / settings::kFileName,
                                   std::nullopt);
  settings.Load();
  // The size rule as on a 1920 × 1080 screen; a "User Defined" canvas keeps its own size.
  settings::ScreenSize screen{1920, 1080};
  // std::atoi gives 0 for text that is no number, so std::max then keeps 1920 × 1080. With canvasH
  // "2560" and canvasV "1000" the screen becomes 2560 × 1080.
  if (settings.Values().canvasSizeSelect == settings::kUserDefined) {
    screen.width = std::max(screen.width, std::atoi(settings.Values().canvasH.c_str()));
    screen.height = std::max(screen.height, std::atoi(settings.Values().canvasV.c_str()));
  }
  drawing::CanvasConfig config = drawing::ConfigFromSettings(settings.Values(), screen);
  if (style) config.style = *style;

  link::RecordingSink quiet;  // the start-up lines are not what this is for
  link::LinkSession session(bus, loop, quiet, settings, link::LoadOverrideSettings(), o.team,
                            link::MainCaption(link::ProgramVersion()));
  drawing::DrawCanvas canvas;
  // canvas is declared after session and so is destroyed first. Both ways out from here clear the
  // pointer, or the session would be left holding a dead object.
  session.Touch().canvas = &canvas;
  if (const auto c = session.Connect(); c != link::LinkSession::Outcome::Connected) {
    session.Touch().canvas = nullptr;
    quiet.PrintTo(err);
    return ExitForConnect(c);
  }
  config.bridge = session.Link().BridgeMode;
  canvas.Configure(config);
  // The result is dropped on purpose: reports counted while connecting must not enter the first
  // rate line.
  session.Touch().TakeReportCount();
  session.Flags().DrawingActive = true;
  const bool polling = settings.Current().sampleRate > 0;
  const TimerId rate = loop.AddTimer(1000, [&] {
    const uint32_t n = session.Touch().TakeReportCount();
    // As on TouchBench's canvas: the rate line with the "Report Rate" switch in Interrupt Mode.
    if (settings.Current().switches[settings::kRate] && !polling)
      canvas.DrawReportRate(link::ReportRateText(n, o.team, true, session.Link().BridgeMode, polling),
                            session.Info().Snapshot().maxPoints);
  });
  // A signal ends the drawing early; the canvas so far is still written.
  const TimerId watch = loop.AddTimer(50, [] {});
  // The empty 50 ms timer gives the loop regular wake-ups, so this flag is looked at even when no
  // report arrives.
  const auto stopped = [&] { return o.stop && o.stop->load(); };
  // The cap keeps the conversion to int in range: 3 seconds give 3000 ms, 2000000 seconds would
  // give 2e9 and are held at 1e9.
  loop.PumpUntil(stopped, int(std::min(o.seconds * 1000.0, 1e9)));
  loop.RemoveTimer(watch);
  loop.RemoveTimer(rate);
  session.Flags().DrawingActive = false;
  session.Disconnect();
  session.Touch().canvas = nullptr;
  const QImage image = canvas.Image();
  // Encoded in memory, then written by the one file writer (never through a planted link).
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  std::string why = o.out.string() + ": the picture could not be encoded";
  // If encoding fails, || skips the write and why keeps the text set above; otherwise the writer
  // gets &why for its own reason.
  if (!image.save(&buffer, "PNG") || !WriteFileAtomically(o.out, std::string_view(png.constData(), size_t(png.size())), &why)) {
    err << "tavrin draw: cannot write " << why << "\n";
    return kExitBadFile;
  }
  out << "wrote " << o.out.string() << " (" << image.width() << " x " << image.height() << "), "
      << canvas.Draws() << " reports drawn\n";
  if (stopped()) {
    err << "tavrin draw: interrupted; the drawing so far was written\n";
    return kExitInterrupted;
  }
  return 0;
}

}  // namespace tavrin::cli
