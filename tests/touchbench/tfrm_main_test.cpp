// The main window, its console and the splash form on virtual time against the in-process
// simulator, driven by object names; each test writes a PNG of what a user sees.

#include "touchbench/shell/tfrm_main.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QAbstractButton>
#include <QAction>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QProgressBar>
#include <QPointer>
#include <QTest>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <sys/wait.h>

#include "platform/fs/atomic_file.h"
#include "platform/qtloop/qt_event_loop.h"
#include "sim/devices.h"
#include "sim/scenario.h"
#include "tests/platform/clock_fixtures.h"
#include "tests/settings/settings_fixture.h"
#include "tests/sim/upgrade_feed.h"
#include "touchbench/capview1/tfrm_power_bar.h"
#include "touchbench/drawing/tfrm_paint.h"
#include "touchbench/shell/tfrm_logo.h"

namespace tavrin::touchbench {
namespace {

// Console switches on (the settings of a bench that uses it), everything else as shipped.
constexpr char kConsoleSettings[] =
    "[SETTING]\nSetting=91\nConsole=88\nDraw=89\nSend=93\nReceive=82\nLines=83\nRate=86\n"
    "Code=160\n";

class MainWindow : public settings::testing::SettingsFolder {
 protected:
  void SetUp() override {
    SettingsFolder::SetUp();
    ::setenv("TAVRIN_OVERRIDE_INI", "/nonexistent/Tavrin.ini", 1);
    WriteFile(kConsoleSettings);
  }
  void TearDown() override {
    form_.reset();
    bus_.reset();
    ::unsetenv("TAVRIN_OVERRIDE_INI");
    SettingsFolder::TearDown();
  }
  // The user leaves the viewer: "exit" (its button), "close main" (the main window), or Esc.
  void LeaveCapView(const std::string& how, capview1::TfrmPowerBar* view) {
    if (how == "exit") {
      view->findChild<QAbstractButton*>("Btn_Exit")->click();
    } else if (how == "close main") {
      form_->close();
    } else {
      QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
      QCoreApplication::sendEvent(view, &esc);
    }
  }
  void Open(const std::string& scenario, bool team = true, const std::string& extra = "") {
    bus_ = std::make_unique<sim::SimBus>(loop_.Time());
    if (!scenario.empty()) {
      std::string error;
      auto file = sim::ResolveScenario(scenario);
      scenario_ = sim::LoadScenario(*bus_, (file ? ReadWholeFile(*file).value_or("") : "") + extra, &error);
      ASSERT_TRUE(scenario_) << error;
    }
    store_ = std::make_unique<settings::SettingsStore>(Store());
    store_->Load();
    form_ = std::make_unique<TfrmMain>(*bus_, loop_, *store_, link::OverrideSettings{}, team);
    form_->showError = [this](const QString& text, const QString& caption) {
      boxes_.push_back((caption + ": " + text).toStdString());
    };
    form_->ApplyFeatureButtons(store_->Values());
    form_->Edit_PassChange();
    form_->show();
  }
  template <typename T>
  T* Find(const char* name) {
    T* w = form_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) { QTest::mouseClick(Find<QPushButton>(name), Qt::LeftButton); }
  std::string Text() { return form_->Receive().PlainText().toStdString(); }
  void SavePng(const char* name) {
    QDir().mkpath(TAVRIN_FORM_PNG_DIR);
    loop_.PumpWait(50);
    EXPECT_TRUE(form_->grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/" + name));
  }

  tavrin::testing::Watchdog dog_{120};  // a hang fails the test, not CI's clock
  VirtualQtEventLoop loop_;
  std::unique_ptr<sim::SimBus> bus_;
  std::optional<sim::LoadedScenario> scenario_;
  std::unique_ptr<settings::SettingsStore> store_;
  std::unique_ptr<TfrmMain> form_;
  std::vector<std::string> boxes_;
};

TEST_F(MainWindow, ConsoleWithoutADevice) {
  Open("");
  // The pass field covers no other control.
  loop_.PumpWait(50);
  auto* pass = Find<QLineEdit>("Edit_Pass");
  const QRect passAt(pass->mapTo(form_.get(), QPoint(0, 0)), pass->size());
  for (QWidget* w : form_->findChildren<QWidget*>()) {
    if (w == pass || !w->isVisible() || w->isAncestorOf(pass) || pass->isAncestorOf(w) || w->window() != form_.get()) continue;
    if (!qobject_cast<QAbstractButton*>(w) && !qobject_cast<QGroupBox*>(w) && !qobject_cast<QLabel*>(w) &&
        !qobject_cast<QAbstractScrollArea*>(w) && !qobject_cast<QComboBox*>(w))
      continue;
    const QRect at(w->mapTo(form_.get(), QPoint(0, 0)), w->size());
    EXPECT_FALSE(at.intersects(passAt)) << w->objectName().toStdString();
  }
  SavePng("TfrmMain-idle.png");
  Click("Btn_Console");
  EXPECT_EQ(boxes_, std::vector<std::string>{
                        "Message: Device Connection: Device Detectd Failed!!\n\nPLZ Plug-In Tavrin Device !!"});
  for (const char* b : {"Btn_Setting", "Btn_Console", "Btn_Painting"}) EXPECT_TRUE(Find<QPushButton>(b)->isEnabled());
  EXPECT_EQ(Find<QPushButton>("Btn_Console")->text(), "Console");
}

TEST_F(MainWindow, ConsoleShowsTheStartUpAndDecodedTouches) {
  Open("bridge-stroke");
  Click("Btn_Console");
  EXPECT_TRUE(form_->Session().Connected());
  EXPECT_EQ(Find<QPushButton>("Btn_Console")->text(), "Stop");
  EXPECT_FALSE(Find<QPushButton>("Btn_Setting")->isEnabled());
  loop_.PumpWait(1500);
  const std::string text = Text();
  EXPECT_NE(text.find("Interface, I2C"), std::string::npos);
  EXPECT_NE(text.find("\n P00  ,"), std::string::npos);
  EXPECT_TRUE(Find<QLabel>("Lbl_ReportRate")->isVisible());
  EXPECT_EQ(Find<QLabel>("Lbl_ReportRate")->text().left(12), "Report Rate:");
  SavePng("TfrmMain-console.png");
  // A command from the box: its echo line, then its answer.
  auto* tp = Find<QComboBox>("CBox_TPCMDCode");
  tp->setCurrentIndex(tp->findText("Get_FW_Version"));
  Click("Btn_SendTPCMD");
  loop_.PumpWait(100);
  EXPECT_NE(Text().find("[Get_FW_Version]"), std::string::npos);
  EXPECT_NE(Text().find("Firmware Version,  3. 2. 0. 1."), std::string::npos);
  Click("Btn_Console");  // disconnects
  EXPECT_FALSE(form_->Session().Connected());
  EXPECT_EQ(Find<QPushButton>("Btn_Console")->text(), "Console");
  EXPECT_TRUE(Find<QPushButton>("Btn_Setting")->isEnabled());
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
}

// The receive window follows the newest line until the user scrolls away, and again once they
// are back at the end; released contacts are red and, for team members, bold.
TEST_F(MainWindow, TheReceiveWindowFollowsTheNewestLineAndReleasedContactsAreBold) {
  Open("bridge-stroke", true);
  Click("Btn_Console");
  loop_.PumpWait(3000);
  auto* receive = Find<QPlainTextEdit>("REdit_ReceiveData");
  QScrollBar* bar = receive->verticalScrollBar();
  ASSERT_GT(bar->maximum(), 0) << "more lines than the window shows";
  EXPECT_EQ(bar->value(), bar->maximum()) << "following the newest line";
  // Scrolled away: the view stays where the user put it while lines keep coming.
  for (int i = 0; i < 3; ++i) bar->triggerAction(QAbstractSlider::SliderPageStepSub);
  const int kept = bar->value();
  loop_.PumpWait(500);
  EXPECT_EQ(bar->value(), kept);
  EXPECT_LT(bar->value(), bar->maximum());
  // Ctrl+End: back at the end, and following again.
  receive->setFocus();
  QTest::keyClick(receive, Qt::Key_End, Qt::ControlModifier);
  loop_.PumpWait(500);
  EXPECT_EQ(bar->value(), bar->maximum());
  SavePng("TfrmMain-following.png");
  int released = 0;
  for (QTextBlock b = receive->document()->begin(); b.isValid(); b = b.next()) {
    if (!b.text().contains("_*")) continue;
    const QTextCharFormat f = b.begin().fragment().charFormat();
    if (f.foreground().color() != QColor(0xFF, 0, 0)) continue;
    ++released;
    EXPECT_EQ(f.fontWeight(), QFont::Bold) << b.text().toStdString();
  }
  EXPECT_GT(released, 0) << "the stroke lifts its fingers";
  Click("Btn_Console");
}

// Leaving CapView v1 while a test runs never takes TouchBench down: Exit, Esc and an unplug each
// end the viewer while its refresh waits inside the reader's call, and the main window's own
// handler disconnects once that refresh has returned.
TEST_F(MainWindow, LeavingCapViewDuringATestKeepsTouchBenchRunning) {
  for (const char* how : {"exit", "esc", "unplug", "close main"}) {
    SCOPED_TRACE(how);
    const bool unplug = std::string(how) == "unplug";
    const std::string at = std::to_string(loop_.MillisecondClock() + 3000);
    Open("usb-v1-40x", true, unplug ? "[fault:gone]\nkind = unplug\ndevice = tp-usb\nat_ms = " + at + "\n" : "");
    QPointer<capview1::TfrmPowerBar> view;
    form_->onCapViewShown = [&](capview1::TfrmPowerBar& v) { view = &v; };
    form_->Btn_DebugClick();
    ASSERT_TRUE(view);
    ASSERT_TRUE(form_->Session().Connected());
    view->findChild<QAbstractButton*>("RGroup_SensingMethod_1")->click();
    view->findChild<QAbstractButton*>("Btn_Start")->click();
    // The user's action lands inside the refresh's wait.
    int insideRefresh = 0;
    const TimerId act = loop_.AddTimer(1, [&] {
      if (unplug || !view || insideRefresh || !form_->Session().InCapViewCall() || view->Core().Frames() < 1) return;
      ++insideRefresh;
      LeaveCapView(how, view);
    });
    loop_.PumpUntil([&] { return !form_->Session().Connected(); }, 20000);
    loop_.RemoveTimer(act);
    loop_.PumpWait(100);
    EXPECT_TRUE(unplug || insideRefresh == 1);
    EXPECT_FALSE(form_->Session().Connected());
    EXPECT_FALSE(view);
    if (std::string(how) != "close main") {
      EXPECT_EQ(Find<QPushButton>("Btn_Debug")->text(), "CapView");
    }
    if (unplug) {
      ASSERT_FALSE(boxes_.empty());
      EXPECT_NE(boxes_.back().find("Device Dis-Connected !!"), std::string::npos);
    }
    if (std::string(how) == "close main") {
      EXPECT_FALSE(form_->isVisible());  // closed once the refresh had returned
    } else {
      // TouchBench goes on: the console connects again.
      Click("Btn_Console");
      EXPECT_EQ(form_->Session().Connected(), !unplug);
      if (!unplug) Click("Btn_Console");
    }
    boxes_.clear();
    form_.reset();
    bus_.reset();
  }
}

// Leaving CapView v1 while Start still waits for its start-up answers (the first second of a
// test): the form outlives Start, no failure is reported for the device that is still there, and
// TouchBench goes on.
TEST_F(MainWindow, LeavingCapViewWhileATestStartsKeepsTouchBenchRunning) {
  for (const int atMs : {1, 30, 60, 120, 200}) {
    for (const char* how : {"exit", "esc", "close main"}) {
      SCOPED_TRACE(std::string(how) + " at " + std::to_string(atMs) + " ms");
      Open("usb-v1-40x", true);
      QPointer<capview1::TfrmPowerBar> view;
      form_->onCapViewShown = [&](capview1::TfrmPowerBar& v) { view = &v; };
      form_->Btn_DebugClick();
      ASSERT_TRUE(view);
      view->findChild<QAbstractButton*>("RGroup_SensingMethod_1")->click();
      int acted = 0, insideStart = 0, ticks = 0;
      const TimerId act = loop_.AddTimer(1, [&] {
        if (acted || !view || ++ticks < atMs) return;
        ++acted;
        insideStart = form_->Session().InCapViewCall() && view->Core().Frames() == 0;
        LeaveCapView(how, view);
      });
      view->findChild<QAbstractButton*>("Btn_Start")->click();
      loop_.PumpUntil([&] { return !form_->Session().Connected(); }, 20000);
      loop_.RemoveTimer(act);
      loop_.PumpWait(100);
      EXPECT_EQ(insideStart, 1);
      EXPECT_FALSE(form_->Session().Connected());
      EXPECT_FALSE(view);
      EXPECT_TRUE(boxes_.empty()) << boxes_.front();
      if (std::string(how) == "close main") {
        EXPECT_FALSE(form_->isVisible());
      } else {
        EXPECT_EQ(Find<QPushButton>("Btn_Debug")->text(), "CapView");
        Click("Btn_Console");
        EXPECT_TRUE(form_->Session().Connected());
        Click("Btn_Console");
      }
      boxes_.clear();
      form_.reset();
      bus_.reset();
    }
  }
}

// On an 800 x 600 screen the main window fits, every feature button in it.
TEST_F(MainWindow, FitsASmallScreen) {
  Open("bridge-stroke", true);
  const QRect area(0, 30, 800, 570);
  form_->FitTo(area);
  form_->show();
  QApplication::processEvents();
  EXPECT_TRUE(area.contains(form_->frameGeometry()));
  EXPECT_LE(form_->minimumSizeHint().width(), 792);
  for (const char* b : {"Btn_Setting", "Btn_Console", "Btn_Painting", "Btn_Debug", "Btn_I2CBootloader", "Btn_CDC_V2"}) {
    auto* button = Find<QPushButton>(b);
    if (!button->isVisible()) continue;
    EXPECT_TRUE(form_->rect().contains(QRect(button->mapTo(form_.get(), QPoint(0, 0)), button->size()))) << b;
  }
}

// Tab in the receive window's group goes as the eye does: the print boxes, Clear, Save, the lines.
TEST_F(MainWindow, TabFollowsTheReceiveGroupFromLeftToRightThenDown) {
  Open("bridge-stroke", true);
  std::vector<std::string> order;
  for (QWidget* w = Find<QCheckBox>("CBox_PrintData"); w && order.size() < 7; w = w->nextInFocusChain()) {
    if (w->focusPolicy() & Qt::TabFocus) order.push_back(w->objectName().toStdString());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"CBox_PrintData", "CBox_PrintChange", "CBox_RawData", "CBox_Hex",
                                             "Btn_ClearReceiveData", "Btn_SaveReceiveData", "REdit_ReceiveData"}));
}

// The settings form shows the panel of the controller the start-up found.
TEST_F(MainWindow, TheSettingsFormShowsTheConnectedPanel) {
  Open("bridge-stroke");
  settings::TfrmSetting setting(*store_, *form_, true, settings::ScreenSize{1920, 1080});
  form_->SetSettingForm(&setting);
  auto edit = [&](const char* name) { return setting.findChild<QLineEdit*>(name)->text().toStdString(); };
  setting.findChild<QLineEdit*>("Edit_PannelINF_Resolution_X")->setText("800");
  setting.findChild<QLineEdit*>("Edit_PannelINF_Resolution_Y")->setText("600");
  setting.findChild<QLineEdit*>("Edit_PannelINF_Channel_Y")->setText("32");
  Click("Btn_Console");
  loop_.PumpWait(500);
  EXPECT_EQ(edit("Edit_PannelINF_Resolution_X"), "4096");
  EXPECT_EQ(edit("Edit_PannelINF_Resolution_Y"), "4096");
  EXPECT_EQ(edit("Edit_PannelINF_Channel_X"), "32");
  EXPECT_EQ(edit("Edit_PannelINF_Channel_Y"), "24");
  Click("Btn_Console");
  form_->SetSettingForm(nullptr);
}

// Draw: the canvas opens with the connection, shows the two stroking fingers and their
// coordinate lines, and closing it (Esc) disconnects.
TEST_F(MainWindow, DrawShowsTheCanvasWithTheStrokesAndEscEndsIt) {
  Open("bridge-stroke");
  form_->Paint().screen = settings::ScreenSize{1280, 1024};
  Click("Btn_Painting");
  ASSERT_TRUE(form_->Session().Connected());
  drawing::TfrmPaint& paint = form_->Paint();
  EXPECT_TRUE(paint.isVisible());
  EXPECT_EQ(paint.windowTitle(), "Tavrin TouchBench: Paintting Tool");
  loop_.PumpWait(1200);
  const QImage image = paint.Canvas().Image();
  const drawing::CanvasConfig config = drawing::ConfigFromSettings(store_->Values(), {1280, 1024});
  EXPECT_EQ(image.size(), QSize(config.width, config.height));
  auto count = [&](QColor c) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) n += QColor(image.pixel(x, y)) == c;
    return n;
  };
  EXPECT_GT(count(QColor(255, 0, 0)), 100) << "finger 0's stroke";
  EXPECT_GT(count(QColor(0, 0, 255)), 100) << "finger 1's stroke";
  EXPECT_GT(paint.Canvas().Draws(), 50u);
  QDir().mkpath(TAVRIN_FORM_PNG_DIR);
  loop_.PumpWait(50);
  EXPECT_TRUE(paint.grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/TfrmPaint-strokes.png"));
  // The pop-up menu's style items: the style in the settings, saved in full, only its own tick.
  auto items = paint.findChildren<QAction*>();
  QAction* ball = nullptr;
  for (QAction* a : items)
    if (a->text() == "Draw Ball") ball = a;
  ASSERT_NE(ball, nullptr);
  ball->trigger();
  EXPECT_TRUE(store_->Values().switches[settings::kBalls]);
  EXPECT_FALSE(store_->Values().switches[settings::kLines]);
  EXPECT_EQ(paint.Canvas().Config().style, drawing::DrawStyle::Ball);
  settings::SettingsStore reread(store_->FilePath(), std::nullopt);
  reread.Load();
  EXPECT_TRUE(reread.Values().switches[settings::kBalls]) << "saved";
  int ticked = 0;
  for (QAction* a : items) ticked += a->isChecked();
  EXPECT_EQ(ticked, 1);
  QTest::keyClick(&paint, Qt::Key_Escape);
  loop_.PumpWait(100);
  EXPECT_FALSE(paint.isVisible());
  EXPECT_FALSE(form_->Session().Connected());
  EXPECT_FALSE(form_->Session().Flags().DrawingActive);
  EXPECT_EQ(Find<QPushButton>("Btn_Painting")->text(), "Drawing");
}

