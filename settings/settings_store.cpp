/*
 * Moves the settings between the INI file and the values in memory, and keeps an optional second
 * copy of the file in step. Load takes one snapshot of the file, brings indexes into range and
 * decodes the feature switches, whose masked ordinals are checked against a masked count. Save
 * writes the same keys back in the same encoding, stops at the first failure and refreshes the
 * copy last. Colours bypass the values in memory: they are read from the file when asked for.
 */
#include "settings/settings_store.h"

#include <functional>
#include <vector>

#include "platform/fs/atomic_file.h"
#include "platform/ini/numeric.h"

namespace tavrin::settings {

namespace {

// An index key selects the list item of that index; anything outside the list selects none.
int Index(std::string_view text, int items) {
  const int v = LenientDecimal(text);
  return v >= 0 && v < items ? v : kNoSelection;
}

// Rewrites the text as a plain decimal, so the resolution and channel texts are numbers whatever
// the file held. The canvas texts do not pass through here, so a bad one only shows up when the
// geometry is computed.
std::string Number(std::string_view text) { return std::to_string(LenientDecimal(text)); }

// Choosing one of the three drawing styles clears the other two, as a radio group does.
void SetStyle(SettingsValues& v, int which, bool on) {
  // Only switching on clears the others. Load goes through all the switches in order, and an "off"
  // for a later style must not undo an earlier "on".
  if (on) {
    for (int s : {kLines, kBalls, kLinearRegression}) v.switches[size_t(s)] = false;
  }
  v.switches[size_t(which)] = on;
}

void SetSwitch(SettingsValues& v, int which, bool on) {
  if (which == kLines || which == kBalls || which == kLinearRegression) {
    SetStyle(v, which, on);
  } else {
    v.switches[size_t(which)] = on;
  }
}

// What the form holds when there is no settings file.
void ApplyNoFileDefaults(SettingsValues& v, ScreenSize screen) {
  // These differ from the fallbacks Load uses for a key missing from an existing file: here the
  // canvas is the full screen (item 0) and the resolution 4096, there item 1 and 800 by 600.
  // Fields not set here keep what they held.
  v.sampleRate = 0;
  v.intActiveState = 0;
  v.readCmdStableTime = "10";
  v.bridgeClock = 1;
  v.canvasSizeSelect = 0;
  v.canvasH = std::to_string(screen.width);
  v.canvasV = std::to_string(screen.height);
  v.resolutionX = v.resolutionY = "4096";
  v.channelX = v.channelY = "32";
}

}  // namespace

SettingsValues SettingsValues::BuiltIn() {
  SettingsValues v;
  v.switches[kSetting] = v.switches[kConsole] = v.switches[kDraw] = true;
  v.switches[kLines] = true;
  return v;
}

SettingsValues DefaultLiveSettings::Current() const {
  SettingsValues v = SettingsValues::BuiltIn();
  ApplyNoFileDefaults(v, ScreenSize{});
  return v;
}

SettingsStore::SettingsStore(std::filesystem::path file,
                             std::optional<std::filesystem::path> tempCopy)
    : ini_(std::move(file)), tempCopy_(std::move(tempCopy)) {}

bool SettingsStore::Load(ScreenSize screen) {
  SettingsValues& v = values_;
  if (!ini_.Exists()) {
    ApplyNoFileDefaults(v, screen);
    return false;
  }
  const IniDocument doc = ini_.Load();  // one read: the file does not change under a load
  auto get = [&](const char* key, const char* fallback) {
    return doc.Get(kSectionSetting, key).value_or(fallback);
  };
  v.showUpdate = LenientDecimal(get("ShowUpdate", "1")) != 0;
  v.isp = get("ISP", "ISP");
  v.isppc = get("ISPPC", "ISPPC");
  v.vdd = Index(get("VDD", "0"), int(kVddItems.size()));
  v.vdio = Index(get("VDIO", "0"), int(kVdioItems.size()));
  v.i2cAddress = get("I2C_Address", "0x82");
  v.i2cAddress2 = get("I2C_Address2", "0xBA");
  v.sampleRate = Index(get("Bridge_SampleRate", "0"), int(kSampleItems.size()));
  v.intActiveState = Index(get("Bridge_INT_Active_State", "0"), int(kIntActiveItems.size()));
  v.readCmdStableTime = get("ReadCMD_StableTime", "10");
  v.bridgeClock = Index(get("Set_Bridge_Clock", "1"), int(kBridgeClockItems.size()));
  v.canvasSizeSelect = Index(get("CanvasSizeSelect", "1"), int(kCanvasSizeItems.size()));
  v.canvasH = get("Canvas_H", "800");
  v.canvasV = get("Canvas_V", "600");
  v.penSize = Index(get("Canvas_PenSize", "3"), int(kLineWidthItems.size()));
  v.regressionRadius = Index(get("Canvas_Linear_Regression_Radius", "4"), int(kRadiusItems.size()));
  v.inverseX = get("Canvas_Inverse_X", "0") == "1";
  v.inverseY = get("Canvas_Inverse_Y", "0") == "1";
  v.resolutionX = Number(get("Resolution_X", "800"));
  v.resolutionY = Number(get("Resolution_Y", "600"));
  v.channelX = Number(get("ChannelNum_X", "32"));
  v.channelY = Number(get("ChannelNum_Y", "32"));

  int count = 0;
  for (int s = 0; s < kSwitchCount; ++s) {
    // The key is copied into a std::string because get needs a terminated text and the table holds
    // string views; the temporary lives until the call is done.
    const int stored = LenientDecimal(get(std::string(kSwitchKeys[size_t(s)]).c_str(), "0"));
    // Setting (index 0) is on when the file holds 91, since 91 ^ 0x5A = 1. A missing key reads as
    // 0 and decodes to 90, which is no switch's ordinal, so it is off.
    const bool on = (stored ^ kSwitchMask) == s + 1;
    // Counts what the file says, not what remains in the values: two drawing styles stored as on
    // count as two although SetSwitch keeps only the later one.
    if (on) ++count;
    SetSwitch(v, s, on);
  }
  // Four switches on need Code 163, since 163 ^ 0xA7 = 4. A missing Code decodes to 167, more than
  // there are switches, so such a file also gets the fixed set below. Of the decoded switches only
  // CDC_Full survives. The set is written directly, past SetSwitch, so it may name just one
  // drawing style.
  if ((LenientDecimal(get(kCode, "0")) ^ kCountMask) != count) {
    const bool cdcFull = v.switches[kCdcFull];
    v.switches.fill(false);
    for (int s :
         {kSetting, kConsole, kDraw, kI2CBootloader, kCapViewV2, kSend, kReceive, kLines, kRate}) {
      v.switches[size_t(s)] = true;
    }
    v.switches[kCdcFull] = cdcFull;
    v.showUpdateVisible = false;
  }
  // Must follow the count check, which can itself turn this switch on. With the switch off the
  // section is not read and both fields keep their earlier values.
  if (v.switches[kI2CBootloader]) {
    v.hexFilePath = doc.Get(kSectionBootloader, kHexFileDirectory).value_or("");
    auto online = doc.Get(kSectionBootloader, kOnlineProgramming);
    v.onlineProgramming =
        TypedBool(online ? std::optional<std::string_view>(*online) : std::nullopt, false);
  }
  return true;
}

WriteResult SettingsStore::Save() {
  const SettingsValues& v = values_;
  // Asks for the error text at the moment of failure. Keys after the failed one are not written
  // and the second copy is not refreshed.
  auto fail = [&] { return WriteResult{false, ini_.WriteError()}; };
  auto idx = [](int i) { return std::to_string(i); };
  const std::vector<std::pair<const char*, std::string>> keys = {
      {"ShowUpdate", v.showUpdate ? "1" : "0"},
      {"ISP", v.isp},
      {"ISPPC", v.isppc},
      {"VDD", idx(v.vdd)},
      {"VDIO", idx(v.vdio)},
      {"I2C_Address", v.i2cAddress},
      {"I2C_Address2", v.i2cAddress2},
      {"Bridge_SampleRate", idx(v.sampleRate)},
      {"Bridge_INT_Active_State", idx(v.intActiveState)},
      {"ReadCMD_StableTime", v.readCmdStableTime},
      {"Set_Bridge_Clock", idx(v.bridgeClock)},
      {"CanvasSizeSelect", idx(v.canvasSizeSelect)},
      {"Canvas_H", v.canvasH},
      {"Canvas_V", v.canvasV},
      {"Canvas_PenSize", idx(v.penSize)},
      {"Canvas_Linear_Regression_Radius", idx(v.regressionRadius)},
      {"Canvas_Inverse_X", v.inverseX ? "1" : "0"},
      {"Canvas_Inverse_Y", v.inverseY ? "1" : "0"},
      {"Resolution_X", v.resolutionX},
      {"Resolution_Y", v.resolutionY},
      {"ChannelNum_X", v.channelX},
      {"ChannelNum_Y", v.channelY},
  };
  for (auto& [key, value] : keys) {
    if (!ini_.WriteString(kSectionSetting, key, value)) return fail();
  }
  int count = 0;
  for (int s = 0; s < kSwitchCount; ++s) {
    const std::string key(kSwitchKeys[size_t(s)]);
    bool ok = true;
    // The ordinal is masked as Load expects it: Console, index 1, is stored as 2 ^ 0x5A = 88. A
    // switch that is off has its key removed, which Load reads as off.
    if (v.switches[size_t(s)]) {
      ++count;
      ok = ini_.WriteString(kSectionSetting, key, std::to_string((s + 1) ^ kSwitchMask));
    } else {
      ok = ini_.DeleteKey(kSectionSetting, key);
    }
    if (!ok) return fail();
  }
  // Has to come after the loop, as the count covers every switch written there.
  if (!(count ? ini_.WriteString(kSectionSetting, kCode, std::to_string(count ^ kCountMask))
              : ini_.DeleteKey(kSectionSetting, kCode))) {
    return fail();
  }
  // Without the bootloader switch the whole section goes, Online_Programming included; with it
  // only the hex file path is written here.
  if (!(v.switches[kI2CBootloader]
            ? ini_.WriteString(kSectionBootloader, kHexFileDirectory, v.hexFilePath)
            : ini_.EraseSection(kSectionBootloader))) {
    return fail();
  }
  return RefreshTempCopy();
}

WriteResult SettingsStore::WriteKey(const std::string& section, const std::string& key,
                                    const std::string& value) {
  // Writes to the file alone: the values in memory and the second copy stay as they were.
  if (!ini_.WriteString(section, key, value)) return {false, ini_.WriteError()};
  return {};
}

WriteResult SettingsStore::RecordMainPath(const std::filesystem::path& folder) {
  std::string text = folder.string();
  // The stored path ends in exactly the slash it had or one added: "/opt/bench" becomes
  // "/opt/bench/". The empty test comes first because back() on an empty string is undefined.
  if (text.empty() || text.back() != '/') text += '/';
  WriteResult r = WriteKey(kSectionMainPath, kPath, text);
  if (!r.ok) return r;
  return RefreshTempCopy();
}

WriteResult SettingsStore::RefreshTempCopy() {
  // Having no second copy configured, or no readable settings file, counts as success, so callers
  // can return this result as their own.
  if (!tempCopy_) return {};
  auto content = ReadWholeFile(ini_.Path());
  if (!content) return {};  // nothing to copy yet
  std::string why;
  if (!WriteFileAtomically(*tempCopy_, *content, &why)) {
    return {false, "Unable to write to " + why};
  }
  return {};
}

std::optional<int32_t> SettingsStore::ReadColor(const char* key, std::string* error) const {
  // Compares the text, not the pointer. Any key other than Start_Color falls back to the end
  // colour's default.
  const bool start = std::string_view(key) == kStartColor;
  const std::string text =
      ini_.ReadString(kSectionColor, key, start ? kDefaultStartColor : kDefaultEndColor);
  auto v = StrictInteger(text);
  if (!v && error) *error = ConversionError(text);
  return v;
}

}  // namespace tavrin::settings
