#pragma once
// Seeing inside the simulator: each controller's flash (128 KiB binary) and its state (mode,
// status, counters) as files in a folder.

#include <filesystem>
#include <string>

#include "sim/scenario.h"

namespace tavrin::sim {

// Writes <dir>/<controller>.flash.bin and <dir>/<controller>.ini for every controller of the
// scenario (creating dir). Returns false with the reason when a file cannot be written.
bool DumpScenario(SimBus& bus, const LoadedScenario& scenario, const std::filesystem::path& dir,
                  std::string* error);

}  // namespace tavrin::sim
