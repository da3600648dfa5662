// The receive window under load, on real time with the real Qt loop (offscreen): a simulated
// bridge streams ten-finger touch reports at 1000 a second into the console for the given
// seconds (default 60), then lines are pushed at 8000 a second. Prints the event loop's latency
// (how late a 10 ms timer fires), the process's memory, and the lines shown per second.
//   receive_soak [seconds]

#include "platform/qtloop/c_numbers.h"
#include <QApplication>
#include <QElapsedTimer>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "platform/qtloop/qt_event_loop.h"
#include "sim/devices.h"
#include "sim/sim_bus.h"
#include "sim/touch_generator.h"
#include "touchbench/shell/tfrm_main.h"

namespace {

// Resident memory from the Linux process status. stol skips the blanks after the label and stops
// at the unit; -1 means the line was not found.
long RssKb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// Collects how late each timer tick came. Print sorts the samples in place, so their order of
// arrival is lost afterwards.
struct Latency {
  std::vector<double> lateMs;
  void Print(const char* phase) {
    std::sort(lateMs.begin(), lateMs.end());
    // The index is cut to a whole number: of 6,000 samples, p99 is the one at 5,939. Without
    // samples it gives 0.
    auto at = [&](double q) { return lateMs.empty() ? 0.0 : lateMs[size_t(q * double(lateMs.size() - 1))]; };
    std::printf("%s: event-loop latency p50 %.2f ms, p99 %.2f ms, max %.2f ms (%zu samples)\n", phase,
                at(0.5), at(0.99), lateMs.empty() ? 0.0 : lateMs.back(), lateMs.size());
  }
};

}  // namespace

int main(int argc, char** argv) {
  // Must come before QApplication, which picks its platform plugin when it is constructed.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  QApplication app(argc, argv);
  tavrin::KeepPlainNumbers();
  tavrin::QtEventLoop loop;
  tavrin::sim::SimBus bus(loop.Time());
  auto bridge = std::make_shared<tavrin::sim::VirtualBridge>(tavrin::sim::BridgeConfig{});
  bridge->Attach(0x82, std::make_shared<tavrin::sim::VirtualController>(tavrin::sim::ControllerConfig{}));
  bus.Add(bridge);
  tavrin::sim::Gesture g;
  g.fingers = 10;
  g.spacing = 300;
  g.fromX = 100;
  g.toX = 1000;
  g.startMs = 0;
  g.durationMs = 900;
  g.repeatMs = 1000;
  g.rateHz = 1000;
  tavrin::sim::PlayGesture(bus, bridge, g);
  tavrin::settings::SettingsStore settings("/nonexistent/TouchBenchPara.ini", std::nullopt);
  settings.Load();
  settings.Values().switches[tavrin::settings::kSend] = settings.Values().switches[tavrin::settings::kReceive] = true;
  tavrin::touchbench::TfrmMain form(bus, loop, settings, tavrin::link::OverrideSettings{}, true);
  // Errors go to stderr, since an offscreen window has nobody to read them.
  form.showError = [](const QString& t, const QString& c) {
    std::fprintf(stderr, "%s: %s\n", qPrintable(c), qPrintable(t));
  };
  form.ApplyFeatureButtons(settings.Values());
  form.show();
  // This click opens the connection; without one there is nothing to measure and the bench ends
  // with 1.
  form.Btn_ConsoleClick();
  if (!form.Session().Connected()) return 1;

  const long rssStart = RssKb();
  Latency stream;
  QElapsedTimer clock;
  clock.start();
  qint64 expected = 10;
  QTimer probe;
  probe.setTimerType(Qt::PreciseTimer);
  QObject::connect(&probe, &QTimer::timeout, [&] {
    // The clock counts whole milliseconds, and a tick that comes early counts as 0.
    stream.lateMs.push_back(double(std::max<qint64>(0, clock.elapsed() - expected)));
    // The next tick is expected 10 ms after this one, not on a fixed grid, so one delay is not
    // counted twice: a tick at 13 ms is 3 ms late, and the next is expected at 23 ms.
    expected = clock.elapsed() + 10;
  });
  probe.start(10);
  // Taken after connecting, so lines shown before the measurement are left out.
  const uint64_t linesBefore = form.Receive().LinesShown();
  // The wait runs the event loop, which is what lets the timers and the simulated bridge work
  // meanwhile.
  loop.PumpWait(seconds * 1000);
  const uint64_t streamed = form.Receive().LinesShown() - linesBefore;
  // The burst's timer uses the same expected variable, so the two must not run together.
  probe.stop();
  const long rssStream = RssKb();
  stream.Print("1000 reports/s");
  std::printf("1000 reports/s: %.0f lines shown per second over %d s; memory %ld KB -> %ld KB\n",
              double(streamed) / seconds, seconds, rssStart, rssStream);
  form.Btn_ConsoleClick();

  // 8000 lines a second straight into the window, 80 every 10 ms.
  Latency burst;
  expected = clock.elapsed() + 10;
  QTimer feeder;
  feeder.setTimerType(Qt::PreciseTimer);
  const uint64_t before = form.Receive().LinesShown();
  QObject::connect(&feeder, &QTimer::timeout, [&] {
    burst.lateMs.push_back(double(std::max<qint64>(0, clock.elapsed() - expected)));
    expected = clock.elapsed() + 10;
    for (int i = 0; i < 80; ++i) {
      form.AppendLine(" P00  ,  123,  456, P01  ,  789, 1011, P02_*,    0,    0,", tavrin::link::TextColor::Purple);
    }
  });
  feeder.start(10);
  // The burst lasts 10 s at most, even in a longer soak.
  const int burstSeconds = std::min(seconds, 10);
  loop.PumpWait(burstSeconds * 1000);
  feeder.stop();
  // Gives the window time to show lines still pending before they are counted.
  loop.PumpWait(100);
  burst.Print("8000 lines/s");
  std::printf("8000 lines/s: %.0f lines shown per second over %d s; memory %ld KB\n",
              double(form.Receive().LinesShown() - before) / burstSeconds, burstSeconds, RssKb());
  return 0;
}
