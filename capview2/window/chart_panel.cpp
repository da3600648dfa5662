/*
 * Draws capture data in one widget, either as two bar charts for line data or as a node matrix,
 * shown as a colour grid with optional side strips or as a 3-D surface. SetMode comes first: it
 * drops the old data and lays out the parts. The Show methods then hand over data, and Redraw or
 * DrawLines paints it from the current mode and options. Frame stores and line data are kept by
 * pointer, not copied, because a change of option or scale repaints from them; they must stay
 * alive until SetMode drops them or another call replaces them.
 */
#include "capview2/window/chart_panel.h"

#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QGridLayout>
#include <QLabel>
#include <QLegend>
#include <QLegendMarker>
#include <QLineSeries>
#include <QPainter>
#include <QScatterSeries>
#include <QStackedWidget>
#include <QValueAxis>
#include <algorithm>
#include <cstdlib>

#include "charts/colour_grid.h"
#include "charts/surface_view.h"

namespace tavrin::capview2 {

// One line-data chart: the channel values as bars, their running maximum, minimum and delta as
// lines, the two micro-short phases, and the key points.
class LineChart {
 public:
  // The axis letter, "X" or "Y", selects the object names and the RX or TX labels, so one class
  // serves both charts.
  LineChart(const char* name, const char* title, const char* axis, QWidget* parent) : axis_(axis) {
    chart_ = new QChart();
    chart_->setTitle(title);
    chart_->setAnimationOptions(QChart::NoAnimation);
    view_ = new QChartView(chart_, parent);
    view_->setObjectName(name);
    view_->setRenderHint(QPainter::Antialiasing, false);
    bars_ = new QBarSeries();
    bars_->setObjectName(QString("Series%1").arg(axis_ == "X" ? 1 : 2));
    set_ = new QBarSet("CDC");
    bars_->append(set_);
    chart_->addSeries(bars_);
    const QString lk = axis_ == "X" ? "RX" : "TX";
    // Each tuple carries the address of a member pointer, which the loop fills with the new
    // series.
    for (auto [slot, series, label] : {std::tuple{&max_, "MaxCDC_" + axis_, QString("Max")},
                                       std::tuple{&min_, "MinCDC_" + axis_, QString("Min")},
                                       std::tuple{&delta_, "Delta_" + axis_, QString("Delta")},
                                       std::tuple{&lk_, axis_ + "_LK", QString("LK")},
                                       std::tuple{&slk_, axis_ + "_SLK", QString("SLK")}}) {
      *slot = new QLineSeries();
      (*slot)->setObjectName(series);
      (*slot)->setName(label);
      (*slot)->setPointLabelsFormat("@yPoint");
      chart_->addSeries(*slot);
    }
    lk_->setColor(QColor(0, 90, 200));
    slk_->setColor(QColor(0, 150, 60));
    for (auto [slot, series] : {std::pair{&keyLk_, "Key_" + lk + "_LK"}, std::pair{&keySlk_, "Key_" + lk + "_SLK"}}) {
      *slot = new QScatterSeries();
      (*slot)->setObjectName(series);
      (*slot)->setName(series);
      (*slot)->setMarkerSize(8);
      chart_->addSeries(*slot);
    }
    categories_ = new QBarCategoryAxis();
    values_ = new QValueAxis();
    values_->setLabelFormat("%d");
    chart_->addAxis(categories_, Qt::AlignBottom);
    chart_->addAxis(values_, Qt::AlignLeft);
    // Runs after all series were added: a series added later would have no axes and would not
    // follow their range.
    for (QAbstractSeries* s : chart_->series()) {
      s->attachAxis(categories_);
      s->attachAxis(values_);
    }
  }

  QChartView* View() const { return view_; }
  QChart* Chart() const { return chart_; }

