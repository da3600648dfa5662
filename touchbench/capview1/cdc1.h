#pragma once
// CapView v1's work without a window: the protocol classes and kernel limits, the scan start
// and the first request, and the refresh step the reader runs after every read (one answer
// stores its values and sends the next request), with the running extremes, frame completion,
// "Repeated Test" and the stop sequence. The form and `tavrin cdc1` drive it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/hid_link.h"

namespace tavrin::capview1 {

struct ProtocolVersion {
  uint8_t major = 1, minor = 0, release = 0;
};
// 1.5+ 1.x, 2.2+ 2.x, any 3.x.
bool BusyCheckProtocol(ProtocolVersion v);
// 1.6+ 1.x, 2.3+ 2.x, any 3.x.
bool SetTypeProtocol(ProtocolVersion v);
// 1.5+ 1.x, 2.1+ 2.x, any 3.x.
bool MethodChoiceProtocol(ProtocolVersion v);

enum Method : int { kTrace = 0, kXDriven = 1, kYDriven = 2 };
enum DataType : int { kCdc = 0, kCdcBg = 1 };
enum Format : int { kNormal = 0, k8Bits = 1, k11Bits = 2 };

inline constexpr const char* kMethodItems[] = {"Trace Loading", "All Node: X Driven", "All Node: Y Driven"};
inline constexpr const char* kDataTypeItems[] = {"CDC", "CDC - BG"};
inline constexpr const char* kFormatItems[] = {"Normal", "8 bits", "11bits"};
inline constexpr const char* kSampleDelayItems[] = {"1",  "2",  "3",  "4",   "5",   "10",  "15",  "20",  "25",
                                                    "30", "40", "50", "75", "100", "150", "200", "250", "500"};
inline constexpr int kSampleDelayDefaultItem = 5;  // "10"

inline constexpr char kCaption[] = "Tavrin TouchBench: CapView";
inline constexpr char kDisconnected[] = "Device Dis-Connected !!";

// A kernel index of 6 counts as 2 and 7 as 3; other values outside 1..5 as 1.
int EffectiveKernel(int kernelIndex);
struct KernelLimits {
  std::array<bool, 3> methods{true, true, true};
  int selected = -1;  // the method chosen by the limit (-1: the choice stays)
  bool dataType = true;
  bool bits11 = false;
};
KernelLimits LimitsFor(int kernelIndex);

// The scan's data-type code of [F3 t 00 E2/E3].
uint8_t DataTypeCode(DataType type, Format format);
// 16-bit node data: "11bits", or "Normal" with kernel index 2 or 4.
bool SixteenBit(Format formatAtStart, int kernelIndex);
// The sample delay item to use: at least the item after the stable time's when it is below it.
int RaisedSampleDelayItem(int item, int stableTimeItem);

// 257 entries for the values 0..256: each colour byte start − i × (start − end) / 256, the
// fraction truncated toward zero (so entry 0 is the start colour and entry 256 the end colour).
std::array<uint32_t, 257> Palette(uint32_t startRgb, uint32_t endRgb);
// The entry of a value: 8-bit data one entry per value, 16-bit data one per 16 values.
inline int PaletteIndex(int32_t value, bool sixteenBit) {
  const int32_t i = sixteenBit ? value / 16 : value;
  return i < 0 ? 0 : i > 256 ? 256 : int(i);
}

struct Choice {
  Method method = kTrace;
  DataType type = kCdc;
  Format format = kNormal;
  bool repeated = true;
  int sampleDelayMs = 10;
  // The grid's quantity (all-node): exclusive; none: the current value.
  bool maxValue = false, minValue = false, delta = false;
};

using Line = std::array<int32_t, 128>;
using Frame = std::vector<int32_t>;  // 128 × 128, [x][y] at x·128 + y, from 1

class Engine {
 public:
  // xCount, yCount: the panel's channel counts from the start-up sequence.
  Engine(link::HidLink& link, int xCount, int yCount);
  ~Engine();

