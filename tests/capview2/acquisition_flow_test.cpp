// The acquisition against the in-process simulator on virtual time: the exact reports of a
// session, each failure with its text, the frames each loop delivers, frame time, Stop, unplug.

#include <gtest/gtest.h>

#include <cstring>

#include "capview2/record_reader.h"
#include "tests/capview2/cdc_fixture.h"

namespace tavrin::capview2::testing {
namespace {

// The reports expected from byte 1 on, where the bytes a step does not list keep the values of
// the report before (the output buffer is zeroed at Connect and at Start).
class Expected {
 public:
  void Zero() { buffer_.fill(0); }
  void Add(std::initializer_list<uint8_t> bytes) {
    size_t i = 0;
    for (uint8_t b : bytes) buffer_[i++] = b;
    reports_.emplace_back(buffer_.begin(), buffer_.end());
  }
  const std::vector<std::vector<uint8_t>>& Reports() const { return reports_; }

 private:
  std::array<uint8_t, 64> buffer_{};
  std::vector<std::vector<uint8_t>> reports_;
};

std::string Hex(const std::vector<uint8_t>& b) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size(); ++i) {
    std::snprintf(t, sizeof t, "%02X ", b[i]);
    s += t;
  }
  return s;
}

void ExpectReports(CdcBench& bench, const Expected& e) {
  const auto outs = bench.Outs();
  ASSERT_EQ(outs.size(), e.Reports().size());
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::vector<uint8_t> got(outs[i].bytes.begin(), outs[i].bytes.begin() + 64);
    EXPECT_EQ(Hex(got), Hex(e.Reports()[i])) << "report " << i << " at " << outs[i].ms << " ms";
  }
}

TEST(CdcTrace, UsbConnectStartOneFrameStop) {
  CdcBench bench("usb");  // family 6, protocol 2.8.2, 28 × 20
  ASSERT_TRUE(bench.session->Connect(true));
  EXPECT_EQ(bench.Take(1, Item(2)), "");
  Expected e;
  auto startup = [&] {
    e.Add({0xF1, 0x00, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xF1, 0x01, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xF2, 0x01, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xA3, 0x01, 0x03, 0x42});
    e.Add({0xA3, 0x01, 0x05, 0x61, 0x00});
    e.Add({0xA3, 0x01, 0x04, 0x43, 0x00, 0x00});
    e.Add({0xA3, 0x02, 0x00, 0xF4, 0x51, 0x00});
    e.Add({0xA3, 0x01, 0x01, 0xC0, 0x00, 0x00});
  };
  auto stop = [&] {  // 2.8.2 on USB: the busy check after each test-mode switch
    e.Add({0xA3, 0x02, 0x00, 0xF2, 0x00});
    e.Add({0xA3, 0x01, 0x01, 0x80, 0x00});
    e.Add({0xA3, 0x02, 0x00, 0xF1, 0x00});
    e.Add({0xF1, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xF2, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xA3, 0x01, 0x01, 0x80, 0x00});
  };
  startup();
  e.Add({0xA3, 0x01, 0x0E, 0x20});
  stop();
  e.Zero();
  startup();
  e.Add({0xA3, 0x02, 0x00, 0xF2, 0x01});
  e.Add({0xA3, 0x04, 0x00, 0xF3, 0x02, 0x00, 0xE6});
  e.Add({0xA3, 0x01, 0x3C, 0xE6});
  stop();
  ExpectReports(bench, e);
  // The frame: 50 + x + 5·y (0-based channels) ± 2, the first (odd) frame taking +2.
  const Matrix& f = bench.frames.at(0);
  for (int x = 1; x <= 28; ++x)
    for (int y = 1; y <= 20; ++y) ASSERT_EQ(At(f, x, y), 50 + (x - 1) + 5 * (y - 1) + 2) << x << "," << y;
}

