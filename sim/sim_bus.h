#pragma once
// The simulated HID bus: devices written from the device's side, a scheduler on the suite's
// clock, and handles that behave like opened HID interfaces.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock/time_source.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::sim {

class SimBus;

// One HID interface on the simulated bus. Handlers run with the bus's device lock held, on
// the writer's thread (OnOutputReport) or the scheduler thread (scheduled work).
class SimDevice : public std::enable_shared_from_this<SimDevice> {
 public:
  explicit SimDevice(HidDeviceInfo info) : info_(std::move(info)) {}
  virtual ~SimDevice() = default;
  const HidDeviceInfo& Info() const { return info_; }
  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }
  bool Unplugged() const { return unplugged_; }

  // A report the host sent (report ID first, full output length).
  virtual void OnOutputReport(std::span<const uint8_t> report) = 0;

  // Whether the device passes touch reports to the host now (device lock held).
  virtual bool ReportsTouches() const { return true; }
  // A report the device sends of its own accord (a touch report), now. Scheduled work only
  // (it runs with the device lock held).
  void SendInput(std::vector<uint8_t> report) { SendAnswer(std::move(report), 0); }

  // Faults: the next n answer reports are never sent. From any thread.
  void DropNextAnswers(int n) { dropAnswers_ += n; }
  // Faults: of the frame reports the device streams from now on, the n after the first `skip`
  // are lost on the way (a host that fell behind). From any thread.
  void LoseFrameReports(int skip, int n) {
    loseSkip_ = skip;
    loseCount_ = n;
  }

  // Whether the device takes this output report now (a busy USB bootloader refuses it).
  virtual bool AcceptsOutput(std::span<const uint8_t>) { return true; }
  // Called when the device joins a bus (device lock held).
  virtual void OnAttachedToBus() {}
  // The same device plugged in again (a new interface object; old handles stay dead).
  virtual std::shared_ptr<SimDevice> Replugged() const { return nullptr; }

 protected:
  // Sends an input report to every reader after delayMs (0: at this instant).
  void SendAnswer(std::vector<uint8_t> report, int delayMs) {
    SendAnswerAfterNs(std::move(report), int64_t(delayMs) * kNsPerMs);
  }
  void SendAnswerAfterNs(std::vector<uint8_t> report, int64_t delayNs);
  // A streamed frame report about to be sent: false when the fault above loses it.
  bool FrameReportGoesOut() {
    if (loseCount_.load() <= 0) return true;
    if (loseSkip_.load() > 0) {
      --loseSkip_;
      return true;
    }
    --loseCount_;
    return false;
  }
  SimBus* Bus() const { return bus_; }

 private:
  friend class SimBus;
  HidDeviceInfo info_;
  std::string name_;
  SimBus* bus_ = nullptr;
  std::atomic<bool> unplugged_{false};
  std::atomic<int> dropAnswers_{0};
  std::atomic<int> loseSkip_{0}, loseCount_{0};
};

class SimBus final : public HidBus {
  friend class SimDevice;
 public:
  explicit SimBus(TimeSource& time);
  ~SimBus() override;

  // Adds a device at the end of the enumeration order; its path becomes "sim-hid-<n>".
  void Add(std::shared_ptr<SimDevice> device);
  std::shared_ptr<SimDevice> Find(const std::string& name);
  // The same with the device lock already held (device code and scheduled work).
  std::shared_ptr<SimDevice> FindLocked(const std::string& name);
  // Runs fn with the device lock held (reaching device state from outside the bus).
  void WithDeviceLock(const std::function<void()>& fn) {
    std::lock_guard lock(deviceMutex_);
    fn();
  }

  std::vector<HidDeviceInfo> Enumerate() override;
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override;

  // Runs fn at the given time (or now if it has passed) on the scheduler thread, with the
  // device lock held. Events at the same time run in the order they were scheduled.
  // Times are the clock's: whole milliseconds, or nanoseconds (NowNs) where a delay must be
  // kept to the microsecond on real time.
  void ScheduleAt(int64_t atMs, std::function<void()> fn) { ScheduleAtNs(atMs * kNsPerMs, std::move(fn)); }
  void ScheduleAtNs(int64_t atNs, std::function<void()> fn);
  void ScheduleAfter(int64_t delayMs, std::function<void()> fn) {
    ScheduleAtNs(time_.NowNs() + delayMs * kNsPerMs, std::move(fn));
  }
  // A run of events a device spaces itself (reports streamed at its own pace): step i runs
  // offsetsNs[i] after the first step's time, and a step that runs late moves every later one
  // by as much, as a device that was held up keeps its spacing rather than sending what it
  // owes in one burst. On virtual time nothing runs late: the times are exactly the offsets.
  void SchedulePaced(int64_t firstAtNs, std::vector<int64_t> offsetsNs, std::function<void(size_t step)> fn);
  // Pulls the device out: gone from enumeration, writes fail, readers see Disconnected.
  void Unplug(SimDevice& device);
  void UnplugAt(const std::string& name, int64_t atMs);
  // Re-enumeration: the device goes away now and `next` appears in its place in the
  // enumeration order after delayMs. Device lock held (device code) or not (tests): both work.
  void Replace(SimDevice& old, std::shared_ptr<SimDevice> next, int64_t delayMs);
  // Every controller-carrying device on the bus now (for dumps).
  std::vector<std::shared_ptr<SimDevice>> Devices();

  TimeSource& Time() { return time_; }
  TimeSource* Clock() override { return &time_; }
  // Delivers an input report to every open readable handle of the device, now. From any
  // thread that does not hold the device lock (device code uses SendAnswer).
  void DeliverInput(SimDevice& device, const std::vector<uint8_t>& report);

  // Relaying a handle's input reports (one of this bus's, opened readable) to a peer:
  // `direct` is offered each report as it is delivered, on the delivering thread with the device
  // lock held, whenever nothing of the handle's is queued or on its way; it must not block, and
  // returns false when it could not send the report whole (the report is then queued). The
  // relaying thread takes queued reports with TakeForRelay and says RelayDone once each is out,
  // so that a report never overtakes an earlier one. Returns like Read without a limit.
  void SetRelay(HidHandle& handle, std::function<bool(const std::vector<uint8_t>&)> direct);
  HidReadStatus TakeForRelay(HidHandle& handle, std::span<uint8_t> buf, size_t* got);
  void RelayDone(HidHandle& handle);

  // Like a HID driver's input buffer, each handle keeps at most this many unread reports; when
  // it is full the oldest is dropped and counted.
  static constexpr size_t kInputQueueDepth = 64;
  uint64_t DroppedInputs();

 private:
  class Handle;
  struct Event {
    int64_t at;
    uint64_t seq;
    std::function<void()> fn;
  };
  void RunScheduler();
  void DeliverInputLocked(SimDevice& device, const std::vector<uint8_t>& report);
  int64_t NextEventTimeLocked() const;

  TimeSource& time_;
  std::mutex deviceMutex_;  // device state and the handle lists
  std::vector<std::shared_ptr<SimDevice>> devices_;
  std::map<SimDevice*, std::vector<Handle*>> handles_;
  // Guarded by time_'s lock.
  std::multimap<std::pair<int64_t, uint64_t>, std::function<void()>> events_;  // by (ns, order)
  uint64_t nextSeq_ = 0;
  uint64_t droppedInputs_ = 0;
  bool stop_ = false;
  std::thread scheduler_;
};

}  // namespace tavrin::sim
