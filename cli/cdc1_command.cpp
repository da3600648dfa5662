/*
 * Runs one capture with the capview1 engine and prints each completed frame or trace cycle as
 * text. Options are checked before the session connects; then callbacks are hung on the engine,
 * which enters test mode, shows its view and starts. From there the event loop drives the run:
 * callbacks count and print, a timer polls for a signal, and the pump ends on a stop, a failure or
 * too many answers without a whole frame. These endings share one clean-up, and the exit status is
 * decided last.
 */
#include "cli/cdc1_command.h"

#include "cli/exit_codes.h"

#include <algorithm>
#include <string>

#include "link/session.h"
#include "link/team_member.h"
#include "link/ui_sink.h"
#include "platform/paths/paths.h"
#include "settings/settings_store.h"
#include "settings/settings_values.h"
#include "touchbench/capview1/cdc1.h"

namespace tavrin::cli {

namespace {

// After a signal, how long the frame being taken may go on before the run stops anyway.
constexpr int64_t kStopGraceMs = 2000;

// Lets the session's report handling reach the engine: a refresh request hands the engine the
// link's current input. It holds references, so the link and the engine must outlive it.
class Refresher final : public link::ReportDecoders {
 public:
  Refresher(link::HidLink& link, capview1::Engine& engine) : link_(link), engine_(engine) {}
  void RefreshCapView() override { engine_.Refresh(link_.Input()); }

