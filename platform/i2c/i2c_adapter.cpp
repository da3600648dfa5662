/*
 * Gives access to an I2C adapter, either through a Linux character device or through a simulated
 * one registered in this process. ChooseI2cAdapter decides between them on each call, and the
 * Linux adapter sends a write and a read as one kernel request.
 */
#include "platform/i2c/i2c_adapter.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace tavrin {

namespace {

class LinuxI2cAdapter final : public I2cAdapter {
 public:
  LinuxI2cAdapter(int fd, std::string node) : fd_(fd), node_(std::move(node)) {}
  ~LinuxI2cAdapter() override { ::close(fd_); }

  bool Transfer(uint8_t address7, std::span<const uint8_t> write, std::span<uint8_t> read) override {
    // The message length field has 16 bits, so a longer buffer would be cut silently by the casts
    // below.
    if (address7 > 0x7F || write.size() > 0xFFFF || read.size() > 0xFFFF) return false;
    i2c_msg msgs[2];
    int n = 0;
    if (!write.empty()) {
      msgs[n].addr = address7;
      msgs[n].flags = 0;
      msgs[n].len = uint16_t(write.size());
      msgs[n].buf = const_cast<uint8_t*>(write.data());
      ++n;
    }
    if (!read.empty()) {
      msgs[n].addr = address7;
      msgs[n].flags = I2C_M_RD;
      msgs[n].len = uint16_t(read.size());
      msgs[n].buf = read.data();
      ++n;
    }
    // With nothing to write or read the bus is left alone and the call counts as a success.
    if (n == 0) return true;
    i2c_rdwr_ioctl_data data{msgs, uint32_t(n)};
    // The ioctl returns the number of messages carried out: a one-byte write with a 128-byte read
    // needs 2, and a lower count or -1 is a failure.
    return ::ioctl(fd_, I2C_RDWR, &data) == n;
  }
  std::string Name() const override { return node_; }

 private:
  int fd_;
  std::string node_;
};

std::mutex gSimMutex;
std::shared_ptr<I2cAdapter> gSim;

}  // namespace

std::unique_ptr<I2cAdapter> OpenLinuxI2cAdapter(const std::string& node, std::string* error) {
  // Only a character device is an adapter; a file or a FIFO of that name is refused unopened.
  struct stat st{};
  if (::stat(node.c_str(), &st) != 0) {
    if (error) *error = node + ": " + std::strerror(errno);
    return nullptr;
  }
  if (!S_ISCHR(st.st_mode)) {
    if (error) *error = node + " is not an I2C adapter device";
    return nullptr;
  }
  const int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (error) *error = "cannot open " + node + ": " + std::strerror(errno);
    return nullptr;
  }
  unsigned long funcs = 0;
  // Transfer depends on plain I2C messages, so an adapter that offers SMBus commands alone is
  // turned away here.
  if (::ioctl(fd, I2C_FUNCS, &funcs) != 0 || !(funcs & I2C_FUNC_I2C)) {
    ::close(fd);
    if (error) *error = node + " does not take combined I2C transfers";
    return nullptr;
  }
  return std::make_unique<LinuxI2cAdapter>(fd, node);
}

void SetSimulatedI2cAdapter(std::shared_ptr<I2cAdapter> adapter) {
  std::lock_guard lock(gSimMutex);
  gSim = std::move(adapter);
}

std::shared_ptr<I2cAdapter> ChooseI2cAdapter(std::string* error) {
  // A non-empty variable settles the choice: if its node fails to open, the simulated adapter is
  // not used instead.
  if (const char* node = std::getenv("TAVRIN_I2C_ADAPTER"); node && *node) {
    auto adapter = OpenLinuxI2cAdapter(node, error);
    if (!adapter && error) *error = "TAVRIN_I2C_ADAPTER: " + *error;
    return adapter;
  }
  std::lock_guard lock(gSimMutex);
  // The caller gets a share of the ownership, so the adapter outlives a later replacement of gSim.
  return gSim;
}

}  // namespace tavrin
