/*
 * Wraps a HID bus so that what it finds, opens, writes and reads is appended to a text trace,
 * while the calls themselves go through to the inner bus. The wrapping bus hands each handle it
 * opens the same shared TraceSink, and the handle takes a device number and a handle number from
 * the sink before it records reports. The sink's mutex covers the device list, the handle counter,
 * the last device and handle pair and the file writes. The methods ending in Locked expect it to
 * be held, except in the constructor, when no other thread can know the object.
 */
#include "platform/hid/trace_bus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/fs/atomic_file.h"

namespace tavrin {

// At 12 ms, an outgoing report of 0x0A 0xFF gives "12 OUT 0A FF"; an empty report leaves just the
// time and direction with the blank after them.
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

std::string TraceText(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // The backslash has to be escaped too (as \x5C), or a text that itself contains \x41 would
    // come back as "A". Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
    if (c <= 0x20 || c == 0x7F || c == '\\') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

std::string UntraceText(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must lie inside the text before stoi sees them; an incomplete or malformed
    // escape is copied as it stands, so stoi has no reason to throw.
    if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' && std::isxdigit(uint8_t(text[i + 2])) &&
        std::isxdigit(uint8_t(text[i + 3]))) {
      out += char(std::stoi(text.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string TraceDeviceLine(int index, const HidDeviceInfo& d) {
  char ids[96];
  std::snprintf(ids, sizeof ids, "vid=%04X pid=%04X page=%04X usage=%04X in=%u out=%u", d.vendorId, d.productId,
                d.usagePage, d.usage, unsigned(d.inputReportLength), unsigned(d.outputReportLength));
  return "# device " + std::to_string(index) + " " + ids + " path=" + TraceText(d.path) +
         " product=" + TraceText(ToUtf8(d.product));
}

TraceSink::TraceSink(const std::string& path, std::function<int64_t()> clock, std::string* why)
    : file_(nullptr), clock_(std::move(clock)) {
  auto refuse = [why](const std::string& text) {
    if (why) *why = text;
  };
  // A path that does not exist yet is no refusal, since the open below creates it. Looking first
  // keeps an existing FIFO or device from being opened at all.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    refuse("not a regular file");
    return;
  }
  // A link is followed only in the user's own folder: in a folder others can write to it may
  // have been planted to aim the trace at a file of the user's.
  const std::filesystem::path p(path);
  const bool own = FolderIsOwn(p.has_parent_path() ? p.parent_path() : std::filesystem::path("."));
  // O_NONBLOCK: a FIFO put in its place since must not block the program at start either.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK | (own ? 0 : O_NOFOLLOW), 0666);
  if (fd < 0) {
    refuse(errno == ELOOP ? "is a link in a folder that is not yours" : std::strerror(errno));
    return;
  }
  // Checked again on the descriptor, because the path may name something else by the time it is
  // opened.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    refuse("not a regular file");
    return;
  }
  // Appended to only when it is the user's own: a file another user left in a shared folder is
  // not theirs to receive this program's traffic.
  if (st.st_uid != ::geteuid()) {
    ::close(fd);
    refuse("belongs to another user");
    return;
  }
  // The flag was needed for the open alone; stdio should write to an ordinary blocking descriptor.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  // From here the stream owns the descriptor and fclose closes it; if fdopen fails it is still
  // ours to close.
  file_ = ::fdopen(fd, "a");
  if (!file_) {
    refuse(std::strerror(errno));
    ::close(fd);
    return;
  }
  WriteLocked("# tavrin-trace 1");
}

TraceSink::~TraceSink() {
  if (file_) std::fclose(file_);
}

void TraceSink::WriteLocked(const std::string& line) {
  if (!file_) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fputc('\n', file_);
  // Flushed line by line, so the trace up to the last line is with the system even if the program
  // dies.
  std::fflush(file_);
}

void TraceSink::Record(int device, int handle, bool out, std::span<const uint8_t> report) {
  if (!file_) return;
  // The clock runs before the mutex is taken, so a slow clock does not hold up other threads;
  // lines stand in the order of the lock.
  const int64_t ms = clock_();
  std::lock_guard lock(mutex_);
  // Report lines carry no handle, so a marker is written when the pair changes: after device 0
  // handle 0, a report of handle 1 is preceded by "# on 0 1". Device -1 writes no marker and
  // leaves the remembered pair alone.
  if (device >= 0 && (device != currentDevice_ || handle != currentHandle_)) {
    WriteLocked("# on " + std::to_string(device) + " " + std::to_string(handle));
    currentDevice_ = device;
    currentHandle_ = handle;
  }
  WriteLocked(TraceLine(ms, out, report));
}

int TraceSink::DeviceLocked(const HidDeviceInfo& info) {
  for (size_t i = 0; i < devices_.size(); ++i) {
    const HidDeviceInfo& d = devices_[i];
    // Every listed field must match, not the path alone: another device appearing at a known path
    // gets a new number and its own header line.
    if (d.path == info.path && d.vendorId == info.vendorId && d.productId == info.productId &&
        d.usagePage == info.usagePage && d.usage == info.usage && d.inputReportLength == info.inputReportLength &&
        d.outputReportLength == info.outputReportLength && d.product == info.product)
      return int(i);
  }
  devices_.push_back(info);
  const int index = int(devices_.size()) - 1;
  WriteLocked(TraceDeviceLine(index, info));
  return index;
}

int TraceSink::Device(const HidDeviceInfo& info) {
  std::lock_guard lock(mutex_);
  return DeviceLocked(info);
}

void TraceSink::Enumerated(const std::vector<HidDeviceInfo>& devices) {
  if (!file_) return;
  const int64_t ms = clock_();
  std::lock_guard lock(mutex_);
  std::string line = "# enumerate " + std::to_string(ms);
  // A new device's header line is written during this loop, while the enumerate line is still
  // being built, so a reader meets each number's definition before its use.
  for (const auto& d : devices) line += " " + std::to_string(DeviceLocked(d));
  WriteLocked(line);
}

int TraceSink::Opened(int device, HidAccess access) {
  const int64_t ms = clock_();
  const char* how = access == HidAccess::Read ? "r" : access == HidAccess::Write ? "w" : "rw";
  std::lock_guard lock(mutex_);
  // Numbers are not reused after a close, and drawing one under the same lock as its line keeps
  // the open lines in number order.
  const int handle = handles_++;
  WriteLocked("# open " + std::to_string(ms) + " " + std::to_string(device) + " " + how + " " + std::to_string(handle));
  return handle;
}

void TraceSink::Closed(int device, int handle) {
  const int64_t ms = clock_();
  std::lock_guard lock(mutex_);
  WriteLocked("# close " + std::to_string(ms) + " " + std::to_string(device) + " " + std::to_string(handle));
}

namespace {

class TracingHandle final : public HidHandle {
 public:
  // Members are initialised in the order they are declared, not in the order listed here: device_
  // needs inner_ and sink_, and handle_ needs device_. Moving the fields would break this.
  TracingHandle(std::unique_ptr<HidHandle> inner, std::shared_ptr<TraceSink> sink, HidAccess access)
      : inner_(std::move(inner)),
        sink_(std::move(sink)),
        device_(sink_->Device(inner_->Info())),
        handle_(sink_->Opened(device_, access)) {}
  ~TracingHandle() override {
    // The inner handle goes first, so the close line is written once it has really been let go.
    inner_.reset();
    sink_->Closed(device_, handle_);
  }
  bool Write(std::span<const uint8_t> report) override {
    // Recorded before the write, so the request precedes its answer in the trace even when another
    // thread reads it; a write that fails is therefore in the trace as well.
    sink_->Record(device_, handle_, true, report);
    return inner_->Write(report);
  }
  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    HidReadStatus s = inner_->Read(buf, timeoutMs, got);
    // Only a successful read leaves a line, and then got must not be null, since it gives the
    // length of the report.
    if (s == HidReadStatus::Ok) sink_->Record(device_, handle_, false, buf.first(*got));
    return s;
  }
  bool StillAttached() override { return inner_->StillAttached(); }
  void Cancel() override { inner_->Cancel(); }
  const HidDeviceInfo& Info() const override { return inner_->Info(); }

 private:
  std::unique_ptr<HidHandle> inner_;
  std::shared_ptr<TraceSink> sink_;
  int device_;
  int handle_;
};

class TracingBus final : public HidBus {
 public:
  TracingBus(std::unique_ptr<HidBus> inner, std::shared_ptr<TraceSink> sink)
      : inner_(std::move(inner)), sink_(std::move(sink)) {}
  std::vector<HidDeviceInfo> Enumerate() override {
    auto devices = inner_->Enumerate();
    sink_->Enumerated(devices);
    return devices;
  }
  TimeSource* Clock() override { return inner_->Clock(); }
  std::string Problem() override { return inner_->Problem(); }
  std::shared_ptr<DeviceLock> HeldLock(const std::string& path) override { return inner_->HeldLock(path); }
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override {
    auto h = inner_->Open(path, access);
    // A failed open leaves no line and uses up no handle number.
    if (!h) return nullptr;
    return std::make_unique<TracingHandle>(std::move(h), sink_, access);
  }

 private:
  std::unique_ptr<HidBus> inner_;
  std::shared_ptr<TraceSink> sink_;
};

}  // namespace

// Both arguments must be non-null. A sink that refused its file still works here: its numbers are
// handed out and the lines are dropped.
std::unique_ptr<HidBus> MakeTracingBus(std::unique_ptr<HidBus> inner,
                                       std::shared_ptr<TraceSink> sink) {
  return std::make_unique<TracingBus>(std::move(inner), std::move(sink));
}

}  // namespace tavrin
