#pragma once
// A recorded protocol trace standing in for its devices: TAVRIN_HID=replay:<trace> enumerates
// the devices the trace saw, answers each output report with the input reports that followed
// it in the trace, at their recorded delays, and plays input reports nobody asked for at their
// recorded times. An output report the trace does not have next is shown on stderr with both
// byte strings, and the replay stops there: the devices go away, so the program ends with its
// own failure instead of waiting. Runs on virtual time, like the in-process simulator.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/clock/time_source.h"
#include "platform/hid/hid_bus.h"
#include "platform/hid/hid_bus_factory.h"

namespace tavrin::sim {

struct TraceEvent {
  enum class Kind { Enumerate, Open, Close, Out, In };
  Kind kind = Kind::Out;
  int64_t ms = 0;
  int device = 0;
  int handle = -1;             // the recorded handle (-1: not recorded)
  HidAccess access = HidAccess::ReadWrite;
  std::vector<int> found;      // Enumerate: the devices in their order
  std::vector<uint8_t> bytes;  // Out, In: the report, its ID first
  size_t line = 0;             // 1-based line of the trace file
};

struct TraceSession {
  std::vector<HidDeviceInfo> devices;  // by number
  std::vector<TraceEvent> events;
  size_t firstLine = 0;
};

// The sessions of a trace file (each program run that appended to it). Error text and nullopt
// for a line that is neither a report nor a header line the replay knows.
std::optional<std::vector<TraceSession>> ParseTrace(std::string_view text, std::string* error);

class ReplayBus;

// "replay:<file>" (the first session) or "replay:<file>@<n>" (session n from 1).
HidBusChoice MakeReplayBus(const std::string& argument);
// Makes "replay:" a TAVRIN_HID backend of this program.
void RegisterReplayBackend();

// Runs the session's own requests against its replay, at the recorded times on virtual time:
// the enumerations, opens, output reports and the input reports read must come back as
// recorded. Empty when they did; else the first difference.
std::string CheckReplay(const TraceSession& session);

}  // namespace tavrin::sim
