/*
 * Runs the analyze and play commands in process on record files built by MakeRecord and compares
 * the exit status and the text of both streams with fixed expectations. The Analyze and Play
 * helpers fill the options, call the command with string streams and return a Run, so a test
 * states only what differs. Each test works in its own folder. Analyze reads settings_ on each
 * call, so changing it affects only later runs.
 */
#include "cli/cdc_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/capview2/record_fixture.h"

namespace tavrin::cli {
namespace {

using capview2::testing::MakeRecord;
using capview2::testing::Ordinary;
using capview2::testing::RecordRecipe;
using capview2::testing::Slurp;
namespace fs = std::filesystem;

class CdcCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs apart; a folder left under the same
    // name is cleared before use.
    dir_ = fs::temp_directory_path() /
           ("cdc-command-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  struct Run {
    int status;
    std::string out, err;
  };
  Run Analyze(const fs::path& file, std::optional<fs::path> recordDir = std::nullopt,
              bool snr = false, const std::string& option = "none") {
    CdcAnalyzeOptions o;
    o.file = file;
    o.recordDir = recordDir;
    o.snr = snr;
    o.option = option;
    o.settings = settings_;
    // The record's file name comes from this clock, so a recording made here is named
    // 2026_12_15_09_30_42.csv and the tests can open it by name.
    o.localTime = [] { return capview2::testing::At(42); };
    std::ostringstream out, err;
    const int status = RunCdcAnalyze(o, out, err);
    return {status, out.str(), err.str()};
  }
  Run Play(const fs::path& file, std::optional<int> frame = std::nullopt,
           std::optional<std::string> from = std::nullopt,
           std::optional<std::string> to = std::nullopt, bool repeat = false, int steps = 0) {
    CdcPlayOptions o;
    o.file = file;
    o.frame = frame;
    o.from = from;
    o.to = to;
    o.repeat = repeat;
    o.steps = steps;
    std::ostringstream out, err;
    const int status = RunCdcPlay(o, out, err);
    return {status, out.str(), err.str()};
  }
  // Keeps only the per-frame lines: the line naming the recorded file differs between runs that
  // write to different folders, so whole outputs could not be compared.
  static std::string FrameLines(const std::string& out) {
    std::istringstream in(out);
    std::string line, kept;
    while (std::getline(in, line))
      if (line.rfind("frame ", 0) == 0) kept += line + "\n";
    return kept;
  }

  fs::path dir_;
  // No such file exists, so settings on the machine running the tests cannot change the expected
  // numbers.
  fs::path settings_ = "/nonexistent/TouchBenchPara.ini";
};

// A record made by an acquisition, replayed and recorded again, gives the same file; and the
// new file replays to the same analysis.
TEST_F(CdcCommand, AnalyzeRecordsWhatItReadsForEveryKindOfRecord) {
  RecordRecipe family1 = Ordinary(4, 3);
  family1.shape.family = 1;
  family1.header.family = 1;  // Y driven: one more row
  RecordRecipe self = Ordinary(5, 3);
  self.shape.family = 10;
  self.shape.selfPass = true;
  self.shape.wide = true;
  self.header = {"Tavrin C-TP Utility : CDC v 0. 1. 0. 0", "ALL Node (Mutual & Self)", "Normal",
                 "CDC", 10, 5, 3, true};
  RecordRecipe mapped = Ordinary(3, 2);
  mapped.header.panelX = 20;
  mapped.header.panelY = 30;
  struct Case {
    const char* why;
    RecordRecipe recipe;
  } cases[] = {{"ordinary", Ordinary(7, 5)}, {"family 1", family1}, {"self pass", self}, {"mapped", mapped}};
  for (auto& c : cases) {
    c.recipe.frames = 30;
    const fs::path here = dir_ / c.why;
    const auto original = MakeRecord(here / "a", c.recipe, 42);
    ASSERT_EQ(original.size(), 1u) << c.why;
    // The folders form a chain: a holds the original, b the recording of a's replay, c that of
    // b's. The fixed clock gives b and c the same file name, so they need separate folders.
    const Run first = Analyze(original[0], here / "b");
    ASSERT_EQ(first.status, 0) << c.why << first.err;
    const fs::path b = here / "b" / "2026_12_15_09_30_42.csv";
    EXPECT_NE(first.out.find("recorded " + b.string()), std::string::npos) << first.out;
    EXPECT_EQ(Slurp(b), Slurp(original[0])) << c.why;
    const Run second = Analyze(b, here / "c");
    ASSERT_EQ(second.status, 0) << c.why << second.err;
    EXPECT_EQ(FrameLines(second.out), FrameLines(first.out)) << c.why;
    EXPECT_EQ(Slurp(here / "c" / "2026_12_15_09_30_42.csv"), Slurp(b)) << c.why;
  }
}

TEST_F(CdcCommand, AnalyzePrintsTheStatisticsLabelsAndTheSnr) {
  RecordRecipe recipe = Ordinary(4, 4);
  recipe.frames = 210;
  // The values cycle through 200 to 204, so over five successive frames a node at rest has
  // variance (4 + 1 + 0 + 1 + 4) / 5 = 2 and σ = √2 ≈ 1.41. From f = 100 on, node 2,2 alone drops
  // by 60, so by frame 200 it has been seen both at rest and lowered.
  recipe.value = [](int f, int x, int y) {
    const int touch = f >= 100 && x == 2 && y == 2 ? 60 : 0;
    return 200 + (f + x + y) % 5 - touch;
  };
  const auto files = MakeRecord(dir_, recipe);
  const Run r = Analyze(files[0], std::nullopt, true);
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream in(r.out);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 420u);
  EXPECT_EQ(lines[0],
            "frame 1: Maximum:204  Minimum:200  Max-Min:4  Max/Min:1.0  Average:201.9  "
            "Standard Deviation:1.5  Uniformity:0.0%");
  EXPECT_EQ(lines[1], "frame 1: SNR mutual 0.0 dB, self X 0.0 dB, self Y 0.0 dB");
  // With the SNR on, each frame prints two lines: frame n has its statistics at index 2(n − 1) and
  // its SNR just after, so frame 199's SNR is at 397.
  EXPECT_EQ(lines[2 * 198 + 1], "frame 199: SNR mutual 0.0 dB, self X 0.0 dB, self Y 0.0 dB");
  // Frame 200: the node lowered by 60 against a noise of σ ≈ 1.4: 20·log10(60 / 1.41) = 32.6.
  EXPECT_EQ(lines[2 * 199 + 1], "frame 200: SNR mutual 32.6 dB, self X 0.0 dB, self Y 0.0 dB");

