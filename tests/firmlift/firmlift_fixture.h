/*
 * Builds a complete simulated upgrade setup from scenario text and checks what an upgrade sent and
 * what it left in flash. Env loads the scenario into a simulated bus and hands the context a
 * recording wrapper around it, so writes made through that bus are logged on their way to the
 * simulator. Bus, recorder and context share one virtual loop, which makes the pauses exact and
 * repeatable. A search has to fill the context's entries before a transport can be built;
 * RunBridge does both and then programs. PacketGaps and Paced judge the log afterwards, while
 * FlashHolds looks at the controller directly. An I2C adapter works on the inner bus, so its
 * traffic is not in the log.
 */
#pragma once
// FirmLift's core against the simulator on virtual time: a scenario on its own bus, every output
// report recorded with the virtual time it was written at, the context, and the helpers the
// flow tests share.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "firmlift/procedures.h"
#include "firmlift/search.h"
#include "firmlift/silent_run.h"
#include "platform/clock/event_loop.h"
#include "sim/sim_adapter.h"
#include "tests/sim/upgrade_feed.h"

namespace tavrin::firmlift::testing {

using sim::testing::MakeImage;
using sim::testing::ScenarioText;
using sim::testing::TestImage;
using sim::testing::ToHex;

// Every output report with the virtual time it was written at.
struct Sent {
  // Virtual milliseconds, read just before the report is passed on.
  int64_t at;
  std::vector<uint8_t> report;
};

// Forwards everything to the inner bus and only adds the log. It owns neither the bus nor the
// clock, and its handles refer back to it, so it must outlive them.
class RecordingBus final : public HidBus {
 public:
  RecordingBus(HidBus& inner, TimeSource& time) : inner_(inner), time_(time) {}
  std::vector<HidDeviceInfo> Enumerate() override { return inner_.Enumerate(); }
  std::unique_ptr<HidHandle> Open(const std::string& path, HidAccess access) override {
    auto h = inner_.Open(path, access);
    // A failed open stays null for the caller; a wrapper around it would crash on first use.
    if (!h) return nullptr;
    return std::make_unique<Handle>(std::move(h), *this);
  }
  TimeSource* Clock() override { return inner_.Clock(); }
  // One log for all handles, in the order written. Nothing clears it, so a second run in the same
  // Env adds to the first.
  std::vector<Sent> sent;

 private:
  class Handle final : public HidHandle {
   public:
    Handle(std::unique_ptr<HidHandle> inner, RecordingBus& bus) : inner_(std::move(inner)), bus_(bus) {}
    bool Write(std::span<const uint8_t> report) override {
      // Logged before the inner write, so a report the simulator refuses is in the log too. The
      // bytes are copied because the span belongs to the caller.
      bus_.sent.push_back({bus_.time_.NowMs(), {report.begin(), report.end()}});
      return inner_->Write(report);
    }
    HidReadStatus Read(std::span<uint8_t> buf, int timeoutMs, size_t* got) override {
      return inner_->Read(buf, timeoutMs, got);
    }
    bool StillAttached() override { return inner_->StillAttached(); }
    void Cancel() override { inner_->Cancel(); }
    const HidDeviceInfo& Info() const override { return inner_->Info(); }

