// FirmLift's search and procedures against a device that answers whatever the fuzzer says:
// short reports, wrong codes, error markers. No crash, no read past an answer, no hang.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "firmlift/procedures.h"
#include "firmlift/search.h"
#include "platform/clock/event_loop.h"
#include "platform/hid/maker_ids.h"

namespace {

using namespace tavrin;

// Plays a single attached device whose answers are cut from the fuzz input; byte 0 picks its
// identity. The read position belongs to the bus, not the handle, so a device opened again goes on
// with the next answer instead of replaying the old ones.
class FuzzBus final : public HidBus {
 public:
  FuzzBus(const uint8_t* data, size_t size) : data_(data), size_(size) {
    info_.path = "fuzz-0";
    info_.vendorId = kMakerVid;
    const uint8_t kind = size ? data[0] % 4 : 0;
    info_.productId = kind == 0 ? 3 : kind == 1 ? 0x0101 : kind == 2 ? 6 : 0x0101;
    info_.usagePage = kind == 3 ? kLegacyBootloaderUsagePage : kVendorUsagePage;
    info_.usage = 1;
    info_.inputReportLength = info_.outputReportLength = 65;
    pos_ = size ? 1 : 0;
  }
  std::vector<HidDeviceInfo> Enumerate() override { return {info_}; }
  std::unique_ptr<HidHandle> Open(const std::string&, HidAccess) override {
    return std::make_unique<Handle>(*this);
  }
  // Byte 1 serves twice: it picks the procedure here and is also the length byte of the first
  // answer read.
  int procedure() const { return size_ > 1 ? data_[1] % 5 : 0; }

 private:
  class Handle final : public HidHandle {
   public:
    explicit Handle(FuzzBus& bus) : bus_(bus) {}
    bool Write(std::span<const uint8_t>) override { return true; }
    HidReadStatus Read(std::span<uint8_t> buf, int, size_t* got) override {
      // Each answer: a length byte, then that many bytes (at most the buffer).
      *got = 0;
      // Used-up input turns into timeouts, so a run has a limited number of answers.
      if (bus_.pos_ >= bus_.size_) return HidReadStatus::Timeout;
      // A length byte of 70 gives 70 % 66 = 4 bytes. The next line cuts the answer to what is left
      // of the input, so a length byte at the very end yields a successful read of zero bytes.
      size_t n = std::min<size_t>(bus_.data_[bus_.pos_++] % 66, buf.size());
      n = std::min(n, bus_.size_ - bus_.pos_);
      std::memcpy(buf.data(), bus_.data_ + bus_.pos_, n);
      bus_.pos_ += n;
      *got = n;
      return HidReadStatus::Ok;
    }
    bool StillAttached() override { return true; }
    void Cancel() override {}
    const HidDeviceInfo& Info() const override { return bus_.info_; }

   private:
    FuzzBus& bus_;
  };
  const uint8_t* data_;
  size_t size_;
  size_t pos_;
  HidDeviceInfo info_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::firmlift;
  static auto* loop = new tavrin::VirtualEventLoop;
  FuzzBus bus(data, size);
  UpgradeContext ctx(bus, *loop, {});
  // The search draws on the same input as the procedure below, which gets only the answers left
  // over.
  SearchDevices(ctx);
  if (ctx.entries.empty()) return 0;
  // Built once and kept for later runs. The records cover 0x00 to 0x7F and the last 0x20 bytes,
  // ending exactly at the image's end (0x1FFE0 + 0x20 = 0x20000), with a wide gap between.
  static tavrin::hex::FirmLiftImage* image = [] {
    auto* im = new tavrin::hex::FirmLiftImage;
    for (uint32_t a = 0; a < 0x80; ++a) im->data[a] = uint8_t(a);
    im->records.push_back({0x40, 0x00, 0, 0});
    im->records.push_back({0x40, 0x40, 0, 0});
    im->records.push_back({0x20, 0x1FFE0, 0, 0});
    im->lowest = 0;
    im->end = 0x20000;
    return im;
  }();
  DeviceEntry e = ctx.entries[0];
  Transport t(ctx, e);
  NullSink sink;
  switch (bus.procedure()) {
    case 0: ProgramRegionsBridge(t, *image, sink); break;
    case 1: ProgramRegionsUsb(t, *image, sink); break;
    case 2: ProgramRom(t, *image, sink); break;
    case 3: ProgramLegacyBridge(t, *image, sink); break;
    default: {
      std::array<uint8_t, 64> record{};
      ReadProductionRecord(t, true, &record);
      SwitchToBootloaderBridge(t, &e);
    }
  }
  return 0;
}
