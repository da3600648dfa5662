/*
 * Runs a simulated HID bus: host writes go straight into device code, device reports land in
 * per-handle queues, and one scheduler thread plays timed events. The device mutex covers devices,
 * handle lists and handlers; the time source's lock covers queues and events. Where both are
 * needed the device mutex comes first, so nothing inside Mutate may take it. A report goes from
 * SendAnswerAfterNs, at once or through an event, to DeliverInputLocked, which offers it to an
 * idle relay or queues it for Read.
 */
#include "sim/sim_bus.h"

#include <algorithm>
#include <deque>
#include <optional>

namespace tavrin::sim {

class SimBus::Handle final : public HidHandle {
 public:
  Handle(SimBus& bus, std::shared_ptr<SimDevice> device, HidAccess access)
      : bus_(bus), device_(std::move(device)), access_(access) {}
  ~Handle() override {
    // Delivery uses raw Handle pointers under the device lock, even after leaving Mutate, so
    // unregistering under the same lock keeps it from reaching a destroyed handle.
    std::lock_guard lock(bus_.deviceMutex_);
    auto& list = bus_.handles_[device_.get()];
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
  }

  bool Write(std::span<const uint8_t> report) override {
    if (access_ == HidAccess::Read) return false;
    if (bus_.time_.Test([&] { return cancelled_; })) return false;
    std::lock_guard lock(bus_.deviceMutex_);
    if (device_->Unplugged() || report.size() != device_->Info().outputReportLength) return false;
    if (!device_->AcceptsOutput(report)) return false;
    device_->OnOutputReport(report);
    return true;
  }

  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    return ReadQueued(buf, timeoutMs, got, false);
  }

  // relay: a report taken is on its way to a peer until RelayDone.
  HidReadStatus ReadQueued(std::span<uint8_t> buf, int timeoutMs, size_t* got, bool relay) {
    *got = 0;
    if (access_ == HidAccess::Write) return HidReadStatus::Error;
    TimeSource& time = bus_.time_;
    const int64_t deadline = timeoutMs < 0 ? kNoDeadline : time.DeadlineAfterNs(timeoutMs);
    HidReadStatus status = HidReadStatus::Timeout;
    time.WaitUntilNs([&] { return cancelled_ || !queue_.empty() || device_->Unplugged(); },
                   deadline);
    time.Mutate([&] {
      // Cancellation wins over everything, and queued reports win over an unplug: a reader drains
      // what arrived before the device went and sees Disconnected after that. With none of the
      // three, Timeout stands.
      if (cancelled_) {
        status = HidReadStatus::Closed;
      } else if (!queue_.empty()) {
        auto& r = queue_.front();
        *got = std::min(r.size(), buf.size());
        std::copy_n(r.begin(), *got, buf.begin());
        queue_.pop_front();
        // Set in the same Mutate as the pop; otherwise a delivery in between would find the queue
        // empty and send a newer report ahead of this one.
        relaying_ = relay;
        status = HidReadStatus::Ok;
      } else if (device_->Unplugged()) {
        status = HidReadStatus::Disconnected;
      }
    });
    return status;
  }

  bool StillAttached() override { return !device_->Unplugged(); }
  void Cancel() override {
    bus_.time_.Mutate([&] { cancelled_ = true; });
  }
  const HidDeviceInfo& Info() const override { return device_->Info(); }

  bool Readable() const { return access_ != HidAccess::Write; }
  // A report may go to the relay at once: none is queued or on its way. Inside time_.Mutate.
  bool RelayIdleLocked() const { return relay_ && queue_.empty() && !relaying_; }
  void RelayDoneLocked() { relaying_ = false; }

  std::function<bool(const std::vector<uint8_t>&)> relay_;  // guarded by the device lock
  // Called inside time_.Mutate. False when the oldest report had to make room.
  bool PushLocked(const std::vector<uint8_t>& report) {
    bool dropped = false;
    if (queue_.size() >= kInputQueueDepth) {
      queue_.pop_front();
      dropped = true;
    }
    queue_.push_back(report);
    return !dropped;
  }

 private:
  SimBus& bus_;
  std::shared_ptr<SimDevice> device_;
  HidAccess access_;
  std::deque<std::vector<uint8_t>> queue_;  // guarded by the time source's lock
  bool relaying_ = false;                   // likewise
  bool cancelled_ = false;
};

