// TouchBench's own capacitance viewer without its window, on the simulator and virtual time:
// the tables, the trace requests and their lengths, the 16-bit pairs, "Repeated Test", Stop in
// a frame, and a lost answer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "link/session.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "settings/settings_store.h"
#include "sim/scenario.h"
#include "tests/platform/clock_fixtures.h"
#include "touchbench/capview1/cdc1.h"

namespace tavrin::capview1 {
namespace {

TEST(CapView1Tables, ProtocolClassesKernelLimitsCodesAndPalette) {
  const struct {
    ProtocolVersion v;
    bool busy, setType, method;
  } versions[] = {
      {{1, 4, 0}, false, false, false}, {{1, 5, 0}, true, false, true},  {{1, 6, 0}, true, true, true},
      {{2, 0, 9}, false, false, false}, {{2, 1, 0}, false, false, true}, {{2, 2, 0}, true, false, true},
      {{2, 3, 0}, true, true, true},    {{3, 0, 0}, true, true, true},   {{4, 9, 0}, false, false, false},
  };
  for (const auto& c : versions) {
    EXPECT_EQ(BusyCheckProtocol(c.v), c.busy) << int(c.v.major) << "." << int(c.v.minor);
    EXPECT_EQ(SetTypeProtocol(c.v), c.setType) << int(c.v.major) << "." << int(c.v.minor);
    EXPECT_EQ(MethodChoiceProtocol(c.v), c.method) << int(c.v.major) << "." << int(c.v.minor);
  }
  EXPECT_EQ(LimitsFor(6).selected, kYDriven);  // 6 counts as 2
  EXPECT_TRUE(LimitsFor(6).bits11);
  EXPECT_FALSE(LimitsFor(7).bits11);             // 7 counts as 3
  EXPECT_EQ(LimitsFor(4).methods, (std::array<bool, 3>{false, true, true}));
  EXPECT_EQ(LimitsFor(5).selected, kXDriven);
  EXPECT_EQ(LimitsFor(1).methods, (std::array<bool, 3>{true, true, true}));
  EXPECT_FALSE(LimitsFor(1).bits11);
  EXPECT_EQ(DataTypeCode(kCdcBg, k11Bits), 3);
  EXPECT_EQ(DataTypeCode(kCdc, kNormal), 2);
  EXPECT_EQ(DataTypeCode(kCdc, k8Bits), 6);
  EXPECT_TRUE(SixteenBit(kNormal, 4));
  EXPECT_FALSE(SixteenBit(kNormal, 3));
  EXPECT_TRUE(SixteenBit(k11Bits, 1));
  EXPECT_EQ(RaisedSampleDelayItem(0, 4), 5);  // below the stable time: the item after it
  EXPECT_EQ(RaisedSampleDelayItem(7, 4), 7);
  EXPECT_EQ(RaisedSampleDelayItem(0, 17), 17);
  const auto p = Palette(0xFFFFFF, 0xFF00FF);
  EXPECT_EQ(p[0], 0xFFFFFFu);
  EXPECT_EQ(p[256], 0xFF00FFu);
  EXPECT_EQ(p[1], 0xFFFFFFu);    // 255 − 1·255/256 truncates to 255
  EXPECT_EQ(p[128], 0xFF80FFu);  // 255 − 128·255/256 = 255 − 127
  const auto rising = Palette(0x000000, 0x0000FF);
  EXPECT_EQ(rising[1], 0u);      // 0 − 1·(−255)/256 truncates toward zero
  EXPECT_EQ(rising[255], 0xFEu);
  EXPECT_EQ(PaletteIndex(4095, true), 255);
  EXPECT_EQ(PaletteIndex(4096, true), 256);
  EXPECT_EQ(PaletteIndex(-3, false), 0);
}

class Bench {
 public:
  explicit Bench(const std::string& scenario, const std::string& extra = "") {
    auto sim = std::make_unique<sim::SimBus>(loop.Time());
    simBus = sim.get();
    auto file = sim::ResolveScenario(scenario);
    std::string error;
    loaded = sim::LoadScenario(*sim, (file ? ReadWholeFile(*file).value_or("") : "") + extra, &error);
    EXPECT_TRUE(loaded) << error;
    path = std::filesystem::temp_directory_path() /
           ("tavrin-cdc1-" + std::to_string(::getpid()) + "-" + std::to_string(++Serial()) + ".trace");
    std::filesystem::remove(path);
    trace = std::make_shared<TraceSink>(path.string(), [this] { return loop.MillisecondClock(); });
    bus = MakeTracingBus(std::move(sim), trace);
    session.emplace(*bus, loop, sink, settings, link::OverrideSettings{}, true, "  Tavrin TouchBench  v1.2.3.4");
  }
  ~Bench() {
    if (engine) engine->RequestStop();
    if (session) session->Flags().CapViewActive = false;
    if (watch) loop.RemoveTimer(watch);
    session.reset();
    bus.reset();
    std::filesystem::remove(path);
  }
  static int& Serial() {
    static int n = 0;
    return n;
  }
  // Connects, shows the viewer and starts it.
  bool Open() {
    if (session->Connect() != link::LinkSession::Outcome::Connected) return false;
    const auto info = session->Info().Snapshot();
    engine = std::make_unique<Engine>(session->Link(), info.channelsX, info.channelsY);
    refresher = std::make_unique<Refresher>(*this);
    session->capView = refresher.get();
    engine->startLink = [this] { return session->StartLink(false); };
    engine->onFailure = [this](const std::string& t, bool) { failures.push_back(t); };
    engine->onStopped = [this] { ++stops; };
    engine->onFrame = [this] { ++frames; };
    watch = loop.AddTimer(100, [this] { engine->Watch(); });
    if (!engine->EnterTestMode()) return false;
    session->Flags().CapViewActive = true;
    return engine->Show(5);
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) {
      const size_t at = line.find(" OUT 03 ");
      if (at == std::string::npos) continue;
      std::string bytes = line.substr(at + 8);
      // Up to the last non-zero byte.
      while (bytes.size() >= 3 && bytes.substr(bytes.size() - 3) == " 00") bytes.resize(bytes.size() - 3);
      out.push_back(bytes);
    }
    return out;
  }
  int Count(const std::string& prefix) {
    int n = 0;
    for (const auto& s : Sent()) n += s.rfind(prefix, 0) == 0;
    return n;
  }

