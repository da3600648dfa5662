// CapView V2 from the first request to the first frame against a device that answers whatever
// the fuzzer says: the session start-up (bridge checks, protocol, kernel and family, capability
// bytes, AP mode), the panel answer that sizes everything after it, and one frame or line pass
// of the data type the fuzzer picks, with unasked frame reports in between. Nothing may be read
// or written outside the frame store, whatever channel or key counts the answers name.
//
// Each answer is made from the input: a control byte, then the bytes it uses. Control bits:
//   0-1  0: the answer the request waits for (byte 2 echoes the command), the rest from the
//           input; 1: raw bytes; 2: the bridge's acknowledgement; 3: no answer
//   2-3  0 to 3 extra raw reports (streamed frame data of any layout)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/analysis.h"
#include "capview2/cdc_session.h"
#include "platform/clock/event_loop.h"
#include "platform/hid/maker_ids.h"
#include "sim/sim_bus.h"

namespace {

using namespace tavrin;

class FuzzDevice final : public sim::SimDevice {
 public:
  FuzzDevice(HidDeviceInfo info, const uint8_t* data, size_t size)
      : SimDevice(std::move(info)), data_(data), size_(size) {}

  void OnOutputReport(std::span<const uint8_t> out) override {
    if (pos_ >= size_ || ++writes_ > 3000) return;
    const uint8_t control = data_[pos_++];
    std::vector<uint8_t> r(65, 0);
    r[0] = out.empty() ? 3 : out[0];
    switch (control & 3) {
      case 0:
        r[1] = out.size() > 1 ? out[1] : 0;
        r[2] = out.size() > 4 ? (out[1] == 0xA2 ? out[2] : out[4]) : 0;
        Fill(r, 3, 16);
        break;
      case 1: Fill(r, 1, 64); break;
      case 2:
        r[1] = 0xAC;
        r[4] = out.size() > 4 ? out[4] : 0;
        r[2] = 0xF3;
        r[3] = 0xAA;
        if (out.size() > 2 && out[1] == 0xA7) r[4] = 0x55;
        break;
      default: return;
    }
    SendAnswer(r, 1);
    for (int k = 0; k < ((control >> 2) & 3); ++k) {
      std::vector<uint8_t> extra(65, 0);
      extra[0] = r[0];
      Fill(extra, 1, 64);
      SendAnswer(extra, 1);
    }
  }

 private:
  void Fill(std::vector<uint8_t>& r, size_t from, size_t n) {
    const size_t take = std::min(n, size_ - pos_);
    std::memcpy(r.data() + from, data_ + pos_, take);
    pos_ += take;
  }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  int writes_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrin::capview2;
  if (size < 4) return 0;
  const bool usb = data[0] & 1;
  AcquisitionChoice choice;
  choice.sensingItem = data[1] % 8;
  choice.dataFormatItem = (data[2] >> 4) & 1;
  choice.dataTypeItem = (data[2] >> 5) & 1;
  choice.singleDrive = data[2] & 64;
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  HidDeviceInfo info;
  info.vendorId = kMakerVid;
  info.productId = usb ? 0x0101 : kBridgePid;
  info.usagePage = kVendorUsagePage;
  info.usage = 1;
  info.inputReportLength = info.outputReportLength = 65;
  info.product = (data[0] & 2) ? u"TAVRIN TDDI BRIDGE" : u"TAVRIN I2C Bridge.";
  bus.Add(std::make_shared<FuzzDevice>(info, data + 3, size - 3));
  CdcSettings settings;
  FrameAnalysis analysis;
  CdcSession session(bus, loop, settings, 0x3C5E, 3);
  if (session.Connect(usb)) {
    Acquisition acquisition(session, analysis, settings, data[0] & 4);
    acquisition.onFrame = [&](int, const FrameStatistics&) { acquisition.Stop(); };
    acquisition.onLines = [&](int) { acquisition.Stop(); };
    acquisition.Start(choice);
  }
  session.Disconnect();
  return 0;
}