// The report-rate line is drawn on the canvas in "Interrupt Mode" only; re-activating the canvas
// clears it; closing the main window takes the canvas with it (nothing keeps the program alive).
TEST_F(MainWindow, TheCanvasFollowsTheSamplingAndTheMainWindow) {
  for (int sampling : {1, 0}) {
    Open("bridge-stroke");
    store_->Values().sampleRate = sampling;
    form_->Paint().screen = settings::ScreenSize{1280, 1024};
    Click("Btn_Painting");
    ASSERT_TRUE(form_->Session().Connected());
    drawing::TfrmPaint& paint = form_->Paint();
    loop_.PumpWait(2500);
    EXPECT_EQ(paint.Canvas().RateLines() > 0, sampling == 0) << sampling;
    if (sampling == 0) {
      // Another window takes the focus, then the canvas again.
      form_->activateWindow();
      QApplication::processEvents();
      const int before = paint.ActivationClears();
      paint.activateWindow();
      for (int i = 0; i < 50 && paint.ActivationClears() == before; ++i) {
        QTest::qWait(2);
        loop_.PumpWait(1);
      }
      EXPECT_GT(paint.ActivationClears(), before);
    }
    form_->close();
    loop_.PumpWait(100);
    EXPECT_FALSE(paint.isVisible());
    EXPECT_FALSE(form_->Session().Connected());
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->isVisible()) << w->objectName().toStdString();
    form_.reset();
    bus_.reset();
  }
}

