#pragma once
// tavrin info: connect as TouchBench does (start-up sequence, bridge gate), print what the
// receive window shows, disconnect with the release and farewell reports.

#include <filesystem>
#include <optional>
#include <ostream>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct InfoCommandOptions {
  bool team = false;
  bool json = false;  // the device-information record as one JSON object instead of the lines
  std::optional<std::filesystem::path> settings;
};

// 0: connected and read; 1: no device, start-up failed or the bridge firmware is not supported.
int RunInfoCommand(const InfoCommandOptions& options, HidBus& bus, EventLoop& loop,
                   std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
