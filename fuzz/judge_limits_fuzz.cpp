// Limits files and their tables, whatever their text: no crash; what is accepted is consistent
// (tables of the panel's size, minimum not above maximum, frame counts in range).
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "capview2/judge_limits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The input is the limits text, then (after a NUL) the text of the table t.csv beside it.
  std::string_view all(reinterpret_cast<const char*>(data), size);
  const size_t cut = all.find('\0');
  const std::string_view text = all.substr(0, cut);
  static const std::filesystem::path folder = [] {
    auto f = std::filesystem::temp_directory_path() / ("judge-limits-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(f);
    return f;
  }();
  {
    std::ofstream table(folder / "t.csv", std::ios::binary | std::ios::trunc);
    if (cut != std::string_view::npos) table << all.substr(cut + 1);
  }
  std::string error;
  const auto l = tavrin::capview2::ParseJudgeLimits(text, "limits.ini", folder, &error);
  if (!l) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (l->open) {
    const auto& o = *l->open;
    if (o.frames < 1 || o.frames > tavrin::capview2::kMaxJudgeFrames) __builtin_trap();
    if (o.min && o.max && *o.min > *o.max) __builtin_trap();
    for (const auto* t : {&o.minTable, &o.maxTable})
      if (!t->empty() && (!l->panel || t->size() != size_t(l->panel->x) * size_t(l->panel->y))) __builtin_trap();
  }
  if (l->noise && (l->noise->frames < 2 || l->noise->frames > tavrin::capview2::kMaxJudgeFrames)) __builtin_trap();
  if (l->panel && (l->panel->x < 1 || l->panel->x > 255 || l->panel->y < 1 || l->panel->y > 255)) __builtin_trap();
  return 0;
}
