#pragma once
// TfrmI2C_BL ("FW Upgrade"): the firmware upgrade form. A thin window over FwUpgrade: the file
// box and its "..." button, the firmware-version, "Code Sum" and "Code Size" boxes, the message
// memo with its stage lines and coloured results, the gauge, the packet-length buttons, the
// actions, and in team-member mode the data-buffer view with "Show Hex". Everything runs on the
// user-interface thread; the actions pump the loop while they wait, so the form repaints
// during a run.

#include <QWidget>
#include <functional>
#include <optional>

#include "link/session.h"
#include "settings/settings_store.h"
#include "upgrade/fw_upgrade.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QRadioButton;
class QTextEdit;

namespace tavrin::touchbench {

class TfrmI2C_BL final : public QWidget, public upgrade::UpgradeView {
 public:
  TfrmI2C_BL(link::LinkSession& session, settings::SettingsStore& settings, bool teamMember,
             QWidget* parent = nullptr);
  ~TfrmI2C_BL() override;

  upgrade::FwUpgrade& Core() { return core_; }

  // Handlers, named after their controls.
  void FormShow();
  void Btn_OpenHexFileClick();
  void Btn_ProgrammingClick();
  void Btn_ReadBLVersionClick();
  void btnSemi_Offline_ProgrammingClick();

  // Dialogs, replaceable so tests can drive the form.
  std::function<void(const QString& text, const QString& caption, link::BoxIcon icon)> showBox;
  std::function<std::optional<QString>()> pickHexFile;
  // The main window's part: its bootloader button reads "Stop"; the form has closed.
  std::function<void()> onStop;
  std::function<void()> onClosed;

  // upgrade::UpgradeView.
  void MemoClear() override;
  void MemoLine(const std::string& text, link::TextColor color) override;
  void MemoAppend(const std::string& text, link::TextColor color) override;
  void MemoAppendFirst(const std::string& text, link::TextColor color) override;
  void MemoRed() override;
  void DataClear() override;
  void DataLine(const std::string& text, link::TextColor color) override;
  void DataRepaint() override;
  void FirmwareVersion(const std::string& text) override;
  void FileBox(const std::string& path) override;
  void CodeBoxes(const std::string& sum, const std::string& size) override;
  void GaugeRange(int min, int max) override;
  void GaugePosition(int position) override;
  void Box(const std::string& text, const std::string& caption, link::BoxIcon icon) override;
  void ButtonsEnabled(bool enabled, bool programming) override;
  void StopCaption() override;
  void CloseForm() override;
  std::optional<std::string> PickHexFile() override;

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void Build();

  settings::SettingsStore& settings_;
  const bool teamMember_;
  upgrade::FwUpgrade core_;
  QLineEdit *file_, *version_, *codeSum_, *codeSize_;
  QPushButton *open_, *online_, *programming_, *readVersion_;
  QTextEdit* memo_;
  QPlainTextEdit* data_;
  QGroupBox *dataGroup_, *lengthGroup_;
  QCheckBox* showHex_;
  QRadioButton* lengths_[4];
  QProgressBar* gauge_;
  bool closePending_ = false;
};

}  // namespace tavrin::touchbench
