#pragma once
// The player's logic without widgets: the frame range from the "From:" and "To:" edits, the
// slider, playing at the recorded pace, repeat, and the list of recent files.

#include <optional>
#include <string>
#include <vector>

#include "capview2/record_reader.h"

namespace tavrin::capview2 {

inline constexpr char kDataInputError[] = "Data Input Error!!";
// A frame without a recorded time (the first of a recording) is shown this long.
inline constexpr int kDefaultIntervalMs = 100;

// "NO. %d Frame", or with internal mode and a time "NO. %d Frame, Report Rate %0.1f fps".
std::string FrameTitle(int no, int timeMs, bool internalMode);

class Player {
 public:
  explicit Player(const RecordFile& file);

  int F0() const { return f0_; }
  int N() const { return n_; }
  std::string fromText, toText;  // the edits
  bool repeat = false;

  int Slider() const { return slider_; }  // 1..N
  bool Playing() const { return playing_; }
  int IntervalMs() const { return interval_; }
  // The frame number the slider shows (F0 + position − 1).
  int ShownFrame() const { return f0_ + (slider_ - 1); }

  // Play: the error text when the range in the edits is invalid (nothing else changes).
  std::optional<std::string> Play();
  void Tick();  // one timer period
  void Pause() { playing_ = false; }
  void Stop();
  void Prev() { SetSlider(slider_ - 1); }
  void Next() { SetSlider(slider_ + 1); }
  void SetSlider(int position);

 private:
  bool TakeRange();
  int Interval(int position) const;

  const RecordFile& file_;
  int f0_, n_;
  int start_, end_;
  int slider_ = 1;
  bool playing_ = false;
  int interval_ = 0;
};

// Up to ten recent files: names shown, full paths kept alongside.
class RecentFiles {
 public:
  static constexpr size_t kLimit = 10;
  // Selects the file when it is listed, else appends it (dropping the oldest beyond ten).
  void Add(const std::string& fullPath);
  const std::vector<std::string>& Paths() const { return paths_; }
  std::vector<std::string> Names() const;
  int Selected() const { return selected_; }

 private:
  std::vector<std::string> paths_;
  int selected_ = -1;
};

}  // namespace tavrin::capview2
