// The side panel: its groups and buttons, the data-type list and the "Data Format" changes, the
// choice it makes, the option items, the scale edits, the mapping and the register dump, and the
// numerical-analysis strip.

#include "capview2/window/tfrm_power_bar.h"

#include <QActionGroup>
#include <QButtonGroup>
#include <QMenu>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLinearGradient>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTextEdit>
#include <QVBoxLayout>
#include <algorithm>

#include "capview2/mapping_file.h"
#include "capview2/window/chart_panel.h"
#include "capview2/window/play_panel.h"
#include "charts/palette.h"
#include "platform/fs/atomic_file.h"

namespace tavrin::capview2 {

namespace {

// The numerical-analysis title strip: a shaded background, a grey line under it, a small
// triangle that points the way the panel will move, and the title.
class AnalysisTitle : public QWidget {
 public:
  explicit AnalysisTitle(QWidget* parent) : QWidget(parent) {
    setFixedHeight(22);
    setCursor(Qt::PointingHandCursor);
  }
  std::function<void()> onClick;
  // True while the labels below are shown. The owner flips it and must then call update(), because
  // the triangle is drawn from it.
  bool expanded = true;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(0xF4, 0xF6, 0xFA));
    g.setColorAt(1, QColor(0xD5, 0xDC, 0xE8));
    p.fillRect(rect(), g);
    p.setPen(QPen(QColor(0x80, 0x80, 0x80), 2));
    p.drawLine(0, height() - 1, width(), height() - 1);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0x40, 0x40, 0x40));
    const double cx = width() / 2.0, cy = height() / 2.0;
    // Both triangles are centred in the strip. With its fixed height of 22, cy is 11 and the
    // points lie between y = 8 and y = 14.
    const QPointF down[3] = {{cx - 5, cy - 3}, {cx + 5, cy - 3}, {cx, cy + 3}};
    const QPointF up[3] = {{cx - 5, cy + 3}, {cx + 5, cy + 3}, {cx, cy - 3}};
    p.drawPolygon(expanded ? down : up, 3);
    p.setPen(Qt::black);
    p.drawText(rect().adjusted(8, 0, 0, 0), Qt::AlignLeft | Qt::AlignVCenter, "Numerical Analysis");
  }
  void mousePressEvent(QMouseEvent*) override {
    // The handler is set after construction, so a click without one does nothing.
    if (onClick) onClick();
  }
};

// Room for a button's longest caption from the start, so that the panel does not change its width
// (or cut the caption) when the caption changes.
void ReserveCaptions(QPushButton* button, std::initializer_list<const char*> captions) {
  for (const char* caption : captions) {
    QPushButton probe(caption);
    // The probe has no parent and would otherwise measure with the default font. Taking the
    // maximum means the minimum width only grows, whatever the order of the captions.
    probe.setFont(button->font());
    button->setMinimumWidth(std::max(button->minimumWidth(), probe.sizeHint().width()));
  }
}

// Each button's id is its index in items, so checkedId() can be used directly as the item number.
// The box owns the group and the buttons; *group is only a handle to them.
QGroupBox* RadioGroup(const char* name, const QString& title, const std::vector<std::string>& items,
                      QButtonGroup** group, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  *group = new QButtonGroup(box);
  for (size_t i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(QString::fromStdString(items[i]), box);
    // Gives names such as "RGroup_Single_Multi_Drive_1", by which SensingChanged and Choice find
    // the drive buttons.
    b->setObjectName(QString("%1_%2").arg(name).arg(i));
    (*group)->addButton(b, int(i));
    layout->addWidget(b);
  }
  // One item is checked from the start, so checkedId() does not begin at -1.
  if (!items.empty()) (*group)->button(0)->setChecked(true);
  return box;
}
}  // namespace