  // Labels the channels first and the keys after them: 3 channels and 2 keys on X give 1, 2, 3,
  // K_RX_1, K_RX_2. Show must place its bars in the same order.
  void Setup(int channels, int keys, bool wide, bool microShort) {
    QStringList names;
    for (int i = 1; i <= channels; ++i) names << QString::number(i);
    for (int k = 1; k <= keys; ++k) names << QString("K_%1_%2").arg(axis_ == "X" ? "RX" : "TX").arg(k);
    categories_->clear();
    categories_->append(names);
    base_ = wide ? 4096 : 256;
    // The axis starts again from the format's range at each Setup, which Layout calls for line
    // data, so an option change also resets it and the following redraw lets it grow again.
    top_ = base_;
    values_->setRange(0, top_);
    microShort_ = microShort;
    // Micro short: the bars are |first − second| (the short), drawn apart from the two phases.
    set_->setLabel(microShort ? "|LK-SLK|" : "CDC");
    set_->setColor(microShort ? QColor(220, 40, 40) : QColor(32, 159, 223));
    set_->setBorderColor(set_->color());
    chart_->legend()->setVisible(microShort);
    // Only the phase series are switched here; the maximum, minimum and delta lines depend on the
    // options and are switched in Show.
    for (QAbstractSeries* s : {static_cast<QAbstractSeries*>(lk_), static_cast<QAbstractSeries*>(slk_),
                               static_cast<QAbstractSeries*>(keyLk_), static_cast<QAbstractSeries*>(keySlk_)})
      s->setVisible(microShort);
    // The bars never get a legend entry, and neither does a series that is hidden at this point.
    for (QAbstractSeries* s : chart_->series())
      for (QLegendMarker* m : chart_->legend()->markers(s)) m->setVisible(s->isVisible() && s != bars_);
  }

  // The arrays count from 1 and element 0 is skipped, while chart positions count from 0, so
  // channel i is drawn at x = i - 1.
  void Show(const Line& values, const Line& max, const Line& min, const Line& second, int channels,
            const int32_t* keys, int keyCount, const ChartOptions& o) {
    QList<qreal> bars;
    QList<QPointF> maxP, minP, deltaP, lkP, slkP, keyP;
    for (int i = 1; i <= channels; ++i) {
      // With phases of 900 and 850 the micro-short bar is 50; in the other modes the bar is the
      // value itself.
      bars << (microShort_ ? std::abs(values[size_t(i)] - second[size_t(i)]) : values[size_t(i)]);
      maxP << QPointF(i - 1, max[size_t(i)]);
      minP << QPointF(i - 1, min[size_t(i)]);
      deltaP << QPointF(i - 1, max[size_t(i)] - min[size_t(i)]);
      lkP << QPointF(i - 1, values[size_t(i)]);
      slkP << QPointF(i - 1, second[size_t(i)]);
    }
    for (int k = 1; k <= keyCount; ++k) {
      bars << keys[k];
      // Keys continue right after the channels: with 10 channels, key 1 sits at x = 10, under its
      // K_ label.
      keyP << QPointF(channels + k - 1, keys[k]);
    }
    set_->remove(0, set_->count());
    set_->append(bars);
    max_->replace(maxP);
    min_->replace(minP);
    delta_->replace(deltaP);
    lk_->replace(lkP);
    slk_->replace(slkP);
    keyLk_->replace(keyP);
    // The Min option turns on all three lines and their number labels. The Max option shows the
    // maximum and minimum lines without labels.
    const bool marks = o.checked[kItemMin];
    max_->setVisible(!microShort_ && (o.checked[kItemMax] || marks));
    min_->setVisible(!microShort_ && (o.checked[kItemMax] || marks));
    delta_->setVisible(!microShort_ && (o.checked[kItemDelta] || marks));
    for (QLineSeries* s : {max_, min_, delta_}) s->setPointLabelsVisible(marks);
    // The value axis fits the data: it starts at the format's range and grows in powers of two
    // (never shrinking during a run) so that no bar or line is cut off.
    qreal peak = 0;
    for (qreal b : bars) peak = std::max(peak, b);
    // The running maximum counts even while its line is hidden, so the range does not depend on
    // which lines are shown.
    for (const QList<QPointF>* l : {&maxP, &lkP, &slkP, &keyP})
      for (const QPointF& p : *l) peak = std::max(peak, p.y());
    while (top_ < peak && top_ < (1 << 20)) top_ *= 2;
    // A peak of 700 takes 256 to 512 and then 1024. Doubling ends once top_ reaches 1 << 20, and
    // the axis is touched only when the value changed.
    if (values_->max() != top_) values_->setRange(0, top_);
  }
  int Top() const { return top_; }
  QColor BarColour() const { return set_->color(); }
  // The index counts from 0; -1 means there is no such bar.
  qreal Bar(int index) const { return index < set_->count() ? set_->at(index) : -1; }

