// How long a real-time wait of n ms really lasts: PumpWait(1) and PumpWait(5) on the plain
// loop and on the Qt loop, and SleepFor on the clock, 2,000 each from random phases of the
// millisecond. Prints minimum, median, p99 and maximum in milliseconds, how many ended early
// (must be 0), and the CPU time the waits took against their wall time.
//   realtime_wait [count]

#include "platform/qtloop/c_numbers.h"
#include <sys/resource.h>

#include <QCoreApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <vector>

#include "platform/clock/event_loop.h"
#include "platform/qtloop/qt_event_loop.h"

namespace {

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Measure(const char* name, int ms, int count, const std::function<void(int)>& wait) {
  std::mt19937 random(12345u + unsigned(ms));
  std::vector<int64_t> took;
  took.reserve(size_t(count));
  const double cpu0 = CpuSeconds();
  const int64_t wall0 = NowNs();
  int64_t spun = 0;
  for (int i = 0; i < count; ++i) {
    // A random phase: the wait starts anywhere within a millisecond.
    const int64_t until = NowNs() + int64_t(random() % 1'000'000);
    const int64_t s0 = NowNs();
    while (NowNs() < until) {
    }
    spun += NowNs() - s0;
    const int64_t t0 = NowNs();
    wait(ms);
    took.push_back(NowNs() - t0);
  }
  const double wall = double(NowNs() - wall0) / 1e9 - double(spun) / 1e9;
  const double cpu = CpuSeconds() - cpu0 - double(spun) / 1e9;
  std::sort(took.begin(), took.end());
  const auto at = [&](double q) { return double(took[size_t(q * double(took.size() - 1))]) / 1e6; };
  const long shortCount = std::count_if(took.begin(), took.end(), [&](int64_t t) { return t < int64_t(ms) * 1'000'000; });
  std::printf("%-16s %3d %8.3f %8.3f %8.3f %8.3f %6ld %7.1f %%\n", name, ms, at(0), at(0.5), at(0.99), at(1.0),
              shortCount, 100.0 * cpu / wall);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
  int qtArgc = 1;
  char* qtArgv[] = {argv[0], nullptr};
  QCoreApplication app(qtArgc, qtArgv);
  tavrin::KeepPlainNumbers();
  std::printf("%-16s %3s %8s %8s %8s %8s %6s %9s\n", "wait", "ms", "min", "median", "p99", "max", "short",
              "CPU");
  tavrin::PlainEventLoop plain;
  tavrin::QtEventLoop qt;
  tavrin::RealTimeSource clock;
  for (int ms : {1, 5}) {
    Measure("PumpWait plain", ms, count, [&](int n) { plain.PumpWait(n); });
    Measure("PumpWait Qt", ms, count, [&](int n) { qt.PumpWait(n); });
    Measure("SleepFor", ms, count, [&](int n) { clock.SleepFor(n); });
  }
  return 0;
}
