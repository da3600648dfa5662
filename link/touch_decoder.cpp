/*
 * Decodes touch and key reports into one shared TouchState and makes console text, JSON or canvas
 * drawings from it. For contact reports, Refresh updates the device copy, StartReport moves the
 * current contacts to previous, and a layout method fills the slots through Store. Printing then
 * compares current with previous, so decoding has to come first. The public entry points take
 * mutex_, which is not recursive; the layout and text helpers expect it to be held already.
 */
#include "link/touch_decoder.h"

#include <cstdio>

#include "link/commands.h"

namespace tavrin::link {

namespace {

constexpr uint32_t kFirmwareModeFrom = 0x03000C;  // protocol 3.0.12
constexpr size_t kUsbCountByte = 55;
constexpr size_t kUsbModeByte = 56;
constexpr size_t kProtocol3ModeByte = 35;
constexpr size_t kMaxUsbEntries = 10;  // 5-byte entries before the count byte
constexpr size_t kMaxProtocol2Entries = 11;

// printf's "%*d" without printf: the console lines are made at report rate.
void AppendInt(std::string& out, int32_t v, int width) {
  char buf[16];
  int n = 0;
  const bool negative = v < 0;
  // Negating in 64 bits keeps the lowest int32_t value from overflowing.
  uint32_t u = negative ? uint32_t(-(int64_t)v) : uint32_t(v);
  do {
    // Digits come out lowest first, so the buffer is emptied backwards at the end.
    buf[n++] = char('0' + u % 10);
    u /= 10;
  } while (u);
  if (negative) buf[n++] = '-';
  for (int i = n; i < width; ++i) out += ' ';
  while (n) out += buf[--n];
}
void AppendTwoDigits(std::string& out, int v) {
  if (v < 10) out += '0';
  AppendInt(out, v, 0);
}

// Bytes 0x34, 0x12 read as 0x1234 here and as 0x3412 in Be. Both read r[i + 1], so callers check
// the range first.
uint16_t Le(const Report& r, size_t i) { return uint16_t(r[i] | r[i + 1] << 8); }
uint16_t Be(const Report& r, size_t i) { return uint16_t(r[i] << 8 | r[i + 1]); }

}  // namespace

TouchDecoder::TouchDecoder(HidLink& link, DeviceInfoStore& info, ConsumerFlags& flags,
                           ReceiveSwitches& switches, bool teamMember)
    : link_(link), info_(info), flags_(flags), switches_(switches), teamMember_(teamMember) {
  Reset();
}

void TouchDecoder::Reset() {
  std::lock_guard lock(mutex_);
  s_ = TouchState{};
  // Slots that no report has filled still print under their own number.
  for (size_t i = 0; i < kSlots; ++i) s_.current[i].id = s_.previous[i].id = uint8_t(i);
  reports_ = 0;
}

TouchState TouchDecoder::State() {
  std::lock_guard lock(mutex_);
  return s_;
}

void TouchDecoder::Refresh() {
  // The version is read before the snapshot: if the record changes in between, the older number is
  // stored and the next call copies again. The initial all-ones value makes the first call copy.
  const uint64_t v = info_.Version();
  if (v == deviceVersion_) return;
  // Keep the key-hit state bytes of this decoder across refreshes of the record.
  const auto keys = device_.keys;
  device_ = info_.Snapshot();
  for (size_t k = 0; k < kMaxKeys; ++k) {
    device_.keys[k].state = keys[k].state;
    device_.keys[k].state2 = keys[k].state2;
  }
  deviceVersion_ = v;
  // The cap keeps loops over maxPoints_ inside the slot arrays.
  maxPoints_ = std::min<int>(device_.maxPoints, int(kSlots));
}

// Only the previous side is rewritten: a slot that the new report doesn't mention keeps its last
// contact in current. With answer false, key and bar states also stay as they were.
void TouchDecoder::StartReport(bool answer, int protocolMajor) {
  for (size_t i = 0; i < kSlots; ++i) {
    Contact& p = s_.previous[i];
    const Contact& c = s_.current[i];
    // Slots beyond maxPoints_ count as up before, so they can't show up as released.
    p = {int(i) < maxPoints_ ? c.down : uint8_t(0), 0, c.id, c.x, c.y};
  }
  s_.previousTouchCount = s_.touchCount;
  s_.touchCount = 0;
  ++reports_;
  if (!answer) return;
  s_.previousKeys = s_.keys;
  s_.keys.fill(0);
  s_.previousKeysDown = s_.keysDown;
  // Protocol3 counts the keys up from zero. Protocol2 needs the old count to notice a release, so
  // it is left alone there.
  if (protocolMajor == 3) s_.keysDown = 0;
  if (protocolMajor == 2) {
    s_.previousBarTouched = s_.barTouched;
    s_.previousBarPresent = s_.barPresent;
    s_.previousBarValue = s_.barValue;
    s_.barTouched = false;
  }
  s_.keyHit = false;
}

void TouchDecoder::Store(size_t slot, uint8_t down, uint8_t id, int32_t x, int32_t y, bool& changed) {
  // Ids come from the report and can exceed the slots; such a contact is dropped and not counted.
  if (slot >= kSlots) return;
  // Mirroring happens before the comparison below, so both sides are in the same orientation. With
  // a resolution of 4096, x = 100 becomes 3996.
  if (inverseX) x = int32_t(device_.resolutionX) - x;
  if (inverseY) y = int32_t(device_.resolutionY) - y;
  Contact& c = s_.current[slot];
  c = {down, 0, id, x, y};
  if (down) ++s_.touchCount;
  const Contact& p = s_.previous[slot];
  // The flag is only ever raised, so one changed slot marks the whole report.
  if (p.down != c.down || p.x != c.x || p.y != c.y) changed = true;
}

bool TouchDecoder::Bridge(const Report& r) {
  bool changed = false;
  for (int s = 0; s < maxPoints_; ++s) {
    // Six bytes per entry: state (3 means down), id, then x and y with the low byte first. The id
    // picks the slot, not the entry's position.
    const size_t e = 1 + 6 * size_t(s);
    if (e + 5 >= kReportSize) break;
    Store(r[e + 1], r[e] == 3 ? 1 : 0, r[e + 1], Le(r, e + 2), Le(r, e + 4), changed);
  }
  return changed;
}

bool TouchDecoder::Usb(const Report& r) {
  bool changed = false;
  // The report's own count is limited by the device's points and by the ten entries that fit in
  // bytes 1 to 50.
  const size_t entries = std::min<size_t>({r[kUsbCountByte], size_t(maxPoints_), kMaxUsbEntries});
  for (size_t s = 0; s < entries; ++s) {
    const size_t e = 1 + 5 * s;
    // The low six bits are the id and bit 6 is the down state: 0x45 is id 5, down.
    const uint8_t id = r[e] & 0x3F;
    Store(id, (r[e] >> 6) & 1, id, Le(r, e + 1), Le(r, e + 3), changed);
  }
  if (device_.protocol[0] == 3 && device_.ProtocolVersion() >= kFirmwareModeFrom) {
    s_.firmwareMode = r[kUsbModeByte];
  }
  return changed;
}

bool TouchDecoder::Protocol1(const Report& r) {
  bool changed = false;
  for (int s = 0; s < maxPoints_; ++s) {
    const size_t e = 5 + 4 * size_t(s);
    if (e + 3 >= kReportSize) break;
    // Each slot has its own down bit in byte 4.
    Store(size_t(s), (r[4] >> s) & 1, uint8_t(s), Le(r, e), Le(r, e + 2), changed);
  }
  return changed;
}

// Returns true only when the key's state flips, so a repeated "down" is not counted twice and
// keysDown stays between 0 and kMaxKeys.
bool TouchDecoder::KeyReport(uint8_t key, bool down) {
  if (key >= kMaxKeys) return false;
  const uint8_t before = s_.keys[key];
  s_.keys[key] = down ? 1 : 0;
  if (before == s_.keys[key]) return false;
  if (down && s_.keysDown < kMaxKeys) ++s_.keysDown;
  if (!down && s_.keysDown > 0) --s_.keysDown;
  return true;
}

bool TouchDecoder::Protocol2(const Report& r) {
  bool changed = false;
  if (r[4] == 0) {
    // No entries: everything is released.
    for (size_t s = 0; s < kSlots; ++s) {
      if (s_.previous[s].down) {
        // Only the down state is cleared; the last position remains for the release line.
        s_.current[s].down = 0;
        changed = true;
      }
    }
    // StartReport left keysDown untouched for this protocol, so a nonzero value means a key was
    // held before this report.
    if (s_.keysDown || s_.previousBarTouched) changed = true;
    s_.keysDown = 0;
    s_.barTouched = false;
    return changed;
  }
  // A nonzero id in the first entry means the ids count from one, so id 1 goes to slot 0. The rule
  // then holds for the whole report.
  const bool oneBased = (r[5] & 0x1F) != 0;
  // Eleven entries of five bytes end at byte 59.
  const size_t entries = std::min<size_t>(r[4], kMaxProtocol2Entries);
  for (size_t s = 0; s < entries; ++s) {
    const size_t e = 5 + 5 * s;
    const uint8_t b0 = r[e];
    // Bit 6 marks a key or scroll-bar entry, told apart by the third byte. DecodeTpAnswer sends
    // reports whose first entry has this bit to Protocol2Keys, so here it appears in later entries
    // only.
    if (b0 & 0x40) {
      if (r[e + 2] == 0) {  // a key
        const bool down = b0 & 0x80;
        s_.keysDown = down ? 1 : 0;
        if (r[e + 1] < kMaxKeys) s_.keys[r[e + 1]] = down ? 1 : 0;
        if (s_.keys != s_.previousKeys) changed = true;
      } else if (r[e + 2] == 1) {  // the scroll bar
        s_.barTouched = b0 & 0x80;
        s_.barPresent = true;
        // A high byte of 0xFF counts as zero: 0x10, 0x02 gives 16 + 512 = 528, while 0x10, 0xFF
        // gives 16.
        s_.barValue = r[e + 3] + (r[e + 4] == 0xFF ? 0 : 256 * r[e + 4]);
        if (s_.barTouched != s_.previousBarTouched || s_.barValue != s_.previousBarValue) changed = true;
      }
      continue;
    }
    uint8_t id = b0 & 0x1F;
    if (oneBased && id > 0) --id;
    Store(id, (b0 >> 7) & 1, id, Be(r, e + 1), Be(r, e + 3), changed);
  }
  return changed;
}

// Handles reports that open with a key entry. StartReport is not run for them, so contacts and the
// report counter stay untouched and key states carry over from one report to the next.
bool TouchDecoder::Protocol2Keys(const Report& r, Printed& printed) {
  if (r[7] != 0 || r[6] == 0) return false;
  s_.previousKeysDown = s_.keysDown;
  // Kept so that keys released by this report can be printed as "Off".
  const auto before = s_.keys;
  bool changed = false;
  const size_t entries = std::min<size_t>(r[4], kMaxProtocol2Entries);
  for (size_t s = 0; s < entries; ++s) {
    const size_t e = 5 + 5 * s;
    // The mask keeps bits 7, 6 and 0: 0xC1 is a press, 0x41 a release, and other entries are
    // skipped.
    const uint8_t kind = r[e] & 0xC1;
    if (kind == 0xC1) changed |= KeyReport(r[e + 1], true);
    if (kind == 0x41) changed |= KeyReport(r[e + 1], false);
  }
  if (flags_.PrintAnswers) {
    for (size_t k = 0; k < kMaxKeys; ++k) {
      if (s_.keys[k]) {
        printed.text += "Touch Key ";
        AppendTwoDigits(printed.text, int(k) + 1);
        printed.text += " Down, ";
      } else if (before[k]) {
        printed.text += "Touch Key ";
        AppendTwoDigits(printed.text, int(k) + 1);
        printed.text += " Off, ";
      }
    }
  }
  return changed;
}

bool TouchDecoder::Protocol3(const Report& r) {
  bool changed = false;
  const int length = r[3];
  for (int s = 0; s < maxPoints_; ++s) {
    const bool late = s >= 6;
    if ((late ? length - 2 : length - 1) < 5 * (s + 1)) break;
    // Slot 5 ends at byte 34 and byte 35 holds the firmware mode, so slot 6 starts at 36 instead
    // of 35. The length test above allows for that extra byte in the same way.
    const size_t e = (late ? 6 : 5) + 5 * size_t(s);
    if (e + 3 >= kReportSize) break;
    const uint8_t down = r[e] >> 7;
    // Coordinates are 14 bits, high byte first: 0x81, 0x02 is a contact that is down at x = 258.
    Store(size_t(s), down, uint8_t(s), (r[e] & 0x3F) << 8 | r[e + 1], (r[e + 2] & 0x3F) << 8 | r[e + 3],
          changed);
    // A contact on a key.
    const Contact& c = s_.current[size_t(s)];
    for (size_t k = 0; k < device_.keysRead && k < kMaxKeys; ++k) {
      KeyRecord& key = device_.keys[k];
      int32_t left = key.left, right = key.right, top = key.top, bottom = key.bottom;
      // Store has already mirrored the contact, so the key's rectangle must follow, with its edges
      // swapped to keep left below right. With a resolution of 1000, a key at 100 to 200 becomes
      // 800 to 900.
      if (inverseX) {
        left = int32_t(device_.resolutionX) - key.right;
        right = int32_t(device_.resolutionX) - key.left;
      }
      if (inverseY) {
        top = int32_t(device_.resolutionY) - key.bottom;
        bottom = int32_t(device_.resolutionY) - key.top;
      }
      const bool inside = c.x >= left && c.x <= right && c.y >= top && c.y <= bottom;
      // A press counts only if the previous report had no contacts or a key was already down, so a
      // finger sliding from the screen onto a key doesn't press it.
      if (inside && c.down && c.id == s && (s_.previousTouchCount == 0 || s_.previousKeysDown > 0)) {
        key.state = uint8_t(s);
        ++key.state2;
        // Two contacts on one key count as one key down.
        if (!s_.keys[k]) ++s_.keysDown;
        s_.keys[k] = 1;
        s_.keyHit = true;
      }
    }
  }
  if (device_.ProtocolVersion() >= kFirmwareModeFrom) s_.firmwareMode = r[kProtocol3ModeByte];
  if (s_.keysDown != s_.previousKeysDown) changed = true;
  return changed;
}

bool TouchDecoder::DecodeTouch(const Report& r, bool bridgeLayout) {
  Refresh();
  std::lock_guard lock(mutex_);
  // These layouts carry no key data, so the key states must survive the report.
  StartReport(false, device_.protocol[0]);
  return bridgeLayout ? Bridge(r) : Usb(r);
}

Printed TouchDecoder::PrintTouch() {
  std::lock_guard lock(mutex_);
  if (json) return {Json(), TextColor::Black};
  return Contacts();
}

void TouchDecoder::DrawTouch() {
  if (!canvas) return;
  std::lock_guard lock(mutex_);
  // Runs with mutex_ held: the canvas must use the state it is given and not call State() from
  // Draw.
  canvas->Draw(s_, device_);
}

// In byte 4, bit 7 marks a key report and bit 0 tells press (0x81) from release (0x80). The canvas
// is called directly because DrawTouch would lock mutex_ a second time.
std::optional<Printed> TouchDecoder::DecodeTouchKey(const Report& r) {
  std::lock_guard lock(mutex_);
  s_.previousKeysDown = s_.keysDown;
  const uint8_t kind = r[4] & 0x81;
  const uint8_t key = r[5];
  bool keyChanged = false;
  if (kind == 0x81) keyChanged = KeyReport(key, true);
  if (kind == 0x80) keyChanged = KeyReport(key, false);
  // The canvas shows the key indicators.
  if (keyChanged && flags_.DrawingActive && canvas) canvas->Draw(s_, device_);
  if (!flags_.PrintAnswers || key >= kMaxKeys || (kind != 0x81 && kind != 0x80)) return Printed{};
  Printed p;
  p.text = "Touch Key ";
  AppendTwoDigits(p.text, key);
  p.text += kind == 0x81 ? " Down" : " Off";
  return p;
}

std::optional<Printed> TouchDecoder::DecodeTpAnswer(const Report& r) {
  Refresh();
  const int major = device_.protocol[0];
  // Decided before the lock is taken, as DecodeTouchKey takes it itself.
  if (major != 2 && major != 3 && (r[4] & 0x80)) return DecodeTouchKey(r);
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (major == 2 && (r[5] & 0x40)) {
      Printed keys;
      Protocol2Keys(r, keys);
      return keys;
    }
    StartReport(true, major);
    changed = major == 3 ? Protocol3(r) : major == 2 ? Protocol2(r) : Protocol1(r);
  }
  // The lock has been released by now; PrintAnswerTouch takes it again.
  return PrintAnswerTouch(changed);
}

