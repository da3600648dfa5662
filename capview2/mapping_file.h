#pragma once
// Node mapping files: which captured node (index x + y·X) is shown at each mapped column and
// row, so the panel's real layout is measured and drawn instead of the capture order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::capview2 {

inline constexpr int kMaxNodes = 127;  // channels per direction
inline constexpr char kMappingFormatError[] = "Mapping File Format Error!!";
// The most rows (lines after the header) and fields per row a mapping file may have.
inline constexpr size_t kMaxMappingLines = 128;

struct NodeMapping {
  int x = 0, y = 0;    // the panel's channel counts the file was made for
  int mx = 0, my = 0;  // the mapped counts
  std::vector<uint32_t> table;  // entry [c + r·mx]: captured node index at mapped (c, r)
  uint32_t At(int c, int r) const { return table[size_t(c) + size_t(r) * size_t(mx)]; }
};

// Reads a mapping file's text for a panel of panelX × panelY channels; nullopt when any check
// fails (the caller then shows kMappingFormatError and switches mapping off).
std::optional<NodeMapping> ParseMapping(std::string_view text, int panelX, int panelY);

}  // namespace tavrin::capview2
