// CapView V2: one instance per caption; the settings are TouchBench's copy when TouchBench
// started the program (--settings), else the program folder's TouchBenchPara.ini.

#include <QApplication>
#include <cstdio>
#include <cstring>
#include <string>

#include "capview2/data_types.h"
#include "capview2/window/tfrm_power_bar.h"
#include "link/team_member.h"
#include "platform/hid/hid_bus_factory.h"
#include "platform/ipc/window_messages.h"
#include "platform/paths/paths.h"
#include "platform/qtloop/qt_event_loop.h"

int main(int argc, char** argv) {
  std::string settingsFile;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--settings") == 0 && i + 1 < argc) {
      settingsFile = argv[++i];
    } else if (std::strcmp(argv[i], "--help") == 0) {
      std::printf("usage: capview2 [--settings TouchBenchPara.ini]\n");
      return 0;
    }
  }
  const auto v = tavrin::link::ProgramVersion();
  const std::string caption = tavrin::capview2::CapViewCaption(v.major, v.minor, v.release, v.build);

  // A second start brings the running one to the front and ends.
  std::string why;
  auto instance = tavrin::ipc::InstanceLock::Acquire(caption, &why);
  if (!instance) {
    if (!why.empty()) {
      std::fprintf(stderr, "capview2: %s\n", why.c_str());
      return 2;
    }
    tavrin::ipc::SendWindowMessage(caption, tavrin::ipc::CommandBlock("ACTIVATE", ""));
    return 0;
  }

  QApplication app(argc, argv);
  app.setApplicationName(QString::fromStdString(caption));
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
  if (!window.Listen(&why)) std::fprintf(stderr, "capview2: %s (partner messages are off)\n", why.c_str());
  window.show();
  window.FormShow();
  return app.exec();
}
