/*
 * Opens the first matching HID interface, sends reports through its write handle and holds what
 * the reader thread stores. OpenDevice comes first, since SendReport fails without a write handle.
 * The input report and bridge versions pass between threads through the clock: Mutate for changes,
 * Test for copies. CheckBridgeFirmware judges the stored version, so the bridge's version answer
 * must have arrived before it.
 */
#include "link/hid_link.h"

#include <cstdio>

#include "link/maker_constants.h"
#include "platform/hid/device_lock.h"

namespace tavrin::link {

namespace {
// The versions the program supports: major and minor exactly, build at least.
struct Gate {
  int major, minor, build;
};
constexpr Gate kTddiGate{2, 4, 2};
constexpr Gate kI2CGate{1, 6, 1};
}  // namespace

HidLink::HidLink(HidBus& bus, EventLoop& loop, UiSink& ui, OverrideSettings settings)
    : bus_(bus), loop_(loop), ui_(ui), settings_(std::move(settings)) {}

HidLink::~HidLink() { CloseDevice(); }

// Closes the old handles first. The public fields change only once both new handles are open, so a
// failed search leaves the previous device's values in place.
bool HidLink::OpenDevice() {
  CloseDevice();
  const auto devices = bus_.Enumerate();
  const size_t count = std::min(devices.size(), kMaxInterfaceIndexes);
  for (size_t i = 0; i < count; ++i) {
    const HidDeviceInfo& d = devices[i];
    auto write = bus_.Open(d.path, HidAccess::Write);
    if (!write) continue;  // does not open: next index
    const bool vendor = d.vendorId == uint32_t(settings_.vid) || d.vendorId == kMakerVid;
    if (!vendor) continue;
    bool bridge = false;
    bool readProduct = false;
    // The usage page decides first: on the vendor page any product is taken and kBridgePid marks a
    // bridge; elsewhere only the two older product IDs are accepted.
    if (d.usagePage == kVendorUsagePage) {
      readProduct = true;
      bridge = d.productId == kBridgePid;
    } else if (d.productId == kOldBridgePid) {
      bridge = true;
    } else if (d.productId == kLegacyControllerPid) {
      bridge = false;
    } else {
      continue;
    }
    // Both buffers hold 65 bytes: a device with longer reports cannot be served without
    // cutting its reports, so it is refused with a line saying why.
    if (d.inputReportLength > kReportSize || d.outputReportLength > kReportSize) {
      ui_.AppendLine("[USB ErrorMessage: report length " +
                         std::to_string(std::max(d.inputReportLength, d.outputReportLength)) +
                         " exceeds 65 bytes]",
                     TextColor::Red);
      continue;
    }
    auto read = bus_.Open(d.path, HidAccess::Read);
    if (!read) continue;
    if (readProduct) ProductString = d.product;
    BridgeMode = bridge;
    // The configured vendor ID is compared first, so its report ID wins even if it equals
    // kMakerVid.
    ReportId = d.vendorId == uint32_t(settings_.vid) ? uint8_t(settings_.reportId) : 3;
    InputReportLength = d.inputReportLength;
    OutputReportLength = d.outputReportLength;
    ProductId = d.productId;
    DevicePath = d.path;
    write_ = std::move(write);
    read_ = std::move(read);
    return true;
  }
  // Held by another program: said, beside the usual message.
  if (const std::string inUse = DeviceInUse(); !inUse.empty()) ui_.AppendLine("[" + inUse + "]", TextColor::Red);
  return false;
}

// True means the write succeeded, not that the device answered.
bool HidLink::SendReport(int waitMs) {
  if (!write_) return false;
  const size_t length = std::min<size_t>(OutputReportLength, kReportSize);
  // Set before the write, so a reader decoding a quick answer already sees it; a failed write
  // leaves it changed.
  lastSentByte4_ = OutputReport[4];
  if (!write_->Write(std::span<const uint8_t>(OutputReport.data(), length))) return false;
  if (waitMs > 0) loop_.PumpWait(waitMs);
  return true;
}

bool HidLink::DeviceStillAttached() { return write_ && write_->StillAttached(); }

// Resetting an empty handle does nothing, so repeated calls are harmless.
void HidLink::CloseDevice() {
  read_.reset();
  write_.reset();
}

void HidLink::StoreInput(const Report& report) {
  loop_.Time().Mutate([&] { input_ = report; });
}

// An index past 64 reads as 0. Two calls may see different reports; use Input for bytes that
// belong together.
uint8_t HidLink::InputByte(size_t i) {
  uint8_t v = 0;
  loop_.Time().Test([&] {
    v = i < kReportSize ? input_[i] : 0;
    return true;
  });
  return v;
}

Report HidLink::Input() {
  Report r{};
  loop_.Time().Test([&] {
    r = input_;
    return true;
  });
  return r;
}

void HidLink::ClearInputByte(size_t i) {
  loop_.Time().Mutate([&] {
    if (i < kReportSize) input_[i] = 0;
  });
}

// OutputReport needs no lock because only the loop thread uses it.
void HidLink::ZeroBuffers() {
  OutputReport.fill(0);
  loop_.Time().Mutate([&] { input_.fill(0); });
}

void HidLink::SetLinkFault(bool on) {
  loop_.Time().Mutate([&] { linkFault_ = on; });
}

std::array<uint8_t, 4> HidLink::BridgeVersion() {
  std::array<uint8_t, 4> v{};
  loop_.Time().Test([&] {
    v = bridgeVersion_;
    return true;
  });
  return v;
}

void HidLink::SetBridgeVersion(const std::array<uint8_t, 4>& v) {
  loop_.Time().Mutate([&] { bridgeVersion_ = v; });
}

uint8_t HidLink::BridgeHardwareVersion() {
  uint8_t v = 0;
  loop_.Time().Test([&] {
    v = bridgeHardware_;
    return true;
  });
  return v;
}

void HidLink::SetBridgeHardwareVersion(uint8_t v) {
  loop_.Time().Mutate([&] { bridgeHardware_ = v; });
}

bool HidLink::CheckBridgeFirmware() {
  const bool tddi = ProductString == ToUtf16(kTddiBridgeProduct);
  const Gate g = tddi ? kTddiGate : kI2CGate;
  const auto v = BridgeVersion();
  // With the gate 2.4.2, version 2.4.5 passes but 2.5.0 fails, as the minor must match. The
  // initial 0.0.0 also fails.
  if (v[0] == g.major && v[1] == g.minor && v[2] >= g.build) return true;
  char line[128];
  std::snprintf(line, sizeof(line),
                "Doesn't support this version, PLZ upgrade bridge firmware to (Hex), %2d.%2d.%2d.XX",
                g.major, g.minor, g.build);
  ui_.AppendLine(line, TextColor::Red);
  return false;
}

}  // namespace tavrin::link
