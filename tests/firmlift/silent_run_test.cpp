// FirmLift's silent run against the simulator on virtual time: exit codes, texts and records,
// faults, the protocol trace.

#include <algorithm>
#include <sstream>

#include "platform/hid/hid_bus_factory.h"
#include "sim/scenario_bus.h"
#include "tests/firmlift/firmlift_fixture.h"

namespace tavrin::firmlift {
namespace {

using namespace testing;

std::string WithChip(std::string text, const std::string& chip) {
  text.replace(text.find("chip = 0x03,0x00"), 16, "chip = " + chip);
  return text;
}

TEST(FirmLiftSilent, ExitCodesAndLastLinesOfTheRuns) {
  const TestImage made = MakeImage(0x1800);
  const TestImage rom = sim::testing::Tagged(made, 0x10, 0x25);
  const std::optional<std::string> fromImage;
  constexpr char kBadHex[] = "[Error] Rerun this tool and select the correct Hex file !!!";
  struct Case {
    const char* why;
    std::string scenario;
    uint16_t pid;
    int code;
    const char* last;
    std::optional<std::string> hex;
    const TestImage* image = nullptr;
  } cases[] = {
      {"no device", ScenarioText("empty"), 0x0003, kExitNoDevice, "[Error] No touch device !!!", fromImage},
      {"none of that product", ScenarioText("bridge-region"), 0x0101, kExitNoDevice, "[Error] No touch device !!!", fromImage},
      {"a checksum error in the file", ScenarioText("bridge-region"), 0x0003, kExitBadHex, kBadHex,
       ":0400000001020304F0\r\n"},
      // A file with nothing to program is not a successful upgrade.
      {"an empty file", ScenarioText("bridge-region"), 0x0003, kExitBadHex, kBadHex, ""},
      {"only the end-of-file record", ScenarioText("bridge-region"), 0x0003, kExitBadHex, kBadHex, ":00000001FF\r\n"},
      {"only blank lines", ScenarioText("usb-region"), 0x0101, kExitBadHex, kBadHex, "\r\n\r\n\n"},
      // A download cut at a line boundary, and records that write a byte twice: refused whole.
      {"a file cut short", ScenarioText("bridge-region"), 0x0003, kExitBadHex, kBadHex,
       [&] {
         std::string text = ToHex(made);
         return text.substr(0, text.rfind(":00000001FF"));
       }()},
      {"overlapping records", ScenarioText("usb-region"), 0x0101, kExitBadHex, kBadHex,
       ":0400000001020304F2\r\n:0400020005060708E0\r\n:00000001FF\r\n"},
      {"a type that needs a tag, a file without", ScenarioText("bridge-rom"), 0x0003, kExitTagMissing,
       "[Error]Hex files format incorrect!IC version[TVR2510], Please select the appropriate hex file.", fromImage},
      {"nobody behind the bridge", ScenarioText("bridge-empty"), 0x0003, kExitI2c, "[Error]I2C Connection Failed!", fromImage},
      {"a corrupted byte", ScenarioText("bridge-region") + "\n[fault:c]\nkind = corrupt\ndevice = tp\nafter_packets = 9\n",
       0x0003, kExitProgramming, "[Error] Update firmware failed !!!", fromImage},
      {"the bridge, region controller", ScenarioText("bridge-region"), 0x0003, kExitOk,
       "Firmware version : 1.5.0.3\r\n", fromImage},
      {"USB, re-enumerating", ScenarioText("usb-region"), 0x0101, kExitOk, "[Success] Update firmware complete !!!", fromImage},
      // Its bootloader does not tell the kernel bytes: those read in application mode decide.
      {"USB, ROM controller with a tagged file", ScenarioText("usb-rom"), 0x0101, kExitOk,
       "[Success] Update firmware complete !!!", fromImage, &rom},
      {"the bridge, ROM controller with a tagged file", ScenarioText("bridge-rom"), 0x0003, kExitOk,
       "Firmware version : 1.7.0.1\r\n", fromImage, &rom},
      // Controllers without a usable bootloader go to ICE mode, which knows no chip yet.
      {"ICE, kernel 10 21", WithChip(ScenarioText("bridge-region"), "0x10,0x21"), 0x0003, kExitIceUnsupported,
       "[Error]The TP-IC not support ICE Mode Program!", fromImage},
      {"ICE, kernel 06 00", WithChip(ScenarioText("bridge-region"), "0x06,0x00"), 0x0003, kExitIceUnsupported,
       "[Error]The TP-IC not support ICE Mode Program!", fromImage},
  };
  for (const auto& c : cases) {
    Env env(c.scenario);
    const TestImage& image = c.image ? *c.image : made;
    const Silent s = RunSilentOn(env, image, c.pid, c.hex);
    EXPECT_EQ(s.code, c.code) << c.why << "\n" << s.out.console;
    ASSERT_FALSE(s.out.status.empty()) << c.why;
    EXPECT_EQ(s.out.status.back(), c.last) << c.why;
    if (c.code == kExitOk) {
      EXPECT_TRUE(FlashHolds(env.Controller(), Load(image))) << c.why;
      EXPECT_NE(s.out.console.find("[Success] Update firmware complete !!!\r\n"), std::string::npos);
      EXPECT_FALSE(env.Controller().InBootloader()) << c.why;
    }
    if (c.code == kExitBadHex) {
      EXPECT_NE(s.out.console.find("\r\nParsing Hex file failed\r\n"), std::string::npos) << c.why;
      EXPECT_EQ(s.out.status.end()[-2], "Parsing Hex file failed") << c.why;
      EXPECT_EQ(env.Controller().Counters().packets, 0u) << c.why;
    }
    EXPECT_GE(s.out.progress, 64) << c.why << ": the search's progress";
  }
}

// The silent run's texts as the owner gets them: each line once, the fast-mode line only on the
// console, the second search phase after a USB upgrade whatever the first one found.
TEST(FirmLiftSilent, TextsAndRecordsOfTheRuns) {
  const TestImage made = MakeImage(0x1800);
  auto count = [](const std::vector<std::string>& v, const std::string& text) {
    return std::count(v.begin(), v.end(), text);
  };
  for (const char* name : {"usb-region", "usb-rom", "bridge-region", "bridge-rom"}) {
    const bool usb = std::string(name).rfind("usb", 0) == 0;
    const bool rom = std::string(name).find("rom") != std::string::npos;
    Env env(ScenarioText(name));
    const Silent s = RunSilentOn(env, rom ? sim::testing::Tagged(made, 0x10, 0x25) : made, usb ? 0x0101 : 0x0003);
    ASSERT_EQ(s.code, kExitOk) << name << "\n" << s.out.console;
    // The region procedure behind the bridge adds its own "Start Programming..." to the run's.
    const int starts = std::string(name) == "bridge-region" ? 2 : 1;
    EXPECT_EQ(count(s.out.status, "Start Programming..."), starts) << name;
    if (usb) {
      // After the switch to the application: 500 ms, then 3000 ms and a search until the count
      // is back, then 3000 ms and a search again, then 1000 ms before the new version (a search
      // is 64 interfaces 10 ms apart).
      int64_t switched = -1;
      for (const Sent& r : env.recorder.sent)
        if (r.report.size() > 4 && r.report[1] == 0xA3 && r.report[4] == 0xC1) switched = r.at;
      ASSERT_GE(switched, 0) << name;
      EXPECT_GE(env.loop.MillisecondClock() - switched, 500 + 3000 + 640 + 3000 + 640 + 1000) << name;
    }
  }
  // Fast mode: the line that it engaged goes to the console only.
  std::string text = ScenarioText("bridge-region");
  text.replace(text.find("protocol = 1.5.0"), 16, "protocol = 1.6.0");
  Env env(text);
  const Silent s = RunSilentOn(env, made, 0x0003);
  ASSERT_EQ(s.code, kExitOk) << s.out.console;
  EXPECT_NE(s.out.console.find("Enable Fast Mode-Programming \r\n"), std::string::npos);
  for (const auto& line : s.out.status) EXPECT_NE(line, "Enable Fast Mode-Programming ") << "reported";
  // (The first read, 1 ms after each of the two declarations, comes too early.)
  EXPECT_EQ(count(s.out.status, "Enable Fast Mode-Programming Failed!"), 2);
}

TEST(FirmLiftSilent, PowerLossFailsAndASecondRunFinishes) {
  const TestImage made = MakeImage(0x1800);
  Env env(ScenarioText("bridge-region") + "\n[fault:p]\nkind = power_loss\ndevice = tp\nafter_packets = 20\noff_ms = 300\n");
  Silent first = RunSilentOn(env, made, 0x0003);
  EXPECT_EQ(first.code, kExitProgramming);
  env.loop.PumpWait(1000);
  Silent second = RunSilentOn(env, made, 0x0003);
  EXPECT_EQ(second.code, kExitOk) << second.out.console;
  EXPECT_NE(second.out.console.find("Touch device is in bootloader mode."), std::string::npos);
  EXPECT_TRUE(FlashHolds(env.Controller(), Load(made)));
}

// The protocol trace of a run on the in-process simulator is stamped with the simulator's
// clock: the gaps between reports are the pauses the procedures keep.
TEST(FirmLiftSilent, AnInProcessTraceShowsTheMandatedPauses) {
  ::tavrin::testing::Watchdog dog(120);
  const auto dir = std::filesystem::temp_directory_path() / ("fl-trace-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto trace = dir / "trace.txt", hexFile = dir / "fw.hex";
  std::filesystem::remove(trace);
  {
    std::ofstream f(hexFile, std::ios::binary);
    f << ToHex(MakeImage(0x1800));
  }
  sim::RegisterScenarioBackend();
  setenv("TAVRIN_HID", "scenario:bridge-region", 1);
  setenv("TAVRIN_TRACE", trace.c_str(), 1);
  int code = 0;
  {
    auto choice = ChooseHidBus(std::nullopt);
    unsetenv("TAVRIN_HID");
    unsetenv("TAVRIN_TRACE");
    ASSERT_TRUE(choice.bus) << choice.error;
    auto loop = MakeLoopFor(*choice.bus);
    UpgradeContext context(*choice.bus, *loop, {});
    context.i2cAddress1 = 0x82;
    context.i2cAddress2 = 0xBA;
    Captured out;
    code = RunSilent(context, {hexFile.string(), 0x0003, "touchbench"}, out);
  }
  EXPECT_EQ(code, kExitOk);
  struct Line {
    int64_t at;
    std::vector<int> bytes;
  };
  std::vector<Line> outs;
  std::ifstream in(trace);
  for (std::string l; std::getline(in, l);) {
    std::istringstream words(l);
    Line line;
    std::string dirWord;
    words >> line.at >> dirWord;
    if (dirWord != "OUT") continue;
    for (std::string b; words >> b;) line.bytes.push_back(std::stoi(b, nullptr, 16));
    outs.push_back(line);
  }
  std::filesystem::remove_all(dir);
  ASSERT_GT(outs.size(), 100u);
  auto command = [](const Line& l) { return l.bytes.size() > 4 && l.bytes[1] == 0xA3 ? l.bytes[4] : -1; };
  int packets = 0, switches = 0;
  for (size_t i = 0; i + 1 < outs.size(); ++i) {
    const int64_t gap = outs[i + 1].at - outs[i].at;
    // Paused mode: 6 ms after a packet (50 at a page start, which the checksum read follows).
    if (command(outs[i]) == 0xC3 && command(outs[i + 1]) == 0xC3) {
      EXPECT_GE(gap, 6) << "packet " << i;
      ++packets;
    }
    // The unlock before the switch to the application: 50 ms, then 0xC1.
    if (command(outs[i]) == 0xC4 && outs[i].bytes[2] == 3 && command(outs[i + 1]) == 0xC1) {
      EXPECT_GE(gap, 50);
      ++switches;
    }
  }
  EXPECT_GT(packets, 100);
  EXPECT_EQ(switches, 1);
  EXPECT_GE(outs.back().at - outs.front().at, 3000) << "the run's pauses add up to seconds";
}

}  // namespace
}  // namespace tavrin::firmlift
