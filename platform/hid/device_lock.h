#pragma once
// One device, one user at a time. A program that opens a device (the hardware's hidraw node, or a
// device of a tavrin-devsim) holds its lock until it has closed it; another program that tries
// gets no handle, and the bus's Problem() names who holds it: "in use by tavrin judge (pid 812)".
// The lock of a hidraw node is an flock on the node itself (every user who may open the device
// takes part); the holder's name is kept in the user's private folder. A program that hands the
// device to a child (the upgrade hand-off to FirmLift) passes its lock down (TAVRIN_DEVICE_LOCK),
// so no third program comes in between and the child keeps it if the parent dies.

#include <memory>
#include <string>

namespace tavrin {

class DeviceLock {
 public:
  // The lock of the device `key` names ("/dev/hidraw3", "sim:/run/x.sock#sim-hid-0"), or nullptr
  // with *why ("in use by firmlift (pid 901)", or why it could not be taken).
  static std::shared_ptr<DeviceLock> Take(const std::string& key, std::string* why);
  ~DeviceLock();
  DeviceLock(const DeviceLock&) = delete;
  DeviceLock& operator=(const DeviceLock&) = delete;

  const std::string& Key() const { return key_; }
  // For a child that takes the device over: the variable to give it ("TAVRIN_DEVICE_LOCK=…") and
  // the descriptor it must keep open across the exec.
  std::string HandDownVariable() const;
  int Fd() const { return fd_; }

 private:
  DeviceLock() = default;
  std::string key_;
  std::string ownerFile_;
  int fd_ = -1;
};

class HidBus;
// The bus with every device it opens locked while a handle of it is open; the key of a device is
// keyPrefix + its path.
std::unique_ptr<HidBus> MakeLockingBus(std::unique_ptr<HidBus> inner, const std::string& keyPrefix);

// The last device this process could not open because another program holds it
// ("/dev/hidraw3: in use by firmlift (pid 901)"); "" once a device opened since.
std::string DeviceInUse();

// The name this program gives as a device's holder ("tavrin judge", "touchbench"); the
// executable's name unless set.
void SetDeviceHolderName(const std::string& name);

}  // namespace tavrin