TEST(CdcTrace, BridgeConnectStartOneFrameStop) {
  CdcBench bench("bridge-f4");  // family 4, protocol 1.6.0, 16 × 12, chunks through the bridge
  ASSERT_TRUE(bench.session->Connect(false));
  EXPECT_EQ(bench.Take(1, Item(1)), "");
  Expected e;
  auto startup = [&](bool busy) {
    e.Add({0xF1, 0x00, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xF1, 0x01, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xF2, 0x01, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xA2, 0x02, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xA2, 0x0F, 0x00, 0x00, 0x00});
    e.Add({0xA1, 0x0E, 0x00, 0x4A, 0x01, 0x00});
    e.Add({0xA1, 0x0B, 0x00, 0x04, 0x00, 0x00});
    if (busy) e.Add({0xA3, 0x01, 0x01, 0x80, 0x00});  // the protocol is known from Connect on
    e.Add({0xA1, 0x01, 0x82, 0x09, 0x10, 0x00, 0x00});
    e.Add({0xA3, 0x01, 0x04, 0x40, 0x00, 0x00, 0x00});
    e.Add({0xA3, 0x01, 0x03, 0x42});
    e.Add({0xA3, 0x01, 0x05, 0x61, 0x00});
    e.Add({0xA1, 0x06, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xA3, 0x01, 0x04, 0x43, 0x00, 0x00});
    e.Add({0xA3, 0x02, 0x00, 0xF4, 0x51, 0x00});
    e.Add({0xA3, 0x01, 0x01, 0xC0, 0x00, 0x00});
  };
  auto stop = [&] {
    e.Add({0xA3, 0x02, 0x00, 0xF2, 0x00});
    e.Add({0xA3, 0x02, 0x00, 0xF1, 0x00});
    e.Add({0xA1, 0x05, 0x00, 0x00, 0x00});
    e.Add({0xF1, 0x00, 0x00, 0x00, 0x00});
    e.Add({0xF2, 0x00, 0x00, 0x00, 0x00});
  };
  startup(false);
  e.Add({0xA3, 0x01, 0x0E, 0x20});
  stop();
  e.Zero();
  startup(true);
  e.Add({0xA3, 0x02, 0x00, 0xF2, 0x01});
  e.Add({0xA3, 0x04, 0x00, 0xF3, 0x06, 0x00, 0xE7});  // item 1 of family 4: columns
  e.Add({0xA3, 0x01, 0x01, 0x80, 0x00});
  // 192 bytes: 30 per chunk, the follow-ups read on without repeating the command.
  e.Add({0xA3, 0x01, 0x20, 0xE7, 0x00});
  for (int i = 0; i < 5; ++i) e.Add({0xA3, 0x00, 0x20, 0xE7});
  e.Add({0xA3, 0x00, 0x0E, 0xE7});
  stop();
  ExpectReports(bench, e);
  const Matrix& f = bench.frames.at(0);
  for (int x = 1; x <= 16; ++x)
    for (int y = 1; y <= 12; ++y) ASSERT_EQ(At(f, x, y), 60 + 2 * (x - 1) + 4 * (y - 1) + 1) << x << "," << y;
}

std::string Failure(CdcBench& bench, bool usb) {
  if (!bench.session->Connect(usb)) return bench.session->ErrorMessage();
  return bench.Take(1, Item(1));
}

TEST(CdcFailures, EachFaultShowsItsText) {
  const std::string bridge170 = R"(; bridge 1.7.0
[bridge:main]
pid = 3
firmware = 1.7.0.0
[controller:tp]
attach = main@0x82
protocol = 1.6.0
kernel_index = 4
)";
  std::string notAp = sim::testing::ScenarioText("usb");
  notAp.replace(notAp.find("protocol = 2.8.2"), 16, "protocol = 2.8.2\nmode = bl");
  struct Case {
    std::string scenario;
    bool usb;
    std::string text;
  } cases[] = {
      {bridge170, false, "Bridge Version is V 1.7.0.0 !!\r\n AP only support V 1.6.1.X above!!"},
      {"tddi-bridge-2.4.1", false, "Bridge Version is V 2.4.1.0 !!\r\n AP only support V 2.4.2.X above!!"},
      {sim::testing::ScenarioText("bridge-f4") + "[fault:lost]\nkind = drop_answer\ndevice = main\nat_ms = 0\n", false,
       "Received Wrong Data !!"},
      {sim::testing::ScenarioText("usb") + "[fault:i2c]\nkind = i2c_error\ndevice = tp\nat_ms = 0\ncount = 50\n", true,
       "Received Wrong Data !!"},  // on USB a refused transfer is simply not answered
      {sim::testing::ScenarioText("bridge-f4") + "[fault:i2c]\nkind = i2c_error\ndevice = tp\nat_ms = 1000\ncount = 50\n",
       false, "I2C Interface Failed !!"},
      {notAp, true, "Only AP Mode Support CDC Function !!"},
  };
  for (const Case& c : cases) {
    CdcBench bench(c.scenario);
    EXPECT_EQ(Failure(bench, c.usb), c.text) << c.scenario.substr(0, 40);
    EXPECT_FALSE(bench.acquisition->Running());
  }
  // The TDDI bridge at 2.4.2 passes.
  CdcBench tddi("tddi-bridge");
  EXPECT_TRUE(tddi.session->Connect(false));
}

