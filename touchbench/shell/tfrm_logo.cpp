/*
 * Shows a frameless splash with a gauge driven by an event-loop timer, then calls handOver with
 * the team-member flag. FormShow resets the gauge and starts the timer, and each Timer1Timer call
 * adds one step until the full gauge stops the timer and posts the closing sequence. A key press
 * before the end can still change teamMember_, since handOver is given the value held at that
 * moment.
 */
#include "touchbench/shell/tfrm_logo.h"

#include <QKeyEvent>
#include <QScreen>
#include <QVBoxLayout>

namespace tavrin::touchbench {

namespace {
// 50 steps of 20 ms fill the gauge in about 1000 ms.
constexpr int kGaugeSteps = 50;
constexpr int kTickMs = 20;
}  // namespace

TfrmLogo::TfrmLogo(EventLoop& loop, bool teamMember, QWidget* parent)
    : QWidget(parent, Qt::Dialog | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint),
      loop_(loop),
      teamMember_(teamMember) {
  setObjectName("TfrmLogo");
  setStyleSheet("QWidget#TfrmLogo { background: white; }");
  auto* logo = new QLabel(this);
  logo->setObjectName("Image_Logo");
  logo->setFixedSize(249, 113);
  logo->setAlignment(Qt::AlignCenter);
  logo->setText("<span style='font-size:28px; font-weight:bold; color:#1b4f9c'>TAVRIN</span>"
                "<br><span style='font-size:13px; color:#555'>touch panel bench</span>");
  info_ = new QLabel(this);
  info_->setObjectName("lbl_APInformation");
  version_ = new QLabel(QString::fromStdString(link::ReleaseVersionText(link::ProgramVersion())), this);
  version_->setObjectName("lbl_APVersion");
  version_->setAlignment(Qt::AlignRight);
  gauge_ = new QProgressBar(this);
  gauge_->setObjectName("CGauge1");
  gauge_->setRange(0, kGaugeSteps);
  notice_ = new QLabel(kNotice, this);
  notice_->setObjectName("lbl_Notice");
  auto* l = new QVBoxLayout(this);
  for (QWidget* w : std::initializer_list<QWidget*>{logo, info_, version_, gauge_, notice_}) l->addWidget(w);
  ShowMode();
}

TfrmLogo::~TfrmLogo() {
  if (timer_) loop_.RemoveTimer(timer_);
}

void TfrmLogo::ShowMode() {
  info_->setText(teamMember_ ? "Tavrin Team Member Only" : "Tavrin TouchBench");
  info_->setStyleSheet(teamMember_ ? "color: red; font-size: 19px;" : "color: blue; font-size: 19px;");
}

void TfrmLogo::FormShow() {
  gauge_->setValue(0);
  ShowMode();
  // In the middle of the screen it opens on.
  adjustSize();
  if (QScreen* s = screen()) move(s->availableGeometry().center() - rect().center());
  show();
  // A repeated FormShow restarts the gauge from 0 but keeps the running timer, so the steps do not
  // come at double speed.
  if (!timer_) timer_ = loop_.AddTimer(kTickMs, [this] { Timer1Timer(); });
}

void TfrmLogo::keyPressEvent(QKeyEvent* e) {
  // Every key sets the flag anew from the helper's answer, not F5 alone.
  teamMember_ = link::TeamMemberAfterKey(e->key() == Qt::Key_F5);
  ShowMode();
}

void TfrmLogo::Timer1Timer() {
  if (gauge_->value() < kGaugeSteps) gauge_->setValue(gauge_->value() + 1);
  if (gauge_->value() < kGaugeSteps) return;
  loop_.RemoveTimer(timer_);
  // 0 means no timer: the destructor then has nothing to remove, and FormShow may start a new one.
  timer_ = 0;
  // The hand-over runs outside the timer callback: it waits, and shows the main window.
  loop_.Post([this] {
    loop_.PumpWait(300);
    hide();
    loop_.PumpWait(100);
    if (handOver) handOver(teamMember_);
  });
}

}  // namespace tavrin::touchbench