 private:
  link::HidLink& link_;
  capview1::Engine& engine_;
};

// Reads at most 128 entries from index 0, whatever n says; 5, 7, 9 with n = 2 gives 5,7.
std::string Joined(const capview1::Line& l, int n) {
  std::string s;
  for (int i = 0; i < n && i < 128; ++i) s += (i ? "," : "") + std::to_string(l[size_t(i)]);
  return s;
}

}  // namespace

int RunCdc1Command(const Cdc1CommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err) {
  using namespace capview1;
  Choice choice;
  // A name's position in its list becomes the enum's value, so the lists must keep the enums'
  // order: x-driven is stored as 1.
  const struct {
    const std::string& given;
    std::initializer_list<const char*> names;
    int* into;
  } enums[] = {{o.method, {"trace", "x-driven", "y-driven"}, reinterpret_cast<int*>(&choice.method)},
               {o.type, {"cdc", "cdc-bg"}, reinterpret_cast<int*>(&choice.type)},
               {o.format, {"normal", "8bits", "11bits"}, reinterpret_cast<int*>(&choice.format)}};
  for (const auto& e : enums) {
    const auto it = std::find(e.names.begin(), e.names.end(), e.given);
    if (it == e.names.end()) {
      err << "tavrin cdc1: \"" << e.given << "\" is not one of";
      for (const char* n : e.names) err << " " << n;
      err << "\n";
      return 2;
    }
    *e.into = int(it - e.names.begin());
  }
  if (o.frames < 1) {
    err << "tavrin cdc1: --frames takes a count from 1\n";
    return 2;
  }
  if (const std::string why = CheckBusClock(bus, loop.Time()); !why.empty()) {
    err << "tavrin cdc1: " << why << "\n";
    return 2;
  }
  settings::SettingsStore settings(o.settings ? *o.settings : ProgramFolder() / settings::kFileName, std::nullopt);
  settings.Load();
  link::StreamSink lines(out, err);
  link::LinkSession session(bus, loop, lines, settings, link::LoadOverrideSettings(), false,
                            link::MainCaption(link::ProgramVersion()));
  if (const auto c = session.Connect(); c != link::LinkSession::Outcome::Connected) return ExitForConnect(c);
  link::HidLink& l = session.Link();
  const link::DeviceInfo info = session.Info().Snapshot();
  Engine engine(l, info.channelsX, info.channelsY);
  Refresher refresher(l, engine);
  session.capView = &refresher;
  std::string failure;
  bool stopped = false;
  // Later failures do not replace the first, which is the one printed.
  engine.onFailure = [&](const std::string& text, bool) {
    if (failure.empty()) failure = text;
  };
  engine.onStopped = [&] { stopped = true; };
  engine.startLink = [&] { return session.StartLink(false); };
  int taken = 0;
  auto done = [&] { return taken >= o.frames; };
  engine.onTraceLine = [&](bool yAxis) {
    // A cycle ends with its Y line (the start's drawing of the initial values is none).
    if (!yAxis || engine.TraceCycles() <= taken) return;
    ++taken;
    out << "frame " << taken << "\n";
    out << "line X: " << Joined(engine.Trace(false), engine.XCount()) << "\n";
    out << "line Y: " << Joined(engine.Trace(true), engine.YCount()) << "\n";
    if (done()) engine.StopPressed();
  };
  engine.onFrame = [&] {
    ++taken;
    out << "frame " << taken << "\n";
    const bool xDriven = engine.Current().method == kXDriven;
    // An X-driven frame prints one line per column with the Y nodes along it; otherwise a line is
    // a row with the X nodes along it. Node takes x first, both from 1.
    const int lines = xDriven ? engine.FrameColumns() : engine.FrameRows();
    const int along = xDriven ? engine.YCount() : engine.XCount();
    for (int n = 1; n <= lines; ++n) {
      std::string s;
      for (int i = 1; i <= along; ++i) s += (i > 1 ? "," : "") + std::to_string(xDriven ? engine.Node(n, i) : engine.Node(i, n));
      out << "line " << (xDriven ? "X" : "Y") << n << ": " << s << "\n";
    }
    if (done()) engine.StopPressed();
  };

  // The default of 5 stays if the setting does not start with a number or is out of range for int;
  // text after leading digits is ignored.
  int stable = 5;
  try {
    stable = std::stoi(settings.Values().readCmdStableTime);
  } catch (const std::exception&) {
  }
  bool ok = engine.EnterTestMode();
  if (ok) {
    session.Flags().CapViewActive = true;
    ok = engine.Show(stable);
  }
  bool interrupted = false;
  int64_t interruptedAt = 0;
  // The stop request is just a flag, so it is noticed here, up to about 100 ms later.
  const TimerId watch = loop.AddTimer(100, [&] {
    engine.Watch();
    // A signal stops as the Stop button does: at the end of the frame being taken; a frame that
    // does not end within two seconds is not waited for.
    if (o.stop && o.stop->load() && !interrupted) {
      interrupted = true;
      interruptedAt = loop.Time().NowMs();
      engine.StopPressed();
    } else if (interrupted && !stopped && loop.Time().NowMs() - interruptedAt >= kStopGraceMs) {
      // Setting stopped by hand ends the pump without waiting for onStopped: a stop pressed at
      // 5000 ms is given up from 7000 ms on.
      engine.RequestStop();
      stopped = true;
    }
  });
  if (ok) {
    choice.repeated = o.frames > 1;
    // The delay is at least 10 and longer than the stable time: 5 gives 10, 12 gives 13.
    choice.sampleDelayMs = std::max(10, stable + 1);
    ok = engine.Start(choice);
  }
  // A controller that answers every request but never completes a frame (a kernel whose frames
  // this viewer does not know, a controller that stays busy) ends the run instead of being asked
  // for ever.
  const auto noWhole = [&] { return engine.AnswersSinceWhole() > engine.WholeAnswerBound(); };
  if (ok) loop.PumpUntil([&] { return stopped || !failure.empty() || noWhole(); }, kWaitForever);
  // Decided before the clean-up, so that nothing RequestStop sets off can change it.
  const bool gaveUp = !stopped && failure.empty() && noWhole();
  // The timer's lambda refers to locals of this function and must be gone before they are.
  loop.RemoveTimer(watch);
  engine.RequestStop();
  session.Flags().CapViewActive = false;
  session.capView = nullptr;
  session.Disconnect();
  if (!failure.empty()) {
    err << "box: " << link::kCaptionHidCommand << ": " << failure << "\n";
    return 1;
  }
  if (gaveUp) {
    err << "tavrin cdc1: no whole " << (choice.method == kTrace ? "trace cycle" : "frame") << " in "
        << engine.AnswersSinceWhole() << " answers from the controller (it sends lines, never a "
        << (choice.method == kTrace ? "cycle's" : "frame's") << " last); stopped after " << taken
        << " of " << o.frames << ", the controller is back in normal mode\n";
    return kExitFailed;
  }
  // A signal that arrives once the asked count is reached leaves the run a success.
  if (interrupted && taken < o.frames) {
    err << "tavrin cdc1: interrupted; stopped after the last whole frame, the controller is back in normal mode\n";
    return kExitInterrupted;
  }
  // Status 1 here covers a step that returned false without reporting a failure text.
  return taken >= o.frames ? 0 : 1;
}

}  // namespace tavrin::cli
