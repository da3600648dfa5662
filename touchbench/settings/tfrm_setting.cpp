/*
 * Edits the settings in a form that works on the store's live values: loading copies them into the
 * controls, and a user change copies all the controls back and marks the form modified. loading_
 * keeps values set by the program from counting as such a change. Saving writes the store and
 * updates the host, which also receives the panel geometry and the sample delay code. Closing a
 * modified form asks first through Commit. The layout is computed from size hints, at construction
 * and again at each show.
 */
#include "touchbench/settings/tfrm_setting.h"

#include "platform/widgets/message_box.h"
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QRegularExpression>
#include <QTimer>
#include <QValidator>
#include <QKeyEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace tavrin::settings {

namespace {

constexpr int kMargin = 8;
constexpr int kGap = 4;
constexpr int kOkHeight = 33;
constexpr int kOkGap = 8;
constexpr int kTitleBar = 40;   // room left for a window manager's title bar and bottom border
constexpr int kSideBorders = 8;  // and for its borders left and right
constexpr int kBottomGap = 16;  // 46 below the OK button with the window frame counted
constexpr int kStableTimeMax = 65535;

template <size_t N>
QComboBox* Combo(QWidget* parent, const char* name, const std::array<const char*, N>& items) {
  auto* c = new QComboBox(parent);
  c->setObjectName(name);
  for (const char* i : items) c->addItem(i);
  return c;
}

// Every edit of the form holds one line: a pasted line break and what follows it are dropped,
// whatever the platform's line edit does with them.
void KeepOneLine(QLineEdit* e) {
  QObject::connect(e, &QLineEdit::textChanged, e, [e](const QString& text) {
    const qsizetype cut = text.indexOf(QRegularExpression("[\\r\\n]"));
    // setText() fires textChanged again. That second call finds no break, because the cut was made
    // at the first one, and so the recursion ends: "0x82", a line break and "0xBA" become "0x82".
    if (cut >= 0) e->setText(text.left(cut));
  });
}

QLineEdit* Edit(QWidget* parent, const char* name, const char* text) {
  auto* e = new QLineEdit(text, parent);
  e->setObjectName(name);
  KeepOneLine(e);
  return e;
}

// Typed stable time: a whole number of milliseconds that fits 16 bits, digits only.
class StableTimeValidator final : public QValidator {
 public:
  using QValidator::QValidator;
  State validate(QString& input, int&) const override {
    // Intermediate lets the user delete all the digits and type new ones.
    if (input.isEmpty()) return Intermediate;
    // Five characters keep toInt() far from overflow. The limit counts leading zeros too, so
    // 000001 is refused, as is 65536 by the test below.
    if (input.size() > 5) return Invalid;
    for (QChar c : input) {
      if (c < '0' || c > '9') return Invalid;
    }
    return input.toInt() <= kStableTimeMax ? Acceptable : Invalid;
  }
};

}  // namespace