  void Clear() {
    // Empties the series but leaves the axis range as it is.
    set_->remove(0, set_->count());
    for (QXYSeries* s : {static_cast<QXYSeries*>(max_), static_cast<QXYSeries*>(min_), static_cast<QXYSeries*>(delta_),
                         static_cast<QXYSeries*>(lk_), static_cast<QXYSeries*>(slk_), static_cast<QXYSeries*>(keyLk_),
                         static_cast<QXYSeries*>(keySlk_)})
      s->clear();
  }

 private:
  QString axis_;
  QChart* chart_;
  QChartView* view_;
  QBarSeries* bars_;
  QBarSet* set_;
  QLineSeries *max_, *min_, *delta_, *lk_, *slk_;
  QScatterSeries *keyLk_, *keySlk_;
  QBarCategoryAxis* categories_;
  QValueAxis* values_;
  bool microShort_ = false;
  // top_ only grows between two calls of Setup.
  int base_ = 256, top_ = 256;
};

ChartPanel::ChartPanel(uint32_t startRgb, uint32_t endRgb, QWidget* parent)
    : QWidget(parent), start_(startRgb), end_(endRgb) {
  setObjectName("ChartPanel");
  setAutoFillBackground(true);
  QPalette pal = palette();
  pal.setColor(QPalette::Window, Qt::white);
  setPalette(pal);
  layout_ = new QGridLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(2);
  // The line chart, the grid and the surface share this one place; Layout chooses which is on top.
  chart1_ = new QStackedWidget(this);
  chart1_->setObjectName("Chart1");
  lineX_ = std::make_unique<LineChart>("Chart1_Lines", "X Axis", "X", chart1_);
  grid_ = new charts::ColourGrid(chart1_);
  grid_->setObjectName("Series3");
  grid_->SetColours(start_, end_);
  surface_ = new charts::SurfaceView(chart1_);
  surface_->setObjectName("Series4");
  surface_->SetColours(start_, end_);
  chart1_->addWidget(lineX_->View());
  chart1_->addWidget(grid_);
  chart1_->addWidget(surface_);
  lineY_ = std::make_unique<LineChart>("Chart2", "Y Axis", "Y", this);
  stripX_ = new charts::ColourGrid(this);
  stripX_->setObjectName("Chart3");
  stripX_->SetColours(start_, end_);
  stripY_ = new charts::ColourGrid(this);
  stripY_->setObjectName("Chart4");
  stripY_->SetColours(start_, end_);
  // The strips' cells are narrow: small marks.
  stripX_->SetMarks(true, 7);
  stripY_->SetMarks(true, 7);
  for (charts::ColourGrid* g : {grid_, stripX_, stripY_})
    g->onDoubleClick = [this] {
      // The handler is looked up at the moment of the click, so it may be set or replaced after
      // construction.
      if (onDoubleClick) onDoubleClick();
    };
  // The grid with the X strip to its right and the Y strip under it; the Y line chart below.
  layout_->addWidget(chart1_, 0, 0);
  layout_->addWidget(stripX_, 0, 1);
  layout_->addWidget(stripY_, 1, 0);
  layout_->addWidget(lineY_->View(), 2, 0, 1, 2);
  layout_->setColumnStretch(0, 9);
  layout_->setColumnStretch(1, 1);
  // The banner over the top left of the chart ("Record: n Frames").
  banner_ = new QLabel(chart1_);
  banner_->setObjectName("RecordBanner");
  banner_->setStyleSheet("background: #FFFFE0; color: #C00000; border: 1px solid #808080; padding: 2px 6px;");
  banner_->setVisible(false);
  Layout();
}

// Defined here because the unique_ptr members need the complete LineChart type to destroy it.
ChartPanel::~ChartPanel() = default;

// The old pointers are dropped before the new layout is drawn, so nothing of the previous run can
// be painted in the new shape. The title is replaced too, so SetTitle has to be called after
// SetMode to last.
void ChartPanel::SetMode(const ChartMode& mode) {
  mode_ = mode;
  title_ = mode.title;
  store_ = nullptr;
  lines_ = nullptr;
  record_.reset();
  Layout();
  Clear();
}

void ChartPanel::Layout() {
  const bool three = options_.checked[kItem3D];
  lineY_->View()->setVisible(mode_.lineData);
  // The self strips belong to the colour grid; the 3-D surface stands alone.
  const bool strips = !mode_.lineData && mode_.selfStrips && !three;
  stripX_->setVisible(strips);
  stripY_->setVisible(strips);
  // Line data splits the height evenly between rows 0 and 2. Otherwise the grid takes it all, or
  // nine tenths when the Y strip is shown.
  layout_->setRowStretch(0, mode_.lineData ? 1 : 9);
  layout_->setRowStretch(1, strips ? 1 : 0);
  layout_->setRowStretch(2, mode_.lineData ? 1 : 0);
  if (mode_.lineData) {
    chart1_->setCurrentWidget(lineX_->View());
    lineX_->Setup(mode_.lineX, mode_.lineKeys, mode_.wideAxis, mode_.microShort);
    // The Y chart has no key bars; DrawLines passes a key count of 0 to match.
    lineY_->Setup(mode_.lineY, 0, mode_.wideAxis, mode_.microShort);
  } else {
    chart1_->setCurrentWidget(three ? static_cast<QWidget*>(surface_) : static_cast<QWidget*>(grid_));
    grid_->SetTitle(QString::fromStdString(title_));
    surface_->SetTitle(QString::fromStdString(title_));
    // With keys the area grows by one column and one row: 20 by 30 becomes 21 by 31. DrawMatrix
    // puts the keys in the extra column.
    grid_->SetArea(mode_.columns + (mode_.keys > 0 ? 1 : 0), mode_.rows + (mode_.keys > 0 ? 1 : 0));
  }
  grid_->SetSwap(options_.checked[kItemSwapX], options_.checked[kItemSwapY]);
  surface_->SetSwap(options_.checked[kItemSwapX], options_.checked[kItemSwapY]);
}

void ChartPanel::SetOptions(const ChartOptions& options) {
  options_ = options;
  // Layout goes first because it can switch the visible view and reset the line axes that Redraw
  // then fills.
  Layout();
  Redraw();
}

void ChartPanel::SetScaleTexts(const std::string& minText, const std::string& maxText) {
  // Kept as text and interpreted only when the 3-D surface is drawn.
  minText_ = minText;
  maxText_ = maxText;
  Redraw();
}

void ChartPanel::SetZoom(int percent) { surface_->SetZoom(percent); }
int ChartPanel::Zoom() const { return surface_->Zoom(); }
// Affects the main grid alone; the strips keep the size set in the constructor.
void ChartPanel::SetMarkSize(int pointSize) { grid_->SetMarks(true, pointSize); }

void ChartPanel::SetBanner(const std::string& text) {
  banner_->setText(QString::fromStdString(text));
  banner_->setVisible(!text.empty());
  // The label is resized after each text change, since no layout does it, and raised so that the
  // page below does not cover it. An empty text hides it.
  banner_->adjustSize();
  banner_->move(8, 4);
  banner_->raise();
}

// Also empty while a parent widget is hidden, because isVisible takes the parents into account.
std::string ChartPanel::Banner() const { return banner_->isVisible() ? banner_->text().toStdString() : std::string(); }

// The Y line chart keeps its own title.
void ChartPanel::SetTitle(const std::string& title) {
  title_ = title;
  grid_->SetTitle(QString::fromStdString(title));
  surface_->SetTitle(QString::fromStdString(title));
  lineX_->Chart()->setTitle(QString::fromStdString(title));
}

void ChartPanel::SetBare(bool bare) { grid_->SetBare(bare); }

void ChartPanel::ShowFrame(const FrameStore* store, const std::array<ExtremePair, kExtremePairs>& extremes) {
  store_ = store;
  extremes_ = extremes;
  // Forgets a played frame, which Redraw would otherwise prefer when no quantity is chosen.
  record_.reset();
  Redraw();
}

void ChartPanel::ShowRecordFrame(const RecordFrame& frame, const FrameStore* store) {
  // The record is copied, the store only pointed to. The store may be null, and Redraw then shows
  // the values as recorded.
  record_ = frame;
  store_ = store;
  Redraw();
}

void ChartPanel::ShowLines(const LineData& lines) {
  lines_ = &lines;
  DrawLines();
}

// Wipes the views only. The data pointers stay, so the next redraw brings the picture back unless
// SetMode has dropped them.
void ChartPanel::Clear() {
  grid_->Clear();
  surface_->Clear();
  stripX_->Clear();
  stripY_->Clear();
  lineX_->Clear();
  lineY_->Clear();
}

void ChartPanel::Redraw() {
  if (mode_.lineData) {
    DrawLines();
    return;
  }
  const OptionFunction quantity = options_.Quantity();
  // A played frame is drawn from its recorded values if no quantity is chosen or there is no store
  // to compute one from; otherwise it takes the same path as a live frame.
  if (record_ && (quantity == OptionFunction::None || !store_)) {
    // A played frame as recorded: the palette over the recorded AN extremes.
    const RecordFrame& f = *record_;
    std::optional<std::pair<int32_t, int32_t>> range;
    // Entry 1 is the low end and entry 0 the high end. If they are the wrong way round, no fixed
    // range is passed.
    if (f.progression[1] <= f.progression[0]) range = std::pair{f.progression[1], f.progression[0]};
    DrawMatrix(f.nodes, f.columns, f.rows, range, {});
    if (mode_.selfStrips) {
      DrawStrip(stripX_, true, f.selfX, {f.progression[2], f.progression[3]});
      DrawStrip(stripY_, false, f.selfY, {f.progression[4], f.progression[5]});
    }
    return;
  }
  // Before the first frame, or just after SetMode, there is nothing to draw.
  if (!store_) return;
  DisplayedMatrix(*store_, quantity, mode_.columns, mode_.rows, scratch_);
  std::vector<int32_t> keys;
  // Key values come from the node frame at row rows + 1, whatever quantity the matrix shows. The
  // second bound keeps k inside the matrix.
  for (int k = 1; k <= mode_.keys && k < kMatrixSide; ++k) keys.push_back(At(store_->NodeFrame, k, mode_.rows + 1));
  DrawMatrix(scratch_, mode_.columns, mode_.rows, std::nullopt, std::move(keys));
  if (mode_.selfStrips) {
    // Skips the unused element 0. The clamp keeps the copy inside the line and turns a negative
    // count into an empty list.
    auto line = [](const Line& l, int n) { return std::vector<int32_t>(l.begin() + 1, l.begin() + 1 + std::clamp(n, 0, kMatrixSide - 1)); };
    DrawStrip(stripX_, true, line(store_->SelfLineX, mode_.columns), extremes_[6]);
    DrawStrip(stripY_, false, line(store_->SelfLineY, mode_.rows), extremes_[12]);
  }
}

void ChartPanel::DrawMatrix(const std::vector<int32_t>& values, int columns, int rows,
                            std::optional<std::pair<int32_t, int32_t>> range, std::vector<int32_t> keys) {
  // The surface takes neither the fixed range nor the keys; its value axis comes from the scale
  // texts and the auto-scale option.
  if (options_.checked[kItem3D]) {
    const ValueAxis axis = ValueAxisFor(options_.checked[kItemAutoScale], minText_, maxText_, values);
    surface_->SetValueAxis(axis.automatic, axis.minimum, axis.maximum);
    surface_->SetData(columns, rows, values);
    return;
  }
  charts::GridSeries nodes;
  nodes.blocks.push_back({1, 1, columns, rows, values});
  // Without a range, fixedRange is not set for the nodes.
  if (range) {
    nodes.fixedRange = true;
    nodes.lo = range->first;
    nodes.hi = range->second;
  }
  std::vector<charts::GridSeries> series{std::move(nodes)};
  if (!keys.empty()) {
    charts::GridSeries keyColumn;  // the key column right of the last channel
    // Counted before the vector is moved into the block.
    const int n = int(keys.size());
    keyColumn.blocks.push_back({columns + 1, 1, 1, n, std::move(keys)});
    series.push_back(std::move(keyColumn));
  }
  grid_->SetSeries(std::move(series));
}

void ChartPanel::DrawStrip(charts::ColourGrid* strip, bool vertical, const std::vector<int32_t>& values,
                           ExtremePair extremes) {
  const int n = int(values.size());
  // A maximum below the minimum marks extremes without a measurement. An empty strip is left
  // alone, since max_element would return an end iterator that must not be dereferenced.
  if (extremes.max < extremes.min && n > 0) {  // not measured yet: the strip's own extremes
    extremes.max = *std::max_element(values.begin(), values.end());
    extremes.min = *std::min_element(values.begin(), values.end());
  }
  charts::GridSeries s;
  if (vertical) {
    // The extremes stand apart from the channels at the far end: with n = 30 the strip has 51
    // cells, channels in 1 to 30, the maximum in 50 and the minimum in 51.
    strip->SetArea(1, n + 21);
    s.blocks.push_back({1, 1, 1, n, values});
    s.blocks.push_back({1, n + 20, 1, 2, {extremes.max, extremes.min}});
  } else {
    strip->SetArea(n + 21, 1);
    s.blocks.push_back({1, 1, n, 1, values});
    s.blocks.push_back({n + 20, 1, 2, 1, {extremes.max, extremes.min}});
  }
  strip->SetSeries({std::move(s)});
}

void ChartPanel::DrawLines() {
  if (!lines_) return;
  const LineData& l = *lines_;
  // Keys count from 1, so kMatrixSide - 1 is the highest index Show may read.
  lineX_->Show(l.x, l.maxX, l.minX, l.secondX, l.lengthX, l.keys.data(), std::min(l.keyCount, kMatrixSide - 1), options_);
  lineY_->Show(l.y, l.maxY, l.minY, l.secondY, l.lengthY, l.keys.data(), 0, options_);
}

QImage ChartPanel::Grab() { return grab().toImage(); }

int ChartPanel::LineAxisTop(bool x) const { return (x ? lineX_ : lineY_)->Top(); }
double ChartPanel::LineBar(bool x, int index) const { return (x ? lineX_ : lineY_)->Bar(index); }
// The mask removes the alpha byte that rgb() sets: the micro-short red (220, 40, 40) comes back as
// 0xDC2828.
uint32_t ChartPanel::LineBarColour(bool x) const { return (x ? lineX_ : lineY_)->BarColour().rgb() & 0xFFFFFF; }

}  // namespace tavrin::capview2
