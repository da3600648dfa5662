#pragma once
// CapView V2's main window: the side panel that connects, chooses the data type, starts and
// stops the acquisition and records it, the numerical-analysis labels, a view of the last frame,
// and the messages a partner program exchanges with the window.

#include <QMainWindow>
#include <QPointer>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/cdc_session.h"
#include "capview2/display.h"
#include "capview2/register_dump.h"
#include "link/override_file.h"
#include "platform/clock/event_loop.h"
#include "platform/ipc/window_messages.h"

class QButtonGroup;
class QComboBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QCheckBox;
class QGridLayout;
class QLineEdit;
class QTextEdit;

namespace tavrin::capview2 {

class ChartPanel;
class PlayPanel;

class TfrmPowerBar : public QMainWindow {
 public:
  TfrmPowerBar(HidBus& bus, EventLoop& loop, const CdcSettings& settings, const link::OverrideSettings& overrides,
               bool internalMode, std::string caption);
  ~TfrmPowerBar() override;

  // Listens for partner messages under the caption (the program does; form tests may not).
  bool Listen(std::string* error = nullptr);
  // The window was shown: the presence check runs now and every second until connected.
  void FormShow();

  void Btn_InterfaceClick();
  void Btn_StartClick();
  void Btn_StopClick();
  void Btn_Record_Start1Click();
  void suiBtn_Open_Mapping_FileClick();
  void suiBtn_Back_NormalClick();
  void Btn_DebugClick();
  void suiButton1Click();
  void Btn_SaveClick();
  // "Option Function": an item checked or unchecked (0 to 3 exclude each other).
  void CGroup_ChartClick(int item, bool on);
  // The scale edits were left or Enter was pressed in one.
  void Edit_ScaleExit();
  void Btn_Play_ModeClick();
  void LeavePlayMode();
  // Play mode with a record open at slider position `frame`, the option items and the 3-D view
  // as given; the error text when the record does not open or has no such frame.
  std::optional<std::string> OpenForPlay(const std::string& path, int frame, OptionFunction quantity, bool threeD);
  bool InPlayMode() const { return playMode_; }
  // Full screen (Alt+Enter) and back.
  void FullScreen();
  bool FullScreenOn() const { return fullScreen_ != nullptr; }
  void PBox_numerical_analysisClick();
  // The SNR label's menu (internal mode, the mutual-and-self loops): whether it is offered now,
  // and a choice from it; a double click on the SNR labels resets the signal frames.
  bool SnrMenuOn() const { return snrMenuOn_; }
  void SnrMenuChoose(SnrKind kind);
  SnrKind SnrMenuChoice() const { return snrChoice_; }
  // The screen width the mark sizes are chosen for (tests set it).
  std::function<int()> screenWidth;
  std::function<int()> screenCount;
  // File dialogs; tests replace them (an empty path: cancelled).
  std::function<std::string()> chooseMappingFile;
  std::function<std::string()> chooseDumpFile;
  std::function<void(const std::string& text)> showInfo;

  // A message box; tests replace it.
  std::function<void(const std::string& text)> showError;
  // The window message a partner sent (the listener's thread hands it to the loop).
  void HandleWindowMessage(const std::vector<uint8_t>& data);
  // A second start of the program asked this one to come to the front.
  int Activations() const { return activations_; }
  const std::string& PartnerTitle() const { return partnerTitle_; }
  const std::string& Caption() const { return caption_; }

  CdcSession& Session() { return *session_; }
  Acquisition& Acquire() { return *acquisition_; }
  FrameAnalysis& Analysis() { return *analysis_; }
  const std::string& Status() const { return status_; }
  ChartPanel& Charts() { return *charts_; }
  PlayPanel& Play() { return *play_; }
  // Paints of the charts since the window opened (paced to 60 a second).
  int ChartPaints() const { return chartPaints_; }

 protected:
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* e) override;

