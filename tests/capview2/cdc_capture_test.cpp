// tavrin cdc capture on the in-process simulator: what it prints equals what the analysis of its
// own record prints; failures are boxes with exit status 1; mistakes in the choice exit 2.

#include <gtest/gtest.h>

#include <array>
#include <atomic>

#include <nlohmann/json.hpp>

#include "cli/cdc_command.h"
#include "tests/capview2/cdc_fixture.h"

namespace tavrin::capview2::testing {
namespace {
namespace fs = std::filesystem;

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Capture(CdcBench& bench, cli::CdcCaptureOptions o) {
  o.settings = "/nonexistent/TouchBenchPara.ini";
  o.localTime = [] {
    std::tm t{};
    t.tm_year = 126;
    t.tm_mon = 11;
    t.tm_mday = 15;
    return t;
  };
  std::ostringstream out, err;
  const int status = cli::RunCdcCapture(o, *bench.bus, bench.loop, out, err);
  return {status, out.str(), err.str()};
}

fs::path Folder(const std::string& tag) {
  const auto d = fs::temp_directory_path() / ("tavrin-cdc-capture-" + std::to_string(::getpid()) + "-" + tag);
  fs::remove_all(d);
  return d;
}

TEST(CdcCapture, WhatCapturePrintsIsWhatItsRecordAnalyzesTo) {
  struct Case {
    const char* scenario;
    int item;
    int frames;
    bool snr;
  } cases[] = {
      {"usb", 2, 250, false},          // the default choice of family 6 is item 2
      {"usb-f10-self", 2, 30, true},   // mutual and self lines in the record
      {"bridge-f4", 1, 12, false},
  };
  for (const Case& c : cases) {
    CdcBench bench(c.scenario);
    const fs::path dir = Folder(c.scenario);
    cli::CdcCaptureOptions o;
    o.frames = c.frames;
    o.snr = c.snr;
    if (std::string(c.scenario) != "usb") o.type = c.item;
    o.recordDir = dir;
    const Outcome r = Capture(bench, o);
    ASSERT_EQ(r.status, 0) << c.scenario << r.out << r.err;
    const std::string printed = r.out.substr(0, r.out.find("recorded "));
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), c.frames * (c.snr ? 2 : 1)) << c.scenario;
    cli::CdcAnalyzeOptions a;
    a.file = dir / "2026_12_15_00_00_00.csv";
    a.snr = c.snr;
    a.settings = "/nonexistent/TouchBenchPara.ini";
    std::ostringstream out, err;
    ASSERT_EQ(cli::RunCdcAnalyze(a, out, err), 0) << err.str();
    EXPECT_EQ(out.str(), printed) << c.scenario;
    fs::remove_all(dir);
  }
}

// --json: one object on standard output, each frame's statistics in it as the lines give them;
// a failure is an object too.
TEST(CdcCapture, JsonSummary) {
  {
    CdcBench bench("usb");
    cli::CdcCaptureOptions o;
    o.frames = 3;
    o.json = true;
    const Outcome r = Capture(bench, o);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["result"], "success");
    ASSERT_EQ(j["frames"].size(), 3u);
    EXPECT_EQ(j["frames"][2]["frame"], 3);
    char line[64];
    std::snprintf(line, sizeof line, "frame 1: Maximum:%.0f", j["frames"][0]["maximum"].get<double>());
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  {
    CdcBench bench("empty");
    cli::CdcCaptureOptions o;
    o.json = true;
    const Outcome r = Capture(bench, o);
    EXPECT_EQ(r.status, 3);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["result"], "failed");
    EXPECT_NE(j["message"].get<std::string>().find("Connect Device Failed"), std::string::npos) << r.out;
  }
}

// An interrupt stops the capture at the end of a frame (status 8), as the Stop button does; the
// same controller then captures again.
TEST(CdcCapture, AnInterruptStopsAtAFrame) {
  CdcBench bench("usb");
  std::atomic<bool> stop{true};
  cli::CdcCaptureOptions o;
  o.frames = 50;
  o.stop = &stop;
  Outcome r = Capture(bench, o);
  EXPECT_EQ(r.status, 8);
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
  EXPECT_NE(r.err.find("interrupted"), std::string::npos);
  stop = false;
  o.frames = 2;
  r = Capture(bench, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

// A bridge left in fast mode (an upgrade's) acknowledges writes with "written and completed"
// (0xAD): that is an acknowledgement too, not wrong data.
TEST(CdcCapture, ABridgeInFastModeStillConnects) {
  CdcBench bench("bridge-capture");
  {
    const auto devices = bench.bus->Enumerate();
    ASSERT_FALSE(devices.empty());
    auto h = bench.bus->Open(devices[0].path, HidAccess::ReadWrite);
    ASSERT_TRUE(h);
    std::array<uint8_t, 65> fast{};
    fast[0] = 3;
    fast[1] = 0xF3;
    fast[2] = 0x01;
    ASSERT_TRUE(h->Write(fast));
    bench.loop.PumpWait(20);
  }
  cli::CdcCaptureOptions o;
  o.frames = 2;
  const Outcome r = Capture(bench, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
}

TEST(CdcCapture, FailuresAreBoxesAndMistakesAreUsageErrors) {
  {
    CdcBench bench("tddi-bridge-2.4.1");
    const Outcome r = Capture(bench, {});
    EXPECT_EQ(r.status, 5);  // refused: the bridge's firmware
    EXPECT_NE(r.err.find("box: Tavrin C-TP Utility : CDC v "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(": Bridge Version is V 2.4.1.0 !!"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  {
    CdcBench bench("empty");
    const Outcome r = Capture(bench, {});
    EXPECT_EQ(r.status, 3);  // no device
    EXPECT_NE(r.err.find(": Connect Device Failed !!"), std::string::npos) << r.err;
  }
  {
    // Family 6 offers neither "Trace Loading" nor "All Node: X Driven", and has no item 9.
    for (int item : {0, 1, 9}) {
      CdcBench bench("usb");
      cli::CdcCaptureOptions o;
      o.type = item;
      const Outcome r = Capture(bench, o);
      EXPECT_EQ(r.status, 2) << item;
      EXPECT_NE(r.err.find("2 \"All Node: Y Driven\" 3 \"Pure Raw Data\""), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace tavrin::capview2::testing