TEST_F(MainWindow, ClosingWhileConnectedSaysGoodbyeToTheBridge) {
  Open("bridge-stroke");
  auto bridge = std::static_pointer_cast<sim::VirtualBridge>(scenario_->devices["main"]);
  Click("Btn_Console");
  ASSERT_TRUE(form_->Session().Connected());
  EXPECT_TRUE(bridge->EngineerMode());  // the start-up sequence ends by switching it on
  form_->close();
  EXPECT_FALSE(form_->Session().Connected());
  EXPECT_FALSE(bridge->EngineerMode());  // the farewell switches it off again
  EXPECT_TRUE(bridge->TestMode());
}

TEST_F(MainWindow, PlainConnectRunsNoStartUp) {
  Open("bridge-stroke");
  auto bridge = std::static_pointer_cast<sim::VirtualBridge>(scenario_->devices["main"]);
  Click("Btn_DeviceConnectPure");
  EXPECT_TRUE(form_->Session().Connected());
  EXPECT_EQ(Find<QPushButton>("Btn_DeviceConnectPure")->text(), "Stop");
  EXPECT_EQ(Text(), "");  // nothing was sent, so nothing printed
  Click("Btn_DeviceConnectPure");
  EXPECT_FALSE(form_->Session().Connected());
  EXPECT_FALSE(bridge->TestMode());  // and no farewell either
}

