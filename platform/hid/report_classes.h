#pragma once
// Byte 1 of the reports the host, the bridge and the controller exchange: the command class of
// an output report, the kind of an input report. Shared by the programs and the simulator.

#include <cstdint>

namespace tavrin::reportclass {

inline constexpr uint8_t kTpTransfer = 0xA3;  // TP-command transfer / its answer
inline constexpr uint8_t kBridgeSet = 0xA1;
inline constexpr uint8_t kBridgeGet = 0xA2;   // bridge get / its answer
inline constexpr uint8_t kEngineerMode = 0xF1;
inline constexpr uint8_t kTestMode = 0xF2;
inline constexpr uint8_t kFastMode = 0xF3;
inline constexpr uint8_t kBridgeReset = 0x60;
inline constexpr uint8_t kI2CError = 0xF0;    // the bridge's I2C interface error
inline constexpr uint8_t kAck = 0xAC;         // acknowledgement of a write
inline constexpr uint8_t kTouchKey = 0xA0;    // touch-key report

}  // namespace tavrin::reportclass
