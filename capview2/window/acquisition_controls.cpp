// Start and Stop, and what each frame or line pass shows: the statistics labels, the paced chart
// painting, the chart mode of the data type, the mark size, full screen.

#include "capview2/window/tfrm_power_bar.h"

#include <QButtonGroup>
#include <QGuiApplication>
#include <QScreen>
#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>

#include "capview2/window/chart_panel.h"
#include "charts/colour_grid.h"

namespace tavrin::capview2 {

void TfrmPowerBar::Btn_StartClick() {
  if (acquisition_->Running()) return;
  if (!session_->Connected()) {
    Box(kCantConnect);
    return;
  }
  const AcquisitionChoice choice = Choice();
  Btn_Start->setVisible(false);
  Btn_Stop->setVisible(true);
  // The side panel's groups are disabled while running and come back as they were.
  std::vector<std::pair<QWidget*, bool>> enabled;
  for (QWidget* w : std::initializer_list<QWidget*>{RGroup_SensingMethod, RGroup_BitSelect, RGroup_CDCType,
                                                   RGroup_Single_Multi_Drive, CGroup_Detail_Setting}) {
    enabled.emplace_back(w, w->isEnabled());
    w->setEnabled(false);
  }
  // "Record" waits for the loop choice (ApplyChartMode): the panel size is not this run's before.
  Btn_Record_Start1->setEnabled(false);
  Btn_Record_Start1->setText("Record");
  charts_->Clear();
  std::weak_ptr<bool> alive = alive_;
  const std::string text = acquisition_->Start(choice);
  if (auto a = alive.lock(); !a || !*a) return;
  Btn_Record_Start1->setEnabled(false);
  // The run's end closed a recording that was under way.
  if (Btn_Record_Start1->text() == "Stop Record") Btn_Record_Start1->setText("Start Record");
  Btn_Stop->setVisible(false);
  for (auto [w, on] : enabled) w->setEnabled(on);
  if (disconnectAfterStop_) {
    disconnectAfterStop_ = false;
    Disconnect();
    return;
  }
  Btn_Start->setVisible(session_->Connected());
  Box(text);
}

void TfrmPowerBar::Btn_StopClick() { acquisition_->Stop(); }

void TfrmPowerBar::FrameDone(int no, const FrameStatistics& s) {
  const auto labels = StatisticsLabels(s);
  for (size_t i = 0; i < labels.size() && i < statLabels_.size(); ++i)
    statLabels_[i]->setText(QString::fromStdString(labels[i]));
  const SnrLabels snr = analysis_->Labels(internalMode_);
  Lbl_SNR->setText(QString::fromStdString(snr.value));
  Lbl_SNR_Count->setText(QString::fromStdString(snr.count));
  (void)no;
  // "Record: n Frames" while a recording runs (n: the frames recorded so far).
  charts_->SetBanner(acquisition_->Recorder().Active()
                         ? "Record: " + std::to_string(acquisition_->Recorder().FrameNumber() - 1) + " Frames"
                         : std::string());
  if (pacer_.Arrived(loop_.MillisecondClock())) {
    PaintCharts();
  } else if (!paintTimer_) {
    paintTimer_ = loop_.AddTimer(int(std::max<int64_t>(1, pacer_.DueAt() - loop_.MillisecondClock())),
                                 [this] { PaintCharts(); });
  }
}

void TfrmPowerBar::PaintCharts() {
  if (paintTimer_) loop_.RemoveTimer(paintTimer_);
  paintTimer_ = 0;
  pacer_.Painted(loop_.MillisecondClock());
  if (playMode_) return;
  ++chartPaints_;
  if (lineMode_) {
    const LineData& l = acquisition_->Lines();
    const ChartMode& m = charts_->Mode();
    if (m.lineX != l.lengthX || m.lineY != l.lengthY || m.lineKeys != l.keyCount) {
      ChartMode changed = m;
      changed.lineX = l.lengthX;
      changed.lineY = l.lengthY;
      changed.lineKeys = l.keyCount;
      charts_->SetMode(changed);
    }
    charts_->ShowLines(l);
    return;
  }
  const auto& shape = acquisition_->Shape();
  if (charts_->Mode().columns != shape.AreaX() || charts_->Mode().rows != shape.AreaY()) {
    // A mapping switched the node area.
    ChartMode changed = charts_->Mode();
    changed.columns = shape.AreaX();
    changed.rows = shape.AreaY();
    charts_->SetMode(changed);
  }
  charts_->ShowFrame(&analysis_->Store(), analysis_->Extremes());
}

void TfrmPowerBar::ApplyChartMode() {
  const AcquisitionChoice c = Choice();
  const auto& shape = acquisition_->Shape();
  const FrameLoop loop = acquisition_->Loop();
  const bool microShort = loop == FrameLoop::MicroShort || loop == FrameLoop::MicroShort13 || loop == FrameLoop::BridgeMicroShort;
  ChartMode m;
  m.lineData = microShort || loop == FrameLoop::TraceLoading;
  m.microShort = microShort;
  m.title = c.sensingText;
  m.columns = shape.AreaX();
  m.rows = shape.AreaY();
  m.selfStrips = shape.selfPass;
  m.keys = acquisition_->KeysShown();
  m.wideAxis = c.dataFormatItem == 1;
  lineMode_ = m.lineData;
  // The SNR menu belongs to the mutual-and-self loops (and starts at "Mutual Cap SNR").
  snrMenuOn_ = internalMode_ && (loop == FrameLoop::MutualSelfI2C || loop == FrameLoop::MutualSelfUsb);
  snrChoice_ = SnrKind::Mutual;
  Btn_Record_Start1->setEnabled(c.sensingItem >= 1 && c.sensingItem <= 7);
  pacer_.Reset();
  if (shape.wide && Edit_Min_Scale->text() == "0" && Edit_Max_Scale->text() == "255") Edit_Max_Scale->setText("4095");
  charts_->SetScaleTexts(Edit_Min_Scale->text().toStdString(), Edit_Max_Scale->text().toStdString());
  charts_->SetMode(m);
  if (m.lineData) charts_->SetTitle("X Axis");
  ApplyOptionTexts(m.lineData);
  ApplyMarkSize(std::max(m.columns, m.rows), shape.wide);
}

void TfrmPowerBar::ApplyMarkSize(int channels, bool wide) {
  charts_->SetMarkSize(MarkFontSize(screenWidth ? screenWidth() : 1024, channels, wide, playMode_));
}

void TfrmPowerBar::FullScreen() {
  if (fullScreen_ || (screenCount && screenCount() != 1)) return;
  const int item = sensingButtons_->checkedId();
  if (item < 1 || item > 4 || lineMode_) return;
  if (options_.checked[kItem3D]) CGroup_ChartClick(kItem3D, false);
  // The grid alone on the whole screen, without axes, title and margins, and a banner.
  auto* view = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint);
  view->setObjectName("FullScreenView");
  view->setAttribute(Qt::WA_DeleteOnClose);
  auto* layout = new QVBoxLayout(view);
  layout->setContentsMargins(0, 0, 0, 0);
  auto* grid = new charts::ColourGrid(view);
  grid->SetColours(charts::FromColorRef(settings_.startColor), charts::FromColorRef(settings_.endColor));
  grid->SetArea(charts_->Grid()->Columns(), charts_->Grid()->Rows());
  grid->SetSwap(options_.checked[kItemSwapX], options_.checked[kItemSwapY]);
  grid->SetMarks(true, charts_->Grid()->MarkPointSize());
  grid->SetBare(true);
  layout->addWidget(grid);
  auto* banner = new QLabel("Press \"Esc\" or \"Alt + F4\" Exit Full Screen", view);
  banner->setObjectName("FullScreenBanner");
  banner->setStyleSheet("background: #FFFFE0; border: 1px solid #808080; padding: 6px; font-size: 14pt;");
  banner->ensurePolished();
  banner->adjustSize();
  QTimer::singleShot(5000, banner, [banner] { banner->hide(); });
  // Follows the live grid.
  auto copy = [this, grid] { grid->SetSeries(charts_->Grid()->Series()); };
  copy();
  auto* follow = new QTimer(view);
  QObject::connect(follow, &QTimer::timeout, view, copy);
  follow->start(16);
  view->installEventFilter(this);
  fullScreen_ = view;
  QObject::connect(view, &QObject::destroyed, this, [this] {
    fullScreen_ = nullptr;
    activateWindow();
  });
  view->showFullScreen();
  // Centred on the screen the view fills (its own width may not be final yet), never past the left.
  const QScreen* screen = view->screen() ? view->screen() : QGuiApplication::primaryScreen();
  const int width = screen ? screen->geometry().width() : view->width();
  banner->move(std::max(0, (width - banner->width()) / 2), 20);
  banner->raise();
}

}  // namespace tavrin::capview2
