// The start-up sequence, the slave probe, the answer decoder and the connect and disconnect
// flows on the simulator, on virtual time.

#include <gtest/gtest.h>

#include <sstream>

#include "link/answer_decoder.h"
#include "link/session.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "sim/devices.h"
#include "sim/scenario.h"
#include "tests/platform/clock_fixtures.h"
#include "settings/settings_store.h"

namespace tavrin::link {
namespace {

using tavrin::testing::Watchdog;

// A session on a scenario, with the reports it sends recorded (as trace lines without time).
class Flow {
 public:
  // Loads the scenario, puts the tracing bus around the simulator and builds the session, but
  // doesn't connect. Each test calls Connect itself.
  explicit Flow(const std::string& scenario, std::function<void(sim::LoadedScenario&)> tweak = {}) {
    auto sim = std::make_unique<sim::SimBus>(loop.Time());
    auto file = sim::ResolveScenario(scenario);
    std::string error;
    loaded = sim::LoadScenario(*sim, file ? ReadWholeFile(*file).value_or("") : "", &error);
    EXPECT_TRUE(loaded) << scenario << ": " << error;
    // The change is made before the session exists, so the start-up already meets the altered
    // device.
    if (tweak && loaded) tweak(*loaded);
    path = std::filesystem::temp_directory_path() /
           ("tavrin-flow-" + std::to_string(::getpid()) + ".trace");
    std::filesystem::remove(path);
    trace = std::make_shared<TraceSink>(path.string(), [this] { return loop.MillisecondClock(); });
    bus = MakeTracingBus(std::move(sim), trace);
    // The session works on the bus, loop, sink and settings held by this object, so they have to
    // outlive it.
    session.emplace(*bus, loop, sink, settings, OverrideSettings{}, true, "  Tavrin TouchBench  v1.2.3.4");
    // A fixed date and time lets the tests compare that line exactly.
    session->dateTime = [] { return std::string("Date,2026/12/15  ,Time,12:00:00"); };
  }
  // Torn down from the user to the used: the session works on the bus and the bus writes to the
  // trace. The file is removed last, when nothing here writes to it any more.
  ~Flow() {
    session.reset();
    bus.reset();
    trace.reset();
    std::filesystem::remove(path);
  }
  // OUT reports as upper-case hex, from byte 1, as long as `bytes` says.
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    std::istringstream in(ReadWholeFile(path).value_or(""));
    for (std::string line; std::getline(in, line);) {
      // The marker includes the report number 03 and is eight characters long, so the kept text
      // starts at byte 1: " OUT 03 A3 01" gives "A3 01". The tests call this while the trace is
      // still open, so they rely on lines reaching the file as they are written.
      const size_t at = line.find(" OUT 03 ");
      if (at != std::string::npos) out.push_back(line.substr(at + 8));
    }
    return out;
  }
  // Compares whole lines, so blanks at the end of an expected text count.
  bool Has(const std::string& text) const {
    for (const auto& l : sink.lines) {
      if (l.text == text) return true;
    }
    return false;
  }
  VirtualEventLoop loop;
  settings::DefaultLiveSettings settings;
  RecordingSink sink;
  std::optional<sim::LoadedScenario> loaded;
  std::filesystem::path path;
  std::shared_ptr<TraceSink> trace;
  std::unique_ptr<HidBus> bus;
  // Optional because it can only be built once the bus exists, and because the destructor has to
  // end it before the bus.
  std::optional<LinkSession> session;
};

// The start-up sequence through a bridge, report by report, then the farewell.
TEST(StartLink, BridgeSequenceInOrder) {
  Watchdog dog(60);
  Flow f("bridge");
  ASSERT_EQ(f.session->Connect(), LinkSession::Outcome::Connected);
  f.session->Disconnect();
  // Each entry is only the beginning of a report; the bytes after it aren't compared. The order
  // counts, since some reports, such as A3 01 08 40, are sent more than once.
  const std::vector<std::string> expected = {
      "F1 00",             "F2 01",          "A2 0F",          "A2 02",
      "A1 0E 00 4A 01",    "A1 0B 00 02",    "A1 00 82 09 10 81 00",  // protocol not known yet
      "A3 01 08 40",       "A3 01 03 42",    "A1 00 82 20 10 81 87",  // 3.2.0 known now
      "A3 01 20 61",       "A2 01",          "A3 02 00 F2 01", "A1 06 00 0A 00",
      "A3 02 00 F4 51",    "A3 01 0A 20",    "A3 01 08 21",    "A3 01 08 40",
      "A3 02 00 F2 00",    "F1 00",          "F1 01",
      // disconnect: release, then the farewell reports of a bridge
      "A1 05 00 00 00 00", "F1 00 00 00 00 00", "F2 01 00 00 00 00", "A1 04 00 00 00 00",
      "A1 05 00 00 00 00"};
  const auto sent = f.Sent();
  // The loop below indexes both lists by the same number, so a difference in length has to stop
  // the test here.
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].substr(0, expected[i].size()), expected[i]) << i;
  for (const char* line :
       {"Interface, I2C", "Bridge Version (Hex),  1. 6. 1. 0", "VDD = 3.3V, VDIO = 3.3V ",
        "Tavrin Protocol Version,  3. 2. 0 ",
        "Panel Info., Resolution,4096, 4096 ,Channel Number, 32,  24 ,Support Maximum Points,10 ,",
        "Firmware Version,  3. 2. 0. 1. 0. 0. 0. 0 ", "  Tavrin TouchBench  v1.2.3.4",
        "Date,2026/12/15  ,Time,12:00:00"}) {
    EXPECT_TRUE(f.Has(line)) << line;
  }
  EXPECT_TRUE(f.sink.boxes.empty());
  EXPECT_FALSE(f.session->Link().IsOpen());
  // The device data can still be read after the disconnect. The version has one byte for each
  // part, so 3.2.0 is 0x030200.
  const DeviceInfo d = f.session->Info().Snapshot();
  EXPECT_EQ(d.ProtocolVersion(), 0x030200u);
  EXPECT_EQ(d.pitchX, 124);
  EXPECT_EQ(d.kernelIndex, 4);
}

