/*
 * Runs a firmware upgrade on a worker thread and shows its course in two windows. StartUpdate
 * starts the thread, which obtains the device backend, builds the upgrade context and hands a
 * QtPort to RunDialogUpgrade. The port turns the run's calls into events for the window thread,
 * where Append, ShowResult and the search window's setters touch the widgets. Two things travel
 * the other way: the chosen file, which the worker waits for, and the cancel flag, which it reads
 * directly. A last queued event clears running_ and closes the dialog.
 */
#include "firmlift/dialogs/update_dialog.h"

#include <QCloseEvent>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "firmlift/dialog_run.h"
#include "firmlift/dialogs/gradient_progress.h"
#include "link/team_member.h"
#include "platform/i2c/i2c_adapter.h"

namespace tavrin::firmlift {

namespace {

// The result pictures: a green tick, a red cross.
QPixmap ResultPicture(bool ok) {
  QPixmap pm(48, 48);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(ok ? QColor(40, 160, 60) : QColor(200, 40, 40));
  // The disc is drawn without a pen and so has no outline; the thick white pen is set afterwards,
  // for the mark alone.
  p.setPen(Qt::NoPen);
  p.drawEllipse(2, 2, 44, 44);
  p.setPen(QPen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (ok) {
    p.drawPolyline(QPolygon({QPoint(13, 25), QPoint(21, 33), QPoint(35, 16)}));
  } else {
    p.drawLine(15, 15, 33, 33);
    p.drawLine(33, 15, 15, 33);
  }
  return pm;
}

}  // namespace

SearchDialog::SearchDialog(QWidget* parent) : QDialog(parent) {
  setWindowTitle("Dialog");
  setWindowFlag(Qt::WindowStaysOnTopHint);
  setModal(false);
  auto* layout = new QVBoxLayout(this);
  text_ = new QLabel("Searching device...", this);
  QFont f("Arial", 18);
  f.setBold(true);
  text_->setFont(f);
  bar_ = new GradientProgress(this);
  bar_->SetRange(0, 101);
  bar_->SetColors(QColor(255, 0, 0), QColor(0, 0, 255), palette().color(QPalette::Button), QColor(255, 104, 32));
  bar_->SetShowPercent(true);
  layout->addWidget(text_);
  layout->addWidget(bar_);
  resize(360, 110);
}

void SearchDialog::SetProgress(int percent) { bar_->SetPosition(percent); }
void SearchDialog::SetText(const QString& text) { text_->setText(text); }

void SearchDialog::reject() {
  // Cancel stops the search at the next interface; the window stays until the run hides it.
  cancelled_ = true;
}

void SearchDialog::keyPressEvent(QKeyEvent* e) {
  // Other keys go on to QDialog, whose handling of Esc calls reject() and so cancels the search.
  if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) return;  // Enter does not close it
  QDialog::keyPressEvent(e);
}

// The run's view of the windows: every call from the worker is queued to the window's thread;
// only the file question waits for its answer.
class QtPort final : public DialogPort {
 public:
  explicit QtPort(UpdateDialog* d) : d_(d) {}
  void Log(const std::string& text) override {
    // The text is copied into the lambda, because the worker's string may be gone by the time the
    // window thread runs it.
    QMetaObject::invokeMethod(d_, [d = d_, t = QString::fromStdString(text)] { d->Append(t); }, Qt::QueuedConnection);
  }
  void Progress(int percent) override {
    QMetaObject::invokeMethod(d_->progress_, [p = d_->progress_, percent] { p->setValue(percent); }, Qt::QueuedConnection);
  }
  void ShowSearch(bool shown) override {
    QMetaObject::invokeMethod(d_->search_, [s = d_->search_, shown] {
      if (shown) {
        // Clears a cancel left from an earlier search, which would otherwise count against this
        // one.
        s->Rearm();
        s->SetText("Searching device...");
        s->SetProgress(0);
        s->show();
      } else {
        s->hide();
      }
    }, Qt::QueuedConnection);
  }
  void SearchProgress(int percent) override {
    QMetaObject::invokeMethod(d_->search_, [s = d_->search_, percent] { s->SetProgress(percent); }, Qt::QueuedConnection);
  }
  void SearchComplete() override {
    QMetaObject::invokeMethod(d_->search_, [s = d_->search_] { s->SetText("Search complete"); }, Qt::QueuedConnection);
  }
  // Read straight from the atomic flag, not through the event queue, so the worker need not wait
  // for the window thread.
  bool SearchCancelled() override { return d_->search_->Cancelled(); }
  std::string AskHexFile() override {
    QString path;
    // The lambda writes to the local path by reference, which holds because the worker is blocked
    // until the lambda has run. Calling this on the window thread would deadlock, as that thread
    // would wait for itself.
    QMetaObject::invokeMethod(d_, [&] { path = d_->askHexFile ? d_->askHexFile() : QString(); },
                              Qt::BlockingQueuedConnection);
    return path.toStdString();
  }
  void Finished(bool ok) override {
    QMetaObject::invokeMethod(d_, [d = d_, ok] { d->ShowResult(ok); }, Qt::QueuedConnection);
  }

