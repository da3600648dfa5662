#include "capview2/window/tfrm_power_bar.h"

#include <QButtonGroup>
#include <QCloseEvent>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QRadioButton>
#include <QCheckBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QTextEdit>
#include <QVBoxLayout>
#include <QWidget>
#include <algorithm>
#include <ctime>

#include "capview2/mapping_file.h"
#include "platform/fs/atomic_file.h"
#include "platform/paths/paths.h"

namespace tavrin::capview2 {

// The last frame as a colour grid from the start colour (lowest value) to the end colour.
class FrameView : public QWidget {
 public:
  FrameView(uint32_t startColor, uint32_t endColor) : start_(startColor), end_(endColor) {
    setObjectName("FrameView");
    setMinimumSize(320, 240);
  }
  void Show(const FrameStore& store, int x, int y, int frame) {
    frame_ = frame;
    if (x <= 0 || y <= 0) return;
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int i = 1; i <= x; ++i)
      for (int j = 1; j <= y; ++j) {
        lo = std::min(lo, At(store.NodeFrame, i, j));
        hi = std::max(hi, At(store.NodeFrame, i, j));
      }
    image_ = QImage(x, y, QImage::Format_RGB32);
    auto channel = [](uint32_t c, int shift) { return int((c >> shift) & 0xFF); };
    for (int i = 1; i <= x; ++i)
      for (int j = 1; j <= y; ++j) {
        const double t = hi > lo ? double(At(store.NodeFrame, i, j) - lo) / double(hi - lo) : 0.0;
        auto mix = [&](int shift) { return int(channel(start_, shift) + t * (channel(end_, shift) - channel(start_, shift))); };
        image_.setPixel(i - 1, j - 1, qRgb(mix(16), mix(8), mix(0)));
      }
    update();
  }
  void Clear() {
    image_ = QImage();
    frame_ = 0;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), Qt::white);
    const QRect area = rect().adjusted(8, 28, -8, -8);
    if (!image_.isNull()) p.drawImage(area, image_);
    p.drawText(QRect(0, 4, width(), 20), Qt::AlignHCenter, frame_ ? QString("NO. %1 Frame").arg(frame_) : QString());
  }

 private:
  uint32_t start_, end_;
  QImage image_;
  int frame_ = 0;
};

namespace {
QGroupBox* RadioGroup(const char* name, const QString& title, const std::vector<std::string>& items,
                      QButtonGroup** group, QWidget* parent) {
  auto* box = new QGroupBox(title, parent);
  box->setObjectName(name);
  auto* layout = new QVBoxLayout(box);
  *group = new QButtonGroup(box);
  for (size_t i = 0; i < items.size(); ++i) {
    auto* b = new QRadioButton(QString::fromStdString(items[i]), box);
    b->setObjectName(QString("%1_%2").arg(name).arg(i));
    (*group)->addButton(b, int(i));
    layout->addWidget(b);
  }
  if (!items.empty()) (*group)->button(0)->setChecked(true);
  return box;
}
}  // namespace

