// tavrin upgrade and the upgrade core on the in-process simulator, on virtual time: each
// procedure programs its controller, the pauses are the mandated ones and matter, the bridge
// check of each action.

#include <csignal>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>

#include "link/commands.h"
#include "platform/paths/upgrade_history.h"
#include "platform/process/interrupts.h"
#include "tests/upgrade/upgrade_fixture.h"
#include "upgrade/texts.h"

namespace tavrin::upgrade::testing {
namespace {

constexpr uint8_t kTp = 0xA3, kWrite = 0xC3;

bool IsPacket(const Sent& s) { return s.bytes.size() > 4 && s.bytes[0] == kTp && s.bytes[3] == kWrite; }

// The pause the controller must have after a data packet, from the protocol; -1 when the
// report is not a data packet. Follows the declarations and write enables of the trace.
class Pauses {
 public:
  explicit Pauses(int settle) : settle_(settle) {}
  int After(const Sent& s) {
    const auto& b = s.bytes;
    if (b.size() < 40 || b[0] != kTp) return -1;
    if (b[3] == 0xC4 && b[1] == 1) {  // legacy write enable: a pass begins
      ++legacyPass_;
      index_ = 0;
    }
    if ((b[3] == 0xC4 && b[1] == 10) || b[3] == 0xC9) {
      type_ = b[b[3] == 0xC9 ? 4 : 6] & 0x7F;
      legacyPass_ = 0;
    }
    if (b[3] != kWrite) return -1;
    if (legacyPass_ > 0) {
      const uint32_t address = 32 * index_++;
      if (address % 512 != 0) return 7;
      return legacyPass_ == 1 ? settle_ + 60 : 60;
    }
    const uint32_t n = b[1] - 1u, counter = uint32_t(b[36]) << 8 | b[37];
    if (type_ == 1 || (counter * n) % 512 == 0) return settle_ + 50;
    return 6;
  }

