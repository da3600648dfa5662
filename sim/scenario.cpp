#include "sim/scenario.h"

#include <set>
#include <vector>

#include "platform/fs/atomic_file.h"

#include "platform/ini/ini_document.h"
#include "platform/ini/numeric.h"
#include "platform/paths/paths.h"
#include "sim/devices.h"
#include "sim/touch_generator.h"

#ifndef TAVRIN_SCENARIO_DIR
// Relative, so without a build setting the fallback folder depends on the directory the program is
// started in.
#define TAVRIN_SCENARIO_DIR "sim/scenarios"
#endif

namespace tavrin::sim {

namespace {

// One INI section, split at the first colon of its header. A header without a colon uses its kind
// as its name too, so [usb] is read like [usb:usb].
struct Section {
  std::string kind, name;
  std::map<std::string, std::string> keys;  // lower-case key names
};

// The cast matters: std::tolower is undefined for a negative value, which a plain char above 127
// can be.
std::string Lower(std::string s) {
  for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads typed values out of sections and collects failure in one place. The readers do not throw
// or stop the load; after a bad value they report it and return something usable, so a caller has
// to ask Ok() before acting on the results.
class Parser {
 public:
  explicit Parser(std::string* error) : error_(error) {}

  // Keeps the first message only, since later ones may just follow from it. The error pointer may
  // be null; the failure is still recorded in ok_. It returns false for callers that want to pass
  // the result on.
  bool Fail(const std::string& message) {
    if (error_ && ok_) *error_ = message;
    ok_ = false;
    return false;
  }
  bool Ok() const { return ok_; }

  // The range applies only to a value that is written in the section, not to the fallback. That
  // lets a caller use an out-of-range fallback to mean "not given": after_packets accepts 1 and up
  // but falls back to -1.
  int64_t Number(const Section& s, const std::string& key, int64_t fallback, int64_t lo,
                 int64_t hi) {
    auto it = s.keys.find(key);
    if (it == s.keys.end()) return fallback;
    auto v = Integer64(it->second);
    if (!v || *v < lo || *v > hi) {
      Fail("[" + s.kind + ":" + s.name + "] " + key + ": \"" + it->second +
           "\" is not a number from " + std::to_string(lo) + " to " + std::to_string(hi));
      return fallback;
    }
    return *v;
  }

  // A whole decimal number (optionally signed) or 0x-hexadecimal, in 64 bits; nothing else.
  static std::optional<int64_t> Integer64(std::string_view t) {
    // Hexadecimal takes no sign: "-0x10" goes to the decimal branch and is refused at the x, as is
    // a bare "0x". Fifteen digits are 60 bits, so the sum below cannot overflow. "0x1F" gives 1 *
    // 16 + 15 = 31.
    if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
      if (t.size() - 2 > 15) return std::nullopt;
      int64_t v = 0;
      for (char c : t.substr(2)) {
        const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0) return std::nullopt;
        v = v * 16 + d;
      }
      return v;
    }
    size_t i = 0;
    const bool negative = !t.empty() && t[0] == '-';
    if (!t.empty() && (t[0] == '-' || t[0] == '+')) i = 1;
    // Refuses empty text and a lone sign, where no digit is left. Eighteen digits stay below
    // 10^18, which fits in int64_t, so the loop needs no overflow check; leading zeros count
    // towards the eighteen.
    if (i == t.size() || t.size() - i > 18) return std::nullopt;
    int64_t v = 0;
    for (; i < t.size(); ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return negative ? -v : v;
  }

  // Reads a list of bytes separated by commas, dots or spaces, so a version such as "1.2.3" and a
  // list such as "1, 2, 3" both give three bytes. An absent key and an empty value both give an
  // empty vector, which several callers take as "keep the default".
  std::vector<uint8_t> Bytes(const Section& s, const std::string& key, size_t maxCount) {
    std::vector<uint8_t> out;
    auto it = s.keys.find(key);
    if (it == s.keys.end()) return out;
    std::string item;
    // Ends the current item. Nothing collected means nothing added, so the comma and space in "1,
    // 2" do not make an extra byte between them.
    auto flush = [&] {
      if (item.empty()) return;
      auto v = StrictInteger(item);
      if (!v || *v < 0 || *v > 255) {
        Fail("[" + s.kind + ":" + s.name + "] " + key + ": \"" + item + "\" is not a byte");
      }
      out.push_back(uint8_t(v.value_or(0)));
      item.clear();
    };
    for (char c : it->second) {
      if (c == ',' || c == '.' || c == ' ') {
        flush();
      } else {
        item += c;
      }
    }
    // The last item has no separator after it and would be lost without this call.
    flush();
    if (out.size() > maxCount) Fail("[" + s.kind + ":" + s.name + "] " + key + ": too many bytes");
    return out;
  }

 private:
  std::string* error_;
  bool ok_ = true;
};

// Returns the text as written, without lowering its case. The fallback is for an absent key; a key
// with an empty value gives the empty string.
std::string Text(const Section& s, const std::string& key, const std::string& fallback) {
  auto it = s.keys.find(key);
  return it == s.keys.end() ? fallback : it->second;
}

}  // namespace

// Returns nullopt on any error, with the first message in error if that is not null. Until the
// Ok() check near the end the bus is only asked for its time, so a refused scenario adds no device
// or event to it.
std::optional<LoadedScenario> LoadScenario(SimBus& bus, std::string_view text,
                                           std::string* error) {
  IniDocument doc = IniDocument::Parse(text);
  Parser p(error);
  LoadedScenario out;
  {
    // The description is the first line of the text without its leading comment signs and spaces,
    // whether or not it was a comment. A text from a file with CRLF line ends leaves a '\r' that
    // has to go too.
    std::string_view t = text;
    while (!t.empty() && (t.front() == ';' || t.front() == '#' || t.front() == ' ')) {
      t.remove_prefix(1);
    }
    out.description = std::string(t.substr(0, t.find('\n')));
    if (!out.description.empty() && out.description.back() == '\r') out.description.pop_back();
  }
  // A section named twice would silently merge into one device or make two: refused, with its
  // line. Bridges and USB interfaces share one name space (both are devices on the bus).
  {
    std::map<std::string, int> seen;
    int lineNo = 0;
    // A last line without a newline ends at text.size(), and at then becomes size + 1, which ends
    // the loop. Text that does end in a newline gives one more empty line, which is skipped.
    for (size_t at = 0; at <= text.size();) {
      const size_t end = std::min(text.find('\n', at), text.size());
      std::string_view line = std::string_view(text).substr(at, end - at);
      at = end + 1;
      ++lineNo;
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
      if (line.empty() || line.front() != '[') continue;
      const size_t close = line.find(']');
      if (close == std::string_view::npos) continue;
      std::string header = Lower(std::string(line.substr(1, close - 1)));
      const size_t colon = header.find(':');
      std::string kind = header.substr(0, colon);
      if (kind == "bridge" || kind == "usb") kind = "device";
      const std::string key = kind + ":" + (colon == std::string::npos ? header : header.substr(colon + 1));
      auto [it, fresh] = seen.emplace(key, lineNo);
      if (!fresh) {
        p.Fail("line " + std::to_string(lineNo) + ": [" + std::string(line.substr(1, close - 1)) +
               "] names what line " + std::to_string(it->second) + " named already");
        return std::nullopt;
      }
    }
  }
  std::vector<Section> sections;
  for (const std::string& name : doc.Sections()) {
    Section s;
    size_t colon = name.find(':');
    s.kind = Lower(name.substr(0, colon));
    // Names keep their case, unlike kinds and keys, and later lookups compare them exactly:
    // controller = Main does not find [controller:main].
    s.name = colon == std::string::npos ? s.kind : name.substr(colon + 1);
    // emplace does not overwrite, so of two keys that differ only in case the first one the
    // document returns counts.
    for (auto& [k, v] : doc.Keys(name)) s.keys.emplace(Lower(k), v);
    sections.push_back(std::move(s));
  }

  // Controllers first: bridges and USB interfaces refer to them.
  std::map<std::string, std::string> attachOf;
  for (const Section& s : sections) {
    if (s.kind != "controller") continue;
    ControllerConfig c;
    // Bytes replace the defaults from the front: a single byte changes protocol[0] and leaves the
    // rest as ControllerConfig set it. Firmware and bootloader_version differ: there a shorter
    // list is followed by zeros.
    auto proto = p.Bytes(s, "protocol", 3);
    for (size_t i = 0; i < proto.size(); ++i) c.protocol[i] = proto[i];
    auto fw = p.Bytes(s, "firmware", 8);
    if (!fw.empty()) {
      c.firmware.fill(0);
      for (size_t i = 0; i < fw.size(); ++i) c.firmware[i] = fw[i];
    }
    auto chip = p.Bytes(s, "chip", 2);
    for (size_t i = 0; i < chip.size(); ++i) c.chip[i] = chip[i];
    c.kernelIndex = uint8_t(p.Number(s, "kernel_index", c.kernelIndex, 0, 255));
    c.modelName = Text(s, "model", c.modelName);
    c.dataFlashStart = uint32_t(p.Number(s, "data_flash_start", c.dataFlashStart, 0, 0xFFFFFF));
    c.resolutionX = uint16_t(p.Number(s, "resolution_x", c.resolutionX, 0, 0xFFFF));
    c.resolutionY = uint16_t(p.Number(s, "resolution_y", c.resolutionY, 0, 0xFFFF));
    c.channelsX = uint8_t(p.Number(s, "channels_x", c.channelsX, 0, 255));
    c.channelsY = uint8_t(p.Number(s, "channels_y", c.channelsY, 0, 255));
    c.maxPoints = uint8_t(p.Number(s, "max_points", c.maxPoints, 0, 255));
    c.keyCount = uint8_t(p.Number(s, "keys", c.keyCount, 0, 40));
    c.keyCodes = p.Bytes(s, "key_codes", 40);
    // The screen ends at the last coordinate, one less than the resolution: 1920 gives 1919. Zero
    // has to stay zero, as 0 - 1 would become 65535 in uint16_t. Both resolutions must have been
    // read before this.
    c.screen = {0, 0, uint16_t(c.resolutionX ? c.resolutionX - 1 : 0),
                uint16_t(c.resolutionY ? c.resolutionY - 1 : 0)};
    const std::string mode = Lower(Text(s, "mode", "ap"));
    if (mode != "ap" && mode != "bl") p.Fail("[controller:" + s.name + "] mode must be ap or bl");
    c.bootloader = mode == "bl";
    const std::string flavour = Lower(Text(s, "flavour", "region"));
    // "region" sets nothing here, so it leaves the flavour that ControllerConfig starts with.
    if (flavour == "legacy") c.flavour = Flavour::Legacy;
    else if (flavour == "rom") c.flavour = Flavour::Rom;
    else if (flavour != "region") p.Fail("[controller:" + s.name + "] flavour must be legacy, region or rom");
    auto blv = p.Bytes(s, "bootloader_version", 4);
    if (!blv.empty()) {
      c.bootloaderVersion.fill(0);
      for (size_t i = 0; i < blv.size(); ++i) c.bootloaderVersion[i] = blv[i];
    }
    const bool onUsb = Lower(Text(s, "attach", "")) == "usb";
    // Giving one of these keys replaces the whole timing: the keys not given then come from the
    // base for USB or non-USB controllers. With none of them c.timing is left alone.
    if (s.keys.count("erase_ms") || s.keys.count("packet_ms") || s.keys.count("reboot_ms")) {
      FlashTiming t = onUsb ? FlashTiming{3, 1, 50, 30} : FlashTiming{};
      t.eraseMs = int(p.Number(s, "erase_ms", t.eraseMs, 0, 100000));
      t.packetMs = int(p.Number(s, "packet_ms", t.packetMs, 0, 100000));
      t.rebootMs = int(p.Number(s, "reboot_ms", t.rebootMs, 0, 100000));
      c.timing = t;
    }
    c.answersUsbProbe = p.Number(s, "usb_probe", 0, 0, 1) == 1;
    // An absent key is not the same as 0 here: it leaves the handshake setting untouched instead
    // of turning it off.
    if (s.keys.count("handshake")) c.handshake = p.Number(s, "handshake", 0, 0, 1) == 1;
    if (s.keys.count("ice_chip")) {
      const std::string chip = Lower(Text(s, "ice_chip", ""));
      static const std::map<std::string, IceChipKind> kChips = {{"a1", IceChipKind::A1}, {"a2", IceChipKind::A2},
                                                                 {"a3", IceChipKind::A3}, {"b1", IceChipKind::B1},
                                                                 {"none", IceChipKind::None}};
      const auto it = kChips.find(chip);
      if (it == kChips.end()) p.Fail("[controller:" + s.name + "] ice_chip must be a1, a2, a3, b1 or none");
      else c.ice = it->second;
    }
    c.iceVersionTag = uint8_t(p.Number(s, "ice_version", c.iceVersionTag, 0, 255));
    auto core = p.Bytes(s, "core", 4);
    for (size_t i = 0; i < core.size(); ++i) c.core[i] = core[i];
    auto caps = p.Bytes(s, "cdc_caps", 4);
    for (size_t i = 0; i < caps.size(); ++i) c.cdcCaps[i] = caps[i];
    c.keysInFrame = p.Number(s, "keys_in_frame", 0, 0, 1) == 1;
    c.modeChangeMs = int(p.Number(s, "mode_change_ms", c.modeChangeMs, 0, 100000));
    c.byteLines = p.Number(s, "byte_lines", 0, 0, 1) == 1;
    c.driveByte = uint8_t(p.Number(s, "drive_byte", c.driveByte, 0, 255));
    {
      // registers = <address>:<value>, …
      const std::string list = Text(s, "registers", "");
      std::string item;
      // The loop runs one step past the end so that the end of the list closes the last item like
      // a comma. Spaces are dropped wherever they stand. "16:5, 32:7" sets register 16 to 5 and 32
      // to 7; an address given twice keeps the later value.
      for (size_t i = 0; i <= list.size(); ++i) {
        if (i < list.size() && list[i] != ',') {
          if (list[i] != ' ') item += list[i];
          continue;
        }
        if (item.empty()) continue;
        const size_t colon = item.find(':');
        auto a = colon == std::string::npos ? std::nullopt : StrictInteger(item.substr(0, colon));
        auto v = colon == std::string::npos ? std::nullopt : StrictInteger(item.substr(colon + 1));
        if (!a || !v || *a < 0 || *a > 0xFFFFFF) p.Fail("[controller:" + s.name + "] registers: \"" + item + "\" is not <address>:<value>");
        else c.registers[uint32_t(*a)] = uint32_t(*v);
        item.clear();
      }
    }
    // The controller is shared: the result, the bridge or USB device it is attached to and the
    // fault actions all refer to this same object.
    out.controllers[s.name] = std::make_shared<VirtualController>(c);
    attachOf[s.name] = Text(s, "attach", "");
  }

  // Remembers the devices in section order for adding them to the bus; the name-keyed maps are for
  // lookups.
  std::vector<std::shared_ptr<SimDevice>> order;
  // Holds the bridges under their own type, for attaching controllers and for telling a bridge
  // from a USB interface in the passes below.
  std::map<std::string, std::shared_ptr<VirtualBridge>> bridges;
  std::map<std::string, std::string> usbOf;  // controller -> its USB interface
  for (const Section& s : sections) {
    if (s.kind == "bridge") {
      BridgeConfig b;
      b.product = Text(s, "product", b.product);
      b.vendorId = uint16_t(p.Number(s, "vid", b.vendorId, 0, 0xFFFF));
      b.productId = uint16_t(p.Number(s, "pid", b.productId, 0, 0xFFFF));
      auto fw = p.Bytes(s, "firmware", 4);
      if (!fw.empty()) {
        b.firmware.fill(0);
        for (size_t i = 0; i < fw.size(); ++i) b.firmware[i] = fw[i];
      }
      b.hardwareVersion = uint8_t(p.Number(s, "hardware", b.hardwareVersion, 0, 255));
      b.reportId = uint8_t(p.Number(s, "report_id", b.reportId, 0, 255));
      b.completionDelayMs = int(p.Number(s, "completion_delay_ms", b.completionDelayMs, 0, 100000));
      b.reflashMs = int(p.Number(s, "reflash_ms", b.reflashMs, 0, 600000));
      auto dev = std::make_shared<VirtualBridge>(b);
      dev->SetName(s.name);
      bridges[s.name] = dev;
      order.push_back(dev);
      out.devices[s.name] = dev;
    } else if (s.kind == "usb") {
      UsbControllerConfig u;
      u.product = Text(s, "product", u.product);
      u.vendorId = uint16_t(p.Number(s, "vid", u.vendorId, 0, 0xFFFF));
      u.productId = uint16_t(p.Number(s, "pid", u.productId, 0, 0xFFFF));
      u.reportId = uint8_t(p.Number(s, "report_id", u.reportId, 0, 255));
      u.bootloaderPid = uint16_t(p.Number(s, "bootloader_pid", u.bootloaderPid, 0, 0xFFFF));
      u.legacyBootloader = p.Number(s, "legacy_bootloader", 0, 0, 1) == 1;
      u.reenumerateMs = int(p.Number(s, "reenumerate_ms", u.reenumerateMs, 0, 600000));
      u.reportIntervalUs = int(p.Number(s, "report_us", u.reportIntervalUs, 125, 100000));
      const std::string ctl = Text(s, "controller", "");
      auto it = out.controllers.find(ctl);
      // Skips the section after reporting it, because building the device needs a real controller
      // from this iterator.
      if (it == out.controllers.end()) {
        p.Fail("[usb:" + s.name + "] controller \"" + ctl + "\" is not defined");
        continue;
      }
      auto dev = std::make_shared<UsbController>(
          u, it->second,
          it->second->InBootloader()
              ? (u.legacyBootloader ? UsbController::Personality::LegacyBootloader
                                    : UsbController::Personality::Bootloader)
              : UsbController::Personality::Application);
      dev->SetName(s.name);
      usbOf[ctl] = s.name;
      order.push_back(dev);
      out.devices[s.name] = dev;
    } else if (s.kind != "controller" && s.kind != "fault" && s.kind != "gesture" && s.kind != "frames") {
      p.Fail("unknown section [" + s.kind + ":" + s.name + "]");
    }
  }
  for (auto& [name, attach] : attachOf) {
    // Nothing to do for these: a [usb:...] section makes the link itself by naming its controller.
    if (attach.empty() || Lower(attach) == "usb") continue;
    // rfind with position 0 is a prefix test, and 8 is the length of "adapter@", so "adapter@36"
    // leaves "36". Such a controller gets the bus clock directly and is entered in out.adapter by
    // address, with no bridge between.
    if (Lower(attach).rfind("adapter@", 0) == 0) {
      auto addr = StrictInteger(attach.substr(8));
      if (!addr || *addr < 0x08 || *addr > 0x77) {
        p.Fail("[controller:" + name + "] attach = adapter@<7-bit address 0x08..0x77>, not \"" + attach + "\"");
        continue;
      }
      out.controllers[name]->Attach(&bus.Time(), kBridgeTiming);
      out.adapter[uint8_t(*addr)] = out.controllers[name];
      continue;
    }
    size_t at = attach.find('@');
    auto addr = at == std::string::npos ? std::nullopt : StrictInteger(attach.substr(at + 1));
    auto bridge = at == std::string::npos ? bridges.end() : bridges.find(attach.substr(0, at));
    // Without an '@' both lookups come back empty, so one message covers a missing address, an
    // unknown bridge and a bad number. The range has to be checked before the cast below, where
    // 256 would turn into 0.
    if (bridge == bridges.end() || !addr || *addr < 0 || *addr > 255) {
      p.Fail("[controller:" + name + "] attach must be <bridge>@<address> or usb, not \"" +
             attach + "\"");
      continue;
    }
    bridge->second->Attach(uint8_t(*addr), out.controllers[name]);
  }

  // A fault as read, held as plain values until the whole scenario has been accepted. A replugMs
  // of -1 means the device stays unplugged; from and to are the register range of register_fail.
  struct Fault {
    std::string name, kind, device;
    int64_t at;
    int64_t afterPackets;  // -1: at a time
    int count;
    int64_t offMs, replugMs, packet;
    int64_t from = 0, to = 0;
  };
  std::vector<Fault> faults;
  // The faults whose device key names a controller rather than a bus device. Each needs its own
  // branch in the scheduling loop below, except nack_from_packet, which is the final else there: a
  // kind added only here would act as nack_from_packet.
  static const std::set<std::string> kControllerFaults = {"i2c_error", "power_loss", "corrupt", "busy_forever",
                                                          "nack_from_packet", "old_kernel", "stays_busy",
                                                          "skip_row", "register_fail"};
  for (const Section& s : sections) {
    if (s.kind != "fault") continue;
    const std::string kind = Lower(Text(s, "kind", ""));
    // The values are matched to the members of Fault by position, so the two orders must stay the
    // same. The default count is 1 except for nack_from_packet, where it is 1000000.
    Fault f{s.name,
            kind,
            Text(s, "device", ""),
            p.Number(s, "at_ms", 0, 0, int64_t(1) << 40),
            p.Number(s, "after_packets", -1, 1, int64_t(1) << 40),
            int(p.Number(s, "count", kind == "nack_from_packet" ? 1000000 : 1, 1, 1000000)),
            p.Number(s, "off_ms", 1000, 0, 3600000),
            p.Number(s, "replug_ms", -1, 0, 3600000),
            p.Number(s, "packet", 1, 1, int64_t(1) << 30)};
    f.from = p.Number(s, "from", 0, 0, 0xFFFFFF);
    f.to = p.Number(s, "to", 0xFFFFFF, 0, 0xFFFFFF);
    const bool deviceKnown = out.devices.count(f.device) != 0;
    const bool controllerKnown = out.controllers.count(f.device) != 0;
    const bool bridgeFault = f.kind == "missing_completion" || f.kind == "capture_no_ack" || f.kind == "capture_short";
    if (f.kind == "unplug" || f.kind == "drop_answer" || f.kind == "lose_frame_reports" || bridgeFault) {
      if (!deviceKnown) p.Fail("[fault:" + s.name + "] device \"" + f.device + "\" is not defined");
      // A USB interface passes the device check above, but these faults call methods of
      // VirtualBridge, so the name must be among the bridges too.
      if (bridgeFault && !bridges.count(f.device)) p.Fail("[fault:" + s.name + "] " + f.kind + " needs a bridge");
      // Packets are counted by the controller, through AtPacket. Faults of a bus device are
      // scheduled by time only.
      if (f.afterPackets >= 0) p.Fail("[fault:" + s.name + "] after_packets needs a controller fault");
    } else if (kControllerFaults.count(f.kind)) {
      if (!controllerKnown) p.Fail("[fault:" + s.name + "] controller \"" + f.device + "\" is not defined");
    } else {
      p.Fail("[fault:" + s.name + "] kind must be unplug, drop_answer, lose_frame_reports, i2c_error, power_loss, corrupt, "
             "busy_forever, stays_busy, missing_completion, nack_from_packet, old_kernel, skip_row, "
             "register_fail, capture_no_ack or capture_short");
    }
    faults.push_back(f);
  }
  std::vector<std::pair<std::shared_ptr<SimDevice>, Gesture>> gestures;
  for (const Section& s : sections) {
    if (s.kind != "gesture") continue;
    const std::string device = Text(s, "device", "");
    auto dev = out.devices.find(device);
    if (dev == out.devices.end()) {
      p.Fail("[gesture:" + s.name + "] device \"" + device + "\" is not defined");
      continue;
    }
    Gesture g;
    // The device is known to exist by now, so not being a bridge means being a USB interface. This
    // only picks the default layout.
    const bool usb = bridges.count(device) == 0;
    static const std::map<std::string, TouchLayout> kLayouts = {
        {"usb", TouchLayout::Usb},           {"bridge-raw", TouchLayout::BridgeRaw},
        {"protocol1", TouchLayout::Protocol1}, {"protocol2", TouchLayout::Protocol2},
        {"protocol3", TouchLayout::Protocol3}};
    const std::string layout = Lower(Text(s, "layout", usb ? "usb" : "protocol3"));
    auto l = kLayouts.find(layout);
    if (l == kLayouts.end()) {
      p.Fail("[gesture:" + s.name + "] layout must be usb, bridge-raw, protocol1, protocol2 or protocol3");
      continue;
    }
    g.layout = l->second;
    g.fingers = int(p.Number(s, "fingers", g.fingers, 1, 10));
    g.fromX = int(p.Number(s, "from_x", g.fromX, 0, 16383));
    g.fromY = int(p.Number(s, "from_y", g.fromY, 0, 16383));
    // Falls back to the from_x just read, so the start must be read first. With from_x = 500 and
    // no to_x the finger stays at 500; to_y works the same way.
    g.toX = int(p.Number(s, "to_x", g.fromX, 0, 16383));
    g.toY = int(p.Number(s, "to_y", g.fromY, 0, 16383));
    g.spacing = int(p.Number(s, "spacing", g.spacing, 0, 4096));
    g.startMs = p.Number(s, "start_ms", g.startMs, 0, int64_t(1) << 40);
    g.durationMs = int(p.Number(s, "duration_ms", g.durationMs, 1, 3600000));
    g.rateHz = int(p.Number(s, "rate_hz", g.rateHz, 1, 1000));
    g.repeatMs = int(p.Number(s, "repeat_ms", 0, 0, 3600000));
    g.key = int(p.Number(s, "key", -1, -1, 255));
    g.bar = p.Number(s, "bar", 0, 0, 1) == 1;
    g.joinMs = int(p.Number(s, "join_ms", 0, 0, 3600000));
    g.modeMs = int(p.Number(s, "mode_ms", g.modeMs, 1, 3600000));
    g.modes = p.Bytes(s, "modes", 64);
    if (g.bar && g.layout != TouchLayout::Protocol2) {
      p.Fail("[gesture:" + s.name + "] a scroll bar needs layout = protocol2");
    }
    // Zero means no repeat and skips the test. With duration_ms = 300, a repeat_ms of 300 is
    // refused and 301 is accepted.
    if (g.repeatMs > 0 && g.repeatMs <= g.durationMs) {
      p.Fail("[gesture:" + s.name + "] repeat_ms must be longer than duration_ms");
    }
    gestures.emplace_back(dev->second, g);
  }
  // Capacitance frames of a controller (named directly or by its USB interface).
  for (const Section& s : sections) {
    if (s.kind != "frames") continue;
    std::string device = Text(s, "device", "");
    // Translates a USB interface name to its controller before the lookup. If a controller and a
    // USB interface have the same name, the interface's controller is the one used.
    for (auto& [ctl, usb] : usbOf)
      if (usb == device) device = ctl;
    auto ctl = out.controllers.find(device);
    if (ctl == out.controllers.end()) {
      p.Fail("[frames:" + s.name + "] device \"" + device + "\" is not a controller or its USB interface");
      continue;
    }
    FrameSignal f;
    f.baseline = int(p.Number(s, "baseline", f.baseline, -65536, 65535));
    f.slopeX = int(p.Number(s, "slope_x", 0, -65536, 65535));
    f.slopeY = int(p.Number(s, "slope_y", 0, -65536, 65535));
    f.selfBaseline = int(p.Number(s, "self_baseline", f.selfBaseline, -65536, 65535));
    f.selfFinger = int(p.Number(s, "self_finger", 0, -65536, 65535));
    f.shortX = int(p.Number(s, "short_x", 0, 0, 127));
    f.shortY = int(p.Number(s, "short_y", 0, 0, 127));
    f.shortDelta = int(p.Number(s, "short_delta", f.shortDelta, -65536, 65535));
    std::string item;
    const std::string keys = Text(s, "keys", "");
    // As with registers, the step past the end closes the last item. Empty items are skipped
    // rather than read as zero, so "5,,7" gives two values.
    for (size_t i = 0; i <= keys.size(); ++i) {
      if (i == keys.size() || keys[i] == ',') {
        if (!item.empty()) {
          auto v = StrictInteger(item);
          if (!v || *v < -65536 || *v > 65535) p.Fail("[frames:" + s.name + "] keys: \"" + item + "\" is not a value");
          f.keys.push_back(int(v.value_or(0)));
        }
        item.clear();
      } else if (keys[i] != ' ') {
        item += keys[i];
      }
    }
    std::string why;
    if (!ParseNoise(Lower(Text(s, "noise", "none")), &f, &why)) p.Fail("[frames:" + s.name + "] " + why);
    // Every key that starts with "finger" adds one finger. The map is sorted as text, so finger10
    // comes before finger2 in f.fingers.
    for (auto& [k, v] : s.keys) {
      if (k.rfind("finger", 0) != 0) continue;
      FingerSignal g;
      if (!ParseFinger(v, &g, &why)) p.Fail("[frames:" + s.name + "] " + k + ": " + why);
      f.fingers.push_back(g);
    }
    ctl->second->SetFrameSignal(f);
  }
  // Everything below relies on this check. Names are known to be defined from here on, so
  // out.controllers[f.device] finds a controller instead of inserting a null one.
  if (!p.Ok()) return std::nullopt;

  for (auto& d : order) bus.Add(d);
  for (auto& [device, g] : gestures) PlayGesture(bus, device, g);
  // The fault actions run after this function has returned, so they capture this pointer and
  // copies of what they need, not references to f or other locals.
  SimBus* b = &bus;
  for (const Fault& f : faults) {
    if (f.kind == "unplug") {
      const std::string name = f.device;
      const int64_t replug = f.replugMs;
      // The device is looked up by name when the fault fires, because an earlier replug may have
      // put another object in its place. If it is gone by then, nothing happens.
      bus.ScheduleAt(f.at, [b, name, replug] {
        auto d = b->FindLocked(name);
        if (!d) return;
        // A negative replug time means unplug for good. The same happens when Replugged() gives no
        // new device.
        auto again = replug >= 0 ? d->Replugged() : nullptr;
        if (again) b->Replace(*d, again, replug);
        else b->Unplug(*d);
      });
      continue;
    }
    if (f.kind == "drop_answer" || f.kind == "lose_frame_reports" || f.kind == "missing_completion" ||
        f.kind == "capture_no_ack" || f.kind == "capture_short") {
      const std::string name = f.device;
      const int n = f.count;
      // packet counts from 1 and skip from 0: packet = 4 lets three go by first. Only
      // lose_frame_reports uses it.
      const int skip = int(std::min<int64_t>(f.packet - 1, 1 << 30));
      const std::string kind = f.kind;
      bus.ScheduleAt(f.at, [b, name, n, skip, kind] {
        auto d = b->FindLocked(name);
        if (!d) return;
        if (kind == "drop_answer") return d->DropNextAnswers(n);
        if (kind == "lose_frame_reports") return d->LoseFrameReports(skip, n);
        auto br = std::dynamic_pointer_cast<VirtualBridge>(d);
        if (!br) return;
        if (kind == "missing_completion") br->MissNextCompletions(n);
        else if (kind == "capture_no_ack") br->MissNextCaptureAcks(n);
        else br->CutNextCaptures(n);
      });
      continue;
    }
    // Controller faults hold the controller itself, since a replug replaces the bus device. The
    // USB name stays empty for a controller without an interface.
    auto ctl = out.controllers[f.device];
    const std::string usb = usbOf.count(f.device) ? usbOf[f.device] : std::string();
    std::function<void()> act;
    if (f.kind == "i2c_error") {
      act = [ctl, n = f.count] { ctl->FailNextTransfers(n); };
    } else if (f.kind == "power_loss") {
      // Power loss goes to the USB device when one is on the bus at that moment, and otherwise to
      // the controller directly.
      act = [b, ctl, usb, off = f.offMs] {
        if (!usb.empty()) {
          if (auto u = std::dynamic_pointer_cast<UsbController>(b->FindLocked(usb))) {
            u->PowerLoss(off);
            return;
          }
        }
        ctl->PowerLoss(off);
      };
    } else if (f.kind == "corrupt") {
      act = [ctl] { ctl->CorruptNextPacket(); };
    } else if (f.kind == "busy_forever") {
      act = [ctl] { ctl->BusyForever(); };
    } else if (f.kind == "stays_busy") {
      act = [ctl] { ctl->StayBusy(); };
    } else if (f.kind == "skip_row") {
      act = [ctl] { ctl->SkipRow(); };
    } else if (f.kind == "register_fail") {
      act = [ctl, from = uint32_t(f.from), to = uint32_t(f.to)] { ctl->FailRegisters(from, to); };
    } else if (f.kind == "old_kernel") {
      act = [ctl] { ctl->KeepOldKernel(); };
    } else {
      act = [ctl, n = int(f.packet), count = f.count] { ctl->NackFromPacket(n, count); };
    }
    // after_packets takes precedence: when it is given, at_ms is ignored and the action waits for
    // the controller's packet count instead of the clock.
    if (f.afterPackets >= 0) ctl->AtPacket(uint64_t(f.afterPackets), act);
    else bus.ScheduleAt(f.at, act);
  }
  return out;
}

// Prefers the installed folder: a program in /usr/bin looks in /usr/share/tavrin/scenarios. The
// error code overload makes a missing folder an ordinary false instead of an exception. The
// fallback is returned without checking that it exists.
std::filesystem::path ScenarioDirectory() {
  // An installed simulator: share/tavrin/scenarios beside the program's bin folder.
  std::error_code ec;
  const auto installed = ExecutableFolder().parent_path() / "share" / "tavrin" / "scenarios";
  if (std::filesystem::is_directory(installed, ec)) return installed;
  return TAVRIN_SCENARIO_DIR;
}

// A bare name gets ".ini" added, so "tap" finds tap.ini but "tap.ini" looks for tap.ini.ini. A
// file in the current folder has to be written with a slash, as "./tap.ini".
std::optional<std::filesystem::path> ResolveScenario(const std::string& nameOrFile) {
  std::error_code ec;
  if (nameOrFile.empty()) return std::nullopt;
  // A path names a file (never a folder or a FIFO); a bare name is looked up only among the
  // shipped scenarios, whatever the current folder holds, and never leaves their folder.
  if (nameOrFile.find('/') != std::string::npos) {
    if (std::filesystem::is_regular_file(nameOrFile, ec)) return nameOrFile;
    return std::nullopt;
  }
  if (nameOrFile[0] == '.') return std::nullopt;
  auto p = ScenarioDirectory() / (nameOrFile + ".ini");
  if (std::filesystem::is_regular_file(p, ec)) return p;
  return std::nullopt;
}

// Gives name and description pairs sorted by name. If the folder cannot be opened the list is
// empty, and a file that cannot be read is still listed, with an empty description.
std::vector<std::pair<std::string, std::string>> ListScenarios() {
  std::vector<std::pair<std::string, std::string>> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(ScenarioDirectory(), ec)) {
    const auto& path = entry.path();
    if (path.extension() != ".ini" || !entry.is_regular_file(ec)) continue;
    std::string description;
    if (auto text = ReadWholeFile(path)) {
      // The first comment line says what the scenario is.
      const std::string first = text->substr(0, text->find('\n'));
      // Only a ';' line counts here, while LoadScenario also strips '#' and takes a first line
      // that is no comment, so the two descriptions can differ.
      if (!first.empty() && first[0] == ';') {
        description = first.substr(1);
        while (!description.empty() && (description.front() == ' ')) description.erase(0, 1);
        while (!description.empty() && (description.back() == '\r' || description.back() == ' ')) description.pop_back();
      }
    }
    out.emplace_back(path.stem().string(), description);
  }
  // Directory iteration has no defined order, so sorting is what makes the list the same on each
  // run.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tavrin::sim
