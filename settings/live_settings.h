#pragma once
// What the rest of TouchBench reads from the settings, at the moment it needs a value.

#include "settings/settings_values.h"

namespace tavrin::settings {

class LiveSettings {
 public:
  virtual ~LiveSettings() = default;
  // The controls' state right now.
  virtual SettingsValues Current() const = 0;
};

// The product's defaults with no settings file: serves commands that run without one.
class DefaultLiveSettings final : public LiveSettings {
 public:
  SettingsValues Current() const override;
};

}  // namespace tavrin::settings
