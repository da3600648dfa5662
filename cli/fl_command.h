#pragma once
// tavrin fl-search / fl-program: FirmLift's device search and one programming run from the
// command line.

#include <iosfwd>
#include <optional>
#include <string>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct FlOptions {
  std::string hexFile;          // fl-program
  int index = 0;                // fl-program: the search entry to program
  uint8_t address1 = 0x82, address2 = 0xBA;
  bool json = false;  // one JSON object (fl-search: array) on standard output; the lines on standard error
  bool terminal = false;  // the lines go to a terminal: progress rewrites one line with a carriage return
};

int RunFlSearch(const FlOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err);
int RunFlProgram(const FlOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