  // The settings file's averaging count changes what the per-node extremes follow.
  settings_ = dir_ / "TouchBenchPara.ini";
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Analyze reads it.
  std::ofstream(settings_) << "[SETTING]\r\nDelta_Average_Count=1\r\n";
  const Run withSettings = Analyze(files[0]);
  EXPECT_NE(withSettings.out.substr(0, withSettings.out.find('\n')), lines[0]);
}

TEST_F(CdcCommand, AnalyzeRefusesWhatItCannotReadOrWrite) {
  std::ofstream(dir_ / "junk.csv") << "not a record\n";
  Run r = Analyze(dir_ / "junk.csv");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "File Format Error!\n");
  r = Analyze(dir_);  // a folder
  EXPECT_EQ(r.err, "File Format Error!\n");
  const auto files = MakeRecord(dir_ / "rec", Ordinary());
  // A regular file stands where the record folder should be, so no record can be created in it.
  std::ofstream(dir_ / "file") << "x";
  r = Analyze(files[0], dir_ / "file");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err, "Can Not Save File!\n");
  r = Analyze(files[0], std::nullopt, false, "maximum");
  EXPECT_EQ(r.status, 2);
}

TEST_F(CdcCommand, PlayShowsTheRangeTheTitlesAndTheTimerSequence) {
  RecordRecipe recipe = Ordinary(2, 2);
  recipe.frames = 300;
  const auto files = MakeRecord(dir_, recipe);
  Run r = Play(files[0]);
  EXPECT_EQ(r.out, "F0 1\nN 300\n");
  r = Play(files[0], 150);
  EXPECT_EQ(r.out, "F0 1\nN 300\nNO. 150 Frame\n");
  r = Play(files[0], 301);
  EXPECT_EQ(r.err, "Data Input Error!!\n");
  // Three ticks are enough to reach the wrap: 299, 300, then back to 298 because repeat is on.
  r = Play(files[0], std::nullopt, "298", "300", true, 3);
  EXPECT_EQ(r.out,
            "F0 1\nN 300\n"
            "play: frame 298 interval 16\n"   // frame 298's own time
            "tick 1: frame 299 interval 18\n" // then the following frame's (300)
            "tick 2: frame 300 interval 18\n" // the range's last frame, shown for its own time
            "tick 3: frame 298 interval 16\n");  // then again from the start
  // The upper end 5 lies within the record, so it is the lower end 0 that is refused.
  r = Play(files[0], std::nullopt, "0", "5", false, 3);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Data Input Error!!\n");
}

}  // namespace
}  // namespace tavrin::cli
