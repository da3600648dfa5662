#pragma once
// The values the settings push into the main window: canvas size by the size rule, panel
// geometry with its node pitches, and the bridge's sample-delay code.

#include <cstdint>
#include <optional>
#include <string>

#include "settings/settings_store.h"

namespace tavrin::settings {

// The canvas-size item whose size the user types.
inline constexpr int kUserDefined = 3;

struct PanelGeometry {
  int32_t canvasWidth = 0, canvasHeight = 0;
  int32_t resolutionX = 0, resolutionY = 0;
  uint8_t channelX = 0, channelY = 0;  // stored in 8 bits: 256 wraps to 0
  uint8_t pitchX = 0, pitchY = 0;      // resolution / (channels + 1), truncated to 8 bits
};

struct CanvasOutcome {
  bool editsEnabled = false;              // only "User Defined" lets the user type a size
  std::optional<PanelGeometry> geometry;  // what the main window receives
  std::string error;                      // the conversion error that stopped it
};

// Runs the size rule for the selection in v: writes the computed size into v's canvas edit
// texts, then converts the edits and the panel values and computes the pitches.
CanvasOutcome ApplyCanvasRule(SettingsValues& v, ScreenSize screen);

// The panel geometry as the edits hold it now; nullopt with error set when one is not a number.
std::optional<PanelGeometry> CurrentGeometry(const SettingsValues& v, std::string* error);
// The panel's part alone (canvas fields 0); nullopt when a panel edit is not a number.
std::optional<PanelGeometry> CurrentPanel(const SettingsValues& v);

// Sample-delay code of a sampling item; nullopt with no item chosen (the code stays).
std::optional<uint8_t> SampleDelayCode(int sampleIndex);

}  // namespace tavrin::settings
