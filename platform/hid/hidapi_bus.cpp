/*
 * Provides HID devices through hidapi, called by way of function pointers filled from the shared
 * library on first use. The bus joins hidapi's device entries with report lengths parsed from each
 * node's descriptor in sysfs, and opening a path goes through that same listing first. An open
 * handle reads in short slices, so a cancel flag set on another thread ends a blocked read, and it
 * puts the ID byte first whether or not the device numbers its reports. Without the library, the
 * bus lists and opens nothing.
 */
#include "platform/hid/hidapi_bus.h"

#include <dlfcn.h>
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "platform/hid/report_descriptor.h"

namespace tavrin {

namespace {

constexpr int kReadSliceMs = 50;  // a blocked read looks for Cancel this often

// hidapi is loaded when a program first asks for real hardware, so programs and commands that
// never touch it (the HEX tools, simulator runs) neither pay for loading it and libudev nor
// need it installed.
struct HidApi {
  decltype(&::hid_init) init = nullptr;
  decltype(&::hid_exit) exit = nullptr;
  decltype(&::hid_enumerate) enumerate = nullptr;
  decltype(&::hid_free_enumeration) freeEnumeration = nullptr;
  decltype(&::hid_open_path) openPath = nullptr;
  decltype(&::hid_close) close = nullptr;
  decltype(&::hid_write) write = nullptr;
  decltype(&::hid_read_timeout) readTimeout = nullptr;

