#pragma once
// tavrin cdc1: TouchBench's own capacitance viewer (CapView) without its window: connect, put
// the controller into test mode, poll trace-loading lines or all-node frames, print each
// completed one, stop and disconnect.

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct Cdc1CommandOptions {
  std::string method = "trace";  // trace, x-driven, y-driven
  std::string type = "cdc";       // cdc, cdc-bg
  std::string format = "normal";  // normal, 8bits, 11bits
  int frames = 1;                 // trace cycles or all-node frames
  std::optional<std::filesystem::path> settings;
  const std::atomic<bool>* stop = nullptr;  // set by a signal: stop at the end of the frame or cycle
};

// 0: the frames were taken; 3: no device; 1: a failure (its box on standard error); 2: a usage
// error; 8: stopped by a signal at a frame's end (the controller back in normal mode).
int RunCdc1Command(const Cdc1CommandOptions& options, HidBus& bus, EventLoop& loop, std::ostream& out,
                   std::ostream& err);

}  // namespace tavrin::cli
