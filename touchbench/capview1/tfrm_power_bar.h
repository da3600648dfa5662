#pragma once
// TouchBench's own capacitance viewer: "Tavrin TouchBench: CapView". Trace loading as two bar
// charts with running maximum, minimum and spread; all-node frames as a colour grid or a 3-D
// surface. The engine does the protocol; this form shows what it stores.

#include <QDialog>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "link/session.h"
#include "settings/settings_store.h"
#include "touchbench/capview1/cdc1.h"

class QCheckBox;
class QComboBox;
class QButtonGroup;
class QGroupBox;
class QPushButton;
class QStackedWidget;
class QLabel;

namespace tavrin::charts {
class ColourGrid;
class SurfaceView;
}  // namespace tavrin::charts

namespace tavrin::capview1 {

class TraceChart;

class TfrmPowerBar final : public QDialog, private link::ReportDecoders {
 public:
  // fullScreen: borderless and maximised (outside team-member mode, or "CDC Full Screen").
  TfrmPowerBar(link::LinkSession& session, settings::SettingsStore& settings, bool fullScreen,
               QWidget* parent = nullptr);
  ~TfrmPowerBar() override;

  // The CapView button's steps after connecting: test mode, then the refresh is installed and
  // the form reads protocol and kernel. False when a send failed (the caller disconnects).
  bool Open();
  // Closed (Exit, Esc, the close box, the device gone): its deletion is the owner's.
  bool Closing() const { return closing_; }

  void Btn_StartClick();
  void Btn_ExitClick();
  void RGroup_SensingMethodClick(int item);
  void CGroup_ChartClick();
  // A colour panel was clicked (0 "Min Color", 1 "Max Color").
  void Pnl_ColorClick(int which);
  std::function<uint32_t(uint32_t current)> chooseColor;  // 0xRRGGBB; tests replace it
  std::function<void(const std::string& text, const std::string& caption)> showError;
  // The form ends (closed, or the device went away): the main window disconnects.
  std::function<void(bool deviceGone)> onClosed;

  Engine& Core() { return *engine_; }
  charts::ColourGrid& Grid() { return *grid_; }
  charts::SurfaceView& Surface() { return *surface_; }
  const std::array<uint32_t, 257>& PaletteTable() const { return palette_; }
  int SurfaceInterval() const { return surfaceInterval_; }
  int SurfaceRefills() const { return surfaceRefills_; }

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void closeEvent(QCloseEvent* e) override;

 private:
  void RefreshCapView() override;
  void Layout();
  void ApplyLimits(bool select);
  void ExclusiveGridChoice();
  void DrawTrace(bool yAxis);
  void DrawGrid();
  void DrawSurface();
  void Stopped();
  void Failed(const std::string& text, bool disconnected);
  void SetRunningControls(bool running);
  int SampleDelayMs() const;
  void RaiseSampleDelay();
  void RebuildPalette();
  Method CurrentMethod() const;
  Choice CurrentChoice() const;

  link::LinkSession& session_;
  settings::SettingsStore& settings_;
  bool fullScreen_;
  std::unique_ptr<Engine> engine_;
  uint32_t start_ = 0xFFFFFF, end_ = 0xFF00FF;  // 0xRRGGBB
  std::array<uint32_t, 257> palette_{};
  TimerId watchTimer_ = 0, surfaceTimer_ = 0;
  int surfaceInterval_ = 0, surfaceRefills_ = 0;
  bool closing_ = false;

  QButtonGroup* methods_ = nullptr;
  QButtonGroup* types_ = nullptr;
  QButtonGroup* formats_ = nullptr;
  QGroupBox* RGroup_SensingMethod = nullptr;
  QGroupBox* RGroup_CDCType = nullptr;
  QGroupBox* RGroup_BitSelect = nullptr;
  QGroupBox* GBox_TestCondition = nullptr;
  QGroupBox* GBox_Color = nullptr;
  QPushButton* Btn_Start = nullptr;
  QPushButton* Btn_Exit = nullptr;
  QCheckBox* CBox_Repeated = nullptr;
  QComboBox* CBox_SampleDelay = nullptr;
  std::array<QCheckBox*, 8> options_{};
  std::array<QPushButton*, 2> colorPanels_{};
  QStackedWidget* chart1_ = nullptr;
  std::unique_ptr<TraceChart> traceX_, traceY_;
  charts::ColourGrid* grid_ = nullptr;
  charts::SurfaceView* surface_ = nullptr;
};

// The chart options in their order.
enum ChartOption : int {
  kColorGradation = 0, kSwapX, kSwapY, kCdcValue, kMaxMinLine, kMaxMinValue, kDeltaLine, k3D
};
inline constexpr const char* kChartOptionTexts[] = {"Color Gradation", "Swap X Direction", "Swap Y Direction",
                                                    "CDC Value",       "Max/Min Line",     "Max/Min Value",
                                                    "Delta Line",      "3D Diagram"};

// Value-label size of the grid in full screen (8-bit data): by screen width, the column that
// both channel counts fit. Screens narrower than 800 pixels use the 800 row.
int GridLabelSize(int screenWidth, int xCount, int yCount);

}  // namespace tavrin::capview1
