/*
 * Turns Intel HEX text into a filled flash image and stops at the first error. The path entry
 * checks the name, reads the file and hands the text to the parser, which reports an error to the
 * observer as well as returning it. The parser clears the image, places the records in order,
 * checks how the file ended, then rounds the end up to a block and fills the gaps. The two text
 * functions format what a load left in the image, so call them after a successful one.
 */
#include "firmware/hex/hex_loader.h"

#include <cstdio>

#include "firmware/hex/hex_texts.h"
#include "firmware/hex/record_types.h"
#include "platform/fs/atomic_file.h"

namespace tavrin::hex {

namespace {

// A record takes 11 characters plus two per data byte, so this admits at most 244 data bytes (11 +
// 2 * 244 = 499). It also sizes the parser's byte array.
constexpr size_t kMaxTokenLength = 499;  // longer lines are refused as a length error
constexpr int kDumpPauseMs = 10;

// Hexadecimal digit values; -1 for every other character.
struct DigitTable {
  int8_t v[256];
  constexpr DigitTable() : v() {
    for (int i = 0; i < 256; ++i) v[i] = -1;
    for (int i = 0; i < 10; ++i) v['0' + i] = int8_t(i);
    for (int i = 0; i < 6; ++i) v['a' + i] = v['A' + i] = int8_t(10 + i);
  }
};
constexpr DigitTable kDigits;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

class NullObserver final : public LoadObserver {};

}  // namespace

std::string CodeSumText(const FirmwareImage& image) {
  char buf[32];
  std::snprintf(buf, sizeof(buf), "0x%06X", image.whole.sum);
  return buf;
}

std::string CodeSizeText(const FirmwareImage& image) {
  char buf[32];
  // This is the last address, not a byte count: data ending at 0x1234 is rounded to 0x13FF and
  // shown as "0x13FF".
  std::snprintf(buf, sizeof(buf), "0x%04X", image.whole.highest);
  return buf;
}

LoadResult ParseHexText(std::string_view text, LoadMode mode, FirmwareImage& image,
                        LoadObserver* observer, LoadOptions options) {
  NullObserver none;
  LoadObserver& obs = observer ? *observer : none;
  auto fail = [&](const char* message) {
    obs.Error(message);
    return LoadResult{false, message};
  };

  obs.GaugeRange(int(kImageSize / kBlockSize));
  int gauge = 0;
  obs.GaugePosition(0);
  // The overlap test needs every cell empty at the start, so a reused image is wiped here.
  // dataFlashStart is kept, because the caller sets it before the load.
  image.whole = image.application = image.dataFlash = AddressRange{};
  image.Clear();
  bool dataSeen = false;
  uint32_t extended = 0;
  uint32_t lastType = 0xFFFFFFFF;  // the type of the last record read

  size_t pos = 0;
  while (pos < text.size()) {
    while (pos < text.size() && IsSpace(text[pos])) ++pos;
    if (pos == text.size()) break;
    size_t end = pos;
    while (end < text.size() && !IsSpace(text[end])) ++end;
    const std::string_view t = text.substr(pos, end - pos);
    pos = end;

    if (t.size() > kMaxTokenLength) return fail(text::kLineLengthError);
    // Digits are tested before the start character, so "xyz" gives the character error and "1234"
    // the start error.
    for (size_t i = 1; i < t.size(); ++i) {
      if (kDigits.v[static_cast<unsigned char>(t[i])] < 0) return fail(text::kDataCharacterError);
    }
    if (t[0] != ':') return fail(text::kStartCharacterError);
    if (t.size() < 11) return fail(text::kLineLengthError);
    // The digit pairs after ':' as bytes; a missing last digit or byte reads as 0.
    uint8_t b[kMaxTokenLength / 2 + 2] = {};
    const size_t pairs = (t.size() - 1) / 2;
    for (size_t k = 0; k < pairs; ++k) {
      b[k] = uint8_t(kDigits.v[static_cast<unsigned char>(t[1 + 2 * k])] << 4 |
                     kDigits.v[static_cast<unsigned char>(t[2 + 2 * k])]);
    }
    const uint32_t count = b[0];
    const uint32_t address = uint32_t(b[1]) << 8 | b[2];
    if (int(address / kBlockSize) > gauge) {
      gauge = int(address / kBlockSize);
      obs.GaugePosition(gauge);
    }
    if (t.size() - 1 != 2 * count + 10) return fail(text::kLineLengthError);
    const uint32_t type = b[3];
    lastType = type;
    if (type == kExtendedLinear) {
      // The upper half stays in force until the next such record: data bytes 00 01 give 0x10000,
      // and a record at 0x0200 then lands at 0x10200.
      extended = (uint32_t(b[4]) << 8 | b[5]) << 16;
      continue;
    }
    if (type == kEndOfFile || type == kStartSegment || type == kStartLinear) continue;
    if (type == kDataFlashStart && !dataSeen) {
      image.dataFlashStart = uint32_t(b[4]) << 16 | uint32_t(b[5]) << 8 | b[6];
      continue;
    }
    dataSeen = true;

    // Absolute addresses can pass 32 bits (extended 0xFFFF0000 plus a record near 0xFFFF).
    uint64_t current = uint64_t(address) + extended;
    uint32_t running = 0;
    for (size_t k = 0; k < pairs; ++k) running += b[k];
    for (uint32_t k = 0; k < count; ++k) {
      const uint8_t byte = b[4 + k];
      const bool inside = current < kImageSize;
      // A data byte outside the image is dropped but still moves the address on. One that meets a
      // filled cell is an overlap, even when both values are equal.
      if (type == kData && (!inside || image.IsEmpty(uint32_t(current)))) {
        if (inside) {
          const uint32_t a = uint32_t(current);
          image.Set(a, byte);
          image.whole.lowest = std::min(image.whole.lowest, a);
          image.whole.highest = std::max(image.whole.highest, a);
          image.whole.sum += byte;
          if (mode == LoadMode::Program) {
            AddressRange& r = a >= image.dataFlashStart ? image.dataFlash : image.application;
            r.lowest = std::min(r.lowest, a);
            r.highest = std::max(r.highest, a);
            r.sum += byte;
          }
        }
        ++current;
      } else if (inside && !image.IsEmpty(uint32_t(current))) {
        return fail(text::kAddressRecoverError);
      }
    }
    // The sum includes the checksum byte, so its low byte must be zero: for :0100000041BE, 01 + 41
    // + BE = 0x100. The record's bytes are already stored here, so a failure leaves them in the
    // image.
    if ((running & 0xFF) != 0) return fail(text::kLineChecksumError);
  }

  // An end-of-file record in the middle does not stop the reading, but the file must end with
  // one: without it the file was cut short (a broken download) and its image is partial. A file
  // whose data all lie outside the image has nothing to program.
  if (lastType != kEndOfFile && lastType != 0xFFFFFFFF) return fail(text::kEndOfFileMissing);
  if (image.whole.lowest > image.whole.highest) return fail(text::kNoData);
  obs.GaugePosition(int(kImageSize / kBlockSize));
  AddressRange& w = image.whole;
  // Only the whole range is rounded. The two region ranges keep their exact ends, which the gap
  // filling below depends on.
  if ((w.highest + 1) % kBlockSize != 0) w.highest |= kBlockSize - 1;

  std::string line;
  int block = 0;
  if (options.dump) {
    // Starting from the block's first address counts a partly used block: 0x210 to 0x5FF gives
    // (0x600 - 0x200) / 512 = 2 steps, as many as the loop reports.
    const uint32_t first = w.lowest & ~(kBlockSize - 1);
    obs.GaugeRange(w.lowest <= w.highest ? int((w.highest + 1 - first) / kBlockSize) : 0);
    obs.GaugePosition(0);
  }
  auto inRange = [](const AddressRange& r, uint32_t a) { return a >= r.lowest && a <= r.highest; };
  for (uint32_t a = w.lowest; a <= w.highest && a < kImageSize; ++a) {
    if (image.IsEmpty(a)) {
      // In Program mode, an application range of 0x0000 to 0x1234 has its holes filled with 0x00,
      // while the padding from 0x1235 to 0x13FF gets 0xFF. Filler is not added to the sums.
      const bool zero = mode == LoadMode::Program &&
                        (inRange(image.application, a) || inRange(image.dataFlash, a));
      image.Set(a, zero ? 0x00 : 0xFF);
    }
    if (!options.dump) continue;
    char cell[16];
    if ((a & 0xF) == 0) {
      std::snprintf(cell, sizeof(cell), "%05X: ", a);
      line = cell;
    }
    std::snprintf(cell, sizeof(cell), " %02X", image.At(a));
    line += cell;
    if ((a & 0xF) == 0xF) {
      obs.DumpLine(line);
      line.clear();
    }
    if ((a + 1) % kBlockSize == 0) {
      obs.GaugePosition(++block);
      obs.Pause(kDumpPauseMs);
    }
  }
  return LoadResult{true, {}};
}

LoadResult LoadHexImage(const std::string& path, LoadMode mode, FirmwareImage& image,
                        LoadObserver* observer, LoadOptions options) {
  NullObserver none;
  LoadObserver& obs = observer ? *observer : none;
  obs.MemoLine(mode == LoadMode::Check ? text::kMemoCheckFileType : text::kMemoProcessHexCode);
  if (path.find(".hex") == std::string::npos) {
    obs.Error(text::kFileTypeError);
    return LoadResult{false, text::kFileTypeError};
  }
  auto content = ReadWholeFile(path);
  if (!content) {
    obs.Error(text::kFileOpenFailed);
    return LoadResult{false, text::kFileOpenFailed};
  }
  if (mode == LoadMode::Check) {
    obs.MemoAppend(text::kMemoOk);
    obs.MemoLine(text::kMemoCheckHexFormat);
  }
  LoadResult r = ParseHexText(*content, mode, image, &obs, options);
  // A failed parse has already shown its error through the same observer, so nothing more is
  // reported here.
  if (r.ok) obs.MemoAppend(text::kMemoOk);
  return r;
}

}  // namespace tavrin::hex
