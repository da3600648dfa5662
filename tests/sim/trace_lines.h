#pragma once
// A protocol trace read back: one entry per report, "<ms> OUT|IN <bytes>" (header lines, which
// start with "#", are left out).

#include <cstdint>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/atomic_file.h"

namespace tavrin::sim::testing {

struct TracedReport {
  int64_t ms = 0;
  bool out = false;
  std::vector<uint8_t> bytes;  // from byte 1 (the report ID is left out)
};

inline std::vector<TracedReport> ReadTrace(const std::filesystem::path& file) {
  std::vector<TracedReport> r;
  std::istringstream in(ReadWholeFile(file).value_or(""));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    TracedReport t;
    std::string dir, id;
    words >> t.ms >> dir >> id;
    t.out = dir == "OUT";
    for (std::string b; words >> b;) t.bytes.push_back(uint8_t(std::stoul(b, nullptr, 16)));
    r.push_back(std::move(t));
  }
  return r;
}

}  // namespace tavrin::sim::testing
