#include "touchbench/shell/receive_window.h"

#include <QFontDatabase>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

namespace tavrin::touchbench {

namespace {
QColor Color(link::TextColor c) {
  switch (c) {
    case link::TextColor::Green: return QColor(0x00, 0x80, 0x00);
    case link::TextColor::Red: return QColor(0xFF, 0x00, 0x00);
    case link::TextColor::Purple: return QColor(0x80, 0x00, 0x80);
    case link::TextColor::Blue: return QColor(0x00, 0x00, 0xFF);
    default: return QColor(0, 0, 0);
  }
}
}  // namespace

ReceiveWindow::ReceiveWindow(EventLoop& loop, QWidget* parent) : QPlainTextEdit(parent), loop_(loop) {
  setObjectName("REdit_ReceiveData");
  setReadOnly(true);
  setMaximumBlockCount(kScrollback);
  setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
  font.setPixelSize(15);
  setFont(font);
  // Keyboard selection too, so End and Ctrl+End reach the newest line.
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  QScrollBar* bar = verticalScrollBar();
  // The range grows after the document has been laid out, which may be after Flush: follow it
  // there.
  connect(bar, &QScrollBar::rangeChanged, this, [this](int, int max) {
    if (follow_) verticalScrollBar()->setValue(max);
  });
  // Only what the user does decides whether the view follows: Qt moves the value itself as the
  // document grows (it keeps the first visible line).
  connect(bar, &QScrollBar::actionTriggered, this, [this](int) {
    QScrollBar* b = verticalScrollBar();
    follow_ = b->sliderPosition() >= b->maximum();
  });
  timer_ = loop_.AddTimer(kRepaintMs, [this] { Flush(); });
}

ReceiveWindow::~ReceiveWindow() { loop_.RemoveTimer(timer_); }

void ReceiveWindow::AppendLine(const std::string& text, link::TextColor color, bool bold) {
  queue_.push_back({text, color, true, bold});
  // Beyond the scrollback nothing queued would survive anyway.
  while (queue_.size() > size_t(kScrollback)) queue_.pop_front();
}

void ReceiveWindow::AppendToLastLine(const std::string& text, link::TextColor color) {
  queue_.push_back({text, color, false, false});
}

void ReceiveWindow::Flush() {
  if (queue_.empty()) return;
  QScrollBar* bar = verticalScrollBar();
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  bool first = document()->isEmpty();
  for (const Piece& p : queue_) {
    QTextCharFormat format;
    format.setForeground(Color(p.color));
    format.setFontWeight(p.bold ? QFont::Bold : QFont::Normal);
    if (p.newLine && !first) cursor.insertBlock();
    if (p.newLine) ++shown_;
    first = false;
    QString text = QString::fromStdString(p.text);
    text.replace('\n', QChar::LineSeparator);
    cursor.insertText(text, format);
  }
  cursor.endEditBlock();
  queue_.clear();
  if (follow_) bar->setValue(bar->maximum());
}

void ReceiveWindow::keyPressEvent(QKeyEvent* event) {
  QPlainTextEdit::keyPressEvent(event);
  // End and Ctrl+End put the cursor on the newest line; the view may reach it only later.
  QScrollBar* bar = verticalScrollBar();
  follow_ = textCursor().atEnd() || bar->value() >= bar->maximum();
}

void ReceiveWindow::Clear() {
  queue_.clear();
  clear();
  follow_ = true;
}

QString ReceiveWindow::PlainText() {
  Flush();
  QString text = toPlainText();
  text.replace(QChar::LineSeparator, '\n');
  return text;
}

}  // namespace tavrin::touchbench
