// CapView V2: one instance per caption; the settings are TouchBench's copy when TouchBench
// started the program (--settings), else the program folder's TouchBenchPara.ini. With --play it
// opens a record in play mode; with --grab it writes the chart area as a PNG and ends (no window
// needs to be seen, so it works offscreen and beside a running instance).

#include "platform/qtloop/c_numbers.h"
#include <QApplication>
#include <QIcon>
#include <QBuffer>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capview2/data_types.h"
#include "capview2/window/chart_panel.h"
#include "capview2/window/play_panel.h"
#include "capview2/window/tfrm_power_bar.h"
#include "platform/fs/atomic_file.h"
#include "link/team_member.h"
#include "platform/hid/hid_bus_factory.h"
#include "platform/ipc/window_messages.h"
#include "platform/paths/paths.h"
#include "platform/qtloop/qt_event_loop.h"

namespace {

constexpr char kUsage[] =
    "usage: capview2 [--settings TouchBenchPara.ini]\n"
    "       capview2 --play RECORD.csv [--frame K] [--option none|max|min|delta|signal] [--3d] [--grab OUT.png]\n";

int Usage(const char* why) {
  std::fprintf(stderr, "capview2: %s\n%s", why, kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string settingsFile, playFile, grabFile;
  int frame = 1;
  int option = -1;  // none
  bool threeD = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--settings" && hasValue) {
      settingsFile = argv[++i];
    } else if (a == "--play" && hasValue) {
      playFile = argv[++i];
    } else if (a == "--grab" && hasValue) {
      grabFile = argv[++i];
    } else if (a == "--frame" && hasValue) {
      const std::string v = argv[++i];
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), frame);
      if (ec != std::errc() || p != v.data() + v.size() || frame < 1) return Usage("--frame takes a frame position from 1");
    } else if (a == "--option" && hasValue) {
      const std::string v = argv[++i];
      const char* names[] = {"max", "min", "delta", "signal"};
      option = -2;
      if (v == "none") option = -1;
      for (int k = 0; k < 4; ++k)
        if (v == names[k]) option = k;
      if (option == -2) return Usage("--option is one of none, max, min, delta, signal");
    } else if (a == "--3d") {
      threeD = true;
    } else if (a == "--help" || a == "-h") {
      std::printf("capview2: CapView V2, per-node capacitance of a touch panel\n%s", kUsage);
      return 0;
    } else if (a == "--version") {
      std::printf("capview2 %s (Tavrin Bench)\n", TAVRIN_SUITE_VERSION);
      return 0;
    } else {
      return Usage(("unknown argument " + a).c_str());
    }
  }
  if (!grabFile.empty() && playFile.empty()) return Usage("--grab needs --play");
  const auto v = tavrin::link::ProgramVersion();
  const std::string caption = tavrin::capview2::CapViewCaption(v.major, v.minor, v.release, v.build);

  // A second start brings the running one to the front and ends.
  std::string why;
  const bool grabbing = !grabFile.empty();
  auto instance = grabbing ? nullptr : tavrin::ipc::InstanceLock::Acquire(caption, &why);
  if (!grabbing && !instance) {
    if (!why.empty()) {
      std::fprintf(stderr, "capview2: %s\n", why.c_str());
      return 2;
    }
    tavrin::ipc::SendWindowMessage(caption, tavrin::ipc::CommandBlock("ACTIVATE", ""));
    return 0;
  }

  // A grab draws offscreen: it needs no display, and without one it must not try to open one.
  if (grabbing && !std::getenv("QT_QPA_PLATFORM") && !std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  tavrin::KeepPlainNumbers();
  app.setApplicationName(QString::fromStdString(caption));
  app.setDesktopFileName("tavrin-capview2");
  app.setWindowIcon(QIcon::fromTheme("tavrin-capview2"));
  auto choice = tavrin::ChooseHidBus(std::nullopt);
  if (!choice.bus) {
    std::fprintf(stderr, "capview2: %s\n", choice.error.c_str());
    return 2;
  }
  tavrin::QtEventLoop qtLoop;
  if (const std::string problem = tavrin::CheckBusClock(*choice.bus, qtLoop.Time()); !problem.empty()) {
    std::fprintf(stderr, "capview2: %s\n", problem.c_str());
    return 2;
  }
  tavrin::EventLoop* loop = &qtLoop;
  const auto overrides = tavrin::link::LoadOverrideSettings();
  const auto settings = tavrin::capview2::LoadCdcSettings(
      settingsFile.empty() ? tavrin::ProgramFolder() / "TouchBenchPara.ini" : std::filesystem::path(settingsFile));
  const std::string domain = tavrin::link::JoinedDomain();
  bool internalMode = false;
  for (const auto& d : overrides.internalDomains) internalMode = internalMode || (!d.empty() && d == domain);

  tavrin::capview2::TfrmPowerBar window(*choice.bus, *loop, settings, overrides, internalMode, caption);
  if (grabbing) {
    window.showError = [](const std::string& text) { std::fprintf(stderr, "capview2: %s\n", text.c_str()); };
  } else if (!window.Listen(&why)) {
    std::fprintf(stderr, "capview2: %s (partner messages are off)\n", why.c_str());
  }
  // The window starts maximised; a grab keeps the window's own size so its pictures do not
  // depend on the screen.
  if (grabbing) window.setWindowState(Qt::WindowNoState);
  window.show();
  if (playFile.empty()) {
    window.FormShow();
    return app.exec();
  }
  if (auto e = window.OpenForPlay(playFile, frame, tavrin::capview2::OptionFunction(option), threeD)) {
    std::fprintf(stderr, "capview2: %s\n", e->c_str());
    return e->rfind("--frame", 0) == 0 ? 2 : 1;
  }
  if (!grabbing) return app.exec();
  loop->PumpWait(20);
  QByteArray png;
  QBuffer buffer(&png);
  buffer.open(QIODevice::WriteOnly);
  why = grabFile + ": the chart could not be drawn";
  if (!window.Charts().Grab().save(&buffer, "PNG") ||
      !tavrin::WriteFileAtomically(grabFile, std::string_view(png.constData(), size_t(png.size())), &why)) {
    std::fprintf(stderr, "capview2: cannot write %s\n", why.c_str());
    return 1;
  }
  std::printf("%s\n", window.Play().Title().c_str());
  return 0;
}
