/*
 * Shows touch-panel capacitance readings as bars, a coloured grid or a 3D surface, and runs the
 * test that produces them. The widgets hold the user's choices; CurrentChoice packs them for the
 * engine, which talks to the device and keeps the values. Each report reaches the engine through
 * RefreshCapView, and its callbacks come back to DrawTrace, DrawGrid, Stopped or Failed, which
 * read the stored values and redraw or reset the controls. Open must succeed before a test is
 * started, because it enters test mode, registers the form with the session and starts the watch
 * timer. Closing stops the requests and removes both loop timers.
 */
#include "touchbench/capview1/tfrm_power_bar.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QButtonGroup>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QCloseEvent>
#include <QColorDialog>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLegend>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <filesystem>

#include "charts/colour_grid.h"
#include "charts/surface_view.h"
#include "platform/widgets/message_box.h"
#include "settings/settings_keys.h"
#include "settings/settings_values.h"

namespace tavrin::capview1 {

// Picks the font size of the grid's numbers from the screen width (row) and the larger channel
// count (column). On a 1366-pixel screen with 32 × 20 channels the row is 2, the larger count 32
// falls in the 31 to 40 column, and the size is 12.
int GridLabelSize(int screenWidth, int xCount, int yCount) {
  static constexpr int kTable[4][6] = {
      {14, 10, 8, 7, 7, 7},
      {20, 12, 10, 8, 7, 7},
      {20, 18, 12, 10, 8, 7},
      {20, 20, 20, 16, 12, 10},
  };
  const int row = screenWidth >= 1920 ? 3 : screenWidth >= 1280 ? 2 : screenWidth >= 1024 ? 1 : 0;
  const int n = std::max(xCount, yCount);
  const int column = n <= 20 ? 0 : n <= 30 ? 1 : n <= 40 ? 2 : n <= 50 ? 3 : n <= 60 ? 4 : 5;
  return kTable[row][column];
}

// One axis of trace loading: the channels as labelled bars, and their running maximum (red),
// minimum (blue) and spread as lines.
class TraceChart {
 public:
  // The view takes ownership of the chart, and the chart owns the series and axes added to it, so
  // the raw pointers here are never deleted by this class. The view itself belongs to the parent
  // widget or to the layout's widget it is placed in.
  TraceChart(const char* name, const char* title, QWidget* parent) {
    chart_ = new QChart();
    chart_->setTitle(title);
    chart_->setAnimationOptions(QChart::NoAnimation);
    chart_->legend()->hide();
    view_ = new QChartView(chart_, parent);
    view_->setObjectName(name);
    bars_ = new QBarSeries();
    set_ = new QBarSet("CDC");
    set_->setLabelColor(Qt::black);  // above the bars, on the chart's white
    bars_->append(set_);
    bars_->setLabelsVisible(true);
    bars_->setLabelsPosition(QAbstractBarSeries::LabelsOutsideEnd);
    chart_->addSeries(bars_);
    max_ = new QLineSeries();
    max_->setColor(Qt::red);
    min_ = new QLineSeries();
    min_->setColor(Qt::blue);
    spread_ = new QLineSeries();
    spread_->setColor(QColor(0x00, 0x80, 0x00));
    for (QLineSeries* l : {max_, min_, spread_}) {
      l->setPointLabelsFormat("@yPoint");
      chart_->addSeries(l);
    }
    categories_ = new QBarCategoryAxis();
    values_ = new QValueAxis();
    // The value range is fixed here and Show does not rescale it, so bar heights stay comparable
    // from one cycle to the next. Nine ticks give eight intervals: 256 / 8 = 32.
    values_->setRange(0, 256);
    values_->setTickCount(9);  // a step of 32
    values_->setLabelFormat("%d");
    chart_->addAxis(categories_, Qt::AlignBottom);
    chart_->addAxis(values_, Qt::AlignLeft);
    // An axis can be attached to a series only when both already belong to the chart, so this loop
    // has to come after the addSeries and addAxis calls. The lines share the bars' axes and so
    // line up with them.
    for (QAbstractSeries* s : chart_->series()) {
      s->attachAxis(categories_);
      s->attachAxis(values_);
    }
  }
  QChartView* View() const { return view_; }
  int Count() const { return categories_->count(); }
  const QBarSet& Bars() const { return *set_; }

