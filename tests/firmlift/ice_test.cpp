// ICE-mode programming against the simulator's register-level chips, on virtual time: each chip
// programmed by the silent run, each result reached with its exit status and text, the waits'
// limits, and the exit sequence of every run that opened the device.

#include <gtest/gtest.h>

#include "firmlift/ice.h"
#include "platform/hid/maker_ids.h"
#include "tests/firmlift/firmlift_fixture.h"

namespace tavrin::firmlift::testing {
namespace {

// An image for a chip: application bytes from 0 to appEnd, dfBytes at dfStart, the address tag
// with this type when given.
TestImage ChipImage(uint32_t appEnd, uint32_t dfStart, uint32_t dfBytes, std::optional<uint16_t> type) {
  TestImage im = MakeImage(appEnd, 0);
  im.dfStart = dfStart;
  im.dfEnd = dfStart + dfBytes;
  for (uint32_t a = im.dfStart; a < im.dfEnd; ++a) im.bytes[a] = uint8_t(a * 29 + 5);
  if (type) im = sim::testing::Tagged(im, uint8_t(*type), uint8_t(*type >> 8));
  return im;
}

using Report = std::vector<uint8_t>;

// Report bytes 1.. of every output report.
std::vector<Report> Outs(const Env& env) {
  std::vector<Report> out;
  for (const auto& s : env.recorder.sent) out.emplace_back(s.report.begin() + 1, s.report.end());
  return out;
}

bool RegisterWrite(const Report& r, uint32_t address) {
  return r.size() > 7 && r[0] == 0xA3 && r[2] == 0 && r[3] == 0x25 &&
         (uint32_t(r[4]) | uint32_t(r[5]) << 8 | uint32_t(r[6]) << 16) == address;
}

// The exit sequence, in order, after the last register access: leave, reset, release.
::testing::AssertionResult EndsWithTheExitSequence(const Env& env) {
  const auto outs = Outs(env);
  const Report leave{0xA3, 0x04, 0x00, 0x1B, kIceEntry[0], kIceEntry[1], kIceEntry[2]};
  const std::vector<Report> tail{{0xA1, 0x0A, 0xFE}, {0xA1, 0x0A, 0xFF}};
  size_t at = outs.size();
  for (size_t i = 0; i < outs.size(); ++i) {
    if (std::equal(leave.begin(), leave.end(), outs[i].begin())) at = i;
  }
  if (at == outs.size()) return ::testing::AssertionFailure() << "no 1B + entry code";
  auto starts = [](const Report& r, const Report& with) { return std::equal(with.begin(), with.end(), r.begin()); };
  if (at + 2 >= outs.size() || !starts(outs[at + 1], tail[0]) || !starts(outs[at + 2], tail[1])) {
    return ::testing::AssertionFailure() << "no reset pulse after leaving";
  }
  const size_t n = outs.size();
  if (!starts(outs[n - 3], {0xA1, 0x05}) || !starts(outs[n - 2], {0xF2, 0x00}) || !starts(outs[n - 1], {0xF1, 0x00})) {
    return ::testing::AssertionFailure() << "not released at the end";
  }
  return ::testing::AssertionSuccess();
}

TEST(Ice, EachChipIsProgrammed) {
  struct Case {
    const char* scenario;
    TestImage image;
  } cases[] = {
      {"bridge-ice-a1", ChipImage(0x7800, 0x7D00, 0x80, std::nullopt)},
      {"bridge-ice-a2", ChipImage(0x4010, 0x7D00, 0, std::nullopt)},
      {"bridge-ice-a3", ChipImage(0xA000, 0xBD00, 0x40, kChipTvrA3)},
      {"bridge-ice-b1", ChipImage(0xCF00, 0xD000, 0x100, kChipTvrB1)},
      {"bridge-ice-b1", ChipImage(0x2345, 0xD000, 0, kChipTvrB1)},  // no tuning data
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    Env env(ScenarioText(c.scenario));
    const std::vector<uint8_t> before = env.Controller().Flash();
    // Twice on the same chip: the second run starts from what the first one left.
    Silent s = RunSilentOn(env, c.image, 0x0003);
    EXPECT_EQ(s.code, kExitOk) << s.out.console;
    s = RunSilentOn(env, c.image, 0x0003);
    EXPECT_EQ(s.code, kExitOk) << s.out.console;
    ASSERT_FALSE(s.out.status.empty());
    EXPECT_EQ(s.out.status.back(), "[Success] Update firmware complete !!!");
    const auto& flash = env.Controller().Flash();
    for (uint32_t a = 0; a < c.image.appEnd; ++a) ASSERT_EQ(flash[a], c.image.bytes[a]) << a;
    for (uint32_t a = c.image.dfStart; a < c.image.dfEnd; ++a) ASSERT_EQ(flash[a], c.image.bytes[a]) << a;
    const std::string name = c.scenario;
    if (name == "bridge-ice-a1" || name == "bridge-ice-a2") {
      EXPECT_TRUE(std::equal(flash.begin() + 0x7F00, flash.begin() + 0x7F28, before.begin() + 0x7F00)) << "trim area";
      // The check reads the protection register as programming left it: after the last
      // application packet the register is read before anything writes it.
      const auto outs = Outs(env);
      size_t last = 0;
      for (size_t i = 0; i < outs.size(); ++i) {
        const Report& r = outs[i];
        if (r.size() > 7 && r[0] == 0xA3 && r[3] == 0x25 &&
            (uint32_t(r[4]) | uint32_t(r[5]) << 8 | uint32_t(r[6]) << 16) < c.image.appEnd)
          last = i;
      }
      ASSERT_GT(last, 0u);
      bool read = false;
      for (size_t i = last + 1; i < outs.size(); ++i) {
        const Report& r = outs[i];
        const bool mask = r.size() > 7 && r[0] == 0xA3 && r[3] == 0x25 &&
                          (uint32_t(r[4]) | uint32_t(r[5]) << 8 | uint32_t(r[6]) << 16) == 0x041024;
        if (!mask) continue;
        read = !RegisterWrite(r, 0x041024);
        break;
      }
      EXPECT_TRUE(read) << "the protection register is written before the check reads it";
    }
    if (name == "bridge-ice-b1") {
      const uint32_t sum = c.image.AppSum();
      EXPECT_EQ(flash[0xCFFC] | flash[0xCFFD] << 8 | flash[0xCFFE] << 16, int(sum & 0xFFFFFF));
      if (c.image.dfEnd > c.image.dfStart) {
        EXPECT_EQ(flash[0xDFF8] | flash[0xDFF9] << 8 | flash[0xDFFA] << 16, int(c.image.DfSum() & 0xFFFFFF));
      } else {
        EXPECT_EQ(flash[0xDFF8], 0xFF);
      }
    }
    EXPECT_EQ(env.Controller().Config().chip, (std::array<uint8_t, 2>{0x10, 0x21}));
    EXPECT_TRUE(EndsWithTheExitSequence(env));
  }
}

TEST(Ice, EachResultHasItsExitStatusAndText) {
  const TestImage a1 = ChipImage(0x1000, 0x7D00, 0x20, std::nullopt);
  const TestImage a3 = ChipImage(0x1000, 0xBD00, 0x20, kChipTvrA3);
  const auto fault = [](const std::string& scenario, const std::string& section) {
    return ScenarioText(scenario) + "\n[fault:f]\ndevice = tp\n" + section;
  };
  std::string versionCC = ScenarioText("bridge-ice-a3");
  versionCC += "ice_version = 0xCC\n";
  struct Case {
    const char* what;
    std::string scenario;
    TestImage image;
    int code;
    const char* text;
  } cases[] = {
      {"unknown chip", ScenarioText("bridge-ice-unknown"), a1, kExitIceUnsupported,
       "[Error]The TP-IC not support ICE Mode Program!"},
      {"TVRA3 file without the tag", ScenarioText("bridge-ice-a3"), ChipImage(0x1000, 0xBD00, 0x20, std::nullopt),
       kExitTagMissing, "[Error]Hex files format incorrect!not found address tag!"},
      {"TVRA3 tag of another chip", ScenarioText("bridge-ice-a3"), ChipImage(0x1000, 0xBD00, 0x20, 0x1234),
       kExitTypeMismatch, "[Error]IC version and Hex files mismatch!"},
      {"beyond the chip's limit", ScenarioText("bridge-ice-a1"), ChipImage(0x1000, 0x7F00, 0x10, std::nullopt),
       kExitRomSize, "[Error]Hex file exceeds the defined rom size!"},
      {"a corrupted byte", fault("bridge-ice-a1", "kind = corrupt\nafter_packets = 5\n"), a1, kExitRomChecksum,
       "[Error]ROM Checksum error!"},
      {"TVRA3 version byte", versionCC, a3, kExitI2c, "[Error]TVRA3 IC Version Tag Error!"},
      {"a register write refused", fault("bridge-ice-a1", "kind = nack_from_packet\nafter_packets = 1\npacket = 10\n"),
       a1, kExitIceCommand, "[Error]IC Mode command process error!"},
      {"an old kernel afterwards", fault("bridge-ice-a1", "kind = old_kernel\nat_ms = 0\n"), a1, kExitTypeMismatch,
       "[Error]IC version and Hex files mismatch!"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env(c.scenario);
    const Silent s = RunSilentOn(env, c.image, 0x0003);
    EXPECT_EQ(s.code, c.code) << s.out.console;
    ASSERT_FALSE(s.out.status.empty());
    EXPECT_EQ(s.out.status.back(), c.text);
    EXPECT_TRUE(EndsWithTheExitSequence(env));
    if (std::string(c.what) == "TVRA3 tag of another chip") {
      // Refused before anything was erased.
      for (const auto& r : Outs(env)) {
        for (uint32_t reg : {0x041030u, 0x041031u, 0x041032u}) ASSERT_FALSE(RegisterWrite(r, reg) && r[7] != 0);
      }
    }
  }
}

// A controller that is gone when the kernel is asked again after programming is not a type
// mismatch: the run names the real cause (not back in application mode).
TEST(Ice, AControllerGoneBeforeTheKernelCheckIsNotAMismatch) {
  const TestImage a1 = ChipImage(0x1000, 0x7D00, 0x20, std::nullopt);
  // Where the kernel query falls on virtual time, from a clean run.
  int64_t query = -1;
  {
    Env env(ScenarioText("bridge-ice-a1"));
    ASSERT_EQ(RunSilentOn(env, a1, 0x0003).code, kExitOk);
    for (const auto& sent : env.recorder.sent) {
      const auto& r = sent.report;
      if (r.size() > 4 && r[1] == 0xA3 && r[4] == 0x61) query = sent.at;
    }
  }
  ASSERT_GT(query, 600);
  Env env(ScenarioText("bridge-ice-a1") + "\n[fault:f]\ndevice = tp\nkind = power_loss\noff_ms = 60000\nat_ms = " +
          std::to_string(query - 500) + "\n");
  const Silent s = RunSilentOn(env, a1, 0x0003);
  EXPECT_EQ(s.code, kExitNoApplication) << s.out.console;
  EXPECT_NE(s.out.console.find("did not answer after programming"), std::string::npos) << s.out.console;
  EXPECT_EQ(s.out.console.find("mismatch"), std::string::npos) << s.out.console;
  for (uint32_t a = 0; a < a1.appEnd; ++a) ASSERT_EQ(env.Controller().Flash()[a], a1.bytes[a]) << a;
}

// A flash controller that never reports ready: procedure A gives up after 20 s, procedure B
// after 200 polls.
TEST(Ice, AStatusThatNeverBecomesReadyEndsTheRun) {
  {
    Env env(ScenarioText("bridge-ice-a1") + "\n[fault:f]\ndevice = tp\nkind = busy_forever\nat_ms = 0\n");
    const int64_t t0 = env.loop.MillisecondClock();
    const Silent s = RunSilentOn(env, ChipImage(0x1000, 0x7D00, 0, std::nullopt), 0x0003);
    EXPECT_EQ(s.code, kExitIceCommand);
    const int64_t took = env.loop.MillisecondClock() - t0;
    EXPECT_GE(took, 20000);
    EXPECT_LT(took, 30000);
    EXPECT_TRUE(EndsWithTheExitSequence(env));
  }
  {
    Env env(ScenarioText("bridge-ice-b1") + "\n[fault:f]\ndevice = tp\nkind = busy_forever\nat_ms = 0\n");
    const Silent s = RunSilentOn(env, ChipImage(0x1000, 0xD000, 0, kChipTvrB1), 0x0003);
    EXPECT_EQ(s.code, kExitIceCommand);
    int polls = 0;
    for (const auto& r : Outs(env)) polls += RegisterWrite(r, 0x041000) && r[7] == 0x05;
    EXPECT_EQ(polls, 200);
    EXPECT_TRUE(EndsWithTheExitSequence(env));
  }
}

}  // namespace
}  // namespace tavrin::firmlift::testing