  struct Refresher final : link::ReportDecoders {
    explicit Refresher(Bench& b) : bench(b) {}
    void RefreshCapView() override {
      bench.engine->Refresh(bench.session->Link().Input());
      if (bench.afterRefresh) bench.afterRefresh();
    }
    Bench& bench;
  };

  VirtualEventLoop loop;
  settings::DefaultLiveSettings settings;
  link::RecordingSink sink;
  std::optional<sim::LoadedScenario> loaded;
  sim::SimBus* simBus = nullptr;
  std::filesystem::path path;
  std::shared_ptr<TraceSink> trace;
  std::unique_ptr<HidBus> bus;
  std::optional<link::LinkSession> session;
  std::unique_ptr<Engine> engine;
  std::unique_ptr<Refresher> refresher;
  TimerId watch = 0;
  std::vector<std::string> failures;
  int stops = 0, frames = 0;
  std::function<void()> afterRefresh;  // after each answer (on the loop thread)
};

TEST(CapView1Flow, TraceRequestsTheirLengthsAndOneCycleWithoutRepeat) {
  ::tavrin::testing::Watchdog dog(60);
  Bench b("usb-v1-40x");
  ASSERT_TRUE(b.Open());
  EXPECT_EQ(b.engine->Protocol().minor, 6);
  EXPECT_EQ(b.engine->Kernel(), 1);
  Choice c;
  c.repeated = false;
  ASSERT_TRUE(b.engine->Start(c));
  b.loop.PumpUntil([&] { return b.stops > 0 || !b.failures.empty(); }, 5000);
  ASSERT_EQ(b.stops, 1);
  EXPECT_TRUE(b.failures.empty());
  const auto sent = b.Sent();
  // The set-type scan start, the busy check and a first request of 32 (40 + 2, cut to 32).
  auto at = [&](const std::string& s) { return std::find(sent.begin(), sent.end(), s) - sent.begin(); };
  const auto scan = at("A3 04 00 F3 00 00 E0"), busy = at("A3 01 01 80"), first = at("A3 01 20 E0");
  ASSERT_LT(first, long(sent.size()));
  EXPECT_LT(scan, busy);
  EXPECT_LT(busy, first);
  // 32 bytes from channel 0 carry channels 0..29: the rest of the line is 40 + 2 − 29 = 13.
  EXPECT_EQ(sent[size_t(first + 1)], "A3 01 0D E0");
  EXPECT_EQ(sent[size_t(first + 2)], "A3 01 1A E1");  // the Y line: 24 + 2
  // One X and one Y line, then the stop sequence and nothing more asked for.
  EXPECT_EQ(b.Count("A3 01 20 E0") + b.Count("A3 01 0D E0"), 2);
  EXPECT_EQ(b.engine->TraceCycles(), 1);
  EXPECT_EQ(sent.back(), "F1");  // "Engineer_Mode_Disabled" ends it (USB: no test-mode report)
  EXPECT_FALSE(b.engine->Running());
  for (int ch = 0; ch < 40; ++ch) EXPECT_NE(b.engine->Trace(false)[size_t(ch)], 128) << ch;
}

TEST(CapView1Flow, SixteenBitPairsAndStopDuringAFrame) {
  ::tavrin::testing::Watchdog dog(60);
  Bench b("bridge-v1");
  ASSERT_TRUE(b.Open());
  EXPECT_EQ(b.engine->Kernel(), 4);
  Choice c;
  c.method = kYDriven;
  c.format = k11Bits;
  c.type = kCdc;
  // Stop at the fifth answer of the second frame: the frame is still read to its end. Set before
  // Start: the refreshes that answer Start's first request run inside Start's own wait, and how
  // far they get before Start returns depends on how the reader's calls meet its passes.
  int answers = 0, requestsAtStop = -1;
  bool stoppingSeen = false;
  b.afterRefresh = [&] {
    if (b.frames == 1 && b.engine->Running() && ++answers == 5) {
      b.engine->StopPressed();
      requestsAtStop = b.Count("A3 01");
    }
    stoppingSeen = stoppingSeen || b.engine->Stopping();  // the caption stays "Stop"
  };
  ASSERT_TRUE(b.engine->Start(c));
  EXPECT_TRUE(b.engine->Sixteen());
  b.loop.PumpUntil([&] { return b.stops > 0; }, 20000);
  // The scan starts with code 4 ("CDC", "11bits"), once a frame; bridge requests ask for 32 bytes.
  EXPECT_EQ(b.Count("A3 04 00 F3 04 00 E2"), 2);
  EXPECT_GE(b.Count("A3 01 20 E2"), 1);
  EXPECT_TRUE(stoppingSeen);
  EXPECT_EQ(b.stops, 1);
  EXPECT_EQ(b.frames, 2);  // the frame in progress was read to its end
  EXPECT_GT(b.Count("A3 01"), requestsAtStop);
  EXPECT_FALSE(b.engine->Stopping());
  // The controller's 16-bit values: "CDC" keeps three bits of the high byte.
  EXPECT_NEAR(b.engine->Node(1, 1), 300, 2);  // the baseline, ±2 of noise
  EXPECT_NEAR(b.engine->Node(11, 7), 400, 2);  // the finger

  // A pair lo 0x34 hi 0xFA: 564 with "CDC", 64052 with "CDC - BG".
  link::Report r{};
  r[1] = 0xA3;
  r[2] = 0xE2;
  r[3] = 4;
  r[4] = 0x00;  // line 0
  r[5] = 0x00;  // node 0
  r[6] = 0x34;
  r[7] = 0xFA;
  b.engine->RequestStop();  // nothing is sent from here on
  b.engine->Refresh(r);
  EXPECT_EQ(b.engine->Node(1, 1), 564);
}

TEST(CapView1Flow, APairWithTheWholeHighByteForBackgroundData) {
  ::tavrin::testing::Watchdog dog(60);
  Bench b("bridge-v1");
  ASSERT_TRUE(b.Open());
  Choice c;
  c.method = kYDriven;
  c.format = k11Bits;
  c.type = kCdcBg;
  c.repeated = false;
  ASSERT_TRUE(b.engine->Start(c));
  EXPECT_EQ(b.Count("A3 04 00 F3 03 00 E2"), 1);  // "CDC - BG" and "11bits": code 3
  b.loop.PumpUntil([&] { return b.stops > 0; }, 20000);
  EXPECT_EQ(b.frames, 1);  // one frame without "Repeated Test"
  link::Report r{};
  r[1] = 0xA3;
  r[2] = 0xE2;
  r[3] = 4;
  r[6] = 0x34;
  r[7] = 0xFA;
  b.engine->RequestStop();
  b.engine->Refresh(r);
  EXPECT_EQ(b.engine->Node(1, 1), 64052);
}

TEST(CapView1Flow, ALostAnswerIsAskedForAgainAndAtLastFails) {
  ::tavrin::testing::Watchdog dog(60);
  {
    Bench b("usb-v1-40x");
    ASSERT_TRUE(b.Open());
    Choice c;
    c.repeated = false;
    // The answer to the Y line's request is lost once.
    b.engine->onTraceLine = [&](bool y) {
      if (!y && b.engine->Running()) b.simBus->Find("tp-usb")->DropNextAnswers(1);
    };
    ASSERT_TRUE(b.engine->Start(c));
    b.loop.PumpUntil([&] { return b.stops > 0 || !b.failures.empty(); }, 10000);
    EXPECT_EQ(b.stops, 1);
    EXPECT_TRUE(b.failures.empty());
    EXPECT_EQ(b.engine->Resends(), 1);
  }
  {
    Bench b("usb-v1-40x");
    ASSERT_TRUE(b.Open());
    Choice c;
    b.engine->onTraceLine = [&](bool y) {
      if (!y && b.engine->Running()) b.simBus->Find("tp-usb")->DropNextAnswers(100);
    };
    ASSERT_TRUE(b.engine->Start(c));
    b.loop.PumpUntil([&] { return !b.failures.empty(); }, 10000);
    ASSERT_EQ(b.failures.size(), 1u);
    EXPECT_EQ(b.failures[0], "Send Command Failed !!");
    EXPECT_EQ(b.engine->Resends(), 3);
    EXPECT_FALSE(b.engine->Running());
  }
}

}  // namespace
}  // namespace tavrin::capview1
