#pragma once
// The limits a panel is judged against (tavrin judge): an INI file with a section per test; a
// test runs when its section is present.
//
//   [panel]  x, y                      the expected channel counts
//   [open]   frames (10), min, max | min_file, max_file, uniformity_min (%)
//   [noise]  frames (50), max_pp, max_stddev
//   [short]  max_delta                 micro short's |first - second| per line
//   [self]   min, max                  the self-line values
//   [keys]   min, max, max_pp          the key values (averaged) and their peak-to-peak
//   A `;` or `#` after a space starts a comment, on any line.
//   optional = 1 in any test section: a test the controller cannot run is skipped, not failed.
//
// min_file and max_file name CSV tables (relative to the limits file) laid out as the record
// files lay out a frame: a row per Y channel, a value per X channel; a header row of X labels
// and a leading Y label per row may stay. A table needs [panel] (its size is checked before the
// device is touched).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::capview2 {

struct JudgeLimits {
  struct Panel {
    int x = 0, y = 0;
  };
  struct Open {
    int frames = 10;
    std::optional<double> min, max, uniformityMin;
    // Per node, index (x − 1) + (y − 1)·panel x; empty when not given.
    std::vector<double> minTable, maxTable;
    bool optional = false;
  };
  struct Noise {
    int frames = 50;
    std::optional<double> maxPp, maxStddev;
    bool optional = false;
  };
  struct Short {
    double maxDelta = 0;
    bool optional = false;
  };
  struct Range {
    std::optional<double> min, max;
    std::optional<double> maxPp;  // keys only: peak-to-peak over the frames taken
    bool optional = false;
  };
  std::optional<Panel> panel;
  std::optional<Open> open;
  std::optional<Noise> noise;
  std::optional<Short> shorts;
  std::optional<Range> self, keys;
};

inline constexpr int kMaxJudgeFrames = 10000;

// Reads a limits file's text. `name` is the file as the messages name it; tables are read from
// `folder`. On a fault: nothing, and *error is "<file>:<line>: <what>".
std::optional<JudgeLimits> ParseJudgeLimits(std::string_view text, const std::string& name,
                                            const std::filesystem::path& folder, std::string* error);
// Reads the file itself (at most 1 MiB).
std::optional<JudgeLimits> LoadJudgeLimits(const std::filesystem::path& file, std::string* error);

}  // namespace tavrin::capview2
