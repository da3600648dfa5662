#pragma once
// The frame being received: the reader thread (streamed reports) and the user-interface thread
// (answers to chunked requests) place values here, each at the position its report names; the
// frame loop takes the finished frame into the frame store at frame end. A lock guards the
// buffer, so a frame is never read while half of it is being written, and nothing outside the
// panel (or the 128-entry lines) is ever written, whatever a report says.
//
// The buffer keeps its values from frame to frame: a node that a frame did not deliver keeps
// the value it had.

#include <atomic>
#include <bitset>
#include <cstdint>
#include <mutex>
#include <span>

#include "capview2/frame_store.h"

namespace tavrin::capview2 {

struct FrameLayout {
  int x = 0, y = 0;         // channels, as the controller names them (the store keeps 127 a side)
  uint8_t code = 0xE6;      // 0xE6: rows of X values; 0xE7: columns of Y values
  bool wide = false;        // 16-bit little-endian values
  bool self = false;        // the self pass: X values, then Y values
  int keys = 0;             // keys travelling as row Y + 1 after the nodes (0: none)
  // The bridge's capture for kernel classes 7 and 8: every report is a run of 16-bit values of
  // row (byte 4 & 0x7F) from column byte 5 on; complete when a report ends at the last node.
  bool capture78 = false;
};

class FrameAssembly {
 public:
  // A new frame request: reports of any earlier request are ignored from now on, and the
  // frame counts as started only once its first position arrives.
  void Arm(const FrameLayout& layout);
  // No frame is awaited: every frame report is ignored.
  void Disarm();

  // One frame report (byte 0 report ID, byte 2 the command, byte 3 the count + 2, byte 4 the
  // slow index or the line, byte 5 the fast index, values from byte 6). maxBytes: how many value
  // bytes a report may carry (the kernel-7/8 capture always takes up to 58). Returns true when
  // this report completed the frame.
  bool Place(std::span<const uint8_t> report, int maxBytes);

  // A row answer of the row-by-row loop: row (byte 4 & 0x7F) must be `row`; 0xE2 rows hold X
  // values ([position][row]), 0xE3 rows Y values ([row][position]).
  enum class RowResult { Placed, WrongRow, Ignored };
  RowResult PlaceRow(std::span<const uint8_t> report, int row, int maxBytes);

  // The last position was stored (the wait for the frame may end).
  bool Complete() const { return complete_.load(); }
  int StoredValues() const { return stored_.load(); }
  // Every position of the frame arrived at least once since Arm: a frame that lost a report
  // in the middle is complete but not whole.
  bool Whole() const;
  // Distinct positions stored since Arm, and how many the frame has.
  int DistinctValues() const;
  int ExpectedValues() const;

  // Copies the frame (nodes, keys row, self lines) into the store; signedFrom > 0 sign-extends
  // every value from that many bits.
  void TakeInto(FrameStore& store, int signedFrom) const;
  // The node area as it arrived (before any mapping).
  void CopyNodes(Matrix& out) const;
  // Clears the buffer (a new connection or Start).
  void Clear();

 private:
  int Total() const;
  void Mark(int index);  // under mutex_

  mutable std::mutex mutex_;
  FrameLayout layout_;
  bool armed_ = false;
  bool started_ = false;
  int next_ = 0;  // index of the next value expected (positions after it are taken as well)
  int deviceX_ = 0, deviceY_ = 0;  // the controller's channels (layout_ holds the store's)
  Matrix nodes_{};
  Line selfX_{}, selfY_{};
  std::atomic<bool> complete_{false};
  std::atomic<int> stored_{0};
  std::bitset<size_t(kMatrixSide) * kMatrixSide> seen_;  // by frame index, under mutex_
  int distinct_ = 0;                                      // under mutex_
};

}  // namespace tavrin::capview2
