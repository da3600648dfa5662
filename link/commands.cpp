/*
 * Holds the command tables and turns names, typed text and settings into the bytes to send,
 * without sending anything itself. A console name is looked up in the list offered to that user,
 * and PlanTpCommand turns it into steps with wait times and flags for the sender. Typed text is
 * split into tokens and checked as hexadecimal bytes before it becomes a command. The bridge
 * builders return complete setting commands, while PrintRaw and DecodeBridgeGetAnswer work the
 * other way, from a received report to text. Command bytes here start at report byte 1; the sender
 * adds the report ID.
 */
#include "link/commands.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "link/maker_constants.h"
#include "platform/ini/numeric.h"

namespace tavrin::link {

namespace {

constexpr uint8_t kMaxRead = 60;        // answer bytes one report carries
constexpr size_t kMaxTpCommandBytes = 60;  // bytes 4..63 of a TP-command transfer
constexpr size_t kMaxInterfaceBytes = 64;  // bytes 1..64

// One console command. PlanTpCommand matches the name as text, so a name changed here must be
// changed there too, or the command prints its label and sends nothing. The customer flag decides
// whether the row appears in the shorter list.
struct TableRow {
  const char* name;
  const char* customerName;  // the C list's spelling, when different
  const char* label;
  bool customer;
  bool teamMember;
};

// The table in list order. Item 42 is offered only with the result-record switch.
constexpr TableRow kTpTable[] = {
    {"Get_Touch_Information", nullptr, "[Get_Touch_Information]", true, true},
    {"Get_V2x_Touch_Information", nullptr, "[Get_V2x_Touch_Information]", true, true},
    {"Get_Pannel_Information", "Get_Panel_Information", "[Get_Panel_Information]", true, true},
    {"Get_Screen_Information", nullptr, "[Get_Screen_Information]", false, true},
    {"Set_Enter_Sleep_Mode", nullptr, "[Set_Enter_Sleep_Mode]", true, true},
    {"Get_Power_Control", nullptr, "[Get_Power_Control]", false, true},
    {"Set_Power_Control_Default_Mode", nullptr, "[Set_Power_Control_Default_Mode]", false, true},
    {"Set_Power_Control_Full_Run_Mode", nullptr, "[Set_Power_Control_Full_Run_Mode]", false, true},
    {"Set_Power_Control_Idle_Mode", nullptr, "[Set_Power_Control_Idle_Mode]", false, true},
    {"Set_Power_Control_Sleep_Mode", nullptr, "[Set_Power_Control_Sleep_Mode]", false, true},
    {"Get_FW_Version", nullptr, "[Get_FW_Version]", true, true},
    {"Get_Vendor_ID", nullptr, "[Get_Vendor_ID]", false, true},
    {"Get_Protocol_Version", nullptr, "[Get_Protocol_Version]", true, true},
    {"Get_Core_Version", nullptr, "[Get_Core_Version]", false, true},
    {"Set_Gesture_Mode_Disabled", nullptr, "[Set_Gesture_Mode_Disabled]", false, true},
    {"Set_Gesture_Mode_Enabled", nullptr, "[Set_Gesture_Mode_Enabled]", false, true},
    {"Get_Gesture_Mode", nullptr, "[Get_Gesture_Mode]", false, true},
    {"Set_TP_Software_Reset", nullptr, "[Set_TP_Software_Reset]", false, true},
    {"Get_MCUKernel_Version", nullptr, "[Get_MCUKernel_Version]", false, true},
    {"Get_System_Busy_Check", nullptr, "[Get_System_Busy_Check]", false, true},
    {"Get_I2C_BL_ModeCheck", nullptr, "[Get_I2C_BL_ModeCheck]", false, true},
    {"Set_I2C_BL_APMode", nullptr, "[Set_I2C_BL_APMode]", false, true},
    {"Set_I2C_BL_BLMode", nullptr, "[Set_I2C_BL_BLMode]", false, true},
    {"Get_I2C_BL_Read_ROM_data", nullptr, "[Get_I2C_BL_FlashSize]", false, true},
    {"Get_I2C_BL_CheckSum", nullptr, "[Get_I2C_BL_CheckSum]", false, true},
    {"Get_X_All_Driven_Data", nullptr, "[Get_X_All_Driven_Data]", false, true},
    {"Get_Y_All_Driven_Data", nullptr, "[Get_Y_All_Driven_Data]", false, true},
    {"Get_X_All_Node_Data", nullptr, "[Get_X_All_Node_Data]", false, true},
    {"Get_Y_All_Node_Data", nullptr, "[Get_Y_All_Node_Data]", false, true},
    {"Get_X_All_Node_Data_Fast", nullptr, "[Get_X_All_Node_Data_Fast]", false, true},
    {"Get_Y_All_Node_Data_Fast", nullptr, "[Get_Y_All_Node_Data_Fast]", false, true},
    {"Get_TouchKey/ScrollingBar_CDC_Value", nullptr, "[Get_Touch_Key_or_ScrollingBar_Data]", false, true},
    {"Set_TP_TestMode_Enabled", nullptr, "[Set_TP_TestMode_Enabled]", false, true},
    {"Set_TP_TestMode_Disabled", nullptr, "[Set_TP_TestMode_Disabled]", false, true},
    {"Set_I2C_Protocol_to_Tavrin_Mode", nullptr, "[Set_I2C_Protocol_to_Tavrin_Mode]", false, true},
    {"Set_I2C_Protocol_to_Default_Mode", nullptr, "[Set_I2C_Protocol_to_Default_Mode]", false, true},
    {"Get_I2C_Protocol__Mode", nullptr, "[Get_I2C_Protocol_Mode]", false, true},
    {"Get_Enhance_Test_Mode_Control", nullptr, "[Get_Enhance_Test_Mode_Control]", false, true},
    {"Set_Entry_ICE_Mode", nullptr, "[Set_Entry_ICE_Mode]", false, true},
    {"Set_Exit_ICE_Mode", nullptr, "[Set_Exit_ICE_Mode]", false, true},
    {"Get_PID", nullptr, "[Get_PID]", false, true},
    {"Get_MP_Information", nullptr, "[Get_MP_Information]", true, true},
};
constexpr const char* kMpItem = "Get_MP_Information";

// Clamps before narrowing to a byte: a wish of 302 becomes 60, where a plain cast would give 46.
// Negative values become 0.
uint8_t Capped(int wanted) { return uint8_t(std::clamp(wanted, 0, int(kMaxRead))); }

// Puts the transfer class in front, so callers list only the two lengths, the code and its
// parameters.
std::vector<uint8_t> Tp(std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> out(bytes.size() + 1);
  out[0] = cls::kTpTransfer;
  std::copy(bytes.begin(), bytes.end(), out.begin() + 1);
  return out;
}

// A TP read: A3 01 m code 00.
CommandStep Read(uint8_t length, uint8_t code, int waitMs) { return {Tp({1, length, code, 0}), waitMs}; }
// A TP write of a code and one parameter: A3 02 00 code p.
CommandStep Write2(uint8_t code, uint8_t p, int waitMs) { return {Tp({2, 0, code, p}), waitMs}; }

// Commas and white space both separate, and runs of them produce no empty tokens: "2, 0 ,,33"
// gives three.
std::vector<std::string> Tokens(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    // The cast matters because isspace is undefined for negative values, which a plain char above
    // 0x7F can have.
    if (c == ',' || std::isspace(static_cast<unsigned char>(c))) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// A token as a byte: hexadecimal digits, with or without "0x". Values above FF are refused
// rather than cut to their low byte.
std::optional<uint8_t> HexByte(std::string token, std::string* shown) {
  // The prefix goes only when something follows it; a bare "0x" stays whole and is refused at its
  // x.
  if (token.size() > 2 && token[0] == '0' && (token[1] == 'x' || token[1] == 'X')) {
    token = token.substr(2);
  }
  // Eight hexadecimal digits just fill 32 bits, so v cannot overflow below. Leading zeros are fine
  // within that limit: "000000FF" passes, while "100" is 256 and is refused.
  if (token.empty() || token.size() > 8) return std::nullopt;
  uint32_t v = 0;
  for (char c : token) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    v = v * 16 + uint32_t(std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                                                                      : std::tolower(c) - 'a' + 10);
  }
  if (v > 0xFF) return std::nullopt;
  // Handed back without its prefix but otherwise as typed, since the echo adds "0x" itself.
  if (shown) *shown = token;
  return uint8_t(v);
}

std::string ListIndexError(size_t index) {
  return "List index out of bounds (" + std::to_string(index) + ")";
}

}  // namespace

// Filters the table in its own order. Without teamMember, only customer rows are left, under the
// customer spelling where one exists.
std::vector<TpCommand> TpCommandList(bool teamMember, bool resultRecord) {
  std::vector<TpCommand> out;
  for (const TableRow& r : kTpTable) {
    if (std::string(r.name) == kMpItem && !resultRecord) continue;
    if (!teamMember && !r.customer) continue;
    out.push_back({!teamMember && r.customerName ? r.customerName : r.name, r.label, r.customer});
  }
  return out;
}

// Searches the same filtered list the user is offered, so a command hidden from that user is not
// found by typing its exact name. The comparison is case-sensitive.
std::optional<TpCommand> FindTpCommand(const std::string& name, bool teamMember, bool resultRecord) {
  for (const TpCommand& c : TpCommandList(teamMember, resultRecord)) {
    if (name == c.name) return c;
  }
  return std::nullopt;
}

// Chooses the steps by comparing the name, using the panel size, protocol and stable time from the
// context. A name that matches nothing gives a plan without steps.
TpPlan PlanTpCommand(const TpCommand& item, const CommandContext& ctx) {
  // The stable time is added to a fixed margin: with 10 ms, short reads wait 25 ms and the trace
  // and node reads 110 ms.
  const int s15 = ctx.stableTimeMs + 15;
  const int s100 = ctx.stableTimeMs + 100;
  // Two bytes precede the channel values in these answers, hence the + 2: 40 channels ask for 42
  // bytes, and 58 fill the limit of 60.
  const uint8_t yRead = ctx.channelsY > 58 ? kMaxRead : Capped(ctx.channelsY + 2);
  const uint8_t xRead = ctx.channelsX > 58 ? kMaxRead : Capped(ctx.channelsX + 2);
  const auto& u = kBootloaderUnlock;
  const auto& e = kIceEntry;
  const std::string n = item.name;
  TpPlan p;
  auto one = [&](CommandStep s) { p.steps.push_back(std::move(s)); };
  if (n == "Get_Touch_Information") {
    // Protocol 1 answers nine bytes; every later protocol one (what the older program left
    // unset for other majors).
    one(Read(ctx.protocol[0] == 1 ? 9 : 1, 0x10, s15));
    p.printRaw = true;
    p.unsettled = ctx.protocol[0] != 1 && ctx.protocol[0] != 2;
  } else if (n == "Get_V2x_Touch_Information") {
    one(Read(5, 0x11, s15));
    p.printRaw = true;
  } else if (n == "Get_Pannel_Information" || n == "Get_Panel_Information") {
    one(Read(0x0A, 0x20, s15));
  } else if (n == "Get_Screen_Information") {
    one(Read(8, 0x21, s15));
  } else if (n == "Set_Enter_Sleep_Mode") {
    // A read length of 0 asks for no answer bytes, so this and the software reset act as plain
    // commands.
    one(Read(0, 0x30, 15));
  } else if (n == "Get_Power_Control") {
    one(Read(1, 0x33, s15));
  } else if (n == "Set_Power_Control_Default_Mode") {
    one(Write2(0x33, 0, 15));
  } else if (n == "Set_Power_Control_Full_Run_Mode") {
    one(Write2(0x33, 1, 15));
  } else if (n == "Set_Power_Control_Idle_Mode") {
    one(Write2(0x33, 2, 15));
  } else if (n == "Set_Power_Control_Sleep_Mode") {
    one(Write2(0x33, 3, 15));
  } else if (n == "Get_FW_Version") {
    one(Read(8, 0x40, s15));
  } else if (n == "Get_Vendor_ID") {
    one(Read(4, 0x41, s15));
  } else if (n == "Get_Protocol_Version") {
    one(Read(2, 0x42, s15));
  } else if (n == "Get_Core_Version") {
    one(Read(2, 0x43, s15));
  } else if (n == "Set_Gesture_Mode_Disabled") {
    one(Write2(0x52, 0x50, 15));
  } else if (n == "Set_Gesture_Mode_Enabled") {
    one(Write2(0x52, 0x51, 15));
  } else if (n == "Get_Gesture_Mode") {
    one(Read(1, 0x52, s15));
  } else if (n == "Set_TP_Software_Reset") {
    one(Read(0, 0x60, 200));
  } else if (n == "Get_MCUKernel_Version") {
    // The mode check goes first because the kernel answer is decoded by the mode stored from it.
    // Its longer wait gives that answer time to arrive before the second request.
    one(Read(1, 0xC0, 300));
    one(Read(0x20, 0x61, s15));
  } else if (n == "Get_System_Busy_Check") {
    one(Read(1, tpcode::kBusyCheck, s15));
  } else if (n == "Get_I2C_BL_ModeCheck") {
    one(Read(1, 0xC0, 300));
  } else if (n == "Set_I2C_BL_APMode") {
    // The unlock bytes go out before the mode switch, in both directions. The switch to AP mode
    // then waits 2000 ms, ten times as long as the one to BL mode.
    one({Tp({3, 0, 0xC4, u[0], u[1]}), 200});
    one({Tp({1, 0, 0xC1, 0, 0}), 2000});
  } else if (n == "Set_I2C_BL_BLMode") {
    one({Tp({3, 0, 0xC4, u[0], u[1]}), 200});
    one({Tp({1, 0, 0xC2, 0, 0}), 200});
  } else if (n == "Get_I2C_BL_Read_ROM_data") {
    one(Read(1, 0xC6, s15));
  } else if (n == "Get_I2C_BL_CheckSum") {
    one(Read(4, 0xC7, s15));
  } else if (n == "Get_X_All_Driven_Data") {
    one(Read(xRead, 0xE0, s100));
  } else if (n == "Get_Y_All_Driven_Data") {
    one(Read(yRead, 0xE1, s100));
  } else if (n == "Get_X_All_Node_Data") {
    // 16-bit values need two bytes per channel: 20 channels ask for 42 bytes, and 30 would need 62
    // and are capped at 60.
    one(Read(Capped(ctx.nodeData16 ? 2 * ctx.channelsX + 2 : ctx.channelsX + 2), 0xE2, s100));
  } else if (n == "Get_Y_All_Node_Data") {
    one(Read(yRead, 0xE3, s100));
  } else if (n == "Get_X_All_Node_Data_Fast") {
    one(Read(yRead, 0xE6, s100));
  } else if (n == "Get_Y_All_Node_Data_Fast") {
    one(Read(yRead, 0xE7, s100));
  } else if (n == "Get_TouchKey/ScrollingBar_CDC_Value") {
    one(Read(yRead, 0xE8, s100));
  } else if (n == "Set_TP_TestMode_Enabled") {
    one(Write2(tpcode::kTestMode, 1, 15));
  } else if (n == "Set_TP_TestMode_Disabled") {
    one(Write2(tpcode::kTestMode, 0, 15));
    // The sender then polls the busy check, so the next command does not start until the
    // controller reports it is free or the attempts run out.
    p.waitWhileBusy = true;
  } else if (n == "Set_I2C_Protocol_to_Tavrin_Mode") {
    one(Write2(0xF4, 0x51, 15));
  } else if (n == "Set_I2C_Protocol_to_Default_Mode") {
    one(Write2(0xF4, 0x50, 15));
  } else if (n == "Get_I2C_Protocol__Mode") {
    one(Read(1, 0xF4, s15));
  } else if (n == "Get_Enhance_Test_Mode_Control") {
    one(Read(1, 0xF5, s15));
  } else if (n == "Set_Entry_ICE_Mode") {
    one({Tp({4, 0, 0x25, e[0], e[1], e[2]}), 15});
  } else if (n == "Set_Exit_ICE_Mode") {
    one({Tp({5, 0, 0x25, 0x40, 0x00, 0x04, 0xAE}), 15});
    one({Tp({4, 0, 0x1B, e[0], e[1], e[2]}), 15});
  } else if (n == "Get_PID") {
    one({Tp({4, 1, 0x25, 0x9B, 0x00, 0x04}), s15});
  } else if (n == kMpItem) {
    p.productionInfo = true;
    // The record is read between switching test mode on and off, so the order of these steps
    // matters.
    one(Write2(tpcode::kTestMode, 1, 200));
    // Either way the two reads add up to the 64 bytes the decoder waits for: 0x20 + 0x20 through a
    // bridge, 0x3C + 0x04 otherwise. Changing one length without the other would leave the record
    // incomplete.
    if (ctx.bridge) {
      one({Tp({1, 0x20, tpcode::kProductionInfo}), s15});
      one({Tp({1, 0x20, tpcode::kProductionInfo}), s15});
    } else {
      one({Tp({1, 0x3C, tpcode::kProductionInfo}), s15});
      one({Tp({1, 0x04, tpcode::kProductionInfo}), s15});
    }
    one(Write2(tpcode::kTestMode, 0, 15));
  }
  return p;
}

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. Each entry holds its class byte too, as these commands do not share one.
const std::vector<InterfaceCommand>& InterfaceCommandList() {
  static const std::vector<InterfaceCommand> kList = {
      {"Bridge_Software_Reset", "[Bridge_Software_Reset]", {0x60, 0xAA}},
      {"Set_I2C_Address: 0x82", "[Set_I2C_Address: 0x82]", {0xA1, 0x01, 0x82, 0x09}},
      {"Read_I2C_Address", "[Read_I2C_Address]", {0xA2, 0x01}},
      {"Read_Bridge_Version", "[Read_Bridge_Version]", {0xA2, 0x02}},
      {"Bypass_I2C_Data_Mode_Enabled", "[Bypass_I2C_Data_Mode_Enabled]", {0xA1, 0x03}},
      {"Bypass_I2C_Data_Mode_Disabled", "[Bypass_I2C_Data_Mode_Disabled]", {0xA1, 0x04}},
      {"Dis-connect_I2C_Slave_Device", "[Dis-connect_I2C_Slave_Device]", {0xA1, 0x05}},
      {"Engineer_Mode_Enabled", "[Engineer_Mode_Enabled]", {0xF1, 0x01}},
      {"Engineer_Mode_Disabled", "[Engineer_Mode_Disabled]", {0xF1, 0x00}},
      {"Test_Mode_Enabled", "[Test_Mode_Enabled]", {0xF2, 0x01}},
      {"Test_Mode_Disabled", "[Test_Mode_Disabled]", {0xF2, 0x00}},
      {"Get_Bridge_I2C_Clock", "[Get_Bridge_I2C_Clock]", {0xA2, 0xFE}},
  };
  return kList;
}

std::optional<InterfaceCommand> FindInterfaceCommand(const std::string& name) {
  for (const auto& c : InterfaceCommandList()) {
    if (name == c.name) return c;
  }
  return std::nullopt;
}

// The tokens are the number of command bytes, the read length, then the command itself, all
// hexadecimal. "2 0 33 1" becomes A3 02 00 33 01, the same as Set_Power_Control_Full_Run_Mode. The
// result is padded with zeros to 63 bytes because the sender does not clear the report for typed
// text, and older bytes would otherwise follow the command.
Typed ParseTypedTpCommand(const std::string& text) {
  Typed t;
  const auto tokens = Tokens(text);
  std::vector<uint8_t> values;
  std::vector<std::string> shown;
  for (const auto& tok : tokens) {
    std::string s;
    auto v = HexByte(tok, &s);
    if (!v) {
      t.error = ConversionError(tok);
      return t;
    }
    values.push_back(*v);
    shown.push_back(s);
  }
  // Both counts must be there before either is read; a single token reports index 1.
  if (values.size() < 2) {
    t.error = ListIndexError(values.size());
    return t;
  }
  const size_t n = values[0];
  // Checked before the copy: 60 bytes end at index 62, the last of the 63 in the result.
  if (n > kMaxTpCommandBytes) {
    t.error = "A report holds at most " + std::to_string(kMaxTpCommandBytes) +
              " command bytes, not " + std::to_string(n);
    return t;
  }
  // Too few tokens are an error, but tokens beyond the announced count are ignored.
  if (values.size() < n + 2) {
    t.error = ListIndexError(values.size());
    return t;
  }
  // Bytes 1..63: class, lengths, the command, zeros after it.
  t.bytes.assign(63, 0);
  t.bytes[0] = cls::kTpTransfer;
  t.bytes[1] = values[0];
  t.bytes[2] = values[1];
  for (size_t i = 0; i < n; ++i) {
    t.bytes[3 + i] = values[2 + i];
    // Only the command bytes are kept for the echo, not the two counts.
    t.shown.push_back(shown[2 + i]);
  }
  // A read length above 0 means an answer is expected, and the sender then has it printed raw.
  t.askRaw = values[1] != 0;
  return t;
}

// Takes every token as a byte to send, starting with the class; no counts are expected and nothing
// is padded. "A2 02" is the same as Read_Bridge_Version.
Typed ParseTypedInterfaceCommand(const std::string& text) {
  Typed t;
  const auto tokens = Tokens(text);
  if (tokens.empty()) {
    t.error = ListIndexError(0);
    return t;
  }
  if (tokens.size() > kMaxInterfaceBytes) {
    t.error = "A report holds at most " + std::to_string(kMaxInterfaceBytes) + " bytes, not " +
              std::to_string(tokens.size());
    return t;
  }
  for (const auto& tok : tokens) {
    auto v = HexByte(tok, nullptr);
    if (!v) {
      t.error = ConversionError(tok);
      // Tokens before the bad one have already been stored; clearing them keeps a failed result
      // from holding half a command.
      t.bytes.clear();
      return t;
    }
    t.bytes.push_back(*v);
  }
  return t;
}

// Shows the bytes as typed, so "33" and "1" give "[Send TP CMD: 0x33 0x1]".
std::string TypedTpEcho(const Typed& t) {
  std::string s = "[Send TP CMD:";
  for (const auto& tok : t.shown) s += " 0x" + tok;
  return s + "]";
}

// Falls back to 10 for text that is not a number or does not fit in 16 bits, such as "70000";
// SetSampling sends the value as two bytes.
int StableTimeMs(const std::string& text) {
  auto v = StrictInteger(text);
  if (!v || *v < 0 || *v > 0xFFFF) return 10;
  return *v;
}

// List items 0 to 3 become codes 1 to 4, which PrintRaw shows as 100k to 400k. An item outside the
// list, such as -1 for no choice, gives code 4.
std::vector<uint8_t> SetBridgeClock(int clockItem) {
  const uint8_t c = clockItem >= 0 && clockItem <= 3 ? uint8_t(clockItem + 1) : 4;
  return {cls::kBridgeSet, 0x0B, 0x00, c, 0x00, 0x00};
}

// Builds the address command from the protocol version and the two list choices. Majors other than
// 2 and 3 keep the starting values of r and t.
std::vector<uint8_t> SetSlaveAddress(uint8_t address, const std::array<uint8_t, 3>& protocol,
                                     int samplingItem, int intActiveItem) {
  const uint32_t version = uint32_t(protocol[0]) << 16 | uint32_t(protocol[1]) << 8 | protocol[2];
  uint8_t r = 0x09, t = 0x00;
  if (protocol[0] == 3) {
    // The full version is compared, so the limit is 3.0.12: 3.0.11 takes the lower branch and
    // 3.1.0 the upper one.
    if (version >= 0x03000C) {
      r = 0x20, t = 0x87;
    } else {
      r = 0x1F, t = 0x82;
    }
  } else if (protocol[0] == 2) {
    r = 0x01, t = 0x81;
  }
  const bool interrupt = samplingItem == 0;
  // Only item 1 means active high; no choice at all counts as active low.
  const bool activeLow = intActiveItem != 1;
  // Sampling item 0 is interrupt mode, giving 0x81 or 0x83; every other item gives 0x00 or 0x84.
  // The first of each pair is active low.
  const uint8_t i = interrupt ? (activeLow ? 0x81 : 0x83) : (activeLow ? 0x00 : 0x84);
  return {cls::kBridgeSet, 0x00, address, r, 0x10, i, t};
}

std::vector<uint8_t> SetSampling(int samplingItem, const std::string& stableTimeText) {
  static constexpr uint8_t kPollDelay[] = {0, 0, 1, 3, 4, 5, 7, 10, 13, 18};
  // Item 6 gives 7; an index outside the table gives 0 instead of reading past it.
  const uint8_t p = samplingItem >= 0 && samplingItem < int(std::size(kPollDelay))
                        ? kPollDelay[samplingItem]
                        : 0;
  const int s = StableTimeMs(stableTimeText);
  // The stable time goes low byte first: 300 is 0x012C and is sent as 2C 01.
  return {cls::kBridgeSet, 0x06, p, uint8_t(s), uint8_t(s >> 8), 0x00};
}

std::vector<uint8_t> SetVoltages(int vddItem, int vdioItem, uint8_t hardwareVersion) {
  uint8_t v = vddItem == 1 ? 1 : vddItem == 2 ? 2 : 0;
  if (v == 2 && hardwareVersion < 8) v = 0;  // 1.8 V needs hardware version 8
  static constexpr uint16_t kVdio[] = {330, 280, 182};
  // An unknown item falls back to the first entry; 330 is 0x014A and is sent as 4A 01.
  const uint16_t d = kVdio[vdioItem >= 0 && vdioItem < 3 ? vdioItem : 0];
  return {cls::kBridgeSet, 0x0E, v, uint8_t(d), uint8_t(d >> 8), 0x00};
}

std::vector<uint8_t> ReadHardwareVersion() { return {cls::kBridgeGet, 0x0F}; }
std::vector<uint8_t> ReleaseSlave() { return {cls::kBridgeSet, 0x05, 0x00, 0x00, 0x00, 0x00}; }

// Prints a report's bytes under a heading chosen by its kind in byte 1. Transfer answers and other
// kinds above 3 carry their length in byte 3, while kinds up to 3 are position reports whose
// extent follows from the number of points.
std::string PrintRaw(const Report& r, bool hex, bool clockItemChosen, int maxPoints) {
  const uint8_t k = r[1];
  char buf[64];
  auto byte = [&](uint8_t v, bool clockItem) {
    // Replaces a value with its clock name only in hexadecimal mode and only for 1 to 4, so 4
    // reads "Bridge Clock 400k". Other values print as numbers.
    if (clockItem && hex && v >= 1 && v <= 4) return "Bridge Clock " + std::to_string(v * 100) + "k";
    std::snprintf(buf, sizeof(buf), hex ? ",0x%02x " : ",%3d ", v);
    return std::string(buf);
  };
  std::string out;
  size_t from = 4, to = 0;  // bytes from..to inclusive; never past the report
  if (k == cls::kTpTransfer) {
    std::snprintf(buf, sizeof(buf), "Read TP Command, 0x%2x\n", r[2]);
    out = buf;
    // A length of 4 prints bytes 4 to 7. With length 0 the end is 3, below the start, and the loop
    // prints nothing.
    to = std::min<size_t>(3 + r[3], kReportSize - 1);
  } else if (k > 3) {
    std::snprintf(buf, sizeof(buf), "Read Command, 0x%2x,0x%2X:\n", k, r[2]);
    out = buf;
    to = std::min<size_t>(3 + r[3], kReportSize - 1);
  } else {
    out = "Read USB Position :\n";
    from = 1;
    // Six bytes per point and one more: two points print bytes 1 to 13. A negative count is raised
    // to 0 first, as it would turn into a huge number in size_t.
    to = std::min<size_t>(size_t(6 * std::max(maxPoints, 0) + 1), kReportSize - 1);
  }
  const bool clock = k != cls::kTpTransfer && k > 3 && clockItemChosen;
  for (size_t i = from; i <= to; ++i) out += byte(r[i], clock);
  return out;
}

// Decodes a bridge answer by its code in byte 2. An unknown code leaves the text empty and both
// optional values unset, so the caller can tell nothing was decoded.
BridgeAnswer DecodeBridgeGetAnswer(const Report& r) {
  BridgeAnswer a;
  char buf[96];
  switch (r[2]) {
    case 0x00:
    case 0x01:
      std::snprintf(buf, sizeof(buf), "I2C Slave Address, 0x%X", r[4]);
      a.text = buf;
      break;
    case 0x02:
      std::snprintf(buf, sizeof(buf), "Bridge Version (Hex), %2d.%2d.%2d.%2d", r[4], r[5], r[6], r[7]);
      a.text = buf;
      a.version = std::array<uint8_t, 4>{r[4], r[5], r[6], r[7]};
      break;
    case 0x0F:
      // Hardware version 8 is shown as V10, but the stored number stays 8, which is what
      // SetVoltages compares against.
      a.text = r[4] == 8 ? std::string("Bridge Hardware V10") : "Bridge Hardware V" + std::to_string(r[4]);
      a.hardwareVersion = r[4];
      break;
    default:
      break;
  }
  return a;
}

}  // namespace tavrin::link
