#pragma once
// The device override file (the stand-in for the fixed "C:\Tavrin.ini"): the vendor ID and
// report ID to accept, the result-record switch, and the internal domain names of team-member
// mode. Read once, with the integer profile rules of the INI module.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::link {

struct OverrideSettings {
  int32_t vid;
  int32_t reportId = 3;
  int32_t resultWriteIntoFlash = 0;
  // Computers joined to one of these domains run TouchBench in team-member mode.
  std::vector<std::string> internalDomains;
  // The console's pass phrase (makes the main window resizable for a team member).
  std::string passPhrase = "MorvanQX";
  // The bridge upgrade program ([Bridge_Upgrade] Program=): an absolute path, or empty.
  std::string bridgeUpgradeProgram;
  std::optional<std::filesystem::path> file;  // the file they came from, if any
  OverrideSettings();
};

// TAVRIN_OVERRIDE_INI when set, else the first of /etc/tavrin/Tavrin.ini and
// $XDG_CONFIG_HOME/tavrin/Tavrin.ini that exists.
std::optional<std::filesystem::path> OverrideFilePath();
// The settings of a file (defaults for what it lacks; all defaults without a file).
OverrideSettings LoadOverrideSettings(const std::optional<std::filesystem::path>& file);
inline OverrideSettings LoadOverrideSettings() { return LoadOverrideSettings(OverrideFilePath()); }

}  // namespace tavrin::link
