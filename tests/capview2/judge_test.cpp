// tavrin judge on the in-process simulator: the verdict of every test on the judge scenarios with
// the failing nodes named exactly, the exit statuses, the JSON report, the record of the raw
// frames, and the limits files that are refused before the device is touched.

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>

#include "capview2/judge_limits.h"
#include "capview2/record_reader.h"
#include "cli/judge_command.h"
#include "platform/fs/atomic_file.h"
#include "tests/capview2/cdc_fixture.h"

namespace tavrin::capview2::testing {
namespace {
namespace fs = std::filesystem;

// These limits leave room around what judge-good delivers: its noise swings 4 against 20, its self
// lines read 3000 within 2000..4000, and its keys of 40, 45 and 50 lie within 30..80. The other
// judge scenarios then break one section at a time. The open and noise sections ask for 10 and 50
// frames, and a run with both takes one series of the longer length.
constexpr char kAllTests[] =
    "; every test\n[panel]\nx = 20\ny = 14\n[open]\nframes = 10\nmin = 900\nmax = 1200\nuniformity_min = 70\n"
    "[noise]\nframes = 50\nmax_pp = 20\nmax_stddev = 8\n[short]\nmax_delta = 40\n[self]\nmin = 2000\nmax = 4000\n"
    "[keys]\nmin = 30\nmax = 80\n";

// A scratch folder that lives as long as the object. The process id keeps test programs running
// side by side apart, and the tag does the same for folders within one process, so two live Folder
// objects need different tags.
struct Folder {
  explicit Folder(const std::string& tag)
      : path(fs::temp_directory_path() / ("tavrin-judge-" + std::to_string(::getpid()) + "-" + tag)) {
    // Leftovers go first, because some tests count the files they find in a subfolder and an old
    // record would spoil the count.
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
  fs::path Write(const std::string& name, const std::string& text) const {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before its path is handed out. Binary mode leaves "\r\n" in tables as written, and an
    // existing file of that name is replaced.
    std::ofstream(path / name, std::ios::binary) << text;
    return path / name;
  }
  fs::path path;
};

// What one run of the command left behind: its exit status, both output streams as text, and the
// standard output cut into lines. Error text is searched as a whole, so it is not split.
struct Outcome {
  int status;
  std::string out, err;
  std::vector<std::string> lines;
};

// Runs the command once on the bench's bus and loop. The options are taken by value, and their
// limits and settings paths are overwritten here, so a caller sets just the others, such as json,
// recordDir or stop.
Outcome Judge(CdcBench& bench, const Folder& dir, const std::string& limits, cli::JudgeCommandOptions o = {}) {
  o.limits = dir.Write("limits.ini", limits);
  // A path with no file behind it keeps the settings of the machine running the tests out of the
  // result.
  o.settings = "/nonexistent/TouchBenchPara.ini";
  std::ostringstream out, err;
  Outcome r;
  r.status = cli::RunJudgeCommand(o, *bench.bus, bench.loop, out, err);
  r.out = out.str();
  r.err = err.str();
  std::istringstream in(r.out);
  // getline drops the newline and yields no extra empty line for a final one, so the number of
  // lines equals the number printed. With no output the vector stays empty, and callers check that
  // before using an index.
  for (std::string line; std::getline(in, line);) r.lines.push_back(line);
  return r;
}

// A 20 x 14 panel gives 280 nodes and 20 + 14 = 34 lines, the counts the verdicts repeat. In
// judge-noisy a node with a peak-to-peak of 60 has a standard deviation of 30, as values
// alternating 30 above and 30 below their mean do, so both limits of the noise section are broken
// at once and are reported under one node.
TEST(Judge, EachScenarioGetsItsVerdictWithTheFailingNodesNamed) {
  struct Case {
    const char* scenario;
    std::string limits;
    int status;
    std::vector<std::string> lines;  // each printed line starts with one of these, in order
  } cases[] = {
      {"judge-good", kAllTests, 0,
       {"PASS panel: 20 x 14 channels", "PASS open: 280 nodes within 900..1200, uniformity ",
        "PASS noise: 280 nodes over 50 frames, peak-to-peak at most 4 <= 20", "PASS short: 34 lines",
        "PASS self: 34 self lines within 2000..4000", "PASS keys: 3 keys within 30..80", "RESULT: PASS"}},
      {"judge-nodes", kAllTests, 1,
       {"PASS panel", "FAIL open: 2 nodes out of limits: X5 Y7 = 200 < 900; X20 Y3 = 2400 > 1200; uniformity ",
        "PASS noise", "PASS short", "PASS self", "PASS keys", "RESULT: FAIL"}},
      {"judge-noisy", kAllTests, 1,
       {"PASS panel", "PASS open",
        "FAIL noise: 2 nodes too noisy: X3 Y4 peak-to-peak 60 > 20, standard deviation 30 > 8; X12 Y9 peak-to-peak "
        "50 > 20, standard deviation 25 > 8",
        "PASS short", "PASS self", "PASS keys", "RESULT: FAIL"}},
      {"judge-short", kAllTests, 1,
       {"PASS panel", "PASS open", "PASS noise", "FAIL short: 2 lines shorted: X6 = 150 > 40; Y2 = 150 > 40",
        "PASS self", "PASS keys", "RESULT: FAIL"}},
      {"judge-keys", kAllTests, 1,
       {"PASS panel", "PASS open", "PASS noise", "PASS short", "PASS self",
        "FAIL keys: 1 key out of limits: K2 = 12 < 30", "RESULT: FAIL"}},
      // Another panel: nothing else is judged against limits made for this one.
      {"judge-good", "[panel]\nx = 28\ny = 14\n[open]\nmin = 1\n", 1,
       {"FAIL panel: 20 x 14 channels, expected 28 x 14", "SKIP open: not run", "RESULT: FAIL"}},
      // Self lines tighter than the panel's: every line is named (ten, then how many more).
      {"judge-good", "[self]\nmin = 3500\n", 1,
       {"FAIL self: 34 self lines out of limits: X1 = 3000 < 3500; X2 = 3000 < 3500; X3", "RESULT: FAIL"}},
      // Family 6 has no micro short and no self lines: optional tests are skipped, others fail.
      {"usb", "[short]\nmax_delta = 10\noptional = 1\n[self]\nmin = 1\n", 1,
       {"SKIP short: this controller has no micro short", "FAIL self: this controller has no self lines",
        "RESULT: FAIL"}},
      {"usb", "[short]\nmax_delta = 10\noptional = 1\n[keys]\nmin = 1\noptional = 1\n", 0,
       {"SKIP short: this controller has no micro short", "SKIP keys: this controller has no keys", "RESULT: PASS"}},
  };
  for (const Case& c : cases) {
    // The trace holds scenario and limits because several cases share a scenario and differ in
    // their limits alone.
    SCOPED_TRACE(std::string(c.scenario) + "\n" + c.limits);
    CdcBench bench(c.scenario);
    // Each round removes its folder at the end of the loop body, which is why one tag serves all
    // the cases.
    Folder dir("verdicts");
    const Outcome r = Judge(bench, dir, c.limits);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // This has to stop the test when the counts differ, since the loop below indexes r.lines by
    // the expected lines. It also catches a verdict line too many, which comparing beginnings
    // would miss.
    ASSERT_EQ(r.lines.size(), c.lines.size()) << r.out;
    // rfind with position 0 looks only at the start of the line: it returns 0 if the line begins
    // with the expected text and npos otherwise. Figures after that text, such as the exact
    // uniformity, are left open.
    for (size_t i = 0; i < c.lines.size(); ++i) EXPECT_EQ(r.lines[i].rfind(c.lines[i], 0), 0u) << r.lines[i];
    // The controller is left in normal mode whatever the verdict.
    EXPECT_FALSE(bench.Controller().TestMode());
  }
}

// The table has a header row, a label in front of each row and a comma after the last value. None
// of these may count as a value, or a row would no longer hold the 20 that the panel section
// promises.
TEST(Judge, PerNodeTablesInTheRecordLayoutNameTheNodeTheyFail) {
  CdcBench bench("judge-good");
  Folder dir("tables");
  // judge-good reads 1000 + 2·(x − 1)... with slopes; a per-node minimum of 1100 at X2 Y3 fails it.
  std::string table = "    ,";
  for (int x = 1; x <= 20; ++x) table += "X" + std::to_string(x) + ",";
  table += "\r\n";
  for (int y = 1; y <= 14; ++y) {
    table += "Y" + std::to_string(y) + ",";
    // The frame of judge-good stays between 1000 and 1077, so a minimum of 900 passes everywhere
    // and 1100 fails wherever it stands. Putting it at X2 Y3 alone, off the diagonal, also shows
    // that columns are x and rows are y: a swapped table would name X3 Y2.
    for (int x = 1; x <= 20; ++x) table += (x == 2 && y == 3 ? "1100" : "900") + std::string(",");
    table += "\r\n";
  }
  // The limits give the table by its bare name, so it has to lie beside limits.ini.
  dir.Write("min.csv", table);
  const Outcome r = Judge(bench, dir, "[panel]\nx = 20\ny = 14\n[open]\nmin_file = min.csv\nmax = 1200\n");
  EXPECT_EQ(r.status, 1) << r.err;
  ASSERT_GE(r.lines.size(), 2u) << r.out;
  EXPECT_EQ(r.lines[1].rfind("FAIL open: 1 node out of limits: X2 Y3 = ", 0), 0u) << r.lines[1];
  EXPECT_NE(r.lines[1].find(" < 1100"), std::string::npos) << r.lines[1];
}

TEST(Judge, TheJsonReportAndTheRecordHoldWhatWasJudged) {
  CdcBench bench("judge-nodes");
  Folder dir("reports");
  cli::JudgeCommandOptions o;
  o.json = dir.path / "report.json";
  o.junit = dir.path / "report.xml";
  o.recordDir = dir.path / "rec";
  fs::create_directories(*o.recordDir);
  const Outcome r = Judge(bench, dir, "[open]\nframes = 6\nmin = 900\nmax = 1200\n[noise]\nframes = 8\nmax_pp = 20\n", o);
  ASSERT_EQ(r.status, 1) << r.err;
  // A report that cannot be read turns into a JSON null, and the test then fails at the first
  // lookup in it.
  const auto j = nlohmann::json::parse(ReadWholeFile(*o.json).value_or("null"));
  EXPECT_EQ(j["result"], "fail");
  EXPECT_EQ(j["device"]["channels"], nlohmann::json::array({20, 14}));
  ASSERT_EQ(j["tests"].size(), 2u);
  EXPECT_EQ(j["tests"][0]["name"], "open");
  EXPECT_EQ(j["tests"][0]["result"], "fail");
  // Failures are listed by x first and then by y, as on the printed line, so X5 Y7 comes before
  // X20 Y3. The reference points into j and is valid as long as j is.
  const auto& f = j["tests"][0]["failures"];
  ASSERT_EQ(f.size(), 2u);
  // Whole objects are compared, so an added or missing field fails too. Numbers compare by value,
  // whether the report writes 200 or 200.0.
  EXPECT_EQ(f[0], nlohmann::json({{"x", 5}, {"y", 7}, {"value", 200.0}, {"limit", 900.0}, {"kind", "low"}}));
  EXPECT_EQ(f[1], nlohmann::json({{"x", 20}, {"y", 3}, {"value", 2400.0}, {"limit", 1200.0}, {"kind", "high"}}));
  EXPECT_EQ(j["tests"][1]["result"], "pass");
  // The noise test reports its own 8 frames, not the 6 asked for by the open test.
  EXPECT_EQ(j["tests"][1]["figures"]["frames"], 8);
  const std::string xml = ReadWholeFile(*o.junit).value_or("");
  EXPECT_NE(xml.find("<testsuite name=\"tavrin judge\" tests=\"2\" failures=\"1\" errors=\"0\" skipped=\"0\""),
            std::string::npos)
      << xml;
  // One record of the raw frames: the longer of the two tests' counts.
  std::vector<fs::path> records;
  for (const auto& e : fs::directory_iterator(*o.recordDir)) records.push_back(e.path());
  // Both tests are judged on one series, so a second file here would mean the panel was read
  // twice.
  ASSERT_EQ(records.size(), 1u);
  const auto file = RecordFile::Open(records[0]);
  ASSERT_TRUE(file);
  EXPECT_EQ(file->FrameCount(), 8);
  const auto frame = file->Frame(1);
  ASSERT_TRUE(frame);
  // Node counts from 1 as the report does: this is the X5 Y7 = 200 that failed above, now as a raw
  // value from the record.
  EXPECT_EQ(frame->Node(5, 7), 200);
}

// Both runs end without a verdict but for different reasons, and a caller can tell them apart by
// the status: 3 when no device answers, 8 when the run was stopped.
TEST(Judge, NoDeviceIsStatusThreeAndAnInterruptEight) {
  {
    CdcBench bench("empty");
    Folder dir("nodevice");
    const Outcome r = Judge(bench, dir, kAllTests);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("Connect Device Failed !!"), std::string::npos) << r.err;
  }
  {
    CdcBench bench("judge-good");
    Folder dir("interrupt");
    // The flag is already set when the command starts, so the interrupt does not depend on timing.
    // The options keep only its address, so it must outlive the run.
    std::atomic<bool> stop{true};
    cli::JudgeCommandOptions o;
    o.stop = &stop;
    const Outcome r = Judge(bench, dir, kAllTests, o);
    EXPECT_EQ(r.status, 8);
    EXPECT_NE(r.err.find("interrupted"), std::string::npos) << r.err;
    // An interrupted run still prints a result line, and this wording keeps it from being read as
    // a pass or a fail.
    EXPECT_EQ(r.lines.back(), "RESULT: NOT JUDGED");
    EXPECT_FALSE(bench.Controller().TestMode());
  }
}

// The line in a message is where the mistake can be seen: a bad value gives its own line, min
// above max the line of the second key, and a section with something missing the line of its
// header. A mistake inside a table gives two places, as in "limits.ini:5: short.csv:1", the key
// that names the table and then the row in it.
TEST(JudgeLimits, MalformedFilesAreRefusedNamingFileAndLine) {
  Folder dir("malformed");
  dir.Write("short.csv", "1,2,3\n4,5,6\n");
  // This table has two rows where its cases declare y = 3, yet they expect the word in row 2 to be
  // reported, so a bad value has to be found before the row count is complained about.
  dir.Write("text.csv", "1,2\nx,4\n");
  struct Case {
    std::string text, error;
  } cases[] = {
      {"[opne]\nmin = 1\n", "limits.ini:1: unknown section [opne]"},
      {"[open]\nminimum = 1\n", "limits.ini:2: unknown key \"minimum\" in [open]"},
      {"[open]\nmin = 9OO\n", "limits.ini:2: min = \"9OO\" is not a number"},
      {"[open]\nmin = 1e3\n", "limits.ini:2: min = \"1e3\" is not a number"},
      {"[open]\nmin = 1200\nmax = 900\n", "limits.ini:3: min is above max"},
      {"[open]\nframes = 0\nmin = 1\n", "limits.ini:2: frames takes a whole number from 1 to 10000"},
      {"[open]\nframes = 2.5\nmin = 1\n", "limits.ini:2: frames takes a whole number"},
      {"[open]\nmin = 1\n[open]\nmax = 2\n", "limits.ini:3: [open] again (line 1)"},
      {"[open]\nmin = 1\nmin = 2\n", "limits.ini:3: \"min\" again (line 2)"},
      {"min = 1\n", "limits.ini:1: a key before any section"},
      {"[open]\njust words\n", "limits.ini:2: not a section, a key = value or a comment"},
      {"[open]\nframes = 5\n", "limits.ini:1: [open] sets no limit"},
      {"[panel]\nx = 20\n", "limits.ini:1: [panel] needs y"},
      {"[open]\nmin_file = short.csv\n", "limits.ini:2: min_file needs [panel] x and y"},
      {"[panel]\nx = 2\ny = 2\n[open]\nmin_file = short.csv\n", "limits.ini:5: short.csv:1: 3 values; a row holds 2"},
      {"[panel]\nx = 2\ny = 3\n[open]\nmax_file = text.csv\n", "limits.ini:5: text.csv:2: \"x\" is not a number"},
      {"[panel]\nx = 2\ny = 3\n[open]\nmax_file = missing.csv\n", "limits.ini:5: missing.csv: no such file"},
      {"[panel]\nx = 2\ny = 3\n[open]\nmin = 5\nmax_file = text.csv\n", "text.csv:2"},
      {"; nothing\n", "limits.ini: no test section"},
      {"[noise]\nmax_pp = 5\noptional = yes\n", "limits.ini:3: optional = \"yes\" is not a number"},
      {"[open]\nmin = +-900\n", "limits.ini:2: min = \"+-900\" is not a number"},
      {"[open]\nmin = 9-00\n", "limits.ini:2: min = \"9-00\" is not a number"},
      {"[keys]\noptional = 1\n", "limits.ini:1: [keys] sets no limit (min, max or max_pp)"},
  };
  // The same file name is written again for each case, so the expected messages can all begin with
  // "limits.ini".
  for (const Case& c : cases) {
    std::string error;
    const auto file = dir.Write("limits.ini", c.text);
    EXPECT_FALSE(LoadJudgeLimits(file, &error)) << c.text;
    // The text may stand anywhere in the message, so a folder in front of the file name does not
    // matter.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n" << error;
  }
  // And the command refuses such a file before touching the device (status 4, nothing sent).
  CdcBench bench("judge-good");
  // Reuses a text from the table above, this time through the command. The bench has a working
  // device, so an empty Outs() shows that the refusal came first and not that nothing was there to
  // talk to.
  const Outcome r = Judge(bench, dir, "[open]\nmin = 1200\nmax = 900\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(bench.Outs().empty());
}


// A family-8 or -9 controller behind the bridge (kernel class 7 or 8), whose micro short the
// bridge reads one phase a pass.
std::string BridgeMicroShortPanel(int family, int shortX, int shortY) {
  // The chip bytes are built by putting "0x0" before a digit, so family 8 gives 0x07,0x08 and only
  // families up to 9 fit. A short_x or short_y of 0 means no shorted line on that axis, as lines
  // count from 1.
  return "[bridge:main]\nproduct = TAVRIN I2C Bridge.\npid = 3\nfirmware = 1.6.1.0\nhardware = 8\n"
         "[controller:tp]\nattach = main@0x82\nprotocol = 2.4.0\nfirmware = 2.4.0.1\nchip = 0x0" +
         std::to_string(family - 1) + ",0x0" + std::to_string(family) + "\nkernel_index = " + std::to_string(family) +
         "\nchannels_x = 32\nchannels_y = 20\nmax_points = 2\ndrive_byte = 0xFF\n"
         "[frames:signal]\ndevice = tp\nbaseline = 1000\nself_baseline = 1500\nshort_x = " + std::to_string(shortX) +
         "\nshort_y = " + std::to_string(shortY) + "\nshort_delta = 60\n";
}

// The panel has 32 + 20 = 52 lines. A shorted line reads 60 apart between the two phases, above
// the limit of 40, while the others read the same in both and show a difference of 0. The case
// with short_y = 0 checks that one shorted axis does not drag in the other.
TEST(Judge, MicroShortThroughTheBridgeComparesBothPhases) {
  struct Case {
    int family, shortX, shortY, status;
    std::string line;
  } cases[] = {
      {8, 0, 0, 0, "PASS short: 52 lines, |first - second| at most 0 <= 40"},
      {8, 6, 2, 1, "FAIL short: 2 lines shorted: X6 = 60 > 40; Y2 = 60 > 40"},
      {9, 0, 0, 0, "PASS short: 52 lines, |first - second| at most 0 <= 40"},
      {9, 31, 0, 1, "FAIL short: 1 line shorted: X31 = 60 > 40"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("family " + std::to_string(c.family) + " short X" + std::to_string(c.shortX));
    CdcBench bench(BridgeMicroShortPanel(c.family, c.shortX, c.shortY));
    Folder dir("bridge-short");
    const Outcome r = Judge(bench, dir, "[short]\nmax_delta = 40\n");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ASSERT_FALSE(r.lines.empty()) << r.err;
    // The limits hold one section and no panel, so its verdict is the first line. It is compared
    // whole, which also rules out further lines being named.
    EXPECT_EQ(r.lines[0], c.line);
  }
}

// judge-good with `count` of its streamed frame reports lost, from the `packet`-th on.
std::string LosingReports(int packet, int count) {
  // The leading newline puts the section header on a line of its own even if the scenario text
  // does not end with one.
  return sim::testing::ScenarioText("judge-good") + "\n[fault:behind]\nkind = lose_frame_reports\ndevice = tp-usb\n"
         "at_ms = 0\npacket = " + std::to_string(packet) + "\ncount = " + std::to_string(count) + "\n";
}

TEST(Judge, AFrameThatLostReportsIsTakenAgainAndNeverJudgedOrRecorded) {
  const std::string limits = "[open]\nframes = 10\nmin = 900\nmax = 1200\n[noise]\nframes = 50\nmax_pp = 20\n";
  {
    // Three reports lost in the middle of the first frame: that frame is taken again, and the
    // noise of a good panel stays what it is.
    CdcBench bench(LosingReports(3, 3));
    Folder dir("lost");
    cli::JudgeCommandOptions o;
    o.recordDir = dir.path / "rec";
    fs::create_directories(*o.recordDir);
    const Outcome r = Judge(bench, dir, limits, o);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The message names both tests and counts to 50 because they share one series as long as the
    // longer of the two.
    EXPECT_NE(r.err.find("open and noise: frame 1 of 50 arrived incomplete ("), std::string::npos) << r.err;
    // 283 is the 280 nodes of the panel plus the 3 keys of judge-good, which travel in the same
    // frame.
    EXPECT_NE(r.err.find(" of 283 values); taking it again"), std::string::npos) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.out;
    EXPECT_EQ(r.lines[1], "PASS noise: 280 nodes over 50 frames, peak-to-peak at most 4 <= 20");
    // The record holds the 50 whole frames, nothing of the cut one.
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(*o.recordDir)) records.push_back(e.path());
    ASSERT_EQ(records.size(), 1u);
    const auto file = RecordFile::Open(records[0]);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->FrameCount(), 50);
  }
  {
    // Every frame loses reports: no verdict at all, and the frame is named.
    CdcBench bench(LosingReports(3, 1000000));
    Folder dir("always-lost");
    cli::JudgeCommandOptions o;
    o.json = dir.path / "report.json";
    const Outcome r = Judge(bench, dir, limits, o);
    // A device that never gives a whole frame ends with the same status as one that is absent, not
    // with the 1 of a failed panel.
    EXPECT_EQ(r.status, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("not judged: open and noise: frame 1 of 50 arrived incomplete"), std::string::npos) << r.err;
    // Retaking is bounded: after the fourth incomplete take of one frame the run gives up, which
    // keeps a permanently lossy link from holding the command forever.
    EXPECT_NE(r.err.find("taken 4 times, never whole"), std::string::npos) << r.err;
    ASSERT_FALSE(r.lines.empty());
    EXPECT_EQ(r.lines.back(), "RESULT: NOT JUDGED");
    EXPECT_EQ(r.lines.size(), 1u) << r.out;  // no test line stands on such frames
    // The JSON report is written even when nothing could be judged, so a reader of it does not
    // mistake silence for a pass.
    const auto j = nlohmann::json::parse(ReadWholeFile(*o.json).value_or("null"));
    EXPECT_EQ(j["result"], "not judged");
    EXPECT_FALSE(bench.Controller().TestMode());
  }
}

// judge-good with keys of 50 that swing by 20 either way from frame to frame.
std::string Swinging() {
  std::string text = sim::testing::ScenarioText("judge-good");
  // Both texts must be present in the scenario: find would otherwise give npos and replace would
  // throw, so a changed scenario breaks the test loudly instead of leaving the keys steady. The
  // keys then alternate between 30 and 70, a mean of 50 and a peak-to-peak of 40.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"keys = 40,45,50", "keys = 50,50,50"},
                                 {"noise = alternate:2", "noise = alternate:20"}})
    text.replace(text.find(from), from.size(), to);
  return text + "\n";
}

