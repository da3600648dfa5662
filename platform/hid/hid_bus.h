#pragma once
// The HID devices of the machine as the suite sees them, whatever backend serves them.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tavrin {

class TimeSource;
class DeviceLock;

struct HidDeviceInfo {
  std::string path;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint16_t usagePage = 0;
  uint16_t usage = 0;
  // As the Windows HID caps give them: the largest report of that direction plus one byte
  // for the report ID (0 when the interface has no report of that direction).
  uint32_t inputReportLength = 0;
  uint32_t outputReportLength = 0;
  std::u16string product;
};

enum class HidAccess { Read, Write, ReadWrite };

enum class HidReadStatus {
  Ok,
  Timeout,       // nothing arrived in time
  Disconnected,  // the device is gone (the ERROR_DEVICE_NOT_CONNECTED case)
  Closed,        // the handle was closed or cancelled while reading
  Error,
};

class HidHandle {
 public:
  virtual ~HidHandle() = default;
  // Sends one output report; report[0] is the report ID. False when the device refused it.
  virtual bool Write(std::span<const uint8_t> report) = 0;
  // Reads one input report into buf (report ID first); waits at most timeoutMs (<0: forever).
  virtual HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) = 0;
  virtual bool StillAttached() = 0;
  // Makes a blocked or later Read return Closed, from any thread.
  virtual void Cancel() = 0;
  virtual const HidDeviceInfo& Info() const = 0;
};

class HidBus {
 public:
  virtual ~HidBus() = default;
  // Every HID interface present, in a stable order (the index is the enumeration index).
  virtual std::vector<HidDeviceInfo> Enumerate() = 0;
  // Null when the path does not open.
  virtual std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) = 0;
  // The clock its handles wait on; null for a backend that waits in the operating system.
  virtual TimeSource* Clock() { return nullptr; }
  // Why the last Enumerate could not look at the devices (a simulator that cannot be reached,
  // say); empty when it looked, whatever it found.
  virtual std::string Problem() { return {}; }
  // The lock this process holds on the device at path while it has it open (see device_lock.h);
  // nullptr on a bus that locks nothing (an in-process simulator is this process's alone).
  virtual std::shared_ptr<DeviceLock> HeldLock(const std::string& /*path*/) { return nullptr; }
};

// Empty when a loop on loopClock can use the bus; otherwise why not. A bus on virtual time
// only moves with its own clock, and a virtual clock cannot see a thread blocked in the
// operating system, so either side being virtual needs both to be the same clock.
std::string CheckBusClock(HidBus& bus, TimeSource& loopClock);

// UTF-16 product strings for printing.
std::string ToUtf8(const std::u16string& text);
std::u16string ToUtf16(const std::string& text);

}  // namespace tavrin
