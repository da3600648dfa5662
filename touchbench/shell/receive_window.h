#pragma once
// The console's receive window. Lines arrive at report rate; they are kept in a queue and put
// into the widget in one batch per repaint tick (at most 30 a second), so a 1 kHz stream costs
// one widget update per tick, not one per line. The window keeps the newest kScrollback lines;
// Save writes exactly what it holds.

#include <QPlainTextEdit>
#include <deque>
#include <string>

#include "link/ui_sink.h"
#include "platform/clock/event_loop.h"

namespace tavrin::touchbench {

class ReceiveWindow final : public QPlainTextEdit {
 public:
  static constexpr int kScrollback = 100000;
  static constexpr int kRepaintMs = 33;

  ReceiveWindow(EventLoop& loop, QWidget* parent = nullptr);
  ~ReceiveWindow() override;

  void AppendLine(const std::string& text, link::TextColor color, bool bold = false);
  void AppendToLastLine(const std::string& text, link::TextColor color);
  // Puts what is queued into the widget now.
  void Flush();
  void Clear();
  // The window's lines as plain text (what Save writes).
  QString PlainText();
  // Lines put into the widget since it was made.
  uint64_t LinesShown() const { return shown_; }
  // Whether the view follows the newest line: until the user scrolls away from the end, and
  // again once they come back to it (End, Ctrl+End, the scroll bar or the wheel).
  bool Following() const { return follow_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  struct Piece {
    std::string text;
    link::TextColor color;
    bool newLine;
    bool bold;
  };
  EventLoop& loop_;
  TimerId timer_ = 0;
  std::deque<Piece> queue_;
  uint64_t shown_ = 0;
  bool follow_ = true;
};

}  // namespace tavrin::touchbench