TEST(StartLink, UsbSequence) {
  Watchdog dog(60);
  Flow f("usb");
  ASSERT_EQ(f.session->Connect(), LinkSession::Outcome::Connected);
  f.session->Disconnect();
  // Over USB the A2 reports and the slave probe of the bridge sequence don't occur. The last two
  // entries belong to the disconnect, which is shorter here too.
  const std::vector<std::string> expected = {"F1 00", "A3 01 03 42", "A3 01 20 61", "A3 01 0A 20",
                                             "A3 01 08 40", "A3 02 00 F2 00", "F1 00", "F1 01",
                                             "A1 05 00 00 00 00", "F1 00 00 00 00 00"};
  const auto sent = f.Sent();
  ASSERT_EQ(sent.size(), expected.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i].substr(0, expected[i].size()), expected[i]) << i;
  EXPECT_TRUE(f.Has("Interface, USB"));
  EXPECT_TRUE(f.Has("Tavrin Protocol Version,  2. 8. 2 "));
}

// The controller answers only at the second address: one I2C error, suppressed.
TEST(StartLink, ProbeFindsTheSecondAddress) {
  Watchdog dog(60);
  Flow f("bridge-0xba");
  ASSERT_EQ(f.session->Connect(), LinkSession::Outcome::Connected);
  // The probe ends in state 2 when the second address answers. The error caused by the first
  // address must not appear in any printed line.
  EXPECT_EQ(f.session->Flags().ProbeState, 2);
  for (const auto& l : f.sink.lines) EXPECT_EQ(l.text.find("I2C Interface Error"), std::string::npos);
  EXPECT_TRUE(f.Has("I2C Slave Address, 0xBA"));
}