// Builds the whole window content once: a scrolling column of fixed width on the left, and the
// charts, play panel, dump boxes and analysis strip on the right. The widgets are owned through
// their Qt parents, so the members are plain pointers. Which groups can be seen is decided later,
// by ShowConnectedControls and ApplyDataTypeList.
void TfrmPowerBar::BuildSidePanel() {
  auto* central = new QWidget(this);
  auto* row = new QHBoxLayout(central);
  row->setContentsMargins(2, 2, 2, 2);
  auto* scroll = new QScrollArea(central);
  scroll->setObjectName("suiSideChannel1");
  scroll->setWindowTitle("Function Setting");
  scroll->setFixedWidth(305);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  side_ = scroll;
  auto* side = new QWidget(scroll);
  scroll->setWidget(side);
  // The filter sits on the content widget, not on the scroll area: eventFilter waits for its
  // LayoutRequest events and then fits the column's width.
  side->installEventFilter(this);
  auto* col = new QVBoxLayout(side);

  auto* connect = new QGroupBox("Connect", side);
  auto* cl = new QHBoxLayout(connect);
  CBox_Interface = new QComboBox(connect);
  CBox_Interface->setObjectName("CBox_Interface");
  // The order matters: index 0 is read as USB and index 1 as I2C wherever the choice is used.
  CBox_Interface->addItems({"USB", "I2C"});
  Btn_Interface = new QPushButton("Connect", connect);
  Btn_Interface->setObjectName("Btn_Interface");
  ReserveCaptions(Btn_Interface, {"Connect", "Dis-Connect"});
  cl->addWidget(CBox_Interface);
  cl->addWidget(Btn_Interface);
  col->addWidget(connect);
  QObject::connect(Btn_Interface, &QPushButton::clicked, this, [this] { Btn_InterfaceClick(); });

  RGroup_SensingMethod = new QGroupBox("Sensing Method", side);
  RGroup_SensingMethod->setObjectName("RGroup_SensingMethod");
  sensingLayout_ = new QGridLayout(RGroup_SensingMethod);
  sensingButtons_ = new QButtonGroup(RGroup_SensingMethod);
  // idClicked comes only from a click, not from setChecked. Code that checks a button itself must
  // therefore call SensingChanged too, as ApplyDataTypeList does.
  QObject::connect(sensingButtons_, &QButtonGroup::idClicked, this, [this](int id) { SensingChanged(id); });
  col->addWidget(RGroup_SensingMethod);
  RGroup_BitSelect = RadioGroup("RGroup_BitSelect", "Data Format", {"Normal", "8 Bits"}, &formatButtons_, side);
  col->addWidget(RGroup_BitSelect);
  RGroup_CDCType = RadioGroup("RGroup_CDCType", "Data Type", {"CDC", "BG - CDC"}, &typeButtons_, side);
  col->addWidget(RGroup_CDCType);
  // The group pointer is not kept, as the box owns the group. The two drive buttons are looked up
  // by object name when needed.
  QButtonGroup* drive = nullptr;
  RGroup_Single_Multi_Drive =
      RadioGroup("RGroup_Single_Multi_Drive", "Drive Method", {"Multi-Drive", "Single-Drive"}, &drive, side);
  col->addWidget(RGroup_Single_Multi_Drive);
  CGroup_Detail_Setting = new QGroupBox("Detail Setting", side);
  CGroup_Detail_Setting->setObjectName("CGroup_Detail_Setting");
  auto* dl = new QVBoxLayout(CGroup_Detail_Setting);
  // Choice() reads these three marks by position, so a new or moved check box here must be matched
  // there.
  for (const char* t : {"RxOVLP", "BaseLineCali", "MMF"}) dl->addWidget(new QCheckBox(t, CGroup_Detail_Setting));
  col->addWidget(CGroup_Detail_Setting);

  auto* buttons = new QWidget(side);
  auto* bl = new QHBoxLayout(buttons);
  Btn_Start = new QPushButton("Start Test", buttons);
  Btn_Start->setObjectName("Btn_Start");
  Btn_Stop = new QPushButton("Stop Test", buttons);
  Btn_Stop->setObjectName("Btn_Stop");
  Btn_Record_Start1 = new QPushButton("Record", buttons);
  Btn_Record_Start1->setObjectName("Btn_Record_Start1");
  // The first caption, "Record", is shorter than the two that replace it, so the room is reserved
  // for those.
  ReserveCaptions(Btn_Record_Start1, {"Start Record", "Stop Record"});
  bl->addWidget(Btn_Start);
  bl->addWidget(Btn_Stop);
  bl->addWidget(Btn_Record_Start1);
  col->addWidget(buttons);
  QObject::connect(Btn_Start, &QPushButton::clicked, this, [this] { Btn_StartClick(); });
  QObject::connect(Btn_Stop, &QPushButton::clicked, this, [this] { Btn_StopClick(); });
  QObject::connect(Btn_Record_Start1, &QPushButton::clicked, this, [this] { Btn_Record_Start1Click(); });

  CGroup_Chart = new QGroupBox("Option Function", side);
  CGroup_Chart->setObjectName("CGroup_Chart");
  auto* ol = new QGridLayout(CGroup_Chart);
  const auto texts = ChartItemTexts(false);
  for (int i = 0; i < kChartItems; ++i) {
    auto* c = new QCheckBox(QString::fromStdString(texts[size_t(i)]), CGroup_Chart);
    c->setObjectName(QString("CGroup_Chart_%1").arg(i));
    // Fills the grid column by column with four rows each: item 5 goes to row 1, column 1.
    ol->addWidget(c, i % 4, i / 4);
    chartItems_[size_t(i)] = c;
    // Uses clicked, which setChecked does not send, so CGroup_ChartClick can set the boxes again
    // without calling itself.
    QObject::connect(c, &QCheckBox::clicked, this, [this, i](bool on) { CGroup_ChartClick(i, on); });
  }
  col->addWidget(CGroup_Chart);

  GBox_Record_Play = new QGroupBox("Record Play", side);
  GBox_Record_Play->setObjectName("GBox_Record_Play");
  auto* rl = new QVBoxLayout(GBox_Record_Play);
  auto* playMode = new QPushButton("Enter Play Mode", GBox_Record_Play);
  playMode->setObjectName("Btn_Play_Mode");
  rl->addWidget(playMode);
  QObject::connect(playMode, &QPushButton::clicked, this, [this] { Btn_Play_ModeClick(); });
  col->addWidget(GBox_Record_Play);

  GBox_Scale = new QGroupBox("CDC Scale Setting", side);
  GBox_Scale->setObjectName("GBox_Scale");
  auto* sl = new QHBoxLayout(GBox_Scale);
  // Each tuple carries the address of the member, so one loop body can create both edits and store
  // them through the pointer.
  for (auto [edit, name, label, text] : {std::tuple{&Edit_Min_Scale, "Edit_Min_Scale", "Min:", "0"},
                                         std::tuple{&Edit_Max_Scale, "Edit_Max_Scale", "Max:", "255"}}) {
    sl->addWidget(new QLabel(label, GBox_Scale));
    *edit = new QLineEdit(text, GBox_Scale);
    (*edit)->setObjectName(name);
    (*edit)->setMaxLength(6);
    (*edit)->installEventFilter(this);
    sl->addWidget(*edit);
    // Return applies the scale here; leaving the field applies it through the event filter
    // installed above.
    QObject::connect(*edit, &QLineEdit::returnPressed, this, [this] { Edit_ScaleExit(); });
  }
  col->addWidget(GBox_Scale);

  GBox_Mapping = new QGroupBox("Mapping", side);
  GBox_Mapping->setObjectName("GBox_Mapping");
  auto* ml = new QVBoxLayout(GBox_Mapping);
  edt_Mapping = new QLineEdit(GBox_Mapping);
  edt_Mapping->setObjectName("edt_Mapping");
  // Only shows the path of the mapping in use; the text changes through the two buttons below.
  edt_Mapping->setReadOnly(true);
  auto* openMapping = new QPushButton("Open Mapping File", GBox_Mapping);
  openMapping->setObjectName("suiBtn_Open_Mapping_File");
  auto* backNormal = new QPushButton("Back to Default", GBox_Mapping);
  backNormal->setObjectName("suiBtn_Back_Normal");
  ml->addWidget(edt_Mapping);
  ml->addWidget(openMapping);
  ml->addWidget(backNormal);
  col->addWidget(GBox_Mapping);
  QObject::connect(openMapping, &QPushButton::clicked, this, [this] { suiBtn_Open_Mapping_FileClick(); });
  QObject::connect(backNormal, &QPushButton::clicked, this, [this] { suiBtn_Back_NormalClick(); });

  GBox_Debug = new QGroupBox("Debug", side);
  GBox_Debug->setObjectName("GBox_Debug");
  auto* gl = new QVBoxLayout(GBox_Debug);
  const std::pair<const char*, const char*> debugButtons[] = {
      {"Btn_Debug", "Start Debug"}, {"suiButton1", "Show/Hide Text Box"}, {"Btn_Save", "Save Data"}};
  for (auto [name, text] : debugButtons) {
    auto* b = new QPushButton(text, GBox_Debug);
    b->setObjectName(name);
    gl->addWidget(b);
  }
  col->addWidget(GBox_Debug);
  // The debug buttons have no members, so they are found by the names given in the loop. A changed
  // name there would make findChild return null here.
  QObject::connect(GBox_Debug->findChild<QPushButton*>("Btn_Debug"), &QPushButton::clicked, this, [this] { Btn_DebugClick(); });
  QObject::connect(GBox_Debug->findChild<QPushButton*>("suiButton1"), &QPushButton::clicked, this, [this] { suiButton1Click(); });
  QObject::connect(GBox_Debug->findChild<QPushButton*>("Btn_Save"), &QPushButton::clicked, this, [this] { Btn_SaveClick(); });

  statusLabel_ = new QLabel(side);
  statusLabel_->setObjectName("Lbl_Status");
  statusLabel_->setWordWrap(true);
  col->addWidget(statusLabel_);
  col->addStretch(1);

  row->addWidget(scroll);
  auto* right = new QVBoxLayout();
  // The settings file keeps Windows colour values.
  charts_ = new ChartPanel(charts::FromColorRef(settings_.startColor), charts::FromColorRef(settings_.endColor), central);
  charts_->onDoubleClick = [this] { analysis_->RequestExtremesReset(); };
  right->addWidget(charts_, 7);
  play_ = new PlayPanel(loop_, *charts_, internalMode_, central);
  play_->setVisible(false);
  // OpenForPlay replaces this handler for the length of one load and then puts it back.
  play_->showError = [this](const std::string& text) { Box(text); };
  play_->onLeave = [this] { LeavePlayMode(); };
  // The play panel's option items go through the same handler as the side panel's, so both sets
  // show the same state.
  play_->onChartItem = [this](int item, bool on) { CGroup_ChartClick(item, on); };
  // A loaded record brings its own title, size and strip layout, so the charts follow the file and
  // not a connected device. The mark size goes by the longer side: 30 columns by 18 rows pass 30.
  play_->onLoaded = [this](const RecordFile& f) {
    ChartMode m;
    m.title = f.SensingText();
    m.columns = f.Columns();
    m.rows = f.Rows();
    m.selfStrips = f.SelfLayout();
    charts_->SetMode(m);
    ApplyMarkSize(std::max(f.Columns(), f.Rows()), f.Wide());
  };
  right->addWidget(play_);
  dumpArea_ = new QWidget(central);
  dumpArea_->setVisible(false);
  auto* boxes = new QHBoxLayout(dumpArea_);
  boxes->setContentsMargins(0, 0, 0, 0);
  // The style hint lets Qt choose another fixed-width font where the named one is not installed,
  // which keeps the dump's columns in line.
  QFont mono("Monospac821 BT", 10);
  mono.setStyleHint(QFont::Monospace);
  for (size_t i = 0; i < dumpBoxes_.size(); ++i) {
    dumpBoxes_[i] = new QTextEdit(dumpArea_);
    dumpBoxes_[i]->setObjectName(QString("RichEdit%1").arg(i + 1));
    dumpBoxes_[i]->setReadOnly(true);
    dumpBoxes_[i]->setFont(mono);
    boxes->addWidget(dumpBoxes_[i]);
  }
  // The stretch factors share the height 7 to 3 to 1 between charts, dump and analysis strip; a
  // hidden widget takes no share.
  right->addWidget(dumpArea_, 3);

  // The numerical-analysis strip: a title strip that folds the labels away.
  Pnl_numerical_analysis = new QWidget(central);
  Pnl_numerical_analysis->setObjectName("Pnl_numerical_analysis");
  auto* nl = new QVBoxLayout(Pnl_numerical_analysis);
  nl->setContentsMargins(0, 0, 0, 0);
  nl->setSpacing(0);
  PBox_numerical_analysis = new AnalysisTitle(Pnl_numerical_analysis);
  PBox_numerical_analysis->setObjectName("PBox_numerical_analysis");
  // The strip is kept under a base type, so it is cast back to reach onClick. The cast holds
  // because the object is created just above.
  static_cast<AnalysisTitle*>(PBox_numerical_analysis)->onClick = [this] { PBox_numerical_analysisClick(); };
  nl->addWidget(PBox_numerical_analysis);
  analysisLabels_ = new QWidget(Pnl_numerical_analysis);
  auto* al = new QGridLayout(analysisLabels_);
  const char* names[] = {"Lbl_Max", "Lbl_Min", "Lbl_Max_Sub_Min", "Lbl_Max_Div_Min", "Lbl_Average", "Lbl_Std_Dev", "Lbl_Uniformity"};
  for (size_t i = 0; i < std::size(names); ++i) {
    auto* l = new QLabel(analysisLabels_);
    l->setObjectName(names[i]);
    // Four labels to a row: the seventh, index 6, goes to row 1, column 2. That leaves column 3 of
    // the row for the SNR label and column 4 for its count.
    al->addWidget(l, int(i) / 4, int(i) % 4);
    // Kept in the order of names, so an index into statLabels_ depends on that array.
    statLabels_.push_back(l);
  }
  Lbl_SNR = new QLabel(analysisLabels_);
  Lbl_SNR->setObjectName("Lbl_SNR");
  Lbl_SNR->setVisible(internalMode_);
  al->addWidget(Lbl_SNR, 1, 3);
  Lbl_SNR_Count = new QLabel(analysisLabels_);
  Lbl_SNR_Count->setObjectName("Lbl_SNR_Count");
  Lbl_SNR_Count->setVisible(internalMode_);
  // The SNR menu (right click on the SNR label) and the reset (double click on either label).
  Lbl_SNR->setContextMenuPolicy(Qt::CustomContextMenu);
  QObject::connect(Lbl_SNR, &QLabel::customContextMenuRequested, this, [this](const QPoint& at) {
    // The connection stays for the window's life; this flag alone decides whether a right click
    // opens the menu.
    if (!snrMenuOn_) return;
    QMenu menu(this);
    // The action group makes the three kinds exclude each other. It belongs to the menu, so it
    // goes with it when the handler returns.
    auto* group = new QActionGroup(&menu);
    const std::pair<SnrKind, const char*> kinds[] = {
        {SnrKind::Mutual, "Mutual Cap SNR"}, {SnrKind::SelfX, "Self Cap X SNR"}, {SnrKind::SelfY, "Self Cap Y SNR"}};
    for (auto [kind, text] : kinds) {
      QAction* a = menu.addAction(text);
      a->setCheckable(true);
      a->setChecked(kind == snrChoice_);
      group->addAction(a);
      // The kind is captured by value, as the loop variable is gone by the time the action is
      // chosen.
      QObject::connect(a, &QAction::triggered, this, [this, kind = kind] { SnrMenuChoose(kind); });
    }
    // exec returns only when the menu is closed, so the menu can live on the stack.
    menu.exec(Lbl_SNR->mapToGlobal(at));
  });
  Lbl_SNR->installEventFilter(this);
  Lbl_SNR_Count->installEventFilter(this);
  al->addWidget(Lbl_SNR_Count, 1, 4);
  nl->addWidget(analysisLabels_);
  right->addWidget(Pnl_numerical_analysis, 1);
  row->addLayout(right, 1);
  setCentralWidget(central);
  setMinimumSize(741, 511);
  resize(1000, 700);  // the size it takes when it leaves the maximised state
  setWindowState(Qt::WindowMaximized);
}