Printed TouchDecoder::PrintAnswerTouch(bool changed) {
  Printed p;
  if (flags_.PrintAnswers && (changed || !switches_.printChange) && !switches_.rawData) {
    std::lock_guard lock(mutex_);
    if (json) {
      p = {Json(), TextColor::Black};
    } else {
      p = Contacts();
      // The first test lets the report that releases the last key still print its "Off".
      if (s_.keysDown != s_.previousKeysDown || s_.keysDown > 0) p.text += Keys();
      if (s_.previousBarTouched) p.text += Bar();
    }
  }
  // Outside the block above, because DrawTouch locks for itself.
  if (flags_.DrawingActive && changed) DrawTouch();
  return p;
}

Printed TouchDecoder::Contacts() {
  Printed p;
  // The previous count lets the report that lifts the last finger print once; after that, empty
  // reports give no line.
  if (s_.touchCount == 0 && s_.previousTouchCount == 0) return p;
  for (int s = 0; s < maxPoints_; ++s) {
    const Contact& c = s_.current[size_t(s)];
    // Id 3 down at 120, 45 prints " P03  ,  120,   45,".
    p.text += " P";
    AppendTwoDigits(p.text, c.id);
    p.text += c.down ? "  ," : "_*,";
    AppendInt(p.text, c.x, 5);
    p.text += ',';
    AppendInt(p.text, c.y, 5);
    p.text += ',';
    if (s_.previous[size_t(s)].down && !c.down) {
      // The line has a single colour, so one released contact turns all of it red.
      p.color = TextColor::Red;
      p.bold = teamMember_;
    }
  }
  return p;
}

