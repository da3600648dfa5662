// CapView v1's form on virtual time against the simulator, by object names, with PNGs: trace
// loading, the all-node grid with the ends of its colour scale, the 3-D surface, and an unplug.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QApplication>
#include <QAbstractButton>
#include <QBarSet>
#include <QChartView>
#include <QComboBox>
#include <QTest>
#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>
#include <QStackedWidget>
#include <filesystem>

#include "charts/colour_grid.h"
#include "charts/surface_view.h"
#include "link/session.h"
#include "platform/fs/atomic_file.h"
#include "platform/qtloop/qt_event_loop.h"
#include "settings/settings_store.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"
#include "touchbench/capview1/tfrm_power_bar.h"

namespace tavrin::capview1 {
namespace {

class CapView1Form : public ::testing::Test {
 protected:
  void Open(const std::string& scenario, const std::string& extra = "") {
    folder_ = std::filesystem::temp_directory_path() / ("capview1-form-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder_);
    bus_ = std::make_unique<sim::SimBus>(loop_.Time());
    auto file = sim::ResolveScenario(scenario);
    std::string error;
    scenario_ = sim::LoadScenario(*bus_, (file ? ReadWholeFile(*file).value_or("") : "") + extra, &error);
    ASSERT_TRUE(scenario_) << error;
    settings_ = std::make_unique<settings::SettingsStore>(folder_ / "TouchBenchPara.ini", std::nullopt);
    session_.emplace(*bus_, loop_, sink_, *settings_, link::OverrideSettings{}, true, "  Tavrin TouchBench  v1.2.3.4");
    ASSERT_EQ(session_->Connect(), link::LinkSession::Outcome::Connected);
    form_ = std::make_unique<TfrmPowerBar>(*session_, *settings_, false);
    form_->showError = [this](const std::string& text, const std::string&) { boxes_.push_back(text); };
    form_->onClosed = [this](bool gone) { closed_ = gone ? 2 : 1; };
    form_->show();
    ASSERT_TRUE(form_->Open());
  }
  void TearDown() override {
    form_.reset();
    if (session_) session_->Disconnect();
    session_.reset();
    bus_.reset();
    std::filesystem::remove_all(folder_);
  }
  template <typename T>
  T* Find(const char* name) {
    T* w = form_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) {
    if (auto* b = Find<QAbstractButton>(name)) b->click();
  }
  void SavePng(const char* name) {
    std::filesystem::create_directories(TAVRIN_FORM_PNG_DIR);
    loop_.PumpWait(20);
    EXPECT_TRUE(form_->grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/" + name));
  }
  // Runs until n frames (or trace cycles) are in, then Stop, until the stop sequence ran.
  void RunFor(int n, bool trace) {
    Click("Btn_Start");
    Engine& e = form_->Core();
    loop_.PumpUntil([&] { return (trace ? e.TraceCycles() : e.Frames()) >= n || !boxes_.empty(); }, 20000);
    Click("Btn_Start");
    loop_.PumpUntil([&] { return !e.Running() && !e.Stopping(); }, 20000);
  }

  VirtualQtEventLoop loop_;
  std::filesystem::path folder_;
  std::unique_ptr<sim::SimBus> bus_;
  std::optional<sim::LoadedScenario> scenario_;
  link::RecordingSink sink_;
  std::unique_ptr<settings::SettingsStore> settings_;
  std::optional<link::LinkSession> session_;
  std::unique_ptr<TfrmPowerBar> form_;
  std::vector<std::string> boxes_;
  int closed_ = 0;
};

TEST_F(CapView1Form, TraceLoadingShowsBothAxesAsBars) {
  Open("usb-v1-40x");
  EXPECT_EQ(form_->windowTitle(), "Tavrin TouchBench: CapView");
  EXPECT_TRUE(Find<QRadioButton>("RGroup_SensingMethod_0")->isChecked());
  EXPECT_FALSE(Find<QWidget>("RGroup_BitSelect")->isEnabled());
  RunFor(2, true);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(Find<QPushButton>("Btn_Start")->text(), "Start Test");
  auto* x = Find<QChartView>("Chart1_Trace");
  auto* y = Find<QChartView>("Chart2");
  EXPECT_TRUE(y->isVisible());
  EXPECT_EQ(Find<QStackedWidget>("Chart1")->currentWidget(), x);
  ASSERT_FALSE(x->chart()->series().isEmpty());
  const auto& trace = form_->Core().Trace(false);
  auto* bars = x->chart()->findChild<QBarSet*>();
  if (bars) {
    ASSERT_EQ(bars->count(), 40);
    EXPECT_EQ(bars->at(0), trace[0]);
  }
  SavePng("CapView1-trace.png");
}

TEST_F(CapView1Form, AllNodeGridWithTheEndsOfItsScaleAndTheSurface) {
  std::filesystem::create_directories(std::filesystem::temp_directory_path() / ("capview1-form-" + std::to_string(::getpid())));
  ASSERT_TRUE(WriteFileAtomically(std::filesystem::temp_directory_path() / ("capview1-form-" + std::to_string(::getpid())) /
                                      "TouchBenchPara.ini",
                                  "[COLOR_SETTING]\r\nStart_Color=0xFFFFFF\r\nEnd_Color=0xFF00FF\r\n"));
  Open("usb-v1-40x");
  Click("RGroup_SensingMethod_2");  // "All Node: Y Driven"
  RunFor(1, false);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  const charts::ColourGrid& g = form_->Grid();
  EXPECT_EQ(g.Title(), "All Node: Y Driven");
  EXPECT_EQ(g.Columns(), 40);
  EXPECT_EQ(g.Rows(), 25);  // kernel index 1: one more line
  const auto& table = form_->PaletteTable();
  EXPECT_EQ(table[0], 0xFFFFFFu);  // the scale's ends: white at 0, magenta at 256
  EXPECT_EQ(table[256], 0xFF00FFu);
  // The finger's cells (value 90 + the line's) are far along the scale; the weakest near its start.
  loop_.PumpWait(20);
  const QImage img = g.Render(g.size());
  // A cell's corner: its middle carries the value's digits.
  const QRgb finger = img.pixel(g.CellRect(21, 11).topLeft() + QPoint(1, 1)) & 0xFFFFFF;
  const QRgb corner = img.pixel(g.CellRect(1, 1).topLeft() + QPoint(1, 1)) & 0xFFFFFF;
  EXPECT_EQ(finger, form_->PaletteTable()[size_t(form_->Core().Node(21, 11))]);
  EXPECT_EQ(corner, form_->PaletteTable()[size_t(form_->Core().Node(1, 1))]);
  EXPECT_NE(finger, corner);
  SavePng("CapView1-grid.png");
  // 3-D: the surface, refilled by its timer (640 ms × the sample delay).
  Click("CGroup_Chart_7");
  EXPECT_EQ(Find<QStackedWidget>("Chart1")->currentWidget()->objectName(), "Series_Surface");
  EXPECT_FALSE(Find<QCheckBox>("CGroup_Chart_0")->isChecked());  // "Color Gradation" cleared
  EXPECT_EQ(form_->Surface().AxisMaximum(), 256);
  SavePng("CapView1-3d.png");
}

TEST_F(CapView1Form, AColourPickedIsStoredAndTheScaleRebuilt) {
  Open("usb-v1-40x");
  // Without a settings file the grid keeps its default scale (red first).
  EXPECT_EQ(form_->PaletteTable()[0], 0xFF0000u);
  form_->chooseColor = [](uint32_t) { return 0x0000FFu; };  // blue
  form_->Pnl_ColorClick(1);
  EXPECT_EQ(form_->PaletteTable()[256], 0x0000FFu);
  // Kept as a Windows colour value (blue in bits 16-23), in decimal.
  EXPECT_NE(ReadWholeFile(folder_ / "TouchBenchPara.ini").value_or("").find("End_Color=16711680"), std::string::npos);
}

// Kernel 4/5 offers both all-node methods: "All Node: Y Driven" stays chosen through a test and its
// Stop. Enter in the sample-delay box neither starts nor stops. Grid choices ticked together in
// trace mode come down to the one the grid shows.
TEST_F(CapView1Form, TheChosenMethodStaysAndEnterDoesNotStart) {
  Open("bridge-v1");
  ASSERT_EQ(form_->Core().Kernel(), 4);
  for (int o : {4, 5, 6}) Find<QCheckBox>(("CGroup_Chart_" + std::to_string(o)).c_str())->setChecked(true);
  Click("RGroup_SensingMethod_2");
  EXPECT_TRUE(Find<QRadioButton>("RGroup_SensingMethod_2")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("CGroup_Chart_4")->isChecked());
  EXPECT_FALSE(Find<QCheckBox>("CGroup_Chart_5")->isChecked());
  EXPECT_TRUE(Find<QCheckBox>("CGroup_Chart_6")->isChecked());
  auto* delay = Find<QComboBox>("CBox_SampleDelay");
  delay->setFocus();
  QTest::keyClick(delay, Qt::Key_Return);
  loop_.PumpWait(50);
  EXPECT_FALSE(form_->Core().Running());
  RunFor(2, false);
  EXPECT_TRUE(Find<QRadioButton>("RGroup_SensingMethod_2")->isChecked());
  EXPECT_EQ(form_->Core().Frames() >= 2, true);
  SavePng("CapView1-bridge-v1-y-driven.png");
  Click("Btn_Start");
  loop_.PumpWait(50);
  QTest::keyClick(delay, Qt::Key_Return);  // Enter while running does not stop it
  loop_.PumpWait(50);
  EXPECT_TRUE(form_->Core().Running());
  Click("Btn_Start");
  loop_.PumpUntil([&] { return !form_->Core().Running() && !form_->Core().Stopping(); }, 20000);
  EXPECT_TRUE(Find<QRadioButton>("RGroup_SensingMethod_2")->isChecked());
}

// The keyboard reaches Start Test: it has the focus when the form opens, and Space and Enter press
// it as any focused button; Space elsewhere in the form only stops.
TEST_F(CapView1Form, StartTestIsPressedFromTheKeyboard) {
  Open("bridge-v1");
  auto* start = Find<QPushButton>("Btn_Start");
  form_->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form_.get()));
  // It has the focus when the form opens.
  EXPECT_EQ(QApplication::focusWidget(), start)
      << (QApplication::focusWidget() ? QApplication::focusWidget()->objectName().toStdString() : "none");
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    SCOPED_TRACE(key == Qt::Key_Space ? "space" : "enter");
    start->setFocus();
    ASSERT_TRUE(start->hasFocus() || !form_->isActiveWindow());
    QTest::keyClick(start, key);
    loop_.PumpWait(50);
    EXPECT_TRUE(form_->Core().Running());
    Click("Btn_Start");
    loop_.PumpUntil([&] { return !form_->Core().Running() && !form_->Core().Stopping(); }, 20000);
  }
  // Space away from the button does not start a test.
  auto* delay = Find<QComboBox>("CBox_SampleDelay");
  delay->setFocus();
  QTest::keyClick(form_.get(), Qt::Key_Space);
  loop_.PumpWait(50);
  EXPECT_FALSE(form_->Core().Running());
}

TEST_F(CapView1Form, UnplugShowsDeviceDisconnected) {
  Open("usb-v1-40x", "[fault:gone]\nkind = unplug\ndevice = tp-usb\nat_ms = 3000\n");
  Click("RGroup_SensingMethod_2");
  Click("Btn_Start");
  loop_.PumpUntil([&] { return closed_ != 0; }, 20000);
  ASSERT_FALSE(boxes_.empty());
  EXPECT_EQ(boxes_.back(), "Device Dis-Connected !!");
  EXPECT_EQ(closed_, 2);
}

}  // namespace
}  // namespace tavrin::capview1
