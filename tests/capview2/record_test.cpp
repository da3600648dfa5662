/*
 * Checks the record format from end to end: the exact text the writer makes, how it names, cuts
 * and gives up files, what the reader accepts, and how the player steps through a file. Many tests
 * make a file with MakeRecord, open it with RecordFile and compare it with the recipe. Frame
 * numbers start at 1 and run on across the files of one recording, while the formula counts from
 * 0, so frame k is checked against value(k - 1, ...). Start, WriteRecordFrame and Play return an
 * optional error, so an empty result means success.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "capview2/player.h"
#include "capview2/record_reader.h"
#include "platform/fs/atomic_file.h"
#include "tests/capview2/record_fixture.h"

namespace tavrin::capview2 {
namespace {

using testing::MakeRecord;
using testing::Ordinary;
using testing::RecordRecipe;
using testing::Slurp;
namespace fs = std::filesystem;

// Gives each test its own folder, named by process and test so that parallel runs don't meet. The
// folder is cleared but not created: the writer makes it, and a test that first puts its own file
// there must create it. In this namespace plain testing is the fixture's namespace, so gtest is
// reached as ::testing.
class RecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("cdc-record-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// Frame 1 holds -7, 112, 113, 121, 122 and 12345: the sum is 12806, the mean 2134.3, and the
// deviation 4566.6 divides by all 6 nodes, not 5. Spaces in the sensing text become underscores.
// With no self pass the SC lines show the two ends of int32_t. Time is 0 in the first block though
// the store held 16.
TEST_F(RecordTest, HeaderAndBlockAreWrittenExactly) {
  RecordRecipe recipe = Ordinary(3, 2);
  recipe.header.sensingText = "All Node: X Driven";
  recipe.shape.sensingItem = 1;
  recipe.frames = 2;
  recipe.value = [](int f, int x, int y) {
    if (x == 1 && y == 1) return f == 0 ? -7 : 5;  // a minus sign inside the field
    if (x == 3 && y == 2) return 12345;             // a wider value widens its cell
    return 100 + x + 10 * y;
  };
  const auto files = MakeRecord(dir_ / "Record_File", recipe);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], dir_ / "Record_File" / "2026_12_15_09_30_00.csv");
  const std::string want =
      "Tavrin C-TP Utility : CDC v 0. 1. 0. 0\r\n"
      "===================================================================\r\n"
      "Sensing Method  =All_Node:_X_Driven\r\n"
      "Data Format     =Normal\r\n"
      "CDC Type        =CDC\r\n"
      "MCU Type        =3\r\n"
      "X Channel       =3\r\n"
      "Y Channel       =2\r\n"
      "Over 8 Bits     =0\r\n"
      "===================================================================\r\n"
      "No                    = 1\r\n"
      "Max                   = 12345\r\n"
      "Min                   = -7\r\n"
      "Average               = 2134.3\r\n"
      "StdDev                = 4566.6\r\n"
      "Uniformity            = 0.0\r\n"
      "Time(Frame)           = 0\r\n"
      "AN_Progression_Max    = 12345\r\n"
      "AN_Progression_Min    = -7\r\n"
      "SC_X_Progression_Max  = -2147483648\r\n"
      "SC_X_Progression_Min  = 2147483647\r\n"
      "SC_Y_Progression_Max  = -2147483648\r\n"
      "SC_Y_Progression_Min  = 2147483647\r\n"
      "\r\n"
      "Driven Data\r\n"
      "    ,X001,X002,X003,\r\n"
      "Y001,  -7, 112, 113,\r\n"
      "Y002, 121, 122,12345,\r\n"
      "===================================================================\r\n"
      "No                    = 2\r\n";
  // Compares only as far as the second block's number, which also fixes the line between two
  // blocks. The time 17 below is frame 2's 16 + 1 % 3.
  const std::string got = Slurp(files[0]);
  ASSERT_GE(got.size(), want.size());
  EXPECT_EQ(got.substr(0, want.size()), want);
  EXPECT_NE(got.find("Time(Frame)           = 17\r\n"), std::string::npos);
}

// Delta is the distance between maximum and minimum without a sign: node (2, 1) has 95 and 99 and
// shows 4. Signal is reference minus value and keeps its sign: 110 - 100 = 10, but 85 - 90 = -5.
// The Y self value closes its row; the X self values form a last row with a blank label.
TEST(RecordBlock, TheTableShowsTheOptionFunctionsQuantity) {
  FrameAnalysis a;
  AcquisitionShape shape = Ordinary(2, 1).shape;
  shape.selfPass = true;
  a.StartStatistics(shape, {});
  FrameStore& f = a.Store();
  // node (1,1), node (2,1); the Y self value of row 1; the X self values of columns 1 and 2
  At(f.NodeFrame, 1, 1) = 100, At(f.NodeFrame, 2, 1) = 90;
  At(f.MaxFrame, 1, 1) = 120, At(f.MaxFrame, 2, 1) = 95;
  At(f.MinFrame, 1, 1) = 80, At(f.MinFrame, 2, 1) = 99;
  At(f.RefFrame, 1, 1) = 110, At(f.RefFrame, 2, 1) = 85;
  f.SelfLineY[1] = 50, f.selfMaxY[1] = 60, f.selfMinY[1] = 40, f.selfRefY[1] = 55;
  f.SelfLineX[1] = 30, f.selfMaxX[1] = 33, f.selfMinX[1] = 21, f.selfRefX[1] = 31;
  f.SelfLineX[2] = 7, f.selfMaxX[2] = 9, f.selfMinX[2] = 1, f.selfRefX[2] = 2;
  struct Case {
    OptionFunction option;
    const char* rows;
  } cases[] = {
      {OptionFunction::None, "Y001, 100,  90,  50,\r\n    ,  30,   7,\r\n"},
      {OptionFunction::Max, "Y001, 120,  95,  60,\r\n    ,  33,   9,\r\n"},
      {OptionFunction::Min, "Y001,  80,  99,  40,\r\n    ,  21,   1,\r\n"},
      {OptionFunction::Delta, "Y001,  40,   4,  20,\r\n    ,  12,   8,\r\n"},
      {OptionFunction::Signal, "Y001,  10,  -5,   5,\r\n    ,   1,  -5,\r\n"},
  };
  for (const auto& c : cases) {
    std::string block;
    AppendRecordBlock(&block, 1, a, FrameStatistics{}, c.option);
    EXPECT_EQ(block.substr(block.find("Y001")), c.rows) << int(c.option);
  }
}

// 2500 frames give files of 1000, 1000 and 500. FrameNumber takes a place in the file and gives
// the number in the recording: place 1000 of the second file is 1001 + 1000 - 1 = 2000.
TEST_F(RecordTest, LongRecordingsAreCutEveryThousandFramesEachWithItsHeader) {
  RecordRecipe recipe = Ordinary(2, 2);
  recipe.frames = 2500;
  const auto files = MakeRecord(dir_, recipe);
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[1].filename(), "2026_12_15_09_30_00.1.csv");
  EXPECT_EQ(files[2].filename(), "2026_12_15_09_30_00.2.csv");
  const int wantF0[] = {1, 1001, 2001}, wantN[] = {1000, 1000, 500};
  for (int i = 0; i < 3; ++i) {
    auto r = RecordFile::Open(files[size_t(i)]);
    ASSERT_TRUE(r) << files[size_t(i)];
    EXPECT_EQ(r->FirstFrame(), wantF0[i]);
    EXPECT_EQ(r->FrameCount(), wantN[i]);
    EXPECT_EQ(r->PanelX(), 2);
    EXPECT_EQ(r->FrameNumber(r->FrameCount()), wantF0[i] + wantN[i] - 1);
  }
}

// A continuation file's name already taken: the recording stops; the file stays as it was.
TEST_F(RecordTest, AContinuationFileIsNeverOverwritten) {
  fs::create_directories(dir_);
  const fs::path taken = dir_ / "2026_12_15_09_30_00.1.csv";
  {
    std::FILE* f = std::fopen(taken.c_str(), "w");
    std::fputs("keep me\n", f);
    std::fclose(f);
  }
  RecordRecipe recipe = Ordinary(2, 2);
  // Frame 1001 is the first to need the continuation file, so it is the one that meets the taken
  // name.
  recipe.frames = 1001;
  EXPECT_TRUE(MakeRecord(dir_, recipe).empty()) << "the cut fails";
  EXPECT_EQ(Slurp(taken), "keep me\n");
  // The first file holds its 1000 frames.
  auto first = RecordFile::Open(dir_ / "2026_12_15_09_30_00.csv");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->FrameCount(), 1000);
}

// Files no record can be: refused without reading (or reserving) their size; a row of millions
// of fields is split no further than a table row can be long.
TEST_F(RecordTest, HugeFilesAndRowsAreRefusedCheaply) {
  fs::create_directories(dir_);
  const fs::path big = dir_ / "big.csv";
  {
    std::FILE* f = std::fopen(big.c_str(), "w");
    ASSERT_EQ(::ftruncate(fileno(f), off_t(kMaxRecordBytes) + 1), 0);  // sparse: no disk used
    std::fclose(f);
  }
  // ru_maxrss is a peak that never falls, in kB on Linux, so the difference also shows memory that
  // was reserved and freed again. It is read before the long row is built, whose own 8 MB would
  // otherwise count.
  rusage before{}, after{};
  ::getrusage(RUSAGE_SELF, &before);
  EXPECT_FALSE(RecordFile::Open(big));
  std::string text;
  EXPECT_EQ(ReadRegularFile(big, &text, kMaxRecordBytes), FileState::TooLarge);
  EXPECT_EQ(text.capacity() < 1024 * 1024, true);
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kB more at the peak";
  std::string row = "Y001";
  for (int i = 0; i < 4'000'000; ++i) row += ",1";
  // One field more than the limit is kept, which is enough to show that the row is too long.
  EXPECT_EQ(SplitFields(row).size(), kMaxRowFields + 1);
  std::string good = Slurp(MakeRecord(dir_, Ordinary(2, 2))[0]);
  const size_t header = good.find("    ,X001");
  ASSERT_NE(header, std::string::npos);
  EXPECT_FALSE(RecordFile::FromText(good.substr(0, header) + row + "\r\n")) << "a header row that long";
}

// The second recording gets the suffix _2, unlike the .1 of a continuation file. 108 is the
// default formula's value for node (1, 1) of frame 0, so the first file still holds its own data
// and not the 77 of the second.
TEST_F(RecordTest, TwoRecordingsInTheSameSecondLeaveTwoFiles) {
  RecordRecipe recipe = Ordinary(2, 2);
  const auto first = MakeRecord(dir_, recipe, 5);
  recipe.value = [](int, int, int) { return 77; };
  const auto second = MakeRecord(dir_, recipe, 5);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].filename(), "2026_12_15_09_30_05_2.csv");
  EXPECT_NE(Slurp(first[0]), Slurp(second[0]));
  EXPECT_EQ(RecordFile::Open(first[0])->Frame(1)->Node(1, 1), 108);
}

TEST_F(RecordTest, StartFailsWithCanNotSaveFileWhereNoFolderCanBe) {
  fs::create_directories(dir_);
  std::FILE* f = std::fopen((dir_ / "Record_File").c_str(), "w");
  std::fclose(f);
  RecordWriter w;
  EXPECT_EQ(w.Start(dir_ / "Record_File", testing::At(0), Ordinary().header), kCanNotSaveFile);
  EXPECT_FALSE(w.Active());
}

// Runs in a child: a file-size limit makes write() fail with EFBIG part-way, as a full disk
// does.
void RecordIntoASmallFileSystem(const fs::path& dir) {
  // SIGXFSZ ends the process by default, so it must be ignored for write() to return the error
  // instead.
  std::signal(SIGXFSZ, SIG_IGN);
  // This sets the hard limit too, which an ordinary process can't raise again, so the test process
  // itself must not do it.
  const rlimit limit{20000, 20000};
  setrlimit(RLIMIT_FSIZE, &limit);
  auto analysis = std::make_unique<FrameAnalysis>();
  RecordRecipe recipe = Ordinary(10, 10);
  analysis->StartStatistics(recipe.shape, {});
  RecordWriter w;
  if (w.Start(dir, testing::At(0), recipe.header)) std::_Exit(10);
  for (int f = 1; f <= 100; ++f) {
    const auto s = analysis->ComputeFrameStatistics(OptionFunction::None);
    // A 10 by 10 block takes about 1.1 kB, so some 17 fit in 20000 bytes and the failure comes
    // well after frame 5 and before frame 100. The exit code tells what went wrong: 10 for no
    // start, 11 for a wrong error, a writer still active or a failure too early, 12 for no failure
    // at all.
    if (auto e = w.WriteRecordFrame(*analysis, s, OptionFunction::None))
      std::_Exit(*e == kCanNotAccessFile && !w.Active() && f > 5 ? 0 : 11);
  }
  std::_Exit(12);
}

TEST_F(RecordTest, AFullFileSystemStopsTheRecordingWithCanNotAccessFile) {
  fs::create_directories(dir_);
  EXPECT_EXIT(RecordIntoASmallFileSystem(dir_), ::testing::ExitedWithCode(0), "");
  // What was written ends with whole blocks and reads back.
  auto r = RecordFile::Open(dir_ / "2026_12_15_09_30_00.csv");
  ASSERT_TRUE(r);
  EXPECT_GT(r->FrameCount(), 5);
  EXPECT_TRUE(r->Frame(r->FrameCount()));
  EXPECT_LE(fs::file_size(dir_ / "2026_12_15_09_30_00.csv"), 20000u);
}

// Every kind of record the writer makes reads back to the values that were recorded.
TEST_F(RecordTest, TheReaderReadsBackEveryKindOfRecord) {
  struct Case {
    const char* why;
    RecordRecipe recipe;
    int columns, rows;
  };
  // Family 1 adds one line to the table on the driven side: 4 by 3 channels give 5 columns when X
  // is driven and 4 rows when Y is. Shape() must still give 4 by 3.
  RecordRecipe family1x = Ordinary(4, 3);
  family1x.shape.family = 1;
  family1x.shape.sensingItem = 1;
  family1x.header.family = 1;
  family1x.header.sensingText = "All Node: X Driven";
  RecordRecipe family1y = family1x;
  family1y.shape.sensingItem = 2;
  family1y.header.sensingText = "All Node: Y Driven";
  RecordRecipe self = Ordinary(5, 3);
  self.shape.family = 10;
  self.shape.selfPass = true;
  self.shape.wide = true;
  self.header = {"t", "ALL Node (Mutual & Self)", "Normal", "CDC", 10, 5, 3, true};
  RecordRecipe mapped = Ordinary(3, 2);  // a 3 × 2 mapped area of a 20 × 30 panel
  // The header names the whole panel, but Shape() must give the size of the table, 3 by 2.
  mapped.header.panelX = 20;
  mapped.header.panelY = 30;
  Case cases[] = {{"ordinary", Ordinary(), 6, 4},
                  {"family 1, X driven", family1x, 5, 3},
                  {"family 1, Y driven", family1y, 4, 4},
                  {"self pass", self, 5, 3},
                  {"mapped", mapped, 3, 2}};
  int second = 0;
  for (const auto& c : cases) {
    // A new second for each case gives it a file name of its own, without the _2 suffix.
    const auto files = MakeRecord(dir_, c.recipe, second++);
    ASSERT_EQ(files.size(), 1u) << c.why;
    auto r = RecordFile::Open(files[0]);
    ASSERT_TRUE(r) << c.why;
    EXPECT_EQ(r->Columns(), c.columns) << c.why;
    EXPECT_EQ(r->Rows(), c.rows) << c.why;
    ASSERT_EQ(r->FrameCount(), c.recipe.frames) << c.why;
    const AcquisitionShape shape = r->Shape();
    EXPECT_EQ(shape.x, c.recipe.shape.x) << c.why;
    EXPECT_EQ(shape.y, c.recipe.shape.y) << c.why;
    EXPECT_EQ(shape.sensingItem, c.recipe.shape.sensingItem) << c.why;
    EXPECT_EQ(shape.selfPass, c.recipe.shape.selfPass) << c.why;
    for (int k = 1; k <= r->FrameCount(); ++k) {
      auto fr = r->Frame(k);
      ASSERT_TRUE(fr) << c.why << " frame " << k;
      EXPECT_EQ(fr->no, k);
      EXPECT_EQ(fr->time, k == 1 ? 0 : 16 + (k - 1) % 3);
      for (int x = 1; x <= c.columns; ++x)
        for (int y = 1; y <= c.rows; ++y)
          ASSERT_EQ(fr->Node(x, y), c.recipe.value(k - 1, x, y)) << c.why << " " << x << "," << y;
      if (c.recipe.shape.selfPass) {
        // selfX and selfY are 0-based, unlike Node: selfX[0] is column 1 and selfY[2] is row 3.
        EXPECT_EQ(fr->selfX[0], c.recipe.value(k - 1, 1, 0) + 300);
        EXPECT_EQ(fr->selfY[2], c.recipe.value(k - 1, 0, 3) + 200);
      }
    }
  }
}

TEST(RecordReader, RefusesWhatIsNotARecord) {
  RecordRecipe recipe = Ordinary(2, 2);
  const fs::path dir = fs::temp_directory_path() / ("cdc-reader-" + std::to_string(::getpid()));
  const auto files = MakeRecord(dir, recipe);
  const std::string good = Slurp(files[0]);
  fs::remove_all(dir);
  ASSERT_TRUE(RecordFile::FromText(good));
  // Changes only the first match, which lies in the header or in frame 1, so later frames stay
  // whole. The \r in the frame number patterns ties them to the whole number 1.
  auto replace = [&](const std::string& from, const std::string& to) {
    std::string s = good;
    const size_t at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  // These are refused on opening. Starting at 2147483646, three frames would run to 2147483648,
  // one past the largest int32_t; starting at 2147483645, as further below, they end exactly on
  // it.
  struct Case {
    const char* why;
    std::string text;
  } atOpen[] = {
      {"empty", ""},
      {"X of 0", replace("X Channel       =2", "X Channel       =0")},
      {"Y over 127", replace("Y Channel       =2", "Y Channel       =128")},
      {"a word missing", replace("MCU Type        =3", "MCU Type        =")},
      {"not a number", replace("Over 8 Bits     =0", "Over 8 Bits     =x")},
      {"no table", good.substr(0, good.find("    ,X001"))},
      {"frame numbers below 1", replace("No                    = 1\r", "No                    = 0\r")},
      {"frame numbers past the largest",
       replace("No                    = 1\r", "No                    = 2147483646\r")},
  };
  for (const auto& c : atOpen) EXPECT_FALSE(RecordFile::FromText(c.text)) << c.why;
  // A bad row, cell or value doesn't stop the file from opening; it makes Frame(1) come back
  // empty.
  struct FrameCase {
    const char* why;
    std::string text;
  } atFrame[] = {
      {"a short row", replace("Y002, 113, 116,", "Y002, 113,")},
      {"a cell that is not a number", replace("Y002, 113, 116,", "Y002, 113, 1x6,")},
      {"a block value that is not a number", replace("StdDev                = ", "StdDev                = q")},
  };
  for (const auto& c : atFrame) {
    auto r = RecordFile::FromText(c.text);
    ASSERT_TRUE(r) << c.why;
    EXPECT_FALSE(r->Frame(1)) << c.why;
  }
  // The last frame number there is still plays.
  auto last = RecordFile::FromText(
      replace("No                    = 1\r", "No                    = 2147483645\r"));
  ASSERT_TRUE(last);
  Player p(*last);
  p.repeat = true;
  ASSERT_FALSE(p.Play());
  for (int i = 0; i < 4; ++i) p.Tick();  // 46, 47 (shown for its interval), round to 45, 46
  EXPECT_EQ(p.ShownFrame(), 2147483646);
  // A block cut short is not counted as a frame.
  auto cut = RecordFile::FromText(good.substr(0, good.rfind("Y002")));
  ASSERT_TRUE(cut);
  // Cutting at the last Y002 takes one row from frame 3, which leaves 2 whole frames.
  EXPECT_EQ(cut->FrameCount(), recipe.frames - 1);
}

TEST_F(RecordTest, PlayerRangesStepsRepeatAndRecentFiles) {
  RecordRecipe recipe = Ordinary(2, 2);
  recipe.frames = 1100;
  const auto files = MakeRecord(dir_, recipe);
  ASSERT_EQ(files.size(), 2u);
  auto first = RecordFile::Open(files[0]);
  ASSERT_TRUE(first);
  {
    Player p(*first);
    EXPECT_EQ(p.fromText, "1");
    EXPECT_EQ(p.toText, "1000");
    p.fromText = "50";
    p.toText = "60";
    ASSERT_FALSE(p.Play());
    EXPECT_EQ(p.ShownFrame(), 50);
    EXPECT_EQ(p.IntervalMs(), 16 + 49 % 3);
    // Play already shows frame 50, and the tick that reaches 60 also ends playing, so 10 ticks
    // show 11 frames. With Repeat, further below, the player is still playing at 60 and the next
    // tick shows 50.
    int shown = 1;
    while (p.Playing()) {
      p.Tick();
      ++shown;
    }
    EXPECT_EQ(shown, 11);
    EXPECT_EQ(p.ShownFrame(), 60);
    // Play with the slider on the range's last frame starts the range again; just before the
    // range too.
    for (int at : {60, 49}) {
      p.SetSlider(at);
      ASSERT_FALSE(p.Play());
      EXPECT_EQ(p.ShownFrame(), 50) << at;
      p.Pause();
    }
    p.SetSlider(55);
    ASSERT_FALSE(p.Play());
    EXPECT_EQ(p.ShownFrame(), 55) << "inside the range it goes on from there";
    // With Repeat the last frame is shown for its interval, then the range starts again.
    p.repeat = true;
    p.SetSlider(59);
    ASSERT_FALSE(p.Play());
    p.Tick();
    EXPECT_EQ(p.ShownFrame(), 60);
    EXPECT_EQ(p.IntervalMs(), 16 + 59 % 3) << "frame 60's own interval";
    p.Tick();
    EXPECT_EQ(p.ShownFrame(), 50) << "the end of the range starts it again";
    EXPECT_TRUE(p.Playing());
    p.Stop();
    EXPECT_EQ(p.ShownFrame(), 50);
    // Frame 1 has no time: the short title, and a sensible interval.
    EXPECT_EQ(FrameTitle(1, 0, true), "NO. 1 Frame");
    EXPECT_EQ(FrameTitle(2, 16, true), "NO. 2 Frame, Report Rate 62.5 fps");
    EXPECT_EQ(FrameTitle(2, 16, false), "NO. 2 Frame");
    p.fromText = "1";
    p.toText = "3";
    p.repeat = false;
    // The slider is on 50, outside 1 to 3, so playing starts at frame 1, whose time of 0 can't
    // serve as an interval.
    ASSERT_FALSE(p.Play());
    EXPECT_EQ(p.IntervalMs(), kDefaultIntervalMs);
  }
  auto second = RecordFile::Open(files[1]);
  ASSERT_TRUE(second);
  Player p(*second);
  EXPECT_EQ(p.F0(), 1001);
  EXPECT_EQ(p.N(), 100);
  // This file holds frames 1001 to 1100. A range that starts before it, ends after it or runs
  // backwards is refused; empty text, or text that isn't a number, is no error.
  struct Case {
    const char* from;
    const char* to;
    bool ok;
  } ranges[] = {{"10", "1050", false}, {"1001", "1101", false}, {"1060", "1050", false},
                {"", "", true},        {"1090", "1100", true},  {"abc", "1002", true}};
  for (const auto& c : ranges) {
    p.fromText = c.from;
    p.toText = c.to;
    EXPECT_EQ(!p.Play(), c.ok) << c.from << ".." << c.to;
    if (!c.ok) {
      EXPECT_EQ(*p.Play(), kDataInputError);
    }
  }

  // The list holds 10 paths, so the eleventh pushes out file0. Adding file4 again makes no second
  // entry but selects it where it stands: file1 is at 0, so file4 is at 3.
  RecentFiles recent;
  for (int i = 0; i < 11; ++i) recent.Add("/r/file" + std::to_string(i) + ".csv");
  EXPECT_EQ(recent.Paths().size(), 10u);
  EXPECT_EQ(recent.Names().front(), "file1.csv");
  recent.Add("/r/file4.csv");
  EXPECT_EQ(recent.Selected(), 3);
  EXPECT_EQ(recent.Paths().size(), 10u);
}

}  // namespace
}  // namespace tavrin::capview2
