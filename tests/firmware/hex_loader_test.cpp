/*
 * Checks how HEX text becomes a FirmwareImage through three entry points: ParseHexText for text in
 * memory, LoadHexImage for a file, and cli::RunHexCommand for the printed result and exit code.
 * The tests look at stored bytes, filler, region ranges, sums and error texts, and a Recorder
 * passed as observer keeps what the loader reports on the way. The load mode changes the outcome:
 * Check fills gaps with 0xFF, while Program also works out the application and data-flash ranges
 * and puts zeros in their holes.
 */
#include "firmware/hex/hex_loader.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>

#include "cli/hex_command.h"
#include "firmware/hex/hex_texts.h"
#include "platform/fs/atomic_file.h"
#include "tests/firmware/hex_records.h"

namespace tavrin::hex {
namespace {

using namespace testing;

// MemoAppend extends the last memo line, so a MemoLine call must come before it. The gauge stays
// at -1 until a position is reported, and pauses are added up rather than waited for.
struct Recorder final : LoadObserver {
  void MemoLine(const std::string& s) override { memo.push_back(s); }
  void MemoAppend(const std::string& s) override { memo.back() += s; }
  void GaugePosition(int p) override { gauge = p; }
  void DumpLine(const std::string& s) override { dump.push_back(s); }
  void Pause(int ms) override { paused += ms; }
  void Error(const std::string& s) override { errors.push_back(s); }
  std::vector<std::string> memo, dump, errors;
  int gauge = -1, paused = 0;
};

// The lines as a whole file: with its end-of-file record after them.
LoadResult Parse(std::vector<std::string> lines, FirmwareImage& image, LoadMode mode = LoadMode::Check) {
  // Only the last line is looked at, so a test can put End() in the middle and still get one at
  // the end. A test for a missing end record has to call ParseHexText itself.
  if (lines.empty() || lines.back() != End()) lines.push_back(End());
  return ParseHexText(Lines(lines), mode, image);
}

TEST(HexLoader, CodeSizeRoundsUpToTheBlockAndFillsTheTailWithFF) {
  FirmwareImage image;
  ASSERT_TRUE(Parse({Data(0x1230, {1, 2, 3, 4, 5}), End()}, image).ok);
  // The last byte is at 0x1234 and blocks are 0x200 bytes, so the size text names the block's last
  // address, 0x13FF. Filling starts at the first data byte, not at the block start: 0x122F stays
  // empty.
  EXPECT_EQ(CodeSizeText(image), "0x13FF");
  EXPECT_EQ(CodeSumText(image), "0x00000F");
  EXPECT_EQ(image.whole.lowest, 0x1230u);
  EXPECT_EQ(image.At(0x1234), 5);
  for (uint32_t a = 0x1235; a <= 0x13FF; ++a) ASSERT_EQ(image.At(a), 0xFF) << std::hex << a;
  EXPECT_TRUE(image.IsEmpty(0x122F));
  EXPECT_TRUE(image.IsEmpty(0x1400));
}

TEST(HexLoader, ProgramModeFillsHolesInsideRegionsWithZero) {
  FirmwareImage image;
  image.dataFlashStart = 0x1000;
  ASSERT_TRUE(Parse({Data(0x0000, {0x11, 0x22}), Data(0x0010, {0x33}),  // hole 0x02-0x0F
                     Data(0x1000, {0x44}), Data(0x1008, {0x55})},
                    image, LoadMode::Program)
                  .ok);
  // The application range runs from 0x0000 to 0x0010, its first and last data bytes, so 0x0005 is
  // a hole inside it and 0x0011 is already outside. The filler does not enter the sums: the
  // application's stays 0x11 + 0x22 + 0x33.
  EXPECT_EQ(image.At(0x0005), 0x00);  // inside the application range
  EXPECT_EQ(image.At(0x0011), 0xFF);  // past it, before the data flash
  EXPECT_EQ(image.At(0x1004), 0x00);  // inside the data-flash range
  EXPECT_EQ(image.At(0x1009), 0xFF);  // tail up to the block end
  EXPECT_EQ(image.At(0x11FF), 0xFF);
  EXPECT_EQ(image.application.lowest, 0x0000u);
  EXPECT_EQ(image.application.highest, 0x0010u);
  EXPECT_EQ(image.application.sum, 0x11u + 0x22 + 0x33);
  EXPECT_EQ(image.dataFlash.lowest, 0x1000u);
  EXPECT_EQ(image.dataFlash.highest, 0x1008u);
  EXPECT_EQ(image.dataFlash.sum, 0x44u + 0x55);

  FirmwareImage check;
  ASSERT_TRUE(Parse({Data(0x0000, {0x11, 0x22}), Data(0x0010, {0x33})}, check).ok);
  EXPECT_EQ(check.At(0x0005), 0xFF);  // Check mode fills every gap with 0xFF
  EXPECT_TRUE(check.application.Empty());
}

TEST(HexLoader, DataFlashRecordCountsOnlyBeforeTheFirstDataRecord) {
  FirmwareImage early;
  ASSERT_TRUE(Parse({Record(0xAD, 0, {0x01, 0xE0, 0x00}), Data(0x0000, {1})}, early).ok);
  EXPECT_EQ(early.dataFlashStart, 0x1E000u);

  FirmwareImage late;
  late.dataFlashStart = 0x1F000;
  // Data has been read by the time the 0xAD record arrives, so the start set beforehand, 0x1F000,
  // stays in force. The sum of 1 shows that the record's bytes 01 E0 00 are not counted either.
  ASSERT_TRUE(Parse({Data(0x0000, {1}), Record(0xAD, 0x0100, {0x01, 0xE0, 0x00})}, late).ok);
  EXPECT_EQ(late.dataFlashStart, 0x1F000u);
  EXPECT_TRUE(late.IsEmpty(0x0200));
  EXPECT_EQ(late.At(0x0100), 0xFF);  // filled as a gap, the record's bytes not stored
  EXPECT_EQ(late.whole.sum, 1u);

  // A late 0xAD record over bytes already stored is an overwrite.
  FirmwareImage over;
  EXPECT_EQ(Parse({Data(0x0000, {1, 2, 3}), Record(0xAD, 0x0000, {0, 0, 0})}, over).error,
            text::kAddressRecoverError);
}

TEST(HexLoader, EndOfFileRecordMidFileDoesNotStopReading) {
  FirmwareImage image;
  ASSERT_TRUE(Parse({Data(0x0000, {7}), End(), Data(0x0400, {9})}, image).ok);
  EXPECT_EQ(image.At(0x0400), 9);
  EXPECT_EQ(CodeSizeText(image), "0x05FF");
}

TEST(HexLoader, ExtendedAddressesAndDataBeyondTheImage) {
  FirmwareImage image;
  ASSERT_TRUE(
      Parse({Extended(1), Data(0xFFFE, {1, 2, 3, 4}), Extended(2), Data(0, {5})}, image).ok);
  // The record starts at 0x1FFFE, so its bytes 1 and 2 are the last two of the image and 3 and 4
  // fall outside. The FirmLift reader refuses such a file; this one keeps the part that fits.
  EXPECT_EQ(image.At(0x1FFFE), 1);
  EXPECT_EQ(image.At(0x1FFFF), 2);
  EXPECT_EQ(image.whole.sum, 3u);  // 0x20000 and above dropped without error
  EXPECT_EQ(CodeSizeText(image), "0x1FFFF");
  // An extended address with a wrong checksum is still taken.
  FirmwareImage lax;
  ASSERT_TRUE(Parse({Record(0x04, 0, {0x00, 0x01}, 5), Data(0, {8})}, lax).ok);
  EXPECT_EQ(lax.At(0x10000), 8);
}

TEST(HexLoader, ErrorsAndTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> lines;
    const char* error;
  } cases[] = {
      {"overlap", {Data(0x10, {1, 2}), Data(0x11, {3})}, text::kAddressRecoverError},
      {"bad digit", {":0100000G00FF"}, text::kDataCharacterError},
      {"no colon", {"01000000AA55"}, text::kStartCharacterError},
      {"too short", {":0100"}, text::kLineLengthError},
      {"count mismatch", {":0200000001FE"}, text::kLineLengthError},
      {"line too long", {":" + std::string(500, '0')}, text::kLineLengthError},
      {"checksum", {Record(0x00, 0, {1, 2}, 1)}, text::kLineChecksumError},
      // Cut short at a line boundary: no end-of-file record at the end.
      {"cut", {Data(0x10, {1, 2}), Data(0x12, {3})}, text::kEndOfFileMissing},
      {"cut after a mid-file end", {Data(0x10, {1}), End(), Data(0x12, {3})}, text::kEndOfFileMissing},
      // Nothing to program.
      {"empty", {}, text::kNoData},
      {"blank", {"", "  ", ""}, text::kNoData},
      {"end only", {End()}, text::kNoData},
      {"data beyond the image only", {Extended(2), Data(0, {5}), End()}, text::kNoData},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FirmwareImage image;
    Recorder rec;
    // ParseHexText is called directly because the Parse helper would add the end record that the
    // cut cases leave out. A failure must give one text in both places, the result and the
    // observer, and report it once.
    LoadResult r = ParseHexText(Lines(c.lines), LoadMode::Check, image, &rec);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(rec.errors, std::vector<std::string>{c.error});
  }
}

TEST(HexLoader, PathChecksAndMemoLines) {
  TempHex upper("A.HEX", Lines({Data(0, {1}), End()}));
  FirmwareImage image;
  Recorder rec;
  // The file exists and its content is valid, so the refusal comes from its upper-case name alone.
  EXPECT_EQ(LoadHexImage(upper.Path(), LoadMode::Check, image, &rec).error, text::kFileTypeError);
  EXPECT_EQ(LoadHexImage("/nonexistent/x.hex", LoadMode::Check, image).error,
            text::kFileOpenFailed);

  TempHex good("good.hex", Lines({Data(0, {1}), End()}, "\n"));
  Recorder ok;
  ASSERT_TRUE(LoadHexImage(good.Path(), LoadMode::Check, image, &ok).ok);
  EXPECT_EQ(ok.memo, (std::vector<std::string>{"   Check File Type       ==>> OK",
                                               "   Check HEX Format      ==>> OK"}));
  EXPECT_EQ(ok.gauge, 256);
  Recorder program;
  // The same image object is loaded again with data at address 0. Bytes left by the earlier load
  // must not count as an overlap.
  ASSERT_TRUE(LoadHexImage(good.Path(), LoadMode::Program, image, &program).ok);
  EXPECT_EQ(program.memo, std::vector<std::string>{"   Process Hex Code      ==>> OK"});
}

TEST(HexLoader, DumpWritesSixteenBytesALineAndPausesPerBlock) {
  FirmwareImage image;
  Recorder rec;
  ASSERT_TRUE(
      ParseHexText(Lines({Data(0x0200, {0xAB}), End()}), LoadMode::Check, image, &rec, LoadOptions{true})
          .ok);
  // One data byte fills a whole block of 0x200 bytes, which makes 0x200 / 16 = 32 lines, the last
  // one starting at 0x003F0. One block also means one pause of 10 ms.
  ASSERT_EQ(rec.dump.size(), 32u);
  EXPECT_EQ(rec.dump[0].substr(0, 13), "00200:  AB FF");
  EXPECT_EQ(rec.dump[31].substr(0, 7), "003F0: ");
  EXPECT_EQ(rec.paused, 10);
}

// Any valid file: "Code Sum" is the plain sum of its data bytes below 0x20000.
TEST(HexLoader, CodeSumIsThePlainByteSumOfRandomValidFiles) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    std::vector<std::string> lines;
    uint32_t expected = 0;
    uint32_t address = rng() % 0x400;
    // No address here has 0xFFFF as its upper half, so the first pass writes an extended-address
    // record even when the data starts below 0x10000.
    uint16_t upper = 0xFFFF;
    while (address < 0x21000) {
      const size_t n = 1 + rng() % 32;
      if ((address >> 16) != upper) {
        upper = uint16_t(address >> 16);
        lines.push_back(Extended(upper));
      }
      // Records never cross a 64 KiB boundary in this generator.
      const size_t room = 0x10000 - (address & 0xFFFF);
      const size_t len = std::min(n, room);
      std::vector<uint8_t> data(len);
      for (size_t i = 0; i < len; ++i) {
        data[i] = uint8_t(rng());
        if (address + i < kImageSize) expected += data[i];
      }
      lines.push_back(Data(uint16_t(address), data));
      // About one record in four is followed by a gap of 0 to 699 bytes and the others join up, so
      // the files mix holes with unbroken runs. The address only grows, which rules out overlaps.
      address += uint32_t(len) + (rng() % 4 == 0 ? rng() % 700 : 0);
    }
    lines.push_back(End());
    TempHex file("random.hex", Lines(lines, round % 2 ? "\n" : "\r\n"));
    std::ostringstream out, err;
    ASSERT_EQ(cli::RunHexCommand({file.Path(), false, {}, false}, out, err), 0) << err.str();
    char want[32];
    std::snprintf(want, sizeof(want), "Code Sum: 0x%06X\n", expected);
    // Only the first output line is compared; what the command prints after the sum is left to the
    // golden files.
    EXPECT_EQ(out.str().substr(0, std::string(want).size()), want);
  }
}