// Sets the plain state for connected or not connected. Groups that depend on the device are hidden
// in both cases, so after a connection ApplyDataTypeList must run later to show the ones it needs;
// the other order would hide them again.
void TfrmPowerBar::ShowConnectedControls(bool connected) {
  for (QWidget* w : std::initializer_list<QWidget*>{RGroup_SensingMethod, RGroup_BitSelect, RGroup_CDCType, Btn_Start,
                                                   CGroup_Chart, GBox_Scale})
    w->setVisible(connected);
  // Does not depend on the connection: records can be played without a device.
  GBox_Record_Play->setVisible(settings_.recordAndPlay);
  RGroup_Single_Multi_Drive->setVisible(false);
  CGroup_Detail_Setting->setVisible(false);
  GBox_Mapping->setVisible(false);
  GBox_Debug->setVisible(false);
  Btn_Stop->setVisible(false);
  Btn_Record_Start1->setVisible(connected && settings_.recordAndPlay);
  // The interface can be chosen only while disconnected, so the box keeps showing the one in use.
  CBox_Interface->setEnabled(!connected);
  Btn_Interface->setText(connected ? "Dis-Connect" : "Connect");
  // This clears any earlier status text, so a message about the new connection must be set after
  // this call.
  status_ = connected ? std::string() : std::string(kNotConnected);
  statusLabel_->setText(QString::fromStdString(status_));
  FitSidePanel();
}

