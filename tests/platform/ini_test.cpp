#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/fs/atomic_file.h"
#include "platform/ini/ini_file.h"
#include "platform/ini/numeric.h"
#include "platform/paths/paths.h"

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

TEST(IniDocument, AValueIsOneLine) {
  for (const char* pasted : {"0x90\n[I2C_BL]\nOnline_Programming=1", "0x90\r\n[I2C_BL]",
                             "0x90\r[I2C_BL]", "0x90\n"}) {
    auto doc = IniDocument::Parse("[SETTING]\nI2C_Address=0x82\n");
    doc.Set("SETTING", "I2C_Address", pasted);
    EXPECT_EQ(doc.Serialize(), "[SETTING]\nI2C_Address=0x90\n") << pasted;
    EXPECT_FALSE(doc.HasSection("I2C_BL"));
  }
}

TEST(IniDocument, DeletingAKeyOrASectionRemovesEveryCopy) {
  auto doc = IniDocument::Parse("[S]\nk=1\nk=2\n[T]\nk=9\n[s]\nK=3\nx=4\n");
  EXPECT_TRUE(doc.DeleteKey("S", "k"));
  EXPECT_FALSE(doc.Get("S", "k"));  // no copy comes back as the value
  EXPECT_EQ(doc.Serialize(), "[S]\n[T]\nk=9\n[s]\nx=4\n");
  EXPECT_TRUE(doc.EraseSection("S"));
  EXPECT_EQ(doc.Serialize(), "[T]\nk=9\n");
}

TEST(IniDocument, ALoneCarriageReturnEndsALine) {
  auto doc = IniDocument::Parse("[S]\rk=v\rmixed=1\r\n");
  EXPECT_EQ(doc.Get("S", "k"), "v");
  EXPECT_EQ(doc.Get("S", "mixed"), "1");
  doc.Set("S", "new", "2");
  EXPECT_EQ(doc.Serialize(), "[S]\rk=v\rmixed=1\r\nnew=2\r");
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

// A file that is there but cannot be read is never treated as empty and overwritten.
TEST_F(TempDir, WhatCannotBeReadIsNeverOverwritten) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  } cases[] = {
      {"folder", [](const auto& p) { std::filesystem::create_directory(p); }},
      {"fifo", [](const auto& p) { ::mkfifo(p.c_str(), 0600); }},
      {"utf16", [](const auto& p) { std::ofstream(p) << std::string("\xFF\xFE[\0S\0]\0", 8); }},
      {"utf16-no-mark", [](const auto& p) { std::ofstream(p) << std::string("[\0S\0]\0", 6); }},
      {"write-only",
       [](const auto& p) {
         std::ofstream(p) << "[SETTING]\nkeep=1\n";
         ::chmod(p.c_str(), 0200);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) == "write-only" && ::geteuid() == 0) continue;  // root reads anything
    const auto path = dir_ / c.name;
    c.make(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    std::string textBefore;
    ReadRegularFile(path, &textBefore);
    IniFile ini(path);
    EXPECT_FALSE(ini.Exists());
    EXPECT_EQ(ini.ReadString("SETTING", "keep", "dflt"), "dflt");  // a FIFO never blocks
    EXPECT_FALSE(ini.WriteString("SETTING", "Code", "1"));
    EXPECT_FALSE(ini.DeleteKey("SETTING", "keep"));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
  }
}

// A write never goes through a link: in the user's own folder the file replaces the link (the
// file it named is left alone); new files follow the umask.
TEST_F(TempDir, ALinkIsReplacedNotFollowedAndNewFilesFollowTheUmask) {
  const auto real = dir_ / "real.ini";
  const auto link = dir_ / "TouchBenchPara.ini";
  ASSERT_TRUE(WriteFileAtomically(real, ""));
  std::filesystem::create_symlink("real.ini", link);
  const mode_t old = ::umask(027);
  IniFile ini(link);
  const bool wrote = ini.WriteString("S", "k", "1");
  ::umask(old);
  ASSERT_TRUE(wrote);
  ASSERT_TRUE(ini.WriteString("S", "j", "2"));
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(link), "[S]\nk=1\nj=2\n");
  EXPECT_EQ(ReadWholeFile(real), "");  // the file the link named is not written
  struct stat st {};
  ::stat(link.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // What a writer that crashed before its rename left behind goes with the next write.
  std::ofstream(dir_ / ".TouchBenchPara.ini.tmp-AbC123") << "half";
  ASSERT_TRUE(ini.WriteString("S", "k", "3"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".TouchBenchPara.ini.tmp-AbC123"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), 2);
}