TEST(CdcFailures, AControllerThatStaysBusyIsAskedExactly500Times) {
  CdcBench bench("busy-forever");
  EXPECT_FALSE(bench.session->Connect(true));
  EXPECT_EQ(bench.session->ErrorMessage(), "System Busy Timeout !!");
  // Connect's own busy check gives up after 500 asks, before the capability query; the stop
  // sequence that follows asks again, but the first failure is the one kept.
  int before = 0;
  for (auto& t : bench.Outs()) {
    if (t.bytes[0] == 0xA3 && (t.bytes[3] == 0x25 || t.bytes[3] == 0xF2)) break;
    if (t.bytes[0] == 0xA3 && t.bytes[3] == 0x80) ++before;
  }
  EXPECT_EQ(before, 500);
  EXPECT_EQ(bench.CountOuts({0xA3, 0x01, 0x04, 0x25}), 0);
}

TEST(CdcSession, TheSecondAddressAnswersWithoutAMessage) {
  CdcBench bench("bridge-0xba");
  EXPECT_TRUE(bench.session->Connect(false)) << bench.session->ErrorMessage();
  EXPECT_EQ(bench.session->ErrorCode(), err::kNone);
  EXPECT_EQ(bench.CountOuts({0xA1, 0x01, 0xBA}), 1);
}

// Each loop delivers the signal the scenario describes.
TEST(CdcLoops, EachLoopDeliversTheScenarioFrames) {
  struct Case {
    const char* scenario;
    bool usb;
    int item;
    FrameLoop loop;
  } cases[] = {
      {"usb", true, 2, FrameLoop::Streamed},
      {"usb-f10-self", true, 2, FrameLoop::MutualSelfUsb},
      {"usb-f13", true, 1, FrameLoop::Family13Usb},
      {"usb-f13", true, 3, FrameLoop::MutualSelfUsb},
      {"bridge-f13", false, 1, FrameLoop::Family13I2C},
      {"bridge-f13", false, 4, FrameLoop::MutualSelfI2C},
      {"bridge-f4", false, 2, FrameLoop::Chunked},
  };
  for (const Case& c : cases) {
    CdcBench bench(c.scenario);
    ASSERT_TRUE(bench.session->Connect(c.usb)) << c.scenario;
    EXPECT_EQ(bench.Take(4, Item(c.item)), "") << c.scenario;
    EXPECT_EQ(bench.acquisition->Loop(), c.loop) << c.scenario;
    ASSERT_EQ(bench.frames.size(), 4u) << c.scenario;
    const sim::FrameEngine& engine = *bench.Controller().Frames();
    const auto& info = bench.session->Info();
    // Frame k (counted by the controller since test mode went on) at every node.
    for (int k = 1; k <= 4; ++k) {
      int wrong = 0;
      for (int x = 1; x <= info.xChannels; ++x)
        for (int y = 1; y <= info.yChannels; ++y) wrong += At(bench.frames[size_t(k - 1)], x, y) != engine.Node(k, x, y);
      EXPECT_EQ(wrong, 0) << c.scenario << " item " << c.item << " frame " << k;
    }
    if (bench.acquisition->Shape().selfPass) {
      EXPECT_EQ(bench.selfX[3][1], engine.Self(4, false, 1)) << c.scenario;
    }
    // Keys: inside the frame (family 13 item 1) or fetched after it, at (k, Y + 1).
    if (info.keyCount && (info.KeysInFrame ? c.item == 1 : true)) {
      for (int k = 1; k <= info.keyCount; ++k)
        EXPECT_EQ(At(bench.frames[3], k, info.yChannels + 1), engine.Key(4, k)) << c.scenario << " key " << k;
    }
  }
}