void TfrmPowerBar::FitSidePanel() {
  auto* scroll = static_cast<QScrollArea*>(side_);
  // The horizontal scroll bar is switched off, so content wider than the column would be cut. The
  // width therefore follows the content's minimum.
  const int content = scroll->widget()->minimumSizeHint().width();
  // Room for the vertical scroll bar is counted even while it is hidden, so its appearance does
  // not cover the content.
  const int chrome = scroll->verticalScrollBar()->sizeHint().width() + 2 * scroll->frameWidth();
  // Content of 300 with a bar of 14 and a frame of 1 gives 300 + 14 + 2 = 316; content of 250
  // gives 266 and stays at 305.
  scroll->setFixedWidth(std::max(305, content + chrome));
}

// Rebuilds the sensing items for the connected device and shows the groups it uses. It runs after
// a connection and again on leaving play mode, so it tries to keep the user's item.
void TfrmPowerBar::ApplyDataTypeList() {
  const DataTypeList l = BuildDataTypeList(session_->Info(), session_->Capabilities(), internalMode_);
  // Must be read before the buttons are deleted, as the id is lost with them.
  const int before = sensingButtons_->checkedId();
  // buttons() returns a list of its own, so removing buttons from the group does not disturb the
  // loop.
  for (QAbstractButton* b : sensingButtons_->buttons()) {
    sensingButtons_->removeButton(b);
    delete b;
  }
  // Rounds up, so an odd count fills the first column further: 7 items give 4 rows, and item 5
  // then goes to row 1, column 1.
  const int rows = l.twoColumns ? int(l.items.size() + 1) / 2 : int(l.items.size());
  for (size_t i = 0; i < l.items.size(); ++i) {
    // "&" would be taken as a mnemonic and vanish from "ALL Node (Mutual & Self)".
    auto* b = new QRadioButton(QString::fromStdString(l.items[i]).replace("&", "&&"), RGroup_SensingMethod);
    b->setObjectName(QString("RGroup_SensingMethod_%1").arg(i));
    b->setEnabled(l.enabled[i]);
    sensingButtons_->addButton(b, int(i));
    sensingLayout_->addWidget(b, int(i) % rows, int(i) / rows);
  }
  // The list's own initial item wins. If it is negative, the item chosen before is kept where the
  // new list still has it, otherwise item 1 is taken.
  int choice = l.initial >= 0 ? l.initial : (before >= 0 && before < int(l.items.size()) ? before : 1);
  // With a single item, the fallback of 1 becomes 0.
  choice = std::clamp(choice, 0, int(l.items.size()) - 1);
  // This sends no idClicked, which is why SensingChanged is called by hand at the end.
  if (auto* b = sensingButtons_->button(choice)) b->setChecked(true);
  RGroup_BitSelect->setVisible(l.showDataFormat);
  RGroup_BitSelect->setEnabled(l.dataFormatEnabled);
  RGroup_CDCType->setVisible(l.showDataType);
  RGroup_CDCType->setEnabled(l.dataTypeEnabled);
  RGroup_Single_Multi_Drive->setVisible(l.showDriveMethod);
  CGroup_Detail_Setting->setVisible(l.showDetail);
  GBox_Mapping->setVisible(l.showMapping);
  GBox_Debug->setVisible(l.showDebug);
  // Last: the chosen item decides what it enables (family 11's "Data Type" only for item 2).
  previousSensing_ = 1;
  SensingChanged(choice);
  FitSidePanel();
}