  // Replaces the chart's whole content from the three arrays. Array index 0 is the bar labelled 1.
  // The last five arguments switch the bar values, the max/min lines, the line labels, the spread
  // line and the direction of the channel axis.
  void Show(const Line& v, const Line& mx, const Line& mn, int count, bool labels, bool lines, bool lineLabels,
            bool spread, bool reversed) {
    // The arrays have 128 entries, so the clamp keeps a larger channel count from reading past
    // their end.
    count = std::clamp(count, 0, 128);
    // The category names depend on the count alone, so they are rebuilt when it changes and not on
    // every redraw.
    if (categories_->count() != count) {
      QStringList names;
      for (int i = 1; i <= count; ++i) names << QString::number(i);
      categories_->clear();
      categories_->append(names);
    }
    categories_->setReverse(reversed);
    QList<qreal> bars;
    QList<QPointF> maxP, minP, spreadP;
    for (int i = 0; i < count; ++i) {
      bars << v[size_t(i)];
      // A category axis places its first category at position 0, so x = i puts each point over the
      // middle of its bar although the label reads i + 1.
      maxP << QPointF(i, mx[size_t(i)]);
      minP << QPointF(i, mn[size_t(i)]);
      // The spread is maximum minus minimum, held at zero when the maximum is the lower one. A
      // maximum of 120 and a minimum of 95 give 25.
      spreadP << QPointF(i, std::max(0, mx[size_t(i)] - mn[size_t(i)]));
    }
    // append adds to the values already in the set, so the old ones are removed first; otherwise
    // the bars would pile up with every redraw.
    set_->remove(0, set_->count());
    set_->append(bars);
    bars_->setLabelsVisible(labels);
    max_->replace(maxP);
    min_->replace(minP);
    spread_->replace(spreadP);
    max_->setVisible(lines);
    min_->setVisible(lines);
    spread_->setVisible(spread);
    for (QLineSeries* l : {max_, min_, spread_}) l->setPointLabelsVisible(lineLabels);
  }
  void Clear() {
    set_->remove(0, set_->count());
    for (QLineSeries* l : {max_, min_, spread_}) l->clear();
  }

