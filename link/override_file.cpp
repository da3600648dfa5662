/*
 * Finds the override file and merges it over built-in defaults. The settings start complete, and a
 * key found in the file replaces just its own value, so a partial file or none at all still gives
 * usable settings.
 */
#include "link/override_file.h"

#include <cstdlib>

#include "link/maker_constants.h"
#include "platform/ini/ini_file.h"
#include "platform/ini/numeric.h"

namespace tavrin::link {

OverrideSettings::OverrideSettings()
    : vid(kMakerVid), internalDomains{kDefaultInternalDomains.begin(), kDefaultInternalDomains.end()} {}

std::optional<std::filesystem::path> OverrideFilePath() {
  // A path named here is returned without checking that it exists, and no other place is tried
  // then.
  if (const char* named = std::getenv("TAVRIN_OVERRIDE_INI"); named && *named) {
    return std::filesystem::path(named);
  }
  std::vector<std::filesystem::path> candidates{"/etc/tavrin/Tavrin.ini"};
  // HOME counts only when XDG_CONFIG_HOME is unset or empty. The file under /etc stands first in
  // the list and so wins over the user's.
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    candidates.push_back(std::filesystem::path(config) / "tavrin" / "Tavrin.ini");
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    candidates.push_back(std::filesystem::path(home) / ".config" / "tavrin" / "Tavrin.ini");
  }
  for (const auto& c : candidates) {
    if (IniFile(c).Exists()) return c;
  }
  return std::nullopt;
}

OverrideSettings LoadOverrideSettings(const std::optional<std::filesystem::path>& file) {
  OverrideSettings s;
  if (!file) return s;
  s.file = file;
  const IniDocument doc = IniFile(*file).Load();
  // The profile integer rule: a missing key gives the default, any other text its leading
  // decimal number (0 when it has none).
  auto integer = [&](const char* section, const char* key, int32_t fallback) {
    auto v = doc.Get(section, key);
    return v ? LenientDecimal(*v) : fallback;
  };
  s.vid = integer("Device_Info", "VID", kMakerVid);
  s.reportId = integer("Device_Info", "ReportID", 3);
  s.resultWriteIntoFlash = integer("Test_Record", "ResultWriteIntoFlash", 0);
  if (auto v = doc.Get(kTeamSection, "PassPhrase")) s.passPhrase = *v;
  if (auto v = doc.Get("Bridge_Upgrade", "Program")) s.bridgeUpgradeProgram = *v;
  // The defaults fix the number of entries at two, so Domain1 and Domain2 are read and a Domain3
  // would be ignored.
  for (size_t i = 0; i < s.internalDomains.size(); ++i) {
    const std::string key = "Domain" + std::to_string(i + 1);
    if (auto v = doc.Get(kTeamSection, key)) s.internalDomains[i] = *v;
  }
  return s;
}

}  // namespace tavrin::link
