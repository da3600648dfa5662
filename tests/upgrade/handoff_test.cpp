// "Programming": the hand-off to FirmLift (a stand-in that records its arguments, sends records
// and ends as told), the result lines of each exit code, FirmLift's records, the reconnection
// and version read; on virtual time against the in-process simulator.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "platform/paths/paths.h"
#include "tests/upgrade/upgrade_fixture.h"
#include "upgrade/texts.h"

namespace tavrin::upgrade::testing {
namespace {

class Handoff : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("tavrin-handoff-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    // The stand-in as a trusted program: this user's, writable by nobody else.
    stub_ = dir_ / "firmlift";
    std::filesystem::copy_file(TAVRIN_FIRMLIFT_STUB, stub_);
    ::chmod(stub_.c_str(), 0700);
    hex_ = WriteHex(MakeImage(0x400, 0x20), "handoff");
    for (const char* v : {"STUB_ARGS", "STUB_RECORDS", "STUB_SLEEP_MS", "STUB_STATUS"}) ::unsetenv(v);
    ::setenv("STUB_ARGS", (dir_ / "args").c_str(), 1);
  }
  void TearDown() override {
    std::filesystem::remove_all(dir_);
    std::filesystem::remove(hex_);
  }
  // The core on a bench, the file loaded, FirmLift = the stand-in (or `program`).
  FwUpgrade& Ready(UpgradeBench& b, std::filesystem::path program = {}) {
    FwUpgrade& core = b.Core();
    // Test programs run side by side: each listens under a name of its own.
    core.ownerName = "upgrade_tests-" + std::to_string(::getpid());
    if (program.empty()) program = stub_;
    core.runFirmLift = [&b, &core, program](const std::vector<std::string>& args) {
      std::string why;
      const int code = RunFirmLiftAt(b.loop, program, args, &why);
      core.firmLiftNotRunReason = why;
      return code;
    };
    EXPECT_TRUE(core.LoadFile(hex_.string()));
    return core;
  }
  std::vector<std::string> Args() {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile(dir_ / "args").value_or(""));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  std::filesystem::path dir_, stub_, hex_;
};

// Each exit status FirmLift can leave: its two lines and their colour, or none; only success
// reconnects, reads the eight version bytes and releases the bridge.
TEST_F(Handoff, EachExitCodeGivesItsLines) {
  struct Row {
    const char* status;
    const char* data;  // nullptr: no result line
    const char* memo;
    bool red;
  } rows[] = {
      {"0", "Update firmware successful", "   Update Firmware Successful", false},
      {"255", "No Device", "   No Device", true},
      {"254", "Only Support one device to update firmware", "    Only Support One Device to Update Firmware", true},
      {"253", "Load hex file failed!", "    Load Hex File Failed", true},
      {"252", "Change to bootloader mode failed!", "    Change to Bootloader Mode Failed", true},
      {"251", "Update firmware failed!", "    Update Firmware Failed", true},
      {"250", "Change to application mode failed!", "    Change to Application Mode Failed", true},
      {"249", nullptr, nullptr, false},  // -7
      {"25", nullptr, nullptr, false},   // -999
      {"3", nullptr, nullptr, false},
      {"kill", "FirmLift ended without an exit status (signal 9)",
       "    FirmLift ended without an exit status (signal 9)", true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    ::setenv("STUB_STATUS", r.status, 1);
    UpgradeBench b("bridge-region");
    FwUpgrade& core = Ready(b);
    const bool ok = core.Programming();
    EXPECT_EQ(ok, std::string(r.status) == "0");
    const auto& v = b.view;
    if (r.data) {
      ASSERT_TRUE(v.HasData(r.data));
      const auto at = std::find(v.memo.begin(), v.memo.end(), r.memo);
      ASSERT_NE(at, v.memo.end());
      EXPECT_EQ(v.memoColors[size_t(at - v.memo.begin())], r.red ? link::TextColor::Red : link::TextColor::Black);
    } else {
      EXPECT_EQ(v.data.size(), 0u) << v.data.front();
      EXPECT_EQ(v.memo.size(), 1u);
    }
    EXPECT_EQ(v.memo.front(), std::string(text::kProcess) + (ok ? text::kOk : text::kNg));
    EXPECT_EQ(v.red, !ok);
    EXPECT_EQ(v.version, ok ? " 1. 5. 0. 3. 0. 0. 0. 0" : "");
    EXPECT_EQ(v.gauges.back(), ok ? 100 : 0);
    EXPECT_FALSE(core.Busy());
    EXPECT_TRUE(v.enabled && v.online);
    EXPECT_FALSE(b.session->Connected());
    int releases = 0;
    for (const auto& s : b.Outs()) releases += s.bytes[0] == 0xA1 && s.bytes[1] == 0x05;
    EXPECT_EQ(releases, ok ? 1 : 0);
  }
}

// FirmLift's argument vector; its records in the order they came: a status replaces the memo,
// a progress sets the gauge only when it is a percentage.
TEST_F(Handoff, FirmLiftGetsItsArgumentsAndItsRecordsAreShown) {
  ::setenv("STUB_RECORDS", "1:Search touch device...\r\n|2:57|2:abc|2:400|2:-3|1:Start Programming...|9:ignored", 1);
  UpgradeBench b("bridge-region");
  FwUpgrade& core = Ready(b);
  b.view.gauges.clear();
  ASSERT_TRUE(core.Programming());
  EXPECT_EQ(Args(), (std::vector<std::string>{stub_.string(), hex_.string(), "0003", core.ownerName, "82", "BA",
                                              "/s", "--"}));
  EXPECT_EQ(b.view.data, (std::vector<std::string>{"[ID] 1 ", "Search touch device...", "[ID] 1 ",
                                                   "Start Programming...", "Update firmware successful"}));
  EXPECT_EQ(b.view.memo, (std::vector<std::string>{std::string("Start Programming...") + text::kOk,
                                                   "   Update Firmware Successful"}));
  // 0 at the start, 57 from FirmLift (the rest refused), 100 at the end.
  EXPECT_EQ(b.view.gauges, (std::vector<int>{0, 57, 100}));
}

// FirmLift's texts are outside text: `tavrin upgrade program` shows their control characters
// escaped, so a CR LF cannot forge a line and no escape sequence reaches the terminal.
TEST_F(Handoff, RecordTextsArePrintedEscaped) {
  ::setenv("STUB_RECORDS", "1:step\r\nmemo: fake line OK|1:\x1b[31mred", 1);
  UpgradeBench b("bridge-region");
  cli::UpgradeCommandOptions o;
  o.action = cli::UpgradeCommandOptions::Action::Program;
  o.file = hex_.string();
  o.firmlift = stub_.string();
  o.owner = "upgrade_tests-cli-" + std::to_string(::getpid());
  const auto r = b.RunCli(o);
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nmemo: fake line OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("step\\r\\nmemo: fake line OK"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\\x1B[31mred"), std::string::npos) << r.out;
}

// A private folder that is open to others is refused with the reason, and `upgrade program`
// that could therefore not receive FirmLift's progress says so and does not end as a clean
// success, though FirmLift reports one.
TEST_F(Handoff, AnOpenPrivateFolderIsRefusedWithItsReason) {
  const auto open = dir_ / "open-private";
  std::filesystem::create_directories(open);
  ::chmod(open.c_str(), 0755);
  const char* before = std::getenv("TAVRIN_TEMP_DIR");
  const std::string saved = before ? before : "";
  ::setenv("TAVRIN_TEMP_DIR", open.c_str(), 1);
  std::string why;
  EXPECT_FALSE(PrivateTempFolder(&why));
  EXPECT_NE(why.find("TAVRIN_TEMP_DIR " + open.string() + " is open to other users (mode 0755); it must be 0700"),
            std::string::npos)
      << why;
  UpgradeBench b("bridge-region");
  cli::UpgradeCommandOptions o;
  o.action = cli::UpgradeCommandOptions::Action::Program;
  o.file = hex_.string();
  o.firmlift = stub_.string();
  o.owner = "upgrade_tests-open-" + std::to_string(::getpid());
  const auto r = b.RunCli(o);
  if (saved.empty()) ::unsetenv("TAVRIN_TEMP_DIR");
  else ::setenv("TAVRIN_TEMP_DIR", saved.c_str(), 1);
  EXPECT_EQ(r.code, 1) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("FirmLift's progress cannot be received: no private folder for the records: "
                                 "TAVRIN_TEMP_DIR"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.err.find("reported success, but its progress could not be received"), std::string::npos) << r.err;
}

// A missing FirmLift, or a log file that is not a regular file (a FIFO would block the form
// until someone reads it), ends "==>> NG" with the reason in red; a second click while FirmLift
// runs does nothing; a controller on its own USB interface gets no bridge set-up and no release.
TEST_F(Handoff, MissingProgramSecondClickAndADirectController) {
  {
    UpgradeBench b("bridge-region");
    FwUpgrade& core = Ready(b, dir_ / "none");
    EXPECT_FALSE(core.Programming());
    EXPECT_EQ(core.lastFirmLiftCode, -999);
    ASSERT_EQ(b.view.memo.size(), 2u);
    EXPECT_EQ(b.view.memo[0], std::string(text::kProcess) + text::kNg);
    EXPECT_NE(b.view.memo[1].find((dir_ / "none").string()), std::string::npos) << b.view.memo[1];
    EXPECT_EQ(b.view.memoColors[1], link::TextColor::Red);
    EXPECT_EQ(b.view.data.size(), 1u);
  }
  // A private folder of this test's own: other tests run FirmLift beside it.
  const auto priv = dir_ / "private";
  std::filesystem::create_directories(priv);
  std::filesystem::permissions(priv, std::filesystem::perms::owner_all);
  const char* before = std::getenv("TAVRIN_TEMP_DIR");
  const std::string saved = before ? before : "";
  ::setenv("TAVRIN_TEMP_DIR", priv.c_str(), 1);
  if (const auto folder = PrivateTempFolder()) {
    const auto log = *folder / "firmlift.log";
    std::filesystem::remove(log);
    ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    UpgradeBench b("bridge-region");
    FwUpgrade& core = Ready(b);
    EXPECT_FALSE(core.Programming());  // returns: the FIFO does not block it
    std::filesystem::remove(log);
    ASSERT_EQ(b.view.memo.size(), 2u);
    EXPECT_NE(b.view.memo[1].find("firmlift.log: is a FIFO"), std::string::npos) << b.view.memo[1];
    EXPECT_TRUE(Args().empty() || std::count(Args().begin(), Args().end(), "--") == 0);
  }
  if (saved.empty()) ::unsetenv("TAVRIN_TEMP_DIR");
  else ::setenv("TAVRIN_TEMP_DIR", saved.c_str(), 1);
  {
    ::setenv("STUB_SLEEP_MS", "300", 1);
    UpgradeBench b("bridge-region");
    FwUpgrade& core = Ready(b);
    bool second = true;
    const TimerId t = b.loop.AddTimer(50, [&] {
      if (core.Busy()) second = core.Programming();
    });
    EXPECT_TRUE(core.Programming());
    b.loop.RemoveTimer(t);
    EXPECT_FALSE(second);
    const auto args = Args();
    EXPECT_EQ(std::count(args.begin(), args.end(), "--"), 1);
    ::unsetenv("STUB_SLEEP_MS");
  }
  {
    std::filesystem::remove(dir_ / "args");
    UpgradeBench b("usb");
    FwUpgrade& core = Ready(b);
    EXPECT_TRUE(core.Programming());
    EXPECT_EQ(Args().at(2), "0101");
    for (const auto& s : b.Outs()) {
      EXPECT_FALSE(s.bytes[0] == 0xA2 || (s.bytes[0] == 0xA1 && s.bytes[1] == 0x05));
    }
    EXPECT_EQ(b.view.version.size(), std::string(" 3. 2. 0. 1. 0. 0. 0. 0").size());
  }
}

}  // namespace
}  // namespace tavrin::upgrade::testing
