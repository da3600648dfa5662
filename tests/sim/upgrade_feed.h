#pragma once
// Feeding the simulator the report sequences of the upgrade procedures, from the host's side,
// on virtual time: a scenario on its own bus, one open interface, reports written with their
// pauses, answers drained after every step.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/clock/time_source.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/maker_ids.h"
#include "sim/devices.h"
#include "sim/scenario.h"
#include "tests/platform/clock_fixtures.h"
#include "tests/sim/test_image.h"

namespace tavrin::sim::testing {

using Report = std::vector<uint8_t>;

inline std::string ScenarioText(const std::string& name) {
  auto path = ResolveScenario(name);
  EXPECT_TRUE(path) << name;
  return path ? ReadWholeFile(*path).value_or("") : "";
}

class Feeder {
 public:
  explicit Feeder(const std::string& scenarioText) : dog_(120), self_(clock_, "host"), bus_(clock_) {
    std::string error;
    scenario_ = LoadScenario(bus_, scenarioText, &error);
    EXPECT_TRUE(scenario_) << error;
  }
  ~Feeder() {
    write_.reset();
    read_.reset();
  }

  // Opens the interface that is at enumeration position `index` now.
  bool Open(size_t index = 0) {
    write_.reset();
    read_.reset();
    auto list = bus_.Enumerate();
    if (index >= list.size()) return false;
    info_ = list[index];
    write_ = bus_.Open(info_.path, HidAccess::Write);
    read_ = bus_.Open(info_.path, HidAccess::Read);
    return write_ && read_;
  }
  const HidDeviceInfo& Info() const { return info_; }

  void Pause(int ms) {
    const int64_t until = clock_.NowMs() + std::max(ms, 0);
    clock_.WaitUntil([] { return false; }, until);
  }

  // Writes report bytes 1.. (report ID first unless raw), then waits pauseMs. Answers that
  // arrived are collected. counter: report bytes 37–38; romAddress: bytes 62–63.
  bool Write(const Report& bytes, int pauseMs, int counter = -1, int romAddress = -1, bool raw = false) {
    Report r(info_.outputReportLength, 0);
    size_t at = 0;
    if (!raw) r[at++] = uint8_t(reportId_);
    else r[at++] = 0;
    for (uint8_t b : bytes) {
      if (at < r.size()) r[at++] = b;
    }
    if (counter >= 0) {
      r[37] = uint8_t(counter >> 8);
      r[38] = uint8_t(counter);
    }
    if (romAddress >= 0) {
      r[62] = uint8_t(romAddress >> 8);
      r[63] = uint8_t(romAddress);
    }
    last_ = r;
    answersBefore_ = answers_.size();
    const bool ok = write_ && write_->Write(r);
    if (!ok) ++refusedWrites_;
    Pause(pauseMs);
    Drain();
    return ok;
  }
  // A controller command through interface 0xA3: write length, read length, the bytes.
  bool Tp(const Report& command, size_t readLength, int pauseMs, int counter = -1, int rom = -1) {
    Report r{0xA3, uint8_t(command.size()), uint8_t(readLength)};
    r.insert(r.end(), command.begin(), command.end());
    return Write(r, pauseMs, counter, rom);
  }
  // A read command and its answer's data (empty when none came).
  Report Read(uint8_t code, size_t length, int pauseMs = 16) {
    const size_t before = answers_.size();
    Tp({code}, length, pauseMs);
    for (size_t i = before; i < answers_.size(); ++i) {
      const Report& a = answers_[i];
      if (a[1] == 0xA3 && a[2] == code) return Report(a.begin() + 4, a.begin() + 4 + std::min<size_t>(a[3], 60));
    }
    return {};
  }

  void Drain() {
    if (!read_) return;
    for (;;) {
      Report buf(65);
      size_t got = 0;
      if (read_->Read(buf, 0, &got) != HidReadStatus::Ok) return;
      buf.resize(65);
      if (buf[1] == 0xF0) {
        ++i2cErrors_;
        if (firstErrorStep_ < 0) firstErrorStep_ = step_;
      }
      answers_.push_back(buf);
    }
  }
  // Waits (1 ms at a time, at most maxMs) until an answer of one of these kinds (byte 1) has
  // come since the last write, as a program awaits an acknowledgement.
  bool AwaitAnswer(int maxMs, std::initializer_list<uint8_t> kinds = {0xAC, 0xAD, 0xF0}) {
    for (int waited = 0;; ++waited) {
      for (size_t i = answersBefore_; i < answers_.size(); ++i)
        if (std::find(kinds.begin(), kinds.end(), answers_[i][1]) != kinds.end()) return true;
      if (waited >= maxMs) return false;
      Pause(1);
      Drain();
    }
  }
  // Whether the last acknowledgement echoes report bytes 4, 5 and the counter.
  bool LastAckEchoes(uint8_t kind = 0xAC) const {
    for (auto it = answers_.rbegin(); it != answers_.rend(); ++it) {
      if ((*it)[1] != kind) continue;
      return (*it)[4] == last_[4] && (*it)[5] == last_[5] && (*it)[6] == last_[37] && (*it)[7] == last_[38];
    }
    return false;
  }

  VirtualController& Controller(const std::string& name = "tp") { return *scenario_->controllers.at(name); }
  // The flash equals the image over [from, to).
  ::testing::AssertionResult FlashMatches(const TestImage& im, uint32_t from, uint32_t to,
                                          const std::string& name = "tp") {
    const auto& flash = Controller(name).Flash();
    for (uint32_t a = from; a < to; ++a) {
      if (flash[a] != im.bytes[a]) {
        return ::testing::AssertionFailure() << "flash[0x" << std::hex << a << "] = 0x" << int(flash[a])
                                             << ", image 0x" << int(im.bytes[a]);
      }
    }
    return ::testing::AssertionSuccess();
  }

  ::tavrin::testing::Watchdog dog_;  // a hang fails the test
  VirtualTimeSource clock_;
  VirtualTimeSource::Participant self_;
  SimBus bus_;
  std::optional<LoadedScenario> scenario_;
  std::unique_ptr<HidHandle> write_, read_;
  HidDeviceInfo info_;
  int reportId_ = 3;
  Report last_;
  std::vector<Report> answers_;
  size_t answersBefore_ = 0;
  int i2cErrors_ = 0;
  int refusedWrites_ = 0;
  int step_ = 0;            // set by the feeds: the packet being sent
  int firstErrorStep_ = -1;
};

inline Report Unlock() { return {kBootloaderUnlock[0], kBootloaderUnlock[1]}; }
inline void Append24(Report* r, uint32_t v) {
  r->push_back(uint8_t(v >> 16));
  r->push_back(uint8_t(v >> 8));
  r->push_back(uint8_t(v));
}

}  // namespace tavrin::sim::testing
