#pragma once
// TouchBenchPara.ini: full load and full save in the file's order, the guarded feature
// switches, the I2C bootloader section, colours, Main_Path, and the copy in the private
// temporary folder. The store is the live settings of a TouchBench run.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/ini/ini_file.h"
#include "settings/live_settings.h"

namespace tavrin::settings {

struct WriteResult {
  bool ok = true;
  std::string error;  // "Unable to write to <path>"
};

struct ScreenSize {
  int width = 1920;
  int height = 1080;
};

class SettingsStore final : public LiveSettings {
 public:
  // tempCopy: where the copy for CapView V2 goes (none: no copy is kept).
  SettingsStore(std::filesystem::path file, std::optional<std::filesystem::path> tempCopy);

  const std::filesystem::path& FilePath() const { return ini_.Path(); }
  SettingsValues& Values() { return values_; }
  const SettingsValues& Values() const { return values_; }
  SettingsValues Current() const override { return values_; }

  // Full load over the current values (start from SettingsValues::BuiltIn()). Returns
  // whether the file existed; without one the values take the no-file defaults.
  bool Load(ScreenSize screen = {});
  // Full save in table order, then the temporary copy. Stops at the first refused write.
  WriteResult Save();
  // One key, written at once (Main_Path/Path, the colours).
  WriteResult WriteKey(const std::string& section, const std::string& key,
                       const std::string& value);
  // The main window's start: record the program folder, then refresh the temporary copy.
  WriteResult RecordMainPath(const std::filesystem::path& folder);
  WriteResult RefreshTempCopy();
  const std::optional<std::filesystem::path>& TempCopy() const { return tempCopy_; }

  // A colour of the capacitance scale, read strictly: nullopt with error set on a value that
  // is not a number.
  std::optional<int32_t> ReadColor(const char* key, std::string* error) const;

 private:
  IniFile ini_;
  std::optional<std::filesystem::path> tempCopy_;
  SettingsValues values_ = SettingsValues::BuiltIn();
};

}  // namespace tavrin::settings
