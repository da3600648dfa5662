// tavrin: the suite's command line for scripting and production lines.

#include <CLI/CLI.hpp>
#include <atomic>
#include <csignal>
#include <iostream>
#include <optional>

#include "cli/hex_command.h"
#include "cli/info_command.h"
#include "cli/monitor_command.h"
#include "cli/list_command.h"
#include "cli/send_command.h"
#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus_factory.h"

namespace {
std::atomic<bool> gStop{false};
void OnStopSignal(int) { gStop = true; }
}  // namespace

int main(int argc, char** argv) {
  tavrin::ProgramMilliseconds();  // the trace counts from here
  CLI::App app{"tavrin: Tavrin Bench on the command line"};
  app.require_subcommand(1);
  std::string sim;
  app.add_option("--sim", sim, "use the tavrin-devsim serving on this socket");
  bool team = false;
  app.add_flag("--team", team, "team-member mode: every command, typed commands");

  auto* list = app.add_subcommand("list", "list every HID device the backend sees");

  tavrin::cli::HexCommandOptions hexOptions;
  std::string dataFlashStart;
  auto* hex = app.add_subcommand("hex", "load an Intel HEX firmware file and print its sums");
  hex->add_option("file", hexOptions.file, "the .hex file")->required();
  hex->add_flag("--program", hexOptions.program,
                "load as before programming: split into application and data-flash regions");
  hex->add_option("--data-flash-start", dataFlashStart,
                  "data-flash start address (hexadecimal) before the file is read");
  hex->add_flag("--firmlift", hexOptions.firmlift, "use FirmLift's reader");

  tavrin::cli::SendCommandOptions sendOptions;
  std::string settingsFile;
  auto* send = app.add_subcommand("send", "send a controller (TP) or interface command");
  send->add_option("item", sendOptions.item, "the command's name (tavrin send --list)");
  send->add_option("--typed", sendOptions.typed,
                   "a typed TP command: write length, read length, command bytes (hex)");
  send->add_option("--interface", sendOptions.interface, "a typed interface command (hex bytes)");
  send->add_flag("--list", sendOptions.list, "the command names of this mode");
  send->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");

  tavrin::cli::InfoCommandOptions infoOptions;
  auto* info = app.add_subcommand("info", "connect as TouchBench does and print the device's information");
  info->add_flag("--json", infoOptions.json, "the device-information record as one JSON object");
  info->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");

  tavrin::cli::MonitorCommandOptions monitorOptions;
  bool decimal = false;
  auto* monitor = app.add_subcommand("monitor", "connect, then print incoming reports and the report rate");
  monitor->add_option("--seconds", monitorOptions.seconds, "stop after this long (default: Ctrl-C)");
  monitor->add_flag("--raw", monitorOptions.raw, "every report raw");
  monitor->add_flag("--changed", monitorOptions.changed, "only reports that change the contacts");
  bool hexFlag = false;
  monitor->add_flag("--hex", hexFlag, "raw bytes in hexadecimal (the default)");
  monitor->add_flag("--dec", decimal, "raw bytes in decimal");
  monitor->add_flag("--json", monitorOptions.json, "one JSON object per report");
  monitor->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");

  CLI11_PARSE(app, argc, argv);

  if (*hex) {
    if (!dataFlashStart.empty()) {
      try {
        size_t used = 0;
        unsigned long v = std::stoul(dataFlashStart, &used, 16);
        if (used != dataFlashStart.size() || v > 0xFFFFFF) throw std::out_of_range("");
        hexOptions.dataFlashStart = uint32_t(v);
      } catch (const std::exception&) {
        std::cerr << "tavrin hex: --data-flash-start takes a hexadecimal address up to FFFFFF\n";
        return 2;
      }
    }
    return tavrin::cli::RunHexCommand(hexOptions, std::cout, std::cerr);
  }

  std::optional<std::string> simSocket;
  if (!sim.empty()) simSocket = sim;
  auto choice = tavrin::ChooseHidBus(simSocket);
  if (!choice.bus) {
    std::cerr << "tavrin: " << choice.error << "\n";
    return 2;
  }
  if (*list) tavrin::cli::PrintDeviceList(choice.bus->Enumerate(), std::cout);
  if (*info) {
    infoOptions.team = team;
    if (!settingsFile.empty()) infoOptions.settings = settingsFile;
    tavrin::PlainEventLoop loop;
    return tavrin::cli::RunInfoCommand(infoOptions, *choice.bus, loop, std::cout, std::cerr);
  }
  if (*monitor) {
    monitorOptions.team = team;
    monitorOptions.hex = hexFlag || !decimal;
    if (!settingsFile.empty()) monitorOptions.settings = settingsFile;
    monitorOptions.stop = &gStop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    tavrin::PlainEventLoop loop;
    return tavrin::cli::RunMonitorCommand(monitorOptions, *choice.bus, loop, std::cout, std::cerr);
  }
  if (*send) {
    sendOptions.team = team;
    if (!settingsFile.empty()) sendOptions.settings = settingsFile;
    tavrin::PlainEventLoop loop;
    return tavrin::cli::RunSendCommand(sendOptions, *choice.bus, loop, std::cout, std::cerr);
  }
  return 0;
}