TEST(StartLink, NoControllerFailsWithTheProductsText) {
  Watchdog dog(60);
  Flow f("bridge-empty");
  EXPECT_EQ(f.session->Connect(), LinkSession::Outcome::StartFailed);
  // Stops the test when no box was shown, since back() on an empty list is undefined.
  ASSERT_FALSE(f.sink.boxes.empty());
  EXPECT_EQ(f.sink.boxes.back().text, "Connection Failed !!");
  EXPECT_EQ(f.sink.boxes.back().caption, "Message: Device Connection");
  EXPECT_FALSE(f.session->Link().IsOpen());
  // Even a failed start ends with the release report. Its six bytes take 17 characters as text:
  // twelve digits and five blanks.
  EXPECT_EQ(f.Sent().at(f.Sent().size() - 1).substr(0, 17), "A1 05 00 00 00 00");
}

TEST(StartLink, UnsupportedBridgeFirmwareDisconnects) {
  Watchdog dog(60);
  // A bridge board with firmware 1.6.0.
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  sim::BridgeConfig old;
  old.firmware = {1, 6, 0, 0};
  auto bridge = std::make_shared<sim::VirtualBridge>(old);
  // A controller is attached at 0x82 although the connection has to fail, so a missing controller
  // can't be the cause and the bridge firmware is what gets refused.
  bridge->Attach(0x82, std::make_shared<sim::VirtualController>(sim::ControllerConfig{}));
  bus.Add(bridge);
  RecordingSink sink;
  settings::DefaultLiveSettings settings;
  LinkSession session(bus, loop, sink, settings, {}, false, "caption");
  EXPECT_EQ(session.Connect(), LinkSession::Outcome::GateFailed);
  // 1.6.0 lies just below the 1.6.1 that the message asks for. The text has to be the last line
  // printed, and the link has to be closed again.
  EXPECT_EQ(sink.lines.back().text,
            "Doesn't support this version, PLZ upgrade bridge firmware to (Hex),  1. 6. 1.XX");
  EXPECT_FALSE(session.Link().IsOpen());
}

TEST(StartLink, KeyTableInParts) {
  Watchdog dog(60);
  // Seven keys make the table too long for one answer, so the session has to fetch the rest with a
  // second request.
  Flow f("bridge", [](sim::LoadedScenario& s) { s.controllers["tp"]->Config().keyCount = 7; });
  ASSERT_EQ(f.session->Connect(), LinkSession::Outcome::Connected);
  const DeviceInfo d = f.session->Info().Snapshot();
  // The count comes from the panel and keysRead from the table, so equal numbers show that both
  // parts arrived. Key 1 spans 440 to 840, which is the key width of 400.
  EXPECT_EQ(d.keyCount, 7);
  EXPECT_EQ(d.keysRead, 7);
  EXPECT_EQ(d.keyWidth, 400);
  EXPECT_EQ(d.keys[0].name, "KEY_BACK");
  EXPECT_EQ(d.keys[1].left, 440);
  EXPECT_EQ(d.keys[1].right, 840);
  std::vector<std::string> keyRequests;
  for (const auto& s : f.Sent()) {
    // Eight characters are the first three bytes of the request. The third is the length in hex:
    // 1D is 29 and 0A is 10, together 39 bytes of table.
    if (s.rfind("A3 01 1D 22", 0) == 0 || s.rfind("A3 00 ", 0) == 0) keyRequests.push_back(s.substr(0, 8));
  }
  EXPECT_EQ(keyRequests, (std::vector<std::string>{"A3 01 1D", "A3 00 0A"}));  // 29, then 10
}

