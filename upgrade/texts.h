/*
 * Holds the fixed wording of the upgrade form as narrow, ASCII-only character arrays, with no
 * logic or mutable state. Because they are inline constexpr, a source file can include this header
 * without causing duplicate definitions at link time. Each constant keeps its array type, so
 * sizeof counts the terminating zero: 8 for the seven visible characters of kOk.
 */
#pragma once
// The texts of the firmware upgrade form: stage lines, results, boxes and their captions.

namespace tavrin::upgrade::text {

inline constexpr char kFormCaption[] = "FW Upgrade";
inline constexpr char kProcess[] = "Process: Firmware Upgrade  ";
inline constexpr char kLoading[] = "Process: Loading Hex Code  ";
// Trailing spaces pad this and the next three step lines to 25 characters each, so text appended
// to them starts in the same column in a fixed-pitch font. Keep that width when rewording one.
inline constexpr char kSetBlMode[] = "   Set BL mode           ";
inline constexpr char kUpdateFlash[] = "   Update Flash Data     ";
inline constexpr char kSetApMode[] = "   Set AP mode           ";
inline constexpr char kReadFirmware[] = "   Read Firmware Version ";
// Same length as kNg, seven characters, so either result takes up the same room after a step line.
inline constexpr char kOk[] = "==>> OK";
inline constexpr char kNg[] = "==>> NG";

inline constexpr char kCaptionHid[] = "Message: USB HID Command";
inline constexpr char kCaptionBootloader[] = "Message: Bootloader Control";
inline constexpr char kCaptionUpgrade[] = "Message: Firmware Upgrade";

inline constexpr char kSendFailed[] = "Send Command Failed !!";
inline constexpr char kBootloaderModeError[] = "Bootloader Mode Error !!";
inline constexpr char kWrongData[] = "Received Wrong Data !!";
inline constexpr char kUpgradeSuccess[] = "Firmware Upgrade Success !!";
inline constexpr char kUpgradeFailed[] = "Firmware Upgrade Failed !!";
inline constexpr char kWrongLength[] = "Select Wrong Programming Length !!";
// Ends in an equals sign and a space because the figure is meant to follow directly.
inline constexpr char kTotalTime[] = "Total Programming Times = ";

inline constexpr char kBridgeNotMatch[] = "Bridge Firmware is not match!";
inline constexpr char kBridgeUnsupported[] = "Application Doesn't Supported Bridge Version!";
inline constexpr char kWrongInterface[] = "Selected Wrong Interface!";
inline constexpr char kWaitBridgeUpgrade[] = "Wait for Bridge Firmware Upgrade!";
inline constexpr char kUpgradeFileMissing[] = "Upgrade File Does Not Exist!";

inline constexpr char kWriteDataRom[] = "-----Write Data ROM----";
inline constexpr char kWriteApRom[] = "-----Write APCode ROM----";
inline constexpr char kI2CError[] = "I2C Interface Error !!";
inline constexpr char kDeviceNotFound[] = "    Device Can't Found";

// Bootloader status texts (the second byte of the mode answer, bit 7 aside).
inline constexpr char kBlOk[] = "BL Mode: Ok !!";
inline constexpr char kBlDataFlashEnd[] = "BL Mode: DataFlash End Address Error !!";
inline constexpr char kBlDataFlashSum[] = "BL Mode: DataFlash CheckSum Error !!";
inline constexpr char kBlApEnd[] = "BL Mode: APCode End Address Error !!";
inline constexpr char kBlApSum[] = "BL Mode: APCode CheckSum Error !!";
// Bare mode name, also the prefix of the status texts above, so a substring search for it matches
// those too; compare the whole string.
inline constexpr char kBlMode[] = "BL Mode";
inline constexpr char kApMode[] = "AP Mode";
inline constexpr char kModeError[] = "BL/AP Mode Control Error";

}  // namespace tavrin::upgrade::text