// Applies what a change from the previous item to this one means for the data format and drive
// groups. DataFormatForSensing decides from the family and both items; this method only carries
// the result to the widgets.
void TfrmPowerBar::SensingChanged(int item) {
  const int family = session_->Info().IcFamily;
  const DataFormatChange c = DataFormatForSensing(family, previousSensing_, item);
  // Stored before the early return, so the next change is compared with this item even when
  // nothing else had to change.
  previousSensing_ = item;
  // Family 11 takes a "Data Type" only for item 2.
  if (family == 11) RGroup_CDCType->setEnabled(item == 2);
  if (!c.changes) return;
  auto* multi = RGroup_Single_Multi_Drive->findChild<QRadioButton*>("RGroup_Single_Multi_Drive_0");
  auto* single = RGroup_Single_Multi_Drive->findChild<QRadioButton*>("RGroup_Single_Multi_Drive_1");
  // An empty optional means that the button keeps its present state, which is different from
  // false.
  if (c.multiDriveEnabled) multi->setEnabled(*c.multiDriveEnabled);
  if (c.singleDriveEnabled) single->setEnabled(*c.singleDriveEnabled);
  if (c.chooseSingleDrive) single->setChecked(true);
  const auto buttons = formatButtons_->buttons();
  // The existing buttons are reused: those with an item take its text, the others are hidden. With
  // one item, only the first of the two buttons stays visible.
  for (int i = 0; i < int(buttons.size()); ++i) {
    buttons[i]->setVisible(i < int(c.items.size()));
    if (i < int(c.items.size())) buttons[i]->setText(QString::fromStdString(c.items[size_t(i)]));
  }
  // Goes back to the first item, as the checked button may just have been hidden or given another
  // meaning.
  if (auto* b = formatButtons_->button(0)) b->setChecked(true);
  RGroup_BitSelect->setEnabled(c.enabled);
  CGroup_Detail_Setting->setEnabled(c.detailEnabled);
}

