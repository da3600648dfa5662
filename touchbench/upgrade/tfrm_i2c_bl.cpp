/*
 * Presents the dialog for loading a hex file and programming it, and hands the work itself to
 * core_. The button handlers call into core_, which receives this object at construction as the
 * place to show text, progress and message boxes. Those display methods use widgets that Build()
 * creates, so none of them may run before it. A close requested through CloseForm() is only noted
 * in closePending_; the programming and version handlers act on it once core_ has returned, and
 * closeEvent() refuses while core_ is busy.
 */
#include "touchbench/upgrade/tfrm_i2c_bl.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>

#include "platform/widgets/message_box.h"
#include "upgrade/texts.h"

namespace tavrin::touchbench {

namespace {

// The switch has no default label, so Black and a value outside the enum both fall through to the
// final return and come out black.
QColor ColorOf(link::TextColor c) {
  switch (c) {
    case link::TextColor::Green: return QColor(0, 128, 0);
    case link::TextColor::Red: return Qt::red;
    case link::TextColor::Purple: return QColor(128, 0, 128);
    case link::TextColor::Blue: return Qt::blue;
    case link::TextColor::Black: break;
  }
  return Qt::black;
}

// The boxes are read-only because they show results and take no input. A width of 0 or less leaves
// Qt's own minimum in place.
QLineEdit* TextBox(QWidget* parent, const char* name, int width) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(name);
  e->setReadOnly(true);
  if (width > 0) e->setMinimumWidth(width);
  return e;
}

QPushButton* Button(QWidget* parent, const char* name, const char* caption) {
  auto* b = new QPushButton(caption, parent);
  b->setObjectName(name);
  return b;
}

// Starts from a fresh format, so the text does not take on the colour of its neighbours, for
// instance after MemoRed(). The cursor is left behind the inserted text.
void InsertColored(QTextCursor& cursor, const std::string& text, link::TextColor color) {
  QTextCharFormat f;
  f.setForeground(ColorOf(color));
  cursor.insertText(QString::fromStdString(text), f);
}

// Indexed in step with names[] and lengths_[] in Build(): entry 1 is 16, the button RBtn_16Bytes.
// Reordering one means reordering the others.
constexpr int kLengths[4] = {32, 16, 8, 4};

}  // namespace

// core_ is handed *this while the widget pointers are not set yet, so it must not call back until
// Build() has run. Build() in turn writes to core_, which therefore has to be constructed first.
// Both dialogs are std::function members, so a caller can replace them after construction.
TfrmI2C_BL::TfrmI2C_BL(link::LinkSession& session, settings::SettingsStore& settings, bool teamMember,
                       QWidget* parent)
    : QWidget(parent, Qt::Dialog),
      settings_(settings),
      teamMember_(teamMember),
      core_(session, *this, settings, teamMember) {
  setObjectName("TfrmI2C_BL");
  setWindowTitle(upgrade::text::kFormCaption);
  showBox = [this](const QString& text, const QString& caption, link::BoxIcon icon) {
    // The icon is picked by a chain of tests; a value other than Error, Warning or Information
    // gives a box without an icon.
    widgets::ShowBox(this,
                     icon == link::BoxIcon::Error         ? QMessageBox::Critical
                     : icon == link::BoxIcon::Warning     ? QMessageBox::Warning
                     : icon == link::BoxIcon::Information ? QMessageBox::Information
                                                          : QMessageBox::NoIcon,
                     caption, text);
  };
  pickHexFile = [this]() -> std::optional<QString> {
    const QString f = QFileDialog::getOpenFileName(this, "Open", QString(), "Hex File (*.hex)");
    // Qt returns an empty string when the dialog is cancelled; it becomes nullopt so that callers
    // have a single test for "no file".
    if (f.isEmpty()) return std::nullopt;
    return f;
  };
  Build();
}

TfrmI2C_BL::~TfrmI2C_BL() = default;

