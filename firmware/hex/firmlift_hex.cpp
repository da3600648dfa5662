#include "firmware/hex/firmlift_hex.h"

#include <algorithm>
#include <cstdio>

#include "firmware/hex/hex_texts.h"
#include "firmware/hex/record_types.h"
#include "platform/fs/atomic_file.h"

namespace tavrin::hex {

namespace {

constexpr size_t kHeaderChars = 9;  // ':' count(2) address(4) type(2)
constexpr uint32_t kChipTypeOffset = 6;

// FirmLift converts digits without checking them: '0'-'9', 'a'-'z' minus 87, else minus 55.
int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 87;
  return static_cast<unsigned char>(c) - 55;
}

uint8_t ByteAt(std::string_view t, size_t at) {
  return uint8_t(Digit(t[at]) * 16 + Digit(t[at + 1]));
}

std::string Format(const char* pattern, const std::string& arg) {
  std::string out;
  for (const char* p = pattern; *p; ++p) {
    if (p[0] == '%' && p[1] == 's') {
      out += arg;
      ++p;
    } else {
      out += *p;
    }
  }
  return out;
}

void Invalid(MessageSink& sink, MessageTarget target, const std::string& path) {
  sink.Message(target == MessageTarget::LogWindow ? text::kInvalidHexLogShort
                                                  : Format(text::kInvalidHexConsole, path));
}

bool OnlySpace(std::string_view t) {
  for (char c : t) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\x1A') return false;
  }
  return true;
}

}  // namespace

bool FirmLiftImage::HasData() const {
  for (const FirmLiftRecord& r : records)
    if (r.type == 0x00 && r.count > 0) return true;
  return false;
}

std::optional<uint16_t> FirmLiftImage::ChipType() const {
  if (!addressTagSet || addressTag + kChipTypeOffset + 1 >= kSize) return std::nullopt;
  const uint32_t at = addressTag + kChipTypeOffset;
  return uint16_t(data[at] | data[at + 1] << 8);
}

bool ParseFirmLiftHex(std::string_view text, FirmLiftImage& image, MessageSink& sink,
                      MessageTarget target, const std::string& path) {
  // Reset in place: the 128 KiB buffer is reused rather than allocated again.
  std::fill(image.data.begin(), image.data.end(), uint8_t(0));
  image.lowest = FirmLiftImage::kSize;
  image.end = 0;
  image.sum = 0;
  image.dataFlashStart = FirmLiftImage::kSize;
  image.dataFlashSet = false;
  image.addressTag = 0;
  image.addressTagSet = false;
  image.records.clear();
  image.records.reserve(text.size() / (kHeaderChars + 4));  // a guess from the shortest lines
  uint32_t extended = 0;
  int lastType = -1;
  // Bytes already written: a record that writes one again is refused (the image would hold
  // whichever came last, and the region sums would count both).
  std::vector<bool> written(FirmLiftImage::kSize, false);
  size_t pos = 0;
  while (pos < text.size()) {
    const std::string_view rest = text.substr(pos);
    // A record that does not fit in what is left: trailing blank lines end the file; anything
    // else is a cut-off record, refused rather than read beyond the buffer.
    if (rest.size() < kHeaderChars + 2) {
      if (OnlySpace(rest)) break;
      Invalid(sink, target, path);
      return false;
    }
    const uint8_t count = ByteAt(rest, 1);
    const uint32_t address = uint32_t(ByteAt(rest, 3)) << 8 | ByteAt(rest, 5);
    const uint8_t type = ByteAt(rest, 7);
    const size_t checksumAt = kHeaderChars + 2 * size_t(count);
    if (rest.size() < checksumAt + 2) {
      if (OnlySpace(rest)) break;
      Invalid(sink, target, path);
      return false;
    }
    uint32_t dataSum = 0;
    uint32_t running = count + (address >> 8) + (address & 0xFF) + type;
    for (size_t k = 0; k < count; ++k) dataSum += ByteAt(rest, kHeaderChars + 2 * k);
    const uint8_t checksum = ByteAt(rest, checksumAt);
    running += dataSum + checksum;
    const uint32_t absolute = extended + address;
    image.records.push_back({count, absolute, type, dataSum});
    if ((running & 0xFF) != 0) {
      const uint8_t should = uint8_t(checksum - running);
      char buf[160];
      std::snprintf(buf, sizeof(buf), text::kChecksumFailed, absolute, should, checksum);
      sink.Message(buf);
      return false;
    }
    auto data = [&](size_t k) { return ByteAt(rest, kHeaderChars + 2 * k); };
    lastType = type;
    switch (type) {
      case kData:
        if (uint64_t(absolute) + count > FirmLiftImage::kSize) {
          Invalid(sink, target, path);
          return false;
        }
        for (size_t k = 0; k < count; ++k) {
          if (written[absolute + k]) {
            Invalid(sink, target, path);
            char buf[80];
            std::snprintf(buf, sizeof buf, text::kOverlapLog, unsigned(absolute + k));
            sink.Message(buf);
            return false;
          }
          written[absolute + k] = true;
        }
        for (size_t k = 0; k < count; ++k) {
          const uint8_t b = data(k);
          image.data[absolute + k] = b;
          if (absolute + k < image.dataFlashStart) image.sum += b;
        }
        image.lowest = std::min(image.lowest, absolute);
        image.end = std::max(image.end, absolute + count);
        break;
      case kExtendedSegment:
        extended = count >= 2 ? (uint32_t(data(0)) << 8 | data(1)) * 16 : 0;
        break;
      case kExtendedLinear:
        extended = count >= 2 ? uint32_t(data(1)) << 16 : 0;
        break;
      case kAddressTag:
        if (count >= 3) {
          image.addressTag = uint32_t(data(0)) << 16 | uint32_t(data(1)) << 8 | data(2);
          image.addressTagSet = true;
        }
        break;
      case kDataFlashStart:
        if (count >= 3) {
          image.dataFlashStart = uint32_t(data(0)) << 16 | uint32_t(data(1)) << 8 | data(2);
          image.dataFlashSet = true;
        }
        break;
      default:
        break;
    }
    size_t next = pos + checksumAt + 2;
    if (next + 1 < text.size() && text[next] == '\r' && text[next + 1] == '\n') {
      next += 2;
    } else {
      next += 1;
    }
    pos = next;
  }
  // A file cut short (at a line boundary, the commonest broken download) lacks its final
  // end-of-file record. (An empty file loads with no records: there is no data to program in it,
  // which the callers refuse.)
  if (lastType != kEndOfFile && !image.records.empty()) {
    Invalid(sink, target, path);
    sink.Message(text::kEndOfFileMissingLog);
    return false;
  }
  return true;
}

bool LoadFirmLiftHex(const std::string& path, FirmLiftImage& image, MessageSink& sink,
                     MessageTarget target) {
  auto content = ReadWholeFile(path);
  if (!content) {
    sink.Message(
        Format(target == MessageTarget::LogWindow ? text::kInvalidHexLog : text::kInvalidHexConsole,
               path));
    return false;
  }
  return ParseFirmLiftHex(*content, image, sink, target, path);
}

}  // namespace tavrin::hex
