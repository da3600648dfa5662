// Recording frames and the play mode.

#include "capview2/window/tfrm_power_bar.h"

#include <QPushButton>
#include <QWidget>
#include <ctime>

#include "capview2/window/chart_panel.h"
#include "capview2/window/play_panel.h"
#include "platform/paths/paths.h"

namespace tavrin::capview2 {

// The result is always a "Record_File" folder. The folder is only named here, not created.
std::filesystem::path TfrmPowerBar::RecordFolder() const {
  // Records go below Main_Path, the folder TouchBench recorded; never into a system folder (an
  // installed copy, or settings an older run wrote): the user's data folder instead.
  std::filesystem::path base(settings_.path);
  // A relative path such as "Data" is taken from the program folder. The "." and ".." steps are
  // then folded as text, before the system-folder test.
  if (base.is_relative()) base = ProgramFilesFolder() / base;
  base = base.lexically_normal();
  std::error_code ec;
  // The error_code form keeps exists() from throwing. A folder that does not exist yet skips the
  // write test.
  if (IsSystemFolder(base) || (std::filesystem::exists(base, ec) && !UserMayKeepFilesIn(base))) base = DataFolder();
  return base / "Record_File";
}

void TfrmPowerBar::Btn_Record_Start1Click() {
  if (acquisition_->RecordRequested()) {
    acquisition_->StopRecording();
    Btn_Record_Start1->setText("Start Record");
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // StartRecording gives back a text only on failure, and the button then keeps its caption.
  if (auto e = acquisition_->StartRecording(RecordFolder(), local, caption_)) {
    Box(*e);
    return;
  }
  Btn_Record_Start1->setText("Stop Record");
}

void TfrmPowerBar::Btn_Play_ModeClick() {
  if (acquisition_->Running() || playMode_) return;
  playMode_ = true;
  side_->setVisible(false);
  Pnl_numerical_analysis->setVisible(false);
  dumpArea_->setVisible(false);
  play_->setVisible(true);
  ChartMode m;
  m.title = "Tavrin CDC Play Mode";
  charts_->SetMode(m);
  ApplyOptionTexts(false);
  play_->ShowChartItems(options_.checked);
  play_->recordFolder = RecordFolder();
  play_->Enter();
}

// Returns nullopt on success, otherwise the error text. Frames count from 1: a record of 10 frames
// refuses 0 and 11.
std::optional<std::string> TfrmPowerBar::OpenForPlay(const std::string& path, int frame, OptionFunction quantity,
                                                     bool threeD) {
  Btn_Play_ModeClick();
  auto quiet = play_->showError;
  std::string error;
  // Load reports through showError, so its text is caught here instead of opening a box. The old
  // handler must go back before the return, because this one refers to a local variable.
  play_->showError = [&error](const std::string& text) { error = text; };
  const bool loaded = play_->Load(path);
  play_->showError = quiet;
  if (!loaded) return error.empty() ? std::string(kFileFormatError) : error;
  const int frames = play_->File()->FrameCount();
  if (frame < 1 || frame > frames)
    return "--frame " + std::to_string(frame) + " is not in the record's frames 1.." + std::to_string(frames);
  if (quantity != OptionFunction::None) CGroup_ChartClick(int(quantity), true);
  play_->SetQuantity(quantity);
  if (threeD) CGroup_ChartClick(kItem3D, true);
  play_->TBar_FrameChange(frame);
  return std::nullopt;
}

void TfrmPowerBar::LeavePlayMode() {
  if (!playMode_) return;
  play_->Leave();
  playMode_ = false;
  play_->setVisible(false);
  side_->setVisible(true);
  Pnl_numerical_analysis->setVisible(true);
  // The list is built from the connected device's data, so it is rebuilt only with a connection.
  if (session_->Connected()) ApplyDataTypeList();
  charts_->SetMode(ChartMode{});
  charts_->SetOptions(options_);
}

}  // namespace tavrin::capview2
