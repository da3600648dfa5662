/*
 * Runs a firmware upgrade against a simulated controller and gathers what a test needs to judge
 * it: the reports sent, what the user was shown, and the flash left behind. The bench puts a
 * scenario's simulated bus behind a tracing bus, and both ways of starting an upgrade, the core
 * and the command, drive that one bus and event loop. The trace is stamped by the loop's clock and
 * read back from its file, so the gaps between reports can be checked. The session and the core
 * borrow the bus and the loop, which must outlive them.
 */
#pragma once
// The firmware upgrade on the in-process simulator, on virtual time: a scenario on a traced bus,
// the upgrade core with a view that records everything, or the tavrin upgrade command.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "cli/upgrade_command.h"
#include "link/session.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "settings/settings_store.h"
#include "tests/sim/trace_lines.h"
#include "tests/sim/upgrade_feed.h"
#include "upgrade/fw_upgrade.h"

namespace tavrin::upgrade::testing {

using sim::testing::MakeImage;
using sim::testing::TestImage;
using sim::testing::ToHex;

// One report written, from byte 1, with its virtual time.
struct Sent {
  int64_t ms;
  std::vector<uint8_t> bytes;
};

// Everything the form would show.
class RecordingView final : public UpgradeView {
 public:
  void MemoClear() override {
    memo.clear();
    memoColors.clear();
  }
  void MemoLine(const std::string& t, link::TextColor c) override {
    memo.push_back(t);
    memoColors.push_back(c);
  }
  // Only MemoLine records a color. An append to an empty memo creates a line without one, so memo
  // can then be longer than memoColors.
  void MemoAppend(const std::string& t, link::TextColor) override {
    if (memo.empty()) memo.emplace_back();
    memo.back() += t;
  }
  void MemoAppendFirst(const std::string& t, link::TextColor) override {
    if (memo.empty()) memo.emplace_back();
    memo.front() += t;
  }
  // Latched: nothing in the view sets it back, not even MemoClear.
  void MemoRed() override { red = true; }
  void DataClear() override { data.clear(); }
  void DataLine(const std::string& t, link::TextColor c) override {
    data.push_back(t);
    dataColors.push_back(c);
  }
  void FirmwareVersion(const std::string& t) override { version = t; }
  void FileBox(const std::string& p) override { file = p; }
  void CodeBoxes(const std::string& s, const std::string&) override { sum = s; }
  void GaugeRange(int, int max) override { gaugeMax = max; }
  // The positions pile up over all actions, so a test notes the size before an action to find
  // where that action began.
  void GaugePosition(int p) override { gauges.push_back(p); }
  // Kept as "caption: text", the form in which the tests compare a whole box.
  void Box(const std::string& t, const std::string& c, link::BoxIcon) override { boxes.push_back(c + ": " + t); }
  void ButtonsEnabled(bool e, bool o) override {
    enabled = e;
    online = o;
  }
  void CloseForm() override { closed = true; }
  bool HasData(const std::string& t) const { return std::find(data.begin(), data.end(), t) != data.end(); }
  std::vector<std::string> memo, data, boxes;
  std::vector<link::TextColor> memoColors, dataColors;
  std::vector<int> gauges;
  std::string version, file, sum;
  bool red = false, enabled = false, online = false, closed = false;
  int gaugeMax = 0;
};

inline cli::UpgradeCommandOptions Online(const std::filesystem::path& file, int length = 32) {
  cli::UpgradeCommandOptions o;
  o.file = file.string();
  o.length = length;
  return o;
}
inline cli::UpgradeCommandOptions BootloaderVersion() {
  cli::UpgradeCommandOptions o;
  o.action = cli::UpgradeCommandOptions::Action::BootloaderVersion;
  return o;
}

// The process id keeps parallel test processes apart; within one process the tag must differ
// between files in use together. The caller removes the file.
inline std::filesystem::path WriteHex(const TestImage& im, const std::string& tag) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavrin-upgrade-" + std::to_string(::getpid()) + "-" + tag + ".hex");
  EXPECT_TRUE(WriteFileAtomically(path, ToHex(im)));
  return path;
}

