/*
 * Turns a chosen sensing item and the panel's description into menu settings, a data mode and a
 * frame loop, then runs that loop until it is stopped or fails. Start blocks for the whole run: it
 * prepares the session, fixes mode, shape and loop, and calls RunLoop. In the streamed, chunked
 * and mutual-and-self loops a frame passes through FrameStart, SetDataMode, ReadFrame, the copy
 * from the session's assembly into the analysis store, and FrameEnd, which computes, records and
 * reports it. These loops end when running_ is cleared, and recording begins and stops with flags
 * that frames check.
 */
#include "capview2/acquisition.h"

#include <algorithm>

namespace tavrin::capview2 {

namespace {
bool Bit(uint8_t b, int n) { return (b >> n) & 1; }
// Both limits include the two bytes that precede the data in an answer, so an I2C chunk carries at
// most 30 data bytes and a USB request asks for at most 58.
constexpr int kChunkI2C = 32;
constexpr int kChunkUsb = 60;
constexpr int kStreamValuesPerReport = 58;

// The streamed frame's time limit counts values (58 a report at one byte each), whatever their
// width: a 16-bit frame is not given twice as long.
int StreamTimeoutMs(int values) { return (values / kStreamValuesPerReport) * 120 + 120; }
}  // namespace

// Starts with every item enabled and lets the family narrow that down. Flags not set here keep the
// defaults of DataTypeList.
DataTypeList BuildDataTypeList(const PANEL_INFORMATION& info, const std::array<uint8_t, 4>& caps, bool internalMode) {
  DataTypeList l;
  const int family = info.IcFamily;
  l.items = SensingItems(family, info.KernelId, internalMode, caps[1]);
  l.enabled.assign(l.items.size(), true);
  const bool newProtocol = Meets(info.ProtocolVersion, threshold::kNewProtocol);
  switch (family) {
    case 2: case 3: case 6: case 7:
      // These families cannot use the first two items, so the selection starts at index 2; the
      // item list must have at least three entries for them.
      l.enabled[0] = l.enabled[1] = false;
      l.initial = 2;
      break;
    case 4: case 5:
      l.enabled[0] = false;
      l.initial = 1;
      l.dataTypeEnabled = newProtocol;
      break;
    case 8: case 9: break;
    case 10: l.initial = 0; break;
    case 11: l.twoColumns = true; break;
    case 13:
      l.twoColumns = true;
      l.showDataFormat = l.showDataType = false;
      break;
    default:
      l.dataFormatEnabled = false;
      l.dataTypeEnabled = newProtocol;
      l.initial = 0;
      break;
  }
  // Runs after the switch on purpose: kernel classes 7 and 8 replace the data type choice with the
  // drive method, whatever the family set before. Family 13 keeps its own settings.
  if (family != 13 && (info.KernelId == 7 || info.KernelId == 8)) {
    l.showDataType = false;
    l.showDriveMethod = true;
    l.showMapping = true;
    l.showDetail = l.showDebug = internalMode;
  }
  return l;
}

// Says how the format box must change when the sensing item does; changes left unset means that
// the box stays as it is. Families 10 and 11 need a change only when the selection crosses between
// item 0 and the others, so going from 2 to 3 leaves the user's format alone.
DataFormatChange DataFormatForSensing(int family, int previousItem, int item) {
  DataFormatChange c;
  if (family == 8 || family == 9) {
    c.changes = true;
    if (item == 0) {
      // Families 8 and 9 rebuild on every other move, because the drive methods also differ
      // between items above 0.
      if (previousItem == 0) return DataFormatChange{};
      c.items = {"Delta", "Self-Cap"};
      c.multiDriveEnabled = c.singleDriveEnabled = false;
    } else {
      c.items = {"Pure Raw Data"};
      c.enabled = false;
      // Item 1 works with single drive only, so multi drive is disabled and single drive is chosen
      // for the user.
      c.multiDriveEnabled = item != 1;
      c.singleDriveEnabled = true;
      c.chooseSingleDrive = item == 1;
    }
    return c;
  }
  if (family != 10 && family != 11) return c;
  if (item == 0 && previousItem != 0) {
    c.changes = true;
    c.items = {"Delta"};
    c.enabled = family == 10;
    c.detailEnabled = family != 10;
  } else if (item != 0 && previousItem == 0) {
    c.changes = true;
    c.items = family == 10 ? std::vector<std::string>{"16 Bits", "8 Bits"} : std::vector<std::string>{"Pure Raw Data"};
    c.enabled = family == 10;
  }
  return c;
}

// Maps the choice to the code sent to the panel and to how its values are read: width, sign and
// where keys come from. It depends on its arguments alone, so the mutual and self passes of one
// frame can be worked out separately.
DataMode ComputeDataMode(const ModeInputs& in, const CdcSettings& s) {
  DataMode m;
  const bool cdc = in.dataTypeItem == 0;
  const bool normal = in.dataFormatItem == 0;
  const auto& c = in.caps;
  const bool self = in.selfPass;
  switch (in.family) {
    case 2: case 3:
      m.code = !cdc ? 1 : Meets(in.protocolVersion, threshold::kFamily23Cdc) ? 0x0B : 6;
      break;
    case 4: case 5: m.code = cdc ? 6 : 1; break;
    case 6: case 7:
      m.code = cdc ? 2 : 1;
      m.keysRead = true;
      break;
    case 8: case 9:
      m.code = uint8_t(in.family);
      // The code is the family number, which says nothing about width, so the width of the
      // previous shape is carried over.
      m.wide = in.wideBefore;
      break;
    case 10:
      // Format item 0 is 16 bits here: a mutual pass uses code 4 for 16 bits and 6 for 8 bits, a
      // self pass 0x10 and 0x11.
      m.code = self ? (normal ? 0x10 : 0x11) : (normal ? 4 : 6);
      m.wide = normal;
      m.keysRead = true;
      break;
    case 11:
      m.keyCode = 0x12;
      switch (in.item) {
        case 1: m.code = 0x0C; m.wide = true; break;
        case 2:
          m.code = in.internalMode && cdc ? 2 : 1;
          // Values are signed only with code 1 on a newer core; code 2, reached in internal mode,
          // is unsigned.
          m.signedData = !(in.internalMode && cdc) && in.newerCore;
          m.keysRead = true;
          break;
        case 3: m.code = 8; break;
        case 4: m.code = 3; m.wide = true; break;
        case 5:
          if (s.tvrc1Special) {
            const uint16_t cmd = self ? s.tvrc1SelfCmd : s.tvrc1MutualCmd;
            m.code = uint8_t(cmd);
            m.wide = self ? s.tvrc1SelfWide : s.tvrc1MutualWide;
            // A command of 0 marks the pass as left out, and MutualSelfLoop then neither requests
            // nor reads it.
            m.skip = cmd == 0;
          } else {
            m.code = self ? 0x10 : 3;
            m.wide = true;
            m.keysRead = true;
          }
          break;
        default: break;
      }
      break;
    case 13:
      switch (in.item) {
        case 1: m.code = 0x0C; m.wide = true; break;
        case 2: m.code = 0x0B; m.wide = true; break;
        // The item and the pass together select code and capability bits. For item 4 in the self
        // pass, i is 1: code 5, width from bit 4 of the first byte, sign from bit 4 of the second,
        // and key code 0x13. A set sign bit means unsigned.
        case 3: case 4: case 5: {
          const int i = in.item - 3;  // 0, 1, 2
          m.code = uint8_t(self ? 4 + i : 1 + i);
          m.wide = Bit(c[0], self ? 3 + i : i);
          m.signedData = !Bit(c[1], self ? 3 + i : i);
          m.keysRead = true;
          m.keyCode = uint8_t(0x12 + i);
          m.keyWide = Bit(c[0], 6);
          // Keys are read as signed unless this is item 5 and the panel sets the bit.
          m.keyUnsigned = in.item == 5 && Bit(c[3], 1);
          break;
        }
        case 6:
          // Items 6 and 7 take both properties from the third capability byte, where each sign bit
          // lies four above its width bit: 2 and 6 for this self pass.
          m.code = self ? 0x22 : 0x20;
          m.wide = Bit(c[2], self ? 2 : 3);
          m.signedData = !Bit(c[2], self ? 6 : 7);
          break;
        case 7:
          m.code = self ? 0x23 : 0x21;
          m.wide = Bit(c[2], self ? 0 : 1);
          m.signedData = !Bit(c[2], self ? 4 : 5);
          break;
        default: break;
      }
      break;
    default: m.code = 0; break;
  }
  return m;
}

// The first match wins, so the order of the tests is part of the rule. Item 0 is settled first,
// whatever the kernel class or protocol; the special cases of a family come before the general
// protocol tests. Family 11 with item 2, for instance, matches no family line and is decided by
// its protocol, unless its kernel class is 7 or 8.
FrameLoop ChooseFrameLoop(const PANEL_INFORMATION& info, int item) {
  const int f = info.IcFamily;
  const bool usb = info.interface == 0;
  const uint32_t v = info.ProtocolVersion;
  if (item == 0) {
    if (f == 13) return FrameLoop::MicroShort13;
    if (f == 10 || f == 11) return FrameLoop::MicroShort;
    if (f == 8 || f == 9) return FrameLoop::BridgeMicroShort;
    return FrameLoop::TraceLoading;
  }
  if (f == 10 && item == 2) return usb ? FrameLoop::MutualSelfUsb : FrameLoop::MutualSelfI2C;
  if (info.KernelId == 7 || info.KernelId == 8) return FrameLoop::BridgeCapture78;
  if (f == 13 && (item == 1 || item == 2)) return usb ? FrameLoop::Family13Usb : FrameLoop::Family13I2C;
  if (f == 13 && item >= 3 && item <= 7) return usb ? FrameLoop::MutualSelfUsb : FrameLoop::MutualSelfI2C;
  if (f == 11 && (item == 1 || item == 3 || item == 4)) return usb ? FrameLoop::Streamed11 : FrameLoop::Chunked11;
  if (f == 11 && item == 5) return usb ? FrameLoop::MutualSelfUsb : FrameLoop::MutualSelfI2C;
  // Over USB a newer protocol falls through to the next line, and so does family 10 over either
  // interface.
  if (Meets(v, threshold::kNewerProtocol) && f != 10 && !usb) return FrameLoop::BridgeCaptureI2C;
  if (Meets(v, threshold::kNewProtocol)) return usb ? FrameLoop::Streamed : FrameLoop::Chunked;
  return FrameLoop::RowByRow;
}

const char* FrameLoopName(FrameLoop l) {
  switch (l) {
    case FrameLoop::MicroShort13: return "micro-short loop, family 13";
    case FrameLoop::MicroShort: return "micro-short loop";
    case FrameLoop::BridgeMicroShort: return "bridge micro-short loop";
    case FrameLoop::TraceLoading: return "trace-loading loop";
    case FrameLoop::MutualSelfI2C: return "mutual-and-self loop, I2C";
    case FrameLoop::MutualSelfUsb: return "mutual-and-self loop, USB";
    case FrameLoop::BridgeCapture78: return "bridge capture loop, kernel classes 7 and 8";
    case FrameLoop::Family13Usb: return "family-13 frame loop, USB";
    case FrameLoop::Family13I2C: return "family-13 frame loop, I2C";
    case FrameLoop::Streamed11: return "streamed frame loop, family 11";
    case FrameLoop::Chunked11: return "chunked frame loop, family 11";
    case FrameLoop::BridgeCaptureI2C: return "bridge capture loop, I2C";
    case FrameLoop::Streamed: return "streamed frame loop";
    case FrameLoop::Chunked: return "chunked frame loop";
    case FrameLoop::RowByRow: return "row-by-row loop";
  }
  return "";
}

bool SnrMenuOn(FrameLoop l) { return l == FrameLoop::MutualSelfI2C || l == FrameLoop::MutualSelfUsb; }

Acquisition::Acquisition(CdcSession& session, FrameAnalysis& analysis, const CdcSettings& settings, bool internalMode)
    : session_(session), analysis_(analysis), settings_(settings), internalMode_(internalMode) {}

// Reads choice_ and shape_, so the choice must be stored before this is called, and the width it
// passes on is that of the shape as it stands at that moment.
DataMode Acquisition::ModeFor(bool selfPass) const {
  const PANEL_INFORMATION& info = session_.Info();
  ModeInputs in;
  in.family = info.IcFamily;
  in.item = choice_.sensingItem;
  in.dataTypeItem = choice_.dataTypeItem;
  in.dataFormatItem = choice_.dataFormatItem;
  in.internalMode = internalMode_;
  in.newerCore = session_.NewerCore();
  in.caps = session_.Capabilities();
  in.protocolVersion = info.ProtocolVersion;
  in.selfPass = selfPass;
  in.wideBefore = shape_.wide;
  return ComputeDataMode(in, settings_);
}

// Runs a whole acquisition and returns when it is over. The result is empty after a normal end or
// a requested stop, and also when a run is already going, in which case nothing is changed;
// otherwise it is the error text.
std::string Acquisition::Start(const AcquisitionChoice& choice) {
  if (running_) return {};
  session_.ClearError();
  if (!session_.Connected()) return kCantConnect;
  choice_ = choice;
  running_ = true;
  // Until the shape is complete, StartRecording must refuse, since its header is filled from it.
  shapeReady_ = false;
  session_.ClearLinkFault();
  session_.StopRequested = false;
  firstFrame_ = true;
  frames_ = 0;
  session_.OutputReport.fill(0);
  // Common exit for failures: clearing running_ allows a new Start, and an open recording is
  // closed. The flag tells whether the panel must also be sent the stop sequence.
  auto fail = [&](bool stopSequence) {
    running_ = false;
    StopRecording();
    if (stopSequence) session_.StopSequence();
    return session_.ErrorMessage();
  };
  if (enterTestMode_ && !session_.StartupSequence()) return fail(true);
  const PANEL_INFORMATION& info = session_.Info();
  if ((info.IcFamily == 8 || info.IcFamily == 9) && !session_.BusyWait()) return fail(true);
  if (enterTestMode_) {
    session_.Put({0xA3, 0x02, 0x00, 0xF2, 0x01});
    if (!session_.SendReport(244)) return fail(true);
  }

  // Must precede the reset of shape_ on the next line: families 8 and 9 take their width from the
  // shape of the previous run.
  mode_ = ModeFor(false);
  shape_ = AcquisitionShape{};
  shape_.family = info.IcFamily;
  shape_.sensingItem = choice.sensingItem;
  shape_.dataFormatItem = choice.dataFormatItem;
  shape_.dataTypeItem = choice.dataTypeItem;
  shape_.wide = mode_.wide;
  shape_.signedData = mode_.signedData;
  loop_ = ChooseFrameLoop(info, choice.sensingItem);
  // mode_ describes the mutual pass, so the second pass has to be derived from the loop.
  shape_.selfPass = loop_ == FrameLoop::MutualSelfI2C || loop_ == FrameLoop::MutualSelfUsb;
  shape_.x = info.xChannels;
  shape_.y = info.yChannels;
  analysis_.StartStatistics(shape_, settings_.analysis);
  analysis_.SetSnrMenu(SnrKind::Mutual);
  mappingChanged_ = true;  // the mapping chosen so far holds from the first frame
  ApplyMappingChange();
  {
    const bool inFrame = info.KeysInFrame && choice.sensingItem == 1 &&
                         (loop_ == FrameLoop::Family13Usb || loop_ == FrameLoop::Family13I2C);
    // Keys are shown only if the view is by node, the panel has keys, and they arrive either
    // inside the frame or through FetchKeys.
    keysShown_ = shape_.AllNode() && info.keyCount != 0 && (inFrame || mode_.keysRead) ? info.keyCount : 0;
  }

  // Set before the callback, so that onStarted may already call StartRecording.
  shapeReady_ = true;
  if (onStarted) onStarted();
  const bool ok = RunLoop();
  shapeReady_ = false;
  // A stop can make a request in progress fail, so a failed loop or link fault counts as an error
  // only when no stop was requested.
  const bool stopRequested = session_.StopRequested.load();
  if ((!ok || session_.LinkFault()) && !stopRequested) return fail(true);
  running_ = false;
  StopRecording();
  // Kept before the stop sequence runs, so that the result describes the loop and not what
  // followed it.
  const uint8_t during = session_.ErrorCode();
  if (!stopRequested && leaveTestMode_) session_.StopSequence();
  // A row answer for the wrong row was dropped while the loop went on: shown when it ends.
  return during == err::kWrongData ? ErrorText(during, session_.BridgeVersion()) : std::string();
}

// Calls the function for the chosen loop with the code its data is requested by. Keys inside the
// frame are passed on only for family 13 with item 1.
bool Acquisition::RunLoop() {
  const PANEL_INFORMATION& info = session_.Info();
  const int item = choice_.sensingItem;
  const int family = info.IcFamily;
  const uint8_t xOrY = item == 1 ? 0xE7 : 0xE6;
  const int keysInFrame = info.KeysInFrame && item == 1 ? info.keyCount : 0;
  switch (loop_) {
    case FrameLoop::Streamed: return StreamedLoop(xOrY, false, 0);
    case FrameLoop::Streamed11: return StreamedLoop(0xE6, false, 0);
    case FrameLoop::Family13Usb: return StreamedLoop(0xE6, true, keysInFrame);
    case FrameLoop::Chunked:
      // The protocol alone leads here for several families, but only 1, 4 and 5 request item 1
      // with 0xE7.
      return ChunkedLoop(item == 1 && (family == 1 || family == 4 || family == 5) ? 0xE7 : 0xE6, 0);
    case FrameLoop::Chunked11: return ChunkedLoop(0xE6, 0);
    case FrameLoop::Family13I2C: return ChunkedLoop(0xE6, keysInFrame);
    case FrameLoop::MutualSelfUsb:
    case FrameLoop::MutualSelfI2C: return MutualSelfLoop();
    case FrameLoop::BridgeCapture78: return BridgeCapture78Loop();
    case FrameLoop::BridgeCaptureI2C: return BridgeCaptureI2CLoop();
    case FrameLoop::RowByRow: return RowByRowLoop();
    case FrameLoop::TraceLoading: return TraceLoadingLoop();
    case FrameLoop::MicroShort: return MicroShortLoop(false);
    case FrameLoop::MicroShort13: return MicroShortLoop(true);
    case FrameLoop::BridgeMicroShort: return BridgeMicroShortLoop();
  }
  // Reached only by a value outside the enumeration; Start treats it as a failed run.
  return false;
}

// Changes asked for during a frame take effect here, at the boundary: a new mapping never splits a
// frame, and a recording begins with a frame measured from its start. The counters are reset
// because a frame can consist of several passes.
void Acquisition::FrameStart() {
  ApplyMappingChange();
  if (recordRequested_) recording_ = true;
  frameStart_ = session_.Loop().MillisecondClock();
  frameWhole_ = true;
  frameValues_ = frameExpected_ = 0;
}

// After each pass of a frame: what the assembly holds counts towards the frame's values.
void Acquisition::CountFramePart() {
  // Values add up over the passes, and one incomplete pass marks the whole frame as incomplete.
  const FrameAssembly& a = session_.Assembly();
  frameValues_ += a.DistinctValues();
  frameExpected_ += a.ExpectedValues();
  frameWhole_ = frameWhole_ && a.Whole();
}

// The order matters. The time is taken before the keys are fetched, so it covers the passes alone;
// the keys are in the store before references and statistics are computed; and the callback comes
// last, when the frame is complete and recorded.
bool Acquisition::FrameEnd() {
  FrameStore& store = analysis_.Store();
  store.FrameTime = int32_t(session_.Loop().MillisecondClock() - frameStart_);
  if (session_.Info().keyCount != 0 && mode_.keysRead && !FetchKeys()) return false;
  // The first frame has to become the reference before references are updated and statistics are
  // drawn from them.
  if (firstFrame_) analysis_.TakeFirstFrameAsReference();
  analysis_.UpdateReferences();
  const FrameStatistics s = analysis_.ComputeFrameStatistics(choice_.option);
  // A frame that lost values is shown as it stands, but a record holds whole frames only.
  if (recording_ && frameWhole_) {
    if (auto e = recorder_.WriteRecordFrame(analysis_, s, choice_.option)) {
      // A failed write ends the recording, but the acquisition goes on.
      recordRequested_ = recording_ = false;
      if (onRecordError) onRecordError(*e);
    }
  }
  firstFrame_ = false;
  ++frames_;
  if (onFrame) onFrame(frames_, s);
  return true;
}

// Asks for the keys in a separate exchange after the matrix: command, busy wait, then a request
// for width times count plus two bytes, at most 60. A link failure ends the loop, while a short
// answer only marks the frame as incomplete.
bool Acquisition::FetchKeys() {
  const PANEL_INFORMATION& info = session_.Info();
  session_.Put({0xA3, 0x04, 0x00, 0xF3, mode_.keyCode, 0x00, 0xE8});
  if (!(session_.Usb() ? session_.SendReport(8) : session_.AcknowledgedSend())) return false;
  if (!session_.BusyWait()) return false;
  const int width = mode_.keyWide ? 2 : 1;
  const int n = std::min(width * info.keyCount + 2, kChunkUsb);
  session_.Put({0xA3, 0x01, uint8_t(n), 0xE8, 0x00});
  const auto r = session_.RequestAndWait();
  if (!r) return false;
  // Trusts neither number alone: the length the answer states, less two, is limited to the bytes
  // that really follow the six-byte header.
  const int bytes = std::min<int>(int((*r)[3]) - 2, int(r->size()) - 6);
  FrameStore& store = analysis_.Store();
  // Keys are stored one place beyond the last y channel, next to the matrix.
  const int y = std::min<int>(info.yChannels, kMaxChannels) + 1;
  const int keys = std::min<int>(info.keyCount, kMatrixSide - 1);
  // Four wide keys with only 6 bytes delivered give 3 carried: the fourth keeps its earlier value
  // in the store and the frame is not whole. The clamp also covers a negative byte count.
  const int carried = std::clamp(bytes / width, 0, keys);
  frameValues_ += carried;
  frameExpected_ += keys;
  frameWhole_ = frameWhole_ && carried == keys;
  for (int k = 1; k <= info.keyCount && k * width <= bytes && k < kMatrixSide; ++k) {
    const size_t at = size_t(6 + (k - 1) * width);
    int32_t v = width == 2 ? int32_t((*r)[at] | ((*r)[at + 1] << 8)) : int32_t((*r)[at]);
    // Extends the sign from the width received: the 16-bit value 0xFFFE becomes -2.
    if (!mode_.keyUnsigned) v = width == 2 ? int32_t(int16_t(v)) : int32_t(int8_t(v));
    At(store.NodeFrame, k, y) = v;
  }
  return true;
}

// Pulls a frame in requests of at most 32 bytes, two of them overhead, so 70 bytes are asked for
// as 32, 32 and 12. Only the first request starts the read; the others continue it. The data goes
// to the session's assembly, which must be armed by then, and a count of 0 sends nothing.
bool Acquisition::ReadChunks(uint8_t code, int bytes) {
  bool first = true;
  for (int remaining = bytes; remaining > 0;) {
    const int length = std::min(remaining + 2, kChunkI2C);
    if (first) session_.Put({0xA3, 0x01, uint8_t(length), code, 0x00});
    else session_.Put({0xA3, 0x00, uint8_t(length), code});
    first = false;
    if (!session_.RequestAndWait()) return false;
    remaining -= length - 2;
  }
  return true;
}

// One pass: arm the assembly, request, wait (streamed) or pull the chunks.
bool Acquisition::ReadFrame(const FrameLayout& layout, bool usb) {
  // Armed before the first request, so that no part of the answer arrives without a layout to
  // place it in.
  session_.Assembly().Arm(layout);
  // A self pass has one value per channel, a mutual pass one per crossing plus any keys in the
  // frame. A 20 × 14 mutual frame has 280 values, 560 bytes at 16 bits: 19 chunks over I2C, or a
  // 600 ms limit when streamed.
  const int values = layout.self ? layout.x + layout.y : layout.x * layout.y + layout.keys;
  const int bytes = values * (layout.wide ? 2 : 1);
  if (!usb) {
    const bool ok = ReadChunks(layout.code, bytes);
    CountFramePart();
    return ok;
  }
  session_.Put({0xA3, 0x01, uint8_t(std::min(bytes + 2, kChunkUsb)), layout.code});
  if (!session_.SendReport(0)) return false;
  // A frame that does not complete in time is used as it stands (counted as not whole); Stop
  // and an unplug end the wait at once.
  session_.WaitFrame(StreamTimeoutMs(values), [this] { return !running_; });
  session_.Assembly().Disarm();
  CountFramePart();
  // A link fault sets the error and yields false through the comma operator; a timeout alone still
  // returns true.
  return !session_.LinkFault() || (session_.SetError(err::kI2C), false);
}

// Sets the mode anew for each frame, then reads it in one streamed request. Returning false means
// an error, while true means that the loop was stopped.
bool Acquisition::StreamedLoop(uint8_t code, bool busyWait, int keysInFrame) {
  const PANEL_INFORMATION& info = session_.Info();
  while (running_) {
    FrameStart();
    if (!session_.SetDataMode(mode_.code, code)) return false;
    if (busyWait && !session_.BusyWait()) return false;
    if (!ReadFrame({info.SentX(), info.SentY(), code, mode_.wide, false, keysInFrame}, session_.Usb())) return false;
    if (CutByStop()) break;  // Stop cut the frame: nothing of it is shown or recorded
    // The second argument is the number of bits to extend the sign from; 0 leaves the values
    // unsigned.
    session_.Assembly().TakeInto(analysis_.Store(), mode_.signedData ? (mode_.wide ? 16 : 8) : 0);
    if (!FrameEnd()) return false;
  }
  return true;
}

// Like the streamed loop, but it waits until the panel is no longer busy before each read and
// always pulls the data in chunks.
bool Acquisition::ChunkedLoop(uint8_t code, int keysInFrame) {
  const PANEL_INFORMATION& info = session_.Info();
  while (running_) {
    FrameStart();
    if (!session_.SetDataMode(mode_.code, code) || !session_.BusyWait()) return false;
    if (!ReadFrame({info.SentX(), info.SentY(), code, mode_.wide, false, keysInFrame}, false)) return false;
    session_.Assembly().TakeInto(analysis_.Store(), mode_.signedData ? (mode_.wide ? 16 : 8) : 0);
    if (!FrameEnd()) return false;
  }
  return true;
}

// One frame here is two passes, mutual then self, each with its own code, width and sign. Both
// modes are worked out once, since the choice cannot change during a run.
bool Acquisition::MutualSelfLoop() {
  const PANEL_INFORMATION& info = session_.Info();
  const DataMode mutual = ModeFor(false);
  const DataMode self = ModeFor(true);
  const bool usb = session_.Usb();
  while (running_) {
    FrameStart();
    if (!mutual.skip) {
      if (!session_.SetDataMode(mutual.code, 0xE6) || !session_.BusyWait()) return false;
      if (!ReadFrame({info.SentX(), info.SentY(), 0xE6, mutual.wide, false, 0}, usb)) return false;
      if (CutByStop()) break;
      // The mutual values must be copied out now, because the self pass arms the same assembly
      // again.
      session_.Assembly().TakeInto(analysis_.Store(), mutual.signedData ? (mutual.wide ? 16 : 8) : 0);
    }
    if (!self.skip) {
      if (!session_.SetDataMode(self.code, 0xE6) || !session_.BusyWait()) return false;
      if (!ReadFrame({info.SentX(), info.SentY(), 0xE6, self.wide, true, 0}, usb)) return false;
      // Leaves before FrameEnd, so a stop in the second pass also discards the mutual half already
      // taken.
      if (CutByStop()) break;
      session_.Assembly().TakeInto(analysis_.Store(), self.signedData ? (self.wide ? 16 : 8) : 0);
    }
    if (!FrameEnd()) return false;
  }
  return true;
}

// Opens the record and returns an error text, or nothing on success. It only requests recording:
// the next FrameStart switches it on, so the frame in progress is not written.
std::optional<std::string> Acquisition::StartRecording(const std::filesystem::path& folder, const std::tm& localTime,
                                                       const std::string& title) {
  // The header carries this run's panel: nothing is recorded before the loop has been chosen.
  if (!running_ || !shapeReady_) return std::string(kRecordNotRunning);
  RecordHeader h;
  h.title = title;
  h.sensingText = choice_.sensingText;
  h.dataFormatText = choice_.dataFormatText;
  h.dataTypeText = choice_.dataTypeText;
  h.family = session_.Info().IcFamily;
  h.panelX = shape_.x;  // the mapped counts while a mapping is on
  h.panelY = shape_.y;
  h.wide = shape_.wide;
  if (auto e = recorder_.Start(folder, localTime, h)) return e;
  recordRequested_ = true;
  return std::nullopt;
}

// Start calls this on its way out, whether the run failed or not, so no recording outlasts its
// run. It also drops a request that has not yet taken effect.
void Acquisition::StopRecording() {
  recordRequested_ = recording_ = false;
  recorder_.Stop();
}

}  // namespace tavrin::capview2
