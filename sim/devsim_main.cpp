// tavrin-devsim: serves a scenario's simulated devices over a Unix socket until SIGINT/SIGTERM.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>

#include "platform/clock/time_source.h"
#include "platform/fs/atomic_file.h"
#include "sim/dump.h"
#include "sim/scenario.h"
#include "sim/sim_server.h"

int main(int argc, char** argv) {
  CLI::App app{"tavrin-devsim: simulated bridge boards and touch controllers"};
  std::string scenario = "bridge";
  std::string socketPath;
  app.add_option("--scenario", scenario, "scenario name (in " +
                                             tavrin::sim::ScenarioDirectory().string() +
                                             ") or file")
      ->capture_default_str();
  app.add_option("--socket", socketPath, "Unix socket to serve on")->required();
  std::string dumpDir;
  app.add_option("--dump", dumpDir,
                 "write each controller's flash and state into this folder on SIGTERM/SIGINT "
                 "and on SIGUSR1");
  app.set_version_flag("--version", "tavrin-devsim " TAVRIN_SUITE_VERSION " (Tavrin Bench)");
  bool list = false;
  app.add_flag("--list", list, "list the scenarios (name and description) and end");
  try {
    // --socket is needed to serve, not to list.
    for (int i = 1; i < argc; ++i) {
      if (std::string(argv[i]) == "--list") app.get_option("--socket")->required(false);
    }
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; a mistake in the command line is exit status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  if (list) {
    for (const auto& [name, description] : tavrin::sim::ListScenarios()) std::cout << name << "\t" << description << "\n";
    return 0;
  }

  // Block the stop signals before any thread starts, then wait for one of them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto file = tavrin::sim::ResolveScenario(scenario);
  if (!file) {
    std::cerr << "tavrin-devsim: no scenario \"" << scenario << "\"\n";
    return 2;
  }
  auto text = tavrin::ReadWholeFile(*file);
  if (!text) {
    std::cerr << "tavrin-devsim: cannot read " << file->string() << "\n";
    return 2;
  }
  tavrin::RealTimeSource clock;
  tavrin::sim::SimBus bus(clock);
  std::string error;
  auto loaded = tavrin::sim::LoadScenario(bus, *text, &error);
  if (!loaded) {
    std::cerr << "tavrin-devsim: " << file->string() << ": " << error << "\n";
    return 2;
  }
  tavrin::sim::SimServer server(bus, socketPath);
  if (!server.Start(&error)) {
    std::cerr << "tavrin-devsim: " << error << "\n";
    return 1;
  }
  std::cout << "tavrin-devsim: serving \"" << loaded->description << "\" on " << socketPath
            << std::endl;
  auto dump = [&] {
    if (dumpDir.empty()) return;
    std::string why;
    if (tavrin::sim::DumpScenario(bus, *loaded, dumpDir, &why))
      std::cout << "tavrin-devsim: dumped to " << dumpDir << std::endl;
    else
      std::cerr << "tavrin-devsim: " << why << std::endl;
  };
  for (;;) {
    int sig = 0;
    sigwait(&stopSignals, &sig);
    dump();
    if (sig != SIGUSR1) break;
  }
  server.Stop();
  // Input reports no client took in time (a handle's queue of 64 overflowed): a program that
  // fell behind, said so its runs can be judged.
  if (const uint64_t dropped = bus.DroppedInputs())
    std::cout << "tavrin-devsim: " << dropped << " input reports dropped (a client fell behind)" << std::endl;
  std::cout << "tavrin-devsim: stopped" << std::endl;
  return 0;
}