 private:
  UpdateDialog* d_;
};

UpdateDialog::UpdateDialog(DialogSetup setup, QWidget* parent) : QDialog(parent), setup_(std::move(setup)) {
  const auto v = link::ProgramVersion();
  setWindowTitle(QString::asprintf("Tavrin FirmLift - v%d.%d.%d.%d", v.major, v.minor, v.release, v.build));
  auto* layout = new QVBoxLayout(this);
  auto* top = new QHBoxLayout;
  top->addWidget(new QLabel("Log Event", this));
  top->addStretch();
  picture_ = new QLabel(this);
  picture_->setFixedSize(48, 48);
  picture_->hide();
  top->addWidget(picture_);
  update_ = new QPushButton("Update", this);
  top->addWidget(update_);
  layout->addLayout(top);
  log_ = new QPlainTextEdit(this);
  log_->setReadOnly(true);
  QFont f("Arial");
  f.setPixelSize(16);
  log_->setFont(f);
  layout->addWidget(log_);
  progress_ = new QProgressBar(this);
  progress_->setRange(0, 100);
  progress_->setValue(0);
  layout->addWidget(progress_);
  search_ = new SearchDialog(this);
  resize(520, 420);
  askHexFile = [this] {
    return QFileDialog::getOpenFileName(this, QString(), QString(), "Hex Files (*.Hex *.hex)");
  };
  connect(update_, &QPushButton::clicked, this, &UpdateDialog::StartUpdate);
  // The zero timer fires only once the event loop runs, so the caller can still show the window or
  // replace askHexFile before the run starts.
  QTimer::singleShot(0, this, &UpdateDialog::StartUpdate);  // "Update" is pressed at once
}

UpdateDialog::~UpdateDialog() {
  // Destroying a std::thread that is still joinable terminates the program; the worker also uses
  // this object's members until it ends.
  if (worker_.joinable()) worker_.join();
}

QString UpdateDialog::LogText() const { return log_->toPlainText(); }

void UpdateDialog::Append(const QString& text) {
  QString t = text;
  t.replace("\r\n", "\n");
  // insertPlainText writes at the cursor, which a click into the log may have moved, so the cursor
  // goes to the end first.
  log_->moveCursor(QTextCursor::End);
  log_->insertPlainText(t);
  log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
}

void UpdateDialog::ShowResult(bool ok) {
  picture_->setPixmap(ResultPicture(ok));
  picture_->show();
  update_->setEnabled(true);
  succeeded_ = ok;
}

void UpdateDialog::StartUpdate() {
  if (running_) return;
  // A finished worker stays joinable until it is joined, and assigning a new thread over a
  // joinable one terminates the program.
  if (worker_.joinable()) worker_.join();
  running_ = true;
  succeeded_ = false;
  picture_->hide();
  update_->setEnabled(false);
  progress_->setValue(0);
  worker_ = std::thread([this] {
    QtPort port(this);
    // The device backend lives on this thread (an in-process simulator takes it into its time).
    HidBusChoice choice = setup_.makeBus ? setup_.makeBus() : ChooseHidBus(std::nullopt);
    // Without a backend the error goes to the log and the red cross is shown; the closing step at
    // the end of the thread still runs.
    if (!choice.bus) {
      port.Log("[Error] " + choice.error + "\r\n");
      port.Finished(false);
    } else {
      auto loop = MakeLoopFor(*choice.bus);
      std::string error;
      UpgradeContext context(*choice.bus, *loop, setup_.values, ChooseI2cAdapter(&error));
      if (!error.empty()) port.Log("[Error] " + error + "\r\n");
      RunDialogUpgrade(context, setup_.hexPath, port, setup_.statusFile);
      loop.reset();
    }
    // The bus is destroyed on the thread that obtained it, before the closing event is queued.
    choice.bus.reset();
    QMetaObject::invokeMethod(this, [this] {
      running_ = false;
      // Events queued earlier, such as the result picture, have been handled by now; accept()
      // follows in a later turn of the event loop, when closeEvent no longer refuses.
      QTimer::singleShot(0, this, &QDialog::accept);
    }, Qt::QueuedConnection);
  });
}

void UpdateDialog::closeEvent(QCloseEvent* e) {
  // The run ends by itself (and closes the dialog); until then the window stays.
  if (running_) e->ignore();
  else QDialog::closeEvent(e);
}

}  // namespace tavrin::firmlift