// In a folder others can write to (a shared sticky folder), a link at the name is refused with the
// reason, and the file it names keeps its content.
TEST_F(TempDir, ALinkInASharedFolderIsRefused) {
  const auto shared = dir_ / "shared";
  std::filesystem::create_directories(shared);
  ::chmod(shared.c_str(), 01777);
  const auto victim = dir_ / "victim";
  ASSERT_TRUE(WriteFileAtomically(victim, "secret"));
  std::filesystem::create_symlink(victim, shared / "[Stage_1]regs.rtf");
  std::string why;
  EXPECT_FALSE(WriteFileAtomically(shared / "[Stage_1]regs.rtf", "dump", &why));
  EXPECT_NE(why.find("is a link in a folder that is not yours"), std::string::npos) << why;
  EXPECT_EQ(ReadWholeFile(victim), "secret");
  EXPECT_TRUE(std::filesystem::is_symlink(shared / "[Stage_1]regs.rtf"));
  // A plain new name there is written.
  EXPECT_TRUE(WriteFileAtomically(shared / "regs.rtf", "dump", &why)) << why;
}

// Two programs writing their own keys into the same file at the same time lose none.
TEST_F(TempDir, TwoWritersKeepEachOthersKeys) {
  const auto file = dir_ / "shared.ini";
  auto writer = [&](const char* section) {
    IniFile ini(file);
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(ini.WriteString(section, "k" + std::to_string(i), "v"));
  };
  std::thread a(writer, "TouchBench");
  std::thread b(writer, "CapView");
  a.join();
  b.join();
  const IniDocument doc = IniFile(file).Load();
  EXPECT_EQ(doc.Keys("TouchBench").size(), 40u);
  EXPECT_EQ(doc.Keys("CapView").size(), 40u);
}

TEST(ProgramFolder, SystemFoldersAreNeverTheProgramFolder) {
  for (const char* d : {"/usr/bin", "/usr/local/bin", "/opt/tavrin", "/", "/bin", "/etc/x"}) {
    EXPECT_TRUE(IsSystemFolder(d)) << d;
  }
  for (const char* d : {"/home/me/tavrin", "/work/main/build/bin", "/usrx", "/tmp/t"}) {
    EXPECT_FALSE(IsSystemFolder(d)) << d;
  }
}

// Without HOME (or with a relative one) the user's folders come from the user database or the
// private temporary folder: never a shared folder such as /tmp, where another user could plant
// settings or redirect a status write.
TEST(ProgramFolder, WithoutHomeNothingLandsInASharedFolder) {
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"HOME", {}}, {"XDG_CONFIG_HOME", {}}, {"XDG_STATE_HOME", {}}};
  for (auto& s : saved)
    if (const char* v = std::getenv(s.name)) s.value = v;
  for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
    if (home) {
      ::setenv("HOME", home, 1);
    } else {
      ::unsetenv("HOME");
    }
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::unsetenv("XDG_STATE_HOME");
    for (const auto& dir : {ConfigFolder(), StateFolder()}) {
      EXPECT_TRUE(dir.is_absolute()) << dir;
      EXPECT_NE(dir.string().rfind("/tmp/.", 0), 0u) << dir;
      EXPECT_NE(dir.parent_path(), std::filesystem::path("/tmp")) << dir;
    }
  }
  ::setenv("HOME", "/home/someone", 1);
  ::setenv("XDG_STATE_HOME", "/state", 1);
  EXPECT_EQ(ConfigFolder(), "/home/someone/.config/tavrin");
  EXPECT_EQ(StateFolder(), "/state/tavrin");
  for (auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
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

namespace tavrin {
namespace {

// Another user who creates /tmp/tavrin-<uid> first cannot take this user's private folder: it is
// refused, and a private folder under the user's own home is used (run as a second user; the
// test needs root to be one).
TEST(PrivateFolder, TakenByAnotherUserFallsBackToTheUsersCache) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  const uid_t uid = 54000 + uid_t(::getpid() % 1000);
  const std::string taken = "/tmp/tavrin-" + std::to_string(uid);
  const auto home = std::filesystem::temp_directory_path() / ("tavrin-home-" + std::to_string(uid));
  std::filesystem::remove_all(taken);
  std::filesystem::remove_all(home);
  ASSERT_EQ(::mkdir(taken.c_str(), 0700), 0);  // root's: not the user's
  std::filesystem::create_directories(home);
  ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* v : {"XDG_RUNTIME_DIR", "TAVRIN_TEMP_DIR", "XDG_CACHE_HOME"}) ::unsetenv(v);
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(3);
    const auto folder = PrivateTempFolder();
    const std::string text = folder ? folder->string() : "none";
    [[maybe_unused]] auto n = ::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char buf[512] = {};
  const ssize_t n = ::read(pipeFds[0], buf, sizeof buf - 1);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(std::string(buf, size_t(std::max<ssize_t>(n, 0))), (home / ".cache" / "tavrin" / "tmp").string());
  struct stat st {};
  ASSERT_EQ(::stat(taken.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);  // the other user's folder is left as it was
  std::filesystem::remove_all(taken);
  std::filesystem::remove_all(home);
}

}  // namespace
}  // namespace tavrin