TEST(CdcLoops, FrameTimeIsTheFixedWaitsPlusTransferTime) {
  // Streamed USB, 28 × 20 bytes: data mode 8 + 8 ms, then 10 reports one per ms from 1 ms after
  // the request.
  CdcBench bench("usb");
  ASSERT_TRUE(bench.session->Connect(true));
  bench.Take(3, Item(2));
  const int waits = 16, transfer = (28 * 20 + 57) / 58;
  for (int32_t t : bench.times) {
    EXPECT_GE(t, waits + transfer);
    EXPECT_LE(t, waits + transfer + 1);
  }
}

TEST(CdcLoops, StopDuringTheFirstFrameEndsWithoutIt) {
  CdcBench bench("usb");
  ASSERT_TRUE(bench.session->Connect(true));
  // Stop pressed 10 ms into the first frame: the frame it cut is neither shown nor counted.
  int64_t started = -1;
  bench.acquisition->onStarted = [&] { started = bench.loop.MillisecondClock(); };
  const TimerId timer = bench.loop.AddTimer(1, [&] {
    if (started >= 0 && bench.loop.MillisecondClock() >= started + 10) bench.acquisition->Stop();
  });
  EXPECT_EQ(bench.acquisition->Start(Item(2)), "");
  bench.loop.RemoveTimer(timer);
  EXPECT_EQ(bench.acquisition->Frames(), 0);
  EXPECT_EQ(bench.CountOuts({0xA3, 0x02, 0x00, 0xF2, 0x00}), 2);  // Connect's stop sequence and this one
}

