#pragma once
// The capacitance viewer's keys of TouchBenchPara.ini that the analysis and the recorder use.

#include <filesystem>
#include <string>

#include "capview2/analysis.h"

namespace tavrin::capview2 {

struct CdcSettings {
  AnalysisSettings analysis;  // BG_Count, Delta_Threshold, Delta_Average_Count
  bool recordAndPlay = false; // Record&Play
  std::string path = "./";    // Main_Path/Path: records go to Path + "Record_File/"
};

// Missing file or keys: the defaults (10, 10, 5, off, "./").
CdcSettings LoadCdcSettings(const std::filesystem::path& file);

}  // namespace tavrin::capview2