void SimDevice::SendAnswerAfterNs(std::vector<uint8_t> report, int64_t delayNs) {
  // A failed exchange reloads left, so concurrent senders each use up one drop and this loop never
  // takes the count below zero.
  for (int left = dropAnswers_.load(); left > 0;) {
    if (dropAnswers_.compare_exchange_weak(left, left - 1)) return;
  }
  SimBus* bus = bus_;
  if (!bus) return;
  // Immediate delivery relies on the caller holding the device lock; this path does not take it.
  if (delayNs <= 0) {
    bus->DeliverInputLocked(*this, report);
    return;
  }
  // The device may be replaced (re-enumerated) before the answer is due: keep it alive; an
  // unplugged device delivers nothing.
  bus->ScheduleAtNs(bus->Time().NowNs() + delayNs, [bus, self = shared_from_this(), r = std::move(report)] {
    bus->DeliverInputLocked(*self, r);
  });
}

SimBus::SimBus(TimeSource& time) : time_(time) {
  scheduler_ = time_.StartThread([this] { RunScheduler(); });
}

SimBus::~SimBus() {
  time_.Mutate([&] { stop_ = true; });
  scheduler_.join();
}

void SimBus::Add(std::shared_ptr<SimDevice> device) {
  std::lock_guard lock(deviceMutex_);
  device->bus_ = this;
  // Numbered by position: the first device gets sim-hid-0. Slots are replaced but not removed, so
  // a number is not handed out twice.
  device->info_.path = "sim-hid-" + std::to_string(devices_.size());
  if (device->name_.empty()) device->name_ = device->info_.path;
  devices_.push_back(device);
  device->OnAttachedToBus();
}

std::vector<std::shared_ptr<SimDevice>> SimBus::Devices() {
  std::lock_guard lock(deviceMutex_);
  return devices_;
}

void SimBus::Replace(SimDevice& old, std::shared_ptr<SimDevice> next, int64_t delayMs) {
  Unplug(old);
  SimDevice* oldPtr = &old;
  ScheduleAfter(delayMs, [this, oldPtr, next] {
    for (size_t i = 0; i < devices_.size(); ++i) {
      // The old pointer is followed only after it matches a listed device, which the list keeps
      // alive; if the slot was already taken over, nothing happens.
      if (devices_[i].get() != oldPtr) continue;
      next->bus_ = this;
      // Path and name are copied before the slot is overwritten, since that may release the old
      // device.
      next->info_.path = oldPtr->info_.path;
      next->name_ = oldPtr->name_;
      devices_[i] = next;
      next->OnAttachedToBus();
      return;
    }
  });
}

std::shared_ptr<SimDevice> SimBus::Find(const std::string& name) {
  std::lock_guard lock(deviceMutex_);
  return FindLocked(name);
}

std::shared_ptr<SimDevice> SimBus::FindLocked(const std::string& name) {
  for (auto& d : devices_) {
    if (d->Name() == name) return d;
  }
  return nullptr;
}

std::vector<HidDeviceInfo> SimBus::Enumerate() {
  std::lock_guard lock(deviceMutex_);
  std::vector<HidDeviceInfo> out;
  for (auto& d : devices_) {
    if (!d->Unplugged()) out.push_back(d->Info());
  }
  return out;
}

std::unique_ptr<HidHandle> SimBus::Open(const std::string& path, HidAccess access) {
  std::lock_guard lock(deviceMutex_);
  for (auto& d : devices_) {
    if (d->Info().path == path && !d->Unplugged()) {
      auto h = std::make_unique<Handle>(*this, d, access);
      handles_[d.get()].push_back(h.get());
      return h;
    }
  }
  return nullptr;
}

void SimBus::DeliverInput(SimDevice& device, const std::vector<uint8_t>& report) {
  std::lock_guard lock(deviceMutex_);
  DeliverInputLocked(device, report);
}

void SimBus::DeliverInputLocked(SimDevice& device, const std::vector<uint8_t>& report) {
  if (device.Unplugged()) return;
  auto it = handles_.find(&device);
  if (it == handles_.end()) return;
  // Idle relays are collected here and called after Mutate ends, so a callback does not run under
  // the time source's lock.
  std::vector<Handle*> direct;
  time_.Mutate([&] {
    for (Handle* h : it->second) {
      if (!h->Readable()) continue;
      if (h->RelayIdleLocked()) {
        direct.push_back(h);
      } else if (!h->PushLocked(report)) {
        ++droppedInputs_;
      }
    }
  });
  // Nothing else queues for these handles while the device lock is held, so a report sent
  // here cannot overtake one in the queue.
  for (Handle* h : direct) {
    if (h->relay_(report)) continue;
    time_.Mutate([&] {
      if (!h->PushLocked(report)) ++droppedInputs_;
    });
  }
}

