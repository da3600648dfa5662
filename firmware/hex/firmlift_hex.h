#pragma once
// FirmLift's Intel HEX reader: the whole file at once, walked by position.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavrin::hex {

struct FirmLiftRecord {
  uint8_t count = 0;
  uint32_t address = 0;  // extended address + record address
  uint8_t type = 0;
  uint32_t sum = 0;  // sum of the record's data bytes
};

struct FirmLiftImage {
  static constexpr uint32_t kSize = 0x20000;
  std::vector<uint8_t> data = std::vector<uint8_t>(kSize, 0x00);
  uint32_t lowest = kSize;
  uint32_t end = 0;  // highest address + record length, exclusive
  uint32_t sum = 0;  // data bytes below the data-flash start
  uint32_t dataFlashStart = kSize;
  bool dataFlashSet = false;
  uint32_t addressTag = 0;
  bool addressTagSet = false;
  // One entry per record of any type. It grows as needed: a file with more than 8192 records
  // (the old fixed table) is recorded whole, since the programming procedures take the region
  // bounds and sums from this table.
  std::vector<FirmLiftRecord> records;

  // The controller type the file was built for: 16 bits little-endian at tag + 6.
  std::optional<uint16_t> ChipType() const;
  // Whether any data record holds a byte: a file without one (empty, blank lines, only the
  // end-of-file record) has nothing to program.
  bool HasData() const;
};

// Where FirmLift's messages go: its log window, or the console.
enum class MessageTarget { LogWindow, Console };

class MessageSink {
 public:
  virtual ~MessageSink() = default;
  virtual void Message(const std::string& text) = 0;
};

bool LoadFirmLiftHex(const std::string& path, FirmLiftImage& image, MessageSink& sink,
                     MessageTarget target);
// The walk on text already in memory; used by the fuzzer and tests.
bool ParseFirmLiftHex(std::string_view text, FirmLiftImage& image, MessageSink& sink,
                      MessageTarget target, const std::string& path = {});

}  // namespace tavrin::hex
