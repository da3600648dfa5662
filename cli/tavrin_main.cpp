// tavrin: the suite's command line for scripting and production lines.

#include <CLI/CLI.hpp>
#include <iostream>
#include <optional>

#include "cli/list_command.h"
#include "platform/hid/hid_bus_factory.h"

int main(int argc, char** argv) {
  tavrin::ProgramMilliseconds();  // the trace counts from here
  CLI::App app{"tavrin: Tavrin Bench on the command line"};
  app.require_subcommand(1);
  std::string sim;
  app.add_option("--sim", sim, "use the tavrin-devsim serving on this socket");

  auto* list = app.add_subcommand("list", "list every HID device the backend sees");

  CLI11_PARSE(app, argc, argv);
  std::optional<std::string> simSocket;
  if (!sim.empty()) simSocket = sim;

  auto choice = tavrin::ChooseHidBus(simSocket);
  if (!choice.bus) {
    std::cerr << "tavrin: " << choice.error << "\n";
    return 2;
  }
  if (*list) {
    tavrin::cli::PrintDeviceList(choice.bus->Enumerate(), std::cout);
    return 0;
  }
  return 0;
}
