#include "capview2/player.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>

namespace tavrin::capview2 {

namespace {

std::optional<int> EditNumber(const std::string& text) {
  int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (text.empty() || ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

std::string FrameTitle(int no, int timeMs, bool internalMode) {
  char buffer[96];
  if (internalMode && timeMs != 0)
    std::snprintf(buffer, sizeof buffer, "NO. %d Frame, Report Rate %0.1f fps", no, 1000.0 / timeMs);
  else
    std::snprintf(buffer, sizeof buffer, "NO. %d Frame", no);
  return buffer;
}

Player::Player(const RecordFile& file)
    : file_(file), f0_(file.FirstFrame()), n_(file.FrameCount()), start_(f0_), end_(f0_ + (n_ - 1)) {
  fromText = std::to_string(f0_);
  toText = std::to_string(f0_ + (n_ - 1));
}

bool Player::TakeRange() {
  const int start = EditNumber(fromText).value_or(f0_);
  const int end = EditNumber(toText).value_or(f0_ + (n_ - 1));
  if (end < start || start < f0_ || end > f0_ + (n_ - 1)) return false;
  start_ = start;
  end_ = end;
  return true;
}

int Player::Interval(int position) const {
  const int t = file_.FrameTime(position).value_or(0);
  return t > 0 ? t : kDefaultIntervalMs;
}

std::optional<std::string> Player::Play() {
  if (!TakeRange()) return std::string(kDataInputError);
  // Playing goes on from the slider when it is at Start − F0 + 1 .. End − F0 (a frame of the
  // range with one after it); from anywhere else — before the range, on its last frame, past
  // it — it starts at Start.
  if (slider_ < start_ - f0_ + 1 || slider_ > end_ - f0_) slider_ = start_ - f0_ + 1;
  interval_ = Interval(slider_);
  playing_ = true;
  return std::nullopt;
}

void Player::Tick() {
  if (!playing_) return;
  const int last = end_ - f0_ + 1;
  if (slider_ < last) {
    SetSlider(slider_ + 1);
    if (slider_ < last) {
      interval_ = Interval(slider_ + 1);
      return;
    }
    // On the range's last frame: without Repeat that is the end; with it, the frame is shown
    // for its interval too before playing goes back to Start.
    if (!repeat) {
      playing_ = false;
    } else {
      interval_ = Interval(slider_);
    }
    return;
  }
  if (!repeat) {
    playing_ = false;
    return;
  }
  if (!TakeRange()) {
    fromText = std::to_string(f0_);
    toText = std::to_string(f0_ + (n_ - 1));
    TakeRange();
  }
  slider_ = start_ - f0_ + 1;
  interval_ = Interval(slider_);
}

void Player::Stop() {
  playing_ = false;
  slider_ = start_ - f0_ + 1;
}

void Player::SetSlider(int position) { slider_ = std::clamp(position, 1, std::max(1, n_)); }

void RecentFiles::Add(const std::string& fullPath) {
  auto it = std::find(paths_.begin(), paths_.end(), fullPath);
  if (it != paths_.end()) {
    selected_ = int(it - paths_.begin());
    return;
  }
  if (paths_.size() > kLimit - 1) paths_.erase(paths_.begin());
  paths_.push_back(fullPath);
  selected_ = int(paths_.size()) - 1;
}

std::vector<std::string> RecentFiles::Names() const {
  std::vector<std::string> names;
  for (const auto& p : paths_) names.push_back(std::filesystem::path(p).filename().string());
  return names;
}

}  // namespace tavrin::capview2
