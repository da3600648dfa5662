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

constexpr int kAnswerTimeoutMs = 3000;  // a server that does not answer a request by then is gone

using simwire::Frame;
using simwire::Reader;
using simwire::Type;
using simwire::Writer;

class SimClientHandle final : public HidHandle {
 public:
  SimClientHandle(int fd, HidDeviceInfo info) : fd_(fd), info_(std::move(info)) {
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
    time_.Mutate([&] {
      gone = detached_ || cancelled_;
      writeResult_.reset();
    });
    if (gone) return false;
    if (!simwire::SendFrame(fd_, Writer(Type::Write).Bytes(report).Finish())) return false;
    bool ok = false;
    time_.WaitUntil([&] { return writeResult_.has_value() || detached_; },
                    time_.NowMs() + kAnswerTimeoutMs);
    time_.Mutate([&] { ok = writeResult_.value_or(false); });
    return ok;
  }

  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    *got = 0;
    HidReadStatus status = HidReadStatus::Timeout;
    const int64_t deadline = timeoutMs < 0 ? kNoDeadline : time_.NowMs() + timeoutMs;
    time_.WaitUntil([&] { return !inputs_.empty() || detached_ || cancelled_; }, deadline);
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
    time_.Mutate([&] {
      gone = detached_;
      attachedResult_.reset();
    });
    if (gone) return false;
    if (!simwire::SendFrame(fd_, Writer(Type::Attached).Finish())) return false;
    time_.WaitUntil([&] { return attachedResult_.has_value() || detached_; },
                    time_.NowMs() + kAnswerTimeoutMs);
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
          if (r.Ok()) time_.Mutate([&] { inputs_.push_back(std::move(bytes)); });
          break;
        }
        case Type::WriteResult: {
          bool ok = r.U8() != 0;
          time_.Mutate([&] { writeResult_ = ok; });
          break;
        }
        case Type::AttachedResult: {
          bool ok = r.U8() != 0;
          time_.Mutate([&] { attachedResult_ = ok; });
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
  RealTimeSource time_;  // its lock guards everything below
  std::mutex requestMutex_;
  std::deque<std::vector<uint8_t>> inputs_;
  std::optional<bool> writeResult_;
  std::optional<bool> attachedResult_;
  bool detached_ = false;
  bool cancelled_ = false;
  std::thread receiver_;
};

class SimClientBus final : public HidBus {
 public:
  explicit SimClientBus(std::string socketPath) : socketPath_(std::move(socketPath)) {}

  std::vector<HidDeviceInfo> Enumerate() override {
    std::vector<HidDeviceInfo> out;
    int fd = simwire::Connect(socketPath_);
    if (fd < 0) return out;
    if (simwire::SendFrame(fd, Writer(Type::Enumerate).Finish())) {
      auto f = simwire::ReceiveFrame(fd);
      if (f && f->type == Type::DeviceList) {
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
    int fd = simwire::Connect(socketPath_);
    if (fd < 0) return nullptr;
    if (simwire::SendFrame(fd, Writer(Type::Open).U8(uint8_t(access)).Str(path).Finish())) {
      auto f = simwire::ReceiveFrame(fd);
      if (f && f->type == Type::OpenResult) {
        Reader r(f->payload);
        if (r.U8() != 0) {
          HidDeviceInfo info = r.Device();
          if (r.Ok()) return std::make_unique<SimClientHandle>(fd, std::move(info));
        }
      }
    }
    ::close(fd);
    return nullptr;
  }

 private:
  std::string socketPath_;
};

}  // namespace

std::unique_ptr<HidBus> MakeSimClientBus(const std::string& socketPath) {
  return std::make_unique<SimClientBus>(socketPath);
}

}  // namespace tavrin
