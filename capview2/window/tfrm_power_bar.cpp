/*
 * Runs the main window's life from construction to closing and ties the capture session to the
 * widgets. The constructor makes the analysis, the session and the acquisition, sets the callbacks
 * and then builds the panel. Two timers poll the device: one follows the interface on which it is
 * present while disconnected, the other notices that it is gone while connected. A disconnect
 * during a running test is put off: the test is told to stop and disconnectAfterStop_ records what
 * must follow.
 */
#include "capview2/window/tfrm_power_bar.h"

#include <cctype>

#include <QScrollArea>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QWheelEvent>
#include <algorithm>

#include "capview2/window/chart_panel.h"
#include "capview2/window/play_panel.h"
#include "platform/hid/device_lock.h"
#include "platform/widgets/message_box.h"

namespace tavrin::capview2 {

TfrmPowerBar::TfrmPowerBar(HidBus& bus, EventLoop& loop, const CdcSettings& settings,
                           const link::OverrideSettings& overrides, bool internalMode, std::string caption)
    : loop_(loop), settings_(settings), internalMode_(internalMode), caption_(std::move(caption)) {
  setObjectName("TfrmPowerBar");
  setWindowTitle(QString::fromStdString(caption_));
  analysis_ = std::make_unique<FrameAnalysis>();
  session_ = std::make_unique<CdcSession>(bus, loop, settings_, overrides.vid, uint8_t(overrides.reportId));
  // Takes references to the session and the analysis, so both must exist before it.
  acquisition_ = std::make_unique<Acquisition>(*session_, *analysis_, settings_, internalMode_);
  acquisition_->onFrame = [this](int no, const FrameStatistics& s) { FrameDone(no, s); };
  acquisition_->onStarted = [this] { ApplyChartMode(); };
  acquisition_->onLines = [this](int) {
    // Lines may come faster than the charts should be painted. If a paint is not due yet, one
    // timer is set for the rest of the wait: due at 1040 and now 1025 gives 15 ms, and never less
    // than 1. Further lines meanwhile add no second timer.
    if (pacer_.Arrived(loop_.MillisecondClock())) PaintCharts();
    else if (!paintTimer_) paintTimer_ = loop_.AddTimer(int(std::max<int64_t>(1, pacer_.DueAt() - loop_.MillisecondClock())), [this] { PaintCharts(); });
  };
  screenWidth = [this] {
    const QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry().width() : 1024;
  };
  screenCount = [] { return int(QGuiApplication::screens().size()); };
  acquisition_->onRecordError = [this](const std::string& e) {
    Btn_Record_Start1->setText("Start Record");
    Box(e);
  };
  showError = [this](const std::string& text) {
    widgets::ShowBox(this, QMessageBox::Critical, QString::fromStdString(caption_), QString::fromStdString(text));
  };
  showInfo = [this](const std::string& text) {
    widgets::ShowBox(this, QMessageBox::Information, QString::fromStdString(caption_), QString::fromStdString(text));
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
  // The timers' callbacks hold this window's address, so each one must leave the loop before the
  // window is gone.
  listener_.reset();
  if (presenceTimer_) loop_.RemoveTimer(presenceTimer_);
  if (unplugTimer_) loop_.RemoveTimer(unplugTimer_);
  if (paintTimer_) loop_.RemoveTimer(paintTimer_);
  if (partnerTimer_) loop_.RemoveTimer(partnerTimer_);
  if (session_->Connected()) session_->Disconnect();
  delete fullScreen_;
}

void TfrmPowerBar::FormShow() {
  PresenceCheck();
  // The zero checks keep a second call from adding the timers twice.
  if (!presenceTimer_) presenceTimer_ = loop_.AddTimer(1000, [this] { PresenceCheck(); });
  if (!unplugTimer_) unplugTimer_ = loop_.AddTimer(500, [this] { UnplugCheck(); });
}

void TfrmPowerBar::PresenceCheck() {
  if (session_->Connected()) return;
  const bool usb = CBox_Interface->currentIndex() == 0;
  // Switches only when the chosen interface has no device and the other one has. With a device on
  // both or on neither, the user's choice stays.
  if (!session_->DevicePresent(usb) && session_->DevicePresent(!usb)) CBox_Interface->setCurrentIndex(usb ? 1 : 0);
}

void TfrmPowerBar::UnplugCheck() {
  if (!session_->Connected() || session_->StillAttached()) return;
  if (acquisition_->Running()) {
    disconnectAfterStop_ = true;
    // Set before Stop(), so the session also learns that the run is to end.
    session_->StopRequested = true;
    acquisition_->Stop();
    return;
  }
  Disconnect();
}

void TfrmPowerBar::Box(const std::string& text) {
  // An empty text opens no box, so callers need not test for one.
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
  // Disabled while Connect works; both the failure path and the normal end must enable it again.
  Btn_Interface->setEnabled(false);
  charts_->Clear();
  const bool usb = CBox_Interface->currentIndex() == 0;
  if (!session_->Connect(usb)) {
    std::string text = session_->ErrorMessage();
    if (text.empty()) text = kConnectFailed;
    if (const std::string inUse = DeviceInUse(); !inUse.empty()) text += "\n" + inUse;
    Box(text);
    Btn_Interface->setEnabled(true);
    return;
  }
  ShowConnectedControls(true);
  // A panel larger than the frames hold is said where the connection's state is shown.
  if (std::string clamped = PanelClampedText(session_->Info()); !clamped.empty()) {
    // The text starts a line of its own here, so its first letter is raised. toupper needs the
    // value as unsigned char, since a negative char is outside its range.
    clamped[0] = char(std::toupper(static_cast<unsigned char>(clamped[0])));
    status_ = clamped;
    statusLabel_->setText(QString::fromStdString(status_));
  }
  Edit_Min_Scale->setText("0");
  Edit_Max_Scale->setText("255");
  Btn_Record_Start1->setEnabled(false);
  ApplyDataTypeList();
  Btn_Interface->setEnabled(true);
}

void TfrmPowerBar::Disconnect() {
  // The recording is ended while the session is still connected, not after it.
  if (acquisition_->RecordRequested()) acquisition_->StopRecording();
  session_->Disconnect();
  charts_->Clear();
  ShowConnectedControls(false);
}

void TfrmPowerBar::keyPressEvent(QKeyEvent* e) {
  if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && (e->modifiers() & Qt::AltModifier)) {
    FullScreen();
    return;
  }
  // Goes through closeEvent, so Escape in play mode only leaves that mode.
  if (e->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QMainWindow::keyPressEvent(e);
}

void TfrmPowerBar::wheelEvent(QWheelEvent* e) {
  zoom_ = WheelZoom(zoom_, e->angleDelta().y());
  charts_->SetZoom(zoom_);
  e->accept();
}

// Watches widgets that have no subclass of their own. Apart from the keys that close the
// full-screen window, events are passed on, so the widgets still handle them.
bool TfrmPowerBar::eventFilter(QObject* watched, QEvent* e) {
  // The side panel's content changed what it needs (items of a family, a caption, a group shown).
  if (side_ && watched == static_cast<QScrollArea*>(side_)->widget() && e->type() == QEvent::LayoutRequest)
    FitSidePanel();
  if (watched == fullScreen_ && e->type() == QEvent::KeyPress) {
    auto* k = static_cast<QKeyEvent*>(e);
    // Alt+F4 is taken here so that it closes only the full-screen window.
    if (k->key() == Qt::Key_Escape || (k->key() == Qt::Key_F4 && (k->modifiers() & Qt::AltModifier))) {
      fullScreen_->close();
      return true;
    }
  }
  // Clicking elsewhere applies the scale just as Return does.
  if ((watched == Edit_Min_Scale || watched == Edit_Max_Scale) && e->type() == QEvent::FocusOut) Edit_ScaleExit();
  if ((watched == Lbl_SNR || watched == Lbl_SNR_Count) && e->type() == QEvent::MouseButtonDblClick)
    analysis_->RequestSnrReset();
  return QMainWindow::eventFilter(watched, e);
}

void TfrmPowerBar::closeEvent(QCloseEvent* e) {
  if (playMode_) {
    // Closing in play mode leaves play mode; the window stays.
    LeavePlayMode();
    e->ignore();
    return;
  }
  // The test is stopped before the partner is told and the close is accepted.
  if (acquisition_->Running()) acquisition_->Stop();
  TellPartnerClosing();
  e->accept();
}

}  // namespace tavrin::capview2
