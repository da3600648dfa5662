/*
 * Carries controller commands to one device, either as HID reports through two handles on the
 * entry's path or as transfers on the context's I2C adapter. Write and Query pick the route. On
 * HID both frame the command and pass it through Send to WriteReport, which drains old input
 * before writing, so a later read is less likely to meet a stale answer. The context's lock is
 * held for one report or transfer at a time, not across a request and its answer.
 */
#include "firmlift/transport.h"

#include <algorithm>

namespace tavrin::firmlift {

Transport::Transport(UpgradeContext& context, const DeviceEntry& entry)
    : context_(context), entry_(entry) {
  if (entry.ViaAdapter()) {
    adapter_ = context.Adapter();
    return;
  }
  write_ = context.Bus().Open(entry.path, HidAccess::Write);
  read_ = context.Bus().Open(entry.path, HidAccess::Read);
  if (entry_.outputLength == 0 && write_) entry_.outputLength = write_->Info().outputReportLength;
  if (entry_.inputLength == 0 && read_) entry_.inputLength = read_->Info().inputReportLength;
}

void Transport::Note(const Bytes& report) {
  if (report.size() > 1 && report[1] == kI2CErrorMarker) ++i2cErrors_;
}

// The caller must already hold the context's lock: it is a non-recursive std::mutex, so locking
// here would deadlock WriteReport and SendRaw. Reads with zero wait until a read is not Ok.
void Transport::Drain() {
  if (!read_) return;
  for (;;) {
    Bytes buf(std::max<size_t>(entry_.inputLength, 65));
    size_t got = 0;
    if (read_->Read(buf, 0, &got) != HidReadStatus::Ok) return;
    buf.resize(got);
    Note(buf);
  }
}

bool Transport::WriteReport(std::span<const uint8_t> report) {
  if (!write_ || report.empty()) return false;
  // A report for another report ID would not reach this device: that is a failure, not a
  // success with nothing sent.
  if (report[0] != entry_.reportId) return false;
  std::lock_guard lock(context_.Lock());
  Drain();
  // Pads with zeros or cuts to the device's output length; an unknown length (0) keeps the
  // report's own size.
  Bytes r(entry_.outputLength ? entry_.outputLength : report.size(), 0);
  std::copy_n(report.begin(), std::min(report.size(), r.size()), r.begin());
  return write_->Write(r);
}

bool Transport::ReadReportTimed(Bytes* report, bool wait) {
  if (!read_) return false;
  std::lock_guard lock(context_.Lock());
  Bytes buf(std::max<size_t>(entry_.inputLength, 65));
  size_t got = 0;
  if (read_->Read(buf, wait ? kReadWaitMs : 0, &got) != HidReadStatus::Ok) return false;
  buf.resize(got);
  Note(buf);
  *report = std::move(buf);
  // (Callers check that an answer carries what they asked for.)
  return !report->empty();
}

bool Transport::Send(const Bytes& bytes, std::optional<uint16_t> romAddress) {
  // At least 65 bytes, so bytes 62 and 63 exist even when the output length is unknown. Address
  // 0x1234 puts 0x12 at 62 and 0x34 at 63, over any command byte there.
  Bytes r(std::max<size_t>(entry_.outputLength, 65), 0);
  r[0] = entry_.reportId;
  std::copy_n(bytes.begin(), std::min(bytes.size(), r.size() - 1), r.begin() + 1);
  if (romAddress) {
    r[kRomAddressByte] = uint8_t(*romAddress >> 8);
    r[kRomAddressByte + 1] = uint8_t(*romAddress);
  }
  return WriteReport(r);
}

bool Transport::SendRaw(const Bytes& bytes) {
  if (!write_) return false;
  std::lock_guard lock(context_.Lock());
  Drain();
  // Byte 0 stays 0, which WriteReport would refuse for a device with another report ID, hence the
  // direct write.
  Bytes r(std::max<size_t>(entry_.outputLength, 65), 0);
  std::copy_n(bytes.begin(), std::min(bytes.size(), r.size() - 1), r.begin() + 1);
  return write_->Write(r);
}

bool Transport::Write(const Bytes& command, std::optional<uint16_t> romAddress) {
  if (adapter_) {
    std::lock_guard lock(context_.Lock());
    return adapter_->Transfer(kAdapterAddress, command, {});
  }
  Bytes r{0xA3, uint8_t(command.size()), 0x00};
  r.insert(r.end(), command.begin(), command.end());
  return Send(r, romAddress);
}

std::optional<Bytes> Transport::ReadAnswer(bool wait) {
  Bytes a;
  if (!ReadReportTimed(&a, wait)) return std::nullopt;
  return a;
}

// In the read loop, break gives up this try and sends the request again, while continue reads the
// next report. For length 4 an answer needs 8 bytes: four of header, then the data.
std::optional<Bytes> Transport::Query(uint8_t code, size_t length, bool checkLength, int tries, int settleMs) {
  for (int t = 0; t < tries; ++t) {
    if (adapter_) {
      Bytes data(length);
      bool ok;
      {
        std::lock_guard lock(context_.Lock());
        const uint8_t command[] = {code};
        ok = adapter_->Transfer(kAdapterAddress, command, data);
      }
      if (ok) return data;
      continue;
    }
    if (!Send({0xA3, 0x01, uint8_t(length), code})) continue;
    if (settleMs > 0) context_.PumpDelay(settleMs);
    // The answer to this request, skipping acknowledgements that were still on their way.
    for (int reads = 0; reads < 4; ++reads) {
      Bytes a;
      if (!ReadReportTimed(&a, true)) break;
      if (a.size() < 4) continue;
      // ReadReportTimed has already counted this error through Note.
      if (a[1] == kI2CErrorMarker) break;
      if (a[1] != 0xA3 || a[2] != code) continue;
      if (checkLength && a[3] != length) break;
      // A report too short to carry what was asked for is no answer.
      if (a.size() < 4 + length) break;
      return Bytes(a.begin() + 4, a.begin() + 4 + long(length));
    }
  }
  return std::nullopt;
}

}  // namespace tavrin::firmlift
