#include "platform/hid/sim_client_bus.h"

#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <thread>

#include "platform/clock/time_source.h"
#include "platform/hid/sim_wire.h"

namespace tavrin {

namespace {

using simwire::Frame;
using simwire::Reader;
using simwire::Type;
using simwire::Writer;

// How long a write looks for its answer while yielding before it sleeps on it.
constexpr int64_t kWriteYieldNs = 300'000;

class SimClientHandle final : public HidHandle {
 public:
  SimClientHandle(int fd, HidDeviceInfo info, int limitMs)
      : fd_(fd), info_(std::move(info)), limitMs_(limitMs) {
    receiver_ = std::thread([this] { Receive(); });
  }
  ~SimClientHandle() override {
    ::shutdown(fd_, SHUT_RDWR);
    receiver_.join();
    ::close(fd_);
  }

  bool Write(std::span<const uint8_t> report) override {
    std::lock_guard request(requestMutex_);
    bool gone = false;
    uint32_t id = 0;
    time_.Mutate([&] {
      gone = detached_ || cancelled_;
      id = ++lastRequest_;
      writeResult_.reset();
    });
    if (gone) return false;
    if (!simwire::SendFrame(fd_, Writer(Type::Write).U32(id).Bytes(report).Finish())) return false;
    bool ok = false;
    // The answer usually comes within a fraction of a millisecond: it is looked for while this
    // thread yields (no sleep to wake up from, which would add its own delay to every write of a
    // paced procedure), then waited for.
    const int64_t yieldUntil = time_.NowNs() + kWriteYieldNs;
    bool answered = false;
    while (!answered && time_.NowNs() < yieldUntil) {
      answered = time_.Test([&] { return writeResult_.has_value() || detached_; });
      if (!answered) std::this_thread::yield();
    }
    time_.WaitUntilNs([&] { return writeResult_.has_value() || detached_; },
                      time_.DeadlineAfterNs(limitMs_));
    time_.Mutate([&] { ok = writeResult_.value_or(false); });
    return ok;
  }

  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    *got = 0;
    HidReadStatus status = HidReadStatus::Timeout;
    const int64_t deadline = timeoutMs < 0 ? kNoDeadline : time_.DeadlineAfterNs(timeoutMs);
    time_.WaitUntilNs([&] { return !inputs_.empty() || detached_ || cancelled_; }, deadline);
    time_.Mutate([&] {
      if (cancelled_) {
        status = HidReadStatus::Closed;
      } else if (!inputs_.empty()) {
        auto& r = inputs_.front();
        *got = std::min(r.size(), buf.size());
        std::copy_n(r.begin(), *got, buf.begin());
        inputs_.pop_front();
        status = HidReadStatus::Ok;
      } else if (detached_) {
        status = HidReadStatus::Disconnected;
      }
    });
    return status;
  }

  bool StillAttached() override {
    std::lock_guard request(requestMutex_);
    bool gone = false;
    uint32_t id = 0;
    time_.Mutate([&] {
      gone = detached_;
      id = ++lastRequest_;
      attachedResult_.reset();
    });
    if (gone) return false;
    if (!simwire::SendFrame(fd_, Writer(Type::Attached).U32(id).Finish())) return false;
    time_.WaitUntilNs([&] { return attachedResult_.has_value() || detached_; },
                      time_.DeadlineAfterNs(limitMs_));
    bool attached = false;
    time_.Mutate([&] { attached = attachedResult_.value_or(false) && !detached_; });
    return attached;
  }

  void Cancel() override {
    time_.Mutate([&] { cancelled_ = true; });
  }
  const HidDeviceInfo& Info() const override { return info_; }

