// How close the bench's online programming comes to its mandated pauses: the time from the
// first region declaration to the report after the last data packet, on virtual time, divided
// by the sum of the pauses the procedure must take there, for a 60 KiB application and 256
// bytes of data flash; with the handshake the same sum is what the pauses would have cost.
// Also the wall time of each run on the in-process simulator.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "link/commands.h"
#include "link/session.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "settings/settings_store.h"
#include "sim/scenario.h"
#include "tests/sim/test_image.h"
#include "upgrade/fw_upgrade.h"

using namespace tavrin;

namespace {

class NullView final : public upgrade::UpgradeView {
 public:
  void MemoClear() override {}
  void MemoLine(const std::string&, link::TextColor) override {}
  void MemoAppend(const std::string&, link::TextColor) override {}
  void MemoAppendFirst(const std::string&, link::TextColor) override {}
  void MemoRed() override {}
  void DataClear() override {}
  void DataLine(const std::string&, link::TextColor) override {}
  void FirmwareVersion(const std::string&) override {}
  void FileBox(const std::string&) override {}
  void CodeBoxes(const std::string&, const std::string&) override {}
  void GaugeRange(int, int) override {}
  void GaugePosition(int) override {}
  void Box(const std::string&, const std::string&, link::BoxIcon) override {}
  void ButtonsEnabled(bool, bool) override {}
};

constexpr uint32_t kAppEnd = 0xF000, kDfStart = 0x1E000, kDfBytes = 0x100;

std::string Hex() {
  sim::testing::TestImage im = sim::testing::MakeImage(kAppEnd, kDfBytes);
  return sim::testing::ToHex(im);
}

// The pauses the procedure must take from the first declaration to the end of its last packet.
int64_t Mandated(int length, int settle, bool variable) {
  const int64_t declarations = variable ? 2 * (15 + 15) : 2 * 50;
  const uint32_t last = variable && length < 16 ? ((kAppEnd - 1) | 0xF) : ((kAppEnd - 1) | uint32_t(length - 1));
  int64_t sum = declarations;
  const uint32_t dfLast = variable && length < 16 ? ((kDfBytes - 1) | 0xF) : ((kDfBytes - 1) | uint32_t(length - 1));
  for (uint32_t a = 0; a <= dfLast; a += uint32_t(length)) sum += settle + 50;
  for (uint32_t a = 0; a <= last; a += uint32_t(length)) sum += a % 512 == 0 ? settle + 50 : 6;
  return sum;
}

}  // namespace

int main() {
  const auto hexPath = std::filesystem::temp_directory_path() / ("tavrin-pace-" + std::to_string(::getpid()) + ".hex");
  const auto tracePath = std::filesystem::temp_directory_path() / ("tavrin-pace-" + std::to_string(::getpid()) + ".trace");
  WriteFileAtomically(hexPath, Hex());
  struct Run {
    const char* scenario;
    int length;
  } runs[] = {{"bridge-region", 32}, {"bridge-region-17", 16}, {"bridge-region-17", 4},
              {"bridge-handshake", 32}, {"bridge-handshake", 4}};
  std::printf("%-18s %6s %9s %11s %10s %7s %8s\n", "scenario", "length", "handshake", "virtual ms", "mandated",
              "ratio", "wall ms");
  for (const Run& r : runs) {
    std::filesystem::remove(tracePath);
    VirtualEventLoop loop;
    auto sim = std::make_unique<sim::SimBus>(loop.Time());
    std::string error;
    auto scenario = sim::LoadScenario(*sim, ReadWholeFile(*sim::ResolveScenario(r.scenario)).value_or(""), &error);
    auto trace = std::make_shared<TraceSink>(tracePath.string(), [&] { return loop.MillisecondClock(); });
    auto bus = MakeTracingBus(std::move(sim), trace);
    settings::SettingsStore store("/nonexistent/TouchBenchPara.ini", std::nullopt);
    link::RecordingSink sink;
    NullView view;
    link::LinkSession session(*bus, loop, sink, store, link::OverrideSettings{}, false, "pace");
    upgrade::FwUpgrade core(session, view, store, false);
    core.packetLength = r.length;
    const auto wall0 = std::chrono::steady_clock::now();
    const bool ok = core.LoadFile(hexPath.string()) && core.OnlineProgramming();
    const double wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - wall0).count();
    trace.reset();
    bus.reset();
    // From the first declaration to the first report after the last data packet.
    std::istringstream in(ReadWholeFile(tracePath).value_or(""));
    int64_t first = -1, lastPacket = -1, after = -1;
    for (std::string line; std::getline(in, line);) {
      std::istringstream w(line);
      int64_t ms;
      std::string dir, id, b1, b2, b3, b4;
      w >> ms >> dir >> id >> b1 >> b2 >> b3 >> b4;
      if (dir != "OUT") continue;
      const bool declaration = b1 == "A3" && ((b4 == "C4" && b2 == "0A") || b4 == "C9");
      const bool packet = b1 == "A3" && b4 == "C3";
      if (declaration && first < 0) first = ms;
      if (packet) {
        lastPacket = ms;
        after = -1;
      } else if (lastPacket >= 0 && after < 0) {
        after = ms;
      }
    }
    const int settle = link::StableTimeMs(store.Current().readCmdStableTime);
    const int64_t mandated = Mandated(r.length, settle, r.length != 32);
    const int64_t spent = after - first;
    std::printf("%-18s %6d %9s %11lld %10lld %7.3f %8.1f%s\n", r.scenario, r.length,
                core.State().handshake ? "yes" : "no", (long long)spent, (long long)mandated,
                double(spent) / double(mandated), wallMs, ok ? "" : "  FAILED");
  }
  std::filesystem::remove(hexPath);
  std::filesystem::remove(tracePath);
  return 0;
}
