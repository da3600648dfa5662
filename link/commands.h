#pragma once
// The controller (TP) command table, the bridge's interface commands, typed commands, the
// commands only the program sends, and the printing of raw answers and bridge get answers.
// Pure functions: what to send and what to print; CommandSender (command_sender.h) sends.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "link/hid_link.h"
#include "platform/hid/report_classes.h"

namespace tavrin::link {

// Command classes (output byte 1) and answer kinds (input byte 1).
namespace cls = ::tavrin::reportclass;

// TP command codes the program itself uses.
namespace tpcode {
inline constexpr uint8_t kBusyCheck = 0x80;
inline constexpr uint8_t kNotBusy = 0x50;
inline constexpr uint8_t kProductionInfo = 0x64;
inline constexpr uint8_t kTestMode = 0xF2;
}  // namespace tpcode

// What the tables need to know about the device and the settings.
struct CommandContext {
  std::array<uint8_t, 3> protocol{0, 0, 0};  // major, minor, release
  int channelsX = 0;
  int channelsY = 0;
  bool nodeData16 = false;     // 16-bit node data (else 8-bit)
  int stableTimeMs = 10;       // S
  bool bridge = false;
  uint32_t ProtocolNumber() const {
    return uint32_t(protocol[0]) << 16 | uint32_t(protocol[1]) << 8 | protocol[2];
  }
};

// One report of a command: bytes 1.. of OutputReport and the wait after it.
struct CommandStep {
  std::vector<uint8_t> bytes;
  int waitMs = 0;
};

struct TpCommand {
  const char* name;   // the list item
  const char* label;  // what is printed before the send
  bool customer;      // in the list outside team-member mode
};

// The items of the TP-command list in order (without the blank first item) for a mode.
std::vector<TpCommand> TpCommandList(bool teamMember, bool resultRecord);
// The item with that list name (either spelling of the panel item), if the mode offers it.
std::optional<TpCommand> FindTpCommand(const std::string& name, bool teamMember, bool resultRecord);

struct TpPlan {
  std::vector<CommandStep> steps;
  bool printRaw = false;       // the answer is printed raw (items 1 and 2)
  bool waitWhileBusy = false;  // item 34
  bool productionInfo = false; // item 42: the collector is reset first
  bool unsettled = false;      // item 1 with a protocol major other than 1 or 2
};
// The reports of a named command for this device.
TpPlan PlanTpCommand(const TpCommand& item, const CommandContext& ctx);

struct InterfaceCommand {
  const char* name;
  const char* label;
  std::vector<uint8_t> bytes;
};
const std::vector<InterfaceCommand>& InterfaceCommandList();
std::optional<InterfaceCommand> FindInterfaceCommand(const std::string& name);
inline constexpr int kInterfaceClockItem = 12;  // "Get_Bridge_I2C_Clock" (1-based list index)

// Typed commands: tokens split at commas and blanks, each hexadecimal (up to two digits).
struct Typed {
  std::vector<uint8_t> bytes;      // bytes 1.. of OutputReport (class byte first)
  std::vector<std::string> shown;  // the command tokens as typed (TP commands)
  bool askRaw = false;             // the read length is not 0
  std::string error;               // what is wrong; nothing is sent
};
Typed ParseTypedTpCommand(const std::string& text);
Typed ParseTypedInterfaceCommand(const std::string& text);
// "[Send TP CMD: 0x40]" for the shown tokens.
std::string TypedTpEcho(const Typed& t);

// Commands only the program sends (start-up, probe, farewell).
std::vector<uint8_t> SetBridgeClock(int clockItem);
std::vector<uint8_t> SetSlaveAddress(uint8_t address, const std::array<uint8_t, 3>& protocol,
                                     int samplingItem, int intActiveItem);
std::vector<uint8_t> SetSampling(int samplingItem, const std::string& stableTimeText);
std::vector<uint8_t> SetVoltages(int vddItem, int vdioItem, uint8_t hardwareVersion);
std::vector<uint8_t> ReadHardwareVersion();
std::vector<uint8_t> ReleaseSlave();
// S as the commands use it: the setting's text read as a decimal number, 10 when it is not one.
int StableTimeMs(const std::string& text);

// Printing, as the console shows a report raw; maxPoints sets how much of a touch report.
std::string PrintRaw(const Report& r, bool hex, bool clockItemChosen, int maxPoints);

// A bridge get answer (kind 0xA2): the purple line and what it sets.
struct BridgeAnswer {
  std::string text;  // empty: print it raw instead
  std::optional<std::array<uint8_t, 4>> version;
  std::optional<uint8_t> hardwareVersion;
};
BridgeAnswer DecodeBridgeGetAnswer(const Report& r);

}  // namespace tavrin::link
