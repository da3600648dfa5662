// A live acquisition of the largest panel (usb-128: 127 × 127, 16-bit, high-speed USB) in real
// time against the in-process simulator: frames a second with the window painting every frame
// it may (at most 60 a second) against the same acquisition without a window.
#include "platform/qtloop/c_numbers.h"
#include <QApplication>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "capview2/acquisition.h"
#include "capview2/window/tfrm_power_bar.h"
#include "link/override_file.h"
#include "platform/fs/atomic_file.h"
#include "platform/qtloop/qt_event_loop.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"

using namespace tavrin;
using namespace tavrin::capview2;

namespace {

// The zeros double as the result of a failed connection: with no frames, main returns 1.
struct Run {
  int frames = 0;
  int paints = 0;
  double seconds = 0;
};

// The loaded scenario goes into the caller's variable, declared before the bus there and so
// destroyed after it. A load failure is printed but the bus is still returned; both callers test
// the connection next.
std::unique_ptr<sim::SimBus> Bus(EventLoop& loop, std::optional<sim::LoadedScenario>& keep) {
  auto bus = std::make_unique<sim::SimBus>(loop.Time());
  auto file = sim::ResolveScenario("usb-128");
  std::string error;
  keep = sim::LoadScenario(*bus, file ? ReadWholeFile(*file).value_or("") : "", &error);
  if (!keep) std::fprintf(stderr, "usb-128: %s\n", error.c_str());
  return bus;
}

Run WithWindow(int ms) {
  QtEventLoop loop;
  std::optional<sim::LoadedScenario> scenario;
  auto bus = Bus(loop, scenario);
  CdcSettings settings;
  settings.usb = true;
  TfrmPowerBar form(*bus, loop, settings, link::OverrideSettings{}, false, "capview2 live pace");
  form.showError = [](const std::string& text) { std::fprintf(stderr, "box: %s\n", text.c_str()); };
  form.resize(1280, 1024);
  form.show();
  // A fixed answer, so the form does not depend on the width of the screen the run happens to
  // have.
  form.screenWidth = [] { return 1920; };
  form.Btn_InterfaceClick();
  if (!form.Session().Connected()) return {};
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  // The timer must be set before the start, because Btn_StartClick runs the loop itself and
  // returns when the acquisition is over. It is removed afterwards, as its callback refers to
  // locals of this function.
  const TimerId stop = loop.AddTimer(ms, [&] { form.Btn_StopClick(); });
  form.Btn_StartClick();
  loop.RemoveTimer(stop);
  // Covers the whole call, so the start-up and the wait for the stop to take effect lower the
  // frame rate slightly; Headless measures the same span.
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.frames = form.Acquire().Frames();
  r.paints = form.ChartPaints();
  // The second click on the same button stands where Headless disconnects its session.
  form.Btn_InterfaceClick();
  return r;
}

Run Headless(int ms) {
  QtEventLoop loop;
  std::optional<sim::LoadedScenario> scenario;
  auto bus = Bus(loop, scenario);
  CdcSettings settings;
  settings.usb = true;
  // The defaults of OverrideSettings supply the ids, matching the untouched overrides that
  // WithWindow passes to its form.
  CdcSession session(*bus, loop, settings, link::OverrideSettings{}.vid, uint8_t(link::OverrideSettings{}.reportId));
  if (!session.Connect(true)) return {};
  auto analysis = std::make_unique<FrameAnalysis>();
  Acquisition acquisition(session, *analysis, settings, false);
  AcquisitionChoice choice;
  choice.sensingItem = 1;
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  const TimerId stop = loop.AddTimer(ms, [&] { acquisition.Stop(); });
  acquisition.Start(choice);
  loop.RemoveTimer(stop);
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.frames = acquisition.Frames();
  session.Disconnect();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  int seconds = 5;
  // A final --seconds without a value is ignored, and if the option is repeated the last one wins.
  // Text that is not a number reads as 0 and is raised to 1.
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
  int qtArgc = 1;
  QApplication app(qtArgc, argv);
  tavrin::KeepPlainNumbers();
  // The runs follow one another, each with its own loop and bus, so they do not compete for the
  // processor.
  const Run h = Headless(seconds * 1000);
  const Run w = WithWindow(seconds * 1000);
  std::printf("usb-128 live, %d s each: headless %.1f frames/s; with the window %.1f frames/s, %.1f paints/s\n",
              seconds, h.frames / h.seconds, w.frames / w.seconds, w.paints / w.seconds);
  // Success means that both runs delivered at least one frame; the speeds are printed but not
  // judged.
  return h.frames > 0 && w.frames > 0 ? 0 : 1;
}
