/*
 * Turns the size choice, panel resolution and channel counts held as settings texts into checked
 * numbers. ApplyCanvasRule first rewrites the canvas texts in the caller's values, then passes
 * them to CurrentGeometry, so computed and typed sizes go through the same strict conversion.
 * CurrentPanel takes that path too, on a copy.
 */
#include "settings/canvas_rule.h"

#include <array>

#include "platform/ini/numeric.h"

namespace tavrin::settings {

namespace {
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
  // Items 0 to 2 divide the screen by 1, 2 or 4: width 1920 with item 1 gives 960. Item 3 leaves
  // the typed texts alone.
  if (sel >= 0 && sel <= 2) {
    const int div = 1 << sel;
    v.canvasH = std::to_string(screen.width / div);
    v.canvasV = std::to_string(screen.height / div);
  } else if (sel >= 4 && sel <= 7) {
    const int div = 1 << (sel - 4);
    int32_t rx = 0, ry = 0;
    // Both texts must convert before either canvas text is changed; on failure geometry stays
    // empty.
    if (!strict(v.resolutionX, &rx) || !strict(v.resolutionY, &ry)) return out;
    v.canvasH = std::to_string(rx / div);
    v.canvasV = std::to_string(ry / div);
  }
  out.geometry = CurrentGeometry(v, &out.error);
  return out;
}

std::optional<PanelGeometry> CurrentPanel(const SettingsValues& v) {
  SettingsValues withCanvas = v;
  // A canvas text that is not a number must not block the panel's part.
  withCanvas.canvasH = withCanvas.canvasV = "0";
  return CurrentGeometry(withCanvas, nullptr);
}

std::optional<PanelGeometry> CurrentGeometry(const SettingsValues& v, std::string* error) {
  PanelGeometry g;
  int32_t cx = 0, cy = 0;
  for (auto [text, value] : {std::pair{&v.canvasH, &g.canvasWidth}, {&v.canvasV, &g.canvasHeight},
                             {&v.resolutionX, &g.resolutionX}, {&v.resolutionY, &g.resolutionY},
                             {&v.channelX, &cx}, {&v.channelY, &cy}}) {
    auto n = StrictInteger(*text);
    if (!n) {
      if (error) *error = ConversionError(*text);
      return std::nullopt;
    }
    *value = *n;
  }
  g.channelX = uint8_t(cx);
  g.channelY = uint8_t(cy);
  // The 8-bit channel keeps the divisor within 1 to 256, never 0. Resolution 4096 with 32 channels
  // gives 4096 / 33 = 124.
  g.pitchX = uint8_t(g.resolutionX / (int32_t(g.channelX) + 1));
  g.pitchY = uint8_t(g.resolutionY / (int32_t(g.channelY) + 1));
  return g;
}

std::optional<uint8_t> SampleDelayCode(int sampleIndex) {
  if (sampleIndex < 0 || sampleIndex >= int(kSampleDelayCodes.size())) return std::nullopt;
  return kSampleDelayCodes[size_t(sampleIndex)];
}

}  // namespace tavrin::settings
