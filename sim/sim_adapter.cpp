#include "sim/sim_adapter.h"

#include <algorithm>

namespace tavrin::sim {

bool SimI2cAdapter::Transfer(uint8_t address7, std::span<const uint8_t> write, std::span<uint8_t> read) {
  auto it = controllers_.find(address7);
  if (it == controllers_.end()) return false;
  std::optional<std::vector<uint8_t>> answer;
  bus_.WithDeviceLock([&] { answer = it->second->Transfer(write, read.size()); });
  if (!answer) return false;
  // A read past the end of the controller's answer clocks in zeros.
  std::fill(read.begin(), read.end(), 0);
  std::copy_n(answer->begin(), std::min(answer->size(), read.size()), read.begin());
  return true;
}

}  // namespace tavrin::sim