   private:
    std::unique_ptr<HidHandle> inner_;
    RecordingBus& bus_;
  };
  HidBus& inner_;
  TimeSource& time_;
};

class Lines final : public UpgradeSink {
 public:
  void Progress(int percent) override { progress.push_back(percent); }
  void Line(const std::string& text) override { lines.push_back(text); }
  void Finished(bool ok) override { finished = ok ? 1 : 0; }
  std::vector<int> progress;
  std::vector<std::string> lines;
  // Stays -1 until the procedure reports its end, which tells a run that never reported from one
  // that failed (0).
  int finished = -1;
  bool Has(const std::string& prefix) const {
    for (auto& l : lines)
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }
};

// Members are built in declaration order and destroyed in reverse: the loop comes before the bus
// and recorder that use its clock, and the context goes first.
struct Env {
  explicit Env(const std::string& text, OverrideValues values = {})
      : dog(120), bus(loop.Clock()), recorder(bus, loop.Clock()) {
    std::string error;
    scenario = sim::LoadScenario(bus, text, &error);
    EXPECT_TRUE(scenario) << error;
    if (scenario && !scenario->adapter.empty())
      adapter = std::make_shared<sim::SimI2cAdapter>(bus, scenario->adapter);
    // Built last, because the adapter is known only once the scenario is loaded. The adapter stays
    // null when the scenario names none.
    context.emplace(recorder, loop, values, adapter);
  }
  // Needs a loaded scenario; a name the scenario does not define throws instead of returning a
  // wrong controller.
  sim::VirtualController& Controller(const std::string& name = "tp") { return *scenario->controllers.at(name); }
  int Search() { return SearchDevices(*context); }
  // Searches every 500 ms until the entry at `index` has `kind` (a re-enumeration).
  bool SearchUntil(size_t index, int kind) {
    // Up to 21 searches with 500 ms after each miss, so about 10.5 s of virtual time besides what
    // the searches take.
    for (int i = 0; i < 21; ++i) {
      // The count is tested first, so an entry that is not there yet is never read.
      if (Search() > int(index) && context->entries[index].kind == kind) return true;
      loop.PumpWait(500);
    }
    return false;
  }