// Creates the widgets, sets their starting state and connects them. The object names identify the
// controls for lookup through Qt, so renaming one breaks code that finds it by name.
void TfrmI2C_BL::Build() {
  auto* top = new QVBoxLayout(this);
  auto* fileRow = new QHBoxLayout;
  fileRow->addWidget(new QLabel("Hex File", this));
  file_ = TextBox(this, "Edit_HexFile", 360);
  fileRow->addWidget(file_, 1);
  open_ = Button(this, "Btn_OpenHexFile", "...");
  open_->setMaximumWidth(40);
  fileRow->addWidget(open_);
  top->addLayout(fileRow);

  auto* boxes = new QGridLayout;
  boxes->addWidget(new QLabel("FW Version", this), 0, 0);
  version_ = TextBox(this, "Edit_FWVersion", 190);
  boxes->addWidget(version_, 0, 1);
  boxes->addWidget(new QLabel("Code Sum", this), 0, 2);
  codeSum_ = TextBox(this, "Edit_CodeSum", 90);
  boxes->addWidget(codeSum_, 0, 3);
  boxes->addWidget(new QLabel("Code Size", this), 0, 4);
  codeSize_ = TextBox(this, "Edit_CodeSize", 80);
  boxes->addWidget(codeSize_, 0, 5);
  top->addLayout(boxes);

  memo_ = new QTextEdit(this);
  memo_->setObjectName("Memo_Message");
  memo_->setReadOnly(true);
  memo_->setMinimumHeight(150);
  QFont mono("DejaVu Sans Mono");
  mono.setStyleHint(QFont::Monospace);
  memo_->setFont(mono);
  top->addWidget(memo_);

  gauge_ = new QProgressBar(this);
  gauge_->setObjectName("CGauge_ProcessStatus");
  gauge_->setRange(0, 14);
  gauge_->setValue(0);
  top->addWidget(gauge_);

  lengthGroup_ = new QGroupBox("Online Programming Test", this);
  lengthGroup_->setObjectName("RGroup_PacketLength");
  auto* lengthRow = new QHBoxLayout(lengthGroup_);
  const char* names[4] = {"RBtn_32Bytes", "RBtn_16Bytes", "RBtn_8Bytes", "RBtn_4Bytes"};
  for (int i = 0; i < 4; ++i) {
    lengths_[i] = new QRadioButton(QString("%1 Bytes").arg(kLengths[i]), lengthGroup_);
    lengths_[i]->setObjectName(names[i]);
    lengthRow->addWidget(lengths_[i]);
    // toggled fires for the button being switched off as well as for the one switched on. Testing
    // on lets just the new choice write packetLength: going from 32 to 8 stores 8 once.
    connect(lengths_[i], &QRadioButton::toggled, this, [this, i](bool on) {
      if (on) core_.packetLength = kLengths[i];
    });
  }
  // Must come after the connections above: checking the first button fires toggled, which stores
  // 32 in core_.packetLength, so button and value agree from the start.
  lengths_[0]->setChecked(true);
  top->addWidget(lengthGroup_);

  auto* buttons = new QHBoxLayout;
  online_ = Button(this, "Btn_Programming", "Online-Programming");
  programming_ = Button(this, "Btn_Semi_Offline_Programming", "Programming");
  readVersion_ = Button(this, "Btn_ReadBLVersion", "Read Bootloader Version");
  for (auto* b : {online_, programming_, readVersion_}) buttons->addWidget(b);
  top->addLayout(buttons);

  dataGroup_ = new QGroupBox("Data Buffer", this);
  dataGroup_->setObjectName("GBox_DataBuffer");
  auto* dataLayout = new QVBoxLayout(dataGroup_);
  showHex_ = new QCheckBox("Show Hex", dataGroup_);
  showHex_->setObjectName("CBox_ShowHex");
  dataLayout->addWidget(showHex_);
  data_ = new QPlainTextEdit(dataGroup_);
  data_->setObjectName("Memo_DataBuffer");
  data_->setReadOnly(true);
  // Bounds the memory used in a long run: beyond 100000 blocks Qt drops the oldest ones from the
  // top.
  data_->setMaximumBlockCount(100000);
  data_->setFont(mono);
  data_->setMinimumHeight(120);
  dataLayout->addWidget(data_);
  top->addWidget(dataGroup_);
  // Sets a flag and nothing more; this handler does not reformat text already in the view.
  connect(showHex_, &QCheckBox::toggled, this, [this](bool on) { core_.showHex = on; });

  // The data-buffer view is for team members; the online action and its packet lengths only
  // with the Online_Programming setting.
  dataGroup_->setVisible(teamMember_);
  // Read once, while the form is being built, so a later change of the setting shows up in the
  // next form created, not in this one.
  const bool online = settings_.Values().onlineProgramming;
  online_->setVisible(online);
  lengthGroup_->setVisible(online);
  // Both programming buttons start disabled and stay so until ButtonsEnabled(true, true) is
  // called.
  programming_->setEnabled(false);
  online_->setEnabled(false);

  connect(open_, &QPushButton::clicked, this, [this] { Btn_OpenHexFileClick(); });
  connect(online_, &QPushButton::clicked, this, [this] { Btn_ProgrammingClick(); });
  connect(readVersion_, &QPushButton::clicked, this, [this] { Btn_ReadBLVersionClick(); });
  connect(programming_, &QPushButton::clicked, this, [this] { btnSemi_Offline_ProgrammingClick(); });
  resize(620, teamMember_ ? 620 : 420);
}

