#include "capview2/mapping_file.h"

#include <cctype>

namespace tavrin::capview2 {

namespace {

std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = end + 1;
  }
  return lines;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t comma = line.find(',', pos);
    out.push_back(Trim(line.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos)));
    if (comma == std::string_view::npos) return out;
    pos = comma + 1;
  }
}

// Decimal digits only, and small enough to mean something here.
std::optional<uint32_t> Digits(std::string_view s) {
  if (s.empty() || s.size() > 9) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 10 + uint32_t(c - '0');
  }
  return v;
}

std::optional<int> Header(std::string_view line, std::string_view word) {
  const auto f = Fields(line);
  if (f.size() < 2 || f[0] != word) return std::nullopt;
  auto v = Digits(f[1]);
  if (!v) return std::nullopt;
  return int(*v);
}

}  // namespace

std::optional<NodeMapping> ParseMapping(std::string_view text, int panelX, int panelY) {
  auto lines = Lines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();  // the file's last line end
  if (lines.size() < 4) return std::nullopt;
  NodeMapping m;
  const auto x = Header(lines[0], "Original_X");
  const auto y = Header(lines[1], "Original_Y");
  const auto mx = Header(lines[2], "Mapping_X");
  const auto my = Header(lines[3], "Mapping_Y");
  if (!x || !y || !mx || !my || *x != panelX || *y != panelY) return std::nullopt;
  // A mapped area that cannot be shown, or rows beyond it, would not fit the node tables.
  if (*mx < 1 || *mx > kMaxNodes || *my < 1 || *my > kMaxNodes) return std::nullopt;
  // At least MY rows; more are checked like the others but not used. Beyond what any table
  // can hold, the file is not a mapping.
  const size_t rows = lines.size() - 4;
  if (rows < size_t(*my) || rows > kMaxMappingLines) return std::nullopt;
  m.x = *x;
  m.y = *y;
  m.mx = *mx;
  m.my = *my;
  m.table.assign(size_t(m.mx) * size_t(m.my), 0);
  const uint64_t nodes = uint64_t(m.x) * uint64_t(m.y);
  for (size_t r = 0; r < rows; ++r) {
    const auto f = Fields(lines[4 + r]);
    if (f.size() < size_t(m.mx) || f.size() > kMaxMappingLines) return std::nullopt;
    for (size_t c = 0; c < f.size(); ++c) {
      auto v = Digits(f[c]);
      if (!v) return std::nullopt;
      if (c >= size_t(m.mx) || r >= size_t(m.my)) continue;  // past MX or MY: checked, not used
      if (*v >= nodes) return std::nullopt;  // no such captured node
      m.table[c + r * size_t(m.mx)] = *v;
    }
  }
  return m;
}

}  // namespace tavrin::capview2
