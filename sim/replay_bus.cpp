/*
 * Plays a recorded trace back as a HID bus: the program must send the recorded requests, and the
 * recorded input reports come back at their recorded distances. ParseTrace turns the text into
 * sessions of devices and events, and ReplayBus indexes one session's requests, enumerations and
 * opens. Each Write is compared with the next recorded request; a match schedules the inputs up to
 * the following request, and a mismatch stops the replay and makes the devices vanish. The bus
 * state is guarded by the scheduler's device lock, the handles' queues and flags by the clock's.
 * CheckReplay plays the program's part from the trace itself.
 */
#include "sim/replay_bus.h"

#include <algorithm>
#include <deque>
#include <charconv>
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>

#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "sim/sim_bus.h"

namespace tavrin::sim {

namespace {

// The words are views into the line, so the text must outlive them. A carriage return counts as a
// separator, so traces with CRLF line ends parse the same.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> w;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) w.push_back(line.substr(i, j - i));
    i = j;
  }
  return w;
}

// The whole word must be the number: "12x", an empty word and a value too large for T all fail,
// and so does "0x12" in base 16, since from_chars takes no prefix. After a failure out may have
// been changed.
template <typename T>
bool Number(std::string_view s, T& out, int base = 10) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

// The character after the key must be '=', so key "in" takes "in=64" and gives "64" but refuses
// "input=64". An empty value, as in "in=", still counts as found.
bool Field(std::string_view word, std::string_view key, std::string_view* value) {
  if (word.size() < key.size() + 1 || word.substr(0, key.size()) != key || word[key.size()] != '=') return false;
  *value = word.substr(key.size() + 1);
  return true;
}

// Cuts the first six characters, the length of "0 OUT ", from the trace line, so it depends on the
// layout TraceLine writes.
std::string Hex(const std::vector<uint8_t>& bytes) { return TraceLine(0, true, bytes).substr(6); }

}  // namespace

