/*
 * Lets a test run a capture without hardware and then inspect both the frames and the reports that
 * were written. A test builds a CdcBench, connects its session, then calls Take with a choice from
 * Item; the frames collect in vectors on the bench. Reports are read back from a trace file
 * covering the bench's whole life, so counts include those of connecting.
 */
#pragma once
// The capacitance viewer's acquisition on the in-process simulator, on virtual time: a scenario
// on a traced bus, the session, the analysis and the acquisition, as the program has them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/cdc_session.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"
#include "tests/platform/clock_fixtures.h"
#include "tests/sim/trace_lines.h"
#include "tests/sim/upgrade_feed.h"

namespace tavrin::capview2::testing {

using Traced = sim::testing::TracedReport;

class CdcBench {
 public:
  // A shipped scenario by name, or a scenario's text.
  explicit CdcBench(const std::string& scenario, CdcSettings s = CdcSettings{}) : settings(s), dog_(120) {
    auto simBus = std::make_unique<sim::SimBus>(loop.Time());
    // Ownership moves into the tracing bus below; this plain pointer keeps the simulator reachable
    // and is valid only while bus lives.
    sim_ = simBus.get();
    // A line break marks the argument as scenario text; without one it is looked up as a name.
    const std::string text =
        scenario.find('\n') == std::string::npos ? sim::testing::ScenarioText(scenario) : scenario;
    std::string error;
    loaded = sim::LoadScenario(*simBus, text, &error);
    EXPECT_TRUE(loaded) << error;
    // The counter separates benches within one process, the process id separates processes.
    // Removing an old file keeps its reports out of the counts.
    tracePath_ = std::filesystem::temp_directory_path() /
                 ("tavrin-cdc-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()) + ".trace");
    std::filesystem::remove(tracePath_);
    trace_ = std::make_shared<TraceSink>(tracePath_.string(), [this] { return loop.MillisecondClock(); });
    bus = MakeTracingBus(std::move(simBus), trace_);
    session.emplace(*bus, loop, settings, kMakerVidForTests, 3);
    acquisition.emplace(*session, analysis, settings, false);
  }
  ~CdcBench() {
    // Torn down in reverse order of construction, since each was built from the next; the sink is
    // released before its file is deleted.
    acquisition.reset();
    session.reset();
    bus.reset();
    trace_.reset();
    std::filesystem::remove(tracePath_);
  }

  // Start, take n frames, Stop. Returns what Start had to say.
  std::string Take(int n, AcquisitionChoice choice) {
    // The callback stays installed after Take returns, so n is captured by value. Frames are
    // copied before the test's onFrame runs, which may therefore change the mapping. The vectors
    // are appended to, never cleared here, and a failed capture can leave fewer than n.
    acquisition->onFrame = [&, n](int no, const FrameStatistics&) {
      frames.push_back(analysis.Store().NodeFrame);
      times.push_back(analysis.Store().FrameTime);
      selfX.push_back(analysis.Store().SelfLineX);
      if (onFrame) onFrame(no);
      if (no >= n) acquisition->Stop();
    };
    return acquisition->Start(choice);
  }

  std::vector<Traced> Trace() { return sim::testing::ReadTrace(tracePath_); }
  std::vector<Traced> Outs() {
    std::vector<Traced> r;
    for (auto& t : Trace())
      if (t.out) r.push_back(t);
    return r;
  }
  // Reports written that start with these bytes (from byte 1).
  int CountOuts(std::vector<uint8_t> prefix) {
    int n = 0;
    // The size check comes first so that a report shorter than the prefix is not read past its
    // end.
    for (auto& t : Outs())
      if (t.bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), t.bytes.begin())) ++n;
    return n;
  }
  sim::VirtualController& Controller() { return *loaded->controllers.begin()->second; }
  sim::SimBus& Sim() { return *sim_; }

  static constexpr int32_t kMakerVidForTests = 0x3C5E;
  VirtualEventLoop loop;
  CdcSettings settings;
  std::optional<sim::LoadedScenario> loaded;
  std::unique_ptr<HidBus> bus;
  FrameAnalysis analysis;
  std::optional<CdcSession> session;
  std::optional<Acquisition> acquisition;
  std::vector<Matrix> frames;
  std::vector<int32_t> times;
  std::vector<Line> selfX;
  std::function<void(int)> onFrame;

 private:
  static int& Serial() {
    static int n = 0;
    return n;
  }
  tavrin::testing::Watchdog dog_;
  sim::SimBus* sim_ = nullptr;
  std::filesystem::path tracePath_;
  std::shared_ptr<TraceSink> trace_;
};

inline AcquisitionChoice Item(int item, int format = 0, int type = 0) {
  AcquisitionChoice c;
  c.sensingItem = item;
  c.dataFormatItem = format;
  c.dataTypeItem = type;
  return c;
}

}  // namespace tavrin::capview2::testing
