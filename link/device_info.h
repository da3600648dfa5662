#pragma once
// What the link knows of the connected controller: filled from its answers on the reader
// thread, read by the user-interface thread. Kept between connections: values of an earlier
// device stay until new answers replace them.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

#include "platform/clock/time_source.h"

namespace tavrin::link {

inline constexpr size_t kMaxKeys = 40;

struct KeyRecord {
  uint8_t code = 0;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  uint8_t state = 0xFF;  // used by touch decoding: 0xFF = not touched
  uint8_t state2 = 0;
  std::string name;
};

struct DeviceInfo {
  std::array<uint8_t, 3> protocol{1, 0, 0};  // major, minor, release
  uint32_t ProtocolVersion() const {
    return uint32_t(protocol[0]) << 16 | uint32_t(protocol[1]) << 8 | protocol[2];
  }
  uint32_t resolutionX = 0, resolutionY = 0;
  uint8_t channelsX = 0, channelsY = 0;
  uint8_t pitchX = 0, pitchY = 0;
  uint8_t maxPoints = 0;
  uint8_t keyCount = 0;
  uint8_t keysRead = 0;
  int32_t keyWidth = 0, keyHeight = 0;
  std::array<KeyRecord, kMaxKeys> keys{};
  std::array<int32_t, 4> screen{};  // minimum X, minimum Y, maximum X, maximum Y
  uint8_t kernelIndex = 0;
  bool applicationMode = true;
  bool modeAnswered = false;  // a mode check (0xC0) was answered since the connection
  bool busy = false;
  std::array<uint8_t, 8> firmware{};  // the last firmware answer
  std::string chipName;
  std::string modelName;
  // Production information collector.
  std::array<uint8_t, 64> production{};
  uint32_t productionFill = 0;
  bool productionCollecting = false;
  std::array<uint8_t, 256> trace{};  // trace loading and key values, by channel index
};

// The record behind the clock's lock: the reader changes it, anyone reads a copy, and waits
// on the user-interface thread see the changes.
class DeviceInfoStore {
 public:
  explicit DeviceInfoStore(TimeSource& time) : time_(time) {}
  DeviceInfo Snapshot() const {
    DeviceInfo copy;
    time_.Test([&] {
      copy = info_;
      return true;
    });
    return copy;
  }
  template <typename Fn>
  void Update(Fn&& fn) {
    time_.Mutate([&] { fn(info_); });
    ++version_;
  }
  // Bumps on every change: a reader of a copy knows when to take a new one.
  uint64_t Version() const { return version_.load(); }
  // Inside a clock predicate (under the lock).
  const DeviceInfo& Locked() const { return info_; }

 private:
  TimeSource& time_;
  DeviceInfo info_;
  std::atomic<uint64_t> version_{0};
};

}  // namespace tavrin::link
