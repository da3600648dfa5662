// The frame loops whose frames the bridge captures on its own (kernel classes 7 and 8, and
// newer protocols behind the bridge), and the row-by-row loop of older protocols.

#include <algorithm>

#include "capview2/acquisition.h"

namespace tavrin::capview2 {

namespace {
constexpr int kCaptureLimitBytes = 2048;  // the bridge's capture buffer
constexpr int kRowCap = 60;
}  // namespace

void Acquisition::ApplyMappingChange() {
  if (!mappingChanged_) return;
  mappingChanged_ = false;
  mapping_ = pendingMapping_;
  const PANEL_INFORMATION& info = session_.Info();
  shape_.x = mapping_ ? mapping_->mx : info.xChannels;
  shape_.y = mapping_ ? mapping_->my : info.yChannels;
  analysis_.ChangeArea(shape_.x, shape_.y);
}

// The captured frame into the store: as captured, or rearranged by the mapping (node (c, r) of
// the mapped panel = capture[table[c][r]], capture index x + y·X, 0-based).
void Acquisition::TakeCapture() {
  FrameAssembly& a = session_.Assembly();
  FrameStore& store = analysis_.Store();
  if (!mapping_) {
    // Each frame folds into the per-node extremes (the reference takes the first frame at
    // frame end).
    a.TakeInto(store, 0);
    analysis_.FoldNodeExtremes();
    return;
  }
  a.CopyNodes(captured_);
  const int X = session_.Info().xChannels;
  for (int c = 0; c < mapping_->mx; ++c)
    for (int r = 0; r < mapping_->my; ++r) {
      const uint32_t index = mapping_->At(c, r);
      At(store.NodeFrame, c + 1, r + 1) = X > 0 ? At(captured_, int(index % uint32_t(X)) + 1, int(index / uint32_t(X)) + 1) : 0;
    }
  // Mapped or not, a capture folds each frame into the per-node extremes of what is shown.
  analysis_.FoldNodeExtremes();
}

// The frame the bridge captures after its request: complete within ms, or 0xF4 (0xF0 after an
// I2C error); then taken into the store (mapped when a mapping is on). Stop ends the wait at once
// without a frame.
Acquisition::Capture Acquisition::AwaitCapture(bool sent, int ms) {
  const bool complete = sent && session_.WaitFrame(ms, [this] { return !running_; });
  session_.ReaderPlaces(false);
  if (!complete) {
    if (sent && !running_ && !session_.LinkFault()) return Capture::Stopped;
    session_.SetError(session_.LinkFault() ? err::kI2C : err::kWrongData);
    return Capture::Failed;
  }
  CountFramePart();
  TakeCapture();
  return Capture::Frame;
}

// [A7 code d X Y 00 k 00 o 00 b e m v]: the set-up (0xF3) and the per-frame capture (0xE2).
bool Acquisition::CaptureReport(uint8_t code, uint8_t third) {
  const PANEL_INFORMATION& info = session_.Info();
  const int item = choice_.sensingItem;
  // The bridge captures the whole panel, as wide as the controller names it.
  session_.Put({0xA7, code, third, uint8_t(info.SentX()), uint8_t(info.SentY()), 0x00, info.KernelId, 0x00,
                uint8_t(choice_.rxOvlp), 0x00, uint8_t(choice_.baseLineCali), uint8_t(item == 1 ? 15 : 0),
                uint8_t(choice_.mmf), info.driveByte});
  return code == 0xF3 ? session_.CaptureSetUp() : session_.SendReport(0);
}

bool Acquisition::BridgeCapture78Loop() {
  PANEL_INFORMATION& info = session_.Info();
  if (choice_.sensingItem == 1) {
    session_.Put({0xA3, 0x01, 0x01, 0xDF, 0x00});
    const auto r = session_.RequestAndWait();
    if (!r) return false;
    info.driveByte = (*r)[4] == 0xFF ? 2 : (*r)[4];
  } else {
    info.driveByte = 0;
  }
  auto reset = [&] {
    session_.Put({0xA7, 0x00, 0x00, 0x00, 0x00});
    return session_.SendReport(8);
  };
  if (!reset()) return false;
  session_.Loop().PumpWait(10);
  // "Open Test" (item 1) is always single-drive: its side panel offers no other.
  const uint8_t drive = choice_.singleDrive || choice_.sensingItem == 1 ? 2 : 3;
  if (!CaptureReport(0xF3, drive)) return false;
  bool ok = true;
  FrameLayout layout{info.SentX(), info.SentY(), 0xE6, true, false, 0, true};
  while (ok && running_) {
    FrameStart();
    session_.Assembly().Arm(layout);
    session_.ReaderPlaces(true);
    const bool sent = CaptureReport(0xE2, drive);
    const Capture c = AwaitCapture(sent, info.yChannels * 50 + 50);
    if (c != Capture::Frame) {
      ok = c == Capture::Stopped;
      break;
    }
    ok = FrameEnd();
  }
  reset();
  return ok;
}

bool Acquisition::BridgeCaptureI2CLoop() {
  const PANEL_INFORMATION& info = session_.Info();
  const int item = choice_.sensingItem;
  const int fast = item == 1 ? info.yChannels : info.xChannels;
  const int slow = item == 1 ? info.xChannels : info.yChannels;
  // The frame must fit the bridge's buffer with two header bytes per 30 values.
  if ((2 * ((fast + 29) / 30) + fast) * slow > kCaptureLimitBytes) return ChunkedLoop(item == 1 ? 0xE7 : 0xE6, 0);
  const uint8_t code = item == 1 ? 0xE7 : 0xE6;
  session_.Put({0xA7, 0x00, 0x00, 0x00, 0x00});
  if (!session_.SendReport(8)) return false;
  session_.Loop().PumpWait(10);
  bool ok = true;
  while (ok && running_) {
    FrameStart();
    // Bytes 6 and 12 keep what the report held before.
    Report& out = session_.OutputReport;
    out[1] = 0xA7;
    out[2] = code;
    out[3] = mode_.code;
    out[4] = uint8_t(fast);
    out[5] = uint8_t(slow);
    out[7] = info.KernelId;
    out[8] = 0x00;
    out[9] = uint8_t(choice_.rxOvlp);
    out[10] = 0x00;
    out[11] = uint8_t(choice_.baseLineCali);
    out[13] = uint8_t(choice_.mmf);
    session_.Assembly().Arm({info.SentX(), info.SentY(), code, false, false, 0});
    session_.ReaderPlaces(true);
    const bool sent = session_.SendReport(0);
    const Capture c = AwaitCapture(sent, slow * 50 + 50);
    if (c != Capture::Frame) {
      ok = c == Capture::Stopped;
      break;
    }
    ok = FrameEnd();
  }
  session_.Put({0xA7, 0x00, 0x00, 0x00, 0x00});
  session_.SendReport(8);
  return ok;
}

bool Acquisition::RowByRowLoop() {
  const PANEL_INFORMATION& info = session_.Info();
  const int item = choice_.sensingItem;
  const uint8_t code = item == 1 ? 0xE3 : 0xE2;
  const uint32_t v = info.ProtocolVersion;
  if (!Meets(v, threshold::kNewProtocol)) {
    session_.Put({0xA3, 0x02, 0x00, 0xEF, code});
    if (!(session_.Usb() ? session_.SendReport(8) : session_.AcknowledgedSend())) return false;
    if (!Meets(v, threshold::kBusyCheck)) session_.Loop().PumpWait(90);
    if (!session_.BusyWait()) return false;
  }
  if (!session_.SetDataMode(mode_.code, code)) return false;
  const int extra = info.IcFamily == 1 ? 1 : 0;
  const int rows = (item == 1 ? info.xChannels : info.yChannels) + extra;
  const int length = item == 1 ? info.yChannels : info.xChannels;
  // The area includes family 1's extra row.
  FrameLayout layout{info.xChannels + (item == 1 ? extra : 0), info.yChannels + (item == 1 ? 0 : extra), code, false,
                     false, 0};
  FrameAssembly& a = session_.Assembly();
  const int maxBytes = !session_.Usb() && Meets(v, threshold::kNewerProtocol) ? 30 : 58;
  while (running_) {
    FrameStart();
    a.Arm(layout);
    for (int r = 0; r < rows && running_; ++r) {
      for (int remaining = length; remaining > 0;) {
        const int n = std::min(remaining + 2, kRowCap);
        session_.Put({0xA3, 0x01, uint8_t(n), code, 0x00});
        const auto answer = session_.RequestAndWait();
        if (!answer) return false;
        // A row other than the one asked for is dropped; the loop goes on.
        if (a.PlaceRow(*answer, r, maxBytes) == FrameAssembly::RowResult::WrongRow) session_.SetError(err::kWrongData);
        remaining -= n - 2;
      }
    }
    CountFramePart();
    if (CutByStop()) break;
    a.TakeInto(analysis_.Store(), 0);
    if (!FrameEnd()) return false;
  }
  return true;
}

}  // namespace tavrin::capview2
