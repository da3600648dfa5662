/*
 * Drives one touch-device session from a main window whose Console, Draw and CapView buttons start
 * a feature on one click and stop it on the next. A start goes through ConnectFeature and
 * Btn_DeviceConnectClick, which grey the other features until the session ends. Text from the
 * session comes back through AppendLine and its relatives into the receive window. The upgrade
 * form shares the session, while CapView V2 runs as a separate process. The session must not be
 * disconnected from inside a viewer refresh, so timers put that off until InCapViewCall is false.
 */
#include "touchbench/capview1/tfrm_power_bar.h"
#include "touchbench/shell/tfrm_main.h"

#include <filesystem>
#include <QCloseEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QVBoxLayout>

#include "link/team_member.h"
#include "platform/fs/atomic_file.h"
#include "platform/widgets/message_box.h"

namespace tavrin::touchbench {

namespace {

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  return b;
}

QCheckBox* Check(QWidget* parent, const char* name, const char* caption, bool on) {
  auto* c = new QCheckBox(caption, parent);
  c->setObjectName(name);
  c->setChecked(on);
  return c;
}

// The order matches the buttons arrays in EnableFeatures and FormShow and the featureShown_ list
// in ApplyFeatureButtons; they are paired by index, so a new button must take the same place in
// all of them.
constexpr const char* kFeatureCaptions[] = {"Setting", "Console", "Drawing", "CapView", "FW Upgrade",
                                            "CapView V2"};

}  // namespace

TfrmMain::TfrmMain(HidBus& bus, EventLoop& loop, settings::SettingsStore& settings,
                   link::OverrideSettings overrides, bool teamMember, QWidget* parent)
    : QWidget(parent, Qt::Window),
      loop_(loop),
      settings_(settings),
      overrides_(overrides),
      teamMember_(teamMember),
      session_(bus, loop, *this, settings, overrides, teamMember,
               link::MainCaption(link::ProgramVersion())) {
  setObjectName("TfrmMain");
  setWindowTitle(QString::fromStdString(link::MainCaption(link::ProgramVersion())));
  showError = [this](const QString& text, const QString& caption) {
    widgets::ShowBox(this, QMessageBox::Critical, caption, text);
  };
  pickSaveFile = [this]() -> std::optional<QString> {
    QString f = QFileDialog::getSaveFileName(this, "Save", QString(),
                                             "CSVFiles (*.csv);;Test File (*.txt)");
    if (f.isEmpty()) return std::nullopt;
    return f;
  };
  // Build must come before FillTpCommands and FormShow, which use its widgets. The session already
  // holds a reference to this window, but AppendLine and MessageBox need receive_, which exists
  // only from here on.
  Build();
  paint_ = std::make_unique<drawing::TfrmPaint>(settings_);
  paint_->onClosed = [this] {
    // Closing the canvas ends the drawing as the Draw button does.
    activateWindow();
    // Btn_PaintingClick works as a stop only while the session is connected; without that test,
    // closing the canvas after a lost connection would start a new one.
    if (session_.Flags().DrawingActive && session_.Connected()) Btn_PaintingClick();
    session_.Flags().DrawingActive = false;
  };
  session_.Touch().canvas = &paint_->Canvas();
  session_.onOpened = [this] {
    receive_->Clear();
    session_.Touch().TakeReportCount();
    reportRate_->setText(QString::fromStdString(link::ReportRateText(0, false, false, false, false)));
    reportRate_->hide();
    gauge_->hide();
  };
  rateTimer_ = loop_.AddTimer(1000, [this] { ReportRateTick(); });
  FillTpCommands();
  FormShow();
}

TfrmMain::~TfrmMain() {
  // The upgrade form works on this window's session: it goes first.
  delete upgradeForm_.data();
  // The timer callbacks capture this window, so they are removed before it goes; the disconnect
  // then ends the reader before the canvas pointer is cleared.
  loop_.RemoveTimer(rateTimer_);
  if (capViewCloseTimer_) loop_.RemoveTimer(capViewCloseTimer_);
  if (closeLaterTimer_) loop_.RemoveTimer(closeLaterTimer_);
  session_.Disconnect();
  session_.Touch().canvas = nullptr;
}

