#include "platform/hid/sim_client_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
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

// While a thread waits on the connection (for an answer or an input report) it reads the socket
// itself, sleeping in poll: the server's frame then wakes that one thread, which is as quick as a
// round trip between two processes gets (another thread asleep on the socket would be woken too,
// and hand the frame over with a wake-up of its own). The receiving thread of a readable handle
// takes over when nobody has waited for this long, so that input reports the program does not ask
// for are still taken off the socket (the oldest dropped, as a device's input queue does).
constexpr int64_t kReceiverIdleNs = 20 * kNsPerMs;
constexpr int64_t kNsPerS = 1000 * kNsPerMs;

class SimClientHandle final : public HidHandle {
 public:
  SimClientHandle(int fd, HidDeviceInfo info, HidAccess access, int limitMs)
      : fd_(fd), info_(std::move(info)), limitMs_(limitMs), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // Only a readable handle is sent anything unasked (input reports, the device going away);
    // on a write-only one every frame answers a request.
    if (access != HidAccess::Write) receiver_ = std::thread([this] { Receive(); });
  }
  ~SimClientHandle() override {
    time_.Mutate([&] { stopping_ = true; });
    Signal();
    ::shutdown(fd_, SHUT_RDWR);
    if (receiver_.joinable()) receiver_.join();
    if (wake_ >= 0) ::close(wake_);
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
    WaitOnSocket([&] { return writeResult_.has_value() || detached_; }, time_.DeadlineAfterNs(limitMs_));
    bool ok = false;
    time_.Mutate([&] { ok = writeResult_.value_or(false); });
    return ok;
  }

  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    *got = 0;
    HidReadStatus status = HidReadStatus::Timeout;
    const int64_t deadline = timeoutMs < 0 ? kNoDeadline : time_.DeadlineAfterNs(timeoutMs);
    WaitOnSocket([&] { return !inputs_.empty() || detached_ || cancelled_; }, deadline, true);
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
    WaitOnSocket([&] { return attachedResult_.has_value() || detached_; }, time_.DeadlineAfterNs(limitMs_));
    bool attached = false;
    time_.Mutate([&] { attached = attachedResult_.value_or(false) && !detached_; });
    return attached;
  }

  void Cancel() override {
    time_.Mutate([&] { cancelled_ = true; });
    Signal();  // wakes whoever sleeps on the socket; never read back, so it stays readable
  }
  const HidDeviceInfo& Info() const override { return info_; }

 private:
  // Takes frames off the socket until pred (which looks at state they change) holds or the
  // deadline passes, or (for a read) the handle is cancelled; true when pred holds.
  bool WaitOnSocket(const std::function<bool()>& pred, int64_t deadlineNs, bool endsOnCancel = false) {
    time_.Mutate([&] { ++waiting_; });
    bool result = false;
    for (;;) {
      TakeArrived();
      if (time_.Test(pred)) {
        result = true;
        break;
      }
      const int64_t now = time_.NowNs();
      if (deadlineNs != kNoDeadline && now >= deadlineNs) break;
      pollfd in[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      timespec left{};
      if (deadlineNs != kNoDeadline) left = {time_t((deadlineNs - now) / kNsPerS), long((deadlineNs - now) % kNsPerS)};
      if (::ppoll(in, endsOnCancel && wake_ >= 0 ? 2 : 1, deadlineNs == kNoDeadline ? nullptr : &left, nullptr) < 0 &&
          errno != EINTR) {
        break;
      }
    }
    time_.Mutate([&] {
      --waiting_;
      lastWaitEndNs_ = time_.NowNs();
    });
    return result;
  }

  // The receiving thread: takes input off the socket while nobody waits on it (see above).
  void Receive() {
    for (;;) {
      bool stop = false;
      int64_t restNs = 0;
      time_.Mutate([&] {
        stop = stopping_ || detached_;
        if (cancelled_) return;  // nobody will wait again: keep taking what comes
        restNs = waiting_ > 0 ? kReceiverIdleNs : lastWaitEndNs_ + kReceiverIdleNs - time_.NowNs();
      });
      if (stop) return;
      if (restNs > 0) {
        pollfd rest{wake_, POLLIN, 0};  // the destructor wakes it
        ::poll(&rest, 1, int((restNs + kNsPerMs - 1) / kNsPerMs));
        continue;
      }
      pollfd in{fd_, POLLIN, 0};
      // Limited, so that a wait that begins meanwhile soon has the socket to itself.
      if (::poll(&in, 1, int(kReceiverIdleNs / kNsPerMs)) < 0 && errno != EINTR) break;
      if (!TakeArrived()) break;
    }
    time_.Mutate([&] { detached_ = true; });  // the server went away
  }

  void Signal() {
    const uint64_t one = 1;
    if (wake_ >= 0 && ::write(wake_, &one, sizeof one) < 0) {
      // a counter at its limit is readable already
    }
  }

  // Handles every frame that has arrived; false once the connection has ended.
  bool TakeArrived() {
    std::lock_guard lock(streamMutex_);
    Frame f;
    for (;;) {
      switch (stream_.Next(&f)) {
        case simwire::FrameStream::Status::Empty:
          return true;
        case simwire::FrameStream::Status::Closed:
          time_.Mutate([&] { detached_ = true; });
          return false;
        case simwire::FrameStream::Status::Frame:
          Handle(f);
          break;
      }
    }
  }

  void Handle(const Frame& f) {
    Reader r(f.payload);
    switch (f.type) {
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
          (f.type == Type::WriteResult ? writeResult_ : attachedResult_) = ok;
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

  int fd_;
  HidDeviceInfo info_;
  int limitMs_;
  RealTimeSource time_;  // its lock guards everything below
  int wake_;  // an eventfd made readable by Cancel
  std::mutex requestMutex_;
  std::mutex streamMutex_;  // one reader of the socket at a time
  simwire::FrameStream stream_{fd_};
  std::deque<std::vector<uint8_t>> inputs_;
  uint32_t lastRequest_ = 0;
  std::optional<bool> writeResult_;
  std::optional<bool> attachedResult_;
  bool detached_ = false;
  bool cancelled_ = false;
  bool stopping_ = false;
  int waiting_ = 0;  // threads in WaitOnSocket
  int64_t lastWaitEndNs_ = 0;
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
            return std::make_unique<SimClientHandle>(fd, std::move(info), HidAccess(access), limitMs_);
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
