/*
 * Walks a HID report descriptor item by item and works out the report lengths of each top-level
 * collection. Global items update a state that persists, local usages are gathered until the next
 * main item, and input, output and feature items add their bits to the collection opened last. The
 * bit totals, kept per direction and report ID, become byte lengths once the walk has ended with
 * every collection closed.
 */
#include "platform/hid/report_descriptor.h"

#include <map>

namespace tavrin {

namespace {

enum ItemType : uint8_t { kMain = 0, kGlobal = 1, kLocal = 2 };

// Main item tags.
constexpr uint8_t kInput = 0x8, kOutput = 0x9, kCollection = 0xA, kFeature = 0xB,
                  kEndCollection = 0xC;
// Global item tags.
constexpr uint8_t kUsagePage = 0x0, kReportSize = 0x7, kReportId = 0x8, kReportCount = 0x9,
                  kPush = 0xA, kPop = 0xB;
// Local item tags.
constexpr uint8_t kUsage = 0x0;

constexpr uint8_t kLongItemPrefix = 0xFE;
constexpr uint64_t kMaxReportBits = 8u * 65536u;  // no real report comes near this
constexpr size_t kMaxGlobalStack = 64;

// Push and Pop save and restore this state as a whole, the report ID included.
struct Globals {
  uint32_t usagePage = 0;
  uint32_t reportSize = 0;
  uint32_t reportCount = 0;
  uint32_t reportId = 0;
};

struct Tlc {
  HidCollectionCaps caps;
  // Bits per report ID, per direction (0 input, 1 output, 2 feature).
  std::map<uint32_t, uint64_t> bits[3];
};

// Little-endian, as HID items store their data. An item without data yields 0.
uint32_t Unsigned(std::span<const uint8_t> data) {
  uint32_t v = 0;
  for (size_t i = 0; i < data.size(); ++i) v |= uint32_t(data[i]) << (8 * i);
  return v;
}

// Reports with different IDs are separate transfers, so the longest counts, not the sum. 12 bits
// round up to 2 bytes and the ID byte makes 3; a direction without fields gives 0.
uint32_t BytesOf(const std::map<uint32_t, uint64_t>& bits) {
  uint64_t longest = 0;
  for (auto& [id, n] : bits) longest = std::max(longest, n);
  if (bits.empty()) return 0;
  return uint32_t((longest + 7) / 8 + 1);
}

}  // namespace

std::optional<std::vector<HidCollectionCaps>> ParseReportDescriptor(std::span<const uint8_t> d) {
  std::vector<Tlc> tlcs;
  std::vector<Globals> stack;
  Globals g;
  std::vector<uint32_t> usages;  // local usages since the last main item
  int depth = 0;
  size_t i = 0;
  while (i < d.size()) {
    const uint8_t prefix = d[i];
    if (prefix == kLongItemPrefix) {
      if (i + 1 >= d.size()) return std::nullopt;
      size_t len = d[i + 1];
      if (i + 3 + len > d.size()) return std::nullopt;
      // A long item is the prefix, a length byte, a tag byte and then the data, hence the 3.
      i += 3 + len;
      continue;
    }
    static constexpr size_t kSizes[4] = {0, 1, 2, 4};
    // The prefix packs size code, type and tag: 0x75 is one data byte, global, tag 7 (report
    // size). Size code 3 means four bytes, not three.
    const size_t size = kSizes[prefix & 3];
    const uint8_t type = (prefix >> 2) & 3;
    const uint8_t tag = prefix >> 4;
    if (i + 1 + size > d.size()) return std::nullopt;
    const std::span<const uint8_t> data = d.subspan(i + 1, size);
    const uint32_t value = Unsigned(data);
    i += 1 + size;

    if (type == kGlobal) {
      switch (tag) {
        case kUsagePage:
          g.usagePage = value;
          break;
        case kReportSize:
          g.reportSize = value;
          break;
        case kReportCount:
          g.reportCount = value;
          break;
        case kReportId:
          g.reportId = value;
          // Marks the open collection only. An ID set earlier and still in force is caught when a
          // field uses it.
          if (!tlcs.empty() && depth > 0) tlcs.back().caps.usesReportIds = true;
          break;
        case kPush:
          if (stack.size() >= kMaxGlobalStack) return std::nullopt;
          stack.push_back(g);
          break;
        case kPop:
          if (stack.empty()) return std::nullopt;
          g = stack.back();
          stack.pop_back();
          break;
        default:
          break;
      }
    } else if (type == kLocal) {
      if (tag == kUsage) {
        // A 4-byte usage carries its own page in the high word.
        usages.push_back(size == 4 ? value : (g.usagePage << 16) | (value & 0xFFFF));
      }
    } else if (type == kMain) {
      switch (tag) {
        case kCollection:
          // Nested collections only raise the depth; their fields count towards the enclosing
          // top-level one.
          if (depth == 0) {
            Tlc t;
            // The first usage names the collection: page 0xFF00 with usage 1 is held as 0xFF000001
            // and split again below. Without a usage, the current page goes with usage 0.
            uint32_t u = usages.empty() ? (g.usagePage << 16) : usages.front();
            t.caps.usagePage = uint16_t(u >> 16);
            t.caps.usage = uint16_t(u & 0xFFFF);
            tlcs.push_back(std::move(t));
          }
          ++depth;
          break;
        case kEndCollection:
          if (depth == 0) return std::nullopt;
          --depth;
          break;
        case kInput:
        case kOutput:
        case kFeature: {
          if (depth == 0 || tlcs.empty()) break;  // stray field outside a collection
          const int dir = tag == kInput ? 0 : tag == kOutput ? 1 : 2;
          uint64_t& bits = tlcs.back().bits[dir][g.reportId];
          // Widened to 64 bits before multiplying, so huge sizes cannot wrap past the limit check.
          // Size 8 and count 64 add 512 bits, which end up as a length of 65.
          bits += uint64_t(g.reportSize) * g.reportCount;
          if (bits > kMaxReportBits) return std::nullopt;
          if (g.reportId != 0) tlcs.back().caps.usesReportIds = true;
          break;
        }
        default:
          break;
      }
      // Usages apply to one main item only, whichever kind it was; the globals carry on.
      usages.clear();
    }
  }
  if (depth != 0) return std::nullopt;
  std::vector<HidCollectionCaps> out;
  for (auto& t : tlcs) {
    t.caps.inputReportLength = BytesOf(t.bits[0]);
    t.caps.outputReportLength = BytesOf(t.bits[1]);
    t.caps.featureReportLength = BytesOf(t.bits[2]);
    out.push_back(t.caps);
  }
  return out;
}

}  // namespace tavrin
