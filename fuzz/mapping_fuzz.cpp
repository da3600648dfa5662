// Mapping files, whatever their text: no crash, no index outside the captured frame.
#include <cstdint>
#include <string_view>

#include "capview2/mapping_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (int panel : {4, 127}) {
    auto m = tavrin::capview2::ParseMapping(text, panel, panel);
    if (!m) continue;
    for (uint32_t index : m->table) {
      if (index >= uint32_t(panel * panel)) __builtin_trap();
    }
    if (m->table.size() != size_t(m->mx) * size_t(m->my)) __builtin_trap();
  }
  return 0;
}