class UpgradeBench {
 public:
  // A shipped scenario by name, or a scenario's text.
  explicit UpgradeBench(const std::string& scenario) : dog_(120) {
    auto sim = std::make_unique<sim::SimBus>(loop.Time());
    // The tracing bus takes ownership below, so this plain pointer is good only until bus is
    // reset.
    sim_ = sim.get();
    // A line break tells a scenario's text from a name: "bridge-region" has none and is looked up.
    const std::string text = scenario.find('\n') == std::string::npos ? sim::testing::ScenarioText(scenario) : scenario;
    std::string error;
    loaded = sim::LoadScenario(*sim, text, &error);
    EXPECT_TRUE(loaded) << error;
    tracePath_ = std::filesystem::temp_directory_path() /
                 ("tavrin-upgrade-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()) + ".trace");
    // Process ids are reused, so a trace left behind by a killed run may carry this very name.
    std::filesystem::remove(tracePath_);
    trace_ = std::make_shared<TraceSink>(tracePath_.string(), [this] { return loop.MillisecondClock(); });
    bus = MakeTracingBus(std::move(sim), trace_);
  }
  ~UpgradeBench() {
    // Users go before what they use: the core holds the session, and the session holds the bus.
    // The file is removed last.
    core.reset();
    session.reset();
    bus.reset();
    trace_.reset();
    std::filesystem::remove(tracePath_);
  }

  // The core on a session of its own (as the form has the main window's).
  FwUpgrade& Core() {
    // Built at the first call and kept, so a test can change the pacing or the file box between
    // two actions.
    if (!core) {
      session.emplace(*bus, loop, sink, settings, link::OverrideSettings{}, false, "TouchBench");
      core.emplace(*session, view, settings, false);
      core->runBridgeUpgrade = [](std::string*) { return false; };
    }
    return *core;
  }

  struct Cli {
    int code = -1;
    std::string out, err;
  };
  Cli RunCli(cli::UpgradeCommandOptions o) {
    // Replaces whatever the caller set, so that a settings file of the machine running the test
    // cannot change the outcome.
    o.settings = "/nonexistent/TouchBenchPara.ini";
    std::ostringstream out, err;
    Cli r;
    r.code = cli::RunUpgradeCommand(o, *bus, loop, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  // The reports written so far.
  std::vector<Sent> Outs() {
    // The whole file is read again at each call, so the result covers the bench's life, not just
    // the last action.
    std::vector<Sent> r;
    for (auto& t : sim::testing::ReadTrace(tracePath_))
      if (t.out) r.push_back({t.ms, std::move(t.bytes)});
    return r;
  }

  // Needs a loaded scenario with at least one controller; with several, this is the container's
  // first.
  sim::VirtualController& Controller() { return *loaded->controllers.begin()->second; }
  sim::SimBus& Sim() { return *sim_; }

  // Declared first and so destroyed last: the members below, and the trace's clock, refer to it.
  VirtualEventLoop loop;
  std::optional<sim::LoadedScenario> loaded;
  std::unique_ptr<HidBus> bus;
  settings::SettingsStore settings{"/nonexistent/TouchBenchPara.ini", std::nullopt};
  link::RecordingSink sink;
  RecordingView view;
  std::optional<link::LinkSession> session;
  std::optional<FwUpgrade> core;

 private:
  // One counter for all benches of the process, so two benches alive in one test get different
  // trace files.
  static int& Serial() {
    static int n = 0;
    return n;
  }
  tavrin::testing::Watchdog dog_;
  sim::SimBus* sim_ = nullptr;
  std::filesystem::path tracePath_;
  std::shared_ptr<TraceSink> trace_;
};

// Whether the controller's flash holds the image over its records.
inline ::testing::AssertionResult FlashHolds(const sim::VirtualController& c, const TestImage& im) {
  const auto& flash = c.Flash();
  // Two half-open ranges, the application from 0 and the data range. An empty one is skipped, and
  // padding written beyond them is not compared.
  for (auto [from, to] : {std::pair{0u, im.appEnd}, std::pair{im.dfStart, im.dfEnd}}) {
    for (uint32_t a = from; a < to; ++a) {
      if (flash[a] != im.bytes[a]) {
        return ::testing::AssertionFailure() << "flash differs at 0x" << std::hex << a << ": " << int(flash[a])
                                             << " instead of " << int(im.bytes[a]);
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace tavrin::upgrade::testing
