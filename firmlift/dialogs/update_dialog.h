#pragma once
// FirmLift's dialog run: the update dialog (log, progress, result picture, "Update", pressed at
// once) and the search dialog with its gradient bar, shown while devices are searched. The run
// itself is on a worker thread that owns the device backend; it reaches the windows only by
// queued calls.

#include <QDialog>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "firmlift/upgrade_context.h"
#include "platform/hid/hid_bus_factory.h"

class QLabel;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

namespace tavrin::firmlift {

class GradientProgress;

class SearchDialog final : public QDialog {
  Q_OBJECT
 public:
  explicit SearchDialog(QWidget* parent = nullptr);
  void SetProgress(int percent);
  void SetText(const QString& text);
  GradientProgress* Bar() { return bar_; }
  bool Cancelled() const { return cancelled_; }
  void Rearm() { cancelled_ = false; }

 protected:
  void reject() override;  // Esc and the close box: cancel the search
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QLabel* text_;
  GradientProgress* bar_;
  std::atomic<bool> cancelled_{false};
};

struct DialogSetup {
  std::string hexPath;
  // Called on the worker thread: the device backend for the run.
  std::function<HidBusChoice()> makeBus;
  OverrideValues values;
  std::filesystem::path statusFile;
};

class UpdateDialog final : public QDialog {
  Q_OBJECT
 public:
  explicit UpdateDialog(DialogSetup setup, QWidget* parent = nullptr);
  ~UpdateDialog() override;

  QString LogText() const;
  bool Running() const { return running_; }
  bool Succeeded() const { return succeeded_; }
  SearchDialog* Search() { return search_; }
  // Chooses the HEX file when none was given (a file dialog; tests replace it).
  std::function<QString()> askHexFile;

 public slots:
  void StartUpdate();

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  friend class QtPort;
  void Append(const QString& text);
  void ShowResult(bool ok);

  DialogSetup setup_;
  QPushButton* update_;
  QPlainTextEdit* log_;
  QLabel* picture_;
  QProgressBar* progress_;
  SearchDialog* search_;
  std::thread worker_;
  std::atomic<bool> running_{false};
  bool succeeded_ = false;
};

}  // namespace tavrin::firmlift
