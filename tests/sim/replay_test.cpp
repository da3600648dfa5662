// Replayable traces: the header lines read back, damaged traces refused with their line, and a
// replay that answers recorded requests at their recorded delays and stops at a changed one.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "sim/replay_bus.h"
#include "tests/platform/clock_fixtures.h"

namespace tavrin::sim {
namespace {

// Feeds hand-written trace text to the trace parser and to a replay bus and checks what comes
// back. The parser tests work on strings in memory, while the fixture writes one recorded session
// to a temporary file that MakeReplayBus opens by path. On that bus the calls have to follow the
// recorded order, because writes are compared with the recorded requests and the clock follows the
// recorded times.
std::string Report(uint8_t a, uint8_t b) {
  // The time 0 gives the prefix "0 OUT ", six characters, so cutting it leaves just the hex bytes:
  // A2 and 02 become "03 A2 02". That lets the same text follow OUT and IN with any time.
  std::string s = TraceLine(0, true, std::vector<uint8_t>{3, a, b}).substr(6);
  return s;
}

TEST(TraceFile, DeviceLinesReadBackWhateverTheirTexts) {
  HidDeviceInfo d;
  d.vendorId = 0x3C5E;
  d.productId = 0x0101;
  d.usagePage = 0xFF00;
  d.usage = 1;
  d.inputReportLength = d.outputReportLength = 3;
  d.path = "/dev/hid raw\\0";
  // The text holds a literal backslash sequence, quotes, a line break and a tab, which would split
  // or garble the device line unless they are escaped both ways.
  d.product = ToUtf16("Touch \\x20 \"Panel\"\nline two\tÄ");
  const std::string text = "# tavrin-trace 1\n" + TraceDeviceLine(0, d) + "\n# enumerate 5 0\n# open 6 0 rw 0\n# on 0 0\n" +
                           "7 OUT " + Report(0xA2, 0x02) + "\n9 IN " + Report(0xA2, 0x04) + "\n# tavrin-trace 1\n";
  std::string error;
  auto sessions = ParseTrace(text, &error);
  ASSERT_TRUE(sessions) << error;
  // Each "# tavrin-trace 1" line starts a session, so the trailing one counts as a second, empty
  // session.
  ASSERT_EQ(sessions->size(), 2u);
  const TraceSession& s = (*sessions)[0];
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.devices[0].path, d.path);
  EXPECT_EQ(s.devices[0].product, d.product);
  EXPECT_EQ(s.devices[0].productId, 0x0101);
  // Enumerate, open, OUT and IN make four events; the "on" line adds none and instead names the
  // handle for the reports after it.
  ASSERT_EQ(s.events.size(), 4u);
  EXPECT_EQ(s.events[2].kind, TraceEvent::Kind::Out);
  EXPECT_EQ(s.events[3].bytes, (std::vector<uint8_t>{3, 0xA2, 0x04}));
  EXPECT_EQ(s.events[3].handle, 0);
  EXPECT_EQ(s.events[3].line, 7u);
}

TEST(TraceFile, DamagedLinesAreRefusedWithTheirLine) {
  const std::string device = "# device 0 vid=1 pid=2 page=3 usage=4 in=3 out=3 path=p product=x\n";
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"12 OUT 03 A2\n", "line 1: a report before any device line"},
      {device + "12 OUT 3 A2\n", "line 2: a report byte that is not two hex digits"},
      {device + "12 SIDEWAYS 03\n", "line 2: neither a report nor a header line"},
      {device + "x OUT 03\n", "line 2: neither a report nor a header line"},
      {"# device 1 vid=1 pid=2 page=3 usage=4 in=3 out=3 path=p product=x\n", "line 1: device 1 out of order"},
      {"# device 0 vid=1 pid=2 page=3 usage=4 in=99999 out=3 path=p product=x\n", "line 1: a bad device line"},
      {device + "# open 1 7 rw 0\n", "line 2: an unknown device"},
      {device + "# open 1 0 rx 0\n", "line 2: an open line with an unknown access"},
      {device + "# enumerate 1 0 3\n", "line 2: an enumeration of an unknown device"},
      {device + "# on 9\n", "line 2: reports of an unknown device"},
  };
  for (const auto& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseTrace(c.text, &error)) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
  // Comments, blank lines and carriage returns are fine.
  std::string error;
  // The report needs a device line before it, but no open or "on" line.
  EXPECT_TRUE(ParseTrace("# a note\n\r\n" + device + "1 OUT 03 00 00\r\n", &error)) << error;
}

