#pragma once
// The simulator inside a program: TAVRIN_HID=scenario:<name or file> loads the scenario on a
// bus of its own, on virtual time, so a command runs a whole flow deterministically and fast.
// TAVRIN_SIM_DUMP=<dir> writes the controllers' flash and state there when the bus goes away.

#include <memory>
#include <optional>
#include <string>

#include "platform/clock/time_source.h"
#include "platform/hid/hid_bus_factory.h"
#include "sim/scenario.h"
#include "sim/sim_adapter.h"

namespace tavrin::sim {

class ScenarioBus final : public HidBus {
 public:
  // The calling thread takes part in the bus's virtual time for the bus's lifetime: make the
  // bus on the thread that runs the program's loop (MakeLoopFor).
  static HidBusChoice Make(const std::string& nameOrFile);
  ~ScenarioBus() override;

  std::vector<HidDeviceInfo> Enumerate() override { return bus_->Enumerate(); }
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override {
    return bus_->Open(path, access);
  }
  TimeSource* Clock() override { return &clock_; }
  SimBus& Sim() { return *bus_; }
  LoadedScenario& Scenario() { return *scenario_; }

 private:
  ScenarioBus() : self_(clock_, "main") {}
  VirtualTimeSource clock_;
  VirtualTimeSource::Participant self_;
  std::unique_ptr<SimBus> bus_;
  std::optional<LoadedScenario> scenario_;
  std::shared_ptr<SimI2cAdapter> adapter_;
  std::string dumpDir_;
};

// Makes "scenario:" a TAVRIN_HID backend of this program.
void RegisterScenarioBackend();

}  // namespace tavrin::sim
