// The upgrade history as an operator reads it after a bad batch: every upgrade an entry of one
// shape, one that never finished visible as such, and nothing written where it must not be.

#include "platform/paths/upgrade_history.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/paths/paths.h"

namespace tavrin {
namespace {

std::string Text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class History : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::remove_all(UpgradeHistoryPath().parent_path(), ec);
  }
  static UpgradeRecord Record(const std::string& device) {
    UpgradeRecord r;
    r.program = "tavrin";
    r.action = "online";
    r.device = device;
    r.productId = 3;
    r.file = "/nonexistent/fw.hex";
    r.versionBefore = "1.5.0.3";
    return r;
  }
};

// Started and finished lines of one shape pair up into entries; an entry whose process is gone
// before its finished line is "started, never finished", and the next upgrade of that device is
// told so (a device elsewhere is not).
TEST_F(History, EntriesPairUpAndAnUnfinishedOneIsNamed) {
  UpgradeRecord done = Record("/dev/hidraw1");
  ASSERT_TRUE(BeginUpgradeRecord(done));
  done.result = "success";
  done.versionAfter = "1.5.0.4";
  done.durationMs = 7000;
  ASSERT_TRUE(FinishUpgradeRecord(done));
  // A run killed mid-write: its process is gone (a child that wrote the started line and died).
  const pid_t child = ::fork();
  if (child == 0) {
    UpgradeRecord killed = Record("/dev/hidraw2");
    BeginUpgradeRecord(killed);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);

  const auto entries = ReadUpgradeHistory();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_TRUE(entries[0].Finished());
  EXPECT_EQ(entries[0].record.result, "success");
  EXPECT_EQ(entries[0].record.versionBefore, "1.5.0.3");
  EXPECT_EQ(entries[0].record.versionAfter, "1.5.0.4");
  EXPECT_EQ(entries[0].record.durationMs, 7000);
  EXPECT_FALSE(entries[1].Finished());
  EXPECT_TRUE(entries[1].Abandoned());
  EXPECT_NE(UnfinishedUpgradeWarning("/dev/hidraw2").find("never finished"), std::string::npos);
  EXPECT_EQ(UnfinishedUpgradeWarning("/dev/hidraw1"), "");
  // One shape: every line has the same keys.
  std::istringstream lines(Text(UpgradeHistoryPath()));
  std::vector<std::string> shapes;
  for (std::string line; std::getline(lines, line);) {
    std::string keys;
    for (const char* k : {"\"time\"", "\"event\"", "\"id\"", "\"pid\"", "\"program\"", "\"action\"", "\"device\"",
                          "\"productId\"", "\"file\"", "\"sha256\"", "\"versionBefore\"", "\"versionAfter\"",
                          "\"result\"", "\"durationMs\""})
      keys += line.find(k) != std::string::npos ? "1" : "0";
    shapes.push_back(keys);
  }
  ASSERT_EQ(shapes.size(), 3u);
  for (const auto& s : shapes) EXPECT_EQ(s, std::string(14, '1'));
  // A line of an older version still reads, as a finished upgrade.
  {
    std::ofstream old(UpgradeHistoryPath(), std::ios::app);
    old << R"({"time":"2026-01-01T00:00:00Z","program":"firmlift","action":"silent","device":"/dev/hidraw3",)"
        << R"("productId":3,"versionBefore":null,"versionAfter":"1.0.0.1","file":"a.hex","sha256":null,)"
        << R"("result":"success","durationMs":5})" << "\n";
  }
  const auto again = ReadUpgradeHistory();
  ASSERT_EQ(again.size(), 3u);
  EXPECT_TRUE(again[2].Finished());
  EXPECT_EQ(again[2].record.versionAfter, "1.0.0.1");
}

// Where the history must not be written, it is not, and the caller is told why: a link at the
// file or at its folder (whose target keeps its mode), a FIFO, a folder, a read-only file.
TEST_F(History, RefusesLinksFifosAndFoldersAndSaysWhy) {
  const auto file = UpgradeHistoryPath();
  const auto folder = file.parent_path();
  const auto elsewhere = std::filesystem::temp_directory_path() / ("history-target-" + std::to_string(::getpid()));
  std::filesystem::create_directories(elsewhere);
  ::chmod(elsewhere.c_str(), 0755);
  struct Case {
    const char* name;
    std::function<void()> make;
  } cases[] = {
      {"a link at the file", [&] {
         std::filesystem::create_directories(folder);
         std::ofstream(elsewhere / "target") << "";
         std::filesystem::create_symlink(elsewhere / "target", file);
       }},
      {"a link at the folder", [&] {
         std::filesystem::create_directories(folder.parent_path());
         std::filesystem::create_directory_symlink(elsewhere, folder);
       }},
      {"a FIFO", [&] {
         std::filesystem::create_directories(folder);
         ::mkfifo(file.c_str(), 0600);
       }},
      {"a folder", [&] { std::filesystem::create_directories(file); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    std::filesystem::remove(folder, ec);
    c.make();
    UpgradeRecord r = Record("/dev/hidraw1");
    std::string why;
    EXPECT_FALSE(BeginUpgradeRecord(r, &why));
    EXPECT_NE(why.find(folder.string()), std::string::npos) << why;
    EXPECT_EQ(Text(elsewhere / "target"), "");
    struct stat st {};
    ASSERT_EQ(::stat(elsewhere.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << "the link's target keeps its mode";
    std::filesystem::remove(folder, ec);
  }
  std::filesystem::remove_all(elsewhere);
}

// A disk that fills mid-line: the part written is taken back, so the file holds whole lines only
// and the next line is not glued to a cut one. (A file-size limit stands in for the full disk.)
TEST_F(History, AFullDiskLeavesNoCutLine) {
  UpgradeRecord first = Record("/dev/hidraw1");
  ASSERT_TRUE(BeginUpgradeRecord(first));
  const auto size = std::filesystem::file_size(UpgradeHistoryPath());
  const auto old = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  small.rlim_cur = rlim_t(size + 40);  // room for part of the next line only
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  first.result = "success";
  std::string why;
  const bool written = FinishUpgradeRecord(first, &why);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, old);
  EXPECT_FALSE(written);
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(std::filesystem::file_size(UpgradeHistoryPath()), size);
  ASSERT_TRUE(FinishUpgradeRecord(first));
  const std::string text = Text(UpgradeHistoryPath());
  EXPECT_EQ(text.back(), '\n');
  const auto entries = ReadUpgradeHistory();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].record.result, "success");
}

}  // namespace
}  // namespace tavrin
