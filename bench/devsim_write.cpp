// How long a write to a device served by tavrin-devsim takes in real time, and how long one
// step of a paced procedure (drain, write, PumpWait(1)) lasts: what each packet of a real-time
// upgrade through the simulator pays on top of the protocol's own pause. For comparison, the
// floor of this machine: the same steps with the write replaced by a bare round trip of a
// 70-byte message to a child process that echoes it over a Unix socket pair (no simulator, no
// framing, no threads).
//   devsim_write SOCKET [count]
// Prints minimum, median, mean, p99 and maximum in milliseconds.

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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

// Round trips to an echoing child process, each followed by PumpWait(1).
void MeasureEcho(int count) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    uint8_t b[128];
    for (;;) {
      const ssize_t n = ::read(pair[1], b, sizeof b);
      if (n <= 0 || ::write(pair[1], b, size_t(n)) != n) ::_exit(0);
    }
  }
  ::close(pair[1]);
  tavrin::PlainEventLoop loop;
  uint8_t b[128] = {};
  std::vector<int64_t> trips, steps;
  for (int i = 0; i < count; ++i) {
    const int64_t t0 = NowNs();
    if (::write(pair[0], b, 70) != 70) break;
    size_t got = 0;
    while (got < 70) {
      const ssize_t n = ::read(pair[0], b + got, 70 - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    trips.push_back(NowNs() - t0);
    loop.PumpWait(1);
    steps.push_back(NowNs() - t0);
  }
  ::close(pair[0]);
  ::waitpid(child, nullptr, 0);
  if (trips.empty()) return;
  Print("echo", trips);
  Print("echo step", steps);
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
  MeasureEcho(count);
  return failed ? 1 : 0;
}
