/*
 * Parses any bytes as an INI document and traps if unedited text does not serialize back
 * unchanged. It then reads every listed key, runs both number parsers on the values, and edits the
 * document.
 */
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ini/ini_document.h"
#include "platform/ini/numeric.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto doc = tavrin::IniDocument::Parse(text);
  // Untouched text must come back byte for byte.
  if (doc.Serialize() != text) __builtin_trap();
  for (const auto& section : doc.Sections()) {
    for (const auto& [key, value] : doc.Keys(section)) {
      (void)doc.Get(section, key);
      tavrin::LenientDecimal(value);
      tavrin::StrictInteger(value);
    }
  }
  doc.Set("SETTING", "Code", "1");
  doc.DeleteKey("SETTING", "Setting");
  doc.EraseSection("I2C_BL");
  // The edited document must survive another round trip, with the value set above still readable.
  auto again = tavrin::IniDocument::Parse(doc.Serialize());
  if (again.Get("SETTING", "Code") != std::optional<std::string>("1")) __builtin_trap();
  return 0;
}
