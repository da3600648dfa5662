#include "capview2/frame_assembly.h"

#include <algorithm>

namespace tavrin::capview2 {

namespace {
constexpr size_t kValueStart = 6;
constexpr int kCaptureReportBytes = 58;

int32_t SignExtend(int32_t v, int bits) {
  const uint32_t mask = (1u << bits) - 1;
  const uint32_t u = uint32_t(v) & mask;
  return (u & (1u << (bits - 1))) ? int32_t(u | ~mask) : int32_t(u);
}
}  // namespace

void FrameAssembly::Arm(const FrameLayout& layout) {
  std::lock_guard lock(mutex_);
  layout_ = layout;
  deviceX_ = std::clamp(layout_.x, 0, 255);
  deviceY_ = std::clamp(layout_.y, 0, 255);
  layout_.x = std::clamp(layout_.x, 0, kMaxChannels);
  layout_.y = std::clamp(layout_.y, 0, kMaxChannels);
  layout_.keys = std::clamp(layout_.keys, 0, kMaxChannels);
  if (layout_.self || layout_.code != 0xE6) layout_.keys = 0;
  armed_ = true;
  started_ = false;
  next_ = 0;
  complete_ = false;
  stored_ = 0;
  seen_.reset();
  distinct_ = 0;
}

void FrameAssembly::Disarm() {
  std::lock_guard lock(mutex_);
  armed_ = false;
}

void FrameAssembly::Clear() {
  std::lock_guard lock(mutex_);
  nodes_.fill(0);
  selfX_.fill(0);
  selfY_.fill(0);
  armed_ = false;
  complete_ = false;
  stored_ = 0;
  seen_.reset();
  distinct_ = 0;
}

int FrameAssembly::Total() const {
  if (layout_.self) return layout_.x + layout_.y;
  return layout_.x * layout_.y + layout_.keys;
}

void FrameAssembly::Mark(int index) {
  if (index < 0 || size_t(index) >= seen_.size() || seen_[size_t(index)]) return;
  seen_.set(size_t(index));
  ++distinct_;
}

bool FrameAssembly::Whole() const {
  std::lock_guard lock(mutex_);
  return Total() > 0 && distinct_ == Total();
}

int FrameAssembly::DistinctValues() const {
  std::lock_guard lock(mutex_);
  return distinct_;
}

int FrameAssembly::ExpectedValues() const {
  std::lock_guard lock(mutex_);
  return Total();
}

bool FrameAssembly::Place(std::span<const uint8_t> r, int maxBytes) {
  if (r.size() <= kValueStart) return false;
  std::lock_guard lock(mutex_);
  if (!armed_ || complete_) return false;
  const int count = int(r[3]) - 2;
  if (count <= 0) return false;
  const int X = layout_.x, Y = layout_.y;            // what the store holds
  const int DX = deviceX_, DY = deviceY_;            // what the controller sends
  if (layout_.capture78) {
    // The capture's reports carry up to 58 value bytes on either interface: the bridge packs
    // them itself, so the I2C transfer size does not limit them. Columns beyond the store's
    // are read past, not stored.
    const int y = r[4] & 0x7F;
    const int n = std::min({count, kCaptureReportBytes, int(r.size() - kValueStart)}) / 2;
    if (y >= Y || n <= 0) return false;
    for (int i = 0, x = r[5]; i < n && x < X; ++i, ++x) {
      const size_t at = kValueStart + size_t(2 * i);
      At(nodes_, x + 1, y + 1) = int32_t(r[at] | (r[at + 1] << 8));
      Mark(y * X + x);
      ++stored_;
    }
    if (y == Y - 1 && int(r[5]) + n == DX) {
      complete_ = true;
      return true;
    }
    return false;
  }
  if (r[2] != layout_.code) return false;
  const int slow = r[4] & 0x7F, fast = r[5];
  // The position in the controller's own order (its rows as long as its panel is wide); a
  // panel larger than the store has the part beyond 127 read past, so no row starts with the
  // tail of the one before.
  int d = -1;
  int end = 0;  // the controller's last position + 1
  if (layout_.self) {
    if (slow == 0 && fast < DX) d = fast;
    else if (slow == 1 && fast < DY) d = DX + fast;
    end = DX + DY;
  } else if (layout_.code == 0xE6) {
    if (r[4] & 0x80) return false;
    if (fast < DX && slow < DY) d = slow * DX + fast;
    else if (slow == DY && fast < layout_.keys) d = DX * DY + fast;
    end = DX * DY + layout_.keys;
  } else {
    if (fast < DY && slow < DX) d = slow * DY + fast;
    end = DX * DY;
  }
  // A frame starts at its first position: anything before it belongs to an earlier request.
  if (d < 0 || (!started_ && d != 0)) return false;
  started_ = true;
  const int width = layout_.wide ? 2 : 1;
  const int bytes = std::min({count, maxBytes, int(r.size() - kValueStart)});
  int stored = 0;
  for (int i = 0; i + width <= bytes && d < end; i += width, ++d) {
    const size_t at = kValueStart + size_t(i);
    const int32_t v = layout_.wide ? int32_t(r[at] | (r[at + 1] << 8)) : int32_t(r[at]);
    if (layout_.self) {
      if (d < DX) {
        if (d >= X) continue;
        selfX_[size_t(d + 1)] = v;
        Mark(d);
      } else {
        if (d - DX >= Y) continue;
        selfY_[size_t(d - DX + 1)] = v;
        Mark(X + d - DX);
      }
    } else if (d >= DX * DY) {
      At(nodes_, d - DX * DY + 1, Y + 1) = v;  // the keys' row
      Mark(X * Y + d - DX * DY);
    } else {
      const bool rows = layout_.code == 0xE6;  // rows of X values, else columns of Y values
      const int x = rows ? d % DX : d / DY, y = rows ? d / DX : d % DY;
      if (x >= X || y >= Y) continue;
      At(nodes_, x + 1, y + 1) = v;
      Mark(y * X + x);
    }
    ++stored;
  }
  stored_ += stored;
  next_ = std::max(next_, d);
  if (next_ >= end && end > 0) {
    complete_ = true;
    return true;
  }
  return false;
}

FrameAssembly::RowResult FrameAssembly::PlaceRow(std::span<const uint8_t> r, int row, int maxBytes) {
  if (r.size() <= kValueStart) return RowResult::Ignored;
  std::lock_guard lock(mutex_);
  if (!armed_ || r[2] != layout_.code || (r[2] != 0xE2 && r[2] != 0xE3)) return RowResult::Ignored;
  if ((r[4] & 0x7F) != row) return RowResult::WrongRow;
  const int count = std::min({int(r[3]) - 2, maxBytes, int(r.size() - kValueStart)});
  // 0xE3: rows along X, Y values each; 0xE2: rows along Y, X values each.
  const bool byX = r[2] == 0xE3;
  const int rows = byX ? layout_.x : layout_.y, length = byX ? layout_.y : layout_.x;
  if (row >= rows) return RowResult::Ignored;
  for (int i = 0, p = r[5]; i < count && p < length; ++i, ++p) {
    const int32_t v = r[kValueStart + size_t(i)];
    if (byX) At(nodes_, row + 1, p + 1) = v;
    else At(nodes_, p + 1, row + 1) = v;
    Mark(row * length + p);
    ++stored_;
  }
  return RowResult::Placed;
}

void FrameAssembly::CopyNodes(Matrix& out) const {
  std::lock_guard lock(mutex_);
  for (int x = 1; x <= layout_.x; ++x)
    for (int y = 1; y <= layout_.y; ++y) At(out, x, y) = At(nodes_, x, y);
}

void FrameAssembly::TakeInto(FrameStore& store, int signedFrom) const {
  std::lock_guard lock(mutex_);
  auto value = [&](int32_t v) { return signedFrom > 0 ? SignExtend(v, signedFrom) : v; };
  const int X = layout_.x, Y = layout_.y;
  for (int x = 1; x <= X; ++x)
    for (int y = 1; y <= Y; ++y) At(store.NodeFrame, x, y) = value(At(nodes_, x, y));
  for (int k = 1; k <= layout_.keys; ++k) At(store.NodeFrame, k, Y + 1) = value(At(nodes_, k, Y + 1));
  if (layout_.self) {
    for (int i = 1; i <= X; ++i) store.SelfLineX[size_t(i)] = value(selfX_[size_t(i)]);
    for (int i = 1; i <= Y; ++i) store.SelfLineY[size_t(i)] = value(selfY_[size_t(i)]);
  }
}

}  // namespace tavrin::capview2