  // The static is initialised once even if several threads call at the same time, and a failed
  // load is remembered too: later calls return nullptr without another attempt. A loaded table is
  // never freed, which lets handles keep a plain reference to it.
  static const HidApi* Get() {
    static const HidApi* api = []() -> const HidApi* {
      void* lib = ::dlopen("libhidapi-hidraw.so.0", RTLD_NOW | RTLD_LOCAL);
      if (!lib) return nullptr;
      auto* a = new HidApi;
      bool ok = true;
      // One missing symbol leaves ok false for good, so callers get either a table with every
      // pointer set or nullptr.
      auto load = [&](auto& fn, const char* name) {
        fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
        ok = ok && fn;
      };
      load(a->init, "hid_init");
      load(a->exit, "hid_exit");
      load(a->enumerate, "hid_enumerate");
      load(a->freeEnumeration, "hid_free_enumeration");
      load(a->openPath, "hid_open_path");
      load(a->close, "hid_close");
      load(a->write, "hid_write");
      load(a->readTimeout, "hid_read_timeout");
      if (!ok) {
        delete a;
        return nullptr;
      }
      return a;
    }();
    return api;
  }
};

// wchar_t holds a whole code point on Linux, so those above 0xFFFF are split into a surrogate
// pair: U+1F600 leaves 0xF600 after the subtraction, giving 0xD800 + 0x3D = 0xD83D and 0xDC00 +
// 0x200 = 0xDE00. Null gives an empty string.
std::u16string FromWide(const wchar_t* w) {
  std::u16string out;
  if (!w) return out;
  for (; *w; ++w) {
    char32_t c = char32_t(*w);
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(char16_t(0xD800 + (c >> 10)));
      out.push_back(char16_t(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(char16_t(c));
    }
  }
  return out;
}

// The descriptor of /dev/hidrawN lives in sysfs.
std::vector<uint8_t> ReadDescriptor(const std::string& devPath) {
  // For /dev/hidraw3 this reads /sys/class/hidraw/hidraw3/device/report_descriptor. If that cannot
  // be opened the result is empty, which the parser accepts as a descriptor without collections.
  const std::string name = std::filesystem::path(devPath).filename().string();
  std::ifstream in("/sys/class/hidraw/" + name + "/device/report_descriptor", std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

class HidapiHandle final : public HidHandle {
 public:
  // Takes over dev, which the destructor closes. usesReportIds has to agree with the device's
  // descriptor, because Read places the bytes by it.
  HidapiHandle(const HidApi& api, hid_device* dev, HidDeviceInfo info, bool usesReportIds)
      : api_(api), dev_(dev), info_(std::move(info)), usesReportIds_(usesReportIds) {}
  ~HidapiHandle() override { api_.close(dev_); }

  bool Write(std::span<const uint8_t> report) override {
    if (report.empty() || cancelled_) return false;
    return api_.write(dev_, report.data(), report.size()) >= 0;
  }

  HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
    *got = 0;
    if (buf.size() < 2) return HidReadStatus::Error;
    // Without report IDs hidraw hands over the payload alone; the caller always gets the ID
    // byte first (0), as on Windows.
    uint8_t* dst = usesReportIds_ ? buf.data() : buf.data() + 1;
    // With a 65-byte buffer and no report IDs, up to 64 bytes are read in behind the ID byte, and
    // a full read sets *got to 65.
    const size_t room = usesReportIds_ ? buf.size() : buf.size() - 1;
    int left = timeoutMs;
    for (;;) {
      if (cancelled_) return HidReadStatus::Closed;
      // A timeout of 120 ms is spent in slices of 50, 50 and 20. Zero polls once, and a negative
      // timeout repeats full slices until data, an error or Cancel ends the loop.
      const int slice = timeoutMs < 0 ? kReadSliceMs : std::min(left, kReadSliceMs);
      const int n = api_.readTimeout(dev_, dst, room, slice);
      // A negative result does not tell an unplugged device from a failed read, so the presence of
      // the device node decides.
      if (n < 0) return StillAttached() ? HidReadStatus::Error : HidReadStatus::Disconnected;
      if (n > 0) {
        if (!usesReportIds_) buf[0] = 0;
        *got = size_t(n) + (usesReportIds_ ? 0 : 1);
        return HidReadStatus::Ok;
      }
      if (timeoutMs >= 0) {
        left -= slice;
        if (left <= 0) return HidReadStatus::Timeout;
      }
    }
  }

  bool StillAttached() override { return ::access(info_.path.c_str(), F_OK) == 0; }
  void Cancel() override { cancelled_ = true; }
  const HidDeviceInfo& Info() const override { return info_; }

 private:
  const HidApi& api_;
  hid_device* dev_;
  HidDeviceInfo info_;
  bool usesReportIds_;
  // Atomic because Cancel may run on another thread during a Read. It is never cleared, so a
  // cancelled handle refuses all later reads and writes.
  std::atomic<bool> cancelled_{false};
};

class HidapiBus final : public HidBus {
 public:
  HidapiBus() : api_(HidApi::Get()) {
    if (api_) api_->init();
  }
  ~HidapiBus() override {
    if (api_) api_->exit();
  }

  std::vector<HidDeviceInfo> Enumerate() override {
    std::vector<HidDeviceInfo> out;
    if (!api_) return out;
    std::map<std::string, std::vector<HidCollectionCaps>> capsByPath;
    std::map<std::string, size_t> seenPerPath;
    hid_device_info* list = api_->enumerate(0, 0);
    for (hid_device_info* d = list; d; d = d->next) {
      HidDeviceInfo info;
      info.path = d->path ? d->path : "";
      info.vendorId = d->vendor_id;
      info.productId = d->product_id;
      info.usagePage = d->usage_page;
      info.usage = d->usage;
      info.product = FromWide(d->product_string);
      // Collections of one device share a path, so its descriptor is read and parsed once. If
      // parsing fails the list stays empty and the lengths keep their defaults.
      auto [it, fresh] = capsByPath.try_emplace(info.path);
      if (fresh) {
        auto parsed = ParseReportDescriptor(ReadDescriptor(info.path));
        if (parsed) it->second = *parsed;
      }
      // hidraw lists one entry per top-level collection, in descriptor order.
      const size_t nth = seenPerPath[info.path]++;
      const auto& caps = it->second;
      auto match = std::find_if(caps.begin(), caps.end(), [&](const HidCollectionCaps& c) {
        return c.usagePage == info.usagePage && c.usage == info.usage;
      });
      // Position is only the fallback for an entry whose usage pair matches no parsed collection.
      if (match == caps.end() && nth < caps.size()) match = caps.begin() + long(nth);
      if (match != caps.end()) {
        info.inputReportLength = match->inputReportLength;
        info.outputReportLength = match->outputReportLength;
      }
      out.push_back(std::move(info));
    }
    api_->freeEnumeration(list);
    // Paths compare as text, so /dev/hidraw10 sorts before /dev/hidraw2. The stable sort keeps
    // entries of one path in the order hidapi listed them.
    std::stable_sort(out.begin(), out.end(), [](const HidDeviceInfo& a, const HidDeviceInfo& b) {
      return a.path < b.path;
    });
    return out;
  }

  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess) override {
    if (!api_) return nullptr;
    HidDeviceInfo info;
    bool found = false;
    // The handle's Info() is the first entry listed for the path, even when the node has several
    // collections.
    for (auto& d : Enumerate()) {
      if (d.path == path) {
        info = d;
        found = true;
        break;
      }
    }
    if (!found) return nullptr;
    hid_device* dev = api_->openPath(path.c_str());
    if (!dev) return nullptr;
    bool usesIds = false;
    if (auto caps = ParseReportDescriptor(ReadDescriptor(path))) {
      // One node carries the reports of all its collections, so an ID in any of them decides the
      // layout for the whole handle.
      for (auto& c : *caps) usesIds = usesIds || c.usesReportIds;
    }
    return std::make_unique<HidapiHandle>(*api_, dev, std::move(info), usesIds);
  }

 private:
  const HidApi* api_;
};

}  // namespace

std::unique_ptr<HidBus> MakeHidapiBus() { return std::make_unique<HidapiBus>(); }

bool HidapiAvailable() { return HidApi::Get() != nullptr; }

}  // namespace tavrin
