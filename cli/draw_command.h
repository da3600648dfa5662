#pragma once
// tavrin draw: connect as the Draw button does, run the touch path onto the drawing canvas for
// a while, and write the paint box as a PNG.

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
};

// Needs a QGuiApplication (the canvas draws text). 0: written; 1: no connection or the PNG could
// not be written; 2: a usage error.
int RunDrawCommand(const DrawCommandOptions& options, HidBus& bus, EventLoop& loop, std::ostream& out,
                   std::ostream& err);

}  // namespace tavrin::cli
