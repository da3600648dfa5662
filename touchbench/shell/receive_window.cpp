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
  timer_ = loop_.AddTimer(kRepaintMs, [this] { Flush(); });
}

ReceiveWindow::~ReceiveWindow() { loop_.RemoveTimer(timer_); }

void ReceiveWindow::AppendLine(const std::string& text, link::TextColor color) {
  queue_.push_back({text, color, true});
  // Beyond the scrollback nothing queued would survive anyway.
  while (queue_.size() > size_t(kScrollback)) queue_.pop_front();
}

void ReceiveWindow::AppendToLastLine(const std::string& text, link::TextColor color) {
  queue_.push_back({text, color, false});
}

void ReceiveWindow::Flush() {
  if (queue_.empty()) return;
  QScrollBar* bar = verticalScrollBar();
  const bool atEnd = bar->value() == bar->maximum();
  QTextCursor cursor(document());
  cursor.movePosition(QTextCursor::End);
  cursor.beginEditBlock();
  bool first = document()->isEmpty();
  for (const Piece& p : queue_) {
    QTextCharFormat format;
    format.setForeground(Color(p.color));
    if (p.newLine && !first) cursor.insertBlock();
    if (p.newLine) ++shown_;
    first = false;
    QString text = QString::fromStdString(p.text);
    text.replace('\n', QChar::LineSeparator);
    cursor.insertText(text, format);
  }
  cursor.endEditBlock();
  queue_.clear();
  if (atEnd) bar->setValue(bar->maximum());
}

void ReceiveWindow::Clear() {
  queue_.clear();
  clear();
}

QString ReceiveWindow::PlainText() {
  Flush();
  QString text = toPlainText();
  text.replace(QChar::LineSeparator, '\n');
  return text;
}

}  // namespace tavrin::touchbench
