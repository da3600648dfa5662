#pragma once
// The capacitance viewer's keys of TouchBenchPara.ini, read once at start.

#include <cstdint>
#include <filesystem>
#include <string>

#include "capview2/analysis.h"

namespace tavrin::capview2 {

struct CdcSettings {
  std::filesystem::path file;  // where they came from
  bool fileExists = false;
  AnalysisSettings analysis;  // BG_Count, Delta_Threshold, Delta_Average_Count
  bool recordAndPlay = false; // Record&Play
  std::string path = "./";    // Main_Path/Path: records go to Path + "Record_File/"
  // The link.
  bool usb = false;             // InterfaceSelect "0" or "2"
  uint8_t i2cAddress = 0x82;    // I2C_Address
  uint8_t i2cAddress2 = 0xBA;   // I2C_Address2
  int stableTime = 5;           // ReadCMD_StableTime (1 in a file without the key)
  uint8_t bridgeClock = 4;      // Set_Bridge_Clock + 1
  int vdd = 0, vdio = 0;        // VDD, VDIO
  // One family's special mutual-and-self reading.
  bool tvrc1Special = false;    // TVRC1_Special_Function
  uint16_t tvrc1MutualCmd = 0, tvrc1SelfCmd = 0;
  bool tvrc1MutualWide = false, tvrc1SelfWide = false;
  // COLOR_SETTING
  uint32_t startColor = 0xFFFFFF, endColor = 0xFF00FF;
};

// Missing file or keys: the defaults above.
CdcSettings LoadCdcSettings(const std::filesystem::path& file);

// After a connection through the bridge: InterfaceSelect becomes "1" when the file exists.
void RememberBridgeInterface(const std::filesystem::path& file);

}  // namespace tavrin::capview2