TfrmPowerBar::TfrmPowerBar(HidBus& bus, EventLoop& loop, const CdcSettings& settings,
                           const link::OverrideSettings& overrides, bool internalMode, std::string caption)
    : loop_(loop), settings_(settings), internalMode_(internalMode), caption_(std::move(caption)) {
  setObjectName("TfrmPowerBar");
  setWindowTitle(QString::fromStdString(caption_));
  analysis_ = std::make_unique<FrameAnalysis>();
  session_ = std::make_unique<CdcSession>(bus, loop, settings_, overrides.vid, uint8_t(overrides.reportId));
  acquisition_ = std::make_unique<Acquisition>(*session_, *analysis_, settings_, internalMode_);
  acquisition_->onFrame = [this](int no, const FrameStatistics& s) { FrameDone(no, s); };
  acquisition_->onRecordError = [this](const std::string& e) {
    Btn_Record_Start1->setText("Start Record");
    Box(e);
  };
  showError = [this](const std::string& text) {
    QMessageBox::critical(this, QString::fromStdString(caption_), QString::fromStdString(text));
  };
  showInfo = [this](const std::string& text) {
    QMessageBox::information(this, QString::fromStdString(caption_), QString::fromStdString(text));
  };
  chooseMappingFile = [this] {
    return QFileDialog::getOpenFileName(this, "Open Mapping File", QString(), "CSV files (*.CSV *.csv)").toStdString();
  };
  chooseDumpFile = [this] {
    QFileDialog d(this, "Save Data", QString(), "RTF files (*.rtf)");
    d.setAcceptMode(QFileDialog::AcceptSave);
    d.setDefaultSuffix("rtf");
    return d.exec() == QDialog::Accepted && !d.selectedFiles().isEmpty() ? d.selectedFiles().front().toStdString()
                                                                         : std::string();
  };
  BuildSidePanel();
  CBox_Interface->setCurrentIndex(settings_.usb ? 0 : 1);
  ShowConnectedControls(false);
}

TfrmPowerBar::~TfrmPowerBar() {
  *alive_ = false;
  listener_.reset();
  if (presenceTimer_) loop_.RemoveTimer(presenceTimer_);
  if (unplugTimer_) loop_.RemoveTimer(unplugTimer_);
  if (session_->Connected()) session_->Disconnect();
}

