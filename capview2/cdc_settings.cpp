/*
 * Loads the viewer's settings from an INI file into one struct, and writes a single key back after
 * a bridge connection. The keys read before the existence check fall back to the numbers given at
 * each call. The link, special-function and color keys are read only when the file exists; without
 * one they keep the struct's own initializers.
 */
#include "capview2/cdc_settings.h"

#include <optional>
#include <system_error>

#include "platform/ini/ini_file.h"
#include "platform/ini/numeric.h"

namespace tavrin::capview2 {

CdcSettings LoadCdcSettings(const std::filesystem::path& file) {
  CdcSettings s;
  s.file = file;
  // Passing an error code makes the test return false on a file system error instead of throwing.
  std::error_code ec;
  s.fileExists = std::filesystem::is_regular_file(file, ec);
  IniFile ini(file);
  const IniDocument doc = ini.Load();
  auto value = [&](const char* section, const char* key) { return doc.Get(section, key); };
  auto typedInt = [&](const char* key, int fallback) {
    const auto v = value("SETTING", key);
    return TypedInteger(v ? std::optional<std::string_view>(*v) : std::nullopt, fallback);
  };
  auto typedBool = [&](const char* key) {
    const auto v = value("SETTING", key);
    return TypedBool(v ? std::optional<std::string_view>(*v) : std::nullopt, false);
  };
  // Strict keys: a text that is not a whole number keeps the default.
  auto strict = [&](const char* section, const char* key, int64_t fallback) -> int64_t {
    const auto v = value(section, key);
    if (!v) return fallback;
    return StrictInteger(*v).value_or(int32_t(fallback));
  };
  s.analysis.bgCount = typedInt("BG_Count", 10);
  s.analysis.deltaThreshold = typedInt("Delta_Threshold", 10);
  s.analysis.deltaAverageCount = typedInt("Delta_Average_Count", 5);
  s.recordAndPlay = typedBool("Record&Play");
  if (auto p = value("Main_Path", "Path"); p && !p->empty()) s.path = *p;
  // Past this point a missing file and a missing key differ: with no file, usb stays false and
  // stableTime 5, while a file lacking those keys gives true and 1.
  if (!s.fileExists) return s;

  const auto iface = value("SETTING", "InterfaceSelect");
  s.usb = !iface || *iface == "0" || *iface == "2";
  auto address = [&](const char* key, uint8_t fallback) {
    const int64_t v = strict("SETTING", key, fallback);
    // A number outside one byte is replaced by the default, not cut down: 300 gives the fallback,
    // where a bare cast would give 44.
    return v >= 0 && v <= 255 ? uint8_t(v) : fallback;
  };
  s.i2cAddress = address("I2C_Address", 0x82);
  s.i2cAddress2 = address("I2C_Address2", 0xBA);
  s.stableTime = int(strict("SETTING", "ReadCMD_StableTime", 1));
  s.bridgeClock = uint8_t(strict("SETTING", "Set_Bridge_Clock", 3) + 1);
  s.vdd = typedInt("VDD", 0);
  s.vdio = typedInt("VDIO", 0);
  s.tvrc1Special = typedBool("TVRC1_Special_Function");
  s.tvrc1MutualCmd = uint16_t(typedInt("TVRC1_SF_Mutual_CMD", 0));
  s.tvrc1SelfCmd = uint16_t(typedInt("TVRC1_SF_Self_CMD", 0));
  s.tvrc1MutualWide = typedBool("TVRC1_SF_Mutual_IsOver8Bit");
  s.tvrc1SelfWide = typedBool("TVRC1_SF_Self_IsOver8Bit");
  s.startColor = uint32_t(strict("COLOR_SETTING", "Start_Color", 0xFFFFFF));
  s.endColor = uint32_t(strict("COLOR_SETTING", "End_Color", 0xFF00FF));
  return s;
}

void RememberBridgeInterface(const std::filesystem::path& file) {
  std::error_code ec;
  // Writing without this test could create the file, and the next load would then take the
  // defaults of an existing file.
  if (!std::filesystem::is_regular_file(file, ec)) return;
  IniFile(file).WriteString("SETTING", "InterfaceSelect", "1");
}

}  // namespace tavrin::capview2