void SimBus::SetRelay(HidHandle& handle, std::function<bool(const std::vector<uint8_t>&)> direct) {
  std::lock_guard lock(deviceMutex_);
  if (auto* h = dynamic_cast<Handle*>(&handle)) h->relay_ = std::move(direct);
}

HidReadStatus SimBus::TakeForRelay(HidHandle& handle, std::span<uint8_t> buf, size_t* got) {
  auto* h = dynamic_cast<Handle*>(&handle);
  return h ? h->ReadQueued(buf, -1, got, true) : handle.Read(buf, -1, got);
}

void SimBus::RelayDone(HidHandle& handle) {
  if (auto* h = dynamic_cast<Handle*>(&handle)) time_.Mutate([&] { h->RelayDoneLocked(); });
}

uint64_t SimBus::DroppedInputs() {
  uint64_t n = 0;
  time_.Test([&] {
    n = droppedInputs_;
    return true;
  });
  return n;
}

void SimBus::Unplug(SimDevice& device) {
  time_.Mutate([&] { device.unplugged_ = true; });
}

void SimBus::UnplugAt(const std::string& name, int64_t atMs) {
  auto d = Find(name);
  if (!d) return;
  // Holds the device found now, so if it is replaced before atMs the successor stays plugged in.
  ScheduleAt(atMs, [this, d] { Unplug(*d); });
}

void SimBus::ScheduleAtNs(int64_t atNs, std::function<void()> fn) {
  time_.Mutate([&] { events_.emplace(std::make_pair(atNs, nextSeq_++), std::move(fn)); });
}

void SimBus::SchedulePaced(int64_t firstAtNs, std::vector<int64_t> offsetsNs, std::function<void(size_t)> fn) {
  if (offsetsNs.empty()) return;
  struct Run {
    SimBus* bus;
    int64_t baseNs;
    std::vector<int64_t> offsets;
    std::function<void(size_t)> fn;
  };
  // Braces evaluate left to right, so offsetsNs[0] is read before the vector is moved. The base is
  // time zero of the offsets: a first time of 5000 with offsets 100, 300 gives 4900.
  auto run = std::make_shared<Run>(Run{this, firstAtNs - offsetsNs[0], std::move(offsetsNs), std::move(fn)});
  // Each step schedules the next from its own time, carrying its lateness along.
  auto step = std::make_shared<std::function<void(size_t)>>();
  *step = [run, weak = std::weak_ptr<std::function<void(size_t)>>(step)](size_t i) {
    // Offsets 0, 1000, 2000 from 5000: if step 1, due at 6000, runs at 6300, the base moves from
    // 5000 to 5300 and step 2 is due at 7300, not 7000. The base moves before fn runs, so time
    // spent in fn can only show up as lateness of the next step.
    const int64_t due = run->baseNs + run->offsets[i];
    run->baseNs += std::max<int64_t>(0, run->bus->time_.NowNs() - due);
    run->fn(i);
    if (i + 1 >= run->offsets.size()) return;
    // The step refers to itself weakly, as a strong reference would form a cycle and never be
    // freed; the queued event carries the strong one, so lock succeeds while the step runs.
    if (auto next = weak.lock()) {
      run->bus->ScheduleAtNs(run->baseNs + run->offsets[i + 1], [next, i] { (*next)(i + 1); });
    }
  };
  ScheduleAtNs(firstAtNs, [step] { (*step)(0); });
}

int64_t SimBus::NextEventTimeLocked() const {
  return events_.empty() ? kNoDeadline : events_.begin()->first.first;
}

void SimBus::RunScheduler() {
  for (;;) {
    int64_t next = kNoDeadline;
    time_.Mutate([&] { next = NextEventTimeLocked(); });
    // Wake when stopping, when the next event is due, or when an earlier event arrives.
    time_.WaitUntilNs(
        [&] { return stop_ || NextEventTimeLocked() != next; }, next, WaitKind::Device);
    const int64_t now = time_.NowNs();
    std::function<void()> fn;
    bool stop = false;
    time_.Mutate([&] {
      stop = stop_;
      // Takes one event per pass; others due at the same time follow on the next passes, where the
      // wait ends at once.
      if (!events_.empty() && events_.begin()->first.first <= now) {
        fn = std::move(events_.begin()->second);
        events_.erase(events_.begin());
      }
    });
    // Stopping wins: an event just taken out is discarded unrun, as are those still queued.
    if (stop) return;
    if (fn) {
      // Run after Mutate has ended, since handlers schedule and deliver through Mutate themselves.
      std::lock_guard lock(deviceMutex_);
      fn();
    }
  }
}

}  // namespace tavrin::sim