 private:
  QChart* chart_;
  QChartView* view_;
  QBarSeries* bars_;
  QBarSet* set_;
  QLineSeries *max_, *min_, *spread_;
  QBarCategoryAxis* categories_;
  QValueAxis* values_;
};

namespace {
// Builds a titled box of exclusive radio buttons whose ids count up from 0 in item order.
// CurrentMethod and CurrentChoice cast these ids straight to the enums, so the item lists must
// keep the enums' order. The list must not be empty, because button 0 is checked at the end.
QGroupBox* Radios(const char* name, const QString& title, std::initializer_list<const char*> items,
                  QButtonGroup** group, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  box->setObjectName(name);
  auto* l = new QVBoxLayout(box);
  *group = new QButtonGroup(box);
  int i = 0;
  for (const char* t : items) {
    auto* b = new QRadioButton(t, box);
    b->setObjectName(QString("%1_%2").arg(name).arg(i));
    (*group)->addButton(b, i++);
    l->addWidget(b);
  }
  (*group)->button(0)->setChecked(true);
  return box;
}
}  // namespace

TfrmPowerBar::TfrmPowerBar(link::LinkSession& session, settings::SettingsStore& settings, bool fullScreen,
                           QWidget* parent)
    : QDialog(parent), session_(session), settings_(settings), fullScreen_(fullScreen) {
  setObjectName("TfrmPowerBar");
  setWindowTitle(kCaption);
  setModal(true);
  if (fullScreen_) setWindowFlags(windowFlags() | Qt::FramelessWindowHint);
  // The channel counts are taken once from this snapshot and handed to the engine, so a later
  // change in the session's device information does not resize this form's frames.
  const link::DeviceInfo info = session_.Info().Snapshot();
  engine_ = std::make_unique<Engine>(session_.Link(), info.channelsX, info.channelsY);
  engine_->startLink = [this] { return session_.StartLink(false); };
  engine_->onTraceLine = [this](bool y) { DrawTrace(y); };
  engine_->onFrame = [this] { DrawGrid(); };
  engine_->onStopped = [this] { Stopped(); };
  engine_->onFailure = [this](const std::string& t, bool gone) { Failed(t, gone); };
  // showError and chooseColor are replaceable function objects with dialogs as their defaults.
  // Their callers test them first, so either may also be left empty.
  showError = [this](const std::string& text, const std::string& caption) {
    widgets::ShowBox(this, QMessageBox::Critical, QString::fromStdString(caption), QString::fromStdString(text));
  };
  chooseColor = [this](uint32_t current) {
    // A cancelled colour dialog returns an invalid colour, and the current one is then kept. The
    // mask drops the alpha byte, leaving 0xRRGGBB.
    const QColor c = QColorDialog::getColor(QColor(QRgb(current)), this);
    return c.isValid() ? uint32_t(c.rgb() & 0xFFFFFF) : current;
  };

  auto* top = new QVBoxLayout(this);
  auto* panel = new QHBoxLayout();
  RGroup_SensingMethod = Radios("RGroup_SensingMethod", "Sensing Method",
                                {kMethodItems[0], kMethodItems[1], kMethodItems[2]}, &methods_, this);
  RGroup_CDCType = Radios("RGroup_CDCType", "Data Type", {kDataTypeItems[0], kDataTypeItems[1]}, &types_, this);
  RGroup_BitSelect = Radios("RGroup_BitSelect", "Data Format", {kFormatItems[0], kFormatItems[1], kFormatItems[2]},
                            &formats_, this);
  // idClicked is sent for a user's click and not for setChecked, so ApplyLimits can select a
  // method without running the click handler again.
  QObject::connect(methods_, &QButtonGroup::idClicked, this, [this](int id) { RGroup_SensingMethodClick(id); });
  panel->addWidget(RGroup_SensingMethod);
  panel->addWidget(RGroup_CDCType);
  panel->addWidget(RGroup_BitSelect);

  auto* buttons = new QVBoxLayout();
  Btn_Start = new QPushButton("Start Test", this);
  Btn_Start->setObjectName("Btn_Start");
  Btn_Exit = new QPushButton("Exit", this);
  Btn_Exit->setObjectName("Btn_Exit");
  buttons->addWidget(Btn_Start);
  buttons->addWidget(Btn_Exit);
  panel->addLayout(buttons);
  QObject::connect(Btn_Start, &QPushButton::clicked, this, [this] { Btn_StartClick(); });
  QObject::connect(Btn_Exit, &QPushButton::clicked, this, [this] { Btn_ExitClick(); });

  GBox_TestCondition = new QGroupBox("Test Condition", this);
  GBox_TestCondition->setObjectName("GBox_TestCondition");
  auto* tl = new QVBoxLayout(GBox_TestCondition);
  CBox_Repeated = new QCheckBox("Repeated Test", GBox_TestCondition);
  CBox_Repeated->setObjectName("CBox_Repeated");
  CBox_Repeated->setChecked(true);
  tl->addWidget(CBox_Repeated);
  tl->addWidget(new QLabel("Sample Delay Time (ms)", GBox_TestCondition));
  CBox_SampleDelay = new QComboBox(GBox_TestCondition);
  CBox_SampleDelay->setObjectName("CBox_SampleDelay");
  CBox_SampleDelay->setEditable(true);
  for (const char* t : kSampleDelayItems) CBox_SampleDelay->addItem(t);
  CBox_SampleDelay->setCurrentIndex(kSampleDelayDefaultItem);
  tl->addWidget(CBox_SampleDelay);
  panel->addWidget(GBox_TestCondition);

  auto* chartBox = new QGroupBox("Chart Option", this);
  chartBox->setObjectName("CGroup_Chart");
  auto* cl = new QGridLayout(chartBox);
  for (int i = 0; i < 8; ++i) {
    options_[size_t(i)] = new QCheckBox(kChartOptionTexts[i], chartBox);
    options_[size_t(i)]->setObjectName(QString("CGroup_Chart_%1").arg(i));
    // The boxes fill the first column from top to bottom and then the second: option 5 lands in
    // row 5 % 4 = 1, column 5 / 4 = 1.
    cl->addWidget(options_[size_t(i)], i % 4, i / 4);
    // clicked is not sent by setChecked, so clearing the other boxes below does not call this
    // handler again.
    QObject::connect(options_[size_t(i)], &QCheckBox::clicked, this, [this, i](bool on) {
      // The grid's three choices exclude each other in all-node mode.
      if (on && CurrentMethod() != kTrace && (i == kMaxMinLine || i == kMaxMinValue || i == kDeltaLine))
        for (int o : {int(kMaxMinLine), int(kMaxMinValue), int(kDeltaLine)})
          if (o != i) options_[size_t(o)]->setChecked(false);
      CGroup_ChartClick();
    });
  }
  options_[kColorGradation]->setChecked(true);
  options_[kCdcValue]->setChecked(true);
  panel->addWidget(chartBox);

  GBox_Color = new QGroupBox("Color", this);
  GBox_Color->setObjectName("GBox_Color");
  auto* colorLayout = new QVBoxLayout(GBox_Color);
  const char* panelNames[] = {"Pnl_MinColor", "Pnl_MaxColor"};
  const char* panelTexts[] = {"Min Color", "Max Color"};
  for (int i = 0; i < 2; ++i) {
    colorPanels_[size_t(i)] = new QPushButton(panelTexts[i], GBox_Color);
    colorPanels_[size_t(i)]->setObjectName(panelNames[i]);
    colorLayout->addWidget(colorPanels_[size_t(i)]);
    QObject::connect(colorPanels_[size_t(i)], &QPushButton::clicked, this, [this, i] { Pnl_ColorClick(i); });
  }
  panel->addWidget(GBox_Color);
  panel->addStretch(1);
  top->addLayout(panel);

  chart1_ = new QStackedWidget(this);
  chart1_->setObjectName("Chart1");
  traceX_ = std::make_unique<TraceChart>("Chart1_Trace", "X Axis", chart1_);
  grid_ = new charts::ColourGrid(chart1_);
  grid_->setObjectName("Series_Grid");
  surface_ = new charts::SurfaceView(chart1_);
  surface_->setObjectName("Series_Surface");
  surface_->SetZoom(75);
  chart1_->addWidget(traceX_->View());
  chart1_->addWidget(grid_);
  chart1_->addWidget(surface_);
  traceY_ = std::make_unique<TraceChart>("Chart2", "Y Axis", this);
  top->addWidget(chart1_, 1);
  top->addWidget(traceY_->View(), 1);

  // Without a settings file the colours stay white and magenta over the default scale.
  for (int i = 0; i < 256; ++i) palette_[size_t(i)] = charts::FromColorRef((0x010000FFu - 256u * uint32_t(i)) & 0xFFFFFF);
  // The loop fills entries 0 to 255, but the palette has 257, so the top entry repeats the one
  // before it.
  palette_[256] = palette_[255];
  // A colour that cannot be read leaves start_ or end_ at its present value, and the palette is
  // then built from whatever pair results. The error text is not shown.
  if (std::filesystem::exists(settings_.FilePath())) {
    std::string error;
    if (auto s = settings_.ReadColor(settings::kStartColor, &error)) start_ = charts::FromColorRef(uint32_t(*s));
    if (auto e = settings_.ReadColor(settings::kEndColor, &error)) end_ = charts::FromColorRef(uint32_t(*e));
    RebuildPalette();
  }
  resize(1000, 720);
  Layout();
}

// closeEvent sets the timer ids to 0 after removing them, so a form that was closed first removes
// nothing twice here. A form that was never closed is taken off the loop and the session by this
// code.
TfrmPowerBar::~TfrmPowerBar() {
  EventLoop& loop = session_.Link().Loop();
  if (watchTimer_) loop.RemoveTimer(watchTimer_);
  if (surfaceTimer_) loop.RemoveTimer(surfaceTimer_);
  if (session_.capView == this) session_.capView = nullptr;
  session_.Flags().CapViewActive = false;
}

// Prepares the device and the form for testing; false means a send failed. When EnterTestMode
// fails nothing has been registered yet. When Show fails the timer and the session entry are
// already in place, and closing or destroying the form takes them back.
bool TfrmPowerBar::Open() {
  const link::LinkSession::CapViewCall call(session_);
  if (!engine_->EnterTestMode()) return false;
  // Registration comes before Show, because the answers to Show's requests are stored by the
  // engine's refresh, which this form passes on in RefreshCapView.
  session_.capView = this;
  session_.Flags().CapViewActive = true;
  // Watch expects to be called every 100 ms to notice lost answers. It can end in Failed, which
  // may close this form, so the call is wrapped in a CapViewCall as in Btn_StartClick.
  watchTimer_ = session_.Link().Loop().AddTimer(100, [this] {
    const link::LinkSession::CapViewCall call(session_);
    engine_->Watch();
  });
  if (CurrentMethod() == kTrace) CBox_Repeated->setChecked(true);
  RaiseSampleDelay();
  // std::stoi throws on text that is not a number or is too large, and the stable time then stays
  // at 5 ms.
  int stable = 5;
  try {
    stable = std::stoi(settings_.Values().readCmdStableTime);
  } catch (const std::exception&) {
  }
  // The limits depend on the protocol version and kernel that Show asks for, so they are applied
  // after it, with the kernel's own method selected.
  if (!engine_->Show(stable)) return false;
  ApplyLimits(true);
  Layout();
  // Space or Enter starts the first test from the keyboard.
  Btn_Start->setFocus();
  return true;
}

// Hands the link's current input report to the engine. The engine's callbacks can run inside this
// call, so a redraw or the stop handling may happen before it returns.
void TfrmPowerBar::RefreshCapView() { engine_->Refresh(session_.Link().Input()); }

// checkedId is -1 when no button is checked; max turns that into 0, which is trace loading.
Method TfrmPowerBar::CurrentMethod() const { return Method(std::max(0, methods_->checkedId())); }

// The box is editable, so its text can be anything. Text that is no whole number, such as 12.5,
// gives 0; -3 is raised to 0 and 70000 cut to 60000.
int TfrmPowerBar::SampleDelayMs() const {
  bool ok = false;
  const int v = CBox_SampleDelay->currentText().trimmed().toInt(&ok);
  return ok ? std::clamp(v, 0, 60000) : 0;
}

// Keeps the sample delay from falling below what the read command's stable time calls for,
// following RaisedSampleDelayItem. It works on list positions and not on milliseconds, so the
// order of both item lists matters.
void TfrmPowerBar::RaiseSampleDelay() {
  const auto& items = settings::kStableTimeItems;
  const std::string stable = settings_.Values().readCmdStableTime;
  const int stableItem = int(std::find_if(items.begin(), items.end(), [&](const char* t) { return stable == t; }) -
                             items.begin());
  // A stable time that is not one of the list's texts has no position to compare with, so the
  // delay is left alone.
  if (stableItem >= int(items.size())) return;
  const int item = CBox_SampleDelay->findText(CBox_SampleDelay->currentText());
  const int raised = RaisedSampleDelayItem(item < 0 ? 0 : item, stableItem);
  if (raised != item) CBox_SampleDelay->setCurrentIndex(raised);
}

Choice TfrmPowerBar::CurrentChoice() const {
  Choice c;
  c.method = CurrentMethod();
  c.type = DataType(std::max(0, types_->checkedId()));
  c.format = Format(std::max(0, formats_->checkedId()));
  c.repeated = CBox_Repeated->isChecked();
  c.sampleDelayMs = SampleDelayMs();
  // These three boxes have a second meaning in all-node mode, where Layout relabels the first two
  // as "Max Value" and "Min Value". The engine uses them there to choose the quantity the grid
  // shows.
  c.maxValue = options_[kMaxMinLine]->isChecked();
  c.minValue = options_[kMaxMinValue]->isChecked();
  c.delta = options_[kDeltaLine]->isChecked();
  return c;
}

// The kernel's limits: which methods are offered, the data type, "11bits". The kernel's own method
// is selected when the form is shown (select), not on every later change: the user's choice among
// the methods offered stands.
void TfrmPowerBar::ApplyLimits(bool select) {
  // For older protocols the kernel is not asked for, so its limits are not applied; the data type
  // and format are simply locked.
  if (!MethodChoiceProtocol(engine_->Protocol())) {
    RGroup_CDCType->setEnabled(false);
    RGroup_BitSelect->setEnabled(false);
    return;
  }
  const KernelLimits l = LimitsFor(engine_->Kernel());
  for (int i = 0; i < 3; ++i) methods_->button(i)->setEnabled(l.methods[size_t(i)]);
  // The kernel's method is taken on opening, or later when the checked method is not offered. A
  // selected value of -1 leaves the choice as it is.
  if (l.selected >= 0 && (select || !l.methods[size_t(std::max(0, methods_->checkedId()))]))
    methods_->button(l.selected)->setChecked(true);
  // CurrentMethod is read again here, after the selection above may have changed it, so the two
  // groups follow the method that now applies.
  RGroup_CDCType->setEnabled(l.dataType && CurrentMethod() != kTrace);
  RGroup_BitSelect->setEnabled(CurrentMethod() != kTrace);
  formats_->button(k11Bits)->setEnabled(l.bits11);
  // Disabling a radio button does not uncheck it, so a format of "11bits" has to be moved back to
  // "Normal" or it would still be sent with the next start.
  if (!l.bits11 && formats_->checkedId() == k11Bits) formats_->button(kNormal)->setChecked(true);
}

// Brings visibility, enabled states, texts and titles in line with the method and the options. It
// draws no values and can be called repeatedly; callers run it after changing a method, an option
// or the engine's state.
void TfrmPowerBar::Layout() {
  const bool trace = CurrentMethod() == kTrace;
  // The 3D box can stay ticked while trace loading is selected, so it counts only in all-node
  // mode.
  const bool three = options_[k3D]->isChecked() && !trace;
  traceY_->View()->setVisible(trace);
  options_[k3D]->setEnabled(!trace);
  options_[kColorGradation]->setEnabled(!trace && !three);
  options_[kMaxMinLine]->setText(trace ? "Max/Min Line" : "Max Value");
  options_[kMaxMinValue]->setText(trace ? "Max/Min Value" : "Min Value");
  for (int o : {int(kMaxMinLine), int(kMaxMinValue), int(kDeltaLine)}) options_[size_t(o)]->setEnabled(trace || !three);
  if (trace) {
    chart1_->setCurrentWidget(traceX_->View());
  } else {
    chart1_->setCurrentWidget(three ? static_cast<QWidget*>(surface_) : static_cast<QWidget*>(grid_));
    const QString title = kMethodItems[CurrentMethod()];
    grid_->SetTitle(title);
    surface_->SetTitle(title);
    grid_->SetArea(engine_->FrameColumns(), engine_->FrameRows());
    grid_->SetSwap(options_[kSwapX]->isChecked(), options_[kSwapY]->isChecked());
    surface_->SetSwap(options_[kSwapX]->isChecked(), options_[kSwapY]->isChecked());
    int size = 8;
    if (fullScreen_) {
      const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
      // A screen that cannot be found counts as 1024 pixels wide. 16-bit values have more digits,
      // so they get the fixed size 7 in place of the table's.
      size = engine_->Sixteen() ? 7 : GridLabelSize(s ? s->geometry().width() : 1024, engine_->XCount(), engine_->YCount());
    }
    grid_->SetMarks(options_[kCdcValue]->isChecked(), size);
  }
}

// Locks the settings during a run and releases them afterwards. The data-type group is locked here
// but not released; Stopped does that, because it depends on the protocol and kernel.
void TfrmPowerBar::SetRunningControls(bool running) {
  GBox_TestCondition->setEnabled(!running);
  RGroup_SensingMethod->setEnabled(!running);
  RGroup_BitSelect->setEnabled(!running && CurrentMethod() != kTrace);
  GBox_Color->setEnabled(!running);
  if (running && CurrentMethod() != kTrace) RGroup_CDCType->setEnabled(false);
  Btn_Start->setText(running ? "Stop" : "Start Test");
}

void TfrmPowerBar::Btn_StartClick() {
  // Start and Stop wait for answers with the loop pumping: a close arriving meanwhile (Esc, Exit,
  // the main window) leaves this form to be deleted once they have returned.
  const link::LinkSession::CapViewCall call(session_);
  EventLoop& loop = session_.Link().Loop();
  if (engine_->Running()) {
    // The surface refresh ends with the press, while the engine still reads the current line or
    // frame to its end.
    if (surfaceTimer_) loop.RemoveTimer(surfaceTimer_);
    surfaceTimer_ = 0;
    engine_->StopPressed();
    // Trace loading gets its controls back at once. In all-node mode they stay locked, and the
    // button keeps reading "Stop", until the engine reports the end through Stopped.
    if (CurrentMethod() == kTrace) {
      Btn_Start->setText("Start Test");
      RGroup_SensingMethod->setEnabled(true);
      GBox_TestCondition->setEnabled(true);
      GBox_Color->setEnabled(true);
    }
    return;
  }
  if (engine_->Stopping()) return;  // the frame in progress ends first
  // The delay and the grid boxes may both be changed by these two calls, so they must run before
  // CurrentChoice takes its copy for the engine.
  RaiseSampleDelay();
  ExclusiveGridChoice();
  const Choice c = CurrentChoice();
  SetRunningControls(true);
  traceX_->Clear();
  traceY_->Clear();
  grid_->Clear();
  surface_->Clear();
  loop.PumpWait(50);
  // The surface is refilled every 640 sample delays: 10 ms gives 6400 ms. A delay of 0 counts as
  // 1, so the timer never gets an interval of 0.
  surfaceInterval_ = 640 * std::max(1, c.sampleDelayMs);
  if (c.method != kTrace) surfaceTimer_ = loop.AddTimer(surfaceInterval_, [this] { DrawSurface(); });
  // The engine has already reported the failure through onFailure, whose handler may have removed
  // the timer and set its id to 0; hence the test before removing it.
  if (!engine_->Start(c)) {
    if (surfaceTimer_) loop.RemoveTimer(surfaceTimer_);
    surfaceTimer_ = 0;
    SetRunningControls(false);
  }
  Layout();
}

void TfrmPowerBar::Btn_ExitClick() { close(); }

// Empties all views, since their values belong to the previous method, and ticks "Repeated Test"
// again. Limits are applied with false, so the method just clicked stands if the kernel offers it.
void TfrmPowerBar::RGroup_SensingMethodClick(int item) {
  traceX_->Clear();
  traceY_->Clear();
  grid_->Clear();
  surface_->Clear();
  CBox_Repeated->setChecked(true);
  if (item != kTrace) {
    ApplyLimits(false);
    ExclusiveGridChoice();
  }
  RGroup_BitSelect->setEnabled(item != kTrace && MethodChoiceProtocol(engine_->Protocol()));
  Layout();
}

// In all-node mode the grid shows one of "Max Value", "Min Value", "Delta Line": boxes ticked
// together in trace mode are reduced to the one the grid follows (Delta clears the other two).
void TfrmPowerBar::ExclusiveGridChoice() {
  if (CurrentMethod() == kTrace) return;
  QCheckBox* max = options_[kMaxMinLine];
  QCheckBox* min = options_[kMaxMinValue];
  // Delta wins over Max, and Max over Min: with Max and Min both ticked, Min is cleared.
  if (options_[kDeltaLine]->isChecked()) {
    max->setChecked(false);
    min->setChecked(false);
  } else if (max->isChecked()) {
    min->setChecked(false);
  }
  engine_->SetGridChoice(max->isChecked(), min->isChecked(), options_[kDeltaLine]->isChecked());
}

// Applies a changed chart option to the values the engine already holds, so it works with no test
// running and asks nothing of the device. Switching to 3D clears the grid's options, and leaving
// 3D does not tick them again.
void TfrmPowerBar::CGroup_ChartClick() {
  if (options_[k3D]->isChecked() && CurrentMethod() != kTrace) {
    for (int o : {int(kMaxMinLine), int(kMaxMinValue), int(kDeltaLine), int(kColorGradation)})
      options_[size_t(o)]->setChecked(false);
  }
  engine_->SetGridChoice(options_[kMaxMinLine]->isChecked(), options_[kMaxMinValue]->isChecked(),
                         options_[kDeltaLine]->isChecked());
  Layout();
  if (CurrentMethod() == kTrace) {
    DrawTrace(false);
    DrawTrace(true);
  } else if (options_[k3D]->isChecked()) {
    DrawSurface();
  } else {
    DrawGrid();
  }
}

void TfrmPowerBar::RebuildPalette() {
  // Windows colour order in the settings; the table is built as the palette rule says on
  // 0x00BBGGRR values, then turned into 0xRRGGBB.
  const auto table = Palette(charts::ToColorRef(start_), charts::ToColorRef(end_));
  for (size_t i = 0; i < table.size(); ++i) palette_[i] = charts::FromColorRef(table[i]);
  auto tint = [](QPushButton* b, uint32_t rgb) {
    // The style sheet needs six hex digits, so the number is padded with zeros: 0x0000FF becomes
    // #0000ff.
    b->setStyleSheet(QString("background-color: #%1;").arg(rgb, 6, 16, QChar('0')));
  };
  tint(colorPanels_[0], start_);
  tint(colorPanels_[1], end_);
}

// colour refers to the member itself, so assigning to it changes start_ or end_. The value is
// written even when the dialog was cancelled, then with the old colour. For example, 0xFF8000 is
// stored as 0x0080FF, decimal 33023. The 3D view picks up the new colours at its next DrawSurface.
void TfrmPowerBar::Pnl_ColorClick(int which) {
  uint32_t& colour = which == 0 ? start_ : end_;
  const uint32_t chosen = chooseColor ? chooseColor(colour) : colour;
  colour = chosen & 0xFFFFFF;
  // Stored at once, in decimal, as a Windows colour value.
  settings_.WriteKey(settings::kSectionColor, which == 0 ? settings::kStartColor : settings::kEndColor,
                     std::to_string(charts::ToColorRef(colour)));
  RebuildPalette();
  DrawGrid();
}

// In trace mode the options act on the chart directly: "Max/Min Line" shows the two lines,
// "Max/Min Value" labels the points, the delta box shows the spread, and each swap box reverses
// its own axis.
void TfrmPowerBar::DrawTrace(bool yAxis) {
  const bool lines = options_[kMaxMinLine]->isChecked(), lineLabels = options_[kMaxMinValue]->isChecked();
  TraceChart& c = yAxis ? *traceY_ : *traceX_;
  c.Show(engine_->Trace(yAxis), engine_->TraceMax(yAxis), engine_->TraceMin(yAxis),
         yAxis ? engine_->YCount() : engine_->XCount(), options_[kCdcValue]->isChecked(), lines, lineLabels,
         options_[kDeltaLine]->isChecked(), yAxis ? options_[kSwapY]->isChecked() : options_[kSwapX]->isChecked());
}

// Fills the grid row by row with x running fastest, and nodes counted from 1 as in the engine's
// frames. Values come from Shown, so the max, min or delta choice applies here.
void TfrmPowerBar::DrawGrid() {
  if (CurrentMethod() == kTrace) return;
  const int columns = engine_->FrameColumns(), rows = engine_->FrameRows();
  charts::GridSeries s;
  charts::GridBlock b{1, 1, columns, rows, {}};
  b.values.reserve(size_t(columns) * size_t(rows));
  for (int y = 1; y <= rows; ++y)
    for (int x = 1; x <= columns; ++x) b.values.push_back(engine_->Shown(x, y));
  s.blocks.push_back(std::move(b));
  if (options_[kColorGradation]->isChecked()) {
    s.lo = 0;
    // Matches PaletteIndex: with 16-bit data a value of 800 uses entry 800 / 16 = 50, with 8-bit
    // data a value of 50 uses the same entry.
    s.tableStep = engine_->Sixteen() ? 16 : 1;
    s.table.assign(palette_.begin(), palette_.end());
  } else {
    s.lo = 0;
    s.table.assign(1, 0xFFFFFF);  // no gradation: plain cells
  }
  grid_->SetArea(columns, rows);
  grid_->SetSeries({std::move(s)});
}

// Draws the nodes' current values and not those of Shown, so the max, min and delta choices have
// no effect in 3D. The timer calls it during an all-node run even while the grid is in front.
void TfrmPowerBar::DrawSurface() {
  if (CurrentMethod() == kTrace) return;
  ++surfaceRefills_;
  const int columns = engine_->FrameColumns(), rows = engine_->FrameRows();
  std::vector<int32_t> v;
  v.reserve(size_t(columns) * size_t(rows));
  for (int y = 1; y <= rows; ++y)
    for (int x = 1; x <= columns; ++x) v.push_back(engine_->Node(x, y));
  // The axis matches the palette's reach: 256 for 8-bit data, and 256 × 16 = 4096 for 16-bit data.
  surface_->SetValueAxis(false, 0, engine_->Sixteen() ? 4096 : 256);
  surface_->SetColours(start_, end_);
  surface_->SetData(columns, rows, std::move(v));
}

// Returns the form to its idle state, after a normal stop and after a failure that leaves the
// device connected. ApplyLimits comes last because the calls before it enable groups without
// regard to the kernel, and it locks again what the kernel or protocol does not offer.
void TfrmPowerBar::Stopped() {
  EventLoop& loop = session_.Link().Loop();
  if (surfaceTimer_) loop.RemoveTimer(surfaceTimer_);
  surfaceTimer_ = 0;
  SetRunningControls(false);
  Btn_Exit->setEnabled(true);
  if (MethodChoiceProtocol(engine_->Protocol())) {
    RGroup_CDCType->setEnabled(true);
    RGroup_BitSelect->setEnabled(CurrentMethod() != kTrace);
  }
  ApplyLimits(false);
}

void TfrmPowerBar::Failed(const std::string& text, bool disconnected) {
  if (showError) showError(text, link::kCaptionHidCommand);
  if (disconnected) {
    // Set before close() so that closeEvent does not call onClosed a second time. The owner is
    // told true here, for a lost device, and false for an ordinary close. The form must outlive
    // the onClosed call, since close() follows it.
    closing_ = true;
    engine_->RequestStop();
    session_.Flags().CapViewActive = false;
    if (onClosed) onClosed(true);
    close();
    return;
  }
  Stopped();
}

void TfrmPowerBar::keyPressEvent(QKeyEvent* e) {
  // Escape goes through close(), so closeEvent does its clean-up just as it does for the Exit
  // button.
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  // Enter (in the sample-delay box or anywhere) presses no button: it neither starts nor stops a
  // test nor opens a colour dialog.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
    e->accept();
    return;
  }
  if (e->key() == Qt::Key_Space) {
    // A focused button or check box handles Space itself, so this sees the key when the focused
    // widget has passed it on. With no test running it does nothing.
    if (engine_->Running()) Btn_StartClick();  // space only stops
    return;
  }
  QDialog::keyPressEvent(e);
}

// The one place that ends the form's work, reached from Exit, Escape and a lost device. Requests
// stop and the session entry goes first, so no further report is meant for this form when the
// owner hears of the close.
void TfrmPowerBar::closeEvent(QCloseEvent* e) {
  engine_->RequestStop();
  session_.Flags().CapViewActive = false;
  if (session_.capView == this) session_.capView = nullptr;
  EventLoop& loop = session_.Link().Loop();
  if (surfaceTimer_) loop.RemoveTimer(surfaceTimer_);
  if (watchTimer_) loop.RemoveTimer(watchTimer_);
  // Zeroed ids mark the timers as gone, which the destructor and a repeated close rely on.
  surfaceTimer_ = watchTimer_ = 0;
  if (!closing_ && onClosed) onClosed(false);
  closing_ = true;
  e->accept();
}

}  // namespace tavrin::capview1