// Takes a snapshot of the side panel, so a run or a dump works from values and not from the
// widgets.
AcquisitionChoice TfrmPowerBar::Choice() const {
  AcquisitionChoice c;
  c.option = options_.Quantity();
  // checkedId() is -1 when nothing is checked; max turns that into item 0.
  c.sensingItem = std::max(0, sensingButtons_->checkedId());
  c.dataFormatItem = std::max(0, formatButtons_->checkedId());
  c.dataTypeItem = std::max(0, typeButtons_->checkedId());
  // Undoes the doubled "&" that ApplyDataTypeList put in for display, so the text is again the
  // item's own.
  if (auto* b = sensingButtons_->checkedButton()) c.sensingText = b->text().replace("&&", "&").toStdString();
  if (auto* b = formatButtons_->checkedButton()) c.dataFormatText = b->text().toStdString();
  if (auto* b = typeButtons_->checkedButton()) c.dataTypeText = b->text().toStdString();
  if (auto* b = RGroup_Single_Multi_Drive->findChild<QRadioButton*>("RGroup_Single_Multi_Drive_1")) c.singleDrive = b->isChecked();
  const auto marks = CGroup_Detail_Setting->findChildren<QCheckBox*>();
  // The marks are told apart only by their order of creation, so they are read only when there are
  // exactly three.
  if (marks.size() == 3) {
    c.rxOvlp = marks[0]->isChecked();
    c.baseLineCali = marks[1]->isChecked();
    c.mmf = marks[2]->isChecked();
  }
  return c;
}

