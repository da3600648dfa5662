#pragma once
// How the device link reaches the user: lines in the receive window and message boxes. Every
// call runs on the user-interface thread; the reader thread gets there through the event loop.

#include <ostream>
#include <string>
#include <vector>

namespace tavrin::link {

// Receive-window colours: what is sent is green, decoded information purple, failures red.
enum class TextColor { Black, Green, Red, Purple, Blue };
enum class BoxIcon { Error, Warning, Information, None };

class UiSink {
 public:
  virtual ~UiSink() = default;
  // Adds lines to the receive window, each with its colour.
  virtual void AppendLine(const std::string& text, TextColor color) = 0;
  // A line in bold (released contacts for team members); sinks without bold show it plainly.
  virtual void AppendBoldLine(const std::string& text, TextColor color) { AppendLine(text, color); }
  // Appends text to the last line (" Fail!" after an echo line).
  virtual void AppendToLastLine(const std::string& text, TextColor color) = 0;
  // A modal message box.
  virtual void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) = 0;
};

// Keeps everything, for tests.
class RecordingSink final : public UiSink {
 public:
  struct Line {
    std::string text;
    TextColor color;
    bool bold = false;
  };
  struct Box {
    std::string text, caption;
    BoxIcon icon;
  };
  void AppendLine(const std::string& text, TextColor color) override {
    lines.push_back({text, color});
  }
  void AppendBoldLine(const std::string& text, TextColor color) override {
    lines.push_back({text, color, true});
  }
  void AppendToLastLine(const std::string& text, TextColor color) override {
    if (lines.empty()) lines.push_back({"", color});
    lines.back().text += text;
    lines.back().color = color;
  }
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon icon) override {
    boxes.push_back({text, caption, icon});
  }
  // Every line, then every box ("caption: text"), one per line: what a command shows of a
  // connection that failed while its lines were held back.
  void PrintTo(std::ostream& out) const {
    for (const auto& l : lines) out << l.text << "\n";
    for (const auto& b : boxes) out << b.caption << ": " << b.text << "\n";
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
  }
  std::vector<Line> lines;
  std::vector<Box> boxes;
};

// The command line: receive-window lines on one stream (a line that is appended to goes out
// when the next one starts, or at Flush), message boxes on another.
class StreamSink final : public UiSink {
 public:
  StreamSink(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}
  ~StreamSink() override { Flush(); }
  void AppendLine(const std::string& text, TextColor) override {
    Flush();
    if (muted) return;
    pending_ = text;
    hasPending_ = true;
  }
  void AppendToLastLine(const std::string& text, TextColor) override {
    if (muted) return;
    pending_ += text;
    hasPending_ = true;
  }
  void MessageBox(const std::string& text, const std::string& caption, BoxIcon) override {
    Flush();
    err_ << caption << ": " << text << std::endl;
  }
  void Flush() {
    if (!hasPending_) return;
    out_ << pending_ << std::endl;
    pending_.clear();
    hasPending_ = false;
  }
  bool muted = false;  // lines are dropped (message boxes still shown)

 private:
  std::ostream& out_;
  std::ostream& err_;
  std::string pending_;
  bool hasPending_ = false;
};

}  // namespace tavrin::link
