#pragma once
// tavrin draw: connect as the Draw button does, run the touch path onto the drawing canvas for
// a while, and write the paint box as a PNG.

#include <atomic>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct DrawCommandOptions {
  bool team = false;
  std::optional<std::filesystem::path> settings;
  std::string style;  // line, ball or regression; empty: the settings' style
  double seconds = 3;
  std::filesystem::path out;
  const std::atomic<bool>* stop = nullptr;  // set by a signal: stop drawing now, still write the PNG
};

// Needs a QGuiApplication (the canvas draws text). 0: written; 3: no device; 4: the PNG could not
// be written; 2: a usage error; 8: stopped by a signal (what was drawn is written).
int RunDrawCommand(const DrawCommandOptions& options, HidBus& bus, EventLoop& loop, std::ostream& out,
                   std::ostream& err);

}  // namespace tavrin::cli