TEST(HexCommand, GoldenOutputs) {
  const std::string dir = TAVRIN_TEST_DATA "/hex/";
  struct Case {
    const char* input;
    cli::HexCommandOptions options;
    const char* expected;
    int exit;
  } cases[] = {
      {"regions.hex", {"", true, 0x1E000, false}, "regions.program.txt", 0},
      {"regions.hex", {"", false, {}, true}, "regions.firmlift.txt", 0},
      {"overlap.hex", {"", false, {}, false}, "overlap.txt", 4},  // a bad file
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.input);
    // The table leaves the file name empty, so each case works on a copy and fills in the full
    // path there. A missing expected file turns into "<missing>" and fails the comparison instead
    // of ending the run.
    auto o = c.options;
    o.file = dir + c.input;
    std::ostringstream out, err;
    EXPECT_EQ(cli::RunHexCommand(o, out, err), c.exit);
    EXPECT_EQ(out.str() + err.str(), ReadWholeFile(dir + c.expected).value_or("<missing>"));
  }
  // A file with nothing to program says so, in both readers' forms.
  TempHex endOnly("end-only.hex", Lines({End()}));
  for (bool firmlift : {false, true}) {
    std::ostringstream out, err;
    EXPECT_EQ(cli::RunHexCommand({endOnly.Path(), false, {}, firmlift}, out, err), 4);
    // The FirmLift reader itself loads a file that has only an end record, so in that form the
    // refusal comes from the command, after parsing.
    EXPECT_NE(err.str().find(firmlift ? "holds no data to program" : text::kNoData), std::string::npos) << err.str();
  }
}

}  // namespace
}  // namespace tavrin::hex