TEST_F(MainWindow, UnsupportedBridgeIsDisconnectedWithItsRedLine) {
  bus_ = std::make_unique<sim::SimBus>(loop_.Time());
  Open("");
  sim::BridgeConfig old;
  old.firmware = {1, 6, 0, 0};
  auto bridge = std::make_shared<sim::VirtualBridge>(old);
  bridge->Attach(0x82, std::make_shared<sim::VirtualController>(sim::ControllerConfig{}));
  bus_->Add(bridge);
  Click("Btn_Console");
  EXPECT_FALSE(form_->Session().Connected());
  EXPECT_NE(Text().find("Doesn't support this version, PLZ upgrade bridge firmware to (Hex),  1. 6. 1.XX"),
            std::string::npos);
  EXPECT_TRUE(Find<QPushButton>("Btn_Console")->isEnabled());
  EXPECT_EQ(Find<QPushButton>("Btn_Console")->text(), "Console");
}

TEST_F(MainWindow, UnplugWhileTheConsoleRunsThenStop) {
  Open("bridge-stroke");
  Click("Btn_Console");
  ASSERT_TRUE(form_->Session().Connected());
  bus_->Unplug(*scenario_->devices["main"]);
  loop_.PumpWait(200);
  Click("Btn_Console");  // the reader waits for this; no farewell to a missing device
  EXPECT_FALSE(form_->Session().Connected());
  EXPECT_TRUE(Find<QPushButton>("Btn_Setting")->isEnabled());
}

