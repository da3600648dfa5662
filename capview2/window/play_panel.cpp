/*
 * Plays an opened record into the charts: a player holds the position, and the buttons, the slider
 * and a loop timer move it. After a move, Sync copies the position to the slider and draws the
 * frame if it differs from shownSlider_. Frames count from 1, so setting shownSlider_ to 0 forces
 * a redraw of the same frame. Load has to succeed before the player controls do anything, as it
 * creates the player and enables them. At most one timer runs at a time, and Schedule matches it
 * to the player's state after each tick.
 */
#include "capview2/window/play_panel.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalBlocker>
#include <QSlider>
#include <QVBoxLayout>
#include <algorithm>

#include "capview2/display.h"
#include "capview2/window/chart_panel.h"
#include "charts/round_button.h"

namespace tavrin::capview2 {

// The child widgets are raw pointers owned through their Qt parent, so the destructor does not
// delete them.
PlayPanel::PlayPanel(EventLoop& loop, ChartPanel& charts, bool internalMode, QWidget* parent)
    : QWidget(parent), loop_(loop), charts_(charts), internalMode_(internalMode) {
  setObjectName("PlayPanel");
  auto* row = new QHBoxLayout(this);
  auto* controls = new QVBoxLayout();
  Edit_Path = new QLineEdit(this);
  Edit_Path->setObjectName("Edit_Path");
  Edit_Path->setReadOnly(true);
  controls->addWidget(Edit_Path);

  auto* buttons = new QHBoxLayout();
  // Creates one round button and ties it to a member function; onPress picks the signal that fires
  // it, the press or the completed click.
  auto make = [&](charts::RoundButton*& b, const char* name, charts::ButtonSymbol symbol, const char* hint,
                  void (PlayPanel::*handler)(), bool onPress) {
    b = new charts::RoundButton(symbol, 36, this);
    b->setObjectName(name);
    b->setToolTip(hint);
    if (onPress)
      QObject::connect(b, &QAbstractButton::pressed, this, [this, handler] { (this->*handler)(); });
    else
      QObject::connect(b, &QAbstractButton::clicked, this, [this, handler] { (this->*handler)(); });
    buttons->addWidget(b);
  };
  make(Img_Enject, "Img_Enject", charts::ButtonSymbol::Open, "Open Record File", &PlayPanel::Img_EnjectClick, false);
  make(Img_Play, "Img_Play", charts::ButtonSymbol::Play, "Play", &PlayPanel::Img_PlayClick, false);
  make(Img_Pause, "Img_Pause", charts::ButtonSymbol::Pause, "Pause", &PlayPanel::Img_PauseClick, false);
  make(Img_Stop, "Img_Stop", charts::ButtonSymbol::Stop, "Stop", &PlayPanel::Img_StopClick, false);
  // Prev and Next act on the press, so holding the mouse does not wait for the release.
  make(Img_Prev, "Img_Prev", charts::ButtonSymbol::Prev, "Prev", &PlayPanel::Img_PrevClick, true);
  make(Img_Next, "Img_Next", charts::ButtonSymbol::Next, "Next", &PlayPanel::Img_NextClick, true);
  make(Img_Exit, "Img_Exit", charts::ButtonSymbol::Exit, "Leave Play Mode", &PlayPanel::Img_ExitClick, false);
  TBar_Frame = new QSlider(Qt::Horizontal, this);
  TBar_Frame->setObjectName("TBar_Frame");
  TBar_Frame->setMinimumWidth(160);
  QObject::connect(TBar_Frame, &QSlider::valueChanged, this, [this](int v) { TBar_FrameChange(v); });
  buttons->addWidget(TBar_Frame, 1);
  controls->addLayout(buttons);

  auto* range = new QHBoxLayout();
  range->addWidget(new QLabel("From:", this));
  Edit_From = new QLineEdit(this);
  Edit_From->setObjectName("Edit_From");
  Edit_From->setMaximumWidth(70);
  range->addWidget(Edit_From);
  range->addWidget(new QLabel("To:", this));
  Edit_To = new QLineEdit(this);
  Edit_To->setObjectName("Edit_To");
  Edit_To->setMaximumWidth(70);
  range->addWidget(Edit_To);
  CBox_Repeat = new QCheckBox("Repeat", this);
  CBox_Repeat->setObjectName("CBox_Repeat");
  range->addWidget(CBox_Repeat);
  range->addStretch(1);
  controls->addLayout(range);
  row->addLayout(controls, 1);

  TntListBox1 = new QListWidget(this);
  TntListBox1->setObjectName("TntListBox1");
  TntListBox1->setMaximumHeight(96);
  TntListBox1->setMinimumWidth(180);
  QObject::connect(TntListBox1, &QListWidget::itemDoubleClicked, this,
                   [this](QListWidgetItem* item) { TntListBox1DblClick(TntListBox1->row(item)); });
  row->addWidget(TntListBox1);

  auto* group = new QGroupBox(this);
  group->setObjectName("suiCheckGroup1");
  auto* gl = new QGridLayout(group);
  const std::pair<int, const char*> items[] = {
      {kItem3D, "3D Diagram"}, {kItemSwapX, "Swap X Direction"}, {kItemSwapY, "Swap Y Direction"}, {kItemAutoScale, "Auto Scale"}};
  for (size_t i = 0; i < 4; ++i) {
    auto* c = new QCheckBox(items[i].second, group);
    c->setObjectName(QString("suiCheckGroup1_%1").arg(i));
    const int item = items[i].first;
    QObject::connect(c, &QCheckBox::toggled, this, [this, item](bool on) {
      if (onChartItem) onChartItem(item, on);
    });
    // The boxes fill the grid column by column: items 0 and 1 go to rows 0 and 1 of column 0,
    // items 2 and 3 to column 1.
    gl->addWidget(c, int(i) % 2, int(i) / 2);
    chartItems_[i] = c;
  }
  row->addWidget(group);

  // Default file chooser, replaceable through the public member. It reads recordFolder when
  // called, so a folder set after construction counts; a cancelled dialog gives an empty string.
  chooseRecordFile = [this] {
    return QFileDialog::getOpenFileName(this, "Open Record File", QString::fromStdString(recordFolder.string()),
                                        "CSV files (*.CSV *.csv)")
        .toStdString();
  };
  SetButtonsEnabled(false);
}

// The timer's callback holds this, so it must be gone before the panel is.
PlayPanel::~PlayPanel() { KillTimer(); }

void PlayPanel::ShowChartItems(const std::array<bool, 8>& checked) {
  const int items[] = {kItem3D, kItemSwapX, kItemSwapY, kItemAutoScale};
  for (size_t i = 0; i < 4; ++i) {
    // Without the blocker, setChecked would emit toggled and report the state back through
    // onChartItem as if the user had changed it.
    const QSignalBlocker block(chartItems_[i]);
    chartItems_[i]->setChecked(checked[size_t(items[i])]);
  }
}

// Open, Exit and the recent list are left out, so a record can still be chosen or play mode left
// while the rest is disabled.
void PlayPanel::SetButtonsEnabled(bool on) {
  for (charts::RoundButton* b : {Img_Play, Img_Pause, Img_Stop, Img_Prev, Img_Next}) b->setEnabled(on);
  TBar_Frame->setEnabled(on);
}

// May be called with no timer running. Clearing timer_ also turns Playing() false.
void PlayPanel::KillTimer() {
  if (timer_) loop_.RemoveTimer(timer_);
  timer_ = 0;
}

void PlayPanel::Enter() {
  KillTimer();
  SetButtonsEnabled(false);
  {
    // A player from an earlier record may still exist here, and an unblocked change would reach it
    // through TBar_FrameChange.
    const QSignalBlocker block(TBar_Frame);
    TBar_Frame->setRange(0, 0);
    TBar_Frame->setValue(0);
  }
  Edit_Path->clear();
  shownNo_ = shownSlider_ = 0;
  title_ = "Tavrin CDC Play Mode";
  charts_.Clear();
  charts_.SetTitle(title_);
}

void PlayPanel::Leave() {
  if (player_) {
    player_->Stop();
    Sync();
  }
  KillTimer();
}

bool PlayPanel::Load(const std::string& path) {
  KillTimer();
  Edit_Path->setText(QString::fromStdString(path));
  auto file = RecordFile::Open(path);
  // The first frame must be readable too, not just counted. On failure file_ and player_ are not
  // replaced; the buttons are disabled instead.
  if (!file || file->FrameCount() < 1 || !file->Frame(1)) {
    SetButtonsEnabled(false);
    if (showError) showError(kFileFormatError);
    return false;
  }
  // The old player goes first because it was built on the file_ that the next line replaces.
  player_.reset();
  file_ = std::move(file);
  replay_.reset();
  replayedTo_ = 0;
  player_ = std::make_unique<Player>(*file_);
  Edit_From->setText(QString::fromStdString(player_->fromText));
  Edit_To->setText(QString::fromStdString(player_->toText));
  // Called before the first ShowFrame, so the window can lay the charts out for this record before
  // anything is drawn.
  if (onLoaded) onLoaded(*file_);
  {
    const QSignalBlocker block(TBar_Frame);
    TBar_Frame->setRange(1, file_->FrameCount());
    TBar_Frame->setValue(1);
  }
  shownSlider_ = 0;
  ShowFrame(1);
  recent_.Add(path);
  TntListBox1->clear();
  for (const auto& n : recent_.Names()) TntListBox1->addItem(QString::fromStdString(n));
  TntListBox1->setCurrentRow(recent_.Selected());
  SetButtonsEnabled(true);
  return true;
}

void PlayPanel::SetQuantity(OptionFunction quantity) {
  quantity_ = quantity;
  // The statistics were gathered for the previous quantity, so the replay has to start again from
  // frame 1.
  replay_.reset();
  replayedTo_ = 0;
  if (player_) {
    shownSlider_ = 0;
    ShowFrame(player_->Slider());
  }
}

void PlayPanel::ShowFrame(int k) {
  if (!file_) return;
  auto frame = file_->Frame(k);
  if (!frame) {
    KillTimer();
    if (showError) showError(kFileFormatError);
    return;
  }
  const FrameStore* store = nullptr;
  if (quantity_ != OptionFunction::None) {
    // The extremes and the reference a live run would have had at this frame.
    if (!replay_ || replayedTo_ > k) {
      // Replay only runs forward. With replayedTo_ at 5, asking for frame 8 adds frames 6 to 8,
      // asking for 5 again adds none, and asking for 3 starts a new analysis and runs 1 to 3.
      replay_ = std::make_unique<FrameAnalysis>();
      replay_->StartStatistics(file_->Shape(), {});
      replayedTo_ = 0;
    }
    for (int i = replayedTo_ + 1; i <= k; ++i) {
      auto f = i == k ? frame : file_->Frame(i);
      if (!f) break;
      FrameStore& s = replay_->Store();
      for (int y = 1; y <= f->rows; ++y)
        for (int x = 1; x <= f->columns; ++x) capview2::At(s.NodeFrame, x, y) = f->Node(x, y);
      // The recorded self values start at index 0, the store's at 1. Both sizes limit the copy: a
      // SelfLineX of size 5 takes at most four values, at 1 to 4.
      for (size_t c = 0; c < f->selfX.size() && c + 1 < s.SelfLineX.size(); ++c) s.SelfLineX[c + 1] = f->selfX[c];
      for (size_t c = 0; c < f->selfY.size() && c + 1 < s.SelfLineY.size(); ++c) s.SelfLineY[c + 1] = f->selfY[c];
      // The frame has to be in the store before it can become the reference, and this happens once
      // per replay.
      if (i == 1) replay_->TakeFirstFrameAsReference();
      replay_->UpdateReferences();
      replay_->ComputeFrameStatistics(quantity_);
      replayedTo_ = i;
    }
    store = &replay_->Store();
  }
  // The position k in the file and the number recorded in the frame are kept apart, since they
  // need not be equal.
  shownSlider_ = k;
  shownNo_ = frame->no;
  ++framesShown_;
  title_ = FrameTitle(frame->no, frame->time, internalMode_);
  charts_.SetTitle(title_);
  charts_.ShowRecordFrame(*frame, store);
}

// The slider follows the player; the frame it points at is shown once.
void PlayPanel::Sync() {
  if (!player_) return;
  {
    // An unblocked setValue would enter TBar_FrameChange, which clears the charts and calls Sync
    // again.
    const QSignalBlocker block(TBar_Frame);
    TBar_Frame->setValue(player_->Slider());
  }
  if (player_->Slider() != shownSlider_) ShowFrame(player_->Slider());
}

void PlayPanel::Schedule() {
  if (!player_ || !player_->Playing()) {
    KillTimer();
    return;
  }
  // A timer with the right interval keeps running. For intervals of 20, 20 and 35 ms, the first
  // call starts a timer, the second keeps it and the third replaces it.
  if (timer_ && timerInterval_ == player_->IntervalMs()) return;
  KillTimer();
  timerInterval_ = player_->IntervalMs();
  timer_ = loop_.AddTimer(timerInterval_, [this] {
    if (!player_) return;
    // Range and repeat are read again at each tick, so edits made during play reach the player
    // with the next one.
    player_->fromText = Edit_From->text().toStdString();
    player_->toText = Edit_To->text().toStdString();
    player_->repeat = CBox_Repeat->isChecked();
    player_->Tick();
    // Repeat may have put the range back into the edits.
    Edit_From->setText(QString::fromStdString(player_->fromText));
    Edit_To->setText(QString::fromStdString(player_->toText));
    Sync();
    // Comes after Tick, which may have ended play or moved to a frame with another interval.
    Schedule();
  });
}

void PlayPanel::Img_EnjectClick() {
  // Play stops before the dialog opens, because the dialog runs its own event loop and ticks could
  // continue behind it. After a cancel the record stays loaded, paused.
  KillTimer();
  if (player_) player_->Pause();
  const std::string path = chooseRecordFile ? chooseRecordFile() : std::string();
  if (!path.empty()) Load(path);
}

void PlayPanel::Img_PlayClick() {
  // The enabled test matters beside the player test: a player can outlive disabled buttons, after
  // Enter or a failed Load, and this method can be called directly.
  if (!player_ || !Img_Play->isEnabled()) return;
  player_->fromText = Edit_From->text().trimmed().toStdString();
  player_->toText = Edit_To->text().trimmed().toStdString();
  player_->repeat = CBox_Repeat->isChecked();
  if (auto e = player_->Play()) {
    if (showError) showError(*e);
    return;
  }
  shownSlider_ = 0;  // the frame at the slider is shown again
  Sync();
  // Schedule would keep a running timer of equal interval; removing it gives the first frame its
  // full time.
  KillTimer();
  Schedule();
}

void PlayPanel::Img_PauseClick() {
  if (!player_ || !Img_Pause->isEnabled()) return;
  player_->Pause();
  KillTimer();
}

void PlayPanel::Img_StopClick() {
  if (!player_ || !Img_Stop->isEnabled()) return;
  player_->Stop();
  KillTimer();
  // Unlike Pause, Stop may move the position, so the slider and chart are brought into line.
  Sync();
}

// The timer is left alone; if the player is no longer playing after the step, Schedule removes it
// at the next tick.
void PlayPanel::Img_PrevClick() {
  if (!player_ || !Img_Prev->isEnabled()) return;
  player_->Prev();
  Sync();
}

void PlayPanel::Img_NextClick() {
  if (!player_ || !Img_Next->isEnabled()) return;
  player_->Next();
  Sync();
}

void PlayPanel::Img_ExitClick() {
  Leave();
  if (onLeave) onLeave();
}

// The list shows Names() but opens from Paths() by the same row, so both must keep the same order.
void PlayPanel::TntListBox1DblClick(int row) {
  if (row < 0 || row >= int(recent_.Paths().size())) return;
  Load(recent_.Paths()[size_t(row)]);
}

// Reached when the user moves the slider, as the panel's own changes are blocked. The charts have
// just been cleared, so shownSlider_ is zeroed to draw even a frame that was already showing.
void PlayPanel::TBar_FrameChange(int position) {
  if (!player_) return;
  player_->SetSlider(position);
  charts_.Clear();
  shownSlider_ = 0;
  Sync();
}

}  // namespace tavrin::capview2
