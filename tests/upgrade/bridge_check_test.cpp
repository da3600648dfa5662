// The bridge check of each upgrade action, the bridge upgrade hand-off and which programs may be
// started at all.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "tests/upgrade/upgrade_fixture.h"
#include "upgrade/bridge_program.h"
#include "upgrade/texts.h"

namespace tavrin::upgrade::testing {
namespace {

// Widens each byte to one char16_t, which is right for ASCII texts only.
std::u16string U16(const char* s) { return std::u16string(s, s + std::strlen(s)); }

TEST(BridgeCheck, EachActionAcceptsItsBridges) {
  const auto kI2C = U16(kI2CBridgeProduct), kTddi = U16(link::kTddiBridgeProduct);
  struct Row {
    std::u16string product;
    std::array<uint8_t, 4> version;
    bool online, readVersion, programming;
  } rows[] = {
      {kI2C, {1, 6, 0, 0}, false, false, false},  {kI2C, {1, 6, 1, 7}, true, true, true},
      {kI2C, {1, 6, 2, 0}, false, true, true},    {kTddi, {2, 4, 1, 0}, false, false, false},
      {kTddi, {2, 4, 2, 0}, false, true, true},   {kTddi, {1, 6, 1, 0}, true, false, false},
      {U16("Other"), {1, 6, 3, 0}, false, false, true}, {kI2C, {1, 7, 1, 0}, false, false, false},
      {kTddi, {2, 5, 2, 0}, false, false, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(::testing::Message() << int(r.version[0]) << "." << int(r.version[1]) << "." << int(r.version[2])
                                      << (r.product == kTddi ? " TDDI" : ""));
    EXPECT_EQ(BridgeAccepted(BridgeAction::OnlineProgramming, r.product, r.version), r.online);
    EXPECT_EQ(BridgeAccepted(BridgeAction::ReadBootloaderVersion, r.product, r.version), r.readVersion);
    EXPECT_EQ(BridgeAccepted(BridgeAction::Programming, r.product, r.version), r.programming);
  }
}

// Counts the reports sent to the bridge that start with A2 02, the version query; each comparison
// adds 0 or 1.
int VersionQueries(UpgradeBench& b) {
  int n = 0;
  for (const auto& s : b.Outs()) n += s.bytes[0] == 0xA2 && s.bytes[1] == 0x02;
  return n;
}

// The two actions on each simulated bridge, as tavrin upgrade runs them: refusals say why and
// leave the device closed; "Online-Programming" without an upgrade program asks once.
TEST(BridgeCheck, TheActionsOnEachBridge) {
  std::string tddi242 = sim::testing::ScenarioText("tddi-bridge-2.4.1");
  // The 18 characters are the length of the searched text. Should the scenario no longer contain
  // it, find gives npos and replace throws, so the test cannot go on with the wrong firmware.
  tddi242.replace(tddi242.find("firmware = 2.4.1.0"), 18, "firmware = 2.4.2.0");
  struct Row {
    // Either the name of a scenario or its whole text, as for the altered TDDI bridge; the trace
    // above each run therefore cuts it to 40 characters.
    std::string scenario;
    bool readVersion;  // "Read Bootloader Version" goes on
  } rows[] = {{"bridge-fw-1.6.0", false}, {"bridge-region", true}, {"bridge-fw-1.6.2", true},
              {"tddi-bridge-2.4.1", false}, {tddi242, true}};
  const auto file = WriteHex(MakeImage(0x400, 0x20), "bridges");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.scenario.substr(0, 40));
    {
      UpgradeBench b(row.scenario);
      const auto r = b.RunCli(BootloaderVersion());
      EXPECT_EQ(r.code, row.readVersion ? 0 : 5) << r.out << r.err;
      const bool refused = r.out.find("data: Bridge Firmware is not match!\nbox: Message: USB HID Command: "
                                      "Application Doesn't Supported Bridge Version!\n") != std::string::npos;
      // Checked in both directions: a bridge that is accepted must not print the refusal either.
      EXPECT_EQ(refused, !row.readVersion) << r.out;
      if (row.readVersion) {
        EXPECT_NE(r.out.find("version:  1. 2. 0. 0\n"), std::string::npos) << r.out;
        EXPECT_FALSE(b.Controller().InBootloader());
      } else {
        EXPECT_EQ(VersionQueries(b), 1);
      }
    }
    // A fresh bench for the second action, so that the query count starts at zero again.
    UpgradeBench b(row.scenario);
    const auto r = b.RunCli(Online(file));
    // Only the 1.6.1 bridge may program online. The 1.6.2 and 2.4.2 bridges, good enough for
    // reading the version, are refused here.
    const bool accepted = row.scenario == "bridge-region";
    EXPECT_EQ(r.code, accepted ? 0 : 1) << r.out;
    if (!accepted) {
      EXPECT_NE(r.out.find("data: Wait for Bridge Firmware Upgrade!\ndata: Upgrade File Does Not Exist!\n"
                           "box: Message: USB HID Command: Application Doesn't Supported Bridge Version!\n"),
                std::string::npos)
          << r.out;
      EXPECT_EQ(VersionQueries(b), 1);
    }
    // An accepted run sends 0x400 / 32 = 32 packets and one more, 33 in all. A refused one must
    // not have sent the controller a single packet.
    EXPECT_EQ(b.Controller().Counters().packets, accepted ? 0x400u / 32 + 1 : 0u);
  }
  std::filesystem::remove(file);
}

// "Online-Programming" on a 1.6.0 bridge runs the upgrade program, reconnects, asks again and
// programs; a controller on its own USB interface is the wrong interface and the form closes.
TEST(BridgeCheck, OnlineProgrammingUpgradesTheBridgeFirst) {
  UpgradeBench b("bridge-fw-1.6.0");
  FwUpgrade& core = b.Core();
  int runs = 0;
  // Takes the place of starting the real program. The core waits for it to return and then
  // reconnects, so the simulated board has to be back by then.
  core.runBridgeUpgrade = [&](std::string*) {
    ++runs;
    // What the upgrade program does: new firmware, and it ends once the board is back.
    auto list = b.bus->Enumerate();
    auto h = b.bus->Open(list.at(0).path, HidAccess::Write);
    // 64 bytes of data behind the report number in byte 0. Outs() lists reports without that
    // number, so the command byte is at index 1 here and at index 0 in the checks.
    std::vector<uint8_t> r(65, 0);
    r[0] = 3;
    r[1] = 0xA1;
    r[2] = 0xF5;
    // The new version 1.6.1; its fourth number stays 0 from the fill, which gives the {1, 6, 1, 0}
    // expected below.
    r[3] = 1, r[4] = 6, r[5] = 1;
    EXPECT_TRUE(h->Write(r));
    // The program's own handle is closed before the wait, so it does not stay open across the
    // board's restart.
    h.reset();
    b.loop.PumpWait(3000);
    return true;
  };
  const TestImage im = MakeImage(0x600, 0x20);
  const auto file = WriteHex(im, "upgrade");
  ASSERT_TRUE(core.LoadFile(file.string()));
  EXPECT_TRUE(core.OnlineProgramming());
  std::filesystem::remove(file);
  EXPECT_EQ(runs, 1);
  // One query finds the old firmware, the second confirms the new one after the reconnection.
  EXPECT_EQ(core.bridgeVersionQueries, 2);
  EXPECT_EQ(b.view.data.front(), text::kWaitBridgeUpgrade);
  EXPECT_EQ(b.session->Link().BridgeVersion(), (std::array<uint8_t, 4>{1, 6, 1, 0}));
  EXPECT_TRUE(FlashHolds(b.Controller(), im));
  // The clock code of the settings was set again after the reconnection.
  bool clock = false;
  for (const auto& s : b.Outs()) clock = clock || (s.bytes[0] == 0xA1 && s.bytes[1] == 0x0B);
  EXPECT_TRUE(clock);

  UpgradeBench usb("usb");
  FwUpgrade& direct = usb.Core();
  const auto whole = WriteHex(MakeImage(), "direct");
  // The path goes into the form's file box this time, without a LoadFile call beforehand.
  direct.fileBox = whole.string();
  EXPECT_FALSE(direct.OnlineProgramming());
  std::filesystem::remove(whole);
  // Comparing the whole list also proves that no second box followed the first.
  EXPECT_EQ(usb.view.boxes, std::vector<std::string>{std::string(text::kCaptionHid) + ": " + text::kWrongInterface});
  EXPECT_TRUE(usb.view.closed);
  EXPECT_FALSE(usb.session->Connected());
  EXPECT_FALSE(direct.Busy());
}

// Gives each test an empty folder to put scripts in, removed again afterwards.
class ProgramFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process number keeps test programs that run side by side out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("tavrin-bridge-prog-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path Script(const std::string& name, const std::string& body, mode_t mode) {
    const auto p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement. A script still open for
    // writing could fail to start with "text file busy".
    std::ofstream(p) << "#!/bin/sh\n" << body;
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::filesystem::path dir_;
};

// Only a regular executable file of root or this user that nobody else may change is started;
// it runs with no arguments, without a shell reading its name, and nothing on its input.
TEST_F(ProgramFile, OnlyATrustedProgramStarts) {
  // A shell that parsed this name would run touch as a second command. The script writes its
  // argument count and whatever it reads from its input, then ends with 3 to show that the status
  // comes through.
  const auto good = Script("up; touch x", "echo \"$# $(cat)\" > '" + (dir_ / "ran").string() + "'\nexit 3\n", 0700);
  ::mkfifo((dir_ / "fifo").c_str(), 0700);
  // The folder and the FIFO both carry execute permission for the owner, so only a check of the
  // file type can refuse them.
  std::filesystem::create_directories(dir_ / "folder");
  struct Row {
    std::filesystem::path path;
    // Part of the expected reason. Group write access counts as "others" too: 0770 is refused just
    // like 0757.
    const char* why;
  } refused[] = {{"relative/up.sh", "not an absolute path"},
                 {dir_ / "missing", "No such file"},
                 {dir_ / "folder", "not a regular file"},
                 {dir_ / "fifo", "not a regular file"},
                 {Script("plain", "exit 0\n", 0600), "not executable"},
                 {Script("shared", "exit 0\n", 0770), "writable by others"},
                 {Script("open", "exit 0\n", 0757), "writable by others"}};
  for (const auto& r : refused) {
    SCOPED_TRACE(r.path.string());
    std::string why;
    EXPECT_EQ(StartTrustedProgram(r.path, &why), -1);
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
  }
  std::string why;
  const pid_t pid = StartTrustedProgram(good, &why);
  // Stops the test here on failure, since -1 is no process to wait for.
  ASSERT_GT(pid, 0) << why;
  PlainEventLoop loop;
  EXPECT_EQ(WaitForProgram(loop, pid), 3);
  // No arguments and an empty input leave "0", the space and the newline of echo.
  EXPECT_EQ(ReadWholeFile(dir_ / "ran").value_or(""), "0 \n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "x"));
}

TEST_F(ProgramFile, TheConfiguredProgramComesFromTheEnvironmentOrTheOverrideFile) {
  link::OverrideSettings o;
  ::unsetenv("TAVRIN_BRIDGE_UPGRADE");
  EXPECT_FALSE(ConfiguredBridgeUpgradeProgram(o));
  const auto ini = dir_ / "Tavrin.ini";
  // Windows line endings on purpose: the carriage return must not become part of the path.
  std::ofstream(ini) << "[Bridge_Upgrade]\r\nProgram=/opt/bridge/upgrade\r\n";
  o = link::LoadOverrideSettings(ini);
  EXPECT_EQ(ConfiguredBridgeUpgradeProgram(o), std::filesystem::path("/opt/bridge/upgrade"));
  ::setenv("TAVRIN_BRIDGE_UPGRADE", "/usr/local/bin/bridge-up", 1);
  // With both set, the environment wins over the file.
  EXPECT_EQ(ConfiguredBridgeUpgradeProgram(o), std::filesystem::path("/usr/local/bin/bridge-up"));
  ::unsetenv("TAVRIN_BRIDGE_UPGRADE");
}

}  // namespace
}  // namespace tavrin::upgrade::testing
