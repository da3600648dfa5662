/*
 * Reads a touch controller's raw values by request and answer, as two trace lines or as a grid of
 * nodes. Show must come before Start, because the protocol version and kernel it learns decide the
 * form of the later commands. Start sends the set-up and the first request; after that Refresh
 * stores each scan answer and sends the next request itself, so one request is outstanding at a
 * time. Watch sends that request again when its answer is lost. A stop first clears running_, and
 * the closing reports go out when the current line or frame is whole.
 */
#include "touchbench/capview1/cdc1.h"

#include <algorithm>

namespace tavrin::capview1 {

namespace {
// Majors 1 and 2 have their own minor thresholds, and major 3 qualifies whatever its minor. Other
// majors do not: with thresholds 6 and 3, 1.5 fails, 2.3 passes and 4.0 fails.
bool AtLeast(ProtocolVersion v, int minor1, int minor2) {
  if (v.major == 1) return v.minor >= minor1;
  if (v.major == 2) return v.minor >= minor2;
  return v.major == 3;
}
// With three resends, a silent device is given up about 2000 ms after the request: resends at 500,
// 1000 and 1500, then the failure.
constexpr int kLostAnswerMs = 500;
constexpr int kResends = 3;
}  // namespace

// A protocol that passes SetTypeProtocol passes this too (1.6 and 2.3 lie above 1.5 and 2.2), so
// the checks in StartScan then really ask the device.
bool BusyCheckProtocol(ProtocolVersion v) { return AtLeast(v, 5, 2); }
bool SetTypeProtocol(ProtocolVersion v) { return AtLeast(v, 6, 3); }
bool MethodChoiceProtocol(ProtocolVersion v) { return AtLeast(v, 5, 1); }

// Kernels 6 and 7 are handled as 2 and 3, and a value outside 1 to 7 becomes 1, so callers can
// count on 1 to 5.
int EffectiveKernel(int k) {
  if (k == 6) return 2;
  if (k == 7) return 3;
  return k >= 1 && k <= 5 ? k : 1;
}

// Kernel 1 keeps the defaults of KernelLimits. The selected method has to be one the kernel
// allows. Kernels 2 and 4 offer 11 bits, the same two whose normal format SixteenBit takes as
// 16-bit.
KernelLimits LimitsFor(int kernelIndex) {
  KernelLimits l;
  switch (EffectiveKernel(kernelIndex)) {
    case 1: break;
    case 2:
      l.methods = {false, false, true};
      l.selected = kYDriven;
      l.bits11 = true;
      break;
    case 3:
      l.methods = {false, false, true};
      l.selected = kYDriven;
      break;
    case 4:
      l.methods = {false, true, true};
      l.selected = kXDriven;
      l.bits11 = true;
      break;
    case 5:
      l.methods = {false, true, true};
      l.selected = kXDriven;
      break;
  }
  return l;
}

uint8_t DataTypeCode(DataType type, Format format) {
  static constexpr uint8_t kCodes[2][3] = {{2, 6, 4}, {1, 5, 3}};
  // The clamp keeps an unexpected format inside the table: for kCdcBg, format index 1 gives 5, and
  // anything above 2 gives 3.
  return kCodes[type == kCdcBg ? 1 : 0][std::clamp(int(format), 0, 2)];
}

bool SixteenBit(Format formatAtStart, int kernelIndex) {
  return formatAtStart == k11Bits || (formatAtStart == kNormal && (kernelIndex == 2 || kernelIndex == 4));
}

// An item below the stable time's is moved one past it, at most to the last item: item 2 with
// stable item 4 becomes 5, while item 4 stays.
int RaisedSampleDelayItem(int item, int stableTimeItem) {
  const int last = int(std::size(kSampleDelayItems)) - 1;
  return item < stableTimeItem ? std::min(stableTimeItem + 1, last) : item;
}

// 257 entries let both ends be exact: entry 0 is the start color and entry 256 the end. A channel
// going from 0 to 255 has 127 at entry 128, and one going from 255 to 0 has 128 there.
std::array<uint32_t, 257> Palette(uint32_t startRgb, uint32_t endRgb) {
  std::array<uint32_t, 257> p{};
  for (int i = 0; i <= 256; ++i) {
    uint32_t c = 0;
    for (int shift : {16, 8, 0}) {
      const int s = int((startRgb >> shift) & 0xFF), e = int((endRgb >> shift) & 0xFF);
      // C++ division truncates toward zero, as the palette's fraction does.
      c |= uint32_t(s - i * (s - e) / 256) << shift;
    }
    p[size_t(i)] = c;
  }
  return p;
}

Engine::Engine(link::HidLink& link, int xCount, int yCount)
    : link_(link), x_(std::clamp(xCount, 0, 127)), y_(std::clamp(yCount, 0, 127)) {
  // Filled here so that the node values can be read before the first scan.
  for (Frame* f : {&frameX_, &frameY_, &maxX_, &maxY_, &minX_, &minY_}) f->assign(128 * 128, 0);
}

Engine::~Engine() = default;

// Only fills the report; Send transmits it. The rest is zeroed so that no byte of a longer earlier
// request remains, and bytes that do not fit are dropped.
void Engine::Put(std::vector<uint8_t> bytes) {
  link_.OutputReport.fill(0);
  link_.OutputReport[0] = link_.ReportId;
  for (size_t i = 0; i < bytes.size() && i + 1 < link_.OutputReport.size(); ++i) link_.OutputReport[i + 1] = bytes[i];
}

// Once a stop is requested each send is refused, which ends a sequence at its next step. Show and
// Start lift the refusal.
bool Engine::Send(int waitMs) {
  if (stopRequested_) return false;
  return link_.SendReport(waitMs);
}

void Engine::Fail(const std::string& text) {
  // Cleared before the callback, so Watch does not resend a request that has already been given
  // up.
  awaiting_ = false;
  // A send refused because the form is closing is no failure of the device.
  if (stopRequested_) return;
  if (onFailure) onFailure(text, text == kDisconnected);
}

// Reports a refusal by its result alone, without calling Fail.
bool Engine::EnterTestMode() {
  Put({0xF2, 0x01});
  if (!Send(10)) return false;
  Put({0xA3, 0x02, 0x00, 0xF4, 0x51});
  return Send(15);
}

bool Engine::Show(int stableTimeMs) {
  stopRequested_ = false;
  // Kernel 1 stands when the protocol has no kernel query or the answer does not come.
  kernel_ = 1;
  Put({0xA3, 0x01, 0x03, 0x42});
  if (!Send(stableTimeMs + 15)) return Fail(link::kSendFailed), false;
  // The answer reaches protocol_ through Refresh during this wait, and the next condition depends
  // on it.
  link_.PumpWait(100);
  if (MethodChoiceProtocol(protocol_)) {
    Put({0xA3, 0x01, 0x05, 0x61});
    if (!Send(stableTimeMs + 15)) return Fail(link::kSendFailed), false;
    link_.PumpWait(100);
    kernel_ = EffectiveKernel(kernel_);
  }
  Put({0xF1, 0x00});
  if (!Send(10)) return Fail(link::kSendFailed), false;
  return true;
}

// Asks up to 20 times, 50 ms apart, until Refresh sees the ready answer and clears busy_. False
// means a report could not be sent; a device still busy after the last try does not hold up the
// scan.
bool Engine::BusyCheck() {
  if (!BusyCheckProtocol(protocol_)) return true;
  busy_ = true;
  for (int attempt = 1; busy_ && attempt <= 20; ++attempt) {
    Put({0xA3, 0x01, 0x01, 0x80, 0x00});
    if (!Send(50)) return false;
  }
  return true;
}

// The length counts two bytes ahead of the values. With 16-bit values, 20 columns need 42 bytes;
// the bridge's cap makes that 32, which carries 15 nodes, and the rest is asked for by Refresh.
int Engine::FullLineLength() const {
  const bool bridgeCap = link_.BridgeMode && SetTypeProtocol(protocol_);
  int m = 0;
  if (choice_.method == kXDriven)
    m = (choice_.format == k11Bits || (choice_.format == kNormal && kernel_ == 4)) ? 2 * y_ + 2 : y_ + 2;
  else
    m = sixteen_ ? 2 * x_ + 2 : x_ + 2;
  if (bridgeCap) m = std::min(m, 32);
  return std::min(m, 60);
}

bool Engine::StartScan() {
  const uint8_t code = choice_.method == kXDriven ? 0xE3 : 0xE2;
  if (!SetTypeProtocol(protocol_)) {
    Put({0xA3, 0x02, 0x00, 0xEF, code});
    return Send(100);
  }
  // The command with a data type is sent to an idle controller, and the check after it waits for
  // the scan it started before values are requested.
  if (!BusyCheck()) return false;
  Put({0xA3, 0x04, 0x00, 0xF3, DataTypeCode(choice_.type, choice_.format), 0x00, code});
  if (!Send(100)) return false;
  return BusyCheck();
}

bool Engine::Start(const Choice& choice) {
  // A second start while running changes nothing, not even the choice.
  if (running_) return true;
  choice_ = choice;
  // The state is set before the first report because Refresh works from it as soon as answers come
  // in.
  running_ = true;
  stopping_ = false;
  stopRequested_ = false;
  sixteen_ = SixteenBit(choice_.format, kernel_);
  frames_ = cycles_ = answersSinceWhole_ = 0;
  auto failed = [&] {
    running_ = false;
    Fail(link_.DeviceStillAttached() ? link::kSendFailed : kDisconnected);
    return false;
  };
  link_.OutputReport.fill(0);
  if (startLink && !startLink()) return failed();
  Put({0xF2, 0x01, 0x00, 0x00, 0x00});
  if (!Send(10)) return failed();
  Put({0xA3, 0x02, 0x00, 0xF2, 0x01});
  if (!Send(100)) return failed();
  const bool setType = SetTypeProtocol(protocol_);
  if (choice_.method == kTrace) {
    for (Line* l : {&traceX_, &traceY_}) l->fill(128);
    // Maxima start at 0 and minima at 255, so the first value received replaces both.
    for (Line* l : {&traceMaxX_, &traceMaxY_}) l->fill(0);
    for (Line* l : {&traceMinX_, &traceMinY_}) l->fill(255);
    if (onTraceLine) {
      onTraceLine(false);
      onTraceLine(true);
    }
    if (setType) Put({0xA3, 0x04, 0x00, 0xF3, 0x00, 0x00, 0xE0});
    else Put({0xA3, 0x02, 0x00, 0xEF, 0xE0});
    if (!Send(100) || !BusyCheck()) return failed();
    Put({0xA3, 0x01, uint8_t(std::min({x_ + 2, setType ? 32 : 60, 60})), 0xE0, 0x00});
  } else {
    // Current values 128 and minima 255 (16-bit data: 1024 and 4095), maxima 0.
    const int32_t current = sixteen_ ? 1024 : 128, high = sixteen_ ? 4095 : 255;
    for (Frame* f : {&frameX_, &frameY_}) f->assign(128 * 128, current);
    for (Frame* f : {&maxX_, &maxY_}) f->assign(128 * 128, 0);
    for (Frame* f : {&minX_, &minY_}) f->assign(128 * 128, high);
    if (!StartScan()) return failed();
    FirstRequest();
  }
  // A copy is kept for Watch, since the output report is overwritten by the next Put.
  pending_ = link_.OutputReport;
  if (!Send(choice_.sampleDelayMs)) return failed();
  awaiting_ = true;
  sentAt_ = link_.MillisecondClock();
  resendsOfThis_ = 0;
  return true;
}

int Engine::WholeAnswerBound() const {
  // At most 30 values an answer (the bridge's cap with 16-bit values), so a line takes at most
  // this many answers; three wholes' worth without one means none will come.
  const auto answers = [](int values) { return (2 * values + 29) / 30 + 1; };
  int perWhole = 0;
  if (choice_.method == kTrace) {
    perWhole = answers(x_) + answers(y_);
  } else {
    const bool xDriven = choice_.method == kXDriven;
    perWhole = (xDriven ? FrameColumns() : FrameRows()) * answers(xDriven ? y_ : x_);
  }
  // On kernel 1, a Y-driven scan of 20 by 10 has 11 rows of 3 answers, 33 in all, so the bound is
  // 3 * 33 + 20 = 119.
  return 3 * perWhole + 20;
}

void Engine::FirstRequest() {
  const uint8_t code = choice_.method == kXDriven ? 0xE3 : 0xE2;
  Put({0xA3, 0x01, uint8_t(FullLineLength()), code, 0x00});
}

// A grid scan sends nothing here: Refresh closes it at the end of the frame. A trace is told at
// once, and its closing reports still follow at the next whole line.
void Engine::StopPressed() {
  if (!running_) return;
  running_ = false;
  stopping_ = true;
  if (choice_.method == kTrace) {
    Put({0xA3, 0x02, 0x00, 0xF2, 0x00});
    Send(100);
  }
}

// At most one of the three stays set, maximum before minimum before delta: all three true leaves
// the maximum.
void Engine::SetGridChoice(bool maxValue, bool minValue, bool delta) {
  choice_.maxValue = maxValue;
  choice_.minValue = minValue && !maxValue;
  choice_.delta = delta && !maxValue && !minValue;
}

int32_t Engine::Shown(int x, int y) const {
  if (choice_.maxValue) return NodeMax(x, y);
  if (choice_.minValue) return NodeMin(x, y);
  if (choice_.delta) return NodeMax(x, y) - NodeMin(x, y);
  return Node(x, y);
}

// Kernel 1 delivers one line more across the driven direction, which the end-of-frame test in
// Refresh also expects.
int Engine::FrameColumns() const { return x_ + (kernel_ == 1 && choice_.method == kXDriven ? 1 : 0); }
int Engine::FrameRows() const { return y_ + (kernel_ == 1 && choice_.method == kYDriven ? 1 : 0); }

// The results of the sends are ignored on purpose: onStopped has to come even when the device no
// longer takes reports.
void Engine::StopSequence() {
  awaiting_ = false;
  if (link_.BridgeMode) {
    Put({0xA3, 0x02, 0x00, 0xF2, 0x00});
    Send(15);
  }
  Put({0xF1, 0x00, 0x00});
  Send(15);
  stopping_ = false;
  if (onStopped) onStopped();
}

// Byte 2 names the command answered, byte 3 the length, and the data begins at byte 4. Version,
// kernel and busy answers just update state; scan answers go on to choose the next request.
void Engine::Refresh(const link::Report& r) {
  const uint8_t c = r[2];
  const int d0 = 4;  // d[k] is byte 4 + k
  auto d = [&](int k) { return int(r[size_t(d0 + k)]); };
  switch (c) {
    case 0x42:
      protocol_ = {uint8_t(d(0)), uint8_t(d(1)), uint8_t(d(2))};
      return;
    case 0x61:
      kernel_ = d(2) >= 1 && d(2) <= 7 ? d(2) : 1;
      return;
    case 0x80:
      busy_ = d(0) != 'P';
      return;
    case 0xE0: case 0xE1: case 0xE2: case 0xE3: break;
    default: return;  // nothing else asks for a request
  }
  awaiting_ = false;
  ++answersSinceWhole_;
  const bool setType = SetTypeProtocol(protocol_);
  const bool bridgeCap = link_.BridgeMode && setType;
  int length = r[3];
  bool complete = false;  // a trace line or a frame
  bool nextIsScanStart = false;
  if (c == 0xE0 || c == 0xE1) {
    const bool yAxis = c == 0xE1;
    if (setType) length = std::min(length, 32);
    length = std::min(length, 60);
    Line& v = yAxis ? traceY_ : traceX_;
    Line& mx = yAxis ? traceMaxY_ : traceMaxX_;
    Line& mn = yAxis ? traceMinY_ : traceMinX_;
    const int first = d(1);
    // An answer without values leaves last just before first, so the line does not count as done
    // and its rest is asked for again.
    int last = first - 1;
    for (int k = 0; k <= length - 3 && 2 + k < 60; ++k) {
      const int ch = first + k;
      // Advanced even for channels that are not stored, so that the end of the line is still
      // recognised.
      last = ch;
      if (ch > 127) continue;
      const int32_t value = d(2 + k);
      v[size_t(ch)] = value;
      mx[size_t(ch)] = std::max(mx[size_t(ch)], value);
      mn[size_t(ch)] = std::min(mn[size_t(ch)], value);
    }
    const int count = yAxis ? y_ : x_;
    const bool lineDone = last >= count - 1;
    if (lineDone && yAxis) {
      // A cycle is both axes, X and then Y, so it counts at the end of the Y line.
      ++cycles_;
      answersSinceWhole_ = 0;
    }
    if (lineDone && onTraceLine) onTraceLine(yAxis);
    if (!yAxis) {
      // With 40 channels and 29 the last received, this asks for 13 bytes, enough for the two
      // leading bytes and the ten channels left.
      if (!lineDone) Put({0xA3, 0x01, uint8_t(std::min(x_ + 2 - last, 60)), 0xE0, 0x00});
      else Put({0xA3, 0x01, uint8_t(std::min(y_ + 2, 60)), 0xE1, 0x00});
    } else {
      if (!lineDone) {
        Put({0xA3, 0x01, uint8_t(std::min(y_ + 2 - last, 60)), 0xE1, 0x00});
      } else {
        // A single run ends after Y. The request prepared below is then not sent, because the stop
        // further down returns first.
        if (!choice_.repeated && running_) running_ = false;
        Put({0xA3, 0x01, uint8_t(std::min(x_ + 2, 60)), 0xE0, 0x00});
      }
    }
    // True for either axis, so a pressed stop takes effect at the next whole line and need not
    // wait for Y.
    complete = lineDone;
  } else {
    if (bridgeCap) length = std::min(length, 32);
    length = std::min(length, 60);
    const bool e2 = c == 0xE2;
    const int line = d(0) & 0x7F;
    const int first = d(1);
    const bool pairs = e2 && sixteen_;
    const int count = pairs ? (length - 2) / 2 : length - 2;
    Frame& cur = e2 ? frameY_ : frameX_;
    Frame& mx = e2 ? maxY_ : maxX_;
    Frame& mn = e2 ? minY_ : minX_;
    int last = first - 1;
    for (int j = 0; j < count; ++j) {
      const int node = first + j;
      last = node;
      // Nodes are stored one place further on, so 126 is the highest index that fits a side of
      // 128.
      if (node > 126 || line > 126) continue;
      int32_t value;
      if (pairs) {
        const int lo = d(2 + 2 * j), hi = d(3 + 2 * j);
        // Other types than kCdcBg use just the low three bits of the high byte: bytes 0x34 and
        // 0xFA give 52 + 512 = 564, where kCdcBg gives 64052.
        value = lo + 256 * (choice_.type == kCdcBg ? hi : (hi & 7));
      } else {
        value = d(2 + j);
      }
      // Both scan directions store X first, so a node has one layout whichever way it was read: x
      // 2 and y 3 land at 3 * 128 + 4 = 388.
      const size_t at = e2 ? size_t(node + 1) * 128 + size_t(line + 1) : size_t(line + 1) * 128 + size_t(node + 1);
      cur[at] = value;
      mx[at] = std::max(mx[at], value);
      mn[at] = std::min(mn[at], value);
    }
    // Shown looks at maximum and minimum before delta, so they must be off for a delta choice
    // passed to Start to take effect.
    if (choice_.delta) choice_.maxValue = choice_.minValue = false;
    const int along = e2 ? x_ : y_, across = e2 ? y_ : x_;
    const bool lineDone = last >= along - 1;
    const bool frameDone = lineDone && line >= (kernel_ == 1 ? across : across - 1);
    if (frameDone) {
      complete = true;
      ++frames_;
      answersSinceWhole_ = 0;
      // Called before running_ is tested, so a StopPressed from this callback ends the scan with
      // this very frame.
      if (onFrame) onFrame();
      if (!choice_.repeated && running_) running_ = false;
      if (running_) nextIsScanStart = true;
    } else if (!lineDone) {
      int m;
      if (e2) {
        const int remaining = x_ - 1 - last;
        // Sixty bytes hold 29 pairs. With 29 nodes left the formula gives 62, which the clamp
        // below cuts to 60, still enough; with 11 left it asks for 26.
        m = sixteen_ ? (remaining >= 30 ? 60 : 2 * x_ + 2 - 2 * last) : std::min(x_ + 2 - last, 60);
      } else {
        m = std::min(y_ + 2 - last, bridgeCap ? 32 : 60);
      }
      Put({0xA3, 0x01, uint8_t(std::clamp(m, 0, 60)), c, 0x00});
    } else {
      const int m = e2 ? FullLineLength() : std::min(y_ + 2, bridgeCap ? 32 : 60);
      Put({0xA3, 0x01, uint8_t(m), c, 0x00});
    }
  }
  if (complete && !running_) {
    // The stop: nothing more is asked for after it.
    StopSequence();
    return;
  }
  if (nextIsScanStart) {
    const uint8_t code = choice_.method == kXDriven ? 0xE3 : 0xE2;
    if (setType) Put({0xA3, 0x04, 0x00, 0xF3, DataTypeCode(choice_.type, choice_.format), 0x00, code});
    else Put({0xA3, 0x02, 0x00, 0xEF, code});
    if (!Send(0)) {
      Fail(link_.DeviceStillAttached() ? link::kSendFailed : kDisconnected);
      return;
    }
    // Gives the controller time to measure while the link keeps handling events, so a stop can be
    // requested in here; hence the test before the next request.
    link_.PumpWait(300);
    if (choice_.method == kXDriven) Put({0xA3, 0x01, uint8_t(std::min(y_ + 2, bridgeCap ? 32 : 60)), 0xE3, 0x00});
    else FirstRequest();
  }
  if (stopRequested_) return;
  pending_ = link_.OutputReport;
  if (!link_.LinkFault() && Send(choice_.sampleDelayMs)) {
    awaiting_ = true;
    sentAt_ = link_.MillisecondClock();
    resendsOfThis_ = 0;
    return;
  }
  // Read once before the callback, so the message and the decision to send the closing reports
  // rest on the same answer.
  const bool attached = link_.DeviceStillAttached();
  Fail(attached ? link::kSendFailed : kDisconnected);
  if (running_) {
    running_ = false;
  } else if (attached && link_.IsOpen()) {
    // A stop was already pending when the request failed, so it is completed here and onStopped
    // still comes.
    StopSequence();
  }
}

// Has to be called regularly, as nothing in the engine schedules it. It does nothing unless a
// request is waiting for its answer.
void Engine::Watch() {
  if (!awaiting_ || stopRequested_) return;
  if (link_.MillisecondClock() - sentAt_ < kLostAnswerMs) return;
  if (resendsOfThis_ < kResends) {
    ++resendsOfThis_;
    ++resends_;
    // Other reports may have gone through the buffer since, so the saved request is put back
    // first.
    link_.OutputReport = pending_;
    sentAt_ = link_.MillisecondClock();
    // A refused resend is not tried again; it falls through to the failure.
    if (link_.SendReport(0)) return;
  }
  awaiting_ = false;
  // Cleared before Fail, so a failure handler that calls Start is not turned away as already
  // running.
  running_ = false;
  stopping_ = false;
  Fail(link_.DeviceStillAttached() ? link::kSendFailed : kDisconnected);
}

}  // namespace tavrin::capview1
