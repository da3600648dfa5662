#pragma once
// The state of every settings control, as TouchBench keeps it between reads.

#include <array>
#include <string>

#include "settings/settings_keys.h"

namespace tavrin::settings {

inline constexpr int kNoSelection = -1;

struct SettingsValues {
  // Bridge Setting
  std::string i2cAddress = "0x82";
  std::string i2cAddress2 = "0xBA";
  int bridgeClock = kNoSelection;  // 0..3: 100, 200, 300, 400 kHz
  int sampleRate = kNoSelection;   // 0..9
  int intActiveState = kNoSelection;
  std::string readCmdStableTime;
  int vdd = kNoSelection;
  int vdio = kNoSelection;
  // Canvas Setting
  int canvasSizeSelect = kNoSelection;  // 0..7
  std::string canvasH = "800";
  std::string canvasV = "600";
  bool inverseX = false;
  bool inverseY = false;
  int penSize = kNoSelection;           // 0 is the title item "Line Width"
  int regressionRadius = kNoSelection;  // 0 is the title item
  // Panel Information
  std::string resolutionX = "4096";
  std::string resolutionY = "4096";
  std::string channelX = "32";
  std::string channelY = "32";
  // I2C Bootloader
  std::string hexFilePath;
  bool onlineProgramming = false;
  // Function Setting
  std::array<bool, kSwitchCount> switches{};
  bool showUpdate = false;
  bool showUpdateVisible = true;
  // Domain check texts (splash form)
  std::string isp = "ISP";
  std::string isppc = "ISPPC";

  // Built-in switch defaults, set before the file is read.
  static SettingsValues BuiltIn();
};

// Lists of the form, shared with the code that turns an index into a value.
inline constexpr std::array<const char*, 4> kBridgeClockItems = {"100KHz", "200KHz", "300KHz",
                                                                 "400KHz"};
inline constexpr std::array<const char*, 10> kSampleItems = {
    "Interrupt Mode",         "Polling Mode : Free Run", "Polling Mode: 125 (Hz)",
    "Polling Mode: 100 (Hz)", "Polling Mode: 90 (Hz)",   "Polling Mode: 80 (Hz)",
    "Polling Mode: 70 (Hz)",  "Polling Mode: 60 (Hz)",   "Polling Mode: 50 (Hz)",
    "Polling Mode: 40 (Hz)"};
inline constexpr std::array<const char*, 2> kIntActiveItems = {"Active Low", "Active High"};
inline constexpr std::array<const char*, 14> kStableTimeItems = {
    "1", "2", "3", "4", "5", "10", "15", "20", "25", "30", "40", "50", "75", "100"};
inline constexpr std::array<const char*, 3> kVddItems = {"3.3V", "2.8V", "1.8V (V10 Only)"};
inline constexpr std::array<const char*, 3> kVdioItems = {"3.3V", "2.8V", "1.8V"};
inline constexpr std::array<const char*, 8> kCanvasSizeItems = {
    "Full Screen",  "1/2 Screen",     "1/4 Screen",     "User Defined",
    "1 Resolution", "1/2 Resolution", "1/4 Resolution", "1/8 Resolution"};
inline constexpr std::array<const char*, 7> kLineWidthItems = {"Line Width", "1", "2", "3",
                                                               "4",          "5", "6"};
inline constexpr std::array<const char*, 11> kRadiusItems = {
    "Linear Regression Radius", "5", "10", "15", "20", "25", "30", "35", "40", "45", "50"};

}  // namespace tavrin::settings