 private:
  int settle_;
  int legacyPass_ = 0;
  uint32_t index_ = 0;
  int type_ = 0;
};

struct Case {
  const char* scenario;
  int length;
  uint32_t appEnd;
  bool handshake;
};

// Each procedure programs its controller: the flash holds the image, the controller is back in
// its application with a passed check, no packet met a busy controller, and every packet came
// at least its pause after the one before.
TEST(UpgradeOnline, EachProcedureProgramsItsController) {
  const Case cases[] = {
      {"bridge-region", 32, 0x2345, false},    {"bridge-region-17", 16, 0x1F10, false},
      {"bridge-region-17", 4, 0x1F01, false},  {"bridge-legacy", 32, 0x2345, false},
      {"bridge-handshake", 32, 0x2345, true},  {"bridge-handshake", 8, 0x1003, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.scenario) + " " + std::to_string(c.length));
    UpgradeBench b(c.scenario);
    const TestImage im = MakeImage(c.appEnd, 0xA0);
    const auto file = WriteHex(im, "each");
    const auto r = b.RunCli(Online(file, c.length));
    std::filesystem::remove(file);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(FlashHolds(b.Controller(), im));
    EXPECT_FALSE(b.Controller().InBootloader());
    EXPECT_EQ(b.Controller().Status(), 0);
    EXPECT_EQ(b.Controller().Counters().nacksWhileBusy, 0u);
    EXPECT_NE(r.out.find("\ndata: Total Programming Times = "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("memo: Process: Firmware Upgrade  ==>> OK\n"), std::string::npos) << r.out;

    const auto outs = b.Outs();
    bool fastMode = false, fastType = false;
    Pauses pauses(link::StableTimeMs(b.settings.Current().readCmdStableTime));
    int prior = -1;
    for (size_t i = 0; i < outs.size(); ++i) {
      const auto& s = outs[i].bytes;
      if (s[0] == 0xF3 && s[1] == 0x01) fastMode = true;
      if (s[0] == kTp && s[3] == 0xC4 && s[1] == 10 && (s[6] & 0x80)) fastType = true;
      if (s[0] == kTp && s[3] == 0xC9 && (s[4] & 0x80)) fastType = true;
      if (prior >= 0 && !c.handshake) {
        ASSERT_GE(outs[i].ms - outs[i - 1].ms, prior) << "report " << i << " came too early";
      }
      prior = pauses.After(outs[i]);
    }
    EXPECT_EQ(fastMode, c.handshake);
    EXPECT_EQ(fastType, c.handshake);
    if (c.length == 4) {
      // The region ends at 0x1F00: four packets cover 0x1F00–0x1F0F, the last three zeros.
      std::vector<std::vector<uint8_t>> packets;
      for (const auto& s : outs) {
        if (IsPacket(s)) packets.push_back(std::vector<uint8_t>(s.bytes.begin() + 4, s.bytes.begin() + 8));
      }
      ASSERT_GE(packets.size(), 4u);
      const size_t n = packets.size();
      EXPECT_EQ(packets[n - 4], (std::vector<uint8_t>{im.bytes[0x1F00], 0, 0, 0}));
      for (size_t k = n - 3; k < n; ++k) EXPECT_EQ(packets[k], std::vector<uint8_t>(4, 0));
    }
  }
}

// A finger on the panel throughout the upgrade: whatever layout the bridge relays its touches in
// (its own raw reports, kinds 0 and 3, or the controller's answers with code 0x10), none of them
// hides the bootloader's answers.
TEST(UpgradeOnline, TouchesDuringTheWriteNeverHideItsAnswers) {
  for (const char* layout : {"bridge-raw", "protocol2"}) {
    SCOPED_TRACE(layout);
    UpgradeBench b(sim::testing::ScenarioText("bridge-region") +
                   "\n[gesture:finger]\ndevice = main\nlayout = " + layout +
                   "\nfingers = 2\nfrom_x = 500\nfrom_y = 1000\nto_x = 3000\nto_y = 3000\n"
                   "start_ms = 0\nduration_ms = 1500\nrate_hz = 200\nrepeat_ms = 1600\n");
    const TestImage im = MakeImage(0x2345, 0xA0);
    const auto file = WriteHex(im, "touched");
    const auto r = b.RunCli(Online(file, 32));
    std::filesystem::remove(file);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_TRUE(FlashHolds(b.Controller(), im));
    EXPECT_FALSE(b.Controller().InBootloader());
  }
}

// The gauge: each action starts at 0, whatever the last one left, and a success ends full (a
// region whose last packet does not end a 256-byte step once stopped at 80 %).
TEST(UpgradeOnline, TheGaugeStartsAtZeroAndASuccessEndsFull) {
  for (const char* scenario : {"bridge-region", "bridge-legacy"}) {
    SCOPED_TRACE(scenario);
    UpgradeBench b(scenario);
    const auto file = WriteHex(MakeImage(0x1345, 0xA0), "gauge");
    FwUpgrade& core = b.Core();
    ASSERT_TRUE(core.LoadFile(file.string()));
    for (int round = 0; round < 2; ++round) {
      const size_t before = b.view.gauges.size();
      ASSERT_TRUE(core.OnlineProgramming()) << round;
      ASSERT_GT(b.view.gauges.size(), before);
      EXPECT_EQ(b.view.gauges[before], 0) << round;
      EXPECT_EQ(b.view.gauges.back(), b.view.gaugeMax) << round;
      EXPECT_EQ(b.view.gaugeMax, 100);
    }
    std::filesystem::remove(file);
  }
}

// A protocol major other than 1 or 2 is taken as 1.3: the legacy procedure.
TEST(UpgradeOnline, AProtocolThreeControllerIsProgrammedAsLegacy) {
  std::string text = sim::testing::ScenarioText("bridge-legacy");
  text.replace(text.find("protocol = 1.3.0"), 16, "protocol = 3.0.0");
  UpgradeBench b(text);
  const TestImage im = MakeImage(0x300, 0);
  const auto file = WriteHex(im, "p3");
  const auto r = b.RunCli(Online(file));
  std::filesystem::remove(file);
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(FlashHolds(b.Controller(), im));
  int legacyEnables = 0;
  for (const auto& s : b.Outs()) legacyEnables += s.bytes[0] == kTp && s.bytes[1] == 1 && s.bytes[3] == 0xC4;
  EXPECT_EQ(legacyEnables, 3);  // two passes and the return
}

// The legacy procedure writes the first page last, and the first pass sends it as 0xFF.
TEST(UpgradeOnline, TheLegacyProcedureWritesItsFirstPageLast) {
  UpgradeBench b("bridge-legacy");
  const TestImage im = MakeImage(0x700, 0);
  const auto file = WriteHex(im, "legacy");
  const auto r = b.RunCli(Online(file));
  std::filesystem::remove(file);
  ASSERT_EQ(r.code, 0) << r.out;
  std::vector<std::vector<uint8_t>> packets;
  for (const auto& s : b.Outs()) {
    if (IsPacket(s)) packets.push_back(std::vector<uint8_t>(s.bytes.begin() + 4, s.bytes.begin() + 36));
  }
  // The whole range rounded up to 512 bytes, then the first 512 bytes again.
  ASSERT_EQ(packets.size(), 0x800u / 32 + 16);
  EXPECT_EQ(packets[0], std::vector<uint8_t>(32, 0xFF));
  EXPECT_EQ(packets[16], std::vector<uint8_t>(im.bytes.begin() + 0x200, im.bytes.begin() + 0x220));
  EXPECT_EQ(packets[0x40], std::vector<uint8_t>(im.bytes.begin(), im.bytes.begin() + 32));
  EXPECT_TRUE(FlashHolds(b.Controller(), im));
}

// Another length than 32 needs protocol 1.7: on 1.6 nothing is written.
TEST(UpgradeOnline, AShortPacketLengthOnProtocol16WritesNothing) {
  std::string text = sim::testing::ScenarioText("bridge-region");
  text.replace(text.find("protocol = 1.5.0"), 16, "protocol = 1.6.0");
  UpgradeBench b(text);
  const std::vector<uint8_t> before = b.Controller().Flash();
  const auto file = WriteHex(MakeImage(), "len");
  const auto r = b.RunCli(Online(file, 8));
  std::filesystem::remove(file);
  EXPECT_EQ(r.code, 6);  // the write could not be done
  EXPECT_NE(r.out.find("box: Message: Firmware Upgrade: Select Wrong Programming Length !!\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("memo: Process: Firmware Upgrade  ==>> NG"), std::string::npos);
  for (const auto& s : b.Outs()) {
    ASSERT_FALSE(s.bytes[0] == kTp && (s.bytes[3] == kWrite || s.bytes[3] == 0xC9 || (s.bytes[3] == 0xC4 && s.bytes[1] > 3)));
  }
  EXPECT_EQ(b.Controller().Flash(), before);
  EXPECT_EQ(b.Controller().Counters().erases, 0u);
}

// Files with nothing whole to program are refused before anything reaches the device: when they
// are chosen, and when a checked file has become one of them by the time a button is pressed.
TEST(UpgradeOnline, EmptyCutAndOverlappingFilesAreNeverProgrammed) {
  std::string whole = ToHex(MakeImage());
  const std::pair<const char*, std::string> files[] = {
      {"empty", ""},
      {"end only", ":00000001FF\r\n"},
      {"blank", "\r\n  \r\n"},
      {"beyond the image", ":020000040002F8\r\n:0100000001FE\r\n:00000001FF\r\n"},
      {"cut", whole.substr(0, whole.rfind(":00000001FF"))},
      {"overlap", ":0400000001020304F2\r\n:0400020005060708E0\r\n:00000001FF\r\n"},
  };
  for (const auto& [name, text] : files) {
    SCOPED_TRACE(name);
    const auto path = std::filesystem::temp_directory_path() /
                      ("tavrin-upgrade-" + std::to_string(::getpid()) + "-broken.hex");
    ASSERT_TRUE(WriteFileAtomically(path, text));
    UpgradeBench b("bridge-region");
    FwUpgrade& core = b.Core();
    EXPECT_FALSE(core.LoadFile(path.string()));
    EXPECT_FALSE(b.view.boxes.empty());
    EXPECT_FALSE(b.view.online);  // the programming buttons stay off
    // A file that was whole when checked and is broken now.
    core.fileBox = path.string();
    b.view.boxes.clear();
    EXPECT_FALSE(core.OnlineProgramming());
    EXPECT_FALSE(b.view.boxes.empty());
    EXPECT_FALSE(core.Programming());
    EXPECT_NE(b.view.memo.front().find("==>> NG"), std::string::npos);
    const auto cli = b.RunCli(Online(path));
    EXPECT_EQ(cli.code, 4);  // a bad file
    EXPECT_TRUE(b.Outs().empty()) << b.Outs().size() << " reports sent";
    EXPECT_EQ(b.Controller().Counters().erases, 0u);
    std::filesystem::remove(path);
  }
}

// A page-start pause cut below the controller's erase time meets a busy controller: the pauses
// are what keep the controller able to take every packet.
TEST(UpgradePacing, APageStartPauseBelowTheEraseTimeMakesTheControllerRefuse) {
  struct Cut {
    const char* scenario;
    void (*cut)(Pacing&);
  } cuts[] = {{"bridge-region", [](Pacing& p) { p.regionPageExtra = 15; }},
              {"bridge-region-17", [](Pacing& p) { p.regionPageExtra = 15; }},
              {"bridge-legacy", [](Pacing& p) { p.legacyPageExtra = 15; }}};
  const auto file = WriteHex(MakeImage(0x900, 0x40), "cut");
  for (const Cut& c : cuts) {
    SCOPED_TRACE(c.scenario);
    UpgradeBench b(c.scenario);
    FwUpgrade& core = b.Core();
    c.cut(core.pacing);
    ASSERT_TRUE(core.LoadFile(file.string()));
    EXPECT_FALSE(core.OnlineProgramming());
    EXPECT_GT(b.Controller().Counters().nacksWhileBusy, 0u);
    EXPECT_EQ(b.view.memo.front(), std::string(text::kProcess) + text::kNg);
    EXPECT_EQ(b.view.boxes.back(), std::string(text::kCaptionUpgrade) + ": " + text::kUpgradeFailed);
    EXPECT_FALSE(core.Busy());
    EXPECT_TRUE(b.view.enabled);
    EXPECT_FALSE(b.session->Connected());
  }
  std::filesystem::remove(file);
}

// A controller whose check fails stays in its bootloader: the return is tried three times, with
// the bridge pulsing the reset line before the second and third try (protocol 1.5), and ends
// with "Bootloader Mode Error !!".
TEST(UpgradeOnline, AControllerThatStaysInItsBootloaderIsTriedThreeTimes) {
  const std::string text = sim::testing::ScenarioText("bridge-region") +
                           "\n[fault:wire]\nkind = corrupt\ndevice = tp\nafter_packets = 3\n";
  UpgradeBench b(text);
  const auto file = WriteHex(MakeImage(0x800, 0x20), "stays");
  const auto r = b.RunCli(Online(file));
  std::filesystem::remove(file);
  EXPECT_EQ(r.code, 6);
  EXPECT_NE(r.out.find("box: Message: Bootloader Control: Bootloader Mode Error !!\nmemo:    Set AP mode           ==>> NG\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("box: Message: Firmware Upgrade: Firmware Upgrade Failed !!\n"), std::string::npos);
  int toApplication = 0, resets = 0;
  for (const auto& s : b.Outs()) {
    toApplication += s.bytes[0] == kTp && s.bytes[3] == 0xC1;
    resets += s.bytes[0] == 0xA1 && s.bytes[1] == 0x0A && s.bytes[2] == 0xFE;
  }
  EXPECT_EQ(toApplication, 3);
  EXPECT_EQ(resets, 2);
  EXPECT_TRUE(b.Controller().InBootloader());
}

// Each online upgrade, whatever came of it, is a line of the upgrade history.
TEST(UpgradeOnline, EveryUpgradeGoesIntoTheHistory) {
  const auto history = UpgradeHistoryPath();
  std::filesystem::remove(history);
  const auto file = WriteHex(MakeImage(0x800, 0x20), "history");
  {
    UpgradeBench b("bridge-region");
    EXPECT_EQ(b.RunCli(Online(file)).code, 0);
  }
  {
    UpgradeBench b(sim::testing::ScenarioText("bridge-region") +
                   "\n[fault:wire]\nkind = corrupt\ndevice = tp\nafter_packets = 3\n");
    EXPECT_EQ(b.RunCli(Online(file)).code, 6);
  }
  std::filesystem::remove(file);
  const auto entries = ReadUpgradeHistory();
  ASSERT_EQ(entries.size(), 2u);
  const UpgradeRecord& good = entries[0].record;
  EXPECT_TRUE(entries[0].Finished());
  EXPECT_EQ(good.program, "tavrin");
  EXPECT_EQ(good.action, "online");
  EXPECT_EQ(good.result, "success");
  EXPECT_EQ(good.productId, 3);
  EXPECT_EQ(good.file, file.string());
  // The application's version before the write (the scenario's 01.05.00.03), not the bootloader's.
  EXPECT_EQ(good.versionBefore, "1.5.0.3");
  EXPECT_FALSE(good.versionAfter.empty());
  EXPECT_GT(good.durationMs, 0);
  EXPECT_TRUE(entries[1].Finished());
  EXPECT_EQ(entries[1].record.result, "failed");
  EXPECT_TRUE(entries[1].record.versionAfter.empty());
  const std::string text = ReadWholeFile(history).value_or("");
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 4) << "a started and a finished line each";
  EXPECT_NE(text.find("\"sha256\":\""), std::string::npos);
}

// An interrupt during the write is told by what came of the write: after a good write the run
// ends "interrupted" (8); a write that then fails is a failure (6) that says the state it left,
// never "interrupted" as a good run is.
TEST(UpgradeOnline, AnInterruptDuringTheWriteIsToldByTheWritesOutcome) {
  const auto file = WriteHex(MakeImage(0x800, 0x20), "interrupted");
  struct Case {
    const char* name;
    std::string fault;
    int code;
    const char* says;
  } cases[] = {
      {"a good write", "", 8, "interrupted; the upgrade was finished first"},
      {"a write that fails", "\n[fault:wire]\nkind = corrupt\ndevice = tp\nafter_packets = 3\n", 6,
       "interrupted, and the write failed: the controller may be in its bootloader"},
  };
  interrupts::Install("tavrin");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    interrupts::ResetForTest();
    UpgradeBench b(sim::testing::ScenarioText("bridge-region") + c.fault);
    bool raised = false;
    const TimerId t = b.loop.AddTimer(1, [&] {
      if (!raised && interrupts::InCritical()) {
        raised = true;
        ::raise(SIGINT);
      }
    });
    const auto r = b.RunCli(Online(file));
    b.loop.RemoveTimer(t);
    EXPECT_TRUE(raised);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
  interrupts::ResetForTest();
  std::signal(SIGINT, SIG_DFL);
  std::filesystem::remove(file);
}

// A controller already in its bootloader, and an acknowledgement whose counter echo is wrong.
TEST(UpgradeOnline, AControllerInItsBootloaderSkipsTheSwitchAndAWrongEchoFails) {
  std::string text = sim::testing::ScenarioText("bridge-region");
  text.replace(text.find("mode = ap"), 9, "mode = bl");
  UpgradeBench b(text);
  const TestImage im = MakeImage(0x800, 0x20);
  const auto file = WriteHex(im, "bl");
  const auto r = b.RunCli(Online(file));
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_TRUE(FlashHolds(b.Controller(), im));
  for (const auto& s : b.Outs()) ASSERT_FALSE(s.bytes[0] == kTp && s.bytes[3] == 0xC2) << "switched again";

  // The bridge answers every write with a counter one off.
  UpgradeBench wrong("bridge-region");
  FwUpgrade& core = wrong.Core();
  ASSERT_TRUE(core.LoadFile(file.string()));
  core.pacing.answerLimit = 500;
  auto* bridge = dynamic_cast<sim::VirtualBridge*>(wrong.loaded->devices.begin()->second.get());
  ASSERT_NE(bridge, nullptr);
  bridge->ShiftCounterEchoes(1);
  EXPECT_FALSE(core.OnlineProgramming());
  EXPECT_EQ(wrong.view.boxes.front(), std::string(text::kCaptionHid) + ": " + text::kSendFailed);
  std::filesystem::remove(file);
}

}  // namespace
}  // namespace tavrin::upgrade::testing