 private:
  void BuildSidePanel();
  void ShowConnectedControls(bool connected);
  void ApplyDataTypeList();
  // The side panel as wide as its widest line (a family's two columns of sensing methods, a
  // larger system font), never narrower than its usual 305 pixels.
  void FitSidePanel();
  void SensingChanged(int item);
  void PresenceCheck();
  void UnplugCheck();
  void Disconnect();
  void FrameDone(int no, const FrameStatistics& s);
  void PaintCharts();
  void ApplyChartMode();
  void ApplyMarkSize(int channels, bool wide);
  void ApplyOptionTexts(bool lineData);
  void Box(const std::string& text);
  // Sends a block to the partner window, looking for it every 50 ms for up to 2 s on a timer
  // (one block pending at a time: a newer one replaces it).
  void TellPartner(const std::string& command, const std::string& text);
  bool TryPartner();
  void TellPartnerClosing();
  AcquisitionChoice Choice() const;
  std::filesystem::path RecordFolder() const;

  EventLoop& loop_;
  CdcSettings settings_;
  bool internalMode_;
  std::string caption_;
  std::unique_ptr<FrameAnalysis> analysis_;
  std::unique_ptr<CdcSession> session_;
  std::unique_ptr<Acquisition> acquisition_;
  std::unique_ptr<ipc::WindowListener> listener_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::string partnerTitle_;
  struct PartnerMessage {
    std::string title;
    std::vector<uint8_t> block;
    int64_t until = 0;
  };
  std::optional<PartnerMessage> partnerMessage_;
  TimerId partnerTimer_ = 0;
  bool closing_ = false;
  bool snrMenuOn_ = false;
  SnrKind snrChoice_ = SnrKind::Mutual;
  std::shared_ptr<std::atomic<int>> queuedMessages_ = std::make_shared<std::atomic<int>>(0);
  // Set with closing_, read by the listener's thread: a closing window takes no more messages.
  std::shared_ptr<std::atomic<bool>> closingForMessages_ = std::make_shared<std::atomic<bool>>(false);
  std::string status_;
  int activations_ = 0;
  int previousSensing_ = 1;
  bool disconnectAfterStop_ = false;
  TimerId presenceTimer_ = 0, unplugTimer_ = 0;

  QComboBox* CBox_Interface = nullptr;
  QPushButton* Btn_Interface = nullptr;
  QGroupBox* RGroup_SensingMethod = nullptr;
  QGridLayout* sensingLayout_ = nullptr;
  QButtonGroup* sensingButtons_ = nullptr;
  QGroupBox* RGroup_BitSelect = nullptr;
  QButtonGroup* formatButtons_ = nullptr;
  QGroupBox* RGroup_CDCType = nullptr;
  QButtonGroup* typeButtons_ = nullptr;
  QGroupBox* RGroup_Single_Multi_Drive = nullptr;
  QGroupBox* CGroup_Detail_Setting = nullptr;
  QPushButton* Btn_Start = nullptr;
  QPushButton* Btn_Stop = nullptr;
  QPushButton* Btn_Record_Start1 = nullptr;
  QGroupBox* GBox_Mapping = nullptr;
  QLineEdit* edt_Mapping = nullptr;
  QGroupBox* GBox_Debug = nullptr;
  std::array<QTextEdit*, 3> dumpBoxes_{};
  std::array<DumpBox, 3> dump_;
  QGroupBox* GBox_Analysis = nullptr;
  std::vector<QLabel*> statLabels_;
  QLabel* Lbl_SNR = nullptr;
  QLabel* statusLabel_ = nullptr;
  QGroupBox* CGroup_Chart = nullptr;
  std::array<QCheckBox*, kChartItems> chartItems_{};
  QGroupBox* GBox_Record_Play = nullptr;
  QGroupBox* GBox_Scale = nullptr;
  QLineEdit* Edit_Min_Scale = nullptr;
  QLineEdit* Edit_Max_Scale = nullptr;
  QWidget* side_ = nullptr;
  QWidget* dumpArea_ = nullptr;
  QWidget* Pnl_numerical_analysis = nullptr;
  QWidget* PBox_numerical_analysis = nullptr;
  QWidget* analysisLabels_ = nullptr;
  QLabel* Lbl_SNR_Count = nullptr;
  ChartPanel* charts_ = nullptr;
  PlayPanel* play_ = nullptr;
  QWidget* fullScreen_ = nullptr;
  ChartOptions options_;
  PaintPacer pacer_;
  TimerId paintTimer_ = 0;
  int chartPaints_ = 0;
  int zoom_ = 100;
  bool playMode_ = false;
  bool lineMode_ = false;
};

}  // namespace tavrin::capview2