  // The CapView button after connecting: the bridge's test mode and the controller's own
  // protocol through it. False when a send failed (the main window disconnects then).
  bool EnterTestMode();
  // The form shows: protocol version and (for method-choice protocols) kernel, then engineer
  // mode off. The reader's refresh stores the answers. False when a send failed.
  bool Show(int stableTimeMs);
  // Start: the short start-up, test mode, the scan and its first request. False when a send
  // failed (onFailure has been told).
  bool Start(const Choice& choice);
  // Stop pressed while running: the current line or frame is still read to its end.
  void StopPressed();
  // Exit, Esc, closing: nothing more is sent.
  void RequestStop() { stopRequested_ = true; }

  // The refresh step for the report just read (loop thread).
  void Refresh(const link::Report& r);
  // Called every 100 ms on the loop thread: a request whose answer has not come within 500 ms
  // is sent again, three times, then the failure is shown.
  void Watch();

  // What the short start-up sequence is (the main window's StartLink(false)).
  std::function<bool()> startLink;

  std::function<void(bool yAxis)> onTraceLine;  // a trace line is complete (redraw)
  std::function<void()> onFrame;                // an all-node frame is complete (redraw)
  std::function<void()> onStopped;              // the stop sequence ran
  // A failure text to show ("Send Command Failed !!", "Device Dis-Connected !!").
  std::function<void(const std::string& text, bool disconnected)> onFailure;

  bool Running() const { return running_; }
  bool Stopping() const { return stopping_; }
  ProtocolVersion Protocol() const { return protocol_; }
  int Kernel() const { return kernel_; }
  bool Sixteen() const { return sixteen_; }
  const Choice& Current() const { return choice_; }
  void SetGridChoice(bool maxValue, bool minValue, bool delta);
  int XCount() const { return x_; }
  int YCount() const { return y_; }
  const Line& Trace(bool y) const { return y ? traceY_ : traceX_; }
  const Line& TraceMax(bool y) const { return y ? traceMaxY_ : traceMaxX_; }
  const Line& TraceMin(bool y) const { return y ? traceMinY_ : traceMinX_; }
  // The frame of the running method (Y driven: E2 answers; X driven: E3 answers).
  int32_t Node(int x, int y) const { return Cur()[size_t(x) * 128 + size_t(y)]; }
  int32_t NodeMax(int x, int y) const { return CurMax()[size_t(x) * 128 + size_t(y)]; }
  int32_t NodeMin(int x, int y) const { return CurMin()[size_t(x) * 128 + size_t(y)]; }
  // The value the grid shows for a node by the grid choice.
  int32_t Shown(int x, int y) const;
  // The frame's size: X × Y, one more line for kernel index 1.
  int FrameColumns() const;
  int FrameRows() const;
  int Frames() const { return frames_; }
  int TraceCycles() const { return cycles_; }
  // Data answers since the last whole frame or trace cycle (or the start), and how many of them
  // mean no whole one is coming (a controller that keeps sending lines but never a frame's last).
  int AnswersSinceWhole() const { return answersSinceWhole_; }
  int WholeAnswerBound() const;
  int Resends() const { return resends_; }

 private:
  bool Send(int waitMs);
  void Put(std::vector<uint8_t> bytes);
  bool BusyCheck();
  bool StartScan();
  void FirstRequest();
  int FullLineLength() const;
  void StopSequence();
  void Fail(const std::string& text);
  const Frame& Cur() const { return choice_.method == kXDriven ? frameX_ : frameY_; }
  const Frame& CurMax() const { return choice_.method == kXDriven ? maxX_ : maxY_; }
  const Frame& CurMin() const { return choice_.method == kXDriven ? minX_ : minY_; }

  link::HidLink& link_;
  int x_, y_;
  ProtocolVersion protocol_;
  int kernel_ = 1;
  Choice choice_;
  bool sixteen_ = false;
  bool running_ = false, stopping_ = false, stopRequested_ = false;
  bool busy_ = false;
  Line traceX_{}, traceY_{}, traceMaxX_{}, traceMaxY_{}, traceMinX_{}, traceMinY_{};
  Frame frameX_, frameY_, maxX_, maxY_, minX_, minY_;  // E3 answers (X-line), E2 answers (Y-line)
  int frames_ = 0, cycles_ = 0, answersSinceWhole_ = 0;
  // The request waiting for its answer, for the lost-answer watch.
  bool awaiting_ = false;
  link::Report pending_{};
  int64_t sentAt_ = 0;
  int resends_ = 0, resendsOfThis_ = 0;
};

}  // namespace tavrin::capview1
