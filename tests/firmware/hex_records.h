/*
 * Formats single records, joins them with a chosen line end and, where a test needs a real path,
 * writes the text to a temporary file. Data and Extended go through Record, which does the
 * formatting and the checksum.
 */
#pragma once
// Builds Intel HEX record lines for tests, with correct checksums unless told otherwise.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace tavrin::hex::testing {

// Data(0x0020, {1}) sums 01 + 00 + 20 + 00 + 01 = 0x22 and gives :0100200001DE, as 0x100 - 0x22 =
// 0xDE. A nonzero checksumDelta shifts that last byte.
inline std::string Record(uint8_t type, uint16_t address, const std::vector<uint8_t>& data,
                          int checksumDelta = 0) {
  char buf[16];
  std::string line = ":";
  uint32_t sum = uint32_t(data.size()) + (address >> 8) + (address & 0xFF) + type;
  std::snprintf(buf, sizeof(buf), "%02X%04X%02X", unsigned(data.size()), address, type);
  line += buf;
  for (uint8_t b : data) {
    std::snprintf(buf, sizeof(buf), "%02X", b);
    line += buf;
    sum += b;
  }
  std::snprintf(buf, sizeof(buf), "%02X", unsigned((0x100 - (sum & 0xFF) + checksumDelta) & 0xFF));
  return line + buf;
}

inline std::string Data(uint16_t address, const std::vector<uint8_t>& data) {
  return Record(0x00, address, data);
}
inline std::string Extended(uint16_t upper) {
  return Record(0x04, 0, {uint8_t(upper >> 8), uint8_t(upper)});
}
inline std::string End() { return ":00000001FF"; }

inline std::string Lines(const std::vector<std::string>& lines, const char* eol = "\r\n") {
  std::string out;
  for (auto& l : lines) out += l + eol;
  return out;
}

// A file in the test's temporary folder, removed with the object.
class TempHex {
 public:
  TempHex(const std::string& name, const std::string& content)
      : path_(std::filesystem::temp_directory_path() /
              ("tavrin-" + std::to_string(::getpid()) + "-" + name)) {
    // Binary mode keeps the chosen line ends. The unnamed stream closes at the end of the
    // statement, so the file is complete before a test opens it.
    std::ofstream(path_, std::ios::binary) << content;
  }
  ~TempHex() { std::filesystem::remove(path_); }
  std::string Path() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

}  // namespace tavrin::hex::testing