 private:
  void Receive() {
    for (;;) {
      std::optional<Frame> f = simwire::ReceiveFrame(fd_);
      if (!f) break;
      Reader r(f->payload);
      switch (f->type) {
        case Type::Input: {
          auto bytes = r.Bytes();
          if (r.Ok()) {
            time_.Mutate([&] {
              if (inputs_.size() >= kSimClientInputDepth) inputs_.pop_front();
              inputs_.push_back(std::move(bytes));
            });
          }
          break;
        }
        case Type::WriteResult:
        case Type::AttachedResult: {
          const uint32_t id = r.U32();
          const bool ok = r.U8() != 0;
          if (!r.Ok()) break;
          // Only the answer to the request being waited for counts.
          time_.Mutate([&] {
            if (id != lastRequest_) return;
            (f->type == Type::WriteResult ? writeResult_ : attachedResult_) = ok;
          });
          break;
        }
        case Type::Detached:
          time_.Mutate([&] { detached_ = true; });
          break;
        default:
          break;
      }
    }
    time_.Mutate([&] { detached_ = true; });  // the server went away
  }

  int fd_;
  HidDeviceInfo info_;
  int limitMs_;
  RealTimeSource time_;  // its lock guards everything below
  std::mutex requestMutex_;
  std::deque<std::vector<uint8_t>> inputs_;
  uint32_t lastRequest_ = 0;
  std::optional<bool> writeResult_;
  std::optional<bool> attachedResult_;
  bool detached_ = false;
  bool cancelled_ = false;
  std::thread receiver_;
};

class SimClientBus final : public HidBus {
 public:
  SimClientBus(std::string socketPath, int limitMs)
      : socketPath_(std::move(socketPath)), limitMs_(limitMs) {}

  std::vector<HidDeviceInfo> Enumerate() override {
    std::vector<HidDeviceInfo> out;
    int fd = ConnectToServer();
    if (fd < 0) return out;
    problem_ = "tavrin-devsim at " + socketPath_ + " did not answer";
    if (simwire::SendFrame(fd, Writer(Type::Enumerate).Finish())) {
      auto f = simwire::ReceiveFrame(fd);
      if (f && f->type == Type::DeviceList) {
        problem_.clear();
        Reader r(f->payload);
        uint32_t n = r.U32();
        for (uint32_t i = 0; i < n && r.Ok(); ++i) {
          HidDeviceInfo d = r.Device();
          if (r.Ok()) out.push_back(std::move(d));
        }
      }
    }
    ::close(fd);
    return out;
  }

  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override {
    int fd = ConnectToServer();
    if (fd < 0) return nullptr;
    if (simwire::SendFrame(fd, Writer(Type::Open).U8(uint8_t(access)).Str(path).Finish())) {
      auto f = simwire::ReceiveFrame(fd);
      if (f && f->type == Type::OpenResult) {
        Reader r(f->payload);
        if (r.U8() != 0) {
          HidDeviceInfo info = r.Device();
          if (r.Ok()) {
            // From now on the server speaks when the device does: reads wait without limit.
            simwire::SetSocketTimeouts(fd, limitMs_, 0);
            return std::make_unique<SimClientHandle>(fd, std::move(info), limitMs_);
          }
        }
      }
    }
    ::close(fd);
    return nullptr;
  }

  std::string Problem() override { return problem_; }

 private:
  // A connection with every request limited in time, to a server that runs as this user.
  int ConnectToServer() {
    int fd = simwire::Connect(socketPath_, limitMs_);
    if (fd < 0) {
      problem_ = "cannot reach tavrin-devsim at " + socketPath_ + " (not running, or too busy)";
      return -1;
    }
    if (!simwire::PeerIsSameUser(fd)) {
      ::close(fd);
      problem_ = "tavrin-devsim at " + socketPath_ + " runs as another user; it is not used";
      return -1;
    }
    problem_.clear();
    simwire::SetSocketTimeouts(fd, limitMs_, limitMs_);
    return fd;
  }

  std::string socketPath_;
  int limitMs_;
  std::string problem_;
};

}  // namespace

std::unique_ptr<HidBus> MakeSimClientBus(const std::string& socketPath, int answerLimitMs) {
  return std::make_unique<SimClientBus>(socketPath, answerLimitMs);
}

}  // namespace tavrin