// Runs once, from the constructor. Lbl_InterfaceCMD has no member of its own and is found again by
// its object name in Edit_PassChange, so a new name must be set in both places.
void TfrmMain::Build() {
  logo_ = new QWidget(this);
  logo_->setObjectName("Panel_Logo");
  auto* logoLayout = new QVBoxLayout(logo_);
  auto* product = new QLabel("Tavrin TouchBench", logo_);
  product->setStyleSheet("font-weight: bold; font-size: 16px;");
  logoLayout->addWidget(product);
  logoLayout->addWidget(new QLabel("Touch panel engineering bench", logo_));

  setting_ = Button(this, "Btn_Setting", "Setting");
  console_ = Button(this, "Btn_Console", "Console");
  painting_ = Button(this, "Btn_Painting", "Draw");
  debug_ = Button(this, "Btn_Debug", "CapView");
  bootloader_ = Button(this, "Btn_I2CBootloader", "FW Upgrade");
  cdcV2_ = Button(this, "Btn_CDC_V2", "CapView V2");

  sendGroup_ = new QGroupBox("Send Command Window", this);
  sendGroup_->setObjectName("GBox_SendCMD");
  tpBox_ = new QComboBox(sendGroup_);
  tpBox_->setObjectName("CBox_TPCMDCode");
  tpBox_->setEditable(true);
  tpBox_->setInsertPolicy(QComboBox::NoInsert);
  interfaceBox_ = new QComboBox(sendGroup_);
  interfaceBox_->setObjectName("CBox_InterfaceCMDCode");
  interfaceBox_->setEditable(true);
  interfaceBox_->setInsertPolicy(QComboBox::NoInsert);
  // The blank entry at index 0 shifts the commands to 1 and up, which is why the handlers send
  // only for index >= 1.
  interfaceBox_->addItem("");
  for (const auto& c : link::InterfaceCommandList()) interfaceBox_->addItem(c.name);
  sendTp_ = Button(sendGroup_, "Btn_SendTPCMD", "Send TP Command");
  sendInterface_ = Button(sendGroup_, "Btn_SendInterfaceCMD", "Send Interface CMD");
  auto* sg = new QGridLayout(sendGroup_);
  sg->addWidget(new QLabel("TP_Command (Hex)", sendGroup_), 0, 0);
  sg->addWidget(tpBox_, 0, 1);
  sg->addWidget(sendTp_, 0, 2);
  auto* interfaceLabel = new QLabel("Interface_CMD (Hex)", sendGroup_);
  interfaceLabel->setObjectName("Lbl_InterfaceCMD");
  sg->addWidget(interfaceLabel, 1, 0);
  sg->addWidget(interfaceBox_, 1, 1);
  sg->addWidget(sendInterface_, 1, 2);
  sg->setColumnStretch(1, 1);

  receiveGroup_ = new QGroupBox("Receive Window", this);
  receiveGroup_->setObjectName("GBox_ReceiveWindow");
  receive_ = new ReceiveWindow(loop_, receiveGroup_);
  clear_ = Button(receiveGroup_, "Btn_ClearReceiveData", "Clear");
  save_ = Button(receiveGroup_, "Btn_SaveReceiveData", "Save");
  printGroup_ = new QGroupBox(receiveGroup_);
  printGroup_->setObjectName("GroupBox_RECDataCtrl");
  printData_ = Check(printGroup_, "CBox_PrintData", "Print Coordinate (Data)", true);
  printChange_ = Check(printGroup_, "CBox_PrintChange", "Print Changed Data", false);
  rawData_ = Check(printGroup_, "CBox_RawData", "Raw Data", false);
  hex_ = Check(printGroup_, "CBox_Hex", "Hex", true);
  auto* pg = new QHBoxLayout(printGroup_);
  for (QCheckBox* c : {printData_, printChange_, rawData_, hex_}) pg->addWidget(c);
  auto* rg = new QVBoxLayout(receiveGroup_);
  auto* rowButtons = new QHBoxLayout;
  rowButtons->addWidget(printGroup_, 1);
  rowButtons->addWidget(clear_);
  rowButtons->addWidget(save_);
  rg->addLayout(rowButtons);
  rg->addWidget(receive_, 1);
  // Tab goes as the eye does: the print boxes, Clear, Save, then the received lines.
  const std::vector<QWidget*> tabOrder{printData_, printChange_, rawData_, hex_, clear_, save_, receive_};
  for (size_t i = 1; i < tabOrder.size(); ++i) QWidget::setTabOrder(tabOrder[i - 1], tabOrder[i]);

  engineer_ = new QGroupBox(this);
  engineer_->setObjectName("GBox_Engineer");
  connect_ = Button(engineer_, "Btn_DeviceConnect", "Connect Device");
  connectPure_ = Button(engineer_, "Btn_DeviceConnectPure", "Connect Device (no start-up)");
  auto* eg = new QHBoxLayout(engineer_);
  eg->addWidget(connect_);
  eg->addWidget(connectPure_);

  pass_ = new QLineEdit(this);
  pass_->setObjectName("Edit_Pass");
  pass_->setFocusPolicy(Qt::ClickFocus);
  // Laid out in the status row, so it covers no other control whatever the fonts and screen.
  pass_->setFixedWidth(80);
  reportRate_ = new QLabel(this);
  reportRate_->setObjectName("Lbl_ReportRate");
  msg_ = new QLabel(this);
  msg_->setObjectName("Lbl_Msg");
  gauge_ = new QProgressBar(this);
  gauge_->setObjectName("CGauge_ProcessStatus");

  auto* top = new QHBoxLayout;
  top->addWidget(logo_);
  for (QPushButton* b : {setting_, console_, painting_, debug_, bootloader_, cdcV2_}) {
    b->setMinimumHeight(48);
    top->addWidget(b);
  }
  top->addStretch();
  auto* status = new QHBoxLayout;
  status->addWidget(engineer_);
  status->addWidget(reportRate_);
  status->addWidget(msg_, 1);
  status->addWidget(pass_);
  status->addWidget(gauge_);
  auto* main = new QVBoxLayout(this);
  main->addLayout(top);
  main->addWidget(sendGroup_);
  main->addWidget(receiveGroup_, 1);
  main->addLayout(status);
  resize(980, 640);

  connect(connect_, &QPushButton::clicked, this, [this] { Btn_DeviceConnectClick(); });
  connect(connectPure_, &QPushButton::clicked, this, [this] { Btn_DeviceConnectPureClick(); });
  connect(setting_, &QPushButton::clicked, this, [this] { Btn_SettingClick(); });
  connect(console_, &QPushButton::clicked, this, [this] { Btn_ConsoleClick(); });
  connect(painting_, &QPushButton::clicked, this, [this] { Btn_PaintingClick(); });
  connect(debug_, &QPushButton::clicked, this, [this] { Btn_DebugClick(); });
  connect(bootloader_, &QPushButton::clicked, this, [this] { Btn_I2CBootloaderClick(); });
  connect(cdcV2_, &QPushButton::clicked, this, [this] { Btn_CDC_V2Click(); });
  connect(sendTp_, &QPushButton::clicked, this, [this] { Btn_SendTPCMDClick(); });
  connect(sendInterface_, &QPushButton::clicked, this, [this] { Btn_SendInterfaceCMDClick(); });
  connect(clear_, &QPushButton::clicked, this, [this] { Btn_ClearReceiveDataClick(); });
  connect(save_, &QPushButton::clicked, this, [this] { Btn_SaveReceiveDataClick(); });
  // clicked comes only from the user, so setChecked in the feature handlers does not reach
  // CBox_PrintDataClick; those handlers set PrintAnswers themselves. The Raw Data and Hex boxes
  // use toggled, which follows changes made by code as well.
  connect(printData_, &QCheckBox::clicked, this, [this] { CBox_PrintDataClick(); });
  connect(printChange_, &QCheckBox::clicked, this, [this] { CBox_PrintDataClick(); });
  connect(rawData_, &QCheckBox::toggled, this, [this](bool on) { session_.Switches().rawData = on; });
  connect(hex_, &QCheckBox::toggled, this, [this](bool on) { session_.Switches().hex = on; });
  connect(tpBox_, &QComboBox::activated, this, [this](int index) {
    if (index >= 1) SendTpItem(index);
  });
  // Text equal to the current item is left to the activated handler above, so that Return does not
  // send the same command twice.
  connect(tpBox_->lineEdit(), &QLineEdit::returnPressed, this, [this] {
    if (tpBox_->currentIndex() < 1 || tpBox_->currentText() != tpBox_->itemText(tpBox_->currentIndex())) {
      Btn_SendTPCMDClick();
    }
  });
  connect(interfaceBox_, &QComboBox::activated, this, [this](int index) {
    session_.Switches().interfaceItem = index;
    if (index >= 1) SendInterfaceItem(index);
  });
  connect(pass_, &QLineEdit::textChanged, this, [this] { Edit_PassChange(); });
}

