/*
 * Builds record files for tests without a device. A test takes a recipe (shape, header, frame
 * count and a formula for the values), adjusts it and hands it to MakeRecord, which fills the
 * store frame by frame and has the writer save each one. The clock, the frame times and the
 * default formula are fixed, so a test can work out what the file must hold.
 */
#pragma once
// Records made the way an acquisition makes them: synthetic frames through the analysis and
// the writer.

#include <filesystem>
#include <functional>
#include <string>

#include "capview2/analysis.h"
#include "capview2/record_writer.h"

namespace tavrin::capview2::testing {

inline std::tm At(int second) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 15;
  t.tm_hour = 9;
  t.tm_min = 30;
  t.tm_sec = second;
  return t;
}

struct RecordRecipe {
  AcquisitionShape shape;
  RecordHeader header;
  int frames = 3;
  // Value of node (x, y) in frame f (0-based); self values use x or y with the other 0.
  std::function<int32_t(int f, int x, int y)> value = [](int f, int x, int y) {
    // Node (1, 1) of frame 0 is 100 + 8 = 108. Frames 9, 19 and so on drop by 40.
    return 100 + ((f * 7 + x * 3 + y * 5) % 23) - (f % 10 == 9 ? 40 : 0);
  };
  OptionFunction option = OptionFunction::None;
};

// Shape and header are filled separately, so a test that changes the driven side or the family
// must change both.
inline RecordRecipe Ordinary(int x = 6, int y = 4) {
  RecordRecipe s;
  s.shape.family = 3;
  s.shape.sensingItem = 2;
  s.shape.x = x;
  s.shape.y = y;
  s.header = {"Tavrin C-TP Utility : CDC v 0. 1. 0. 0", "All Node: Y Driven", "Normal", "CDC", 3,
              x, y, false};
  return s;
}

// Writes the record into folder; returns the files written.
inline std::vector<std::filesystem::path> MakeRecord(const std::filesystem::path& folder,
                                                     const RecordRecipe& recipe, int second = 0) {
  auto analysis = std::make_unique<FrameAnalysis>();
  analysis->StartStatistics(recipe.shape, {});
  RecordWriter writer;
  if (writer.Start(folder, At(second), recipe.header)) return {};
  FrameStore& store = analysis->Store();
  for (int f = 0; f < recipe.frames; ++f) {
    // Nodes are 1-based, and the area can be larger than the x by y channels.
    for (int x = 1; x <= recipe.shape.AreaX(); ++x)
      for (int y = 1; y <= recipe.shape.AreaY(); ++y) capview2::At(store.NodeFrame, x, y) = recipe.value(f, x, y);
    if (recipe.shape.selfPass) {
      for (int x = 1; x <= recipe.shape.x; ++x) store.SelfLineX[x] = recipe.value(f, x, 0) + 300;
      for (int y = 1; y <= recipe.shape.y; ++y) store.SelfLineY[y] = recipe.value(f, 0, y) + 200;
    }
    store.FrameTime = 16 + f % 3;
    if (f == 0) analysis->TakeFirstFrameAsReference();
    analysis->UpdateReferences();
    const FrameStatistics s = analysis->ComputeFrameStatistics(recipe.option);
    if (writer.WriteRecordFrame(*analysis, s, recipe.option)) return {};
  }
  writer.Stop();
  return writer.Files();
}

// Binary mode keeps the \r\n line ends for exact comparison. A file that can't be opened gives an
// empty string, just like an empty file.
inline std::string Slurp(const std::filesystem::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  std::string s;
  if (!f) return s;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

}  // namespace tavrin::capview2::testing