// The stored path is read at each call, so a form shown again uses the current setting.
void TfrmI2C_BL::FormShow() { core_.FormShow(settings_.Values().hexFilePath); }

void TfrmI2C_BL::Btn_OpenHexFileClick() {
  // The buttons are disabled while the file is read, which takes the focus away: it goes to the
  // next step (programming) once a file is loaded, else back to "...".
  const bool loaded = core_.OpenHexFile();
  // isVisible() is needed as well as isEnabled(): ButtonsEnabled() also enables the online button
  // when the setting keeps it hidden.
  QPushButton* next = online_->isVisible() && online_->isEnabled() ? online_ : programming_;
  if (loaded && next->isEnabled()) next->setFocus();
  else open_->setFocus();
  if (!core_.codeSum.empty()) online_->setFocus();
}

void TfrmI2C_BL::Btn_ProgrammingClick() {
  core_.OnlineProgramming();
  // CloseForm() may have been called during the run. Closing waits until here, when the call into
  // core_ has returned and no longer needs the form.
  if (closePending_) close();
}

void TfrmI2C_BL::Btn_ReadBLVersionClick() {
  core_.ReadBootloaderVersion();
  if (closePending_) close();
}

void TfrmI2C_BL::btnSemi_Offline_ProgrammingClick() {
  // A click that arrives while a run is in progress is dropped, so a second run is not started on
  // top of the first.
  if (core_.Busy()) return;
  core_.Programming();
  // A button that is disabled loses the keyboard focus, so it is given back here and the next run
  // can be started from the keyboard.
  programming_->setFocus();
  if (closePending_) close();
}

void TfrmI2C_BL::MemoClear() { memo_->clear(); }

void TfrmI2C_BL::MemoLine(const std::string& text, link::TextColor color) {
  QTextCursor c(memo_->document());
  c.movePosition(QTextCursor::End);
  // An empty document already has one empty block. Adding another there would leave a blank line
  // at the top.
  if (!memo_->document()->isEmpty()) c.insertBlock();
  InsertColored(c, text, color);
  memo_->ensureCursorVisible();
}

// Continues the last line, because no block is inserted first. On an empty memo the text becomes
// the first line.
void TfrmI2C_BL::MemoAppend(const std::string& text, link::TextColor color) {
  QTextCursor c(memo_->document());
  c.movePosition(QTextCursor::End);
  InsertColored(c, text, color);
}

// Adds to the end of the first line, however many lines have followed it since.
void TfrmI2C_BL::MemoAppendFirst(const std::string& text, link::TextColor color) {
  QTextCursor c(memo_->document()->firstBlock());
  c.movePosition(QTextCursor::EndOfBlock);
  InsertColored(c, text, color);
}

