#include "platform/hid/device_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include "platform/paths/paths.h"

namespace tavrin {

namespace {

constexpr char kHandDown[] = "TAVRIN_DEVICE_LOCK";

std::mutex gNameMutex;
std::string gName;
std::string gInUse;  // under gNameMutex

std::string HolderName() {
  std::lock_guard lock(gNameMutex);
  if (!gName.empty()) return gName;
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name.empty() ? "a program" : name;
}

// The file in the private folder that holds a lock (for devices without a node) and names its
// holder: one per device key.
std::string KeyFile(const std::string& key, const char* suffix) {
  const auto folder = PrivateTempFolder();
  if (!folder) return {};
  const auto dir = *folder / "locks";
  if (!PrivateFolderProblem(dir).empty()) return {};
  char hash[24];
  std::snprintf(hash, sizeof hash, "%016zx", std::hash<std::string>{}(key));
  return (dir / (std::string(hash) + suffix)).string();
}

bool Alive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// "tavrin judge (pid 812)" from the holder file, when it names a live process.
std::string Holder(const std::string& ownerFile) {
  std::ifstream in(ownerFile);
  std::string name;
  long pid = 0;
  if (!(in >> pid) || !std::getline(in >> std::ws, name) || !Alive(pid_t(pid))) return {};
  return name + " (pid " + std::to_string(pid) + ")";
}

void WriteHolder(const std::string& ownerFile) {
  if (ownerFile.empty()) return;
  const std::string temp = ownerFile + ".new";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  const std::string text = std::to_string(::getpid()) + " " + HolderName() + "\n";
  const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
  ::close(fd);
  if (!ok || ::rename(temp.c_str(), ownerFile.c_str()) != 0) ::unlink(temp.c_str());
}

// The lock the parent handed down (kept for the whole run: the parent's descriptor shares it, so
// a lock taken again here would be refused by it).
std::mutex gHandedMutex;
std::shared_ptr<DeviceLock> gHanded;

// The descriptor the parent handed down for this key, if any.
int HandedDown(const std::string& key) {
  const char* v = std::getenv(kHandDown);
  if (!v) return -1;
  const std::string text = v;
  const auto colon = text.find(':');
  if (colon == std::string::npos || text.substr(colon + 1) != key) return -1;
  char* end = nullptr;
  const long fd = std::strtol(text.c_str(), &end, 10);
  if (end != text.c_str() + colon || fd < 3 || ::fcntl(int(fd), F_GETFD) < 0) return -1;
  // Kept open across this program's own children only when it hands the lock down again.
  ::fcntl(int(fd), F_SETFD, FD_CLOEXEC);
  ::unsetenv(kHandDown);
  return int(fd);
}

}  // namespace

std::string DeviceInUse() {
  std::lock_guard lock(gNameMutex);
  return gInUse;
}

void SetInUse(const std::string& text) {
  std::lock_guard lock(gNameMutex);
  gInUse = text;
}

void SetDeviceHolderName(const std::string& name) {
  std::lock_guard lock(gNameMutex);
  gName = name;
}

std::shared_ptr<DeviceLock> DeviceLock::Take(const std::string& key, std::string* why) {
  std::shared_ptr<DeviceLock> l(new DeviceLock());
  l->key_ = key;
  l->ownerFile_ = KeyFile(key, ".holder");
  {
    std::lock_guard lock(gHandedMutex);
    if (gHanded && gHanded->key_ == key) return gHanded;
    if (const int fd = HandedDown(key); fd >= 0) {
      l->fd_ = fd;
      WriteHolder(l->ownerFile_);
      gHanded = l;
      return l;
    }
  }
  // A node of the hardware is locked itself; anything else through a file of the user's own.
  const bool node = key.rfind("/dev/", 0) == 0;
  const std::string lockPath = node ? key : KeyFile(key, ".lock");
  if (lockPath.empty()) return l;  // nowhere to keep a lock: the device is used without one
  const int flags = node ? (O_RDONLY | O_NONBLOCK | O_CLOEXEC) : (O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW);
  const int fd = ::open(lockPath.c_str(), flags, 0600);
  if (fd < 0) return l;  // opening the device itself says what is wrong
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    const std::string holder = Holder(l->ownerFile_);
    if (why) *why = "in use by " + (holder.empty() ? std::string("another program") : holder);
    return nullptr;
  }
  l->fd_ = fd;
  WriteHolder(l->ownerFile_);
  return l;
}