// The first mistake ends the parse with nullopt and its line number. Empty text is no mistake: it
// gives an empty list, which the caller must handle.
std::optional<std::vector<TraceSession>> ParseTrace(std::string_view text, std::string* error) {
  std::vector<TraceSession> sessions;
  int current = -1;        // the device of the report lines
  int currentHandle = -1;  // and their handle
  size_t lineNo = 0;
  auto fail = [&](const std::string& why) -> std::optional<std::vector<TraceSession>> {
    if (error) *error = "line " + std::to_string(lineNo) + ": " + why;
    return std::nullopt;
  };
  // A trace that starts without a "tavrin-trace" line gets its session here, at the first line
  // that needs one.
  auto session = [&]() -> TraceSession& {
    if (sessions.empty()) {
      sessions.emplace_back();
      sessions.back().firstLine = lineNo;
    }
    return sessions.back();
  };
  constexpr size_t kMaxDevices = 256;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++lineNo;
    const auto w = Words(line);
    if (w.empty()) continue;
    // The sign must stand alone as a word: "#device" is not a header line and fails further down
    // as a bad report.
    if (w[0] == "#") {
      if (w.size() < 2) continue;  // a bare comment
      const std::string_view what = w[1];
      if (what == "tavrin-trace") {
        sessions.emplace_back();
        sessions.back().firstLine = lineNo;
        // Reports of a new session must not fall to the device or handle the previous session last
        // used.
        current = currentHandle = -1;
      } else if (what == "device") {
        int n = 0;
        // Eleven words: the sign, "device", the number and eight key=value fields in fixed order.
        // IDs and usages are hexadecimal, the two report lengths decimal.
        if (w.size() < 11 || !Number(w[2], n) || n < 0 || size_t(n) >= kMaxDevices) return fail("a bad device line");
        HidDeviceInfo d;
        std::string_view v;
        if (!Field(w[3], "vid", &v) || !Number(v, d.vendorId, 16) || !Field(w[4], "pid", &v) ||
            !Number(v, d.productId, 16) || !Field(w[5], "page", &v) || !Number(v, d.usagePage, 16) ||
            !Field(w[6], "usage", &v) || !Number(v, d.usage, 16) || !Field(w[7], "in", &v) ||
            !Number(v, d.inputReportLength) || !Field(w[8], "out", &v) || !Number(v, d.outputReportLength) ||
            d.inputReportLength > 4096 || d.outputReportLength > 4096)
          return fail("a bad device line");
        if (!Field(w[9], "path", &v)) return fail("a device line without its path");
        d.path = UntraceText(std::string(v));
        if (!Field(w[10], "product", &v)) return fail("a device line without its product");
        d.product = ToUtf16(UntraceText(std::string(v)));
        auto& devices = session().devices;
        // Devices must be numbered 0, 1, 2 and so on in file order, because the number is later
        // used directly as an index into this list.
        if (size_t(n) != devices.size()) return fail("device " + std::to_string(n) + " out of order");
        devices.push_back(std::move(d));
      } else if (what == "enumerate" || what == "open" || what == "close") {
        TraceEvent e;
        e.line = lineNo;
        if (w.size() < 3 || !Number(w[2], e.ms)) return fail("a bad " + std::string(what) + " line");
        auto& s = session();
        // Checking each number here is what lets the bus index its devices by event without
        // testing again.
        auto known = [&](std::string_view word, int& n) {
          return Number(word, n) && n >= 0 && size_t(n) < s.devices.size();
        };
        if (what == "enumerate") {
          e.kind = TraceEvent::Kind::Enumerate;
          for (size_t i = 3; i < w.size(); ++i) {
            int n = 0;
            if (!known(w[i], n)) return fail("an enumeration of an unknown device");
            e.found.push_back(n);
          }
        } else {
          e.kind = what == "open" ? TraceEvent::Kind::Open : TraceEvent::Kind::Close;
          if (w.size() < 4 || !known(w[3], e.device)) return fail("an unknown device");
          if (e.kind == TraceEvent::Kind::Open) {
            if (w.size() < 5) return fail("an open line without its access");
            if (w[4] == "r") e.access = HidAccess::Read;
            else if (w[4] == "w") e.access = HidAccess::Write;
            else if (w[4] == "rw") e.access = HidAccess::ReadWrite;
            else return fail("an open line with an unknown access");
            if (w.size() >= 6 && !Number(w[5], e.handle)) return fail("an open line with a bad handle");
            // Report lines carry no device of their own: they belong to the device and handle
            // opened last, until an "on" line names others.
            current = e.device;
            currentHandle = e.handle;
          } else if (w.size() >= 5 && !Number(w[4], e.handle)) {
            return fail("a close line with a bad handle");
          }
        }
        s.events.push_back(std::move(e));
      } else if (what == "on") {
        int n = 0;
        if (w.size() < 3 || !Number(w[2], n) || n < 0 || size_t(n) >= session().devices.size())
          return fail("reports of an unknown device");
        current = n;
        // An "on" line without a handle leaves -1, which Deliver takes as any readable handle of
        // the device.
        currentHandle = -1;
        if (w.size() >= 4 && !Number(w[3], currentHandle)) return fail("reports of a bad handle");
      }
      // Other "#" lines are comments.
      continue;
    }
    TraceEvent e;
    e.line = lineNo;
    if (w.size() < 3 || !Number(w[0], e.ms) || (w[1] != "OUT" && w[1] != "IN"))
      return fail("neither a report nor a header line");
    e.kind = w[1] == "OUT" ? TraceEvent::Kind::Out : TraceEvent::Kind::In;
    if (w.size() - 2 > 4096) return fail("a report longer than any HID report");
    for (size_t i = 2; i < w.size(); ++i) {
      uint8_t b = 0;
      // Number alone would also accept a single digit, so the length is tested first. "25" gives
      // 0x25, while "5" and "025" are refused.
      if (w[i].size() != 2 || !Number(w[i], b, 16)) return fail("a report byte that is not two hex digits");
      e.bytes.push_back(b);
    }
    auto& s = session();
    // Reports with no "open" or "on" line before them go to device 0.
    if (current < 0) {
      if (s.devices.empty()) return fail("a report before any device line");
      current = 0;
    }
    e.device = current;
    e.handle = currentHandle;
    s.events.push_back(std::move(e));
  }
  return sessions;
}

// Requests are matched in one sequence over all devices, so a program that swaps two requests to
// different devices stops the replay as surely as one that changes a byte.
class ReplayBus final : public HidBus {
 public:
  explicit ReplayBus(TraceSession session);
  // Scheduled deliveries capture this object. Members are destroyed in reverse order, so without
  // the reset the session and the handle list would be gone before the scheduler that still uses
  // them.
  ~ReplayBus() override { scheduler_.reset(); }

