#pragma once
// Scenario files: INI text naming the devices on the simulated bus, their state and the
// faults to play. Sections, in bus order:
//
//   [bridge:<name>]      product, vid, pid, firmware (a.b.c[.d]), hardware, report_id,
//                        completion_delay_ms (fast mode's second acknowledgement after the
//                        controller's busy time), reflash_ms
//   [usb:<name>]         product, vid, pid, report_id, controller (<controller name>),
//                        bootloader_pid (6), legacy_bootloader (0 | 1), reenumerate_ms (1500),
//                        report_us (a streamed frame's report interval, 1000; 125 high speed)
//   [frames:<name>]      device (controller or USB interface), baseline, slope_x, slope_y,
//                        self_baseline, self_finger, keys (v1,v2,…), noise (none | alternate:<a> |
//                        gauss:<sigma>:<seed>), finger<i> (<x0>-<x1> <y0>-<y1> <value> <from_k>
//                        [<to_k>] [alternate:<a>]), short_x, short_y, short_delta (line data: a
//                        micro short); see the README
//   [controller:<name>]  attach (<bridge name>@<8-bit address> | usb | adapter@<7-bit address>),
//                        protocol (a.b.c), firmware (up to 8 bytes), chip (two bytes: the
//                        kernel bytes), kernel_index, model, data_flash_start, resolution_x/y,
//                        channels_x/y, max_points, keys, key_codes (Linux key codes of the keys),
//                        mode (ap | bl), flavour (legacy | region | rom), bootloader_version,
//                        erase_ms, packet_ms, reboot_ms (default 30, 2, 50 behind a bridge or
//                        on the adapter, 3, 1, 50 on USB), usb_probe (1: answers 0x26),
//                        handshake (0 | 1: whether the mode answer announces the bridge
//                        handshake; default: from protocol 1.6 on), ice_chip (a1 | a2 | a3 |
//                        b1 | none: the chip FirmLift programs in register-access mode),
//                        ice_version (the TVRA3's version byte, 0xCA), core (four bytes: the
//                        core version), cdc_caps (family 13's four capability bytes A, B, C, D),
//                        keys_in_frame (1: keys travel inside the all-node frame), mode_change_ms
//                        (busy after a data-mode change, 12), drive_byte (the 0xDF answer, 1),
//                        registers (<address>:<value>, …: register reads that differ from the
//                        derived value, see VirtualController::RegisterValue)
//   [fault:<name>]       kind, device, at_ms or after_packets (the controller's data packets),
//                        and by kind:
//                          unplug (device; replug_ms: plugged in again after that long),
//                          drop_answer (device; count), i2c_error (controller; count),
//                          power_loss (controller; off_ms), corrupt (controller: one byte of
//                          the next data packet), busy_forever (controller),
//                          missing_completion (bridge; count), nack_from_packet (controller;
//                          packet: from the nth packet after the trigger; count), old_kernel
//                          (controller: an old-type kernel after ICE programming)
//   [gesture:<name>]     device, layout (usb | bridge-raw | protocol1 | protocol2 | protocol3;
//                        default usb on a USB interface, protocol3 on a bridge), fingers (1..10),
//                        from_x, from_y, to_x, to_y (a tap when to is left out), spacing,
//                        start_ms, duration_ms, rate_hz, repeat_ms (0: once), key (a touch key
//                        held instead of fingers), bar (1: the protocol-2 scroll bar slides),
//                        join_ms (the fingers after the first come down this late), modes
//                        (protocol 3: firmware-mode bytes, each for mode_ms, default 500)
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
  std::map<std::string, std::shared_ptr<SimDevice>> devices;  // as first plugged in
  std::map<std::string, std::shared_ptr<VirtualController>> controllers;
  // Controllers on the machine's own I2C adapter, by 7-bit address.
  std::map<uint8_t, std::shared_ptr<VirtualController>> adapter;
};

// Builds the scenario's devices on the bus. On a mistake nothing is added and error says why.
std::optional<LoadedScenario> LoadScenario(SimBus& bus, std::string_view text,
                                           std::string* error);

// A scenario given by name ("bridge", no slash) is looked up among the shipped ones only; a
// path (with a slash: "./mine.ini", "/tmp/x.ini") is that file when it is a regular file.
std::optional<std::filesystem::path> ResolveScenario(const std::string& nameOrFile);
std::filesystem::path ScenarioDirectory();
// The shipped scenarios: name and the first comment line of each, by name.
std::vector<std::pair<std::string, std::string>> ListScenarios();

}  // namespace tavrin::sim
