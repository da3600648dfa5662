#pragma once
// The judge's picture: the open test's averaged frame on the viewer's colour grid, every failing
// node outlined. Needs a QApplication (the grid is a widget, drawn off screen).

#include <cstdint>
#include <filesystem>
#include <string>

#include "capview2/judge.h"

namespace tavrin::cli {

bool WriteJudgePicture(const capview2::JudgeOutcome& outcome, uint32_t startRgb, uint32_t endRgb,
                       const std::filesystem::path& path, std::string* why);

}  // namespace tavrin::cli