DeviceLock::~DeviceLock() {
  if (fd_ < 0) return;
  if (!ownerFile_.empty()) {
    // The holder file goes with the lock, unless another process (a child it was handed to)
    // wrote itself in meanwhile.
    std::ifstream in(ownerFile_);
    long pid = 0;
    if (in >> pid && pid == ::getpid()) ::unlink(ownerFile_.c_str());
  }
  ::close(fd_);
}

std::string DeviceLock::HandDownVariable() const {
  return std::string(kHandDown) + "=" + std::to_string(fd_) + ":" + key_;
}

}  // namespace tavrin

#include <map>

#include "platform/hid/hid_bus.h"

namespace tavrin {

void SetInUse(const std::string& text);

namespace {

class LockedHandle final : public HidHandle {
 public:
  LockedHandle(std::unique_ptr<HidHandle> inner, std::shared_ptr<DeviceLock> lock)
      : inner_(std::move(inner)), lock_(std::move(lock)) {}
  bool Write(std::span<const uint8_t> report) override { return inner_->Write(report); }
  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    return inner_->Read(buf, timeoutMs, got);
  }
  bool StillAttached() override { return inner_->StillAttached(); }
  void Cancel() override { inner_->Cancel(); }
  const HidDeviceInfo& Info() const override { return inner_->Info(); }

 private:
  std::unique_ptr<HidHandle> inner_;
  std::shared_ptr<DeviceLock> lock_;  // released with the last handle (and any hand-off) of the device
};

class LockingBus final : public HidBus {
 public:
  LockingBus(std::unique_ptr<HidBus> inner, std::string keyPrefix)
      : inner_(std::move(inner)), prefix_(std::move(keyPrefix)) {}
  std::vector<HidDeviceInfo> Enumerate() override { return inner_->Enumerate(); }
  TimeSource* Clock() override { return inner_->Clock(); }
  std::string Problem() override {
    std::lock_guard lock(mutex_);
    return problem_.empty() ? inner_->Problem() : problem_;
  }
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override {
    std::shared_ptr<DeviceLock> l = HeldLock(path);
    if (!l) {
      std::string why;
      l = DeviceLock::Take(prefix_ + path, &why);
      std::lock_guard lock(mutex_);
      if (!l) {
        problem_ = path + ": " + why;
        SetInUse(problem_);
        return nullptr;
      }
      locks_[path] = l;
    }
    auto h = inner_->Open(path, access);
    if (!h) return nullptr;
    std::lock_guard lock(mutex_);
    problem_.clear();
    SetInUse("");
    return std::make_unique<LockedHandle>(std::move(h), std::move(l));
  }
  std::shared_ptr<DeviceLock> HeldLock(const std::string& path) override {
    std::lock_guard lock(mutex_);
    const auto it = locks_.find(path);
    return it == locks_.end() ? nullptr : it->second.lock();
  }

 private:
  std::unique_ptr<HidBus> inner_;
  const std::string prefix_;
  std::mutex mutex_;
  std::map<std::string, std::weak_ptr<DeviceLock>> locks_;
  std::string problem_;
};

}  // namespace

std::unique_ptr<HidBus> MakeLockingBus(std::unique_ptr<HidBus> inner, const std::string& keyPrefix) {
  return std::make_unique<LockingBus>(std::move(inner), keyPrefix);
}

}  // namespace tavrin