class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time from sharing a file.
    path_ = std::filesystem::temp_directory_path() / ("tavrin-replay-" + std::to_string(::getpid()) + ".trace");
    const std::string trace =
        "# tavrin-trace 1\n"
        "# device 0 vid=3C5E pid=0003 page=FF00 usage=0001 in=3 out=3 path=dev0 product=Bridge\n"
        "# enumerate 100 0\n# open 100 0 rw 0\n# on 0 0\n"
        "100 IN " + Report(0xE0, 0x01) + "\n"   // nobody asked: 0 ms after the open
        "110 OUT " + Report(0xA2, 0x02) + "\n"
        "115 IN " + Report(0xA2, 0x04) + "\n"   // 5 ms after the request
        "140 IN " + Report(0xE0, 0x02) + "\n"   // 30 ms after it
        "200 OUT " + Report(0xA2, 0x03) + "\n";
    ASSERT_TRUE(WriteFileAtomically(path_, trace));
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(Replay, AnswersAtTheRecordedDelaysAndStopsAtAChangedRequest) {
  ::tavrin::testing::Watchdog dog(60);
  auto choice = MakeReplayBus(path_.string());
  ASSERT_TRUE(choice.bus) << choice.error;
  HidBus& bus = *choice.bus;
  TimeSource& time = *bus.Clock();
  // Exact time comparisons below depend on a virtual clock; on real time they would vary with
  // scheduling.
  ASSERT_TRUE(time.IsVirtual());
  const auto found = bus.Enumerate();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(ToUtf8(found[0].product), "Bridge");
  auto h = bus.Open("dev0", HidAccess::ReadWrite);
  ASSERT_TRUE(h);
  std::vector<uint8_t> buf(3);
  size_t got = 0;
  ASSERT_EQ(h->Read(buf, 50, &got), HidReadStatus::Ok);
  EXPECT_EQ(buf[1], 0xE0);
  ASSERT_TRUE(h->Write(std::vector<uint8_t>{3, 0xA2, 0x02}));
  // The request leaves when it did in the recording: 10 ms after the open.
  const int64_t sent = time.NowMs();
  // The request was recorded at 110 and the open at 100, so the write itself moves the clock to
  // 10.
  EXPECT_EQ(sent, 10);
  ASSERT_EQ(h->Read(buf, 100, &got), HidReadStatus::Ok);
  EXPECT_EQ(buf[2], 0x04);
  EXPECT_EQ(time.NowMs() - sent, 5);
  ASSERT_EQ(h->Read(buf, 100, &got), HidReadStatus::Ok);
  EXPECT_EQ(buf[2], 0x02);
  // Counted from the request, not from the previous answer: 140 - 110 = 30.
  EXPECT_EQ(time.NowMs() - sent, 30);
  EXPECT_EQ(h->Read(buf, 20, &got), HidReadStatus::Timeout);  // nothing else was recorded
  // The second request changed: the replay stops, the device is gone, nothing waits.
  ::testing::internal::CaptureStderr();
  // The recording has A2 03 here, so the last byte differs.
  EXPECT_FALSE(h->Write(std::vector<uint8_t>{3, 0xA2, 0x07}));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("replay: request 2 of 2 (trace line 10) differs\n  trace:   03 A2 03\n  program: 03 A2 07"),
            std::string::npos)
      << said;
  // A timeout of -1 waits without limit, so this returns only because the stopped replay reports
  // the device as gone.
  EXPECT_EQ(h->Read(buf, -1, &got), HidReadStatus::Disconnected);
  EXPECT_FALSE(h->StillAttached());
  EXPECT_TRUE(bus.Enumerate().empty());
}

TEST_F(Replay, ChecksItselfAndRefusesWhatCannotStandInForADevice) {
  ::tavrin::testing::Watchdog dog(60);
  std::string error;
  // An unreadable file becomes an empty text here.
  auto sessions = ParseTrace(ReadWholeFile(path_).value_or(""), &error);
  ASSERT_TRUE(sessions) << error;
  // An empty string means the session replayed against itself without a difference.
  EXPECT_EQ(CheckReplay(sessions->front()), "");
  // A trace without header lines, a missing file, a folder, a session that is not there.
  const auto legacy = path_.string() + ".old";
  ASSERT_TRUE(WriteFileAtomically(legacy, "12 OUT 03 A2 02\n"));
  EXPECT_EQ(MakeReplayBus(legacy).error, legacy + ": line 1: a report before any device line");
  // TearDown removes only path_, so this second file has to be deleted here.
  std::filesystem::remove(legacy);
  EXPECT_NE(MakeReplayBus("/nonexistent/t").error.find("no such file"), std::string::npos);
  EXPECT_NE(MakeReplayBus("/tmp").error.find("not a readable regular file"), std::string::npos);
  // The suffix after "@" picks a session, counted from 1.
  EXPECT_NE(MakeReplayBus(path_.string() + "@2").error.find("has 1 session(s), not 2"), std::string::npos);
  EXPECT_TRUE(MakeReplayBus(path_.string() + "@1").bus);
}

}  // namespace
}  // namespace tavrin::sim
