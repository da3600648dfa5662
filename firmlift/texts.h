#pragma once
// The small text helpers FirmLift's runs share.

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>

namespace tavrin::firmlift {

template <typename... A>
std::string Format(const char* format, A... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

// "%X.%X.%X.%X" of a firmware version.
inline std::string VersionText(const std::array<uint8_t, 4>& v) {
  return Format("%X.%X.%X.%X", v[0], v[1], v[2], v[3]);
}

}  // namespace tavrin::firmlift
