#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/atomic_file.h"
#include "platform/ini/ini_file.h"
#include "platform/ini/numeric.h"

namespace tavrin {
namespace {

TEST(IniDocument, LookupsIgnoreCaseAndTheFirstMatchWins) {
  auto doc = IniDocument::Parse(
      "; comment\r\n[Setting]\r\n  Key = \"spaced value\" \r\nkey=second\r\n[other]\r\nKey=3\r\n");
  EXPECT_EQ(doc.Get("SETTING", "KEY"), "spaced value");
  EXPECT_EQ(doc.Get("other", "key"), "3");
  EXPECT_FALSE(doc.Get("setting", "missing"));
  EXPECT_FALSE(doc.Get("nosection", "key"));
}

TEST(IniDocument, EditsTouchOnlyTheirOwnLines) {
  const std::string text =
      "[SETTING]\r\nShowUpdate=1\r\nRecord&Play=1\r\n  TVRC1_SF_Mutual_CMD = 0x10 ;hand\r\n\r\n"
      "[Mine]\nodd line without equals\n";
  auto doc = IniDocument::Parse(text);
  EXPECT_EQ(doc.Serialize(), text);  // untouched text comes back byte for byte
  doc.Set("setting", "showupdate", "0");
  doc.Set("SETTING", "Code", "7");
  doc.Set("I2C_BL", "HexFile_Directory", "/x/a.hex");
  EXPECT_EQ(doc.Serialize(),
            "[SETTING]\r\nshowupdate=0\r\nRecord&Play=1\r\n  TVRC1_SF_Mutual_CMD = 0x10 ;hand\r\n"
            "Code=7\r\n\r\n[Mine]\nodd line without equals\n\r\n[I2C_BL]\r\n"
            "HexFile_Directory=/x/a.hex\r\n");
  EXPECT_TRUE(doc.DeleteKey("SETTING", "CODE"));
  EXPECT_FALSE(doc.DeleteKey("SETTING", "Code"));
  EXPECT_TRUE(doc.EraseSection("i2c_bl"));
  EXPECT_FALSE(doc.HasSection("I2C_BL"));
  EXPECT_EQ(doc.Get("Mine", "odd line without equals"), std::nullopt);
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tavrin-ini-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(TempDir, IniFileWritesAtOnceAndCreatesTheFile) {
  IniFile ini(dir_ / "a.ini");
  EXPECT_FALSE(ini.Exists());
  EXPECT_EQ(ini.ReadString("S", "k", "dflt"), "dflt");
  ASSERT_TRUE(ini.WriteString("S", "k", "v"));
  EXPECT_TRUE(ini.Exists());
  EXPECT_EQ(ReadWholeFile(dir_ / "a.ini"), "[S]\nk=v\n");
  IniFile other(dir_ / "a.ini");  // another reader sees the write at once
  EXPECT_EQ(other.ReadString("s", "K", ""), "v");
  ASSERT_TRUE(ini.DeleteKey("S", "k"));
  ASSERT_TRUE(ini.DeleteKey("S", "never-there"));
  ASSERT_TRUE(ini.EraseSection("S"));
  EXPECT_EQ(ReadWholeFile(dir_ / "a.ini"), "");
  EXPECT_EQ(ini.WriteError(), "Unable to write to " + (dir_ / "a.ini").string());
}

TEST_F(TempDir, ReplacingAFileKeepsItsModeAndLeavesNoTemporaries) {
  const auto file = dir_ / "b.ini";
  ASSERT_TRUE(WriteFileAtomically(file, "one"));
  ::chmod(file.c_str(), 0600);
  ASSERT_TRUE(WriteFileAtomically(file, "two"));
  struct stat st {};
  ::stat(file.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 1);
  EXPECT_FALSE(WriteFileAtomically(dir_ / "no-such-folder" / "c.ini", "x"));
}

TEST(Numeric, TheThreeConversions) {
  struct Case {
    const char* text;
    int32_t lenient;
    std::optional<int32_t> strict;
  } cases[] = {
      {"0x82", 0, 0x82},
      {"0800", 800, 800},
      {"abc", 0, std::nullopt},
      {"  -12x", -12, std::nullopt},
      {"+7", 7, 7},
      {"", 0, std::nullopt},
      {"01", 1, 1},
      {"0xFFFFFFFF", 0, -1},
      {"0x", 0, std::nullopt},
      {"99999999999", 2147483647, std::nullopt},
      {"-2147483648", -2147483647 - 1, -2147483647 - 1},
      {"0x123456789", 0, std::nullopt},
      {"12 ", 12, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LenientDecimal(c.text), c.lenient);
    EXPECT_EQ(StrictInteger(c.text), c.strict);
    EXPECT_EQ(TypedInteger(std::string_view(c.text), 55), c.strict.value_or(55));
  }
  EXPECT_EQ(TypedInteger(std::nullopt, 5), 5);
  EXPECT_TRUE(TypedBool(std::string_view("0x1"), false));
  EXPECT_FALSE(TypedBool(std::string_view("0"), true));
  EXPECT_TRUE(TypedBool(std::string_view("yes"), true));
  EXPECT_EQ(ConversionError("abc"), "'abc' is not a valid integer value");
}

}  // namespace
}  // namespace tavrin
