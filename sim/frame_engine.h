#pragma once
// The controller's capacitance frames, as the device produces them: each data mode has a width,
// a sign and a layout (the all-node matrix, or the two self lines), and every value follows the
// scenario's signal (a baseline with slopes, noise, fingers) for the k-th frame asked for since
// test mode last went on.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::sim {

struct FingerSignal {
  int x0 = 1, x1 = 1, y0 = 1, y1 = 1;  // channels, 1-based, inclusive
  int value = 0;
  int64_t fromK = 1, toK = INT64_MAX;
  int alternate = 0;
};

struct FrameSignal {
  int baseline = 100;
  int slopeX = 0, slopeY = 0;
  int selfBaseline = 100;
  int selfFinger = 0;
  std::vector<int> keys;
  enum class Noise { None, Alternate, Gauss } noise = Noise::None;
  int alternate = 0;
  double sigma = 0;
  uint64_t seed = 1;
  std::vector<FingerSignal> fingers;
  // Line data: a micro short on X channel short_x / Y channel short_y (0: none) shows in the
  // second phase as short_delta more than the first.
  int shortX = 0, shortY = 0, shortDelta = 30;
};

// Parses "none", "alternate:<a>", "gauss:<sigma>:<seed>" and the finger lines; error names the
// mistake.
bool ParseNoise(const std::string& text, FrameSignal* s, std::string* error);
bool ParseFinger(const std::string& text, FingerSignal* f, std::string* error);

struct DataModeFormat {
  bool wide = false;
  bool isSigned = false;
  bool self = false;  // the self lines instead of the node matrix
};

// What the controller knows about itself that decides its data modes.
struct FrameDevice {
  int family = 1;                   // 1..13
  std::array<uint8_t, 4> caps{};    // family 13's capability bytes A, B, C, D
  bool newerCore = false;           // family 11: core 5.2 or later sends signed BG - CDC values
  int x = 0, y = 0, keys = 0;
  bool keysInFrame = false;
};

DataModeFormat ModeFormat(const FrameDevice& d, uint8_t code);

class FrameEngine {
 public:
  FrameEngine(FrameSignal signal, FrameDevice device) : signal_(std::move(signal)), device_(device) {}

  // Test mode switched on: the frame count starts over.
  void TestModeOn() { k_ = 0; }
  // The data-mode command; true when the mode really changed.
  bool SetMode(uint8_t code) {
    const bool changed = code != mode_;
    mode_ = code;
    return changed;
  }
  uint8_t Mode() const { return mode_; }
  DataModeFormat Format() const {
    DataModeFormat s = ModeFormat(device_, mode_);
    if (forceWide_) s.wide = *forceWide_;
    return s;
  }

  // A fresh frame command (0xE6 or 0xE7): the bytes the controller sends for it, in order, with
  // the position of each value. A node frame counts as the next k; a self pass reads the k of
  // the node frame before it.
  struct Stream {
    uint8_t code = 0xE6;
    bool wide = false;
    bool self = false;
    int fast = 0, slow = 0;  // the matrix the positions walk (self: line length X then Y)
    std::vector<uint8_t> bytes;
  };
  Stream Begin(uint8_t code);
  // The bridge's capture: a node frame of `mode` (counted like a frame command); `wide` forces
  // the width (kernel classes 7 and 8 capture 16-bit values).
  Stream Capture(uint8_t code, uint8_t mode, std::optional<bool> wide);
  // Values clamped as 16-bit (true) or 8-bit (false) data whatever the mode says; nullopt: as the
  // mode says.
  void ForceWidth(std::optional<bool> wide) { forceWide_ = wide; }
  // Line data: trace loading (phase 0, 16-bit), micro-short phases 9 and 10 (8-bit, or 16-bit
  // when wide): value i (1-based) of the X or the Y line.
  int32_t LineValue(int phase, bool lineY, int i, bool wide) const;
  // The key values (0xE8), at the width of the key mode.
  std::vector<uint8_t> Keys(bool wide) const;

  int32_t Node(int64_t k, int x, int y) const;
  int32_t Self(int64_t k, bool lineY, int i) const;
  int32_t Key(int64_t k, int i) const;
  int64_t K() const { return k_; }
  const FrameDevice& Device() const { return device_; }

 private:
  int32_t Noise(int64_t k, int x, int y, int salt) const;
  static int32_t Clamp(int64_t v, const DataModeFormat& s);

  FrameSignal signal_;
  FrameDevice device_;
  uint8_t mode_ = 0;
  int64_t k_ = 0;
  std::optional<bool> forceWide_;
};

// The header bytes of the chunk that starts at value index `index` of a stream (2 bytes: the
// slow index, with bit 7 set for 0xE7, and the fast index).
std::array<uint8_t, 2> ChunkHeader(const FrameEngine::Stream& s, size_t valueIndex);

}  // namespace tavrin::sim