void TfrmPowerBar::BuildSidePanel() {
  auto* central = new QWidget(this);
  auto* row = new QHBoxLayout(central);
  auto* side = new QWidget(central);
  side->setObjectName("suiSideChannel1");
  side->setFixedWidth(305);
  auto* col = new QVBoxLayout(side);

  auto* connect = new QGroupBox("Connect", side);
  auto* cl = new QHBoxLayout(connect);
  CBox_Interface = new QComboBox(connect);
  CBox_Interface->setObjectName("CBox_Interface");
  CBox_Interface->addItems({"USB", "I2C"});
  Btn_Interface = new QPushButton("Connect", connect);
  Btn_Interface->setObjectName("Btn_Interface");
  cl->addWidget(CBox_Interface);
  cl->addWidget(Btn_Interface);
  col->addWidget(connect);
  QObject::connect(Btn_Interface, &QPushButton::clicked, this, [this] { Btn_InterfaceClick(); });

  RGroup_SensingMethod = new QGroupBox("Sensing Method", side);
  RGroup_SensingMethod->setObjectName("RGroup_SensingMethod");
  sensingLayout_ = new QGridLayout(RGroup_SensingMethod);
  sensingButtons_ = new QButtonGroup(RGroup_SensingMethod);
  QObject::connect(sensingButtons_, &QButtonGroup::idClicked, this, [this](int id) { SensingChanged(id); });
  col->addWidget(RGroup_SensingMethod);
  RGroup_BitSelect = RadioGroup("RGroup_BitSelect", "Data Format", {"Normal", "8 Bits"}, &formatButtons_, side);
  col->addWidget(RGroup_BitSelect);
  RGroup_CDCType = RadioGroup("RGroup_CDCType", "Data Type", {"CDC", "BG - CDC"}, &typeButtons_, side);
  col->addWidget(RGroup_CDCType);
  QButtonGroup* drive = nullptr;
  RGroup_Single_Multi_Drive =
      RadioGroup("RGroup_Single_Multi_Drive", "Drive Method", {"Multi-Drive", "Single-Drive"}, &drive, side);
  col->addWidget(RGroup_Single_Multi_Drive);
  CGroup_Detail_Setting = new QGroupBox("Detail Setting", side);
  CGroup_Detail_Setting->setObjectName("CGroup_Detail_Setting");
  auto* dl = new QVBoxLayout(CGroup_Detail_Setting);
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
  bl->addWidget(Btn_Start);
  bl->addWidget(Btn_Stop);
  bl->addWidget(Btn_Record_Start1);
  col->addWidget(buttons);
  QObject::connect(Btn_Start, &QPushButton::clicked, this, [this] { Btn_StartClick(); });
  QObject::connect(Btn_Stop, &QPushButton::clicked, this, [this] { Btn_StopClick(); });
  QObject::connect(Btn_Record_Start1, &QPushButton::clicked, this, [this] { Btn_Record_Start1Click(); });

  GBox_Mapping = new QGroupBox("Mapping", side);
  GBox_Mapping->setObjectName("GBox_Mapping");
  auto* ml = new QVBoxLayout(GBox_Mapping);
  edt_Mapping = new QLineEdit(GBox_Mapping);
  edt_Mapping->setObjectName("edt_Mapping");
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
  QObject::connect(GBox_Debug->findChild<QPushButton*>("Btn_Debug"), &QPushButton::clicked, this, [this] { Btn_DebugClick(); });
  QObject::connect(GBox_Debug->findChild<QPushButton*>("suiButton1"), &QPushButton::clicked, this, [this] { suiButton1Click(); });
  QObject::connect(GBox_Debug->findChild<QPushButton*>("Btn_Save"), &QPushButton::clicked, this, [this] { Btn_SaveClick(); });

  GBox_Analysis = new QGroupBox("Numerical Analysis", side);
  GBox_Analysis->setObjectName("GBox_Analysis");
  auto* al = new QVBoxLayout(GBox_Analysis);
  const char* names[] = {"Lbl_Maximum", "Lbl_Minimum", "Lbl_MaxMinusMin", "Lbl_MaxOverMin",
                         "Lbl_Average", "Lbl_StdDev",  "Lbl_Uniformity"};
  for (const char* n : names) {
    auto* l = new QLabel(GBox_Analysis);
    l->setObjectName(n);
    al->addWidget(l);
    statLabels_.push_back(l);
  }
  Lbl_SNR = new QLabel(GBox_Analysis);
  Lbl_SNR->setObjectName("Lbl_SNR");
  Lbl_SNR->setVisible(internalMode_);
  al->addWidget(Lbl_SNR);
  col->addWidget(GBox_Analysis);
  statusLabel_ = new QLabel(side);
  statusLabel_->setObjectName("Lbl_Status");
  col->addWidget(statusLabel_);
  col->addStretch(1);

  view_ = new FrameView(settings_.startColor, settings_.endColor);
  row->addWidget(side);
  auto* right = new QVBoxLayout();
  right->addWidget(view_, 1);
  auto* boxes = new QHBoxLayout();
  QFont mono("Monospac821 BT", 10);
  mono.setStyleHint(QFont::Monospace);
  for (size_t i = 0; i < dumpBoxes_.size(); ++i) {
    dumpBoxes_[i] = new QTextEdit(central);
    dumpBoxes_[i]->setObjectName(QString("RichEdit%1").arg(i + 1));
    dumpBoxes_[i]->setReadOnly(true);
    dumpBoxes_[i]->setFont(mono);
    dumpBoxes_[i]->setVisible(false);
    boxes->addWidget(dumpBoxes_[i]);
  }
  right->addLayout(boxes);
  row->addLayout(right, 1);
  setCentralWidget(central);
  resize(1000, 700);
}

void TfrmPowerBar::ShowConnectedControls(bool connected) {
  for (QWidget* w : std::initializer_list<QWidget*>{RGroup_SensingMethod, RGroup_BitSelect, RGroup_CDCType, Btn_Start,
                                                   GBox_Analysis})
    w->setVisible(connected);
  RGroup_Single_Multi_Drive->setVisible(false);
  CGroup_Detail_Setting->setVisible(false);
  GBox_Mapping->setVisible(false);
  GBox_Debug->setVisible(false);
  Btn_Stop->setVisible(false);
  Btn_Record_Start1->setVisible(connected && settings_.recordAndPlay);
  CBox_Interface->setEnabled(!connected);
  Btn_Interface->setText(connected ? "Dis-Connect" : "Connect");
  status_ = connected ? std::string() : std::string(kNotConnected);
  statusLabel_->setText(QString::fromStdString(status_));
}

