#pragma once
// TouchBench's main window: the feature buttons (each also connects and disconnects), the
// engineer connect buttons, the command group and the receive window of the console. The
// connection itself is a LinkSession; this is its window.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "link/session.h"
#include "settings/settings_store.h"
#include "touchbench/capview1/tfrm_power_bar.h"
#include "touchbench/drawing/tfrm_paint.h"
#include "touchbench/settings/tfrm_setting.h"
#include "touchbench/shell/embedded_programs.h"
#include "touchbench/shell/receive_window.h"
#include "touchbench/upgrade/tfrm_i2c_bl.h"

namespace tavrin::touchbench {

inline constexpr char kProgramTitle[] = "TouchBench";
inline constexpr char kFirmLiftMissing[] = "Programming Software doesn't exist!!";
inline constexpr char kCapViewMissing[] = "CapView V2 file doesn't exist!!";

class TfrmMain final : public QWidget, public link::UiSink, public settings::SettingFormHost {
 public:
  TfrmMain(HidBus& bus, EventLoop& loop, settings::SettingsStore& settings,
           link::OverrideSettings overrides, bool teamMember, QWidget* parent = nullptr);
  ~TfrmMain() override;

  // The settings form, once created (the program creates it right after this window).
  // The settings form, which also shows the connected panel's values.
  void SetSettingForm(settings::TfrmSetting* form);
  // The programs written to the temporary folder at start.
  void SetProgramFiles(const ProgramFiles* files) { programs_ = files; }

  // Dialogs, replaceable so tests can drive the window.
  std::function<void(const QString& text, const QString& caption)> showError;
  std::function<std::optional<QString>()> pickSaveFile;

  // Handlers, named after their controls.
  void Btn_DeviceConnectClick();
  void Btn_DeviceConnectPureClick();
  void Btn_SettingClick();
  void Btn_ConsoleClick();
  void Btn_PaintingClick();
  void Btn_DebugClick();
  // The viewer closed (Exit, Esc, unplug): disconnects once its refresh has returned.
  void DisconnectAfterCapView();
  void DeleteCapView();
  void Btn_I2CBootloaderClick();
  void Btn_CDC_V2Click();
  void Btn_SendTPCMDClick();
  void Btn_SendInterfaceCMDClick();
  void Btn_ClearReceiveDataClick();
  void Btn_SaveReceiveDataClick();
  void CBox_PrintDataClick();
  void Edit_PassChange();
  void EnableFeatures(bool enabled);
  void FormShow();
  // No larger than the part of the screen a window may use (title bar and borders allowed for),
  // and placed on it.
  void FitTo(const QRect& available);

  link::LinkSession& Session() { return session_; }
  // The drawing canvas's window (made with this window, shown by Draw).
  drawing::TfrmPaint& Paint() { return *paint_; }
  ReceiveWindow& Receive() { return *receive_; }
  // The firmware upgrade form while it is open (made by the bootloader button).
  TfrmI2C_BL* UpgradeForm() { return upgradeForm_.data(); }
  // Set up each firmware upgrade form as it is made (tests replace its dialogs).
  std::function<void(TfrmI2C_BL&)> prepareUpgradeForm;
  bool TeamMember() const { return teamMember_; }
  // CapView v1 while it is open (tests look at it).
  capview1::TfrmPowerBar* CapView() { return capView_.data(); }
  std::function<void(capview1::TfrmPowerBar&)> onCapViewShown;

  // link::UiSink.
  void AppendLine(const std::string& text, link::TextColor color) override;
  void AppendBoldLine(const std::string& text, link::TextColor color) override;
  void AppendToLastLine(const std::string& text, link::TextColor color) override;
  void MessageBox(const std::string& text, const std::string& caption, link::BoxIcon icon) override;

  // settings::SettingFormHost.
  void ApplyFeatureButtons(const settings::SettingsValues& v) override;
  void RedoShow() override { FormShow(); }

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  void Build();
  void Layout();
  void FillTpCommands();
  void SendTpItem(int index);
  void SendInterfaceItem(int index);
  void ReportRateTick();
  bool ConnectFeature(QPushButton* button);

  EventLoop& loop_;
  settings::SettingsStore& settings_;
  link::OverrideSettings overrides_;
  bool teamMember_;
  link::LinkSession session_;
  settings::TfrmSetting* settingForm_ = nullptr;
  std::unique_ptr<drawing::TfrmPaint> paint_;
  const ProgramFiles* programs_ = nullptr;
  QPointer<TfrmI2C_BL> upgradeForm_;
  QPointer<capview1::TfrmPowerBar> capView_;
  bool pureConnected_ = false;
  std::array<bool, 6> featureShown_{true, true, true, false, false, false};
  bool receiveVisible_ = true;
  bool sendVisible_ = true;

  QWidget* logo_ = nullptr;
  QPushButton *setting_, *console_, *painting_, *debug_, *bootloader_, *cdcV2_;
  QGroupBox *sendGroup_, *receiveGroup_, *engineer_, *printGroup_;
  QComboBox *tpBox_, *interfaceBox_;
  QPushButton *sendTp_, *sendInterface_, *clear_, *save_, *connect_, *connectPure_;
  QCheckBox *printData_, *printChange_, *rawData_, *hex_;
  QLineEdit* pass_;
  QLabel *reportRate_, *msg_;
  QProgressBar* gauge_;
  ReceiveWindow* receive_;
  TimerId rateTimer_ = 0;
  TimerId capViewCloseTimer_ = 0;
  TimerId closeLaterTimer_ = 0;
};

}  // namespace tavrin::touchbench