// The widest panel (127 × 127 of 16 bits, 557 reports a frame): Stop while the second frame
// streams ends the run with the first frame shown and recorded, and nothing of the cut one.
TEST(CdcLoops, StopDuringAStreamedFrameNeitherShowsNorRecordsWhatArrived) {
  CdcBench bench("usb-128");
  ASSERT_TRUE(bench.session->Connect(true));
  const auto folder = std::filesystem::temp_directory_path() / ("tavrin-cut-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  bench.acquisition->onStarted = [&] { EXPECT_FALSE(bench.acquisition->StartRecording(folder, std::tm{}, "t")); };
  const TimerId timer = bench.loop.AddTimer(1, [&] {
    const int stored = bench.session->Assembly().StoredValues();
    if (bench.frames.size() == 1 && stored > 1000 && stored < 127 * 127) bench.acquisition->Stop();
  });
  AcquisitionChoice choice = Item(4);
  choice.sensingText = "16 Bit CDC";
  bench.Take(5, choice);
  bench.loop.RemoveTimer(timer);
  EXPECT_EQ(bench.frames.size(), 1u);
  EXPECT_EQ(bench.acquisition->Frames(), 1);
  std::vector<std::filesystem::path> records;
  for (const auto& e : std::filesystem::directory_iterator(folder)) records.push_back(e.path());
  ASSERT_EQ(records.size(), 1u);
  const auto file = RecordFile::Open(records[0]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->FrameCount(), 1);
  std::filesystem::remove_all(folder);
}

TEST(CdcLoops, ALostReportLeavesAPartialFrameAndTheNextFrameIsWhole) {
  // The last report of the second frame is lost: the frame waits out its time-out and keeps the
  // first frame's values there; the third frame is whole again.
  CdcBench bench("usb");
  ASSERT_TRUE(bench.session->Connect(true));
  bench.onFrame = [&](int no) {
    // The second frame: data mode 16 ms, then one report per ms from 1 ms after the request.
    if (no == 1)
      bench.Sim().ScheduleAfter(16 + 10, [&] { bench.Sim().FindLocked("tp-usb")->DropNextAnswers(1); });
  };
  bench.Take(3, Item(2));
  ASSERT_EQ(bench.frames.size(), 3u);
  const sim::FrameEngine& engine = *bench.Controller().Frames();
  int fromFirst = 0, fromSecond = 0;
  for (int x = 1; x <= 28; ++x)
    for (int y = 1; y <= 20; ++y) {
      fromFirst += At(bench.frames[1], x, y) == engine.Node(1, x, y) && engine.Node(1, x, y) != engine.Node(2, x, y);
      fromSecond += At(bench.frames[1], x, y) == engine.Node(2, x, y);
      ASSERT_EQ(At(bench.frames[2], x, y), engine.Node(3, x, y));
    }
  EXPECT_EQ(fromFirst, 560 - 9 * 58);
  EXPECT_EQ(fromSecond, 9 * 58);
  // The streamed frame's time-out: (560 / 58) × 120 + 120 ms after the request.
  EXPECT_EQ(bench.times[1], 16 + 9 * 120 + 120);
}

// The streamed frame's limit counts values whatever their width: a 20 × 14 frame of 16-bit
// values whose reports stop coming waits (280 / 58) × 120 + 120 = 600 ms (not the 1200 ms its
// bytes would give), and Stop ends that wait at once.
TEST(CdcLoops, AFrameWhoseReportsAreLostWaitsThePartsLimitAndStopEndsItAtOnce) {
  std::string text = sim::testing::ScenarioText("usb-f10-self");
  for (const char* line : {"keys = 3\n", "keys = 40,45,50\n"}) text.erase(text.find(line), std::strlen(line));
  for (bool stop : {false, true}) {
    CdcBench bench(text);
    ASSERT_TRUE(bench.session->Connect(true));
    int64_t started = -1;
    bench.acquisition->onStarted = [&] {
      started = bench.loop.MillisecondClock();
      // Data mode 16 ms, then reports from 1 ms after the request: lose all but the first few.
      bench.Sim().ScheduleAfter(16 + 4, [&] { bench.Sim().FindLocked("tp-usb")->DropNextAnswers(1000000); });
    };
    int64_t stoppedAt = -1;
    const TimerId t = bench.loop.AddTimer(1, [&] {
      if (stop && started >= 0 && stoppedAt < 0 && bench.loop.MillisecondClock() >= started + 16 + 200) {
        stoppedAt = bench.loop.MillisecondClock();
        bench.acquisition->Stop();
      }
    });
    bench.Take(1, Item(1, 0));
    bench.loop.RemoveTimer(t);
    EXPECT_TRUE(bench.acquisition->Shape().wide);
    if (stop) {
      // The frame Stop cut is not shown.
      EXPECT_EQ(bench.frames.size(), 0u);
    } else {
      ASSERT_EQ(bench.frames.size(), 1u);
      EXPECT_EQ(bench.times[0], 16 + 600);
      EXPECT_FALSE(bench.acquisition->FrameWhole());
    }
  }
}

// A panel answer beyond what the frame store holds is read as 127 channels: no write outside the
// store, and the statistics stay within the data's range.
TEST(CdcSession, PanelAnswersOfMoreThan127ChannelsAreClamped) {
  for (int channels : {128, 200, 255}) {
    std::string text = sim::testing::ScenarioText("usb");
    text.replace(text.find("channels_x = 28"), 15, "channels_x = " + std::to_string(channels));
    text.replace(text.find("channels_y = 20"), 15, "channels_y = " + std::to_string(channels));
    CdcBench bench(text);
    ASSERT_TRUE(bench.session->Connect(true)) << channels;
    EXPECT_EQ(bench.session->Info().xChannels, 127);
    EXPECT_EQ(bench.session->Info().reportedX, channels);
    EXPECT_TRUE(bench.session->Info().PanelClamped());
    double maximum = -1;
    bench.acquisition->onFrame = [&](int, const FrameStatistics& s) {
      maximum = s.maximum;
      bench.acquisition->Stop();
    };
    bench.acquisition->Start(Item(2));
    EXPECT_EQ(bench.acquisition->Shape().x, 127);
    EXPECT_GE(maximum, 0) << channels;
    EXPECT_LE(maximum, 255) << channels;  // 8-bit data
  }
}

// A panel wider than the store (130 channels): each of its first 127 columns in its place, the
// rest read past, on the streamed USB loop, the chunked I2C loop and the bridge's kernel-7/8
// capture; the frames are whole.
TEST(CdcLoops, APanelWiderThan127IsReadColumnByColumnAsItIs) {
  struct Case {
    const char* scenario;
    const char* from;
    bool usb;
    int item;
    bool capture;  // 16-bit values the bridge captures: baseline 1000, slopes 10 and 100
  } cases[] = {
      {"usb", "channels_x = 28", true, 2, false},
      {"bridge-f4", "channels_x = ", false, 2, false},
      {"bridge-k7", "channels_x = 4", false, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::string text = sim::testing::ScenarioText(c.scenario);
    const size_t at = text.find(c.from);
    ASSERT_NE(at, std::string::npos);
    text.replace(at, text.find('\n', at) - at, "channels_x = 130");
    CdcBench bench(text);
    ASSERT_TRUE(bench.session->Connect(c.usb)) << bench.session->ErrorMessage();
    EXPECT_EQ(bench.Take(2, Item(c.item)), "");
    ASSERT_EQ(bench.frames.size(), 2u);
    EXPECT_TRUE(bench.acquisition->FrameWhole());
    const sim::FrameEngine& engine = *bench.Controller().Frames();
    const int Y = bench.session->Info().yChannels;
    int wrong = 0;
    for (int x = 1; x <= 127; ++x)
      for (int y = 1; y <= Y; ++y) {
        const int32_t expected = c.capture ? 1000 + 10 * (x - 1) + 100 * (y - 1) : engine.Node(2, x, y);
        wrong += At(bench.frames[1], x, y) != expected;
      }
    EXPECT_EQ(wrong, 0);
  }
}

// Recording needs this run's panel: before the loop is chosen there is none to write.
TEST(CdcRecord, NoRecordingBeforeTheRunHasItsPanel) {
  CdcBench bench("bridge");
  ASSERT_TRUE(bench.session->Connect(false));
  const std::tm when{};
  EXPECT_EQ(bench.acquisition->StartRecording(std::filesystem::temp_directory_path(), when, "t"),
            std::string(kRecordNotRunning));
  std::optional<std::string> during;
  bench.acquisition->onStarted = [&] {
    // Inside the run, once the loop is chosen, the recorder opens (into a folder that does not
    // take files, so nothing is left behind).
    during = bench.acquisition->StartRecording("/proc/tavrin-none", when, "t");
  };
  bench.Take(1, Item(2));
  ASSERT_TRUE(during.has_value());
  EXPECT_NE(*during, kRecordNotRunning);
}

TEST(CdcSession, UnplugDuringAcquisitionEndsNotConnected) {
  CdcBench bench(sim::testing::ScenarioText("usb") + "[fault:gone]\nkind = unplug\ndevice = tp-usb\nat_ms = 1500\n");
  ASSERT_TRUE(bench.session->Connect(true));
  const std::string text = bench.Take(1000, Item(2));
  EXPECT_FALSE(text.empty());
  EXPECT_FALSE(bench.session->StillAttached());
  bench.session->Disconnect();
  EXPECT_FALSE(bench.session->Connected());
  EXPECT_FALSE(bench.acquisition->Running());
}

// A bridge unplugged and plugged in again between two connects knows no I2C address yet: the
// second connect starts from a clean state, as the first did, and finds the controller.
TEST(CdcSession, ABridgePluggedInAgainConnectsAgain) {
  CdcBench bench("bridge");
  ASSERT_TRUE(bench.session->Connect(false)) << bench.session->ErrorMessage();
  bench.session->Disconnect();
  bench.Sim().ScheduleAfter(1, [&] {
    auto d = bench.Sim().FindLocked("main");
    ASSERT_TRUE(d);
    bench.Sim().Replace(*d, d->Replugged(), 50);
  });
  bench.loop.PumpWait(200);
  EXPECT_TRUE(bench.session->Connect(false)) << bench.session->ErrorMessage();
  EXPECT_EQ(bench.session->ErrorMessage(), "");
}

}  // namespace
}  // namespace tavrin::capview2::testing
