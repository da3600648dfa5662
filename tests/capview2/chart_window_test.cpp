// CapView V2's charts in the window: the grid with marks and the key column, the self strips,
// line data with key channels, the option items, 3-D and Auto Scale, full screen, and play
// mode with its player on virtual time; the program's --play --grab.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <QApplication>
#include <QBarCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QKeyEvent>
#include <QLegend>
#include <QLineSeries>
#include <QWheelEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QStackedWidget>
#include <chrono>
#include <thread>

#include "capview2/window/chart_panel.h"
#include "capview2/window/play_panel.h"
#include "charts/colour_grid.h"
#include "charts/round_button.h"
#include "charts/surface_view.h"
#include "tests/capview2/power_bar_fixture.h"
#include "tests/capview2/record_fixture.h"

extern char** environ;

namespace tavrin::capview2 {
namespace {

constexpr uint32_t kWhite = 0xFFFFFF, kMagenta = 0xFF00FF;

class ChartWindow : public PowerBar {
 protected:
  void Connect(const std::string& scenario, bool usb = true) {
    Open(scenario);
    form_->screenWidth = [] { return 1280; };
    Find<QComboBox>("CBox_Interface")->setCurrentIndex(usb ? 0 : 1);
    Click("Btn_Interface");
    ASSERT_TRUE(form_->Session().Connected()) << (boxes_.empty() ? "" : boxes_[0]);
  }
  const charts::ColourGrid& Grid() { return *form_->Charts().Grid(); }
  std::vector<int32_t> GridValues() {
    const auto& s = Grid().Series();
    return s.empty() ? std::vector<int32_t>{} : s[0].blocks.at(0).values;
  }
  std::vector<int32_t> Expected(OptionFunction q) {
    std::vector<int32_t> m;
    const auto& shape = form_->Acquire().Shape();
    DisplayedMatrix(form_->Analysis().Store(), q, shape.AreaX(), shape.AreaY(), m);
    return m;
  }
};

TEST_F(ChartWindow, AllNodeFramesWithMarksAndTheOptionItemsRedrawAtOnce) {
  Connect("usb");
  const int64_t started = loop_.MillisecondClock();
  StopAfter(40);
  Click("Btn_Start");
  loop_.RemoveTimer(stopTimer_);
  const auto& shape = form_->Acquire().Shape();
  EXPECT_EQ(Grid().Title(), "All Node: Y Driven");
  EXPECT_EQ(Grid().Columns(), shape.AreaX());
  EXPECT_EQ(Grid().Rows(), shape.AreaY());
  EXPECT_TRUE(Grid().MarksOn());
  EXPECT_EQ(Grid().MarkPointSize(), MarkFontSize(1280, std::max(shape.AreaX(), shape.AreaY()), shape.wide, false));
  EXPECT_EQ(GridValues(), Expected(OptionFunction::None));
  EXPECT_FALSE(Find<QWidget>("Chart2")->isVisible());  // all-node data: Chart1 alone
  EXPECT_FALSE(Find<QWidget>("Chart3")->isVisible());
  // Paints stay at 60 a second whatever the frame rate.
  EXPECT_GE(form_->ChartPaints(), 1);
  EXPECT_LE(form_->ChartPaints(), (loop_.MillisecondClock() - started) / 16 + 2);
  SavePng("TfrmPowerBar-grid.png");

  // "Max Value", then "Min Value" (which clears "Max Value"), "Delta Value", "Signal Value".
  const struct {
    int item;
    OptionFunction q;
  } steps[] = {{kItemMax, OptionFunction::Max}, {kItemMin, OptionFunction::Min}, {kItemDelta, OptionFunction::Delta},
               {kItemSignal, OptionFunction::Signal}};
  for (const auto& s : steps) {
    Click(("CGroup_Chart_" + std::to_string(s.item)).c_str());
    EXPECT_EQ(GridValues(), Expected(s.q)) << s.item;
    for (int i = 0; i <= kItemSignal; ++i)
      EXPECT_EQ(Find<QCheckBox>(("CGroup_Chart_" + std::to_string(i)).c_str())->isChecked(), i == s.item);
  }
  Click("CGroup_Chart_3");  // unchecked: the current frame again
  EXPECT_EQ(GridValues(), Expected(OptionFunction::None));

  // 3-D: the surface with the scale edits as its value axis; Auto Scale follows the average.
  auto* chart1 = Find<QStackedWidget>("Chart1");
  Click("CGroup_Chart_4");
  EXPECT_EQ(chart1->currentWidget()->objectName(), "Series4");
  Find<QLineEdit>("Edit_Min_Scale")->setText("100");
  Find<QLineEdit>("Edit_Max_Scale")->setText("900");
  form_->Edit_ScaleExit();
  const charts::SurfaceView& surface = *form_->Charts().Surface();
  EXPECT_FALSE(surface.AxisAutomatic());
  EXPECT_EQ(surface.AxisMinimum(), 100);
  EXPECT_EQ(surface.AxisMaximum(), 900);
  SavePng("TfrmPowerBar-3d.png");
  Find<QLineEdit>("Edit_Max_Scale")->setText("");
  form_->Edit_ScaleExit();
  EXPECT_EQ(Find<QLineEdit>("Edit_Max_Scale")->text(), "0");  // an empty edit becomes 0
  Click("CGroup_Chart_5");
  const ValueAxis want = ValueAxisFor(true, "", "", Expected(OptionFunction::None));
  EXPECT_EQ(surface.AxisAutomatic(), want.automatic);
  if (!want.automatic) {
    EXPECT_EQ(surface.AxisMinimum(), want.minimum);
  }
  SavePng("TfrmPowerBar-3d-auto-scale.png");
  // The wheel zooms the 3-D view within 40..200 %.
  for (int i = 0; i < 30; ++i) {
    QWheelEvent wheel(QPointF(500, 300), QPointF(500, 300), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(form_.get(), &wheel);
  }
  EXPECT_EQ(surface.Zoom(), 200);
  Click("CGroup_Chart_4");
  EXPECT_EQ(chart1->currentWidget()->objectName(), "Series3");
  Click("CGroup_Chart_6");
  EXPECT_TRUE(Grid().SwapX());
  EXPECT_FALSE(Grid().SwapY());

  // Full screen: the grid alone, without axes, and the banner; Esc leaves it.
  form_->screenCount = [] { return 1; };
  QKeyEvent altEnter(QEvent::KeyPress, Qt::Key_Return, Qt::AltModifier);
  QCoreApplication::sendEvent(form_.get(), &altEnter);
  ASSERT_TRUE(form_->FullScreenOn());
  QLabel* banner = nullptr;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* b = w->findChild<QLabel*>("FullScreenBanner")) banner = b;
  ASSERT_NE(banner, nullptr);
  EXPECT_EQ(banner->text(), "Press \"Esc\" or \"Alt + F4\" Exit Full Screen");
  QWidget* view = banner->window();
  EXPECT_GE(banner->x(), 0);  // whole on the screen, never cut at the left edge
  EXPECT_GE(banner->width(), banner->fontMetrics().horizontalAdvance(banner->text()));
  QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QCoreApplication::sendEvent(view, &esc);
  loop_.PumpWait(10);
  EXPECT_FALSE(form_->FullScreenOn());
  EXPECT_TRUE(form_->isVisible());  // Esc left full screen, not the program
  form_->screenCount = [] { return 2; };  // two monitors: no full screen
  QCoreApplication::sendEvent(form_.get(), &altEnter);
  EXPECT_FALSE(form_->FullScreenOn());

  // The numerical-analysis strip folds and unfolds.
  form_->PBox_numerical_analysisClick();
  EXPECT_FALSE(Find<QLabel>("Lbl_Max")->isVisible());
  form_->PBox_numerical_analysisClick();
  EXPECT_TRUE(Find<QLabel>("Lbl_Max")->isVisible());
}

TEST_F(ChartWindow, MutualAndSelfStripsSitBesideAndUnderTheGrid) {
  Connect("usb-f10-self");
  for (QRadioButton* b : form_->findChildren<QRadioButton*>())
    if (b->objectName().startsWith("RGroup_SensingMethod_") && b->text() == "ALL Node (Mutual && Self)") b->click();
  StopAfter(5);
  Click("Btn_Start");
  loop_.RemoveTimer(stopTimer_);
  ASSERT_TRUE(form_->Acquire().Shape().selfPass) << form_->Acquire().Shape().sensingItem;
  EXPECT_EQ(Grid().Title(), "ALL Node (Mutual & Self)");
  const int x = form_->Acquire().Shape().x, y = form_->Acquire().Shape().y;
  auto* stripX = form_->Charts().StripX();
  auto* stripY = form_->Charts().StripY();
  EXPECT_TRUE(stripX->isVisible());
  EXPECT_TRUE(stripY->isVisible());
  // The X strip beside the grid, the Y strip under it, each with its two extreme cells 20 and
  // 21 cells past the last channel.
  EXPECT_EQ(stripX->Rows(), x + 21);
  EXPECT_EQ(stripY->Columns(), y + 21);
  const auto& sx = stripX->Series().at(0).blocks;
  ASSERT_EQ(sx.size(), 2u);
  EXPECT_EQ(sx[1].y0, x + 20);
  const FrameStore& store = form_->Analysis().Store();
  for (int i = 1; i <= x; ++i) EXPECT_EQ(sx[0].values[size_t(i - 1)], store.SelfLineX[size_t(i)]);
  EXPECT_GE(sx[1].values[0], sx[1].values[1]);
  EXPECT_GT(stripX->geometry().left(), Find<QWidget>("Chart1")->geometry().left());
  EXPECT_GT(stripY->geometry().top(), Find<QWidget>("Chart1")->geometry().top());
  SavePng("TfrmPowerBar-self-strips.png");
  // The SNR menu belongs to this loop (internal mode); the 3-D surface stands without the strips.
  EXPECT_TRUE(form_->SnrMenuOn());
  form_->SnrMenuChoose(SnrKind::SelfX);
  EXPECT_EQ(form_->SnrMenuChoice(), SnrKind::SelfX);
  form_->CGroup_ChartClick(kItem3D, true);
  EXPECT_FALSE(stripX->isVisible());
  EXPECT_FALSE(stripY->isVisible());
  form_->CGroup_ChartClick(kItem3D, false);
  EXPECT_TRUE(stripX->isVisible());
}

// Micro short: the bars are |first − second| per channel (the short stands out), in a colour of
// their own; the two phases are the lines.
TEST_F(ChartWindow, MicroShortBarsShowTheDifferenceOfThePhases) {
  Connect("bridge-k7", false);
  Click("RGroup_SensingMethod_0");
  const TimerId stop = loop_.AddTimer(5, [this] {
    const LineData& l = form_->Acquire().Lines();
    if (form_->Acquire().Running() && l.secondX[2] - l.x[2] == 60 && l.secondY[1] - l.y[1] == 60) Click("Btn_Stop");
  });
  Click("Btn_Start");
  loop_.RemoveTimer(stop);
  loop_.PumpWait(50);
  const LineData& l = form_->Acquire().Lines();
  for (int i = 1; i <= l.lengthX; ++i)
    EXPECT_EQ(form_->Charts().LineBar(true, i - 1), std::abs(l.x[size_t(i)] - l.secondX[size_t(i)])) << i;
  EXPECT_EQ(form_->Charts().LineBar(true, 1), 60);
  EXPECT_EQ(form_->Charts().LineBar(true, 0), 0);
  EXPECT_EQ(form_->Charts().LineBar(false, 0), 60);
  EXPECT_EQ(form_->Charts().LineBarColour(true), 0xDC2828u);
  QLineSeries* lk = nullptr;
  for (QAbstractSeries* s : Find<QChartView>("Chart1_Lines")->chart()->series())
    if (s->objectName() == "X_LK") lk = qobject_cast<QLineSeries*>(s);
  ASSERT_NE(lk, nullptr);
  EXPECT_NE(lk->color().rgb() & 0xFFFFFF, form_->Charts().LineBarColour(true));
  SavePng("TfrmPowerBar-micro-short.png");
}

// Trace loading's 16-bit values fit their axis (it grows with the data, never cuts a bar off).
TEST_F(ChartWindow, TraceLoadingBarsStayOnTheChart) {
  Connect("bridge-old", false);
  Click("RGroup_SensingMethod_0");
  const TimerId stop = loop_.AddTimer(5, [this] {
    if (form_->Acquire().Running() && form_->ChartPaints() >= 2) Click("Btn_Stop");
  });
  Click("Btn_Start");
  loop_.RemoveTimer(stop);
  loop_.PumpWait(50);
  const LineData& l = form_->Acquire().Lines();
  ASSERT_GT(l.lengthX, 0);
  int32_t peak = 0;
  for (int i = 1; i <= l.lengthX; ++i) {
    peak = std::max({peak, l.x[size_t(i)], l.maxX[size_t(i)]});
    EXPECT_LE(form_->Charts().LineBar(true, i - 1), form_->Charts().LineAxisTop(true));
  }
  EXPECT_GT(peak, 256);  // the case that was cut off
  EXPECT_GE(form_->Charts().LineAxisTop(true), peak);
  EXPECT_LE(form_->Charts().LineAxisTop(true), 4 * std::max(peak, 4096));
  SavePng("TfrmPowerBar-trace-loading.png");
}

// The window opens maximised; the marks take the largest size up to the table's that fits their
// cells, and are left out where none legible does (127 × 127).
TEST_F(ChartWindow, MaximisedWithMarksThatFitTheirCells) {
  for (const char* scenario : {"usb", "usb-128"}) {
    Connect(scenario);
    EXPECT_TRUE(form_->windowState() & Qt::WindowMaximized);
    // A full-HD screen.
    form_->screenWidth = [] { return 1920; };
    form_->setWindowState(Qt::WindowNoState);
    form_->resize(1920, 1050);
    StopAfter(2);
    Click("Btn_Start");
    loop_.RemoveTimer(stopTimer_);
    loop_.PumpWait(20);
    form_->Charts().Grab();  // draws the grid at its size
    const bool large = std::string(scenario) == "usb-128";
    if (large) {
      EXPECT_EQ(Grid().ShownMarkSize(), 0);
    } else {
      EXPECT_GE(Grid().ShownMarkSize(), charts::ColourGrid::kLeastLegibleMark);
      EXPECT_LE(Grid().ShownMarkSize(), Grid().MarkPointSize());
      SavePng("TfrmPowerBar-maximised-marks.png");
    }
    TearDown();
  }
}

// The side panel follows the data type: "Open Test" of kernel classes 7 and 8 drives single only;
// family 11 takes a "Data Type" for item 2 alone.
TEST_F(ChartWindow, DriveMethodAndDataTypeFollowTheSensingMethod) {
  Connect("bridge-k7", false);
  Click("RGroup_SensingMethod_1");
  EXPECT_FALSE(Find<QRadioButton>("RGroup_Single_Multi_Drive_0")->isEnabled());
  EXPECT_TRUE(Find<QRadioButton>("RGroup_Single_Multi_Drive_1")->isChecked());
  Click("RGroup_SensingMethod_2");
  EXPECT_TRUE(Find<QRadioButton>("RGroup_Single_Multi_Drive_0")->isEnabled());
  TearDown();
  Connect("usb-128");
  ASSERT_EQ(form_->Session().Info().IcFamily, 11);
  Click("RGroup_SensingMethod_1");
  EXPECT_FALSE(Find<QWidget>("RGroup_CDCType")->isEnabled());
  Click("RGroup_SensingMethod_2");
  EXPECT_TRUE(Find<QWidget>("RGroup_CDCType")->isEnabled());
  Click("RGroup_SensingMethod_4");
  EXPECT_FALSE(Find<QWidget>("RGroup_CDCType")->isEnabled());
}

TEST_F(ChartWindow, LineDataShowsXOverYWithKeyChannels) {
  Connect("bridge-f13", false);
  Click("RGroup_SensingMethod_0");
  const TimerId stop = loop_.AddTimer(5, [this] {
    if (form_->Acquire().Running() && form_->ChartPaints() >= 1) Click("Btn_Stop");
  });
  Click("Btn_Start");
  loop_.RemoveTimer(stop);
  auto* chart1 = Find<QStackedWidget>("Chart1");
  EXPECT_EQ(chart1->currentWidget()->objectName(), "Chart1_Lines");
  auto* x = Find<QChartView>("Chart1_Lines");
  auto* y = Find<QChartView>("Chart2");
  EXPECT_TRUE(y->isVisible());
  auto* axis = qobject_cast<QBarCategoryAxis*>(x->chart()->axes(Qt::Horizontal).at(0));
  ASSERT_NE(axis, nullptr);
  const LineData& lines = form_->Acquire().Lines();
  ASSERT_EQ(lines.keyCount, 3);
  ASSERT_EQ(axis->count(), lines.lengthX + 3);
  EXPECT_EQ(axis->categories().back(), "K_RX_3");
  EXPECT_TRUE(x->chart()->legend()->isVisible());  // micro short: the phases with a legend
  QLineSeries* lk = nullptr;
  for (QAbstractSeries* s : x->chart()->series())
    if (s->objectName() == "X_LK") lk = qobject_cast<QLineSeries*>(s);
  ASSERT_NE(lk, nullptr);
  EXPECT_TRUE(lk->isVisible());
  ASSERT_EQ(lk->count(), lines.lengthX);
  EXPECT_EQ(lk->at(0).y(), lines.x[1]);
  EXPECT_EQ(Find<QCheckBox>("CGroup_Chart_0")->text(), "Max/Min line");
  SavePng("TfrmPowerBar-lines.png");
}

// A record of a finger pressing harder from frame to frame on a 20 × 12 panel.
std::filesystem::path FingerRecord(const std::filesystem::path& folder, int frames, int second = 0) {
  testing::RecordRecipe r = testing::Ordinary(20, 12);
  r.frames = frames;
  r.value = [](int f, int x, int y) {
    const bool finger = (x == 8 || x == 9) && (y == 5 || y == 6);
    return 100 + x + (finger ? 40 + f / 2 : 0);
  };
  auto files = testing::MakeRecord(folder, r, second);
  return files.empty() ? std::filesystem::path() : files.front();
}

class PlayWindow : public ChartWindow {
 protected:
  void SetUp() override {
    folder_ = std::filesystem::temp_directory_path() / ("capview2-play-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
  }
  void TearDown() override {
    ChartWindow::TearDown();
    std::filesystem::remove_all(folder_);
  }
  void OpenPlay(bool internalMode = false) {
    CdcSettings settings;
    settings.recordAndPlay = true;
    Open("usb", "", internalMode, settings);
    form_->screenWidth = [] { return 1280; };
  }
  PlayPanel& Play() { return form_->Play(); }
  std::filesystem::path folder_;
};

TEST_F(PlayWindow, TheGrabOfAFrameShowsItsExtremesInTheEndColours) {
  const auto record = FingerRecord(folder_, 200);
  ASSERT_FALSE(record.empty());
  OpenPlay();
  ASSERT_EQ(form_->OpenForPlay(record.string(), 150, OptionFunction::None, false), std::nullopt);
  EXPECT_EQ(Play().Title(), "NO. 150 Frame");
  EXPECT_EQ(Grid().Title(), "NO. 150 Frame");
  // An option item keeps the frame's title; "Open Record File" starts in the record folder.
  form_->CGroup_ChartClick(kItemSwapY, true);
  form_->CGroup_ChartClick(kItemSwapY, false);
  EXPECT_EQ(Grid().Title(), "NO. 150 Frame");
  EXPECT_EQ(Play().recordFolder.filename(), "Record_File");
  loop_.PumpWait(20);
  const QImage img = form_->Charts().Grab();
  // A cell's colour away from its mark (at its top left corner).
  auto colour = [&](int x, int y) {
    const QPoint at = Grid().mapTo(&form_->Charts(), Grid().CellRect(x, y).topLeft() + QPoint(1, 1));
    return img.pixel(at) & 0xFFFFFF;
  };
  EXPECT_EQ(colour(1, 1), kWhite);    // the frame's minimum (101, column 1)
  EXPECT_EQ(colour(9, 5), kMagenta);  // the finger's strongest cells: the frame's maximum
  EXPECT_EQ(colour(9, 6), kMagenta);
  EXPECT_NE(colour(8, 5), kMagenta);
  EXPECT_NE(colour(8, 5), colour(7, 5));  // a finger's cells differ from their neighbours
  EXPECT_NE(colour(8, 5), colour(8, 7));
  EXPECT_NE(colour(9, 5), colour(10, 5));
  EXPECT_EQ(Grid().MarkPointSize(), MarkFontSize(1280, 20, false, true));
  img.save(QString(TAVRIN_FORM_PNG_DIR) + "/TfrmPowerBar-play-grab.png");

  // The option items in play mode draw what a live run would have shown at that frame.
  ASSERT_EQ(form_->OpenForPlay(record.string(), 150, OptionFunction::Signal, false), std::nullopt);
  const auto& v = Grid().Series().at(0).blocks.at(0).values;
  EXPECT_EQ(v[7 + 4 * 20], -(149 / 2));  // reference (the first frame) − current at the finger
  EXPECT_EQ(v[0], 0);
  ASSERT_EQ(form_->OpenForPlay(record.string(), 1, OptionFunction::None, true), std::nullopt);
  EXPECT_EQ(Find<QStackedWidget>("Chart1")->currentWidget()->objectName(), "Series4");
  EXPECT_NE(form_->OpenForPlay(record.string(), 201, OptionFunction::None, false), std::nullopt);
}

TEST_F(PlayWindow, PlaysARangeRepeatsStepsAndKeepsTenRecentFiles) {
  const auto record = FingerRecord(folder_, 300);
  ASSERT_FALSE(record.empty());
  OpenPlay(true);
  EXPECT_TRUE(Find<QWidget>("GBox_Record_Play")->isVisible());
  Click("Btn_Play_Mode");
  EXPECT_TRUE(form_->InPlayMode());
  EXPECT_FALSE(Find<QWidget>("suiSideChannel1")->isVisible());
  EXPECT_FALSE(Find<QWidget>("Pnl_numerical_analysis")->isVisible());
  for (const char* b : {"Img_Play", "Img_Pause", "Img_Stop", "Img_Prev", "Img_Next"})
    EXPECT_EQ(Find<charts::RoundButton>(b)->Shown(), charts::RoundButton::Disabled) << b;
  EXPECT_FALSE(Find<QSlider>("TBar_Frame")->isEnabled());
  EXPECT_EQ(Grid().Title(), "Tavrin CDC Play Mode");

  Play().chooseRecordFile = [&] { return record.string(); };
  Click("Img_Enject");
  EXPECT_EQ(Find<QLineEdit>("Edit_From")->text(), "1");
  EXPECT_EQ(Find<QLineEdit>("Edit_To")->text(), "300");
  EXPECT_EQ(Find<charts::RoundButton>("Img_Play")->Shown(), charts::RoundButton::Normal);
  EXPECT_EQ(Play().Title(), "NO. 1 Frame");  // the first frame of a recording has no time
  SavePng("TfrmPowerBar-play.png");

  // From 50 to 60: eleven frames at the recorded pace, then it stops on 60.
  Find<QLineEdit>("Edit_From")->setText("50");
  Find<QLineEdit>("Edit_To")->setText("60");
  std::vector<int> shown;
  const int before = Play().FramesShown();
  Click("Img_Play");
  const int64_t start = loop_.MillisecondClock();
  while (Play().Playing() && loop_.MillisecondClock() - start < 5000) {
    const int n = Play().ShownFrameNumber();
    if (shown.empty() || shown.back() != n) shown.push_back(n);
    loop_.PumpWait(1);
  }
  shown.push_back(Play().ShownFrameNumber());
  EXPECT_FALSE(Play().Playing());
  EXPECT_EQ(Play().FramesShown() - before, 11);
  EXPECT_EQ(shown.front(), 50);
  EXPECT_EQ(Play().ShownFrameNumber(), 60);
  EXPECT_EQ(Find<QSlider>("TBar_Frame")->value(), 60);
  // Internal mode: the title carries the report rate of the frame's time (18 ms).
  EXPECT_EQ(Play().Title(), "NO. 60 Frame, Report Rate 55.6 fps");
  // 10 intervals of 16 to 18 ms each.
  EXPECT_GE(loop_.MillisecondClock() - start, 160);
  EXPECT_LE(loop_.MillisecondClock() - start, 200);

  // Repeat: after 60 it goes back to 50.
  Find<QCheckBox>("CBox_Repeat")->setChecked(true);
  Click("Img_Play");
  std::vector<int> looped;
  for (int i = 0; i < 400 && looped.size() < 15; ++i) {
    loop_.PumpWait(1);
    const int n = Play().ShownFrameNumber();
    if (looped.empty() || looped.back() != n) looped.push_back(n);
  }
  EXPECT_TRUE(Play().Playing());
  ASSERT_GE(looped.size(), 13u);
  const auto at60 = std::find(looped.begin(), looped.end(), 60);
  ASSERT_NE(at60, looped.end());
  ASSERT_NE(at60 + 1, looped.end());
  EXPECT_EQ(*(at60 + 1), 50);
  Click("Img_Pause");
  EXPECT_FALSE(Play().Playing());
  Click("Img_Stop");
  EXPECT_EQ(Play().ShownFrameNumber(), 50);  // back to the range's start

  // "Data Input Error!!" for a range the file does not hold; nothing else changes.
  Find<QLineEdit>("Edit_From")->setText("70");
  Click("Img_Play");
  EXPECT_EQ(boxes_.back(), kDataInputError);
  EXPECT_FALSE(Play().Playing());

  // Prev and Next stop at the ends.
  Find<QSlider>("TBar_Frame")->setValue(1);
  EXPECT_EQ(Play().ShownFrameNumber(), 1);
  Find<charts::RoundButton>("Img_Prev")->pressed();
  EXPECT_EQ(Find<QSlider>("TBar_Frame")->value(), 1);
  Find<QSlider>("TBar_Frame")->setValue(300);
  Find<charts::RoundButton>("Img_Next")->pressed();
  EXPECT_EQ(Find<QSlider>("TBar_Frame")->value(), 300);
  Find<charts::RoundButton>("Img_Prev")->pressed();
  EXPECT_EQ(Play().ShownFrameNumber(), 299);

  // Ten recent files; the eleventh distinct one drops the oldest; a double click reopens one.
  std::vector<std::filesystem::path> files;
  for (int i = 0; i < 11; ++i) {
    const auto sub = folder_ / ("r" + std::to_string(i));
    files.push_back(FingerRecord(sub, 3, i));
    ASSERT_FALSE(files.back().empty());
    Play().chooseRecordFile = [&] { return files.back().string(); };
    Click("Img_Enject");
  }
  auto* list = Find<QListWidget>("TntListBox1");
  EXPECT_EQ(list->count(), 10);
  EXPECT_EQ(Play().Recent().Paths().front(), files[1].string());
  EXPECT_EQ(list->currentRow(), 9);
  Play().TntListBox1DblClick(0);
  EXPECT_EQ(Find<QLineEdit>("Edit_Path")->text().toStdString(), files[1].string());
  EXPECT_EQ(list->currentRow(), 0);

  // A file that is no record: "File Format Error!", the buttons stay disabled.
  const auto bad = folder_ / "bad.csv";
  ASSERT_TRUE(WriteFileAtomically(bad, "not a record\n"));
  Play().chooseRecordFile = [&] { return bad.string(); };
  Click("Img_Enject");
  EXPECT_EQ(boxes_.back(), kFileFormatError);
  EXPECT_EQ(Find<charts::RoundButton>("Img_Play")->Shown(), charts::RoundButton::Disabled);

  // Closing the window in play mode leaves play mode; the window stays.
  form_->close();
  EXPECT_FALSE(form_->InPlayMode());
  EXPECT_TRUE(form_->isVisible());
  EXPECT_TRUE(Find<QWidget>("suiSideChannel1")->isVisible());
}

TEST(CapView2Program, PlayGrabWritesTheChartsOfAFrame) {
  const auto folder = std::filesystem::temp_directory_path() / ("capview2-grab-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const auto record = FingerRecord(folder, 160);
  ASSERT_FALSE(record.empty());
  const auto png = folder / "f.png";
  const auto out = folder / "out.txt";
  auto run = [&](std::vector<std::string> args) {
    std::vector<std::string> vars;
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    vars.push_back("QT_QPA_PLATFORM=offscreen");
    vars.push_back("TAVRIN_HID=hidapi");
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), TAVRIN_CAPVIEW2);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  };
  EXPECT_EQ(run({"--play", record.string(), "--frame", "150", "--grab", png.string()}), 0);
  EXPECT_EQ(ReadWholeFile(out).value_or(""), "NO. 150 Frame\n");
  QImage img(QString::fromStdString(png.string()));
  ASSERT_FALSE(img.isNull());
  int magenta = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) magenta += (img.pixel(x, y) & 0xFFFFFF) == kMagenta;
  EXPECT_GT(magenta, 100);  // the finger's four cells
  EXPECT_EQ(run({"--play", record.string(), "--frame", "161", "--grab", png.string()}), 2);
  EXPECT_EQ(run({"--play", (folder / "none.csv").string(), "--grab", png.string()}), 1);
  EXPECT_EQ(run({"--grab", png.string()}), 2);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace tavrin::capview2
