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

// clock: milliseconds for the trace (defaults to milliseconds since the program started).
HidBusChoice ChooseHidBus(const std::optional<std::string>& simSocket,
                          std::function<int64_t()> clock = nullptr);

// Milliseconds since the program started (since the first call, made early in main).
int64_t ProgramMilliseconds();

}  // namespace tavrin
