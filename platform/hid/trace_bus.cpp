#include "platform/hid/trace_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tavrin {

std::string TraceLine(int64_t ms, bool out, std::span<const uint8_t> report) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line = std::to_string(ms) + (out ? " OUT " : " IN ");
  for (size_t i = 0; i < report.size(); ++i) {
    if (i) line += ' ';
    line += kHex[report[i] >> 4];
    line += kHex[report[i] & 15];
  }
  return line;
}

TraceSink::TraceSink(const std::string& path, std::function<int64_t()> clock, std::string* why)
    : file_(nullptr), clock_(std::move(clock)) {
  auto refuse = [why](const std::string& text) {
    if (why) *why = text;
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    refuse("not a regular file");
    return;
  }
  // O_NONBLOCK: a FIFO put in its place since must not block the program at start either.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) {
    refuse(std::strerror(errno));
    return;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse("not a regular file");
    return;
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    refuse(std::strerror(errno));
    ::close(fd);
  }
}

TraceSink::~TraceSink() {
  if (file_) std::fclose(file_);
}

void TraceSink::Record(bool out, std::span<const uint8_t> report) {
  if (!file_) return;
  std::string line = TraceLine(clock_(), out, report) + "\n";
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
}

namespace {

class TracingHandle final : public HidHandle {
 public:
  TracingHandle(std::unique_ptr<HidHandle> inner, std::shared_ptr<TraceSink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  bool Write(std::span<const uint8_t> report) override {
    sink_->Record(true, report);
    return inner_->Write(report);
  }
  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    HidReadStatus s = inner_->Read(buf, timeoutMs, got);
    if (s == HidReadStatus::Ok) sink_->Record(false, buf.first(*got));
    return s;
  }
  bool StillAttached() override { return inner_->StillAttached(); }
  void Cancel() override { inner_->Cancel(); }
  const HidDeviceInfo& Info() const override { return inner_->Info(); }

 private:
  std::unique_ptr<HidHandle> inner_;
  std::shared_ptr<TraceSink> sink_;
};

class TracingBus final : public HidBus {
 public:
  TracingBus(std::unique_ptr<HidBus> inner, std::shared_ptr<TraceSink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  std::vector<HidDeviceInfo> Enumerate() override { return inner_->Enumerate(); }
  TimeSource* Clock() override { return inner_->Clock(); }
  std::string Problem() override { return inner_->Problem(); }
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override {
    auto h = inner_->Open(path, access);
    if (!h) return nullptr;
    return std::make_unique<TracingHandle>(std::move(h), sink_);
  }

 private:
  std::unique_ptr<HidBus> inner_;
  std::shared_ptr<TraceSink> sink_;
};

}  // namespace

std::unique_ptr<HidBus> MakeTracingBus(std::unique_ptr<HidBus> inner,
                                       std::shared_ptr<TraceSink> sink) {
  return std::make_unique<TracingBus>(std::move(inner), std::move(sink));
}

}  // namespace tavrin
