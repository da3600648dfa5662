/*
 * Checks the simulated HID devices from the host's side: which devices a scenario text puts on the
 * bus, how they answer reports, and how faults show up. Most tests build a Host from a scenario,
 * call Open and then Send. Send writes a report from the test thread and lets virtual time run,
 * while a reader thread collects the answers into a vector that both threads reach through Mutate.
 * Scenario text may have fault sections appended before loading. The last test leaves virtual time
 * and uses the real clock, because it is about lateness.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock/event_loop.h"
#include "platform/clock/time_source.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/hid_reader_thread.h"
#include "platform/hid/maker_ids.h"
#include "sim/devices.h"
#include "sim/scenario.h"

namespace tavrin::sim {
namespace {

// A host on virtual time talking to one simulated device: writes from the test (UI) thread,
// answers collected by a reader thread.
class Host {
 public:
  explicit Host(const std::string& scenarioText) : bus_(loop_.Time()) {
    std::string error;
    scenario_ = LoadScenario(bus_, scenarioText, &error);
    // EXPECT, because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor. After a failed load scenario_ is empty and the test body still runs.
    EXPECT_TRUE(scenario_) << error;
  }
  // Ends the reader before the members go. answers_ and end_ are declared after reader_, so they
  // would otherwise be destroyed first, while the reader's lambda still refers to them.
  ~Host() { Close(); }

  // Must succeed before Send, which writes through write_ unchecked. Writing and reading use two
  // separate handles on the same path; an index past the enumerated list gives false and opens
  // nothing.
  bool Open(size_t index = 0) {
    auto list = bus_.Enumerate();
    if (index >= list.size()) return false;
    write_ = bus_.Open(list[index].path, HidAccess::Write);
    reader_.emplace(loop_, bus_.Open(list[index].path, HidAccess::Read), "reader",
                    [this](HidHandle& read, ParticipantThread&) {
                      for (;;) {
                        std::vector<uint8_t> buf(65);
                        size_t got = 0;
                        HidReadStatus s = read.Read(buf, -1, &got);
                        // Any status but Ok ends the reader for good. The status stays in end_,
                        // which is how the unplug test learns why reading stopped.
                        if (s != HidReadStatus::Ok) {
                          loop_.Time().Mutate([&] { end_ = s; });
                          return;
                        }
                        loop_.Time().Mutate([&] { answers_.push_back(buf); });
                      }
                    });
    return true;
  }
  void Close() { reader_.reset(); }

  // Sends bytes 1.. of a 65-byte report (report ID 3) and waits ms; returns the answers.
  std::vector<std::vector<uint8_t>> Send(std::initializer_list<uint8_t> bytes, int waitMs = 20) {
    // At most 64 bytes fit after the report ID; the copy below does not check. Send({0xA2, 0x02})
    // writes 3, 0xA2, 0x02 and 62 zeros.
    std::vector<uint8_t> r(65, 0);
    r[0] = 3;
    std::copy(bytes.begin(), bytes.end(), r.begin() + 1);
    // Cleared before the write, so that what is returned arrived after this call began. An answer
    // that takes longer than waitMs is not returned, and the next Send discards it if it has
    // arrived by then.
    loop_.Time().Mutate([&] { answers_.clear(); });
    sendOk_ = write_->Write(r);
    loop_.PumpWait(waitMs);
    std::vector<std::vector<uint8_t>> out;
    loop_.Time().Mutate([&] { out = answers_; });
    return out;
  }

  // Declared before bus_, which is constructed from this loop's time source and must be destroyed
  // before it.
  VirtualEventLoop loop_;
  SimBus bus_;
  std::optional<LoadedScenario> scenario_;
  std::unique_ptr<HidHandle> write_;
  std::optional<HidReaderThread> reader_;
  std::vector<std::vector<uint8_t>> answers_;
  HidReadStatus end_ = HidReadStatus::Ok;
  // Result of the latest write, kept here because Send returns the answers; a refused write still
  // waits and returns normally.
  bool sendOk_ = false;
};

// A name that does not resolve records a failure and yields an empty text, so the caller carries
// on instead of dereferencing an empty path.
std::string Scenario(const std::string& name) {
  auto path = ResolveScenario(name);
  EXPECT_TRUE(path) << name;
  return path ? ReadWholeFile(*path).value_or("") : "";
}

// Copies n bytes starting at index from; from + n must not exceed the report's size. For a report
// 3, 0xA2, 0x0F, 1, 8 the call Bytes(r, 1, 4) drops the report ID and gives the other four.
std::vector<uint8_t> Bytes(const std::vector<uint8_t>& r, size_t from, size_t n) {
  return std::vector<uint8_t>(r.begin() + long(from), r.begin() + long(from + n));
}

TEST(Scenarios, EveryShippedScenarioLoadsWithTheDevicesItNames) {
  struct Case {
    const char* name;
    uint16_t pid;
    const char* product;
  } cases[] = {{"bridge", 3, "TAVRIN I2C Bridge."},
               {"bridge-0xba", 3, "TAVRIN I2C Bridge."},
               {"usb", 0x0101, "TAVRIN Touch Controller"},
               {"tddi-bridge", 3, "TAVRIN TDDI BRIDGE"},
               {"bridge-empty", 3, "TAVRIN I2C Bridge."},
               {"bridge-stroke", 3, "TAVRIN I2C Bridge."}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Host host(Scenario(c.name));
    auto list = host.bus_.Enumerate();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].vendorId, kMakerVid);
    EXPECT_EQ(list[0].productId, c.pid);
    EXPECT_EQ(list[0].usagePage, kVendorUsagePage);
    EXPECT_EQ(ToUtf8(list[0].product), c.product);
  }
  // Every file in the folder loads, and names as many HID devices as it says.
  const std::map<std::string, size_t> kDevices = {{"usb-two", 2}, {"i2c-adapter", 0}, {"empty", 0}};
  int files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ScenarioDirectory())) {
    const std::string name = entry.path().stem().string();
    SCOPED_TRACE(name);
    Host host(ReadWholeFile(entry.path()).value_or(""));
    ASSERT_TRUE(host.scenario_);
    EXPECT_FALSE(host.scenario_->description.empty());
    auto it = kDevices.find(name);
    // A scenario missing from kDevices must show exactly one device, so a new file with another
    // number needs an entry there.
    EXPECT_EQ(host.bus_.Enumerate().size(), it == kDevices.end() ? 1u : it->second);
    ++files;
  }
  EXPECT_GT(files, 0) << "the scenario folder was not found";
}

TEST(Scenarios, MistakesAreReportedAndAddNothing) {
  const char* bad[] = {
      "[controller:tp]\nattach = nowhere@0x82\n",
      "[controller:tp]\nprotocol = 3.x.0\n",
      "[bridge:b]\nfirmware = 1.6.1.0.9\n",
      "[usb:u]\ncontroller = missing\n",
      "[fault:f]\nkind = unplug\ndevice = ghost\n",
      "[gadget:g]\n",
  };
  for (const char* text : bad) {
    VirtualEventLoop loop;
    SimBus bus(loop.Time());
    std::string error;
    EXPECT_FALSE(LoadScenario(bus, text, &error)) << text;
    EXPECT_FALSE(error.empty());
    // A refused scenario must leave no device behind. Each text gets a fresh bus, so one text
    // cannot affect the check of the next.
    EXPECT_TRUE(bus.Enumerate().empty());
  }
  // The exact message: a name used twice with its line; a number past the limit really applied.
  const std::pair<std::string, std::string> told[] = {
      {"[bridge:main]\npid = 3\n\n[bridge:main]\npid = 3\n", "line 4: [bridge:main] names what line 1 named already"},
      {"[bridge:main]\npid = 3\n[usb:Main]\ncontroller = x\n", "line 3: [usb:Main] names what line 1 named already"},
      {"[bridge:b]\n[fault:f]\nkind = unplug\ndevice = b\nat_ms = 1099511627777\n",
       "[fault:f] at_ms: \"1099511627777\" is not a number from 0 to 1099511627776"},
  };
  for (const auto& [text, message] : told) {
    VirtualEventLoop loop;
    SimBus bus(loop.Time());
    std::string error;
    EXPECT_FALSE(LoadScenario(bus, text, &error)) << text;
    EXPECT_EQ(error, message);
  }
  // The limit itself is taken.
  VirtualEventLoop loop;
  SimBus bus(loop.Time());
  std::string error;
  EXPECT_TRUE(LoadScenario(bus, "[bridge:b]\n[fault:f]\nkind = unplug\ndevice = b\nat_ms = 1099511627776\n", &error))
      << error;
}

// The same answers from whatever folder the program runs in.
TEST(Scenarios, ANameNeverResolvesAgainstTheCurrentFolder) {
  const auto here = std::filesystem::current_path();
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tavrin-scn-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "sub");
  for (const char* f : {"bridge", "no-such-scenario", "mine.ini"}) {
    std::ofstream(dir / f) << "[bridge:main]\n";
  }
  // The current folder belongs to the whole process, so it has to be put back before other tests
  // run. Working from sub makes the "../" inputs reach the files just written.
  std::filesystem::current_path(dir / "sub");
  struct Case {
    const char* input;
    std::optional<std::filesystem::path> expect;
  } cases[] = {
      {"bridge", ScenarioDirectory() / "bridge.ini"},
      {"no-such-scenario", std::nullopt},
      {"../bridge", std::filesystem::path("../bridge")},
      {"../mine.ini", std::filesystem::path("../mine.ini")},
      {"..", std::nullopt},
      {"../sub", std::nullopt},  // a folder is not a scenario file
      {".hidden", std::nullopt},
      {"", std::nullopt},
  };
  // EXPECT lets the loop finish after a mismatch; an ASSERT would return before the folder is
  // restored and the temporary files are removed.
  for (const auto& c : cases) EXPECT_EQ(ResolveScenario(c.input), c.expect) << c.input;
  std::filesystem::current_path(here);
  std::filesystem::remove_all(dir);
}

TEST(Bridge, AnswersVersionAndHardwareQueries) {
  Host host(Scenario("bridge"));
  ASSERT_TRUE(host.Open());
  auto a = host.Send({0xA2, 0x02});
  ASSERT_EQ(a.size(), 1u);
  // Byte 3 counts the data bytes that follow: 4 here, for 1, 6, 1, 0. Bytes 1 and 2 repeat the
  // query.
  EXPECT_EQ(Bytes(a[0], 0, 8), (std::vector<uint8_t>{3, 0xA2, 0x02, 4, 1, 6, 1, 0}));
  a = host.Send({0xA2, 0x0F});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Bytes(a[0], 1, 4), (std::vector<uint8_t>{0xA2, 0x0F, 1, 8}));
}

TEST(Bridge, RelaysTransfersToTheControllerAtTheSetAddress) {
  Host host(Scenario("bridge"));
  ASSERT_TRUE(host.Open());
  // No slave chosen yet: the transfer fails on the I2C bus.
  auto a = host.Send({0xA3, 0x01, 0x03, 0x42});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0][1], 0xF0);

  host.Send({0xA1, 0x00, 0x82, 0x20, 0x10, 0x81, 0x87});
  // After 0xA3 come the number of bytes to write, the number to read and the bytes themselves:
  // write the single byte 0x42, read 3. Success repeats 0xA3 in byte 1, where a failed transfer
  // has 0xF0.
  a = host.Send({0xA3, 0x01, 0x03, 0x42});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Bytes(a[0], 1, 6), (std::vector<uint8_t>{0xA3, 0x42, 3, 3, 2, 0}));
  a = host.Send({0xA2, 0x01});
  EXPECT_EQ(a.at(0)[4], 0x82);

  a = host.Send({0xA3, 0x01, 0x0A, 0x20});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Bytes(a[0], 1, 13),
            (std::vector<uint8_t>{0xA3, 0x20, 10, 0x00, 0x10, 0x00, 0x10, 32, 24, 10, 0, 0, 0}));
  a = host.Send({0xA3, 0x01, 0x01, 0xC0});
  EXPECT_EQ(a.at(0)[4], 0x5A);
  a = host.Send({0xA3, 0x01, 0x08, 0x40});
  EXPECT_EQ(Bytes(a.at(0), 2, 6), (std::vector<uint8_t>{0x40, 8, 3, 2, 0, 1}));
  // Byte 3 is what the controller really answered: 17 of the 32 bytes asked for.
  a = host.Send({0xA3, 0x01, 0x20, 0x61});
  EXPECT_EQ(Bytes(a.at(0), 2, 7), (std::vector<uint8_t>{0x61, 17, 0x31, 0x25, 4, 0, 0}));
  // Data starts at byte 4. The five values checked above fill bytes 4 to 8, so the 11 characters
  // of the name are bytes 9 to 19.
  EXPECT_EQ(std::string(a.at(0).begin() + 9, a.at(0).begin() + 20), "TVR-DEMO-10");

  // A write is acknowledged with what was written.
  a = host.Send({0xA3, 0x02, 0x00, 0xF4, 0x51});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0][1], 0xAC);
  EXPECT_EQ(a[0][4], 0xF4);

  // Another address: nobody answers there.
  host.Send({0xA1, 0x01, 0xBA, 0x09});
  a = host.Send({0xA3, 0x01, 0x03, 0x42});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Bytes(a[0], 1, 1), (std::vector<uint8_t>{0xF0}));
  // The failure answer carries the address that was tried in byte 4.
  EXPECT_EQ(a[0][4], 0xBA);
}

// The same read is sent twice and only the address set before it differs, so the change from 0xF0
// to 0xA3 comes from the address alone.
TEST(Bridge, ControllerAtSecondAddressOnly) {
  Host host(Scenario("bridge-0xba"));
  ASSERT_TRUE(host.Open());
  host.Send({0xA1, 0x00, 0x82, 0x20, 0x10, 0x81, 0x87});
  EXPECT_EQ(host.Send({0xA3, 0x01, 0x08, 0x40}).at(0)[1], 0xF0);
  host.Send({0xA1, 0x00, 0xBA, 0x20, 0x10, 0x81, 0x87});
  EXPECT_EQ(host.Send({0xA3, 0x01, 0x08, 0x40}).at(0)[1], 0xA3);
}

TEST(Bridge, EngineerAndTestModeSwitches) {
  Host host(Scenario("bridge"));
  ASSERT_TRUE(host.Open());
  auto bridge = std::dynamic_pointer_cast<VirtualBridge>(host.scenario_->devices["main"]);
  host.Send({0xF1, 0x01});
  host.Send({0xF2, 0x01});
  // The switches are sent as reports but checked on the device object itself, which shares its
  // state with the bus.
  EXPECT_TRUE(bridge->EngineerMode());
  EXPECT_TRUE(bridge->TestMode());
  host.Send({0xF1, 0x00});
  EXPECT_FALSE(bridge->EngineerMode());
}

TEST(UsbController, AnswersDirectlyWithTheSameFraming) {
  Host host(Scenario("usb"));
  ASSERT_TRUE(host.Open());
  // No 0xA1 report goes first: unlike behind the bridge, the controller is reached without
  // choosing an address.
  auto a = host.Send({0xA3, 0x01, 0x03, 0x42});
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(Bytes(a[0], 1, 6), (std::vector<uint8_t>{0xA3, 0x42, 3, 2, 8, 2}));
  a = host.Send({0xA3, 0x01, 0x01, 0xC0});
  EXPECT_EQ(a.at(0)[4], 0x5A);
}

TEST(Faults, UnplugAtATimeIsSeenByTheReaderThen) {
  Host host(Scenario("bridge") + "\n[fault:pull]\nkind = unplug\ndevice = main\nat_ms = 250\n");
  ASSERT_TRUE(host.Open());
  host.loop_.PumpWait(249);
  EXPECT_TRUE(host.write_->StillAttached());
  // 249 ms plus this one reach the fault's 250 ms exactly, so the two checks pin the unplug to a
  // single millisecond.
  host.loop_.PumpWait(1);
  EXPECT_FALSE(host.write_->StillAttached());
  HidReadStatus end;
  host.loop_.Time().Mutate([&] { end = host.end_; });
  EXPECT_EQ(end, HidReadStatus::Disconnected);
  EXPECT_TRUE(host.bus_.Enumerate().empty());
  EXPECT_TRUE(host.Send({0xA2, 0x02}).empty());
  EXPECT_FALSE(host.sendOk_);
}

TEST(Faults, I2CErrorAndDroppedAnswer) {
  Host host(Scenario("bridge") +
            "\n[fault:nack]\nkind = i2c_error\ndevice = tp\ncount = 1\n"
            "[fault:lost]\nkind = drop_answer\ndevice = main\nat_ms = 100\n");
  ASSERT_TRUE(host.Open());
  host.Send({0xA1, 0x00, 0x82, 0x20, 0x10, 0x81, 0x87});
  EXPECT_EQ(host.Send({0xA3, 0x01, 0x03, 0x42}).at(0)[1], 0xF0);  // the one failed transfer
  EXPECT_EQ(host.Send({0xA3, 0x01, 0x03, 0x42}).at(0)[1], 0xA3);
  // The three sends above took 20 ms each, so virtual time stands at 60 ms and this moves it to
  // 160, past the 100 ms from which an answer is dropped. The earlier sends therefore kept theirs.
  host.loop_.PumpWait(100);
  EXPECT_TRUE(host.Send({0xA2, 0x02}).empty());  // the one lost answer
  EXPECT_EQ(host.Send({0xA2, 0x02}).size(), 1u);
}

// A device held up (here: the scheduler busy for 60 ms with other work) keeps the spacing of
// what it streams instead of sending what it owes in one burst, on real time where lateness
// happens. The steps' times are read a little after the scheduler reads its own, so only half
// the spacing is asserted: a burst would give none of it, and a busy machine only widens it.
TEST(SimBus, APacedRunThatStartsLateKeepsItsSpacing) {
  RealTimeSource clock;
  SimBus bus(clock);
  std::vector<int64_t> at;
  // Keeps the scheduler busy until about 60 ms. The paced steps are due at about 1, 21 and 41 ms,
  // so all three are overdue when it is free again, which is the case where a burst could happen.
  bus.ScheduleAtNs(clock.NowNs(), [] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
    while (std::chrono::steady_clock::now() < until) {
    }
  });
  constexpr int64_t kSpacingNs = 20 * kNsPerMs;
  bus.SchedulePaced(clock.NowNs() + kNsPerMs, {0, kSpacingNs, 2 * kSpacingNs},
                    [&](size_t) { clock.Mutate([&] { at.push_back(clock.NowNs()); }); });
  // ASSERT, since the checks below index three entries. The 30 s limit only bounds a run that
  // never completes.
  ASSERT_TRUE(clock.WaitUntilNs([&] { return at.size() == 3; }, clock.DeadlineAfterNs(30000)));
  EXPECT_GE(at[1] - at[0], kSpacingNs / 2);
  EXPECT_GE(at[2] - at[1], kSpacingNs / 2);
}

}  // namespace
}  // namespace tavrin::sim
