/*
 * Feeds hand-built Intel HEX text to ParseFirmLiftHex, and missing paths to LoadFirmLiftHex, then
 * checks the loaded image and the messages sent to a sink. A refusal shows up twice, as a false
 * result and as message text whose form depends on the MessageTarget. A file with nothing to
 * program is not refused at this stage: it loads, and HasData tells the caller.
 */
#include "firmware/hex/firmlift_hex.h"

#include <gtest/gtest.h>

#include "tests/firmware/hex_records.h"

namespace tavrin::hex {
namespace {

using namespace testing;

struct Messages final : MessageSink {
  void Message(const std::string& text) override { lines.push_back(text); }
  std::vector<std::string> lines;
};

TEST(FirmLiftHex, WalksRecordsWithEitherLineEnd) {
  for (const char* eol : {"\r\n", "\n"}) {
    SCOPED_TRACE(eol[0] == '\r' ? "CRLF" : "LF");
    FirmLiftImage image;
    Messages m;
    const std::string text =
        Lines({Record(0xAD, 0, {0x00, 0x10, 0x00}),  // data flash at 0x1000
               Record(0xAC, 0, {0x00, 0x00, 0x20}),  // tag at 0x20
               Data(0x0020, {1, 2, 3, 4, 5, 6, 0x34, 0x12}), Data(0x1000, {0x80, 0x80}),
               Extended(1), Data(0x0000, {9}), End()},
              eol);
    // The streamed m.lines.at(0) is evaluated only when the assertion fails, so the empty list
    // after a good parse causes no exception.
    ASSERT_TRUE(ParseFirmLiftHex(text, image, m, MessageTarget::Console)) << m.lines.at(0);
    EXPECT_EQ(image.lowest, 0x20u);
    EXPECT_EQ(image.end, 0x10001u);
    EXPECT_EQ(image.sum, 1u + 2 + 3 + 4 + 5 + 6 + 0x34 + 0x12);  // below the data flash only
    EXPECT_TRUE(image.dataFlashSet);
    EXPECT_EQ(image.dataFlashStart, 0x1000u);
    EXPECT_EQ(image.addressTag, 0x20u);
    // The tag record points at 0x20. The chip type sits six bytes further on, low byte first: 0x34
    // at 0x26 and 0x12 at 0x27 give 0x1234.
    EXPECT_EQ(image.ChipType(), 0x1234);
    EXPECT_EQ(image.data[0x10000], 9);
    // Tag, extended-address and end records are kept as well, so the three data records have
    // indexes 2, 3 and 5.
    ASSERT_EQ(image.records.size(), 7u);
    EXPECT_EQ(image.records[2].address, 0x20u);
    EXPECT_EQ(image.records[2].sum, 1u + 2 + 3 + 4 + 5 + 6 + 0x34 + 0x12);
    EXPECT_EQ(image.records[5].address, 0x10000u);
    EXPECT_TRUE(m.lines.empty());
  }
}

TEST(FirmLiftHex, SegmentAddressAndUnknownTypes) {
  FirmLiftImage image;
  Messages m;
  // Type 0x02 carries a segment that counts in units of 16: 0x1000 * 16 + 0x0004 = 0x10004. The
  // type 0x03 record is accepted without an error.
  ASSERT_TRUE(ParseFirmLiftHex(Lines({Record(0x02, 0, {0x10, 0x00}), Data(0x0004, {7}),
                                      Record(0x03, 0, {0, 0, 0, 0}), End()}),
                               image, m, MessageTarget::Console));
  EXPECT_EQ(image.data[0x10004], 7);
  EXPECT_FALSE(image.dataFlashSet);
  EXPECT_FALSE(image.ChipType());
}

TEST(FirmLiftHex, ChecksumFailureNamesAddressAndBothChecksums) {
  FirmLiftImage image;
  Messages m;
  // A type-04 record with a wrong checksum: TouchBench's reader takes it, FirmLift's does not.
  const std::string bad = Record(0x04, 0, {0x00, 0x01}, 5);  // correct checksum is 0xF9
  // The record's bytes 02, 04 and 01 add up to 7, so the correct checksum is 0x100 - 7 = 0xF9; the
  // delta of 5 makes it the 0xFE reported as old.
  EXPECT_FALSE(ParseFirmLiftHex(Lines({bad}), image, m, MessageTarget::Console));
  ASSERT_EQ(m.lines.size(), 1u);
  EXPECT_EQ(m.lines[0], "Checksum failed\nAt address 0x0, the checksum should be 0xF9 (Old: 0xFE)");
}

TEST(FirmLiftHex, RefusesDataBeyondTheImageAndCutRecords) {
  // The first case starts at 0x1FFFF, the last byte of the image, and one byte past it is enough
  // to refuse the file. The last case cuts a 17-character line to 12, in the middle of its second
  // data byte. The log window's text leaves out the file name although one is passed.
  struct Case {
    std::string text;
    MessageTarget target;
    std::string message;
  } cases[] = {
      {Lines({Extended(1), Data(0xFFFF, {1, 2}), End()}), MessageTarget::Console,
       "Invalid Hex file: f.hex"},
      {Lines({Extended(2), Data(0x0000, {1}), End()}), MessageTarget::LogWindow, "Invalid Hex file"},
      {":10000000", MessageTarget::Console, "Invalid Hex file: f.hex"},
      {Data(0, {1, 2, 3}).substr(0, 12), MessageTarget::Console, "Invalid Hex file: f.hex"},
  };
  for (auto& c : cases) {
    FirmLiftImage image;
    Messages m;
    EXPECT_FALSE(ParseFirmLiftHex(c.text, image, m, c.target, "f.hex")) << c.text;
    EXPECT_EQ(m.lines, std::vector<std::string>{c.message});
  }
  FirmLiftImage image;
  Messages m;
  EXPECT_TRUE(ParseFirmLiftHex(Lines({Data(0, {1}), End()}) + "\r\n  \r\n", image, m, MessageTarget::Console));
}

// Refused before anything reaches a device: a file cut at a line boundary (no end-of-file record
// at its end), and records that write a byte twice. Files with nothing to program load without
// data (HasData), which the runs refuse.
TEST(FirmLiftHex, RefusesCutFilesAndOverlapsAndKnowsEmptyOnes) {
  // In the overlap case the first record covers 0x10 and 0x11, so the second one's byte at 0x11 is
  // the first address written twice.
  struct Case {
    std::string name, text, reason;
  } cases[] = {
      {"cut", Lines({Data(0, {1, 2}), Data(2, {3})}), "The file ends without its end-of-file record (cut short?)"},
      {"cut after a mid-file end", Lines({Data(0, {1}), End(), Data(2, {3})}),
       "The file ends without its end-of-file record (cut short?)"},
      {"overlap", Lines({Data(0x10, {1, 2}), Data(0x11, {3}), End()}), "Records overlap at address 0x00011"},
  };
  for (auto& c : cases) {
    FirmLiftImage image;
    Messages m;
    EXPECT_FALSE(ParseFirmLiftHex(c.text, image, m, MessageTarget::Console, "f.hex")) << c.name;
    EXPECT_EQ(m.lines, (std::vector<std::string>{"Invalid Hex file: f.hex", c.reason})) << c.name;
  }
  // Empty and blank texts load although they have no end-of-file record; that record is demanded
  // once there are data records to cut short.
  for (const std::string& empty : {std::string(), std::string("\r\n \r\n"), Lines({End()})}) {
    FirmLiftImage image;
    Messages m;
    EXPECT_TRUE(ParseFirmLiftHex(empty, image, m, MessageTarget::Console));
    EXPECT_FALSE(image.HasData());
  }
}

TEST(FirmLiftHex, MissingFileMessages) {
  FirmLiftImage image;
  Messages log, console;
  EXPECT_FALSE(LoadFirmLiftHex("/nonexistent/a.hex", image, log, MessageTarget::LogWindow));
  EXPECT_FALSE(LoadFirmLiftHex("/nonexistent/a.hex", image, console, MessageTarget::Console));
  EXPECT_EQ(log.lines, std::vector<std::string>{"Invalid Hex file:\r\n/nonexistent/a.hex"});
  EXPECT_EQ(console.lines, std::vector<std::string>{"Invalid Hex file: /nonexistent/a.hex"});
}

TEST(FirmLiftHex, ManyRecordsAreAllKept) {
  std::vector<std::string> lines;
  // One record per 4 bytes gives 0x10000 / 4 = 16384 records, and the end record makes 16385. With
  // every byte 1, the sum of 0x10000 no longer fits in 16 bits.
  for (uint32_t a = 0; a < 0x10000; a += 4) lines.push_back(Data(uint16_t(a), {1, 1, 1, 1}));
  lines.push_back(End());
  FirmLiftImage image;
  Messages m;
  ASSERT_TRUE(ParseFirmLiftHex(Lines(lines), image, m, MessageTarget::Console));
  EXPECT_EQ(image.records.size(), 16385u);
  EXPECT_EQ(image.sum, 0x10000u);
}

}  // namespace
}  // namespace tavrin::hex
