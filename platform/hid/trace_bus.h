#pragma once
// Protocol trace: one line per report, "<ms> OUT|IN <bytes as upper-case hex>", and header
// lines ("# …") that make the trace stand in for the devices it saw:
//   # tavrin-trace 1                   this program opened the trace (a session starts)
//   # device <n> vid=<hex> pid=<hex> page=<hex> usage=<hex> in=<length> out=<length>
//            path=<text> product=<text>   a device seen for the first time (n from 0)
//   # enumerate <ms> [<n> ...]         what one enumeration found, in its order
//   # open <ms> <n> r|w|rw <h>         handle h (from 0) of device n was opened
//   # close <ms> <n> <h>               and closed
//   # on <n> <h>                       the report lines that follow are handle h's
// Texts escape a backslash, blanks and control characters as \xNN, so a line splits at blanks.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/hid/hid_bus.h"

namespace tavrin {

class TraceSink {
 public:
  // Appends to the file; clock gives the milliseconds written at the start of each line. Only a
  // regular file (or a new one) is taken: a FIFO or a device would block or swallow the trace.
  // When it is refused, Ok() is false and *why (when given) says why.
  TraceSink(const std::string& path, std::function<int64_t()> clock, std::string* why = nullptr);
  ~TraceSink();
  bool Ok() const { return file_ != nullptr; }
  void Record(bool out, std::span<const uint8_t> report) { Record(-1, -1, out, report); }
  // A report of handle h of device n (-1: no "on" line).
  void Record(int device, int handle, bool out, std::span<const uint8_t> report);
  // The device's number in this trace; its header line is written when it is new.
  int Device(const HidDeviceInfo& info);
  void Enumerated(const std::vector<HidDeviceInfo>& devices);
  // A handle was opened: its number.
  int Opened(int device, HidAccess access);
  void Closed(int device, int handle);

 private:
  void WriteLocked(const std::string& line);
  int DeviceLocked(const HidDeviceInfo& info);

  std::FILE* file_;
  std::function<int64_t()> clock_;
  std::mutex mutex_;
  std::vector<HidDeviceInfo> devices_;
  int currentDevice_ = -1, currentHandle_ = -1;  // of the last report line
  int handles_ = 0;
};

// Escapes a text for a header line, and back.
std::string TraceText(const std::string& text);
std::string UntraceText(const std::string& text);
// The header line of a device, without its line end.
std::string TraceDeviceLine(int index, const HidDeviceInfo& info);

// A bus whose handles record every report written and every report read.
std::unique_ptr<HidBus> MakeTracingBus(std::unique_ptr<HidBus> inner,
                                       std::shared_ptr<TraceSink> sink);

// The text of one trace line without its line end.
std::string TraceLine(int64_t ms, bool out, std::span<const uint8_t> report);

}  // namespace tavrin