TEST_F(MainWindow, CommandListsAndTypedCommands) {
  Open("usb", false);
  auto* tp = Find<QComboBox>("CBox_TPCMDCode");
  EXPECT_EQ(tp->count(), 7);  // the blank item and the six of the reduced list
  EXPECT_FALSE(Find<QComboBox>("CBox_InterfaceCMDCode")->isVisibleTo(form_.get()));
  form_.reset();
  Open("usb", true);
  tp = Find<QComboBox>("CBox_TPCMDCode");
  EXPECT_EQ(tp->count(), 42);
  Click("Btn_Console");
  tp->setCurrentIndex(0);
  tp->setEditText("1,8,zz");
  Click("Btn_SendTPCMD");
  EXPECT_EQ(boxes_, std::vector<std::string>{"TouchBench: 'zz' is not a valid integer value"});
  tp->setEditText("1,8,40");
  Click("Btn_SendTPCMD");
  loop_.PumpWait(50);
  EXPECT_NE(Text().find("[Send TP CMD: 0x40]\nRead TP Command, 0x40"), std::string::npos) << Text();
}

TEST_F(MainWindow, SaveNamesAndRefusals) {
  Open("");
  form_->AppendLine("one,line", link::TextColor::Purple);
  const auto dir = root_ / "program";
  struct Case {
    std::string chosen, written;
  } cases[] = {{(dir / "log").string(), (dir / "log.csv").string()},
               {(dir / "log.txt").string(), (dir / "log.txt").string()}};
  for (const auto& c : cases) {
    form_->pickSaveFile = [&] { return std::optional<QString>(QString::fromStdString(c.chosen)); };
    Click("Btn_SaveReceiveData");
    EXPECT_EQ(ReadWholeFile(c.written), "one,line\n") << c.chosen;
  }
  form_->pickSaveFile = [&] { return std::optional<QString>(QString::fromStdString((dir / "no" / "x.csv").string())); };
  Click("Btn_SaveReceiveData");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].find("Cannot create file"), std::string::npos);
  EXPECT_EQ(Text(), "one,line");
}

// Only what this run wrote, unchanged, is ever started.
TEST_F(MainWindow, EmbeddedProgramsAreCheckedBeforeTheyStart) {
  Open("");
  Click("Btn_CDC_V2");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_NE(boxes_[0].find("CapView V2 file doesn't exist!!"), std::string::npos);
  static const std::string kScript = "#!/bin/sh\nexit 0\n";
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(kScript.data()),
                                             kScript.size());
  const auto folder = root_ / "tmp";
  ProgramFiles files;
  files.WriteAll(folder, {{kCapViewFile, bytes}, {kFirmLiftFile, bytes}});
  ASSERT_TRUE(files.Verified(kCapViewFile));
  form_->SetProgramFiles(&files);
  Click("Btn_CDC_V2");
  EXPECT_EQ(boxes_.size(), 1u);
  EXPECT_TRUE(form_->isEnabled());
  EXPECT_TRUE(Find<QPushButton>("Btn_Console")->isEnabled());
  // Changed, opened up to others, or never written by this run: refused.
  std::ofstream(folder / kFirmLiftFile, std::ios::app) << "echo changed\n";
  EXPECT_FALSE(files.Verified(kFirmLiftFile));
  ::chmod((folder / kCapViewFile).c_str(), 0777);
  EXPECT_FALSE(files.Verified(kCapViewFile));
  EXPECT_FALSE(ProgramFiles().Verified(kCapViewFile));
  Click("Btn_CDC_V2");
  EXPECT_EQ(boxes_.size(), 2u);
}

