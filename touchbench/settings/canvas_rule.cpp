/*
 * Works out the canvas size from the size choice, then turns the number texts of the settings into
 * panel geometry. The choice may overwrite the canvas texts, and the geometry is read from the
 * result, so that step comes first. A text that does not convert stops the rule with an error and
 * no geometry.
 */
#include "touchbench/settings/canvas_rule.h"

#include <array>

#include "platform/ini/numeric.h"

namespace tavrin::settings {

namespace {
constexpr int kUserDefined = 3;
constexpr std::array<uint8_t, 10> kSampleDelayCodes = {0, 0, 1, 3, 4, 5, 7, 10, 13, 18};
}  // namespace

CanvasOutcome ApplyCanvasRule(SettingsValues& v, ScreenSize screen) {
  CanvasOutcome out;
  const int sel = v.canvasSizeSelect;
  out.editsEnabled = sel == kUserDefined;
  auto strict = [&](const std::string& text, int32_t* value) {
    auto n = StrictInteger(text);
    if (!n) {
      out.error = ConversionError(text);
      return false;
    }
    *value = *n;
    return true;
  };
  // Whole, half or quarter screen: choice 1 turns 1920 x 1080 into 960 x 540. Choices 3 and -1
  // match neither branch and keep the canvas texts.
  if (sel >= 0 && sel <= 2) {
    const int div = 1 << sel;
    v.canvasH = std::to_string(screen.width / div);
    v.canvasV = std::to_string(screen.height / div);
  } else if (sel >= 4 && sel <= 7) {
    // Divides the panel resolution by 1, 2, 4 or 8: choice 6 turns 4096 into 1024.
    const int div = 1 << (sel - 4);
    int32_t rx = 0, ry = 0;
    if (!strict(v.resolutionX, &rx) || !strict(v.resolutionY, &ry)) return out;
    v.canvasH = std::to_string(rx / div);
    v.canvasV = std::to_string(ry / div);
  }
  PanelGeometry g;
  int32_t cx = 0, cy = 0;
  if (!strict(v.canvasH, &g.canvasWidth) || !strict(v.canvasV, &g.canvasHeight) ||
      !strict(v.resolutionX, &g.resolutionX) || !strict(v.resolutionY, &g.resolutionY) ||
      !strict(v.channelX, &cx) || !strict(v.channelY, &cy)) {
    return out;
  }
  g.channelX = uint8_t(cx);
  g.channelY = uint8_t(cy);
  // With 4096 and 32 channels this is 4096 / 33 = 124. The channel count is 0 to 255 here, so the
  // divisor is never zero.
  g.pitchX = uint8_t(g.resolutionX / (int32_t(g.channelX) + 1));
  g.pitchY = uint8_t(g.resolutionY / (int32_t(g.channelY) + 1));
  out.geometry = g;
  return out;
}

std::optional<uint8_t> SampleDelayCode(int sampleIndex) {
  if (sampleIndex < 0 || sampleIndex >= int(kSampleDelayCodes.size())) return std::nullopt;
  return kSampleDelayCodes[size_t(sampleIndex)];
}

}  // namespace tavrin::settings
