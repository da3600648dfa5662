#pragma once
// Scenario files: INI text naming the devices on the simulated bus, their state and the
// faults to play. Sections, in bus order:
//
//   [bridge:<name>]      product, vid, pid, firmware (a.b.c[.d]), hardware, report_id
//   [usb:<name>]         product, vid, pid, report_id, controller (<controller name>)
//   [controller:<name>]  attach (<bridge name>@<8-bit address> | usb), protocol (a.b.c),
//                        firmware (up to 8 bytes), chip (two bytes), kernel_index, model,
//                        data_flash_start, resolution_x/y, channels_x/y, max_points, keys,
//                        key_codes (Linux key codes of the keys),
//                        mode (ap | bl)
//   [fault:<name>]       kind (unplug | i2c_error | drop_answer), device, at_ms, count
//   [gesture:<name>]     device, layout (usb | bridge-raw | protocol1 | protocol2 | protocol3;
//                        default usb on a USB interface, protocol3 on a bridge), fingers (1..10),
//                        from_x, from_y, to_x, to_y (a tap when to is left out), spacing,
//                        start_ms, duration_ms, rate_hz, repeat_ms (0: once), key (a touch key
//                        held instead of fingers), bar (1: the protocol-2 scroll bar slides)
//
// Numbers are decimal or 0x-hexadecimal; byte lists are separated by commas or dots.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sim/controller.h"
#include "sim/sim_bus.h"

namespace tavrin::sim {

struct LoadedScenario {
  std::string description;  // the file's first comment line
  std::map<std::string, std::shared_ptr<SimDevice>> devices;
  std::map<std::string, std::shared_ptr<VirtualController>> controllers;
};

// Builds the scenario's devices on the bus. On a mistake nothing is added and error says why.
std::optional<LoadedScenario> LoadScenario(SimBus& bus, std::string_view text,
                                           std::string* error);

// A scenario given by name ("bridge", no slash) is looked up among the shipped ones only; a
// path (with a slash: "./mine.ini", "/tmp/x.ini") is that file when it is a regular file.
std::optional<std::filesystem::path> ResolveScenario(const std::string& nameOrFile);
std::filesystem::path ScenarioDirectory();

}  // namespace tavrin::sim