  std::vector<HidDeviceInfo> Enumerate() override;
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override;
  TimeSource* Clock() override { return &clock_; }

 private:
  class Handle;
  // Device lock held.
  // The time the matched request was sent at in the recording, on the replay's clock.
  int64_t Written(Handle& h, const std::vector<uint8_t>& sent);
  void Stop(const std::string& why);
  // The input reports after event `from` up to the next request, each at its recorded distance
  // from that event, which takes place at `at` (at the latest of now and its recorded time).
  void ScheduleInputsAfter(size_t from);
  // With a first event at 5000 ms, one recorded at 5120 ms falls at 120 on the replay's clock.
  int64_t OnReplayClock(const TraceEvent& e) const { return e.ms - base_; }
  void Deliver(const TraceEvent& e);

  VirtualTimeSource clock_;
  VirtualTimeSource::Participant self_;
  // Only its scheduler and its lock: the recorded input reports run at their times under it.
  std::unique_ptr<SimBus> scheduler_;
  TraceSession session_;
  std::vector<size_t> outs_;           // event indices of the output reports
  std::vector<size_t> enumerations_;
  std::vector<std::vector<int>> recordedOpens_;  // per device: the recorded handles in open order
  // Guarded by the scheduler's device lock.
  size_t nextOut_ = 0, enumerated_ = 0;
  bool anchoredStart_ = false, stopped_ = false;
  std::vector<int> opened_;           // per device: opens so far
  std::vector<int> lastFound_;        // what the last enumeration returned
  int64_t base_ = 0;                  // the recorded time the replay's clock starts from
  std::vector<Handle*> handles_;      // open handles
};

class ReplayBus::Handle final : public HidHandle {
 public:
  Handle(ReplayBus& bus, int device, int recorded, HidAccess access)
      : bus_(bus), device_(device), recorded_(recorded), access_(access), info_(bus.session_.devices[size_t(device)]) {}
  // The bus keeps plain pointers to open handles; leaving the list under the device lock keeps
  // Deliver and Stop from reaching a destroyed one.
  ~Handle() override {
    bus_.scheduler_->WithDeviceLock([&] {
      auto& list = bus_.handles_;
      list.erase(std::remove(list.begin(), list.end(), this), list.end());
    });
  }
  bool Write(std::span<const uint8_t> report) override {
    // A report refused here, for its access or its length, does not use up a recorded request, so
    // the replay can go on.
    if (access_ == HidAccess::Read || report.size() != info_.outputReportLength) return false;
    if (bus_.clock_.Test([&] { return cancelled_ || gone_; })) return false;
    const std::vector<uint8_t> sent(report.begin(), report.end());
    bool ok = true;
    int64_t recordedAt = 0;
    // The lock is released before the sleep below, because the deliveries that fall due meanwhile
    // read state it guards.
    bus_.scheduler_->WithDeviceLock([&] {
      recordedAt = bus_.Written(*this, sent);
      ok = !bus_.stopped_;
    });
    // The request leaves when the recorded one did: a program that was slower when it was
    // recorded (its own work took time) is slower here too, so what it reads lines up.
    if (ok && recordedAt > bus_.clock_.NowMs()) bus_.clock_.SleepUntil(recordedAt);
    return ok;
  }
  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    *got = 0;
    if (access_ == HidAccess::Write) return HidReadStatus::Error;
    TimeSource& time = bus_.clock_;
    // A negative timeout waits without a deadline, until a report, a cancel or the end of the
    // replay.
    const int64_t deadline = timeoutMs < 0 ? kNoDeadline : time.DeadlineAfterNs(timeoutMs);
    HidReadStatus status = HidReadStatus::Timeout;
    time.WaitUntilNs([&] { return cancelled_ || gone_ || !queue_.empty(); }, deadline);
    time.Mutate([&] {
      // The order decides: a cancelled handle reports Closed even with reports waiting, while a
      // vanished device still hands out its queued reports before Disconnected. A report longer
      // than the buffer is cut and its rest is lost with the pop.
      if (cancelled_) {
        status = HidReadStatus::Closed;
      } else if (!queue_.empty()) {
        *got = std::min(queue_.front().size(), buf.size());
        std::copy_n(queue_.front().begin(), *got, buf.begin());
        queue_.pop_front();
        status = HidReadStatus::Ok;
      } else if (gone_) {
        status = HidReadStatus::Disconnected;
      }
    });
    return status;
  }
  bool StillAttached() override { return !bus_.clock_.Test([&] { return gone_; }); }
  void Cancel() override {
    bus_.clock_.Mutate([&] { cancelled_ = true; });
  }
  const HidDeviceInfo& Info() const override { return info_; }

  int Device() const { return device_; }
  int Recorded() const { return recorded_; }
  bool Readable() const { return access_ != HidAccess::Write; }
  // Inside the clock's Mutate.
  void PushLocked(const std::vector<uint8_t>& r) {
    // A full queue drops its oldest report to make room, so a program that reads too slowly loses
    // the earliest ones.
    if (queue_.size() >= SimBus::kInputQueueDepth) queue_.pop_front();
    queue_.push_back(r);
  }
  void GoneLocked() { gone_ = true; }

 private:
  ReplayBus& bus_;
  int device_, recorded_;
  HidAccess access_;
  HidDeviceInfo info_;
  std::deque<std::vector<uint8_t>> queue_;
  bool cancelled_ = false, gone_ = false;
};

