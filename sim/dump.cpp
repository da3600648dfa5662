/*
 * Saves each controller of a loaded scenario as a raw flash image and a state text, copying both
 * into memory before it writes them out.
 */
#include "sim/dump.h"

#include <system_error>

#include "platform/fs/atomic_file.h"

namespace tavrin::sim {

bool DumpScenario(SimBus& bus, const LoadedScenario& scenario, const std::filesystem::path& dir,
                  std::string* error) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!std::filesystem::is_directory(dir, ec)) {
    if (error) *error = dir.string() + " is not a folder";
    return false;
  }
  bool ok = true;
  for (const auto& entry : scenario.controllers) {
    const auto& name = entry.first;
    const auto& controller = entry.second;
    std::string flash, state;
    // One locked call takes both copies, so flash and state belong together; the disk writes stay
    // outside it.
    bus.WithDeviceLock([&] {
      flash.assign(controller->Flash().begin(), controller->Flash().end());
      state = controller->StateText();
    });
    for (const auto& [file, text] : {std::pair{dir / (name + ".flash.bin"), &flash},
                                     std::pair{dir / (name + ".ini"), &state}}) {
      std::string why;
      if (!WriteFileAtomically(file, *text, &why)) {
        // Only the first failure's reason is kept, and the remaining files are still tried.
        if (error && ok) *error = "cannot write " + why;
        ok = false;
      }
    }
  }
  return ok;
}

}  // namespace tavrin::sim