  ::tavrin::testing::Watchdog dog;  // a hang fails the test
  VirtualEventLoop loop;
  sim::SimBus bus;
  RecordingBus recorder;
  std::optional<sim::LoadedScenario> scenario;
  std::shared_ptr<sim::SimI2cAdapter> adapter;
  std::optional<UpgradeContext> context;
};

// Goes through the hex text and the real parser instead of filling the image directly. Any message
// from the parser fails the test.
inline hex::FirmLiftImage Load(const TestImage& made) {
  struct Fail : hex::MessageSink {
    void Message(const std::string& m) override { ADD_FAILURE() << m; }
  } sink;
  hex::FirmLiftImage image;
  EXPECT_TRUE(hex::ParseFirmLiftHex(ToHex(made), image, sink, hex::MessageTarget::Console));
  return image;
}

// The flash holds the image's data records, and 0xFF over [padFrom, padTo).
inline ::testing::AssertionResult FlashHolds(sim::VirtualController& c, const hex::FirmLiftImage& image,
                                      uint32_t padFrom = 0, uint32_t padTo = 0) {
  const auto& flash = c.Flash();
  for (const auto& r : image.records) {
    if (r.type != 0) continue;
    for (uint32_t a = r.address; a < r.address + r.count; ++a)
      if (flash[a] != image.data[a])
        return ::testing::AssertionFailure() << "flash at " << a << " is " << int(flash[a]) << ", image " << int(image.data[a]);
  }
  // The default bounds are both 0, an empty range, so callers that pass none get no padding check.
  for (uint32_t a = padFrom; a < padTo; ++a)
    if (flash[a] != 0xFF) return ::testing::AssertionFailure() << "pad at " << a << " is " << int(flash[a]);
  return ::testing::AssertionSuccess();
}

// Data packets (C3 through 0xA3) in the order sent, with the gap to the next write.
struct PacketGap {
  int64_t gapToNextWrite;
};
// The gap runs to the next write of any kind, not to the next packet. The last write has no
// successor and yields no gap. Raw reports carry no command byte to test, so there everything
// under report ID 0 counts except the two openings A5 F1 and AA 55.
inline std::vector<PacketGap> PacketGaps(const std::vector<Sent>& sent, bool raw = false) {
  std::vector<PacketGap> out;
  for (size_t i = 0; i + 1 < sent.size(); ++i) {
    const auto& r = sent[i].report;
    const bool packet = raw ? (r[0] == 0x00 && !(r[1] == 0xA5 && r[2] == 0xF1) && !(r[1] == 0xAA && r[2] == 0x55))
                            : (r.size() > 4 && r[1] == 0xA3 && r[3] == 0x00 && r[4] == 0xC3);
    if (packet) out.push_back({sent[i + 1].at - sent[i].at});
  }
  return out;
}

// Every packet waits at least `shortest`; `longWaits` of them wait `longest`.
inline ::testing::AssertionResult Paced(const std::vector<PacketGap>& gaps, int64_t shortest, int64_t longest, int longWaits) {
  // Without this, a log in which no packet was recognised could pass when no long waits are
  // expected.
  if (gaps.empty()) return ::testing::AssertionFailure() << "no packets";
  int n = 0;
  for (const auto& g : gaps) {
    if (g.gapToNextWrite < shortest) return ::testing::AssertionFailure() << "a packet waited " << g.gapToNextWrite << " ms";
    // Counts gaps of `longest` or more, so extra time does no harm. With limits 6 and 50, gaps of
    // 6, 7 and 52 ms make one long wait.
    if (g.gapToNextWrite >= longest) ++n;
  }
  if (n != longWaits) return ::testing::AssertionFailure() << n << " long waits, not " << longWaits;
  return ::testing::AssertionSuccess();
}

struct BridgeRun {
  bool ok = false;
  Lines sink;
};

// Search, switch into the bootloader, program with the procedure the protocol asks for.
inline BridgeRun RunBridge(Env& env, const hex::FirmLiftImage& image) {
  BridgeRun run;
  EXPECT_EQ(env.Search(), 1);
  // A copy, which the switch may update through the pointer; the protocol number is read from it
  // only afterwards. A controller already in its bootloader skips the switch.
  DeviceEntry e = env.context->entries.at(0);
  Transport t(*env.context, e);
  if (e.kind == kBridgeApplication) {
    EXPECT_TRUE(SwitchToBootloaderBridge(t, &e));
  }
  const int p = e.ProtocolNumber();
  // Below 0x104 is legacy. From 0x107 up to 0x9FF it is ROM, provided both kernel bytes reach
  // their minimum. The rest, such as 0x105, is programmed by regions.
  if (p < 0x104) run.ok = ProgramLegacyBridge(t, image, run.sink);
  else if (p >= 0x107 && p < 0xA00 && e.kernel[0] >= 16 && e.kernel[1] >= 37) run.ok = ProgramRom(t, image, run.sink);
  else run.ok = ProgramRegionsBridge(t, image, run.sink);
  return run;
}


// Keeps the text of kind 1 reports as status lines; for other kinds only the number of reports is
// kept.
class Captured final : public SilentOutput {
 public:
  void Print(const std::string& text) override { console += text; }
  void Report(uint32_t kind, const std::string& text) override {
    if (kind == 1) status.push_back(text);
    else ++progress;
  }
  std::string console;
  std::vector<std::string> status;
  int progress = 0;
};

struct Silent {
  int code;
  Captured out;
};

// hexText: the file's text instead of the image's (an empty file too).
inline Silent RunSilentOn(Env& env, const TestImage& made, uint16_t pid,
                          const std::optional<std::string>& hexText = std::nullopt) {
  // The name holds only the process ID, so runs in one process must follow one another. Each run
  // removes its file at the end.
  const auto file = std::filesystem::temp_directory_path() / ("fl-silent-" + std::to_string(::getpid()) + ".hex");
  {
    std::ofstream f(file, std::ios::binary);
    // Tests whether a text was given, not whether it is empty, so an empty file can be requested.
    // The enclosing block closes the file before the run reads it.
    f << (hexText ? *hexText : ToHex(made));
  }
  Silent s;
  s.code = RunSilent(*env.context, {file.string(), pid, "touchbench"}, s.out);
  std::filesystem::remove(file);
  return s;
}


}  // namespace tavrin::firmlift::testing
