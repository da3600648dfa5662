#pragma once
// Small devices and helpers for the tests of the clock and the loops.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "platform/clock/time_source.h"
#include "sim/sim_bus.h"

namespace tavrin::testing {

inline int64_t RealMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Ends the test program with a message when a test hangs, so CI reports which one instead of
// waiting for its own time limit.
class Watchdog {
 public:
  explicit Watchdog(int seconds, std::string what = "")
      : what_(what.empty() ? ::testing::UnitTest::GetInstance()->current_test_info()->name()
                           : std::move(what)),
        thread_([this, seconds] {
          std::unique_lock lock(m_);
          if (!cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: %s hung for %d s\n", what_.c_str(), seconds);
            std::fflush(stderr);
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(m_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::string what_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

// Collects clock diagnostics for the life of the object.
class DiagnosticCatcher {
 public:
  DiagnosticCatcher() {
    SetClockDiagnosticHandler([this](const std::string& text) {
      std::lock_guard lock(m_);
      texts_ += text + "\n";
    });
  }
  ~DiagnosticCatcher() { SetClockDiagnosticHandler(nullptr); }
  std::string Texts() {
    std::lock_guard lock(m_);
    return texts_;
  }

 private:
  std::mutex m_;
  std::string texts_;
};

// 4-byte reports. Byte 1 of an output report: 0x01 starts a stream of reports every
// byte 2 milliseconds (byte 3 goes in each, a counter in byte 2), 0x02 stops it; anything else
// is echoed after the device's answer delay.
class StreamDevice final : public sim::SimDevice {
 public:
  explicit StreamDevice(int answerDelayMs) : SimDevice(Info()), delayMs_(answerDelayMs) {}
  void OnOutputReport(std::span<const uint8_t> report) override {
    if (report[1] == 0x01) {
      periodMs_ = report[2] ? report[2] : 1;
      tag_ = report[3];
      Tick(++generation_);
    } else if (report[1] == 0x02) {
      ++generation_;
    } else {
      SendAnswer(std::vector<uint8_t>(report.begin(), report.end()), delayMs_);
    }
  }
  static HidDeviceInfo Info() {
    HidDeviceInfo i;
    i.inputReportLength = i.outputReportLength = 4;
    return i;
  }

 private:
  void Tick(uint64_t generation) {
    Bus()->ScheduleAfter(periodMs_, [this, generation] {
      if (generation != generation_) return;
      SendAnswer({3, 0x01, uint8_t(count_++), tag_}, 0);
      Tick(generation);
    });
  }
  int delayMs_;
  int periodMs_ = 1;
  uint8_t tag_ = 0;
  uint8_t count_ = 0;
  uint64_t generation_ = 0;  // device state: touched under the bus's device lock only
};

}  // namespace tavrin::testing