// Recolours the text present now; lines added later keep the colour passed with them. Merging
// changes the foreground alone and leaves other character formatting as it was.
void TfrmI2C_BL::MemoRed() {
  QTextCursor c(memo_->document());
  c.select(QTextCursor::Document);
  QTextCharFormat f;
  f.setForeground(Qt::red);
  c.mergeCharFormat(f);
}

void TfrmI2C_BL::DataClear() { data_->clear(); }

void TfrmI2C_BL::DataLine(const std::string& text, link::TextColor color) {
  // Escaping has to come first, or the inserted tags and entities would be escaped too. Spaces
  // become &nbsp; because HTML collapses runs of them, which would break column alignment. "A <"
  // turns into "A&nbsp;&lt;".
  const QString escaped = QString::fromStdString(text).toHtmlEscaped().replace('\n', "<br>").replace(' ', "&nbsp;");
  // The two-argument arg() fills both places in one pass, so a "%1" inside the data is left alone.
  // name() gives the colour as #rrggbb, for example #800080 for purple.
  data_->appendHtml(QString("<span style=\"color:%1\">%2</span>").arg(ColorOf(color).name(), escaped));
}

// repaint() draws at once, whereas update() would wait for control to return to the event loop.
void TfrmI2C_BL::DataRepaint() { data_->repaint(); }

void TfrmI2C_BL::FirmwareVersion(const std::string& text) { version_->setText(QString::fromStdString(text)); }

void TfrmI2C_BL::FileBox(const std::string& path) { file_->setText(QString::fromStdString(path)); }

void TfrmI2C_BL::CodeBoxes(const std::string& sum, const std::string& size) {
  codeSum_->setText(QString::fromStdString(sum));
  codeSize_->setText(QString::fromStdString(size));
}

// A maximum below the minimum is raised to it, which keeps the bounds in order for the clamp in
// GaugePosition().
void TfrmI2C_BL::GaugeRange(int min, int max) { gauge_->setRange(min, std::max(min, max)); }

// QProgressBar ignores a value outside its range, so the position is clamped first: with a range
// of 0 to 14, a position of 20 shows a full bar instead of leaving the old value.
void TfrmI2C_BL::GaugePosition(int position) { gauge_->setValue(std::clamp(position, gauge_->minimum(), gauge_->maximum())); }

// showBox is called without a test, so a replacement must not be empty; calling an empty
// std::function throws.
void TfrmI2C_BL::Box(const std::string& text, const std::string& caption, link::BoxIcon icon) {
  showBox(QString::fromStdString(text), QString::fromStdString(caption), icon);
}

// The second flag counts only together with the first: (true, false) allows opening a file and
// reading the version but no programming, and (false, true) disables all four buttons.
void TfrmI2C_BL::ButtonsEnabled(bool enabled, bool programming) {
  open_->setEnabled(enabled);
  readVersion_->setEnabled(enabled);
  online_->setEnabled(enabled && programming);
  programming_->setEnabled(enabled && programming);
}

void TfrmI2C_BL::StopCaption() {
  if (onStop) onStop();
}

// Does not close directly, since closeEvent() would turn the request down during a run.
void TfrmI2C_BL::CloseForm() { closePending_ = true; }

std::optional<std::string> TfrmI2C_BL::PickHexFile() {
  const auto f = pickHexFile();
  if (!f) return std::nullopt;
  return f->toStdString();
}

// A plain QWidget does not close on Escape as QDialog does, even with the Qt::Dialog flag. Going
// through close() keeps the busy test in closeEvent() in force.
void TfrmI2C_BL::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Escape) {
    close();
    return;
  }
  QWidget::keyPressEvent(event);
}

void TfrmI2C_BL::closeEvent(QCloseEvent* event) {
  // A run in progress is not cut off: the controller would be left half written.
  if (core_.Busy()) {
    event->ignore();
    return;
  }
  event->accept();
  // Reached only when the close is accepted, so the owner is not told of a refused attempt.
  if (onClosed) onClosed();
}

}  // namespace tavrin::touchbench