std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// A link planted at a program's name is replaced, its target left alone.
TEST(ProgramFilesTest, ALinkAtTheNameIsReplacedNotWrittenThrough) {
  const auto dir = std::filesystem::temp_directory_path() / ("tb-programs-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream(dir / "victim.txt") << "keep me\n";
  }
  std::filesystem::create_symlink(dir / "victim.txt", dir / kFirmLiftFile);
  static const std::string kScript = "#!/bin/sh\nexit 3\n";
  ProgramFiles files;
  files.WriteAll(dir, {{kFirmLiftFile, Bytes(kScript)}});
  EXPECT_EQ(ReadWholeFile(dir / "victim.txt").value_or(""), "keep me\n");
  EXPECT_EQ(std::filesystem::status(dir / "victim.txt").permissions() & std::filesystem::perms::owner_exec,
            std::filesystem::perms::none);
  EXPECT_FALSE(std::filesystem::is_symlink(dir / kFirmLiftFile));
  EXPECT_TRUE(files.Verified(kFirmLiftFile));
  // A link put there afterwards is not started, even to a file with the same bytes.
  {
    std::ofstream(dir / "copy") << kScript;
  }
  std::filesystem::remove(dir / kFirmLiftFile);
  std::filesystem::create_symlink(dir / "copy", dir / kFirmLiftFile);
  EXPECT_FALSE(files.Verified(kFirmLiftFile));
  EXPECT_EQ(files.Start(kFirmLiftFile), -1);
  std::filesystem::remove_all(dir);
}

// The file is swapped back and forth while programs start: what runs is always what was checked.
TEST(ProgramFilesTest, WhatStartsIsTheFileThatWasChecked) {
  tavrin::testing::Watchdog dog(120);
  const auto dir = std::filesystem::temp_directory_path() / ("tb-swap-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  static const std::string kGood = "#!/bin/sh\nexit 3\n", kBad = "#!/bin/sh\nexit 7\n";
  ProgramFiles files;
  files.WriteAll(dir, {{kCapViewFile, Bytes(kGood)}});
  ASSERT_TRUE(files.Verified(kCapViewFile));
  const auto name = dir / kCapViewFile, good = dir / "good", bad = dir / "bad";
  std::filesystem::copy_file(name, good);
  {
    std::ofstream(bad) << kBad;
  }
  std::filesystem::permissions(bad, std::filesystem::perms::owner_all);
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      std::filesystem::copy_file(i % 2 ? good : bad, dir / "next", std::filesystem::copy_options::overwrite_existing);
      std::filesystem::permissions(dir / "next", std::filesystem::perms::owner_all);
      std::filesystem::rename(dir / "next", name);
      // Several swaps fall between a check and the start it allows (fork and exec take longer).
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  int started = 0, swappedRan = 0;
  int tries = 0;
  for (; tries < 20000 && started < 40; ++tries) {
    const pid_t pid = files.Start(kCapViewFile);
    if (pid < 0) continue;
    ++started;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 7) ++swappedRan;
  }
  stop = true;
  swapper.join();
  std::filesystem::remove_all(dir);
  EXPECT_GE(started, 5);
  EXPECT_EQ(swappedRan, 0) << "of " << started << " starts";
  std::printf("[ figures  ] %d of %d starts ran (the others met the swapped-in file at the check)\n", started,
              tries);
}

