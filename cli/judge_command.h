#pragma once
// tavrin judge: the panel judged against a limits file — a PASS/FAIL line per test with the
// failing nodes named, RESULT: PASS or FAIL, and reports (JSON, JUnit XML, a picture, the raw
// frames as record files) a production line's software can keep.

#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "capview2/judge.h"
#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

struct JudgeCommandOptions {
  std::filesystem::path limits;
  std::optional<std::filesystem::path> settings;
  std::optional<std::filesystem::path> json, junit, png, recordDir;
  bool team = false;
  const std::atomic<bool>* stop = nullptr;  // set by a signal: stop after the frame being taken
  std::function<std::tm()> localTime;
  // Draws the open test's averaged frame with the failing nodes outlined (builds with the forms);
  // without it --png is refused.
  std::function<bool(const capview2::JudgeOutcome&, const std::filesystem::path&, std::string* why)> picture;
};

inline constexpr int kJudgePass = 0, kJudgeFail = 1, kJudgeUsage = 2, kJudgeNoDevice = 3, kJudgeBadFile = 4,
                     kJudgeRefused = 5, kJudgeInterrupted = 8;

// 0 every test passed (skips allowed); 1 a test failed (or a report could not be written); 2 a
// usage error; 4 a limits file that cannot be read, or a report or record path that cannot be
// written (nothing touched the device); 3 not judged: no device, the device stopped answering, or
// frames that never arrived whole; 5 the bridge or the controller refused (an old bridge firmware,
// the I2C interface); 8 a signal stopped the run (the controller left in normal mode).
int RunJudgeCommand(const JudgeCommandOptions& options, HidBus& bus, EventLoop& loop, std::ostream& out,
                    std::ostream& err);

// The reports, for the command and its tests.
struct JudgeDevice {
  std::string product;
  int productId = 0;
  std::string firmware;  // the protocol version the controller names
  int x = 0, y = 0;
};
std::string JudgeJson(const capview2::JudgeOutcome& o, const JudgeDevice& device, const std::string& started,
                      double seconds);
std::string JudgeJunit(const capview2::JudgeOutcome& o, const JudgeDevice& device, const std::string& started,
                       double seconds);

}  // namespace tavrin::cli
