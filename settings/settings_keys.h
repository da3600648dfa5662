#pragma once
// Names and fixed values of TouchBenchPara.ini.

#include <array>
#include <cstdint>
#include <string_view>

namespace tavrin::settings {

inline constexpr char kFileName[] = "TouchBenchPara.ini";

inline constexpr char kSectionSetting[] = "SETTING";
inline constexpr char kSectionBootloader[] = "I2C_BL";
inline constexpr char kSectionColor[] = "COLOR_SETTING";
inline constexpr char kSectionMainPath[] = "Main_Path";

inline constexpr char kHexFileDirectory[] = "HexFile_Directory";
inline constexpr char kOnlineProgramming[] = "Online_Programming";
inline constexpr char kStartColor[] = "Start_Color";
inline constexpr char kEndColor[] = "End_Color";
inline constexpr char kPath[] = "Path";
inline constexpr char kCode[] = "Code";

// Both masks are ours to choose (8 bits, non-zero); writer and reader share them.
inline constexpr int kSwitchMask = 0x5A;
inline constexpr int kCountMask = 0xA7;

// The feature switches in their fixed order; a switch's ordinal is its index + 1.
enum Switch : int {
  kSetting,
  kConsole,
  kDraw,
  kCdcValue,
  kI2CBootloader,
  kCapViewV2,
  kSend,
  kReceive,
  kLines,
  kBalls,
  kLinearRegression,
  kRate,
  kCdcFull,
  kSwitchCount
};
inline constexpr std::array<std::string_view, kSwitchCount> kSwitchKeys = {
    "Setting", "Console", "Draw",  "CDC_Value",         "I2C_Bootloader", "CapView_V2", "Send",
    "Receive", "Lines",   "Balls", "Linear_Regression", "Rate",           "CDC_Full"};

// Colours (Windows order: blue in bits 16-23, red in 0-7).
inline constexpr char kDefaultStartColor[] = "0xFFFFFF";
inline constexpr char kDefaultEndColor[] = "0xFF00FF";

}  // namespace tavrin::settings
