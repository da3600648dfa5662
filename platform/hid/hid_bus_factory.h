#pragma once
// Chooses the program's HID backend once: --sim <socket> on our commands, else the
// environment variable TAVRIN_HID ("hidapi", the default, or "sim:<socket path>"); and wraps it
// in the protocol trace when TAVRIN_TRACE names a file.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/hid/hid_bus.h"

namespace tavrin {

struct HidBusChoice {
  std::unique_ptr<HidBus> bus;  // null when the choice is not understood
  std::string error;
};

// Programs that carry the in-process simulator register it here for TAVRIN_HID values that
// start with `prefix` ("scenario:"); the maker gets the rest of the value.
using HidBackendMaker = std::function<HidBusChoice(const std::string& argument)>;
void RegisterHidBackend(const std::string& prefix, HidBackendMaker maker);

// clock: milliseconds for the trace (defaults to milliseconds since the program started).
HidBusChoice ChooseHidBus(const std::optional<std::string>& simSocket,
                          std::function<int64_t()> clock = nullptr);

// Milliseconds since the program started (since the first call, made early in main).
int64_t ProgramMilliseconds();

class EventLoop;
// The loop a command-line program runs with this bus: on the bus's own clock when it has one
// (the in-process simulator on virtual time; call it on the thread that made the bus), else a
// plain loop on real time.
std::unique_ptr<EventLoop> MakeLoopFor(HidBus& bus);

}  // namespace tavrin