TfrmSetting::TfrmSetting(SettingsStore& store, SettingFormHost& host, bool teamMember,
                         ScreenSize screen, QWidget* parent)
    : QWidget(parent, Qt::Window),
      store_(store),
      host_(host),
      teamMember_(teamMember),
      screen_(screen) {
  setObjectName("TfrmSetting");
  setWindowTitle(kCaption);
  // The dialogs sit in function members, and the handlers call these instead of opening a box
  // themselves. They are set before anything below can need them.
  askSave = [this] {
    return widgets::ShowBox(this, QMessageBox::Question, kSaveQuestionCaption, kSaveQuestion,
                            QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
  };
  showError = [this](const QString& text) { widgets::ShowBox(this, QMessageBox::Critical, "TouchBench", text); };
  pickHexFile = [this]() -> std::optional<QString> {
    QString f = QFileDialog::getOpenFileName(this, "Open", QString(), "Hex File (*.hex)");
    // A cancelled dialog gives an empty name. Passed on as nullopt, it leaves the current path
    // alone.
    if (f.isEmpty()) return std::nullopt;
    return f;
  };
  Build();
  // The store may already hold values from an earlier load. They are replaced by the built-in ones
  // before this load, which is also given the screen.
  store_.Values() = SettingsValues::BuiltIn();
  store_.Load(screen_);
  ValuesToControls();
  LayoutForMode();
  ApplySampleDelay();
  // The loaded panel geometry reaches the main window at once; the panel's part of it even when
  // the canvas edits hold no number.
  if (auto g = CurrentGeometry(store_.Values(), nullptr)) {
    host_.PushGeometry(*g);
  } else if (auto p = CurrentPanel(store_.Values())) {
    host_.PushPanel(*p);
  }
  host_.ApplyFeatureButtons(store_.Values());
}

// The change handlers are connected last, so the starting texts and list items set here do not
// mark the form modified. Those starting values last only until ValuesToControls runs.
void TfrmSetting::Build() {
  // The groups sit on a page that scrolls when the screen is too small for it; OK stays below.
  scroll_ = new QScrollArea(this);
  scroll_->setObjectName("Scroll_Setting");
  scroll_->setFrameShape(QFrame::NoFrame);
  content_ = new QWidget;
  scroll_->setWidget(content_);
  // Bridge Setting
  bridge_ = new QGroupBox("Bridge Setting", content_);
  bridge_->setObjectName("GBox_BridgeSetting");
  auto* bg = new QGridLayout(bridge_);
  i2cAddr_ = Edit(bridge_, "Edit_I2CAddr", "0x82");
  i2cAddr2_ = Edit(bridge_, "Edit_I2CAddr2", "0xBA");
  clock_ = Combo(bridge_, "cbbCBox_SetBridgeClock", kBridgeClockItems);
  sample_ = Combo(bridge_, "CB_BridgeSampleDelay", kSampleItems);
  intState_ = Combo(bridge_, "CB_INT_Active_State", kIntActiveItems);
  stableTime_ = Combo(bridge_, "CBox_ReadCMD_StableTime", kStableTimeItems);
  // Comes before the validator and the one-line rule, because a list that is not editable has no
  // line edit to attach them to.
  stableTime_->setEditable(true);
  // Return must not add the typed text to the fixed list: its indexes are read elsewhere.
  stableTime_->setInsertPolicy(QComboBox::NoInsert);
  stableTime_->setValidator(new StableTimeValidator(stableTime_));
  KeepOneLine(stableTime_->lineEdit());
  int row = 0;
  for (auto [label, w] : std::initializer_list<std::pair<const char*, QWidget*>>{
           {"8-bit Address1", i2cAddr_},
           {"8-bit Address2", i2cAddr2_},
           {"Set Bridge Clock", clock_},
           {"Bridge Sampling Control", sample_},
           {"INT Active State", intState_},
           {"CMD_StableTime (ms)", stableTime_}}) {
    bg->addWidget(new QLabel(label, bridge_), row, 0);
    // After the six entries row is 6, which is where the HW V7 group goes, across both columns.
    bg->addWidget(w, row++, 1);
  }
  hwV7_ = new QGroupBox("Bridge HW V7 Above", bridge_);
  hwV7_->setObjectName("GBox_BridgeHWV7");
  auto* hg = new QGridLayout(hwV7_);
  vdd_ = Combo(hwV7_, "CBox_VDD", kVddItems);
  vdio_ = Combo(hwV7_, "CBox_VDIO", kVdioItems);
  hg->addWidget(new QLabel("VDD", hwV7_), 0, 0);
  hg->addWidget(vdd_, 0, 1);
  hg->addWidget(new QLabel("VDIO", hwV7_), 1, 0);
  hg->addWidget(vdio_, 1, 1);
  bg->addWidget(hwV7_, row, 0, 1, 2);

  // Canvas Setting
  canvas_ = new QGroupBox("Canvas Setting", content_);
  canvas_->setObjectName("GBox_CanvasSetting");
  auto* cg = new QGridLayout(canvas_);
  sizeSel_ = new QGroupBox("Canvas SizeSel", canvas_);
  sizeSel_->setObjectName("RGroup_Canvas_SizeSel");
  sizeGroup_ = new QButtonGroup(sizeSel_);
  auto* sg = new QGridLayout(sizeSel_);
  for (int i = 0; i < int(kCanvasSizeItems.size()); ++i) {
    auto* r = new QRadioButton(kCanvasSizeItems[size_t(i)], sizeSel_);
    r->setObjectName(QString("RGroup_Canvas_SizeSel_%1").arg(i));
    // The id is the item's index, and the same number is stored as canvasSizeSelect and judged by
    // the canvas rule. Reordering the items would change the meaning of saved settings.
    sizeGroup_->addButton(r, i);
    // Fills downwards: item 5 lands in row 1 of the second column.
    sg->addWidget(r, i % 4, i / 4);  // two columns
  }
  canvasH_ = Edit(canvas_, "Edit_Canvas_H", "800");
  canvasV_ = Edit(canvas_, "Edit_Canvas_V", "600");
  inverseX_ = new QCheckBox("Inverse X", canvas_);
  inverseX_->setObjectName("CheckBox_Canvas_Inverse_X");
  inverseY_ = new QCheckBox("Inverse Y", canvas_);
  inverseY_->setObjectName("CheckBox_Canvas_Inverse_Y");
  lineWidth_ = Combo(canvas_, "ComboBox_Canvas_LineWidth", kLineWidthItems);
  radius_ = Combo(canvas_, "CBox_Linear_Regression_Radius", kRadiusItems);
  // With nothing chosen the lists show their title instead of an empty, unlabelled box.
  lineWidth_->setPlaceholderText(kLineWidthItems[0]);
  radius_->setPlaceholderText(kRadiusItems[0]);
  cg->addWidget(sizeSel_, 0, 0, 1, 4);
  cg->addWidget(new QLabel("Canvas H:", canvas_), 1, 0);
  cg->addWidget(canvasH_, 1, 1);
  cg->addWidget(new QLabel("V:", canvas_), 1, 2);
  cg->addWidget(canvasV_, 1, 3);
  cg->addWidget(inverseX_, 2, 0, 1, 2);
  cg->addWidget(inverseY_, 2, 2, 1, 2);
  cg->addWidget(lineWidth_, 3, 0, 1, 2);
  cg->addWidget(radius_, 3, 2, 1, 2);

  // Panel Information
  panel_ = new QGroupBox("Panel Information", content_);
  panel_->setObjectName("GBox_PanelInformation");
  auto* pg = new QGridLayout(panel_);
  resX_ = Edit(panel_, "Edit_PannelINF_Resolution_X", "4096");
  resY_ = Edit(panel_, "Edit_PannelINF_Resolution_Y", "4096");
  chX_ = Edit(panel_, "Edit_PannelINF_Channel_X", "32");
  chY_ = Edit(panel_, "Edit_PannelINF_Channel_Y", "32");
  pg->addWidget(new QLabel("Resolution X:", panel_), 0, 0);
  pg->addWidget(resX_, 0, 1);
  pg->addWidget(new QLabel("Y:", panel_), 1, 0);
  pg->addWidget(resY_, 1, 1);
  pg->addWidget(new QLabel("Channel # X:", panel_), 2, 0);
  pg->addWidget(chX_, 2, 1);
  pg->addWidget(new QLabel("Y:", panel_), 3, 0);
  pg->addWidget(chY_, 3, 1);
  pg->setRowStretch(4, 1);  // the fields stay together at the top

  // I2C Bootloader
  bootloader_ = new QGroupBox("I2C Bootloader", content_);
  bootloader_->setObjectName("GBox_I2CBootloader");
  auto* ig = new QGridLayout(bootloader_);
  hexPath_ = Edit(bootloader_, "lEdit_I2CBL_FilePath", "");
  hexPath_->setReadOnly(true);
  openHex_ = new QPushButton("...", bootloader_);
  openHex_->setObjectName("Btn_I2CBL_OpenFile");
  openHex_->setFixedWidth(32);
  ig->addWidget(new QLabel("Rom File:", bootloader_), 0, 0);
  ig->addWidget(hexPath_, 0, 1);
  ig->addWidget(openHex_, 0, 2);

  // Function Setting
  function_ = new QGroupBox("Function Setting", content_);
  function_->setObjectName("GBox_FunctionSetting");
  auto* fg = new QVBoxLayout(function_);
  struct Box {
    Switch which;
    const char* caption;
    const char* name;
  };
  const Box boxes[] = {{kSetting, "Setting", "CBox_Setting"},
                       {kConsole, "Console", "CBox_Console"},
                       {kDraw, "Drawing", "CBox_Drawing"},
                       {kCdcValue, "CapView", "CBox_CapView"},
                       {kI2CBootloader, "I2C Bootloader", "CBox_I2CBootloader"},
                       {kCapViewV2, "CapView V2", "CBox_CapViewV2"},
                       {kSend, "Send CMD", "CBox_SendCMD"},
                       {kReceive, "Receive CMD", "CBox_ReceiveCMD"},
                       {kRate, "Report Rate", "CBox_ReportRate"},
                       {kCdcFull, "CDC Full Screen", "CBox_CDCFullScreen"}};
  for (const Box& b : boxes) {
    auto* c = new QCheckBox(b.caption, function_);
    c->setObjectName(b.name);
    // Indexed by switch and not by position, so the order of the list above is only the order on
    // screen. The three drawing styles have no box here, and loops over switchBoxes_ have to
    // expect null entries.
    switchBoxes_[size_t(b.which)] = c;
    fg->addWidget(c);
  }
  showUpdate_ = new QCheckBox("Show Update", function_);
  showUpdate_->setObjectName("CBox_ShowUpdate");
  fg->addWidget(showUpdate_);
  const std::array<std::pair<const char*, const char*>, 3> styles = {
      {{"Draw Line", "RBtn_DrawLine"},
       {"Draw Ball", "RBtn_DrawBall"},
       {"Draw L.R.", "RBtn_DrawLR"}}};
  for (size_t i = 0; i < styles.size(); ++i) {
    styles_[i] = new QRadioButton(styles[i].first, function_);
    styles_[i]->setObjectName(styles[i].second);
    fg->addWidget(styles_[i]);
  }
  save_ = new QPushButton("Save", function_);
  save_->setObjectName("Btn_Save");
  fg->addWidget(save_);
  fg->addStretch();

  ok_ = new QPushButton("OK", this);
  ok_->setObjectName("Btn_OK");

  // Change handlers: every user change reaches the live store and marks the form modified.
  for (QLineEdit* e : {i2cAddr_, i2cAddr2_, canvasH_, canvasV_, resX_, resY_, chX_, chY_}) {
    // textEdited fires for typing but not for setText(). Code that sets one of these edits and
    // wants the value stored has to call Changed() itself, as SetPanelInformation does.
    connect(e, &QLineEdit::textEdited, this, [this] { Changed(); });
  }
  for (QComboBox* c : {clock_, vdd_, vdio_, lineWidth_, radius_}) {
    // activated fires only when the user picks an item, so setCurrentIndex() during a load does
    // not come here.
    connect(c, &QComboBox::activated, this, [this] { Changed(); });
  }
  for (QComboBox* c : {sample_, intState_}) {
    connect(c, &QComboBox::activated, this, [this] { CB_BridgeSampleDelayChange(); });
  }
  connect(stableTime_, &QComboBox::currentTextChanged, this, [this] {
    // currentTextChanged also fires when code sets the text. Changed() would return by itself
    // during a load, but ApplySampleDelay() would still call the host, so the flag is tested here.
    if (!loading_) CB_BridgeSampleDelayChange();
  });
  connect(sizeGroup_, &QButtonGroup::idClicked, this, [this] { RGroup_Canvas_SizeSelClick(); });
  for (QCheckBox* c : {inverseX_, inverseY_, showUpdate_}) {
    connect(c, &QCheckBox::clicked, this, [this] { Changed(); });
  }
  for (QCheckBox* c : switchBoxes_) {
    // The console box has its own handler below, which ends in Changed() as well; connecting both
    // would copy the controls twice.
    if (c && c != switchBoxes_[kConsole]) {
      connect(c, &QCheckBox::clicked, this, [this] { Changed(); });
    }
  }
  connect(switchBoxes_[kConsole], &QCheckBox::clicked, this, [this] { CBox_ConsoleClick(); });
  for (QRadioButton* r : styles_) {
    connect(r, &QRadioButton::clicked, this, [this] { Changed(); });
  }
  connect(openHex_, &QPushButton::clicked, this, [this] { Btn_OpenHexFileClick(); });
  connect(save_, &QPushButton::clicked, this, [this] { Btn_SaveClick(); });
  connect(ok_, &QPushButton::clicked, this, [this] { Btn_OKClick(); });
}

void TfrmSetting::ValuesToControls() {
  loading_ = true;
  const SettingsValues& v = store_.Values();
  i2cAddr_->setText(QString::fromStdString(v.i2cAddress));
  i2cAddr2_->setText(QString::fromStdString(v.i2cAddress2));
  clock_->setCurrentIndex(v.bridgeClock);
  sample_->setCurrentIndex(v.sampleRate);
  intState_->setCurrentIndex(v.intActiveState);
  // A time that is not in the list gives index -1. setEditText() then shows it all the same, so a
  // typed time survives a reload.
  stableTime_->setCurrentIndex(stableTime_->findText(QString::fromStdString(v.readCmdStableTime)));
  stableTime_->setEditText(QString::fromStdString(v.readCmdStableTime));
  vdd_->setCurrentIndex(v.vdd);
  vdio_->setCurrentIndex(v.vdio);
  // An exclusive group refuses to uncheck its checked button. Lifting the rule for a moment lets a
  // stored choice of -1 leave no button checked.
  sizeGroup_->setExclusive(false);
  for (QAbstractButton* b : sizeGroup_->buttons())
    b->setChecked(sizeGroup_->id(b) == v.canvasSizeSelect);
  sizeGroup_->setExclusive(true);
  canvasH_->setText(QString::fromStdString(v.canvasH));
  canvasV_->setText(QString::fromStdString(v.canvasV));
  // Only choice 3, the user-defined size, lets the canvas edits be typed into; for the other
  // choices the size is not the user's to type.
  canvasH_->setEnabled(v.canvasSizeSelect == 3);
  canvasV_->setEnabled(v.canvasSizeSelect == 3);
  inverseX_->setChecked(v.inverseX);
  inverseY_->setChecked(v.inverseY);
  lineWidth_->setCurrentIndex(v.penSize);
  radius_->setCurrentIndex(v.regressionRadius);
  resX_->setText(QString::fromStdString(v.resolutionX));
  resY_->setText(QString::fromStdString(v.resolutionY));
  chX_->setText(QString::fromStdString(v.channelX));
  chY_->setText(QString::fromStdString(v.channelY));
  hexPath_->setText(QString::fromStdString(v.hexFilePath));
  for (int s = 0; s < kSwitchCount; ++s) {
    if (switchBoxes_[size_t(s)]) switchBoxes_[size_t(s)]->setChecked(v.switches[size_t(s)]);
  }
  // The same step for the style buttons: with all three switches off, none of them stays checked.
  for (QRadioButton* r : styles_) r->setAutoExclusive(false);
  styles_[0]->setChecked(v.switches[kLines]);
  styles_[1]->setChecked(v.switches[kBalls]);
  styles_[2]->setChecked(v.switches[kLinearRegression]);
  for (QRadioButton* r : styles_) r->setAutoExclusive(true);
  showUpdate_->setChecked(v.showUpdate);
  showUpdate_->setVisible(v.showUpdateVisible);
  loading_ = false;
}

void TfrmSetting::ControlsToValues() {
  SettingsValues& v = store_.Values();
  v.i2cAddress = i2cAddr_->text().toStdString();
  v.i2cAddress2 = i2cAddr2_->text().toStdString();
  v.bridgeClock = clock_->currentIndex();
  v.sampleRate = sample_->currentIndex();
  v.intActiveState = intState_->currentIndex();
  v.readCmdStableTime = stableTime_->currentText().toStdString();
  v.vdd = vdd_->currentIndex();
  v.vdio = vdio_->currentIndex();
  // checkedId() is -1 when no button is checked, so a form loaded without a choice writes back the
  // same value.
  v.canvasSizeSelect = sizeGroup_->checkedId();
  v.canvasH = canvasH_->text().toStdString();
  v.canvasV = canvasV_->text().toStdString();
  v.inverseX = inverseX_->isChecked();
  v.inverseY = inverseY_->isChecked();
  v.penSize = lineWidth_->currentIndex();
  v.regressionRadius = radius_->currentIndex();
  v.resolutionX = resX_->text().toStdString();
  v.resolutionY = resY_->text().toStdString();
  v.channelX = chX_->text().toStdString();
  v.channelY = chY_->text().toStdString();
  v.hexFilePath = hexPath_->text().toStdString();
  for (int s = 0; s < kSwitchCount; ++s) {
    // A switch without a box keeps the value it has in the store.
    if (switchBoxes_[size_t(s)]) v.switches[size_t(s)] = switchBoxes_[size_t(s)]->isChecked();
  }
  v.switches[kLines] = styles_[0]->isChecked();
  v.switches[kBalls] = styles_[1]->isChecked();
  v.switches[kLinearRegression] = styles_[2]->isChecked();
  v.showUpdate = showUpdate_->isChecked();
}

void TfrmSetting::Changed() {
  if (loading_) return;
  // Copies all the controls, not just the one that changed, so handlers can read the new state
  // from the store right afterwards.
  ControlsToValues();
  modified_ = true;
}

void TfrmSetting::CBox_ConsoleClick() {
  // Clicking Console ticks Receive CMD, whether Console was turned on or off. setChecked() does
  // not fire clicked, so the Changed() below has to store both boxes.
  switchBoxes_[kReceive]->setChecked(true);
  Changed();
}

void TfrmSetting::CB_BridgeSampleDelayChange() {
  // Has to come first: ApplySampleDelay() reads the index from the store, not from the list.
  Changed();
  ApplySampleDelay();
}

void TfrmSetting::ApplySampleDelay() {
  // An index outside the table, such as -1 for nothing chosen, gives no code, and the host is not
  // called. Index 7 sends 10.
  if (auto code = SampleDelayCode(store_.Values().sampleRate)) host_.SetSampleDelayCode(*code);
}

void TfrmSetting::RGroup_Canvas_SizeSelClick() {
  // Stores the new choice before the canvas rule reads it.
  Changed();
  ApplyCanvas();
}

void TfrmSetting::ApplyCanvas() {
  SettingsValues& v = store_.Values();
  CanvasOutcome out = ApplyCanvasRule(v, screen_);
  // The old value is put back at the end instead of false, so a call made during a load would not
  // end that load's protection.
  const bool wasLoading = loading_;
  loading_ = true;
  // Shown before the error test, because the rule may have written a new size and then failed on a
  // later text, such as a channel count.
  canvasH_->setText(QString::fromStdString(v.canvasH));
  canvasV_->setText(QString::fromStdString(v.canvasV));
  // With no size choice the edits keep the enabled state they have.
  if (v.canvasSizeSelect >= 0) {
    canvasH_->setEnabled(out.editsEnabled);
    canvasV_->setEnabled(out.editsEnabled);
  }
  loading_ = wasLoading;
  if (!out.error.empty()) {
    showError(QString::fromStdString(out.error));
    return;
  }
  // The rule returns either an error or a geometry, so the optional holds a value once the error
  // is ruled out.
  host_.PushGeometry(*out.geometry);
}

void TfrmSetting::SetPanelInformation(int resolutionX, int resolutionY, int channelX,
                                      int channelY) {
  resX_->setText(QString::number(resolutionX));
  resY_->setText(QString::number(resolutionY));
  chX_->setText(QString::number(channelX));
  chY_->setText(QString::number(channelY));
  Changed();  // kept for the next full save
}

void TfrmSetting::Btn_OpenHexFileClick() {
  if (auto f = pickHexFile()) {
    hexPath_->setText(*f);
    Changed();
  }
}

void TfrmSetting::Btn_SaveClick() {
  // The live values are refreshed from the controls first, so the file gets what the form shows.
  // modified_ is left as it is, so a later OK or close still asks.
  ControlsToValues();
  WriteResult r = store_.Save();
  if (!r.ok) showError(QString::fromStdString(r.error));
  host_.ApplyFeatureButtons(store_.Values());
  host_.EnableLogoPanel();
}

// Returns whether the form may go away. An unmodified form goes without a question; Yes and No
// both let it go, even if the write fails, after its error was shown. Any other answer, such as
// Cancel, keeps the form for the OK button but not for Close.
bool TfrmSetting::Commit(CommitFrom from) {
  if (!modified_) return true;
  // The question runs its own event loop, so OK is disabled until it has been answered.
  ok_->setEnabled(false);
  const QMessageBox::StandardButton answer = askSave();
  bool close = from == CommitFrom::Close;
  if (answer == QMessageBox::Yes) {
    ControlsToValues();
    WriteResult r = store_.Save();
    if (!r.ok) showError(QString::fromStdString(r.error));
    host_.ApplyFeatureButtons(store_.Values());
    host_.EnableLogoPanel();
    host_.RedoShow();
    close = true;
  } else if (answer == QMessageBox::No) {
    // No skips only the write to the file. Changed() has already copied the edits to the live
    // store, and they stay there.
    close = true;
  }
  ok_->setEnabled(true);
  return close;
}

void TfrmSetting::Btn_OKClick() {
  // hide() sends no close event, so the question is not asked a second time.
  if (Commit(CommitFrom::OkButton)) hide();
}

void TfrmSetting::closeEvent(QCloseEvent* event) {
  // The result is not needed: for Close, Commit() returns true whatever the answer, so the event
  // is accepted in each case.
  Commit(CommitFrom::Close);
  event->accept();
}

void TfrmSetting::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    Commit(CommitFrom::Close);
    hide();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmSetting::showEvent(QShowEvent* event) {
  // Done again at each show, because the bootloader switch decides whether its group takes up room
  // and may have changed since.
  LayoutForMode();
  // These choices derive the canvas from the panel resolution, which may have been edited or set
  // by SetPanelInformation since the last show.
  if (store_.Values().canvasSizeSelect >= 4) ApplyCanvas();
  // Only changes made from this show on lead to the save question.
  modified_ = false;
  QWidget::showEvent(event);
  // Once the window manager has framed it: the whole frame (its title bar too) on the screen.
  QTimer::singleShot(0, this, [this] { KeepFrameOnScreen(); });
  // Some window managers add the frame late, and the first pass then sees a size without it. This
  // second pass corrects that and moves nothing if the frame already fits.
  QTimer::singleShot(100, this, [this] { KeepFrameOnScreen(); });
}

void TfrmSetting::KeepFrameOnScreen() {
  const QRect area = available_.value_or(QRect(0, 0, screen_.width, screen_.height));
  const QRect frame = frameGeometry();
  // right() is the last column inside the area, hence the + 1: an area 1920 wide from 0 and a
  // frame of 600 give a limit of 1320. The max() keeps the limit from falling below the left edge,
  // so a frame wider than the area lines up with its left side.
  const int x = std::clamp(frame.x(), area.x(), std::max(area.x(), area.right() + 1 - frame.width()));
  const int y = std::clamp(frame.y(), area.y(), std::max(area.y(), area.bottom() + 1 - frame.height()));
  if (x != frame.x() || y != frame.y()) move(x, y);
}

void TfrmSetting::LayoutForMode() {
  const bool functionShown = teamMember_;
  const bool bootloaderShown = teamMember_ || store_.Values().switches[kI2CBootloader];
  function_->setVisible(functionShown);
  bootloader_->setVisible(bootloaderShown);

  const QSize b = bridge_->sizeHint();
  const QSize c = canvas_->sizeHint();
  const QSize p = panel_->sizeHint();
  // Wide enough for the bridge group or for canvas and panel side by side. With hints of 500, 300
  // and 150 the width is max(500, 454) = 500; the panel starts at 312 and stretches to 196, so
  // both rows end at 508.
  const int width = std::max(b.width(), c.width() + kGap + p.width());
  bridge_->setGeometry(kMargin, kMargin, width, b.height());
  const int row2 = kMargin + b.height() + kGap;
  const int row2Height = std::max(c.height(), p.height());
  canvas_->setGeometry(kMargin, row2, c.width(), row2Height);
  const int panelLeft = kMargin + c.width() + kGap;
  panel_->setGeometry(panelLeft, row2, kMargin + width - panelLeft, row2Height);
  int bottom = row2 + row2Height;
  if (bootloaderShown) {
    bootloader_->setGeometry(kMargin, bottom + kGap, width, bootloader_->sizeHint().height());
    // bottom() is the last row inside the group, so + 1 gives the first free row, as in the sum
    // above.
    bottom = bootloader_->geometry().bottom() + 1;
  }
  int okWidth = width;
  int right = kMargin + width;
  if (functionShown) {
    const int fw = function_->sizeHint().width();
    // Stands to the right of the other groups and runs the full height down to the lowest of them.
    function_->setGeometry(right + kGap, kMargin, fw, bottom - kMargin);
    okWidth += kGap + fw;
    right += kGap + fw;
  }
  // The page, and as much of it as the screen has room for (a window frame's title bar allowed for).
  const int pageWidth = right + kMargin, pageHeight = bottom;
  content_->setFixedSize(pageWidth, pageHeight);
  const QRect area = available_.value_or(QRect(0, 0, screen_.width, screen_.height));
  const int okRow = kOkGap + kOkHeight + kBottomGap;
  const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent);
  // The lower bounds keep the page usable, and its size positive, on a very small area.
  const int maxWidth = std::max(200, area.width() - kSideBorders);
  const int maxHeight = std::max(100, area.height() - kTitleBar - okRow);
  int w = pageWidth, h = pageHeight;
  // The width is settled first, because cutting it adds a horizontal scroll bar whose height may
  // push the page over the height limit. With a bar of 15 and limits of 800 x 900, a 900 x 700
  // page becomes 800 x 715.
  if (w > maxWidth) {
    w = maxWidth;
    h += bar;
  }
  if (h > maxHeight) {
    h = maxHeight;
    // The vertical bar would cover part of the page, so the view widens by it as far as the limit
    // allows: 700 x 1000 becomes 715 x 900.
    w = std::min(w + bar, maxWidth);
  }
  scroll_->setGeometry(0, 0, w, h);
  // OK belongs to the form and not to the scrolled page, so it stays in view; its width is held to
  // the visible part.
  ok_->setGeometry(kMargin, h + kOkGap, std::min(okWidth, w - 2 * kMargin), kOkHeight);
  const int height = h + okRow;
  setFixedSize(w, height);
  // Centres the form with room left for the frame. The max() keeps a form larger than the area at
  // its top left corner, where the title bar can be reached.
  move(area.x() + std::max(0, (area.width() - kSideBorders - w) / 2),
       area.y() + std::max(0, (area.height() - kTitleBar - height) / 2));
}

}  // namespace tavrin::settings