// Rebuilds the command list for the present mode and drops any selection or typed text. Filling
// the box from code does not emit activated, so no command goes out meanwhile.
void TfrmMain::FillTpCommands() {
  tpBox_->clear();
  tpBox_->addItem("");
  for (const auto& c : link::TpCommandList(teamMember_, overrides_.resultWriteIntoFlash != 0)) {
    tpBox_->addItem(c.name);
  }
  tpBox_->setCurrentIndex(0);
}

// Runs on each change of the text, not on Return. A match with the pass phrase lifts the window's
// size limits, in team-member mode only. The rest happens whatever the text is: the list is
// refilled, the team-member controls are shown or hidden, and FormShow resets the status row.
void TfrmMain::Edit_PassChange() {
  FillTpCommands();
  if (teamMember_ && pass_->text().toStdString() == overrides_.passPhrase) {
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  for (QWidget* w : std::initializer_list<QWidget*>{interfaceBox_, sendInterface_, printGroup_}) {
    w->setVisible(teamMember_);
  }
  if (auto* l = findChild<QLabel*>("Lbl_InterfaceCMD")) l->setVisible(teamMember_);
  FormShow();
}

// Shrinks the window to the available area, less room for the frame, and centres it; it never
// enlarges it. With a smaller minimum size, a 980 by 640 window in a 1024 by 600 area at 0, 0
// becomes 980 by 560, since 600 - 40 = 560, and moves to x = (1024 - 8 - 980) / 2 = 18 and y = 0.
// The outer max keeps the top left corner inside the area when the minimum size exceeds the room.
void TfrmMain::FitTo(const QRect& available) {
  constexpr int kTitleBar = 40, kSideBorders = 8;
  const int w = std::min(width(), std::max(minimumWidth(), available.width() - kSideBorders));
  const int h = std::min(height(), std::max(minimumHeight(), available.height() - kTitleBar));
  resize(w, h);
  move(available.x() + std::max(0, (available.width() - kSideBorders - w) / 2),
       available.y() + std::max(0, (available.height() - kTitleBar - h) / 2));
}

// Puts the status row back to its idle look and applies the stored visibility flags.
// EnableFeatures(true) is called only without a connection, because it would clear the flags and
// the Stop caption of a running feature.
void TfrmMain::FormShow() {
  if (!session_.Connected()) EnableFeatures(true);
  session_.Touch().TakeReportCount();
  reportRate_->setText("Report Rate:  0");
  reportRate_->hide();
  gauge_->hide();
  msg_->clear();
  printGroup_->setVisible(teamMember_);
  engineer_->setVisible(teamMember_);
  receiveGroup_->setVisible(receiveVisible_);
  sendGroup_->setVisible(sendVisible_);
  QPushButton* buttons[] = {setting_, console_, painting_, debug_, bootloader_, cdcV2_};
  for (size_t i = 0; i < std::size(buttons); ++i) buttons[i]->setVisible(featureShown_[i]);
}

void TfrmMain::ApplyFeatureButtons(const settings::SettingsValues& v) {
  featureShown_ = {v.switches[settings::kSetting],       v.switches[settings::kConsole],
                   v.switches[settings::kDraw],          v.switches[settings::kCdcValue],
                   v.switches[settings::kI2CBootloader], v.switches[settings::kCapViewV2]};
  receiveVisible_ = v.switches[settings::kReceive];
  sendVisible_ = v.switches[settings::kSend];
  FormShow();
}

// true is the idle state: captions return from Stop to their own text, the send controls go grey
// and the feature flags are cleared. false only greys the buttons and leaves captions and flags
// alone, so the caller can afterwards mark one of them as Stop.
void TfrmMain::EnableFeatures(bool enabled) {
  QPushButton* buttons[] = {setting_, console_, painting_, debug_, bootloader_, cdcV2_};
  for (size_t i = 0; i < std::size(buttons); ++i) {
    buttons[i]->setEnabled(enabled);
    if (enabled) buttons[i]->setText(kFeatureCaptions[i]);
  }
  if (enabled) {
    for (QWidget* w : std::initializer_list<QWidget*>{tpBox_, interfaceBox_, sendTp_, sendInterface_}) {
      w->setEnabled(false);
    }
    auto& f = session_.Flags();
    f.PrintAnswers = false;
    f.DrawingActive = false;
    f.BootloaderActive = false;
    f.CapViewActive = false;
  }
}

// A toggle, also called by the feature handlers both to connect and to disconnect. The button is
// off during Connect, so a second click cannot start another attempt, and a failed attempt returns
// the features to idle through EnableFeatures(true).
void TfrmMain::Btn_DeviceConnectClick() {
  if (!session_.Connected()) {
    connect_->setEnabled(false);
    EnableFeatures(false);
    const auto outcome = session_.Connect();
    if (outcome == link::LinkSession::Outcome::Connected) {
      connect_->setText("Stop");
    } else {
      EnableFeatures(true);
      connect_->setText("Connect Device");
    }
    connect_->setEnabled(true);
    return;
  }
  session_.Disconnect();
  EnableFeatures(true);
  connect_->setText("Connect Device");
  connect_->setEnabled(true);
  loop_.PumpWait(100);
}

void TfrmMain::Btn_DeviceConnectPureClick() {
  connectPure_->setEnabled(false);
  if (!pureConnected_) {
    if (session_.ConnectPlain()) {
      pureConnected_ = true;
      connectPure_->setText("Stop");
    }
  } else {
    session_.Disconnect();  // no farewell reports after a plain connect
    pureConnected_ = false;
    connectPure_->setText("Connect Device (no start-up)");
  }
  connectPure_->setEnabled(true);
}

// Call it only while disconnected, because Btn_DeviceConnectClick would otherwise disconnect.
// During the connect every feature button is grey; on success just this one comes back, as Stop,
// and on failure EnableFeatures(true) has already restored it.
bool TfrmMain::ConnectFeature(QPushButton* button) {
  button->setEnabled(false);
  Btn_DeviceConnectClick();
  const bool connected = session_.Connected();
  if (connected) {
    button->setText("Stop");
    button->setEnabled(true);
  }
  return connected;
}

void TfrmMain::Btn_SettingClick() {
  if (settingForm_) {
    settingForm_->show();
    settingForm_->raise();
  }
}

void TfrmMain::Btn_ConsoleClick() {
  if (session_.Connected()) {
    Btn_DeviceConnectClick();
    session_.Flags().PrintAnswers = false;
    return;
  }
  session_.Flags().PrintAnswers = true;
  printData_->setChecked(true);
  if (!ConnectFeature(console_)) return;
  session_.Flags().PrintAnswers = true;
  for (QWidget* w : std::initializer_list<QWidget*>{tpBox_, interfaceBox_, sendTp_, sendInterface_}) {
    w->setEnabled(true);
  }
  const auto v = settings_.Current();
  // Outside team-member mode a bridge connection shows the rate only at sample rate index 0: with
  // index 2 the label stays hidden, while a team member, or a connection without the bridge, sees
  // it whenever the switch is on.
  const bool rateOn = v.switches[settings::kRate] &&
                      (teamMember_ || !session_.Link().BridgeMode || v.sampleRate == 0);
  reportRate_->setVisible(rateOn);
}

void TfrmMain::Btn_PaintingClick() {
  if (session_.Connected()) {
    // Cleared before the canvas is hidden, so that paint_'s onClosed, if it runs, does not press
    // this button a second time.
    session_.Flags().DrawingActive = false;
    paint_->HideCanvas();
    Btn_DeviceConnectClick();
    return;
  }
  printData_->setChecked(false);
  if (!ConnectFeature(painting_)) {
    paint_->HideCanvas();
    session_.Flags().DrawingActive = false;
    return;
  }
  // setChecked did not run CBox_PrintDataClick, so the flag is worked out here; with Print Changed
  // Data ticked, printing stays on while drawing.
  session_.Flags().PrintAnswers = printData_->isChecked() || printChange_->isChecked();
  // Outside team-member mode a canvas that is not full screen stays on top.
  paint_->ShowCanvas(session_.Link().BridgeMode, !teamMember_, session_.Info().Snapshot().maxPoints);
  loop_.PumpWait(5);
  // Set only once the canvas has been shown and the loop has run for 5 ms, so ReportRateTick does
  // not draw on it earlier.
  session_.Flags().DrawingActive = true;
}

void TfrmMain::Btn_DebugClick() {
  if (session_.Connected()) {
    session_.Flags().CapViewActive = false;
    // Not from inside the viewer's refresh (it is the reader's call, and the viewer is in use).
    if (session_.InCapViewCall()) {
      DisconnectAfterCapView();
      return;
    }
    DeleteCapView();
    Btn_DeviceConnectClick();
    return;
  }
  printData_->setChecked(false);
  if (!ConnectFeature(debug_)) return;
  session_.Flags().PrintAnswers = printData_->isChecked() || printChange_->isChecked();
  // The viewer: borderless and maximised outside team-member mode or with "CDC Full Screen".
  const bool full = !teamMember_ || settings_.Values().switches[settings::kCdcFull];
  // Deleted by this window once no refresh runs (never on close: a close can come from inside
  // the viewer's own refresh, which must not lose its object).
  capView_ = new capview1::TfrmPowerBar(session_, settings_, full, this);
  capView_->showError = [this](const std::string& text, const std::string& caption) {
    showError(QString::fromStdString(text), QString::fromStdString(caption));
  };
  capView_->onClosed = [this](bool) { DisconnectAfterCapView(); };
  if (!capView_->Open()) {
    DeleteCapView();
    // Open failed with the session still up: this second pass takes the connected branch above and
    // disconnects.
    if (session_.Connected()) Btn_DebugClick();
    return;
  }
  // Closed while it opened (the main window closing): its own handler ends it.
  if (!capView_ || capView_->Closing()) return;
  if (full) capView_->showMaximized();
  else capView_->show();
  if (onCapViewShown) onCapViewShown(*capView_);
}

// Exit, Esc, closing or the device gone: the CapView button's action runs again, once the viewer's
// refresh has returned. The click can arrive while that refresh pumps the loop inside the reader's
// call, and disconnecting joins the reader: so the disconnect waits on a timer for the refresh to
// end (the viewer has already stopped asking for more).
void TfrmMain::DisconnectAfterCapView() {
  // A close that is already waiting is enough; a second timer would overwrite the id of the first,
  // which could then not be removed.
  if (capViewCloseTimer_) return;
  capViewCloseTimer_ = loop_.AddTimer(1, [this] {
    if (session_.InCapViewCall()) return;
    loop_.RemoveTimer(capViewCloseTimer_);
    capViewCloseTimer_ = 0;
    DeleteCapView();
    // The session may be connected for another feature by now; the Stop caption shows that it
    // still belongs to this button.
    if (session_.Connected() && debug_->text() == "Stop") Btn_DebugClick();
  });
}

void TfrmMain::DeleteCapView() {
  if (!capView_) return;
  // Closing would otherwise call back into DisconnectAfterCapView and schedule another stop.
  capView_->onClosed = nullptr;
  capView_->close();
  delete capView_.data();
}

void TfrmMain::Btn_I2CBootloaderClick() {
  // Checked before anything is changed, so a missing program leaves the window as it was. Start
  // checks again, since the file may change while the form is open.
  if (!programs_ || !programs_->Verified(kFirmLiftFile)) {
    showError(kFirmLiftMissing, windowTitle());
    return;
  }
  if (upgradeForm_) {
    upgradeForm_->raise();
    return;
  }
  printData_->setChecked(false);
  session_.Flags().PrintAnswers = printData_->isChecked() || printChange_->isChecked();
  session_.Flags().BootloaderActive = true;
  EnableFeatures(false);
  bootloader_->setText("Stop");
  auto* form = new TfrmI2C_BL(session_, settings_, teamMember_, this);
  form->setAttribute(Qt::WA_DeleteOnClose);
  form->setWindowModality(Qt::ApplicationModal);
  form->onStop = [this] { bootloader_->setText("Stop"); };
  // "Programming" runs the FirmLift this run wrote, from the very file that was checked.
  form->Core().runFirmLift = [this, form](const std::vector<std::string>& args) {
    // This text is used when programs_ is null; Start replaces it if the file fails the check.
    // Afterwards firmLiftNotRunReason holds either why no process was started or what FirmLiftCode
    // reported about its end.
    std::string why = "FirmLift is missing";
    const pid_t pid = programs_ ? programs_->Start(kFirmLiftFile, args, upgrade::FirmLiftIo(form->Core().handedLock), &why) : -1;
    if (pid < 0) {
      form->Core().firmLiftNotRunReason = why;
      return upgrade::FwUpgrade::kFirmLiftNotRun;
    }
    std::string ended;
    const int code = upgrade::FirmLiftCode(WaitForProgramEnd(loop_, pid), &ended);
    form->Core().firmLiftNotRunReason = ended;
    return code;
  };
  // The form uses the shared session, so closing it ends any connection still open before the
  // features are handed back.
  form->onClosed = [this] {
    if (session_.Connected()) session_.Disconnect();
    session_.Flags().BootloaderActive = false;
    EnableFeatures(true);
  };
  upgradeForm_ = form;
  if (prepareUpgradeForm) prepareUpgradeForm(*form);
  form->show();
  form->FormShow();
}

// Runs the viewer as a separate process and keeps this window disabled until it ends, polling
// every 100 ms through PumpWait so that the event loop goes on. If the start fails, the pid is not
// positive, the wait is skipped and the window is enabled again at once.
void TfrmMain::Btn_CDC_V2Click() {
  if (!programs_ || !programs_->Verified(kCapViewFile)) {
    showError(kCapViewMissing, windowTitle());
    return;
  }
  cdcV2_->setEnabled(false);
  EnableFeatures(false);
  setEnabled(false);
  // CapView V2 reads TouchBench's copy of the settings when there is one.
  std::vector<std::string> args;
  // With an error_code, a path that cannot be examined counts as no copy instead of throwing; the
  // program then starts without arguments.
  std::error_code ec;
  if (const auto& copy = settings_.TempCopy(); copy && std::filesystem::is_regular_file(*copy, ec))
    args = {"--settings", copy->string()};
  const pid_t pid = programs_->Start(kCapViewFile, args);
  while (pid > 0 && !ProgramEnded(pid)) loop_.PumpWait(100);
  setEnabled(true);
  EnableFeatures(true);
}

void TfrmMain::SendTpItem(int index) {
  auto item = link::FindTpCommand(tpBox_->itemText(index).toStdString(), teamMember_,
                                  overrides_.resultWriteIntoFlash != 0);
  if (!item) return;
  // Started before the send, so that an answer cannot come before the collecting has begun.
  if (std::string(item->name) == "Get_MP_Information") session_.Answers().StartProductionInfo();
  session_.Sender().SendTpCommand(*item, session_.Context());
}

void TfrmMain::SendInterfaceItem(int index) {
  auto item = link::FindInterfaceCommand(interfaceBox_->itemText(index).toStdString());
  if (item) session_.Sender().SendInterfaceCommand(*item);
}

// An item counts as picked only while the box still shows its exact text. After picking item 3 and
// changing one character, the index is still 3 but the texts differ, so the content goes out as a
// typed command. Typed commands need team-member mode; without it the click does nothing.
void TfrmMain::Btn_SendTPCMDClick() {
  const int index = tpBox_->currentIndex();
  const bool named = index >= 1 && tpBox_->currentText() == tpBox_->itemText(index);
  if (named) {
    SendTpItem(index);
    loop_.PumpWait(100);
    return;
  }
  if (!teamMember_) return;
  std::string error;
  const std::string text = tpBox_->currentText().toStdString();
  if (!session_.Sender().SendTypedTpCommand(text, session_.Context().stableTimeMs, &error) &&
      !error.empty()) {
    showError(QString::fromStdString(error), kProgramTitle);
  }
}

void TfrmMain::Btn_SendInterfaceCMDClick() {
  const int index = interfaceBox_->currentIndex();
  const QString text = interfaceBox_->currentText();
  if (index >= 1 && text == interfaceBox_->itemText(index)) {
    SendInterfaceItem(index);
    return;
  }
  if (text.isEmpty()) return;  // the blank item sends nothing
  // -1 says that no list entry is in force, so a typed command is not taken for the entry picked
  // before.
  session_.Switches().interfaceItem = -1;
  std::string error;
  if (!session_.Sender().SendTypedInterfaceCommand(text.toStdString(), session_.Context().stableTimeMs,
                                                   &error) &&
      !error.empty()) {
    showError(QString::fromStdString(error), kProgramTitle);
  }
}

void TfrmMain::Btn_ClearReceiveDataClick() { receive_->Clear(); }

void TfrmMain::Btn_SaveReceiveDataClick() {
  auto chosen = pickSaveFile();
  if (!chosen) return;
  QString name = *chosen;
  // A name without an extension gets .csv: run becomes run.csv, while run.txt stays.
  if (QFileInfo(name).suffix().isEmpty()) name += ".csv";
  // PlainText flushes the queue first, so lines that arrived since the last repaint tick are saved
  // too.
  if (!WriteFileAtomically(name.toStdString(), receive_->PlainText().toStdString() + "\n")) {
    showError(QString("Cannot create file \"%1\".").arg(name), kProgramTitle);
  }
}

void TfrmMain::CBox_PrintDataClick() {
  session_.Flags().PrintAnswers = printData_->isChecked() || printChange_->isChecked();
  session_.Switches().printChange = printChange_->isChecked();
}

void TfrmMain::ReportRateTick() {
  // Taken once a second by the timer from the constructor, so the count is a rate in reports per
  // second.
  const uint32_t n = session_.Touch().TakeReportCount();
  const auto v = settings_.Current();
  const std::string text = link::ReportRateText(n, teamMember_, session_.Flags().DrawingActive,
                                                session_.Link().BridgeMode, v.sampleRate > 0);
  reportRate_->setText(QString::fromStdString(text));
  // On the canvas too, while it draws, the "Report Rate" switch is on and the bridge samples in
  // "Interrupt Mode" (index 0).
  if (session_.Flags().DrawingActive && v.switches[settings::kRate] && v.sampleRate <= 0)
    paint_->Canvas().DrawReportRate(text, session_.Info().Snapshot().maxPoints);
}

void TfrmMain::AppendLine(const std::string& text, link::TextColor color) {
  receive_->AppendLine(text, color);
}

void TfrmMain::SetSettingForm(settings::TfrmSetting* form) {
  settingForm_ = form;
  // The panel answer updates the form's panel information (on the loop thread).
  session_.Answers().onPanel = [this](uint32_t rx, uint32_t ry, uint8_t cx, uint8_t cy) {
    if (settingForm_) settingForm_->SetPanelInformation(int(rx), int(ry), cx, cy);
  };
}

void TfrmMain::AppendBoldLine(const std::string& text, link::TextColor color) {
  receive_->AppendLine(text, color, true);
}

void TfrmMain::AppendToLastLine(const std::string& text, link::TextColor color) {
  receive_->AppendToLastLine(text, color);
}

void TfrmMain::MessageBox(const std::string& text, const std::string& caption, link::BoxIcon) {
  // Lines queued before this message are put into the window first, so the user sees them while
  // the box is open. The icon argument is ignored; showError decides how the box looks.
  receive_->Flush();
  showError(QString::fromStdString(text), QString::fromStdString(caption));
}

// May run twice for one close: during a viewer refresh the event is refused and a 1 ms timer calls
// close again once InCapViewCall is false, and that second pass does the real shutdown.
void TfrmMain::closeEvent(QCloseEvent* e) {
  if (session_.InCapViewCall()) {
    // Not from inside the viewer's refresh (disconnecting joins the reader whose call it is):
    // the viewer stops asking, and the window closes as soon as the refresh has returned.
    e->ignore();
    if (capView_) {
      // Without this, the viewer's closing would also start the timer of DisconnectAfterCapView
      // next to the one below.
      capView_->onClosed = nullptr;
      capView_->close();
    }
    if (!closeLaterTimer_)
      closeLaterTimer_ = loop_.AddTimer(1, [this] {
        if (session_.InCapViewCall()) return;
        loop_.RemoveTimer(closeLaterTimer_);
        closeLaterTimer_ = 0;
        close();
      });
    return;
  }
  // The canvas, the viewer and the settings form are windows of their own: they go with the main
  // window, or the program would live on behind them.
  session_.Flags().DrawingActive = false;
  // DrawingActive is already false, so hiding the canvas cannot lead back into Btn_PaintingClick.
  paint_->HideCanvas();
  DeleteCapView();
  if (settingForm_) settingForm_->hide();
  if (session_.Connected()) {
    session_.Disconnect();
    loop_.PumpWait(100);
  }
  e->accept();
}

}  // namespace tavrin::touchbench