bool TfrmPowerBar::Listen(std::string* error) {
  std::weak_ptr<bool> alive = alive_;
  listener_ = ipc::WindowListener::Start(
      caption_,
      [this, alive](const std::vector<uint8_t>& data) {
        loop_.Post([this, alive, data] {
          if (auto a = alive.lock(); a && *a) HandleWindowMessage(data);
        });
      },
      error);
  return listener_ != nullptr;
}

void TfrmPowerBar::HandleWindowMessage(const std::vector<uint8_t>& data) {
  const ipc::Command c = ipc::ParseCommand(data);
  if (c.word == "TITLE") {
    partnerTitle_ = c.text;
    TellPartner("OPEN", caption_);
  } else if (c.word == "CLOSE") {
    close();
  } else if (c.word == "ACTIVATE") {
    // A second start of the program: come to the front.
    ++activations_;
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
  }
}

void TfrmPowerBar::TellPartner(const std::string& command, const std::string& text) {
  if (partnerTitle_.empty()) return;
  const int64_t until = loop_.MillisecondClock() + 2000;
  while (!ipc::WindowExists(partnerTitle_)) {
    if (loop_.MillisecondClock() >= until) return;  // not there: nobody is told
    loop_.PumpWait(50);
  }
  ipc::SendWindowMessage(partnerTitle_, ipc::CommandBlock(command, text));
}

void TfrmPowerBar::FormShow() {
  PresenceCheck();
  if (!presenceTimer_) presenceTimer_ = loop_.AddTimer(1000, [this] { PresenceCheck(); });
  if (!unplugTimer_) unplugTimer_ = loop_.AddTimer(500, [this] { UnplugCheck(); });
}

void TfrmPowerBar::PresenceCheck() {
  if (session_->Connected()) return;
  const bool usb = CBox_Interface->currentIndex() == 0;
  if (!session_->DevicePresent(usb) && session_->DevicePresent(!usb)) CBox_Interface->setCurrentIndex(usb ? 1 : 0);
}

void TfrmPowerBar::UnplugCheck() {
  if (!session_->Connected() || session_->StillAttached()) return;
  if (acquisition_->Running()) {
    disconnectAfterStop_ = true;
    session_->StopRequested = true;
    acquisition_->Stop();
    return;
  }
  Disconnect();
}

void TfrmPowerBar::Box(const std::string& text) {
  if (!text.empty() && showError) showError(text);
}

void TfrmPowerBar::Btn_InterfaceClick() {
  if (session_->Connected()) {
    if (acquisition_->Running()) {
      disconnectAfterStop_ = true;
      acquisition_->Stop();
      return;
    }
    Disconnect();
    return;
  }
  Btn_Interface->setEnabled(false);
  view_->Clear();
  const bool usb = CBox_Interface->currentIndex() == 0;
  if (!session_->Connect(usb)) {
    const std::string text = session_->ErrorMessage();
    Box(text.empty() ? kConnectFailed : text);
    Btn_Interface->setEnabled(true);
    return;
  }
  ShowConnectedControls(true);
  Btn_Record_Start1->setEnabled(false);
  ApplyDataTypeList();
  Btn_Interface->setEnabled(true);
}

void TfrmPowerBar::Disconnect() {
  if (acquisition_->RecordRequested()) acquisition_->StopRecording();
  session_->Disconnect();
  view_->Clear();
  ShowConnectedControls(false);
}

