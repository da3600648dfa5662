#pragma once
// tavrin monitor: connect as tavrin info does, then print the console lines of the incoming
// reports and the report rate once a second.

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct MonitorCommandOptions {
  bool team = false;
  double seconds = 0;     // 0: until stop turns true
  bool raw = false;       // every report raw
  bool changed = false;   // only reports that change something
  bool hex = true;        // raw bytes in hexadecimal (else decimal)
  bool json = false;      // one JSON object per report
  std::optional<std::filesystem::path> settings;
  const std::atomic<bool>* stop = nullptr;  // set by a signal handler
};

int RunMonitorCommand(const MonitorCommandOptions& options, HidBus& bus, EventLoop& loop,
                      std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
