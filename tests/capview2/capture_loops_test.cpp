// The bridge's captures (kernel classes 7 and 8, and over I2C with its size rule), the
// row-by-row loop, trace loading and micro short, the node mapping, and the register dump.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>

#include "capview2/mapping_file.h"
#include "capview2/record_reader.h"
#include "capview2/register_dump.h"
#include "cli/cdc_command.h"
#include "tests/capview2/cdc_fixture.h"

namespace tavrin::capview2::testing {
namespace {
namespace fs = std::filesystem;

fs::path Temp(const std::string& tag) {
  const auto d = fs::temp_directory_path() / ("tavrin-cdc-loops-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

// Reports written whose bytes 1 and 2 are these.
int Count(CdcBench& b, uint8_t b1, uint8_t b2) { return b.CountOuts({b1, b2}); }

TEST(CdcCapture78, FramesAreThe16BitCaptureAndTheMappingRearrangesThem) {
  const fs::path dir = Temp("k7");
  // 4 × 3 panel; the mapping shows each row reversed.
  const fs::path mapping = dir / "reverse.csv";
  ASSERT_TRUE(WriteFileAtomically(mapping,
                                  "Original_X,4\r\nOriginal_Y,3\r\nMapping_X,4\r\nMapping_Y,3\r\n3,2,1,0\r\n7,6,5,4\r\n11,10,9,8\r\n"));
  auto capture = [&](const std::string& tag, std::optional<fs::path> map) {
    CdcBench bench("bridge-k7");
    cli::CdcCaptureOptions o;
    o.type = 2;
    o.frames = 3;
    o.recordDir = dir / tag;
    o.mapping = map;
    o.settings = "/nonexistent/TouchBenchPara.ini";
    std::ostringstream out, err;
    EXPECT_EQ(cli::RunCdcCapture(o, *bench.bus, bench.loop, out, err), 0) << out.str() << err.str();
    // The capture was set up and asked for once per frame; [A7 00 …] at the end.
    EXPECT_EQ(Count(bench, 0xA7, 0xF3), 1);
    EXPECT_EQ(Count(bench, 0xA7, 0xE2), 3);
    EXPECT_EQ(Count(bench, 0xA7, 0x00), 2);
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir / tag)) files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    return RecordFile::Open(files.at(0));
  };
  const auto plain = capture("plain", std::nullopt);
  const auto mapped = capture("mapped", mapping);
  ASSERT_TRUE(plain && mapped);
  ASSERT_EQ(mapped->FrameCount(), 3);
  for (int k = 1; k <= 3; ++k) {
    const auto p = plain->Frame(k), m = mapped->Frame(k);
    ASSERT_TRUE(p && m);
    for (int y = 1; y <= 3; ++y)
      for (int x = 1; x <= 4; ++x) {
        EXPECT_EQ(p->Node(x, y), 1000 + 10 * (x - 1) + 100 * (y - 1)) << x << "," << y;  // 16-bit values
        EXPECT_EQ(m->Node(x, y), p->Node(5 - x, y)) << x << "," << y;
      }
    // A mapping only reorders the nodes: the per-node extremes, and so the Uniformity, are the
    // unmapped capture's.
    EXPECT_GT(p->uniformity, 0.0);
    EXPECT_DOUBLE_EQ(m->uniformity, p->uniformity) << "frame " << k;
  }
  // A malformed file is refused with the product's text.
  const fs::path bad = dir / "bad.csv";
  ASSERT_TRUE(WriteFileAtomically(bad, "Original_X,4\r\nOriginal_Y,3\r\nMapping_X,4\r\nMapping_Y,3\r\n3,2,1,0\r\n7,6,5,4\r\n11,10,9,8a\r\n"));
  CdcBench bench("bridge-k7");
  cli::CdcCaptureOptions o;
  o.type = 2;
  o.mapping = bad;
  o.settings = "/nonexistent/TouchBenchPara.ini";
  std::ostringstream out, err;
  EXPECT_EQ(cli::RunCdcCapture(o, *bench.bus, bench.loop, out, err), 1);
  EXPECT_NE(err.str().find(": Mapping File Format Error!!"), std::string::npos) << err.str();
  fs::remove_all(dir);
}

TEST(CdcCapture78, BackToDefaultRestoresThePanelOnTheNextFrame) {
  CdcBench bench("bridge-k7");
  ASSERT_TRUE(bench.session->Connect(false));
  // Two mapped columns: the panel's last two, swapped.
  auto m = ParseMapping("Original_X,4\nOriginal_Y,3\nMapping_X,2\nMapping_Y,3\n3,2\n7,6\n11,10\n", 4, 3);
  ASSERT_TRUE(m);
  bench.acquisition->SetMapping(std::move(m));
  std::vector<int> widths;
  bench.onFrame = [&](int no) {
    widths.push_back(bench.acquisition->Shape().x);
    if (no == 2) bench.acquisition->SetMapping(std::nullopt);
  };
  EXPECT_EQ(bench.Take(4, Item(2)), "");
  EXPECT_EQ(widths, (std::vector<int>{2, 2, 4, 4}));
  EXPECT_EQ(At(bench.frames[0], 1, 1), 1030);  // capture index 3: x = 3, y = 0
  EXPECT_EQ(At(bench.frames[3], 1, 1), 1000);
}

// The capture's reports carry up to 29 values whatever the interface: panels wider than 15
// channels need the second half of each report, and at 30 a row takes two reports.
TEST(CdcCapture78, WidePanelsArriveValueByValue) {
  for (int width : {16, 29, 30}) {
    std::string text = sim::testing::ScenarioText("bridge-k7");
    const auto at = text.find("channels_x = 4");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 14, "channels_x = " + std::to_string(width));
    text.replace(text.find("channels_y = 3"), 14, "channels_y = 7");
    CdcBench bench(text);
    ASSERT_TRUE(bench.session->Connect(false)) << width;
    EXPECT_EQ(bench.Take(3, Item(2)), "") << width;
    ASSERT_EQ(bench.frames.size(), 3u) << width;
    // The scenario's frames: 1000 + 10 per column + 100 per row, 16-bit, the same every frame.
    for (int k = 1; k <= 3; ++k)
      for (int x = 1; x <= width; ++x)
        for (int y = 1; y <= 7; ++y)
          ASSERT_EQ(At(bench.frames[size_t(k - 1)], x, y), 1000 + 10 * (x - 1) + 100 * (y - 1))
              << width << ": " << x << "," << y;
  }
}

// The replay of a kernel-7/8 record folds its frames as the capture did: `cdc analyze` prints
// the capture's own lines (Uniformity included); an I2C capture's record says so with a flag.
TEST(CdcCapture78, AnalyzeOfACaptureRecordGivesTheCapturesLines) {
  for (const char* scenario : {"bridge-k7", "bridge-capture"}) {
    SCOPED_TRACE(scenario);
    const fs::path dir = Temp(std::string("analyze-") + scenario);
    CdcBench bench(scenario);
    cli::CdcCaptureOptions o;
    o.type = 2;
    o.frames = 6;
    o.recordDir = dir;
    o.settings = "/nonexistent/TouchBenchPara.ini";
    std::ostringstream out, err;
    ASSERT_EQ(cli::RunCdcCapture(o, *bench.bus, bench.loop, out, err), 0) << err.str();
    std::vector<fs::path> files;
    for (auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    cli::CdcAnalyzeOptions a;
    a.file = files[0];
    a.settings = "/nonexistent/TouchBenchPara.ini";
    a.bridgeCapture = std::string(scenario) == "bridge-capture";
    std::ostringstream replay, replayErr;
    ASSERT_EQ(cli::RunCdcAnalyze(a, replay, replayErr), 0) << replayErr.str();
    auto frames = [](const std::string& text) {
      std::string lines;
      std::istringstream in(text);
      for (std::string l; std::getline(in, l);)
        if (l.rfind("frame ", 0) == 0) lines += l + "\n";
      return lines;
    };
    EXPECT_EQ(frames(replay.str()), frames(out.str()));
    EXPECT_NE(frames(out.str()).find("Uniformity:"), std::string::npos);
    fs::remove_all(dir);
  }
}

// Unmapped bridge captures fold every frame into the per-node extremes (the averaged fold of
// the references alone would leave the minima at their start value for the first frames).
TEST(CdcCaptureI2C, EachFrameFoldsIntoThePerNodeExtremes) {
  CdcBench bench("bridge-capture");
  ASSERT_TRUE(bench.session->Connect(false));
  EXPECT_EQ(bench.Take(3, Item(2)), "");
  const FrameStore& store = bench.analysis.Store();
  for (int x = 1; x <= 20; ++x)
    for (int y = 1; y <= 14; ++y) {
      int32_t hi = INT32_MIN, lo = INT32_MAX;
      for (const Matrix& f : bench.frames) {
        hi = std::max(hi, At(f, x, y));
        lo = std::min(lo, At(f, x, y));
      }
      ASSERT_EQ(At(store.MaxFrame, x, y), hi) << x << "," << y;
      ASSERT_EQ(At(store.MinFrame, x, y), lo) << x << "," << y;
    }
}

// Stop while the bridge's capture is awaited ends the wait at once, without a failure.
TEST(CdcCapture78, StopDuringACaptureEndsAtOnce) {
  CdcBench bench(sim::testing::ScenarioText("bridge-k7") + "[fault:f]\nkind = capture_short\ndevice = main\nat_ms = 0\n");
  ASSERT_TRUE(bench.session->Connect(false));
  int64_t stopAt = -1;
  bench.acquisition->onStarted = [&] {
    bench.loop.Post([&] {
      bench.loop.PumpWait(30);
      stopAt = bench.loop.MillisecondClock();
      bench.acquisition->Stop();
    });
  };
  EXPECT_EQ(bench.acquisition->Start(Item(2)), "");
  ASSERT_GE(stopAt, 0);
  // The capture's own limit is 3 × 50 + 50 ms; the stop sequence follows the stop at once.
  const auto outs = bench.Outs();
  int64_t stopSequence = -1;
  for (const auto& o : outs)
    if (o.bytes[0] == 0xA3 && o.bytes[3] == 0xF2 && o.ms >= stopAt) {
      stopSequence = o.ms;
      break;
    }
  EXPECT_GE(stopSequence, stopAt);
  EXPECT_LE(stopSequence - stopAt, 20);
}

// "Open Test" always drives single.
TEST(CdcCapture78, OpenTestDrivesSingle) {
  CdcBench bench("bridge-k7");
  ASSERT_TRUE(bench.session->Connect(false));
  EXPECT_EQ(bench.Take(1, Item(1)), "");
  EXPECT_EQ(bench.CountOuts({0xA7, 0xF3, 0x02}), 1);
  EXPECT_EQ(bench.CountOuts({0xA7, 0xF3, 0x03}), 0);
}

TEST(CdcCapture78, AMissingAcknowledgementOrAShortCaptureIsWrongData) {
  for (const char* fault : {"capture_no_ack", "capture_short"}) {
    CdcBench bench(sim::testing::ScenarioText("bridge-k7") + "[fault:f]\nkind = " + fault +
                   "\ndevice = main\nat_ms = 0\n");
    ASSERT_TRUE(bench.session->Connect(false));
    EXPECT_EQ(bench.Take(3, Item(2)), "Received Wrong Data !!") << fault;
    EXPECT_TRUE(bench.frames.empty()) << fault;
  }
}

TEST(CdcCaptureI2C, TheBridgeCapturesWhenTheFrameFitsElseChunks) {
  {
    CdcBench bench("bridge-capture");  // 20 × 14: (2 + 20) × 14 bytes fit
    ASSERT_TRUE(bench.session->Connect(false));
    EXPECT_EQ(bench.Take(3, Item(2)), "");
    EXPECT_EQ(bench.acquisition->Loop(), FrameLoop::BridgeCaptureI2C);
    EXPECT_EQ(Count(bench, 0xA7, 0xE6), 3);
    const sim::FrameEngine& engine = *bench.Controller().Frames();
    for (int k = 1; k <= 3; ++k)
      for (int x = 1; x <= 20; ++x)
        for (int y = 1; y <= 14; ++y) ASSERT_EQ(At(bench.frames[size_t(k - 1)], x, y), engine.Node(k, x, y));
  }
  {
    CdcBench bench("bridge-capture-big");  // 30 × 70: (2 + 30) × 70 = 2240 bytes do not
    ASSERT_TRUE(bench.session->Connect(false));
    EXPECT_EQ(bench.Take(2, Item(2)), "");
    EXPECT_EQ(Count(bench, 0xA7, 0xE6) + Count(bench, 0xA7, 0xE7), 0);
    EXPECT_GT(bench.CountOuts({0xA3, 0x00, 0x20, 0xE6}), 0);
    EXPECT_EQ(At(bench.frames[1], 30, 70), 20 + 29 + 2 * 69);
  }
}

TEST(CdcRowByRow, OldProtocolsReadRowByRowAndAWrongRowIsDropped) {
  CdcBench bench("bridge-old");  // protocol 1.4: family 1, 12 × 9
  ASSERT_TRUE(bench.session->Connect(false));
  EXPECT_EQ(bench.Take(2, Item(2)), "");
  // The short data-mode form, after the older protocols' 0xEF switch.
  EXPECT_EQ(bench.CountOuts({0xA3, 0x02, 0x00, 0xEF, 0xE2}), 1);
  EXPECT_EQ(bench.CountOuts({0xA3, 0x02, 0x00, 0xF3, 0x00}), 1);
  // Family 1 reads one more row: 10 rows of 12 values per frame.
  EXPECT_EQ(bench.CountOuts({0xA3, 0x01, 0x0E, 0xE2}), 20);
  const sim::FrameEngine& engine = *bench.Controller().Frames();
  for (int x = 1; x <= 12; ++x)
    for (int y = 1; y <= 10; ++y) ASSERT_EQ(At(bench.frames[1], x, y), engine.Node(2, x, y)) << x << "," << y;
  // The data mode's 90 ms wait of protocols before 1.5.
  const auto outs = bench.Outs();
  for (size_t i = 0; i + 1 < outs.size(); ++i)
    if (outs[i].bytes[0] == 0xA3 && outs[i].bytes[3] == 0xF3) {
      EXPECT_GE(outs[i + 1].ms - outs[i].ms, 90);
    }

  CdcBench skipped(sim::testing::ScenarioText("bridge-old") + "[fault:f]\nkind = skip_row\ndevice = tp\nat_ms = 0\n");
  ASSERT_TRUE(skipped.session->Connect(false));
  EXPECT_EQ(skipped.Take(2, Item(2)), "Received Wrong Data !!");
  EXPECT_EQ(skipped.frames.size(), 2u);  // the loop went on
}

TEST(CdcLines, TraceLoadingAndMicroShortFillTheLinesWithoutRecordLines) {
  {
    CdcBench bench("bridge-old");
    ASSERT_TRUE(bench.session->Connect(false));
    int passes = 0;
    bench.acquisition->onLines = [&](int pass) {
      passes = pass;
      if (pass == 2) bench.acquisition->Stop();
    };
    EXPECT_EQ(bench.acquisition->Start(Item(0)), "");
    EXPECT_EQ(passes, 2);
    EXPECT_TRUE(bench.frames.empty());  // no statistics, no record lines
    const LineData& l = bench.acquisition->Lines();
    const sim::FrameEngine& engine = *bench.Controller().Frames();
    for (int i = 1; i <= 12; ++i) EXPECT_EQ(l.x[size_t(i)], engine.LineValue(0, false, i, true));
    EXPECT_GE(l.maxX[1], l.minX[1]);
  }
  {
    // Micro short through the bridge: the second phase shows the short on X channel 2, Y 1.
    CdcBench bench("bridge-k7");
    ASSERT_TRUE(bench.session->Connect(false));
    bench.acquisition->onLines = [&](int pass) {
      if (pass == 2) bench.acquisition->Stop();
    };
    EXPECT_EQ(bench.acquisition->Start(Item(0)), "");
    EXPECT_EQ(bench.acquisition->Loop(), FrameLoop::BridgeMicroShort);
    const LineData& l = bench.acquisition->Lines();
    EXPECT_EQ(l.secondX[2] - l.x[2], 60);
    EXPECT_EQ(l.secondY[1] - l.y[1], 60);
    EXPECT_EQ(l.secondX[3], l.x[3]);
    EXPECT_TRUE(bench.frames.empty());
  }
  {
    // Micro short through the controller (family 13, keys after the X channels).
    CdcBench bench("bridge-f13");
    ASSERT_TRUE(bench.session->Connect(false));
    bench.acquisition->onLines = [&](int pass) {
      if (pass == 1) bench.acquisition->Stop();
    };
    EXPECT_EQ(bench.acquisition->Start(Item(0)), "");
    const LineData& l = bench.acquisition->Lines();
    EXPECT_EQ(l.keyCount, 3);
    EXPECT_EQ(l.keys[1], bench.Controller().Frames()->LineValue(10, false, 19, false));
    EXPECT_EQ(bench.CountOuts({0xA3, 0x04, 0x00, 0xF3, 0x09, 0x00, 0xE0}), 1);
    EXPECT_EQ(bench.CountOuts({0xA3, 0x04, 0x00, 0xF3, 0x0A, 0x00, 0xE1}), 1);
  }
}

TEST(CdcLines, LineDataIsNeverRecorded) {
  CdcBench bench("bridge-old");
  const fs::path dir = Temp("lines");
  cli::CdcCaptureOptions o;
  o.type = 0;
  o.frames = 2;
  o.recordDir = dir / "rec";
  o.settings = "/nonexistent/TouchBenchPara.ini";
  std::ostringstream out, err;
  ASSERT_EQ(cli::RunCdcCapture(o, *bench.bus, bench.loop, out, err), 0) << err.str();
  EXPECT_NE(out.str().find("lines 2:  X "), std::string::npos) << out.str();
  EXPECT_FALSE(fs::exists(dir / "rec"));
  fs::remove_all(dir);
}

TEST(CdcRegisterDump, ThreeStagesOf443ReadsTheBoxesAndTheRtfFiles) {
  EXPECT_EQ(RegistersPerStage(), 443);
  CdcBench bench("bridge-k7");
  ASSERT_TRUE(bench.session->Connect(false));
  AcquisitionChoice c = Item(2);
  const DumpResult r = RunRegisterDump(*bench.session, c);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Read Data Finish!!");
  // Every read in the table's order, three times.
  std::vector<uint32_t> reads;
  for (auto& t : bench.Outs())
    if (t.bytes[0] == 0xA3 && t.bytes[1] == 0x04 && t.bytes[2] == 0x04 && t.bytes[3] == 0x25)
      reads.push_back(uint32_t(t.bytes[4]) | uint32_t(t.bytes[5]) << 8 | uint32_t(t.bytes[6]) << 16);
  ASSERT_EQ(reads.size(), 3u * 443);
  std::vector<uint32_t> order;
  for (const auto& b : RegisterBlocks())
    for (auto [from, to] : b.ranges)
      for (uint32_t a = from; a <= to; a += 4) order.push_back(a);
  for (size_t i = 0; i < reads.size(); ++i) ASSERT_EQ(reads[i], order[i % 443]) << i;
  for (const DumpBox& box : r.boxes) {
    EXPECT_EQ(std::count_if(box.begin(), box.end(), [](const DumpLine& l) { return l.bold; }), 12);
    EXPECT_EQ(box.size(), 12u + 443u);
  }
  char line[32];
  std::snprintf(line, sizeof line, "0x%08X,0x%08X", 0x40004u, bench.Controller().RegisterValue(0x40004));
  EXPECT_EQ(r.boxes[0][2].text, line);
  // The three files, each a balanced RTF document with its 455 paragraphs.
  const fs::path dir = Temp("dump");
  ASSERT_FALSE(SaveDump(dir, "regs.rtf", r.boxes, false));
  EXPECT_TRUE(SaveDump(dir, "regs.rtf", r.boxes, false).has_value());  // no overwriting unasked
  for (const auto& f : DumpFiles(dir, "regs.rtf")) {
    const std::string rtf = ReadWholeFile(f).value_or("");
    EXPECT_EQ(rtf.rfind("{\\rtf1", 0), 0u) << f;
    int depth = 0, paragraphs = 0;
    for (size_t i = 0; i < rtf.size(); ++i) {
      if (rtf[i] == '\\' && i + 1 < rtf.size() && (rtf[i + 1] == '{' || rtf[i + 1] == '}' || rtf[i + 1] == '\\')) ++i;
      else if (rtf[i] == '{') ++depth;
      else if (rtf[i] == '}') --depth;
      ASSERT_GE(depth, 0);
      if (rtf.compare(i, 4, "\\par") == 0) ++paragraphs;
    }
    EXPECT_EQ(depth, 0) << f;
    EXPECT_EQ(paragraphs, 455) << f;
    EXPECT_NE(rtf.find("\\b SYS_CU\\b0"), std::string::npos);
  }
  fs::remove_all(dir);

  // Reads that fail add no line; the dump goes on and ends with the first failure's text.
  CdcBench failing(sim::testing::ScenarioText("bridge-k7") +
                   "[fault:f]\nkind = register_fail\ndevice = tp\nat_ms = 0\nfrom = 0x41000\nto = 0x41038\n");
  ASSERT_TRUE(failing.session->Connect(false));
  const DumpResult f = RunRegisterDump(*failing.session, c);
  EXPECT_FALSE(f.ok);
  EXPECT_EQ(f.failedReads, 3 * 15);
  EXPECT_EQ(f.message, "I2C Interface Failed !!");
  EXPECT_EQ(f.boxes[2].size(), 12u + 443u - 15u);
}

TEST(CdcRegisterDump, AStopEndsAfterTheRegisterBeingReadWithTheControllerBackInNormalMode) {
  CdcBench bench("bridge-k7");
  ASSERT_TRUE(bench.session->Connect(false));
  std::atomic<bool> stop{false};
  int lines = 0;
  const DumpResult r = RunRegisterDump(*bench.session, Item(2), [&](int box, const DumpLine&) {
    if (box == 1 && ++lines == 100) stop = true;  // mid-way through stage 2
  }, &stop);
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(r.boxes[1].size(), 100u);
  EXPECT_TRUE(r.boxes[2].empty());
  EXPECT_FALSE(bench.Controller().TestMode());
}

}  // namespace
}  // namespace tavrin::capview2::testing
