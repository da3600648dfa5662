// Record files, whatever their bytes: no crash, no read outside the file, and every frame that
// parses has the table's own size.
#include <cstdint>
#include <string>

#include "capview2/analysis.h"
#include "capview2/player.h"
#include "capview2/record_writer.h"
#include "capview2/record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::capview2;
  auto file = RecordFile::FromText(std::string(reinterpret_cast<const char*>(data), size));
  if (!file) return 0;
  // The frames go through the analysis and the block writer as a replay would feed them.
  static auto* analysis = new FrameAnalysis;
  analysis->StartStatistics(file->Shape(true), {.bgCount = 2, .deltaThreshold = 10, .deltaAverageCount = 2});
  std::string block;
  for (int k = 0; k <= file->FrameCount() + 1 && k < 64; ++k) {
    auto f = file->Frame(k);
    if (!f) continue;
    if (k <= 4) {
      FrameStore& st = analysis->Store();
      for (int x = 1; x <= f->columns; ++x)
        for (int y = 1; y <= f->rows; ++y) At(st.NodeFrame, x, y) = f->Node(x, y);
      for (size_t i = 0; i < f->selfX.size(); ++i) st.SelfLineX[i + 1] = f->selfX[i];
      for (size_t i = 0; i < f->selfY.size(); ++i) st.SelfLineY[i + 1] = f->selfY[i];
      analysis->UpdateReferences();
      const auto stats = analysis->ComputeFrameStatistics(OptionFunction::Delta);
      block.clear();
      AppendRecordBlock(&block, k, *analysis, stats, OptionFunction::Signal);
    }
    if (f->nodes.size() != size_t(file->Columns()) * size_t(file->Rows())) __builtin_trap();
    if (file->SelfLayout() && (f->selfX.size() != size_t(file->Columns()) ||
                               f->selfY.size() != size_t(file->Rows())))
      __builtin_trap();
  }
  Player p(*file);
  p.fromText = std::to_string(file->FirstFrame());
  p.repeat = true;
  if (!p.Play())
    for (int i = 0; i < 8; ++i) p.Tick();
  return 0;
}
