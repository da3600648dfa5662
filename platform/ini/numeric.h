#pragma once
// The three ways settings text becomes a number.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Lenient decimal: skip leading blanks, optional sign, digits up to the first other
// character; no digits gives 0. "0x82" -> 0, "0800" -> 800, "12ab" -> 12. Saturates at the
// 32-bit limits.
int32_t LenientDecimal(std::string_view text);

// Strict integer: the whole text is a decimal number (optional sign) or "0x"/"0X" and up to
// eight hexadecimal digits (taken as 32 bits, so 0xFFFFFFFF is -1). Anything else: nullopt.
std::optional<int32_t> StrictInteger(std::string_view text);
// The conversion error the user sees: "'<text>' is not a valid integer value".
std::string ConversionError(std::string_view text);

// Typed reads: strict, or the default when the text does not convert (or the key is missing).
int32_t TypedInteger(std::optional<std::string_view> text, int32_t fallback);
bool TypedBool(std::optional<std::string_view> text, bool fallback);

}  // namespace tavrin
