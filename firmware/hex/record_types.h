#pragma once
#include <cstdint>

namespace tavrin::hex {

// Intel HEX record types, and the two of the controller family (address tag, data flash).
enum RecordType : uint8_t {
  kData = 0x00,
  kEndOfFile = 0x01,
  kExtendedSegment = 0x02,
  kStartSegment = 0x03,
  kExtendedLinear = 0x04,
  kStartLinear = 0x05,
  kAddressTag = 0xAC,
  kDataFlashStart = 0xAD,
};

}  // namespace tavrin::hex