TEST(Judge, KeysAreTakenFromTheItemThatCarriesThemAndTheirNoiseIsLimited) {
  struct Case {
    std::string scenario, limits;
    int status;
    std::string line;
  } cases[] = {
      // Family 13: keys travel with the "Raw" (mutual-and-self) item, not with "All Node".
      {"usb-f13", "[open]\nmin = 1\n[keys]\nmin = 850\nmax = 950\n", 0, "PASS keys: 4 keys within 850..950"},
      {"usb-f13", "[keys]\nmin = 905\n", 1, "FAIL keys: 1 key out of limits: K1 = "},
      // Keys that swing 30..70 around 50 pass a band of 40..60 on average, not a spread of 20.
      {Swinging(), "[keys]\nmin = 40\nmax = 60\n", 0, "PASS keys: 3 keys within 40..60"},
      {Swinging(), "[keys]\nmin = 40\nmax = 60\nmax_pp = 20\n", 1,
       "FAIL keys: 3 keys out of limits: K1 peak-to-peak 40 > 20; K2 peak-to-peak 40 > 20; K3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    CdcBench bench(c.scenario);
    Folder dir("keys");
    const Outcome r = Judge(bench, dir, c.limits);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    bool found = false;
    // The keys line is looked for among all lines, because an open section in the limits puts its
    // verdict in front of it.
    for (const auto& l : r.lines) found = found || l.rfind(c.line, 0) == 0;
    EXPECT_TRUE(found) << r.out;
  }
  // Family 11: the "ALL Node (Mutual & Self)" item carries the keys.
  std::string f11 = sim::testing::ScenarioText("usb-128");
  // Shrinks the 127 x 127 panel to 16 x 10 and adds two keys by way of the second replacement,
  // since the keys entry has to stand in the same section as the channels.
  for (const auto& [from, to] : {std::pair<std::string, std::string>{"channels_x = 127", "channels_x = 16"},
                                 {"channels_y = 127", "channels_y = 10\nkeys = 2"}})
    f11.replace(f11.find(from), from.size(), to);
  f11 += "\n[frames:keys]\ndevice = tp\nbaseline = 1000\nself_baseline = 2000\nkeys = 50,50\nnoise = alternate:20\n";
  CdcBench bench(f11);
  Folder dir("keys11");
  const Outcome r = Judge(bench, dir, "[keys]\nmin = 40\nmax = 60\nmax_pp = 20\n");
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  ASSERT_FALSE(r.lines.empty()) << r.err;
  // Over whole swings the mean of 50 lies inside 40..60, so only the spread of 40 is named and no
  // average appears in the line.
  EXPECT_EQ(r.lines[0], "FAIL keys: 2 keys out of limits: K1 peak-to-peak 40 > 20; K2 peak-to-peak 40 > 20");
}

// Uniformity is the smallest node over the largest: 1000 / 1077 = 92.8505 %. Against 92.88 two
// decimals tell the figures apart, but against 92.85 they would look equal, so a third is printed:
// 92.851. Likewise 1002, 998 and 1002 average to 1000.67, which one decimal would show as 1000.7 <
// 1000.7. A swing of 2 either way over four frames gives a peak-to-peak of 4 and a standard
// deviation of 2.
TEST(Judge, FiguresAreComparedExactlyAndPrintedAsPreciselyAsTheirLimits) {
  struct Case {
    std::string limits;
    int status;
    std::string line;
  } cases[] = {
      // judge-good's frame runs 1000..1077: uniformity 92.8505 %.
      {"[open]\nuniformity_min = 92.88\n", 1, "FAIL open: uniformity 92.85 % < 92.88 %"},
      {"[open]\nuniformity_min = 92.85\n", 0, "PASS open: 280 nodes within no node limit, uniformity 92.851 % >= 92.85 %"},
      // Three frames of ±2 average X1 Y1 to 1000.67.
      {"[open]\nframes = 3\nmin = 1000.7\n", 1, "FAIL open: 1 node out of limits: X1 Y1 = 1000.67 < 1000.7"},
      // Every node fails two limits: counted, named and "and N more" in nodes alike.
      {"[noise]\nframes = 4\nmax_pp = 3\nmax_stddev = 1\n", 1,
       "FAIL noise: 280 nodes too noisy: X1 Y1 peak-to-peak 4 > 3, standard deviation 2 > 1; X1 Y2 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limits);
    CdcBench bench("judge-good");
    Folder dir("exact");
    const Outcome r = Judge(bench, dir, c.limits);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    ASSERT_FALSE(r.lines.empty()) << r.err;
    EXPECT_EQ(r.lines[0].rfind(c.line, 0), 0u) << r.lines[0];
    // Only this case fails more than ten nodes: ten of the 280 are named and 270 are counted. A
    // node that breaks both limits counts once, otherwise the rest would be larger.
    if (c.limits.find("max_stddev") != std::string::npos) {
      EXPECT_NE(r.lines[0].find("; and 270 more"), std::string::npos) << r.lines[0];
    }
  }
}

// The two panels lie outside the range that can be read, at 0 and above 127 channels. The limits
// here have no panel section, so the size is refused on its own account and not by comparison with
// an expected one.
TEST(Judge, APanelThatCannotBeReadWholeIsNeverPassed) {
  struct Case {
    std::string from, to, line;
  } cases[] = {
      {"channels_x = 20", "channels_x = 0", "FAIL panel: 0 x 14 channels: no node to judge"},
      {"channels_x = 20", "channels_x = 130", "FAIL panel: 130 x 14 channels, this program reads at most 127"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    std::string text = sim::testing::ScenarioText("judge-good");
    text.replace(text.find(c.from), c.from.size(), c.to);
    CdcBench bench(text + "\n");
    Folder dir("unreadable");
    const Outcome r = Judge(bench, dir, "[open]\nmin = 1\n[noise]\nmax_pp = 100\n[self]\nmin = 1\n");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    // Five lines: the panel verdict, which appears here though no section asks for it, one skip
    // for each of the three sections, and the result.
    ASSERT_EQ(r.lines.size(), 5u) << r.out;
    EXPECT_EQ(r.lines[0], c.line);
    EXPECT_EQ(r.lines[1].rfind("SKIP open: not run", 0), 0u) << r.lines[1];
    EXPECT_EQ(r.lines.back(), "RESULT: FAIL");
  }
}

TEST(Judge, TheReadmeExampleIsTakenAndAReportThatCannotBeWrittenIsRefusedFirst) {
  const std::string readme = ReadWholeFile(TAVRIN_README).value_or("");
  const size_t at = readme.find("```ini\n[panel]");
  ASSERT_NE(at, std::string::npos);
  // The opening fence "```ini" and its newline are 7 characters, so the example begins at
  // "[panel]". It ends at the next fence and is passed to the command as it stands, so editing the
  // document can break this test.
  const size_t from = at + 7, to = readme.find("```", from);
  const std::string example = readme.substr(from, to - from);
  CdcBench bench("judge-good");
  Folder dir("readme");
  const Outcome r = Judge(bench, dir, example);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // Six sections and the closing result make seven lines.
  EXPECT_EQ(r.lines.size(), 7u) << r.out;

  // The two targets cannot take a report in different ways: /dev/full can be opened but answers
  // writes with a full disk, and /proc/version is a kernel file that takes no content.
  for (const char* target : {"/dev/full", "/proc/version"}) {
    CdcBench quiet("judge-good");
    cli::JudgeCommandOptions o;
    o.json = target;
    const Outcome refused = Judge(quiet, dir, "[open]\nmin = 1\n", o);
    EXPECT_EQ(refused.status, 4) << target;
    EXPECT_NE(refused.err.find(std::string("cannot write ") + target), std::string::npos) << refused.err;
    // The target is tried before the device is used, so a long measurement is not lost at the end
    // for want of a place to write it.
    EXPECT_TRUE(quiet.Outs().empty()) << target;
  }
}

}  // namespace
}  // namespace tavrin::capview2::testing