ReplayBus::ReplayBus(TraceSession session) : self_(clock_, "main"), session_(std::move(session)) {
  scheduler_ = std::make_unique<SimBus>(clock_);
  if (!session_.events.empty()) base_ = session_.events.front().ms;
  recordedOpens_.resize(session_.devices.size());
  opened_.assign(session_.devices.size(), 0);
  for (size_t i = 0; i < session_.events.size(); ++i) {
    const auto& e = session_.events[i];
    if (e.kind == TraceEvent::Kind::Out) outs_.push_back(i);
    if (e.kind == TraceEvent::Kind::Enumerate) enumerations_.push_back(i);
    if (e.kind == TraceEvent::Kind::Open) recordedOpens_[size_t(e.device)].push_back(e.handle);
  }
}

std::vector<HidDeviceInfo> ReplayBus::Enumerate() {
  std::vector<HidDeviceInfo> out;
  scheduler_->WithDeviceLock([&] {
    if (stopped_) return;
    // A trace without enumeration lines shows all its devices. lastFound_ then stays empty and
    // Open searches by device number alone.
    if (enumerations_.empty()) {
      out = session_.devices;
      return;
    }
    // Calls past the recorded ones repeat the last result: with two recorded enumerations, the
    // third call returns the second one again.
    const size_t k = std::min(enumerated_, enumerations_.size() - 1);
    ++enumerated_;
    lastFound_ = session_.events[enumerations_[k]].found;
    for (int n : lastFound_) out.push_back(session_.devices[size_t(n)]);
  });
  return out;
}

std::unique_ptr<HidHandle> ReplayBus::Open(const std::string& path, HidAccess access) {
  std::unique_ptr<Handle> h;
  scheduler_->WithDeviceLock([&] {
    if (stopped_) return;
    // A path names the device the last enumeration found there (a device that re-enumerated
    // may come back under the same path as another device).
    std::vector<size_t> order;
    // The devices found last come first, then all of them as a fallback. A device listed twice
    // does no harm, since the first match returns.
    for (int n : lastFound_) order.push_back(size_t(n));
    for (size_t d = 0; d < session_.devices.size(); ++d) order.push_back(d);
    for (size_t d : order) {
      if (session_.devices[d].path != path) continue;
      // The k-th open of a device stands for the k-th recorded one.
      const size_t k = size_t(opened_[d]++);
      // An open beyond the recorded ones gets -2, which equals no recorded handle number: such a
      // handle receives just the reports that name no handle.
      const int recorded = k < recordedOpens_[d].size() ? recordedOpens_[d][k] : -2;
      h = std::make_unique<Handle>(*this, int(d), recorded, access);
      handles_.push_back(h.get());
      if (!anchoredStart_) {
        // Input reports recorded before the first request play from the first open on.
        anchoredStart_ = true;
        // The search ends at the first request. If an open is found before it, the inputs between
        // that open and the first request are scheduled, whichever device the program opens first.
        for (size_t i = 0; i < session_.events.size() && session_.events[i].kind != TraceEvent::Kind::Out; ++i)
          if (session_.events[i].kind == TraceEvent::Kind::Open) {
            ScheduleInputsAfter(i);
            break;
          }
      }
      return;
    }
  });
  return h;
}

