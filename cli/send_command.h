#pragma once
// tavrin send: one named or typed command to the device, with every receive-window line the
// link prints meanwhile.

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct SendCommandOptions {
  bool team = false;
  bool list = false;
  std::string item;       // a named TP or interface command
  std::string typed;      // a typed TP command
  std::string interface;  // a typed interface command
  std::optional<std::filesystem::path> settings;  // TouchBenchPara.ini (else the program's)
  int settleMs = 100;  // how long answers are awaited after the command's own wait
};

// 0: sent; 1: the device is missing or refused the command; 2: the command line is wrong.
int RunSendCommand(const SendCommandOptions& options, HidBus& bus, EventLoop& loop,
                   std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
