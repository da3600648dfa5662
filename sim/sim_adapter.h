#pragma once
// The machine's I2C adapter as the simulator offers it: controllers at 7-bit addresses,
// reached with the bus's device lock held, on the bus's clock.

#include <map>
#include <memory>

#include "platform/i2c/i2c_adapter.h"
#include "sim/controller.h"
#include "sim/sim_bus.h"

namespace tavrin::sim {

class SimI2cAdapter final : public I2cAdapter {
 public:
  SimI2cAdapter(SimBus& bus, std::map<uint8_t, std::shared_ptr<VirtualController>> controllers)
      : bus_(bus), controllers_(std::move(controllers)) {}
  bool Transfer(uint8_t address7, std::span<const uint8_t> write, std::span<uint8_t> read) override;
  std::string Name() const override { return "simulated I2C adapter"; }

 private:
  SimBus& bus_;
  std::map<uint8_t, std::shared_ptr<VirtualController>> controllers_;
};

}  // namespace tavrin::sim
