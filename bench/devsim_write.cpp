// How long a write to a device served by tavrin-devsim takes in real time, and how long one
// step of a paced procedure (drain, write, PumpWait(1)) lasts: what each packet of a real-time
// upgrade through the simulator pays on top of the protocol's own pause.
//   devsim_write SOCKET [count]
// Prints minimum, median, mean, p99 and maximum in milliseconds.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/clock/event_loop.h"
#include "platform/hid/sim_client_bus.h"

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Print(const char* name, std::vector<int64_t> took) {
  std::sort(took.begin(), took.end());
  const auto at = [&](double q) { return double(took[size_t(q * double(took.size() - 1))]) / 1e6; };
  double sum = 0;
  for (int64_t t : took) sum += double(t);
  std::printf("%-12s %8.3f %8.3f %8.3f %8.3f %8.3f\n", name, at(0), at(0.5), sum / double(took.size()) / 1e6,
              at(0.99), at(1.0));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: devsim_write SOCKET [count]\n");
    return 2;
  }
  const int count = argc > 2 ? std::max(1, std::atoi(argv[2])) : 2000;
  auto bus = tavrin::MakeSimClientBus(argv[1]);
  auto devices = bus->Enumerate();
  if (devices.empty()) {
    std::fprintf(stderr, "no device at %s: %s\n", argv[1], bus->Problem().c_str());
    return 1;
  }
  // The controller's own interface: the one that takes 64-byte output reports.
  auto device = std::find_if(devices.begin(), devices.end(),
                             [](const tavrin::HidDeviceInfo& d) { return d.outputReportLength >= 65; });
  if (device == devices.end()) {
    std::fprintf(stderr, "no device at %s takes output reports\n", argv[1]);
    return 1;
  }
  auto write = bus->Open(device->path, tavrin::HidAccess::Write);
  auto read = bus->Open(device->path, tavrin::HidAccess::Read);
  if (!write || !read) {
    std::fprintf(stderr, "cannot open %s\n", device->path.c_str());
    return 1;
  }
  tavrin::PlainEventLoop loop;
  std::vector<uint8_t> report(std::max<size_t>(65, write->Info().outputReportLength), 0);
  report[0] = 0x03;
  report[1] = 0xA3;
  report[2] = 0x01;
  report[4] = 0x00;
  std::vector<uint8_t> in(4096);
  std::vector<int64_t> writes, waits, steps;
  int failed = 0;
  for (int i = 0; i < count; ++i) {
    const int64_t t0 = NowNs();
    size_t got = 0;
    while (read->Read(in, 0, &got) == tavrin::HidReadStatus::Ok) {
    }
    const int64_t w0 = NowNs();
    if (!write->Write(report)) ++failed;
    writes.push_back(NowNs() - w0);
    const int64_t p0 = NowNs();
    loop.PumpWait(1);
    waits.push_back(NowNs() - p0);
    steps.push_back(NowNs() - t0);
  }
  std::printf("%-12s %8s %8s %8s %8s %8s   (%d writes, %d failed)\n", "ms", "min", "median", "mean", "p99", "max", count,
              failed);
  Print("write", writes);
  Print("PumpWait(1)", waits);
  Print("step", steps);
  return failed ? 1 : 0;
}
