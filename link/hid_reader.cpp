#include "link/hid_reader.h"

#include <cstdio>

#include "link/commands.h"

namespace tavrin::link {

namespace {
constexpr int kErrorPauseMs = 10;
constexpr uint8_t kAckCompleted = 0xAD;     // the bridge's second acknowledgement (handshake)
constexpr uint8_t kTouchAnswerCode = 0x10;  // a TP answer that carries touches
}  // namespace

// Lines on their way to the window, shared with the hand-over posted to the loop thread (which
// may run after the reader is gone).
struct THidthread::Lines {
  Lines(EventLoop& loop, UiSink& ui) : loop(loop), ui(ui) {}
  EventLoop& loop;
  UiSink& ui;
  // Guarded by the clock's lock.
  std::deque<Pending> queue;
  bool handOverPosted = false;
  uint64_t dropped = 0;

  // Reader thread.
  void Push(Pending p, const std::shared_ptr<Lines>& self) {
    bool post = false;
    loop.Time().Mutate([&] {
      if (queue.size() >= kMaxQueuedLines) {
        queue.pop_front();
        ++dropped;
      }
      queue.push_back(std::move(p));
      post = !handOverPosted;
      handOverPosted = true;
    });
    if (post) loop.Post([self] { self->Deliver(); });
  }
  // Loop thread: everything queued so far, in one go.
  void Deliver() {
    std::deque<Pending> batch;
    uint64_t lost = 0;
    loop.Time().Test([&] {
      batch.swap(queue);
      lost = dropped;
      dropped = 0;
      handOverPosted = false;
      return true;
    });
    if (lost > 0) {
      ui.AppendLine("[" + std::to_string(lost) + " lines dropped: the window could not keep up]",
                    TextColor::Red);
    }
    for (auto& p : batch) {
      if (p.bold) {
        ui.AppendBoldLine(p.text, p.color);
      } else {
        ui.AppendLine(p.text, p.color);
      }
    }
  }
};

THidthread::THidthread(HidLink& link, ConsumerFlags& flags, ReceiveSwitches& switches,
                       ReportDecoders& decoders, bool teamMember)
    : link_(link),
      flags_(flags),
      switches_(switches),
      decoders_(decoders),
      teamMember_(teamMember),
      lines_(std::make_shared<Lines>(link.Loop(), link.Ui())) {}

THidthread::~THidthread() { Stop(); }

bool THidthread::Start() {
  if (reader_) return true;
  auto handle = link_.TakeReadHandle();
  if (!handle) return false;
  reports_ = 0;
  vanished_ = false;
  reader_ = std::make_unique<HidReaderThread>(
      link_.Loop(), std::move(handle), "Hidthread",
      [this](HidHandle& h, ParticipantThread& self) { Execute(h, self); });
  return true;
}

void THidthread::Stop() {
  if (!reader_) return;
  reader_->Stop();
  reader_.reset();
  lines_->Deliver();  // what the reader left on its way
}

void THidthread::Execute(HidHandle& handle, ParticipantThread& self) {
  Pending pending;
  while (!self.StopRequested()) {
    const uint64_t before = reports_.load();
    const bool goOn = ReadAndDispatch(handle, self, pending);
    // Only after a read that brought a report: the refresh answers that report with a request.
    if (flags_.CapViewActive && reports_.load() != before) link_.Loop().Synchronize([this] { decoders_.RefreshCapView(); });
    if (!pending.text.empty()) Hand(pending);
    if (!goOn) return;
  }
}

void THidthread::Hand(Pending& pending) {
  lines_->Push(std::move(pending), lines_);
  pending = Pending{};
}

// An answer to a request, by its kind: a TP-command answer (other than one carrying touches),
// an acknowledgement, a bridge answer or the bridge's I2C error.
bool THidthread::IsAnswer(const Report& r) {
  switch (r[1]) {
    case cls::kTpTransfer: return r[2] != kTouchAnswerCode;
    case cls::kAck:
    case kAckCompleted:
    case cls::kBridgeGet:
    case cls::kBridgeSet:
    case cls::kI2CError: return true;
    default: return false;
  }
}

bool THidthread::ReadAndDispatch(HidHandle& handle, ParticipantThread& self, Pending& pending) {
  Report r{};
  size_t got = 0;
  const size_t length = std::min<size_t>(link_.InputReportLength, kReportSize);
  const HidReadStatus status = handle.Read(std::span<uint8_t>(r.data(), length), -1, &got);
  if (status == HidReadStatus::Disconnected) {
    // The device is gone: wait, without reading, until the disconnect flow stops the reader.
    link_.Loop().Time().Mutate([&] { vanished_ = true; });
    link_.Loop().Time().WaitUntil([&] { return self.StopRequested(); }, kNoDeadline);
    return false;
  }
  if (status == HidReadStatus::Closed) return false;
  if (status == HidReadStatus::Error) {
    // A failed read is not reported; a short pause keeps a lasting fault from spinning.
    link_.Loop().Time().WaitUntilNs([&] { return self.StopRequested(); },
                                    link_.Loop().Time().DeadlineAfterNs(kErrorPauseMs));
  }
  if (status == HidReadStatus::Ok) {
    ++reports_;
    // During a bootloader procedure the input slot holds the answer being waited for: only an
    // answer may replace it, never a touch the bridge reports meanwhile (a finger on the panel:
    // its raw reports, a touch-key report, a TP answer carrying touches).
    if (!flags_.BootloaderActive || !link_.BridgeMode || IsAnswer(r)) link_.StoreInput(r);
    if (!flags_.CloseRequested) {
      const uint8_t k = r[1];
      if (k == cls::kI2CError) {
        link_.SetLinkFault(true);
        if (!(link_.BridgeMode && flags_.ProbeState <= 1)) {
          pending.text = kI2CErrorLine;
          if (teamMember_) {
            char detail[16];
            std::snprintf(detail, sizeof(detail), "0x%02X%02X%02X%02X", r[4], r[5], r[6], r[7]);
            pending.text += detail;
          }
          pending.color = TextColor::Red;
        }
      } else if (k != cls::kAck) {
        bool printedRaw = false;
        if (switches_.visible && (switches_.rawData || flags_.PrintNextAnswerRaw)) {
          // Decoded once for its effects (drawing, state); the raw line is what is shown.
          DecodeReport(r, pending);
          pending = Pending{};
          if (flags_.PrintAnswers) {
            pending.text = PrintRaw(r, switches_.hex,
                                    switches_.interfaceItem == kInterfaceClockItem,
                                    switches_.maxPoints);
          }
          printedRaw = true;
        }
        if (flags_.BootloaderActive) {
          decoders_.Bootloader(r);
        } else if (printedRaw) {
          // Not decoded a second time: its text would replace the raw line that was asked for.
        } else if (flags_.CapViewActive) {
          if (flags_.PrintAnswers) DecodeReport(r, pending);
        } else if (!switches_.rawData) {
          DecodeReport(r, pending);
        }
        flags_.PrintNextAnswerRaw = false;
      }
    }
  }
  if (flags_.CloseRequested) {
    flags_.CloseRequested = false;
    return false;
  }
  return true;
}

void THidthread::DecodeReport(const Report& r, Pending& pending) {
  const uint8_t k = r[1];
  auto raw = [&] {
    if (!flags_.PrintAnswers) return;
    pending.text = PrintRaw(r, switches_.hex, switches_.interfaceItem == kInterfaceClockItem,
                            switches_.maxPoints);
    pending.color = TextColor::Black;
  };
  auto touch = [&](bool bridgeLayout) {
    const bool changed = decoders_.DecodeTouch(r, bridgeLayout);
    if (flags_.PrintAnswers && (changed || !switches_.printChange) && !switches_.rawData) {
      const Printed p = decoders_.PrintTouch();
      pending.text = p.text;
      pending.color = p.color;
      pending.bold = p.bold;
    }
    if (flags_.DrawingActive && changed) decoders_.DrawTouch();
  };
  if (!link_.BridgeMode && k <= 0x49) {
    touch(false);
    return;
  }
  switch (k) {
    case 0x00:
    case 0x03:
      touch(true);
      break;
    case cls::kTouchKey:
      if (auto t = decoders_.DecodeTouchKey(r)) {
        pending.text = t->text;
        pending.color = t->color;
        pending.bold = t->bold;
      } else {
        raw();
      }
      break;
    case cls::kBridgeGet: {
      BridgeAnswer a = DecodeBridgeGetAnswer(r);
      if (a.version) link_.SetBridgeVersion(*a.version);
      if (a.hardwareVersion) link_.SetBridgeHardwareVersion(*a.hardwareVersion);
      if (a.text.empty()) {
        raw();
      } else {
        pending.text = a.text;
        pending.color = TextColor::Purple;
      }
      break;
    }
    case cls::kTpTransfer:
      // During the bridge's slave search the probe reads the echo itself.
      if (link_.BridgeMode && flags_.ProbeState <= 1) break;
      if (auto t = decoders_.DecodeTpAnswer(r)) {
        pending.text = t->text;
        pending.color = t->color;
        pending.bold = t->bold;
      } else {
        raw();
      }
      break;
    default:
      raw();
      break;
  }
}

}  // namespace tavrin::link
