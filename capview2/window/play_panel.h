#pragma once
// Play mode's panel: open a record (file dialog or the recent list), the frame slider, the
// "From:"/"To:" range with "Repeat", the round player buttons and the play-mode chart options.
// Playing runs on a window timer at the recorded frame times.

#include <QWidget>
#include <array>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "capview2/analysis.h"
#include "capview2/player.h"
#include "capview2/record_reader.h"
#include "platform/clock/event_loop.h"

class QCheckBox;
class QLineEdit;
class QListWidget;
class QSlider;

namespace tavrin::charts {
class RoundButton;
}

namespace tavrin::capview2 {

class ChartPanel;

class PlayPanel : public QWidget {
 public:
  PlayPanel(EventLoop& loop, ChartPanel& charts, bool internalMode, QWidget* parent = nullptr);
  ~PlayPanel() override;

  // Play mode was entered: no file, the player buttons and the slider disabled.
  void Enter();
  // Leaving: playing stops.
  void Leave();
  // Opens a record (false: "File Format Error!" was shown, the buttons stay disabled).
  bool Load(const std::string& path);

  void Img_EnjectClick();
  void Img_PlayClick();
  void Img_PauseClick();
  void Img_StopClick();
  void Img_PrevClick();
  void Img_NextClick();
  void Img_ExitClick();
  void TntListBox1DblClick(int row);
  void TBar_FrameChange(int position);

  // What the options draw in play mode besides the recorded frame: the record is played through
  // the analysis up to the shown frame.
  void SetQuantity(OptionFunction quantity);

  // The play-mode chart items ("3D Diagram", "Swap X Direction", "Swap Y Direction", "Auto Scale")
  // changed; and their state shown when play mode is entered.
  std::function<void(int item, bool on)> onChartItem;
  void ShowChartItems(const std::array<bool, 8>& checked);

  std::function<std::string()> chooseRecordFile;
  // Where "Open Record File" starts: the folder recordings go to.
  std::filesystem::path recordFolder;
  std::function<void(const std::string&)> showError;
  std::function<void()> onLeave;
  // A file was loaded (the window lays the charts out for it).
  std::function<void(const RecordFile&)> onLoaded;

  const RecordFile* File() const { return file_ ? &*file_ : nullptr; }
  Player* CurrentPlayer() const { return player_.get(); }
  const RecentFiles& Recent() const { return recent_; }
  bool Playing() const { return timer_ != 0; }
  int ShownFrameNumber() const { return shownNo_; }
  const std::string& Title() const { return title_; }
  int FramesShown() const { return framesShown_; }

 private:
  void SetButtonsEnabled(bool on);
  void ShowFrame(int k);
  void Sync();
  void Schedule();
  void KillTimer();

  EventLoop& loop_;
  ChartPanel& charts_;
  bool internalMode_;
  std::optional<RecordFile> file_;
  std::unique_ptr<Player> player_;
  RecentFiles recent_;
  TimerId timer_ = 0;
  int timerInterval_ = 0;
  int shownNo_ = 0, shownSlider_ = 0, framesShown_ = 0;
  std::string title_;
  OptionFunction quantity_ = OptionFunction::None;
  std::unique_ptr<FrameAnalysis> replay_;
  int replayedTo_ = 0;

  charts::RoundButton *Img_Enject, *Img_Play, *Img_Pause, *Img_Stop, *Img_Prev, *Img_Next, *Img_Exit;
  QSlider* TBar_Frame;
  QLineEdit *Edit_From, *Edit_To, *Edit_Path;
  QCheckBox* CBox_Repeat;
  QListWidget* TntListBox1;
  std::array<QCheckBox*, 4> chartItems_{};
};

}  // namespace tavrin::capview2