void TfrmPowerBar::ApplyDataTypeList() {
  const DataTypeList l = BuildDataTypeList(session_->Info(), session_->Capabilities(), internalMode_);
  const int before = sensingButtons_->checkedId();
  for (QAbstractButton* b : sensingButtons_->buttons()) {
    sensingButtons_->removeButton(b);
    delete b;
  }
  const int rows = l.twoColumns ? int(l.items.size() + 1) / 2 : int(l.items.size());
  for (size_t i = 0; i < l.items.size(); ++i) {
    auto* b = new QRadioButton(QString::fromStdString(l.items[i]), RGroup_SensingMethod);
    b->setObjectName(QString("RGroup_SensingMethod_%1").arg(i));
    b->setEnabled(l.enabled[i]);
    sensingButtons_->addButton(b, int(i));
    sensingLayout_->addWidget(b, int(i) % rows, int(i) / rows);
  }
  int choice = l.initial >= 0 ? l.initial : (before >= 0 && before < int(l.items.size()) ? before : 1);
  choice = std::clamp(choice, 0, int(l.items.size()) - 1);
  if (auto* b = sensingButtons_->button(choice)) b->setChecked(true);
  previousSensing_ = 1;
  SensingChanged(choice);
  RGroup_BitSelect->setVisible(l.showDataFormat);
  RGroup_BitSelect->setEnabled(l.dataFormatEnabled);
  RGroup_CDCType->setVisible(l.showDataType);
  RGroup_CDCType->setEnabled(l.dataTypeEnabled);
  RGroup_Single_Multi_Drive->setVisible(l.showDriveMethod);
  CGroup_Detail_Setting->setVisible(l.showDetail);
  GBox_Mapping->setVisible(l.showMapping);
  GBox_Debug->setVisible(l.showDebug);
}

void TfrmPowerBar::SensingChanged(int item) {
  const DataFormatChange c = DataFormatForSensing(session_->Info().IcFamily, previousSensing_, item);
  previousSensing_ = item;
  if (!c.changes) return;
  const auto buttons = formatButtons_->buttons();
  for (int i = 0; i < int(buttons.size()); ++i) {
    buttons[i]->setVisible(i < int(c.items.size()));
    if (i < int(c.items.size())) buttons[i]->setText(QString::fromStdString(c.items[size_t(i)]));
  }
  if (auto* b = formatButtons_->button(0)) b->setChecked(true);
  RGroup_BitSelect->setEnabled(c.enabled);
  CGroup_Detail_Setting->setEnabled(c.detailEnabled);
}

AcquisitionChoice TfrmPowerBar::Choice() const {
  AcquisitionChoice c;
  c.sensingItem = std::max(0, sensingButtons_->checkedId());
  c.dataFormatItem = std::max(0, formatButtons_->checkedId());
  c.dataTypeItem = std::max(0, typeButtons_->checkedId());
  if (auto* b = sensingButtons_->checkedButton()) c.sensingText = b->text().toStdString();
  if (auto* b = formatButtons_->checkedButton()) c.dataFormatText = b->text().toStdString();
  if (auto* b = typeButtons_->checkedButton()) c.dataTypeText = b->text().toStdString();
  if (auto* b = RGroup_Single_Multi_Drive->findChild<QRadioButton*>("RGroup_Single_Multi_Drive_1")) c.singleDrive = b->isChecked();
  const auto marks = CGroup_Detail_Setting->findChildren<QCheckBox*>();
  if (marks.size() == 3) {
    c.rxOvlp = marks[0]->isChecked();
    c.baseLineCali = marks[1]->isChecked();
    c.mmf = marks[2]->isChecked();
  }
  return c;
}

std::filesystem::path TfrmPowerBar::RecordFolder() const {
  std::filesystem::path base(settings_.path);
  if (base.is_relative()) base = ProgramFolder() / base;
  return base / "Record_File";
}