void TfrmPowerBar::suiBtn_Open_Mapping_FileClick() {
  // A cancelled dialog, or no chooser at all, gives an empty path and leaves the present mapping
  // in force.
  const std::string path = chooseMappingFile ? chooseMappingFile() : std::string();
  if (path.empty()) return;
  const auto text = ReadWholeFile(path, size_t(1) << 20);
  // The mapping is parsed against the connected panel's channel counts. A file that cannot be read
  // ends in the same branch as one that does not parse.
  auto mapping = text ? ParseMapping(*text, session_->Info().xChannels, session_->Info().yChannels) : std::nullopt;
  if (!mapping) {
    // A bad file also drops the mapping used before, so the empty field and the acquisition agree.
    edt_Mapping->clear();
    acquisition_->SetMapping(std::nullopt);
    Box(kMappingFormatError);
    return;
  }
  edt_Mapping->setText(QString::fromStdString(path));
  acquisition_->SetMapping(std::move(mapping));
}

void TfrmPowerBar::suiBtn_Back_NormalClick() {
  edt_Mapping->clear();
  acquisition_->SetMapping(std::nullopt);
}

// Dumps registers into the text boxes line by line. It needs a connection and no running test.
void TfrmPowerBar::Btn_DebugClick() {
  if (acquisition_->Running()) return;
  if (!session_->Connected()) {
    Box(kCantConnect);
    return;
  }
  for (QTextEdit* b : dumpBoxes_) b->clear();
  // The group's parent is the content widget of the side panel, so this one call disables every
  // control in the column until the dump is done.
  RGroup_SensingMethod->parentWidget()->setEnabled(false);
  const DumpResult r = RunRegisterDump(*session_, Choice(), [this](int box, const DumpLine& l) {
    // append() may take text as HTML, so "<" and "&" from the dump are escaped before the bold
    // tags are added.
    const QString text = QString::fromStdString(l.text).toHtmlEscaped();
    dumpBoxes_[size_t(box)]->append(l.bold ? "<b>" + text + "</b>" : text);
  });
  RGroup_SensingMethod->parentWidget()->setEnabled(true);
  // Kept for "Save Data" even when the dump failed, so the lines read up to then can still be
  // written.
  dump_ = r.boxes;
  if (r.ok) {
    if (showInfo) showInfo(r.message);
  } else {
    Box(r.message);
  }
}