// Returns the recorded send time, which Write then waits for. On a mismatch it returns 0 and
// leaves stopped_ set, and Write fails without waiting.
int64_t ReplayBus::Written(Handle& h, const std::vector<uint8_t>& sent) {
  if (stopped_) return 0;
  if (nextOut_ >= outs_.size()) {
    Stop("replay: the program sent\n  " + Hex(sent) + "\nafter the trace's last request");
    return 0;
  }
  const TraceEvent& want = session_.events[outs_[nextOut_]];
  if (want.device != h.Device() || want.bytes != sent) {
    const bool other = want.device != h.Device();
    Stop("replay: request " + std::to_string(nextOut_ + 1) + " of " + std::to_string(outs_.size()) + " (trace line " +
         std::to_string(want.line) + ") differs\n  trace:   " + Hex(want.bytes) +
         (other ? " (device " + std::to_string(want.device) + ")" : std::string()) + "\n  program: " + Hex(sent) +
         (other ? " (device " + std::to_string(h.Device()) + ")" : std::string()));
    return 0;
  }
  // The inputs are scheduled before Write sleeps, so they are in place when the clock moves on.
  // The index advances after a match alone.
  ScheduleInputsAfter(outs_[nextOut_]);
  ++nextOut_;
  return OnReplayClock(want);
}

// The first reason is the one printed; later calls return at once. Open handles are marked gone,
// and from then on Enumerate and Open come back empty.
void ReplayBus::Stop(const std::string& why) {
  if (stopped_) return;
  stopped_ = true;
  std::cerr << why << "\nreplay: stopped here; the devices are gone\n";
  clock_.Mutate([&] {
    for (Handle* h : handles_) h->GoneLocked();
  });
}

void ReplayBus::ScheduleInputsAfter(size_t from) {
  const TraceEvent& anchor = session_.events[from];
  // With a request recorded at 100 and its answer at 130, a program that sends at 150 gets the
  // answer at 180; one that sends at 40 gets it at 130.
  const int64_t at = std::max(clock_.NowMs(), OnReplayClock(anchor));
  for (size_t i = from + 1; i < session_.events.size(); ++i) {
    const TraceEvent& e = session_.events[i];
    if (e.kind == TraceEvent::Kind::Out) break;
    if (e.kind != TraceEvent::Kind::In) continue;
    // Time stamps that run backwards give no delay instead of a negative one, and a gap counts for
    // 24 hours at most.
    const int64_t delay = std::clamp<int64_t>(e.ms - anchor.ms, 0, int64_t(24) * 3600 * 1000);
    scheduler_->ScheduleAt(at + delay, [this, i] { Deliver(session_.events[i]); });
  }
}

// The recorded report goes to the handle that read it (every readable handle of the device
// when the trace does not name handles).
void ReplayBus::Deliver(const TraceEvent& e) {
  // Deliveries scheduled before a stop still fall due; they must not fill the queues of devices
  // that are gone.
  if (stopped_) return;
  clock_.Mutate([&] {
    for (Handle* h : handles_)
      if (h->Device() == e.device && h->Readable() && (e.handle < 0 || h->Recorded() == e.handle)) h->PushLocked(e.bytes);
  });
}

HidBusChoice MakeReplayBus(const std::string& argument) {
  HidBusChoice choice;
  std::string file = argument;
  size_t which = 1;
  // "run.txt@2" plays the second session of run.txt. When what follows the last '@' is not a
  // number of at least 1, as in "run@home" or "run@0", the whole argument is the file name.
  if (const size_t at = argument.rfind('@'); at != std::string::npos) {
    size_t n = 0;
    if (Number(std::string_view(argument).substr(at + 1), n) && n >= 1) {
      file = argument.substr(0, at);
      which = n;
    }
  }
  std::string text;
  const FileState state = ReadRegularFile(file, &text, size_t(512) << 20);
  if (state != FileState::Read) {
    choice.error = "cannot read the trace " + file +
                   (state == FileState::Missing   ? ": no such file"
                    : state == FileState::Refused ? ": not a readable regular file"
                                                  : ": larger than 512 MiB");
    return choice;
  }
  std::string error;
  auto sessions = ParseTrace(text, &error);
  if (!sessions) {
    choice.error = file + ": " + error;
    return choice;
  }
  // An empty file parses to no sessions and is refused here, even for the default first session.
  if (sessions->size() < which) {
    choice.error = file + " has " + std::to_string(sessions->size()) + " session(s), not " + std::to_string(which);
    return choice;
  }
  if ((*sessions)[which - 1].devices.empty()) {
    choice.error = file + ": the session describes no device (record it again: the trace needs its header lines)";
    return choice;
  }
  choice.bus = std::make_unique<ReplayBus>(std::move((*sessions)[which - 1]));
  return choice;
}