void TfrmPowerBar::Btn_StartClick() {
  if (acquisition_->Running()) return;
  if (!session_->Connected()) {
    Box(kCantConnect);
    return;
  }
  const AcquisitionChoice choice = Choice();
  Btn_Start->setVisible(false);
  Btn_Stop->setVisible(true);
  for (QWidget* w : std::initializer_list<QWidget*>{RGroup_SensingMethod, RGroup_BitSelect, RGroup_CDCType,
                                                   RGroup_Single_Multi_Drive, CGroup_Detail_Setting})
    w->setEnabled(false);
  Btn_Record_Start1->setEnabled(choice.sensingItem >= 1 && choice.sensingItem <= 7);
  Btn_Record_Start1->setText("Record");
  view_->Clear();
  std::weak_ptr<bool> alive = alive_;
  const std::string text = acquisition_->Start(choice);
  if (auto a = alive.lock(); !a || !*a) return;
  Btn_Record_Start1->setEnabled(false);
  Btn_Stop->setVisible(false);
  for (QWidget* w : std::initializer_list<QWidget*>{RGroup_SensingMethod, RGroup_CDCType, RGroup_Single_Multi_Drive,
                                                   CGroup_Detail_Setting})
    w->setEnabled(true);
  RGroup_BitSelect->setEnabled(true);
  if (disconnectAfterStop_) {
    disconnectAfterStop_ = false;
    Disconnect();
    return;
  }
  Btn_Start->setVisible(session_->Connected());
  Box(text);
}

void TfrmPowerBar::Btn_StopClick() { acquisition_->Stop(); }

void TfrmPowerBar::Btn_Record_Start1Click() {
  if (acquisition_->RecordRequested()) {
    acquisition_->StopRecording();
    Btn_Record_Start1->setText("Start Record");
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  if (auto e = acquisition_->StartRecording(RecordFolder(), local, caption_)) {
    Box(*e);
    return;
  }
  Btn_Record_Start1->setText("Stop Record");
}

void TfrmPowerBar::suiBtn_Open_Mapping_FileClick() {
  const std::string path = chooseMappingFile ? chooseMappingFile() : std::string();
  if (path.empty()) return;
  const auto text = ReadWholeFile(path, size_t(1) << 20);
  auto mapping = text ? ParseMapping(*text, session_->Info().xChannels, session_->Info().yChannels) : std::nullopt;
  if (!mapping) {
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

void TfrmPowerBar::Btn_DebugClick() {
  if (acquisition_->Running()) return;
  if (!session_->Connected()) {
    Box(kCantConnect);
    return;
  }
  for (QTextEdit* b : dumpBoxes_) b->clear();
  RGroup_SensingMethod->parentWidget()->setEnabled(false);
  const DumpResult r = RunRegisterDump(*session_, Choice(), [this](int box, const DumpLine& l) {
    const QString text = QString::fromStdString(l.text).toHtmlEscaped();
    dumpBoxes_[size_t(box)]->append(l.bold ? "<b>" + text + "</b>" : text);
  });
  RGroup_SensingMethod->parentWidget()->setEnabled(true);
  dump_ = r.boxes;
  if (r.ok) {
    if (showInfo) showInfo(r.message);
  } else {
    Box(r.message);
  }
}

void TfrmPowerBar::suiButton1Click() {
  const bool show = !dumpBoxes_[0]->isVisible();
  for (QTextEdit* b : dumpBoxes_) b->setVisible(show);
}

void TfrmPowerBar::Btn_SaveClick() {
  const std::string path = chooseDumpFile ? chooseDumpFile() : std::string();
  if (path.empty()) return;
  const std::filesystem::path p(path);
  if (auto e = SaveDump(p.parent_path(), p.filename().string(), dump_, true)) {
    Box(*e);
    return;
  }
  if (showInfo) showInfo(kSaveFileFinish);
}

void TfrmPowerBar::FrameDone(int no, const FrameStatistics& s) {
  const auto labels = StatisticsLabels(s);
  for (size_t i = 0; i < labels.size() && i < statLabels_.size(); ++i)
    statLabels_[i]->setText(QString::fromStdString(labels[i]));
  const SnrLabels snr = analysis_->Labels(internalMode_);
  Lbl_SNR->setText(QString::fromStdString(snr.value + snr.count));
  const auto& shape = acquisition_->Shape();
  view_->Show(analysis_->Store(), shape.AreaX(), shape.AreaY(), no);
}

void TfrmPowerBar::closeEvent(QCloseEvent* e) {
  if (acquisition_->Running()) acquisition_->Stop();
  TellPartner("CLOSE", caption_);
  e->accept();
}

}  // namespace tavrin::capview2
