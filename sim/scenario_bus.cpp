/*
 * Turns a scenario name or path into a HID bus: the text is read, built onto a SimBus running on
 * this object's own virtual clock, and a simulated I2C adapter is installed if the scenario has
 * controllers for one. A step that fails returns an error and no bus. Destruction withdraws the
 * adapter, then writes the dump while the devices still exist.
 */
#include "sim/scenario_bus.h"

#include <cstdlib>
#include <iostream>

#include "platform/fs/atomic_file.h"
#include "sim/dump.h"

namespace tavrin::sim {

HidBusChoice ScenarioBus::Make(const std::string& nameOrFile) {
  HidBusChoice choice;
  auto file = ResolveScenario(nameOrFile);
  if (!file) {
    choice.error = "no scenario \"" + nameOrFile + "\"";
    return choice;
  }
  auto text = ReadWholeFile(*file);
  if (!text) {
    choice.error = "cannot read " + file->string();
    return choice;
  }
  std::unique_ptr<ScenarioBus> bus(new ScenarioBus());
  bus->bus_ = std::make_unique<SimBus>(bus->clock_);
  std::string error;
  bus->scenario_ = LoadScenario(*bus->bus_, *text, &error);
  if (!bus->scenario_) {
    choice.error = file->string() + ": " + error;
    return choice;
  }
  if (!bus->scenario_->adapter.empty()) {
    bus->adapter_ = std::make_shared<SimI2cAdapter>(*bus->bus_, bus->scenario_->adapter);
    SetSimulatedI2cAdapter(bus->adapter_);
  }
  if (const char* dump = std::getenv("TAVRIN_SIM_DUMP"); dump && *dump) bus->dumpDir_ = dump;
  choice.bus = std::move(bus);
  return choice;
}

ScenarioBus::~ScenarioBus() {
  if (adapter_) SetSimulatedI2cAdapter(nullptr);
  if (!dumpDir_.empty() && scenario_) {
    std::string error;
    if (!DumpScenario(*bus_, *scenario_, dumpDir_, &error)) std::cerr << "simulator dump: " << error << "\n";
  }
  // Device references go first, then the bus, whose destructor joins a scheduler thread that still
  // uses clock_.
  scenario_.reset();
  bus_.reset();
}

void RegisterScenarioBackend() {
  RegisterHidBackend("scenario:", [](const std::string& argument) { return ScenarioBus::Make(argument); });
}

}  // namespace tavrin::sim
