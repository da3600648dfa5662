#pragma once
// Panel judging: the tests of a limits file run on a connected controller through the
// acquisition (the same sessions, data types, frame loops and statistics as the viewer), each
// ending PASS, FAIL (with the failing nodes or lines named) or SKIP.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "capview2/acquisition.h"
#include "capview2/cdc_session.h"
#include "capview2/judge_limits.h"

namespace tavrin::capview2 {

// A node (x and y from 1), a line (x or y) or a key that failed its limit.
struct JudgeFailure {
  int x = 0, y = 0, key = 0;  // 0: not this coordinate
  double value = 0, limit = 0;
  std::string kind;  // "low", "high", "pp", "stddev", "delta"
  std::string Place() const;  // "X5 Y7", "X5", "Y3", "K2"
};

enum class JudgeVerdict { Pass, Fail, Skip };
const char* VerdictWord(JudgeVerdict v);  // "PASS", "FAIL", "SKIP"

struct JudgeTest {
  std::string name;  // panel, open, noise, short, self, keys
  JudgeVerdict verdict = JudgeVerdict::Pass;
  std::string text;  // the line after "<VERDICT> <name>: "
  std::vector<JudgeFailure> failures;
  std::vector<std::pair<std::string, double>> figures;  // for the reports
  double seconds = 0;
};

struct JudgeOutcome {
  std::vector<JudgeTest> tests;
  bool deviceLost = false;  // the controller stopped answering (its message in `message`)
  bool interrupted = false;
  // A frame kept arriving incomplete (`message` names it): no verdict stands on such data.
  bool notJudged = false;
  std::string message;
  // The open test's averaged frame (for the picture), x × y, index (x − 1) + (y − 1)·x.
  int x = 0, y = 0;
  std::vector<double> openAverage;
  bool Passed() const;
  // Not judged at all: the device, a signal or the frames ended the run before a verdict.
  bool Unjudged() const { return deviceLost || interrupted || notJudged; }
};

struct JudgeOptions {
  const std::atomic<bool>* stop = nullptr;
  std::optional<std::filesystem::path> recordDir;  // the raw frames as record files
  std::function<std::tm()> localTime;
  std::string recordTitle;
  // Frame n of N of a test (on the loop thread).
  std::function<void(const std::string& test, int frame, int of)> progress;
  // What the run had to do on its own, such as taking a frame again (on the loop thread).
  std::function<void(const std::string& line)> notice;
};

// A frame (or a micro-short pass) that arrives incomplete is taken again this many times in
// one test before the run ends not judged.
inline constexpr int kJudgeRetakes = 3;

// The "Sensing Method" item a family's raw mutual values come from (-1: none).
int RawItemFor(const DataTypeList& list);

// Runs every test the limits name, in the order panel, open and noise (one acquisition), short,
// self, keys, in one test-mode session (entered once, left once at the end). The session is
// connected (its controller in normal mode, or still in the start-up's modes when connected
// with leaveNormal false); it is left connected, the controller in normal mode.
JudgeOutcome RunJudge(CdcSession& session, const CdcSettings& settings, const JudgeLimits& limits,
                      bool internalMode, const JudgeOptions& options);

}  // namespace tavrin::capview2
