// Input reports as the reader prints and decodes them, and typed command text as the console
// parses it: whatever the bytes, nothing is read past a report and nothing crashes.
#include <cstdint>
#include <string>

#include "link/commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::link::Report r{};
  for (size_t i = 0; i < r.size() && i < size; ++i) r[i] = data[i];
  for (int points : {0, 1, 10, 255}) {
    tavrin::link::PrintRaw(r, size % 2 == 0, size % 3 == 0, points);
  }
  tavrin::link::DecodeBridgeGetAnswer(r);
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto tp = tavrin::link::ParseTypedTpCommand(text);
  if (tp.error.empty() && (tp.bytes.size() != 63 || tp.bytes[0] != 0xA3)) __builtin_trap();
  if (tp.error.empty()) tavrin::link::TypedTpEcho(tp);
  const auto iface = tavrin::link::ParseTypedInterfaceCommand(text);
  if (iface.error.empty() && (iface.bytes.empty() || iface.bytes.size() > 64)) __builtin_trap();
  return 0;
}