void RegisterReplayBackend() {
  RegisterHidBackend("replay:", [](const std::string& argument) { return MakeReplayBus(argument); });
}

// Returns an empty text when the session replays as recorded, otherwise the first difference. The
// bus gets its own copy of the session.
std::string CheckReplay(const TraceSession& session) {
  ReplayBus bus(session);
  TimeSource& time = *bus.Clock();
  const int64_t base = session.events.empty() ? 0 : session.events.front().ms;
  struct Open {
    int device;
    int recorded;
    HidAccess access;
    std::unique_ptr<HidHandle> handle;
  };
  // Declared after the bus so that the handles are destroyed first: their destructors still call
  // into it.
  std::vector<Open> open;
  auto where = [](const TraceEvent& e) { return "trace line " + std::to_string(e.line) + ": "; };
  // The handle a report line names, or else the first open handle of its device that can do it.
  auto find = [&](const TraceEvent& e, bool write) -> HidHandle* {
    HidHandle* any = nullptr;
    for (auto& o : open) {
      if (o.device != e.device || o.access == (write ? HidAccess::Read : HidAccess::Write)) continue;
      if (o.recorded == e.handle && e.handle >= 0) return o.handle.get();
      if (!any) any = o.handle.get();
    }
    // A report that names its handle gets no substitute: if that handle is not open, the caller
    // reports the trace line. The first fitting handle serves just for lines without a number.
    return e.handle >= 0 ? nullptr : any;
  };
  for (const TraceEvent& e : session.events) {
    const int64_t at = e.ms - base;
    // Waits for the event's recorded time, so that opens, requests and reads happen at the same
    // distances as in the recording.
    if (at > time.NowMs()) time.SleepUntil(at);
    switch (e.kind) {
      case TraceEvent::Kind::Enumerate: {
        std::vector<std::string> want, got;
        for (int n : e.found) want.push_back(session.devices[size_t(n)].path);
        for (const auto& d : bus.Enumerate()) got.push_back(d.path);
        if (want != got) return where(e) + "the enumeration differs";
        break;
      }
      case TraceEvent::Kind::Open: {
        auto h = bus.Open(session.devices[size_t(e.device)].path, e.access);
        if (!h) return where(e) + "device " + std::to_string(e.device) + " does not open";
        open.push_back({e.device, e.handle, e.access, std::move(h)});
        break;
      }
      case TraceEvent::Kind::Close: {
        // Without a handle number the device's earliest open handle is closed. A close that
        // matches no open handle is passed over without an error.
        for (auto it = open.begin(); it != open.end(); ++it)
          if (it->device == e.device && (e.handle < 0 || it->recorded == e.handle)) {
            open.erase(it);
            break;
          }
        break;
      }
      case TraceEvent::Kind::Out: {
        HidHandle* h = find(e, true);
        if (!h) return where(e) + "a request with no handle open to write it";
        if (!h->Write(e.bytes)) return where(e) + "the request was refused";
        break;
      }
      case TraceEvent::Kind::In: {
        HidHandle* h = find(e, false);
        if (!h) return where(e) + "an input report with no handle open to read it";
        // The buffer is larger than most recorded reports need, so a replayed report that is too
        // long shows up as a difference instead of being cut to fit.
        std::vector<uint8_t> buf(std::max<size_t>(e.bytes.size(), 4096));
        size_t got = 0;
        if (h->Read(buf, 5000, &got) != HidReadStatus::Ok)
          return where(e) + "the input report " + Hex(e.bytes) + " did not come";
        buf.resize(got);
        if (buf != e.bytes) return where(e) + "the input report differs\n  trace:  " + Hex(e.bytes) + "\n  replay: " + Hex(buf);
        break;
      }
    }
  }
  return {};
}

}  // namespace tavrin::sim
