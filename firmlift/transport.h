#pragma once
// FirmLift's way to a device: output reports with the entry's report ID (or raw, report ID 0)
// under the context's lock, input reports read with a time limit, queries with their tries,
// and the same controller commands over the I2C adapter.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "firmlift/upgrade_context.h"

namespace tavrin::firmlift {

using Bytes = std::vector<uint8_t>;

inline constexpr int kReadWaitMs = 300;
inline constexpr uint8_t kI2CErrorMarker = 0xF0;
inline constexpr size_t kCounterByte = 37;
inline constexpr size_t kRomAddressByte = 62;

class Transport {
 public:
  Transport(UpgradeContext& context, const DeviceEntry& entry);
  bool Ok() const { return adapter_ != nullptr || (write_ && read_); }
  const DeviceEntry& Entry() const { return entry_; }
  UpgradeContext& Context() { return context_; }

  // A whole output report, byte 0 the report ID. Refused (false, nothing sent) when that ID is
  // not this device's. Input left over from earlier writes is drained first.
  bool WriteReport(std::span<const uint8_t> report);
  // One input report (input length); wait: up to 300 ms, else only one already there.
  bool ReadReportTimed(Bytes* report, bool wait);

  // Report bytes 1.. with this device's report ID; extra bytes at fixed places (the packet
  // counter at 37–38, the ROM packet address at 62–63).
  bool Send(const Bytes& bytes, std::optional<uint16_t> romAddress = std::nullopt);
  // A raw report: report ID 0 followed by the bytes (the legacy bootloader interface).
  bool SendRaw(const Bytes& bytes);
  // A controller write: I2C transfer 0xA3, write length, read length 0, the command.
  bool Write(const Bytes& command, std::optional<uint16_t> romAddress = std::nullopt);
  // A controller read: 0xA3 0x01 length code, the answer's data — exactly `length` bytes —
  // (byte 1 0xA3, byte 2 the code, byte 3 the length when checkLength), up to `tries` times.
  // settleMs: the pause between writing the request and reading its answer.
  std::optional<Bytes> Query(uint8_t code, size_t length, bool checkLength = false, int tries = 3,
                             int settleMs = 0);
  // Reads one answer after a write and tells whether it is the bridge's I2C error.
  std::optional<Bytes> ReadAnswer(bool wait = true);

  // Reads whatever input has arrived, without waiting, counting the bridge's error reports.
  void DrainArrived() {
    std::lock_guard lock(context_.Lock());
    Drain();
  }
  // I2C error reports the bridge sent since the last call (drained input included).
  int TakeI2cErrors() {
    const int n = i2cErrors_;
    i2cErrors_ = 0;
    return n;
  }

 private:
  void Drain();
  void Note(const Bytes& report);

  UpgradeContext& context_;
  DeviceEntry entry_;
  std::unique_ptr<HidHandle> write_, read_;
  I2cAdapter* adapter_ = nullptr;
  int i2cErrors_ = 0;
};

}  // namespace tavrin::firmlift
