/*
 * Turns settings text into 32-bit integers and booleans. One parser reads as many digits as it
 * finds and clamps to the range; the other accepts a text only as a whole. The typed reads are
 * built on the second and hand back the caller's default, so a malformed text and a missing key
 * look the same to whoever asks.
 */
#include "platform/ini/numeric.h"

#include <limits>

namespace tavrin {

int32_t LenientDecimal(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  int64_t v = 0;
  for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
    v = v * 10 + (t[i] - '0');
    // Past 2147483648 the value is pinned at 2^32, and more digits only pin it again, so int64_t
    // cannot overflow. The extra 1 lets "-2147483648" through exactly.
    if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) v = int64_t(1) << 32;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

std::optional<int32_t> StrictInteger(std::string_view t) {
  // A bare "0x" is too short for this branch and fails in the decimal one, at the 'x'.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    std::string_view digits = t.substr(2);
    if (digits.size() > 8) return std::nullopt;
    uint32_t v = 0;
    for (char c : digits) {
      int d = (c >= '0' && c <= '9')   ? c - '0'
              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                       : -1;
      if (d < 0) return std::nullopt;
      v = (v << 4) | uint32_t(d);
    }
    return int32_t(v);
  }
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  // Refuses an empty text and a lone sign, which would otherwise come out as 0.
  if (i == t.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v = v * 10 + (t[i] - '0');
    if (v > int64_t(std::numeric_limits<int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) v = -v;
  if (v > std::numeric_limits<int32_t>::max() || v < std::numeric_limits<int32_t>::min()) {
    return std::nullopt;
  }
  return int32_t(v);
}

std::string ConversionError(std::string_view text) {
  return "'" + std::string(text) + "' is not a valid integer value";
}

int32_t TypedInteger(std::optional<std::string_view> text, int32_t fallback) {
  if (!text) return fallback;
  auto v = StrictInteger(*text);
  return v ? *v : fallback;
}

bool TypedBool(std::optional<std::string_view> text, bool fallback) {
  if (!text) return fallback;
  auto v = StrictInteger(*text);
  return v ? *v != 0 : fallback;
}

}  // namespace tavrin
