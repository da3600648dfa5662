#pragma once
// TouchBench's settings window. It edits TouchBenchPara.ini and is the live settings store:
// every change lands in the SettingsStore at once; the file is written only on a save.

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QRect>
#include <QScrollArea>
#include <QWidget>
#include <array>
#include <functional>
#include <optional>

#include "settings/canvas_rule.h"
#include "settings/settings_store.h"

namespace tavrin::settings {

// What the form pushes into the main window.
class SettingFormHost {
 public:
  virtual ~SettingFormHost() = default;
  virtual void PushGeometry(const PanelGeometry&) {}
  // Resolution, channel counts and pitches only; the canvas fields are not set.
  virtual void PushPanel(const PanelGeometry&) {}
  virtual void SetSampleDelayCode(uint8_t) {}
  virtual void ApplyFeatureButtons(const SettingsValues&) {}
  virtual void EnableLogoPanel() {}
  virtual void RedoShow() {}
};

inline constexpr char kCaption[] = "Tavrin TouchBench: Setting";
inline constexpr char kSaveQuestion[] = "Save changes to Ini-file";
inline constexpr char kSaveQuestionCaption[] = "Confirm";

class TfrmSetting : public QWidget {
  Q_OBJECT

 public:
  TfrmSetting(SettingsStore& store, SettingFormHost& host, bool teamMember, ScreenSize screen,
              QWidget* parent = nullptr);

  // Dialogs, replaceable so the form can be driven without a user.
  std::function<QMessageBox::StandardButton()> askSave;
  std::function<void(const QString&)> showError;
  std::function<std::optional<QString>()> pickHexFile;

  bool Modified() const { return modified_; }
  // The part of the screen a window may use (without panels and docks); the whole screen unless
  // set. A form taller or wider than it scrolls, with OK kept in view below.
  void SetAvailableArea(const QRect& area) { available_ = area; }
  void SetTeamMember(bool on) { teamMember_ = on; }
  // The panel answer of a connected controller.
  void SetPanelInformation(int resolutionX, int resolutionY, int channelX, int channelY);

  // Handlers, named after their controls.
  void Btn_OKClick();
  void Btn_SaveClick();
  void Btn_OpenHexFileClick();
  void RGroup_Canvas_SizeSelClick();
  void CB_BridgeSampleDelayChange();
  void CBox_ConsoleClick();

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  enum class CommitFrom { OkButton, Close };
  bool Commit(CommitFrom from);  // true when the form may close
  void Build();
  void LayoutForMode();
  void KeepFrameOnScreen();
  void ValuesToControls();
  void ControlsToValues();
  void Changed();
  void ApplyCanvas();
  void ApplySampleDelay();

  SettingsStore& store_;
  SettingFormHost& host_;
  bool teamMember_;
  ScreenSize screen_;
  std::optional<QRect> available_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  bool modified_ = false;
  bool loading_ = false;
  bool closingByCommit_ = false;

  QGroupBox *bridge_, *hwV7_, *canvas_, *panel_, *bootloader_, *function_;
  QLineEdit *i2cAddr_, *i2cAddr2_, *canvasH_, *canvasV_, *resX_, *resY_, *chX_, *chY_, *hexPath_;
  QComboBox *clock_, *sample_, *intState_, *stableTime_, *vdd_, *vdio_, *lineWidth_, *radius_;
  QGroupBox* sizeSel_;
  QButtonGroup* sizeGroup_;
  QCheckBox *inverseX_, *inverseY_, *showUpdate_;
  std::array<QCheckBox*, kSwitchCount> switchBoxes_{};
  std::array<QRadioButton*, 3> styles_{};
  QPushButton *openHex_, *save_, *ok_;
};

}  // namespace tavrin::settings