// A started program keeps no descriptor of its own file: only a "#!" script needs one (its
// interpreter reads the script through it).
TEST(ProgramFilesTest, AProgramKeepsNoDescriptorOfItself) {
  const auto dir = std::filesystem::temp_directory_path() / ("tb-fds-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto ls = ReadWholeFile("/bin/ls");
  ASSERT_TRUE(ls);
  ProgramFiles files;
  files.WriteAll(dir, {{kCapViewFile, Bytes(*ls)}});
  ASSERT_TRUE(files.Verified(kCapViewFile));
  ChildIo io;
  io.output = ChildIo::Output::ToFile;
  io.logFile = dir / "fds.txt";
  const pid_t pid = files.Start(kCapViewFile, {"-l", "/proc/self/fd"}, io);
  ASSERT_GT(pid, 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const std::string listing = ReadWholeFile(dir / "fds.txt").value_or("");
  EXPECT_NE(listing.find("fds.txt"), std::string::npos) << listing;  // its output, for comparison
  EXPECT_EQ(listing.find(kCapViewFile), std::string::npos) << listing;
  std::filesystem::remove_all(dir);
}

TEST(Splash, F5AndTheHandOver) {
  tavrin::testing::Watchdog dog(60);
  VirtualQtEventLoop loop;
  TfrmLogo splash(loop, false);
  bool handed = false, asTeam = false;
  splash.handOver = [&](bool team) {
    handed = true;
    asTeam = team;
  };
  splash.FormShow();
  // In the middle of the screen.
  const QRect screen = splash.screen()->availableGeometry();
  EXPECT_LE((splash.frameGeometry().center() - screen.center()).manhattanLength(), 2)
      << splash.frameGeometry().x() << "," << splash.frameGeometry().y();
  EXPECT_EQ(splash.findChild<QLabel*>("lbl_APInformation")->text(), "Tavrin TouchBench");
  QTest::keyClick(&splash, Qt::Key_F5);
  EXPECT_EQ(splash.findChild<QLabel*>("lbl_APInformation")->text(), "Tavrin Team Member Only");
  QDir().mkpath(TAVRIN_FORM_PNG_DIR);
  EXPECT_TRUE(splash.grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/TfrmLogo.png"));
  QTest::keyClick(&splash, Qt::Key_A);  // any other key: off again
  QTest::keyClick(&splash, Qt::Key_F5);
  loop.PumpWait(1500);
  EXPECT_TRUE(handed);
  EXPECT_TRUE(asTeam);
  EXPECT_FALSE(splash.isVisible());
  EXPECT_EQ(loop.MillisecondClock(), 1500);
}

// Counts the paint events of the widgets it watches.
struct PaintCount : QObject {
  int paints = 0;
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::Paint) ++paints;
    return false;
  }
};

// The demo's settings (scripts/run.sh) program the sample firmware either way: FW Upgrade shows
// Online-Programming beside Programming.
TEST_F(MainWindow, TheDemoSettingsOfferBothWaysOfProgramming) {
  WriteFile(ReadWholeFile(std::filesystem::path(TAVRIN_SOURCE_DIR) / "sim/demo/TouchBenchPara.ini").value_or(""));
  Open("demo", false);
  std::filesystem::create_directories(root_ / "tmp");
  ProgramFiles files;
  const std::string script = "#!/bin/sh\nexit 0\n";
  files.WriteAll(root_ / "tmp", {{kFirmLiftFile, Bytes(script)}});
  form_->SetProgramFiles(&files);
  for (const char* button : {"Btn_Setting", "Btn_Console", "Btn_Painting", "Btn_Debug", "Btn_I2CBootloader"})
    EXPECT_TRUE(Find<QPushButton>(button)->isVisible()) << button;
  Click("Btn_I2CBootloader");
  QPointer<TfrmI2C_BL> up = form_->UpgradeForm();
  ASSERT_NE(up, nullptr) << (boxes_.empty() ? "" : boxes_.front());
  for (const char* button : {"Btn_Programming", "Btn_Semi_Offline_Programming"}) {
    auto* b = up->findChild<QPushButton*>(button);
    ASSERT_NE(b, nullptr) << button;
    EXPECT_TRUE(b->isVisible()) << button;
  }
  // A file chosen with "...": the focus goes on to the first way of programming it.
  up->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(up));
  const auto image = std::filesystem::path(TAVRIN_SOURCE_DIR) / "sim/firmware/demo-firmware.hex";
  up->pickHexFile = [&]() -> std::optional<QString> { return QString::fromStdString(image.string()); };
  up->findChild<QPushButton*>("Btn_OpenHexFile")->setFocus();
  up->findChild<QPushButton*>("Btn_OpenHexFile")->click();
  loop_.PumpWait(50);
  ASSERT_NE(QApplication::focusWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget()->objectName().toStdString(), "Btn_Programming");
  up->close();
  loop_.PumpWait(50);
}

