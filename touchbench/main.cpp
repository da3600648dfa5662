// TouchBench: the splash form, then the main window with its console, on the device the
// backend choice names (real hardware, or a running tavrin-devsim).

#include "platform/qtloop/c_numbers.h"
#include <QApplication>
#include <QIcon>
#include <QScreen>
#include <cstdio>

#include "link/team_member.h"
#include "platform/hid/hid_bus_factory.h"
#include "platform/paths/paths.h"
#include "platform/qtloop/qt_event_loop.h"
#include "touchbench/settings/tfrm_setting.h"
#include "touchbench/shell/tfrm_logo.h"
#include "touchbench/shell/tfrm_main.h"

extern const unsigned char kEmbedded_firmlift[];
extern const std::size_t kEmbedded_firmliftSize;
extern const unsigned char kEmbedded_capview2[];
extern const std::size_t kEmbedded_capview2Size;

int main(int argc, char** argv) {
  tavrin::ProgramMilliseconds();
  // Each branch returns, so only the first argument is looked at: exit code 0 after --version or
  // --help, 2 for anything else. This runs before QApplication is made, so both options work
  // without a display.
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--version") {
      std::printf("touchbench %s (Tavrin Bench)\n", TAVRIN_SUITE_VERSION);
      return 0;
    }
    if (a == "--help" || a == "-h") {
      std::printf(
          "touchbench: Tavrin TouchBench, the engineering bench for capacitive touch-panel controllers\n"
          "usage: touchbench\n\n"
          "The device: TAVRIN_HID (hid, sim:SOCKET, scenario:NAME, replay:TRACE); the settings:\n"
          "TouchBenchPara.ini beside the program (TAVRIN_PROGRAM_DIR), or the user's copy when\n"
          "installed.\n");
      return 0;
    }
    // Anything else is a mistake, not a reason to open the window.
    std::fprintf(stderr, "touchbench: unknown argument %s (touchbench --help)\n", a.c_str());
    return 2;
  }
  QApplication app(argc, argv);
  tavrin::KeepPlainNumbers();
  const std::string caption = tavrin::link::MainCaption(tavrin::link::ProgramVersion());
  app.setApplicationName(QString::fromStdString(caption));
  // The desktop entry's icon and window class (WM_CLASS "touchbench", Wayland app ID).
  app.setDesktopFileName("tavrin-touchbench");
  app.setWindowIcon(QIcon::fromTheme("tavrin-touchbench"));
  // Without a bus there is nothing to run on, so the program prints the reason and ends with 2
  // before any window is made.
  auto choice = tavrin::ChooseHidBus(std::nullopt);
  if (!choice.bus) {
    std::fprintf(stderr, "touchbench: %s\n", choice.error.c_str());
    return 2;
  }
  tavrin::QtEventLoop loop;
  const auto overrides = tavrin::link::LoadOverrideSettings();
  // May be empty. Then the store gets no second path and the embedded programs are not written,
  // but the start goes on.
  const auto temp = tavrin::PrivateTempFolder();
  tavrin::settings::SettingsStore store(tavrin::ProgramFolder() / tavrin::settings::kFileName,
                                        temp ? std::optional(*temp / tavrin::settings::kFileName)
                                             : std::nullopt);
  // Team-member mode: the domain check now, F5 on the splash form later.
  store.Load();
  // Needs the loaded store, because isppc is read from the settings.
  const auto check = tavrin::link::CheckTeamMember(tavrin::link::JoinedDomain(),
                                                   overrides.internalDomains, store.Values().isppc,
                                                   tavrin::link::ComputerName());
  tavrin::touchbench::TfrmLogo splash(loop, check.teamMember);
  tavrin::touchbench::ProgramFiles programs;
  if (temp) {
    programs.WriteAll(*temp, {{tavrin::touchbench::kFirmLiftFile, {kEmbedded_firmlift, kEmbedded_firmliftSize}},
                              {tavrin::touchbench::kCapViewFile, {kEmbedded_capview2, kEmbedded_capview2Size}}});
  }
  // Both stay null until the splash form hands over. They are declared after the bus choice, loop
  // and store that they refer to, so those outlive them.
  std::unique_ptr<tavrin::touchbench::TfrmMain> main;
  std::unique_ptr<tavrin::settings::TfrmSetting> setting;
  // The lambda holds references to locals of main(), which stay valid because app.exec() runs
  // inside this function. The main window is made first: the settings form takes it as its host
  // and already calls it from its constructor.
  splash.handOver = [&](bool teamMember) {
    main = std::make_unique<tavrin::touchbench::TfrmMain>(*choice.bus, loop, store, overrides, teamMember);
    // The full screen size goes to the form's canvas rule, with 1920 x 1080 standing in when there
    // is no primary screen. Window placement below uses the available area instead, which leaves
    // out task bars and panels.
    const QSize screen = app.primaryScreen() ? app.primaryScreen()->size() : QSize(1920, 1080);
    setting = std::make_unique<tavrin::settings::TfrmSetting>(store, *main, teamMember,
                                                              tavrin::settings::ScreenSize{screen.width(), screen.height()});
    const QRect available =
        app.primaryScreen() ? app.primaryScreen()->availableGeometry() : QRect(0, 0, screen.width(), screen.height());
    setting->SetAvailableArea(available);
    main->FitTo(available);
    main->SetSettingForm(setting.get());
    main->SetProgramFiles(&programs);
    store.RecordMainPath(tavrin::ProgramFilesFolder());
    main->Edit_PassChange();
    main->show();
    loop.PumpWait(200);
  };
  splash.FormShow();
  const int rc = app.exec();
  // The form holds a reference to the main window, so it is destroyed first. Both go before the
  // store, loop and bus, which last until main() returns.
  setting.reset();
  main.reset();
  return rc;
}
