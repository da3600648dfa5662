#pragma once
// The machine's own I2C adapter: one transfer writes bytes to a 7-bit address and then reads
// bytes back from it. Backends: the Linux i2c-dev node named by configuration (never a bus
// scan), or a simulated adapter from the in-process simulator.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace tavrin {

class I2cAdapter {
 public:
  virtual ~I2cAdapter() = default;
  // Writes `write` (may be empty) then reads read.size() bytes (may be 0). False when the
  // target did not acknowledge or the adapter failed.
  virtual bool Transfer(uint8_t address7, std::span<const uint8_t> write, std::span<uint8_t> read) = 0;
  virtual std::string Name() const = 0;
};

// Opens a Linux i2c-dev node ("/dev/i2c-3"); null with the reason in *error.
std::unique_ptr<I2cAdapter> OpenLinuxI2cAdapter(const std::string& node, std::string* error);

// The simulated adapter of an in-process scenario, while one is loaded.
void SetSimulatedI2cAdapter(std::shared_ptr<I2cAdapter> adapter);

// The program's adapter: TAVRIN_I2C_ADAPTER names an i2c-dev node; else the simulated one of
// an in-process scenario; else none (null, error empty). A node that cannot be opened gives
// null with the reason.
std::shared_ptr<I2cAdapter> ChooseI2cAdapter(std::string* error);

}  // namespace tavrin