// Answers straight into the decoder.
struct Decoding : ::testing::Test {
  // The members are built in the order of their declaration: the loop before the bus and the info
  // store that take its time, and the decoder last, as it needs the link and the store. Nothing
  // connects the link.
  Decoding() : bus(loop.Time()), link(bus, loop, sink, {}), info(loop.Time()), decoder(link, info) {}
  // Builds an answer as the device would send it: 3, A3, the code, the length, then the data from
  // byte 4. A negative length stands for the real size; another value lets the report claim a
  // length of its own. The copy isn't bounded, so the data has to fit behind the four header
  // bytes.
  std::optional<std::string> Decode(uint8_t code, std::vector<uint8_t> data, int length = -1) {
    Report r{};
    r[0] = 3;
    r[1] = 0xA3;
    r[2] = code;
    r[3] = uint8_t(length < 0 ? data.size() : size_t(length));
    std::copy(data.begin(), data.end(), r.begin() + 4);
    return decoder.DecodeAnswer(r);
  }
  VirtualEventLoop loop;
  sim::SimBus bus;
  RecordingSink sink;
  HidLink link;
  DeviceInfoStore info;
  AnswerDecoder decoder;
};

TEST_F(Decoding, PanelFirmwareAndKernel) {
  // The resolution comes low byte first: 00 10 is 0x1000, so 4096, and 00 08 is 2048. The last
  // byte decides about the keys: with FF the count of 3 is kept, with 00 it becomes 0.
  EXPECT_EQ(Decode(0x20, {0x00, 0x10, 0x00, 0x08, 32, 24, 5, 0, 3, 0xFF}),
            "Panel Info., Resolution,4096, 2048 ,Channel Number, 32,  24 ,Support Maximum Points, 5 ,");
  EXPECT_EQ(info.Snapshot().keyCount, 3);
  // Eleven points are out of range: the phrase is left out and the stored maximum stays at 5 from
  // the answer before. Ten is still accepted in the bridge test above.
  EXPECT_EQ(Decode(0x20, {0x00, 0x10, 0x00, 0x08, 32, 24, 11, 0, 3, 0x00}),
            "Panel Info., Resolution,4096, 2048 ,Channel Number, 32,  24 ,");
  EXPECT_EQ(info.Snapshot().keyCount, 0);
  EXPECT_EQ(info.Snapshot().maxPoints, 5);
  Decode(0x20, {0x00, 0x10, 0x00, 0x08, 32, 24, 7}, 7);  // too short for the points
  EXPECT_EQ(info.Snapshot().maxPoints, 5);
  // Only four of the eight version bytes are given, and the others are shown as FF. The parts are
  // printed in hex.
  EXPECT_EQ(Decode(0x40, {1, 2, 0x1A, 4}), "Firmware Version,  1. 2.1A. 4.FF.FF.FF.FF ");
  EXPECT_EQ(Decode(0x42, {2, 8, 2}), "Tavrin Protocol Version,  2. 8. 2 ");
  EXPECT_EQ(Decode(0x61, {0x31, 0x25, 4, 0, 0, 'A', 'B', 0xFF}),
            "MCU Kernel Version,TVC2531-A,TVC25 Series,10 Bits CDC,Model Name AB");
  EXPECT_EQ(Decode(0x61, {0x01, 0x99, 14}), "MCU Kernel Version,TVR991,Unknow CDC Type,Model Name ");
  EXPECT_EQ(Decode(0xC0, {0x55}), "BL/AP Mode Check,BL Mode");
  // The decoder and its store keep their state from one call to the next, so the order of the
  // calls is part of this test; this answer follows the one that said BL Mode. The address is sent
  // high byte first: 01 E0 00 is 01E000.
  EXPECT_EQ(Decode(0x61, {0x31, 0x25, 0x01, 0xE0, 0x00}),
            "MCU Kernel Version,TVC2531-A,Data Flash Start Address, 01E000");
  EXPECT_EQ(Decode(0xC0, {0x12}), "BL/AP Mode Check,Mode Error");
  EXPECT_EQ(Decode(0x52, {0x50}), "Gesture Mode Check,Gesture mode Disabled.");
  EXPECT_EQ(Decode(0xF5, {0x03}), "Enhance Test Mode Control,Test Mode Enabled,INT Pin Output High,");
  EXPECT_EQ(Decode(0x99, {1}), std::nullopt);  // printed raw
}

