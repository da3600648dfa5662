/*
 * Builds the context's list of touch controllers by walking the HID interfaces the bus reports,
 * then adding the I2C adapter if there is one. SearchDevices filters by vendor ID and sorts by
 * report sizes and usage; vendor interfaces are probed through a Transport, either behind the
 * bridge or directly on USB, while bootloader interfaces are accepted without a query. A probe
 * starts from a silent kind and raises it only once the controller has answered, so an early
 * return leaves a valid entry. Each search clears the list and the USB-protocol flag first.
 */
#include "firmlift/search.h"

#include "firmlift/transport.h"
#include "platform/hid/maker_ids.h"

namespace tavrin::firmlift {

namespace {

constexpr uint16_t kButtonUsagePage = 0x0001;

// Compares field by field from the left, so 2.10.0 is at least 2.3.5 because 10 is greater than 3.
bool ProtocolAtLeast(const DeviceEntry& e, int major, int minor, int release) {
  return std::tuple(e.protocol[0], e.protocol[1], e.protocol[2]) >= std::tuple(major, minor, release);
}

}  // namespace

uint8_t SelectAnsweringAddress(UpgradeContext& ctx, Transport& t) {
  for (uint8_t address : {ctx.i2cAddress1, ctx.i2cAddress2}) {
    // Address 0 means that none is set and is passed over, which leaves 0 free as the result for
    // no answer.
    if (address == 0) continue;
    t.Send({0xA1, 0x01, address, 0x09});
    ctx.PumpDelay(50);
    if (t.Query(0x42, 3)) return address;
  }
  return 0;
}

namespace {

// A controller behind the bridge: which address answers, then what it is.
void ProbeBridge(UpgradeContext& ctx, DeviceEntry& e) {
  e.kind = kBridgeSilent;
  Transport t(ctx, e);
  if (!t.Ok()) return;
  t.Send({0xF1, 0x01});
  t.Send({0xF2, 0x01});
  t.Send({0xA1, 0x06, 0x00, 0x01});
  t.Send({0xA1, 0xFE, 0x02});
  t.Send({0xA1, 0x0B});
  ctx.PumpDelay(200);
  e.i2cAddress = SelectAnsweringAddress(ctx, t);
  if (e.i2cAddress == 0) return;
  std::optional<Bytes> protocol;
  t.Send({0xF4, 0x00});
  t.Write({0xF2, 0x01});
  ctx.PumpDelay(100);
  auto kernel = t.Query(0x61, 2);
  auto firmware = t.Query(0x40, 4);
  auto mode = t.Query(0xC0, 1);
  auto chip = t.Query(0x20, 6);
  protocol = t.Query(0x42, 3);
  // All five answers are needed; otherwise the entry stays silent and keeps just the address that
  // answered.
  if (!kernel || !firmware || !mode || !chip || !protocol) return;
  std::copy_n(kernel->begin(), 2, e.kernel.begin());
  std::copy_n(firmware->begin(), 4, e.firmware.begin());
  std::copy_n(chip->begin(), 6, e.chipInfo.begin());
  std::copy_n(protocol->begin(), 3, e.protocol.begin());
  e.mode = (*mode)[0];
  // A mode other than 'U' or 'Z' leaves the entry silent even though its versions are filled in.
  e.kind = e.mode == 'U' ? kBridgeBootloader : e.mode == 'Z' ? kBridgeApplication : kBridgeSilent;
}

// Switches two controller settings on, reads, and switches them off in reverse order on success
// and failure alike. When a later query fails, the entry keeps its protocol version but none of
// the other fields.
bool InformationRead(UpgradeContext& ctx, Transport& t, DeviceEntry& e) {
  t.Send({0xF1, 0x01});
  t.Send({0xF2, 0x01});
  ctx.PumpDelay(100);
  bool ok = false;
  std::optional<Bytes> protocol;
  for (int i = 0; i < 3 && !protocol; ++i) {
    if (!t.Send({0xA2, 0x02, 0x03})) continue;
    // Other reports may arrive before the wanted one, so up to four are read for each request.
    for (int reads = 0; reads < 4; ++reads) {
      auto a = t.ReadAnswer(true);
      if (!a) break;
      // The version sits in bytes 4 to 6, hence the minimum size of 7.
      if (a->size() >= 7 && (*a)[1] == 0xA2 && (*a)[2] == 0x02) {
        protocol = Bytes(a->begin() + 4, a->begin() + 7);
        break;
      }
    }
  }
  if (protocol) {
    std::copy_n(protocol->begin(), 3, e.protocol.begin());
    auto chip = t.Query(0x20, 6);
    auto firmware = t.Query(0x40, 4);
    // Protocols before 2.3.5 are not asked for a checksum; the four zeros stand for it and let the
    // joint check below pass. e.protocol must be set by now, as the comparison reads it.
    std::optional<Bytes> checksum = Bytes(4, 0);
    if (ProtocolAtLeast(e, 2, 3, 5)) checksum = t.Query(0xC7, 4);
    auto kernel = t.Query(0x61, 2);
    if (chip && firmware && checksum && kernel) {
      std::copy_n(chip->begin(), 6, e.chipInfo.begin());
      std::copy_n(firmware->begin(), 4, e.firmware.begin());
      e.checksum = uint32_t((*checksum)[0]) << 24 | uint32_t((*checksum)[1]) << 16 |
                   uint32_t((*checksum)[2]) << 8 | (*checksum)[3];
      std::copy_n(kernel->begin(), 2, e.kernel.begin());
      ok = true;
    }
  }
  t.Send({0xF2, 0x00});
  ctx.PumpDelay(100);
  t.Send({0xF1, 0x00});
  return ok;
}

// A controller on USB: the USB-protocol probe, then what its product ID or mode says.
void ProbeUsb(UpgradeContext& ctx, DeviceEntry& e) {
  Transport t(ctx, e);
  e.kind = kUsbSilent;
  if (!t.Ok()) return;
  t.Send({0xF1, 0x01});
  t.Send({0xF2, 0x01});
  ctx.PumpDelay(100);
  auto probe = t.Query(0x26, 1, false, 1);
  // The flag lives in the context: once one interface answers 0xB1, the later ones in the same
  // search are treated the same way.
  if (probe && !probe->empty() && (*probe)[0] == 0xB1) ctx.usbProtocolFlag = true;
  std::optional<Bytes> mode;
  if (ctx.usbProtocolFlag) mode = t.Query(0xC0, 1);
  t.Send({0xF2, 0x00});
  ctx.PumpDelay(100);
  t.Send({0xF1, 0x00});
  if (ctx.usbProtocolFlag) {
    if (!mode) return;
    e.mode = (*mode)[0];
    if (e.mode == 'U') {
      e.kind = kUsbBootloader;
    } else if (e.mode == 'Z') {
      e.kind = InformationRead(ctx, t, e) ? kUsbApplication : kUsbSilent;
    }
    return;
  }
  // Without the USB protocol the product ID alone marks a bootloader and supplies its version: 6
  // or 0xFF10 gives 1.6.0, 0xFF50 gives 1.7.0.
  if (e.productId == 6 || e.productId > 0xFF0F) {
    e.kind = kUsbBootloader;
    e.mode = 'U';
    e.protocol = {1, uint8_t(e.productId > 0xFF4F ? 7 : 6), 0};
    return;
  }
  e.kind = InformationRead(ctx, t, e) ? kUsbApplication : kUsbSilent;
}

// The adapter is listed even when a query fails, as kAdapterUnknown, so its presence alone makes
// the search count at least 1.
void ProbeAdapter(UpgradeContext& ctx) {
  if (!ctx.Adapter()) return;
  DeviceEntry e;
  e.path = kAdapterPath;
  e.kind = kAdapterUnknown;
  Transport t(ctx, e);
  auto mode = t.Query(0xC0, 1), firmware = t.Query(0x40, 4), chip = t.Query(0x20, 6);
  auto second = t.Query(0x41, 4), protocol = t.Query(0x42, 2), kernel = t.Query(0x61, 2);
  if (mode && firmware && chip && second && protocol && kernel) {
    e.mode = (*mode)[0];
    std::copy_n(firmware->begin(), 4, e.firmware.begin());
    std::copy_n(chip->begin(), 6, e.chipInfo.begin());
    e.secondVersion = uint32_t((*second)[0]) << 24 | uint32_t((*second)[1]) << 16 |
                      uint32_t((*second)[2]) << 8 | (*second)[3];
    e.protocol = {(*protocol)[0], (*protocol)[1], 0};
    std::copy_n(kernel->begin(), 2, e.kernel.begin());
    e.kind = e.mode == 'U' ? kAdapterBootloader : e.mode == 'Z' ? kAdapterApplication : kAdapterUnknown;
  }
  ctx.entries.push_back(e);
}

}  // namespace

int SearchDevices(UpgradeContext& ctx, const SearchProgress& progress) {
  ctx.usbProtocolFlag = false;
  ctx.entries.clear();
  const std::vector<HidDeviceInfo> list = ctx.Bus().Enumerate();
  // A configured vendor ID of 0 falls back to the maker's.
  const uint16_t configuredVid = ctx.Values().vid ? ctx.Values().vid : kMakerVid;
  for (int index = 0; index < kSearchIndexes; ++index) {
    if (progress.progress) progress.progress((index + 1) * 100 / kSearchIndexes);
    ctx.PumpDelay(10);
    // Cancelling returns the entries found so far and leaves out the adapter.
    if (progress.cancelled && progress.cancelled()) return int(ctx.entries.size());
    // The loop goes on past the end of the list, so progress reaches 100 and a search takes at
    // least 640 ms of pauses.
    if (size_t(index) >= list.size()) continue;
    const HidDeviceInfo& d = list[size_t(index)];
    if (d.vendorId != configuredVid && d.vendorId != kMakerVid) continue;
    DeviceEntry e;
    e.path = d.path;
    e.vendorId = d.vendorId;
    e.productId = d.productId;
    e.outputLength = d.outputReportLength;
    e.inputLength = d.inputReportLength;
    // Each device keeps the report ID of its own vendor.
    e.reportId = d.vendorId == configuredVid ? ctx.Values().reportId : 3;
    const bool vendor = d.outputReportLength == 65 && d.inputReportLength == 65 && d.usage == 1 &&
                        d.usagePage == kVendorUsagePage;
    const bool bootloaderPage = d.usage == 1 && d.usagePage == kLegacyBootloaderUsagePage &&
                                d.outputReportLength && d.inputReportLength;
    const bool bootloaderButton = d.usage == 0 && d.usagePage == kButtonUsagePage &&
                                  d.outputReportLength && d.inputReportLength;
    if (vendor) {
      if (d.productId == kBridgePid) ProbeBridge(ctx, e);
      else ProbeUsb(ctx, e);
    } else if (bootloaderPage || bootloaderButton) {
      e.kind = kUsbBootloader;
      e.mode = 'U';
      e.reportId = 0;  // raw reports
    } else {
      continue;
    }
    ctx.entries.push_back(e);
  }
  ProbeAdapter(ctx);
  return int(ctx.entries.size());
}

}  // namespace tavrin::firmlift