void TfrmPowerBar::suiButton1Click() {
  dumpArea_->setVisible(!dumpArea_->isVisible());
}

void TfrmPowerBar::Btn_SaveClick() {
  const std::string path = chooseDumpFile ? chooseDumpFile() : std::string();
  if (path.empty()) return;
  // SaveDump takes folder and file name apart: "/tmp/a.rtf" becomes "/tmp" and "a.rtf".
  const std::filesystem::path p(path);
  if (auto e = SaveDump(p.parent_path(), p.filename().string(), dump_, true)) {
    Box(*e);
    return;
  }
  if (showInfo) showInfo(kSaveFileFinish);
}

// Changes only the captions; which items are checked stays as it is.
void TfrmPowerBar::ApplyOptionTexts(bool lineData) {
  const auto texts = ChartItemTexts(lineData);
  for (int i = 0; i < kChartItems; ++i) chartItems_[size_t(i)]->setText(QString::fromStdString(texts[size_t(i)]));
}

// The one place where an option item changes, whether from the side panel, the play panel or
// OpenForPlay. options_ takes the change first and is then copied out to the boxes, the play
// panel, the acquisition and the charts.
void TfrmPowerBar::CGroup_ChartClick(int item, bool on) {
  options_.Set(item, on);
  // All boxes are set again, not just the clicked one, so they follow whatever options_ holds
  // after Set.
  for (int i = 0; i < kChartItems; ++i) {
    const QSignalBlocker block(chartItems_[size_t(i)]);
    chartItems_[size_t(i)]->setChecked(options_.checked[size_t(i)]);
  }
  play_->ShowChartItems(options_.checked);
  acquisition_->SetOption(options_.Quantity());
  charts_->SetOptions(options_);
}

void TfrmPowerBar::Edit_ScaleExit() {
  // An emptied field counts as 0 and shows it, so the charts are not handed an empty text.
  for (QLineEdit* e : {Edit_Min_Scale, Edit_Max_Scale})
    if (e->text().isEmpty()) e->setText("0");
  charts_->SetScaleTexts(Edit_Min_Scale->text().toStdString(), Edit_Max_Scale->text().toStdString());
}

void TfrmPowerBar::PBox_numerical_analysisClick() {
  auto* title = static_cast<AnalysisTitle*>(PBox_numerical_analysis);
  title->expanded = !title->expanded;
  analysisLabels_->setVisible(title->expanded);
  // Asks for a repaint, so the triangle turns to match the new state.
  title->update();
}

}  // namespace tavrin::capview2

namespace tavrin::capview2 {

void TfrmPowerBar::SnrMenuChoose(SnrKind kind) {
  snrChoice_ = kind;
  analysis_->SetSnrMenu(kind);
  // The label is filled at once from the values already gathered, so the new choice shows without
  // waiting for another frame.
  const SnrLabels snr = analysis_->Labels(internalMode_);
  Lbl_SNR->setText(QString::fromStdString(snr.value));
}

}  // namespace tavrin::capview2