// The firmware upgrade form from the bootloader button: the remembered file loaded, a whole
// programming run with the window repainting meanwhile, the result, Esc back to the main window.
TEST_F(MainWindow, FirmwareUpgradeFormProgramsWhileItRepaints) {
  const sim::testing::TestImage im = sim::testing::MakeImage(0x3000, 0xA0);
  const auto hex = root_ / "tmp" / "panel.hex";
  ASSERT_TRUE(WriteFileAtomically(hex, sim::testing::ToHex(im)));
  WriteFile("[I2C_BL]\nHexFile_Directory=" + hex.string() + "\nOnline_Programming=1\n");
  Open("bridge-region");
  const std::string script = "#!/bin/sh\nexit 0\n";
  ProgramFiles files;
  files.WriteAll(root_ / "tmp", {{kFirmLiftFile, Bytes(script)}});
  form_->SetProgramFiles(&files);
  std::vector<std::string> formBoxes;
  form_->prepareUpgradeForm = [&](TfrmI2C_BL& f) {
    f.showBox = [&](const QString& text, const QString& caption, link::BoxIcon) {
      formBoxes.push_back((caption + ": " + text).toStdString());
    };
  };
  Click("Btn_I2CBootloader");
  QPointer<TfrmI2C_BL> up = form_->UpgradeForm();
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(Find<QPushButton>("Btn_I2CBootloader")->text(), "Stop");
  loop_.PumpWait(50);
  auto child = [&](const char* name) {
    QWidget* w = up->findChild<QWidget*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  };
  auto edit = [&](const char* name) { return static_cast<QLineEdit*>(child(name))->text().toStdString(); };
  EXPECT_EQ(edit("Edit_HexFile"), hex.string());
  EXPECT_EQ(edit("Edit_CodeSum").substr(0, 2), "0x");
  EXPECT_TRUE(child("Btn_Programming")->isEnabled());
  EXPECT_TRUE(child("Btn_Semi_Offline_Programming")->isEnabled());
  EXPECT_TRUE(child("GBox_DataBuffer")->isVisible());
  QDir().mkpath(TAVRIN_FORM_PNG_DIR);
  EXPECT_TRUE(up->grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/TfrmI2C_BL-idle.png"));

  // Paints of the gauge and the memo while the run pumps the loop; a picture halfway.
  PaintCount counter;
  auto* gauge = static_cast<QProgressBar*>(child("CGauge_ProcessStatus"));
  gauge->installEventFilter(&counter);
  int gaugeMidway = -1;
  const auto* memo = static_cast<QTextEdit*>(child("Memo_Message"));
  const TimerId midway = loop_.AddTimer(100, [&] {
    // Halfway through the flash: the application region's packets are going out.
    const QString last = memo->document()->lastBlock().text();
    if (gaugeMidway >= 0 || !last.startsWith("   Update Flash Data") || last.contains("==>>") ||
        gauge->maximum() < 8 || gauge->value() < gauge->maximum() / 2) {
      return;
    }
    gaugeMidway = gauge->value();
    EXPECT_TRUE(up->grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/TfrmI2C_BL-programming.png"));
  });
  QTest::mouseClick(static_cast<QPushButton*>(child("Btn_Programming")), Qt::LeftButton);
  loop_.RemoveTimer(midway);
  gauge->removeEventFilter(&counter);
  EXPECT_GT(counter.paints, 10);
  EXPECT_GT(gaugeMidway, 0);
  EXPECT_EQ(formBoxes, std::vector<std::string>{"Message: Firmware Upgrade: Firmware Upgrade Success !!"});
  EXPECT_EQ(memo->document()->firstBlock().text().toStdString(), "Process: Firmware Upgrade  ==>> OK");
  EXPECT_EQ(edit("Edit_FWVersion"), " 1. 5. 0");
  EXPECT_NE(static_cast<QPlainTextEdit*>(child("Memo_DataBuffer"))->toPlainText().indexOf("Total Programming Times = "), -1);
  const auto& flash = scenario_->controllers.at("tp")->Flash();
  EXPECT_TRUE(std::equal(flash.begin(), flash.begin() + 0x3000, im.bytes.begin()));
  EXPECT_TRUE(child("Btn_Programming")->isEnabled());
  EXPECT_EQ(gauge->value(), gauge->maximum()) << "a success ends at 100 %";
  loop_.PumpWait(50);
  EXPECT_TRUE(up->grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/TfrmI2C_BL-done.png"));

  QTest::keyClick(up.data(), Qt::Key_Escape);
  loop_.PumpWait(50);
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(up.isNull());
  EXPECT_EQ(Find<QPushButton>("Btn_I2CBootloader")->text(), "FW Upgrade");
  EXPECT_TRUE(Find<QPushButton>("Btn_I2CBootloader")->isEnabled());
  EXPECT_FALSE(form_->Session().Flags().BootloaderActive);
  EXPECT_FALSE(form_->Session().Connected());
}

// "Programming" hands the upgrade to the FirmLift this run wrote (here a stand-in that sends its
// progress for 2 s): the form repaints as the records come, then shows the result and the new
// version.
TEST_F(MainWindow, ProgrammingHandsTheUpgradeToFirmLiftWhileTheFormRepaints) {
  const auto hex = root_ / "tmp" / "panel.hex";
  ASSERT_TRUE(WriteFileAtomically(hex, sim::testing::ToHex(sim::testing::MakeImage(0x800, 0x20))));
  WriteFile("[I2C_BL]\nHexFile_Directory=" + hex.string() + "\nOnline_Programming=1\n");
  Open("bridge-region");
  const std::string stub = ReadWholeFile(TAVRIN_FIRMLIFT_STUB).value_or("");
  ASSERT_FALSE(stub.empty());
  ProgramFiles files;
  files.WriteAll(root_ / "tmp", {{kFirmLiftFile, Bytes(stub)}});
  form_->SetProgramFiles(&files);
  std::vector<std::string> formBoxes;
  form_->prepareUpgradeForm = [&](TfrmI2C_BL& f) {
    f.showBox = [&](const QString& text, const QString&, link::BoxIcon) { formBoxes.push_back(text.toStdString()); };
    f.Core().ownerName = "main_form_tests-" + std::to_string(::getpid());  // test programs run side by side
  };
  ::setenv("STUB_RECORDS", "1:Start Programming...|2:10|2:20|2:30|2:40|2:50|2:60|2:70|2:80|2:90|1:Verify...", 1);
  ::setenv("STUB_GAP_MS", "180", 1);
  ::setenv("STUB_STATUS", "0", 1);
  Click("Btn_I2CBootloader");
  QPointer<TfrmI2C_BL> up = form_->UpgradeForm();
  ASSERT_NE(up, nullptr);
  loop_.PumpWait(50);
  auto* button = up->findChild<QPushButton*>("Btn_Semi_Offline_Programming");
  ASSERT_TRUE(button->isEnabled());
  auto* gauge = up->findChild<QProgressBar*>("CGauge_ProcessStatus");
  PaintCount counter;
  gauge->installEventFilter(&counter);
  QTest::mouseClick(button, Qt::LeftButton);
  gauge->removeEventFilter(&counter);
  for (const char* v : {"STUB_RECORDS", "STUB_GAP_MS", "STUB_STATUS"}) ::unsetenv(v);
  EXPECT_GE(counter.paints, 9);
  EXPECT_TRUE(formBoxes.empty());
  EXPECT_EQ(gauge->value(), 100);
  const auto* memo = up->findChild<QTextEdit*>("Memo_Message");
  EXPECT_EQ(memo->document()->firstBlock().text().toStdString(), "Verify...==>> OK");
  EXPECT_EQ(up->findChild<QLineEdit*>("Edit_FWVersion")->text().toStdString(), " 1. 5. 0. 3. 0. 0. 0. 0");
  EXPECT_NE(up->findChild<QPlainTextEdit*>("Memo_DataBuffer")->toPlainText().indexOf("Update firmware successful"), -1);
  EXPECT_TRUE(button->isEnabled());
  loop_.PumpWait(50);
  QDir().mkpath(TAVRIN_FORM_PNG_DIR);
  EXPECT_TRUE(up->grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/TfrmI2C_BL-handoff.png"));
  up->close();
}

}  // namespace
}  // namespace tavrin::touchbench
