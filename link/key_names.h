#pragma once
#include <cstdint>
#include <string>

namespace tavrin::link {

// The Linux input-event name of a key code ("KEY_ESC", "KEY_1" ...) for codes 0 to 247; any
// other code, or one without a name there, as its decimal number.
std::string KeyName(uint8_t code);

}  // namespace tavrin::link
