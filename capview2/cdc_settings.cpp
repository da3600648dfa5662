#include "capview2/cdc_settings.h"

#include <optional>

#include "platform/ini/ini_file.h"
#include "platform/ini/numeric.h"

namespace tavrin::capview2 {

CdcSettings LoadCdcSettings(const std::filesystem::path& file) {
  CdcSettings s;
  IniFile ini(file);
  const IniDocument doc = ini.Load();
  auto value = [&](const char* section, const char* key) { return doc.Get(section, key); };
  auto typedInt = [&](const char* key, int fallback) {
    const auto v = value("SETTING", key);
    return TypedInteger(v ? std::optional<std::string_view>(*v) : std::nullopt, fallback);
  };
  s.analysis.bgCount = typedInt("BG_Count", 10);
  s.analysis.deltaThreshold = typedInt("Delta_Threshold", 10);
  s.analysis.deltaAverageCount = typedInt("Delta_Average_Count", 5);
  const auto rp = value("SETTING", "Record&Play");
  s.recordAndPlay = TypedBool(rp ? std::optional<std::string_view>(*rp) : std::nullopt, false);
  if (auto p = value("Main_Path", "Path"); p && !p->empty()) s.path = *p;
  return s;
}

}  // namespace tavrin::capview2