TEST_F(Decoding, ProductionRecordCompletionAndOverflow) {
  Decode(0x42, {2, 8, 2});
  // Sets the fill back to zero, so that the next answers are gathered from the start of the
  // record.
  decoder.StartProductionInfo();
  std::vector<uint8_t> first(60, 0);
  first[0] = 12;
  first[1] = 26;
  for (int i = 0; i < 8; ++i) first[size_t(2 + i)] = uint8_t(i + 1);
  const char* project = "PANEL-7";
  std::copy(project, project + 7, first.begin() + 10);
  // Each result takes two bits, lowest first, with 1 for PASS and 2 for NG. 0x55 is 01 01 01 01,
  // four passes. 0x26 is 00 10 01 10, read from the right as NG, PASS, NG.
  first[29] = 0x55;  // every test passed
  first[30] = 0x26;  // DAC NG, Key Raw PASS, Final Result NG
  const char* code = "SN01";
  std::copy(code, code + 4, first.begin() + 32);
  EXPECT_EQ(Decode(0x64, first), "");
  // These four bytes bring the record from 60 to 64 and so complete it; only then is the text
  // made.
  EXPECT_EQ(Decode(0x64, {0, 0, 0, 0}),
            "Week of Year 12\nYear 26\nFirmware Version 1.2.3.4.5.6.7.8\nProject=PANEL-7\n"
            "Short PASS\nOpen PASS\nSelfCap PASS\nAll Node PASS\nDAC NG\nKey Raw PASS\n"
            "Final Result NG\nBarCode=SN01");
  EXPECT_EQ(Decode(0x64, {1, 2}), "");  // past 64: not stored, nothing decoded
  // The fill counts bytes that weren't stored as well: 60 + 4 + 2 is 66. Without the restart
  // below, the next record would go on from there.
  EXPECT_EQ(info.Snapshot().productionFill, 66u);
  decoder.StartProductionInfo();
  Decode(0x64, std::vector<uint8_t>(60, 0));
  EXPECT_EQ(Decode(0x64, {0, 0, 0, 0}), "Does not store MP Inforamtion");
}

TEST_F(Decoding, NodeAnswersStayInsideTheReport) {
  // Gives the store a small panel with 4 and 3 channels before the node answers come in.
  Decode(0x20, {0x00, 0x10, 0x00, 0x10, 4, 3, 10, 0, 0, 0});
  EXPECT_EQ(Decode(0xE0, {4, 0, 10, 20, 30, 40}), "Read X Trace Loading, 10, 20, 30, 40,");
  EXPECT_EQ(Decode(0xE3, {0x81, 0, 7, 8}), "Read Y All node, X Driven,1,   7,  8,");
  // From here on, a node value is two bytes, low byte first: 10 01 is 0x0110, so 272, and 20 02 is
  // 0x0220, so 544.
  decoder.nodeData16 = true;
  EXPECT_EQ(Decode(0xE2, {0x82, 0, 0x10, 0x01, 0x20, 0x02}), "Read X All node, Y Driven,2,  272, 544,");
  // Lengths and start indexes beyond everything: no read or write past the buffers.
  Report r{};
  // Every byte after the code stays FF, so the length claims 255 and so do the indexes. The
  // results aren't compared; a stray access shows up as a crash or under a memory checker.
  r.fill(0xFF);
  r[1] = 0xA3;
  for (uint8_t c : {0xE0, 0xE1, 0xE2, 0xE3, 0xE8, 0x61, 0x64, 0x22, 0x20, 0x21}) {
    r[2] = c;
    decoder.DecodeAnswer(r);
  }
}

}  // namespace
}  // namespace tavrin::link