std::string TouchDecoder::Keys() {
  std::string out;
  const bool named = link_.BridgeMode && device_.protocol[0] == 3;
  for (size_t k = 0; k < kMaxKeys; ++k) {
    // A released key shows "Off" for one report, until StartReport replaces previousKeys.
    const char* what = s_.keys[k] ? " Down, " : s_.previousKeys[k] ? " Off, " : nullptr;
    if (!what) continue;
    out += "Touch Key ";
    if (named) {
      out += device_.keys[k].name;
    } else {
      AppendTwoDigits(out, int(k));
    }
    out += what;
  }
  return out;
}

std::string TouchDecoder::Bar() {
  std::string out = s_.barTouched ? " Bar00  ," : " Bar00_*,";
  AppendInt(out, s_.barValue, 5);
  return out;
}

std::string TouchDecoder::Json() {
  std::string out = "{\"contacts\":[";
  bool first = true;
  for (int s = 0; s < maxPoints_; ++s) {
    const Contact& c = s_.current[size_t(s)];
    // A released contact is listed once with "down":false and then drops out.
    if (!c.down && !s_.previous[size_t(s)].down) continue;
    out += first ? "{" : ",{";
    first = false;
    out += "\"id\":";
    AppendInt(out, c.id, 0);
    out += ",\"x\":";
    AppendInt(out, c.x, 0);
    out += ",\"y\":";
    AppendInt(out, c.y, 0);
    out += c.down ? ",\"down\":true}" : ",\"down\":false}";
  }
  out += "],\"keys\":[";
  first = true;
  for (size_t k = 0; k < kMaxKeys; ++k) {
    if (!s_.keys[k]) continue;
    if (!first) out += ',';
    first = false;
    AppendInt(out, int(k), 0);
  }
  out += "]";
  // Once a bar has been seen, it appears in each object until Reset.
  if (s_.barPresent) {
    out += ",\"bar\":{\"touched\":";
    out += s_.barTouched ? "true" : "false";
    out += ",\"value\":";
    AppendInt(out, s_.barValue, 0);
    out += "}";
  }
  return out + "}";
}

std::string ReportRateText(uint32_t count, bool teamMember, bool drawing, bool bridge,
                           bool pollingSampling) {
  char buf[48];
  const bool sampleRate = teamMember && !drawing && bridge && pollingSampling;
  // Both formats take the same argument and pad to three places: 85 gives "Report Rate: 85".
  std::snprintf(buf, sizeof(buf), sampleRate ? "Bridge Sample Rate:%3u" : "Report Rate:%3u", count);
  return buf;
}

}  // namespace tavrin::link
