/*
 * Turns raw answer reports into stored version data and readable text, and passes loading progress
 * to the upgrade form. Answers stores what the link and later answers need, then filters and
 * formats the rest into lines for a posted task. That task reaches the form through ViewGuard,
 * taking its mutex and checking the view pointer before each batch. FormLoadObserver has no such
 * gate and calls the view directly, so it belongs on the thread that owns the form.
 */
#pragma once
// What the files of the upgrade core share: the report codes, the text helpers, the answer handler
// on the reader thread and the HEX reader's view on the form. Only the core's own files include it.

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "firmware/hex/hex_loader.h"
#include "firmware/hex/hex_texts.h"
#include "link/commands.h"
#include "upgrade/fw_upgrade.h"
#include "upgrade/texts.h"

namespace tavrin::upgrade {

namespace detail {

constexpr uint8_t kAck = 0xAC;
constexpr uint8_t kAckCompleted = 0xAD;
constexpr uint8_t kTransfer = 0xA3;
constexpr uint8_t kBridgeGet = 0xA2;
constexpr uint8_t kI2CError = 0xF0;
constexpr size_t kCounterByte = 37;

// Text beyond 159 characters is cut, because snprintf keeps one byte of the buffer for the
// terminator. Arguments go through C varargs, so pass a std::string as c_str().
template <typename... Args>
inline std::string Format(const char* format, Args... args) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, args...);
  return buf;
}

inline std::string StatusText(uint8_t status) {
  // The top bit is dropped before the lookup: 0x83 becomes 3 and gives kBlApEnd. Values without a
  // case, such as 4, give kBlMode.
  switch (status & 0x7F) {
    case 0: return text::kBlOk;
    case 1: return text::kBlDataFlashEnd;
    case 2: return text::kBlDataFlashSum;
    case 3: return text::kBlApEnd;
    case 5: return text::kBlApSum;
    default: return text::kBlMode;
  }
}

// Most significant byte first: 0x01, 0xF0, 0x00 gives 0x01F000.
inline uint32_t Address24(uint8_t a, uint8_t b, uint8_t c) { return uint32_t(a) << 16 | uint32_t(b) << 8 | c; }

}  // namespace detail

using link::TextColor;
using namespace detail;

// Posted tasks share ownership, so the mutex outlives the form. A null view tells them to do
// nothing.
struct FwUpgrade::ViewGuard {
  explicit ViewGuard(UpgradeView* v) : view(v) {}
  std::mutex mutex;
  UpgradeView* view;
};

// The answer handler on the reader thread: the bridge version, and in team-member mode with
// "Show Hex" the decoded answers as lines of the data-buffer view (handed to the loop thread).
class FwUpgrade::Answers final : public link::ReportDecoders {
 public:
  Answers(link::HidLink& link, std::shared_ptr<ViewGuard> guard, std::atomic<bool>& showHex, bool teamMember)
      : link_(link), guard_(std::move(guard)), showHex_(showHex), team_(teamMember) {}
  void Bootloader(const link::Report& r) override {
    // An error report must stop here, or its bytes would be taken for a version or a payload.
    if (r[1] == kI2CError) return;
    const uint8_t code = r[2];
    if (r[1] == kBridgeGet) {
      if (code == 0x02) link_.SetBridgeVersion({r[4], r[5], r[6], r[7]});
      if (code == 0x0F) link_.SetBridgeHardwareVersion(r[4]);
      return;
    }
    // Stored ahead of the display filter, so the class stays current with the hex view off. An
    // unknown pair keeps the previous class.
    if (code == 0x61) {
      if (auto k = KernelClass(r[4], r[5])) kernelClass_ = *k;
    }
    if (!team_ || !showHex_) return;
    std::vector<std::string> lines;
    switch (code) {
      case 0x40:
        lines.push_back("Firmware Version (Hex)," + Format("%2X.%2X.%2X.%2X", r[4], r[5], r[6], r[7]));
        break;
      case 0x42:
        lines.push_back("Tavrin Protocol Version (Hex)," + Format("%2X.%2X ", r[4], r[5]));
        break;
      case 0x61: {
        std::string line = Format("MCU Kernel Version (Hex), %2X.%2X -->", r[4], r[5]) + KernelClassName(kernelClass_);
        if (r[6] != 0xFF) line += Format(" DataFlash Start Address: 0x%06X", Address24(r[6], r[7], r[8]));
        lines.push_back(line);
        break;
      }
      case 0xC0:
        lines.push_back(r[4] == 0x5A ? text::kApMode : r[4] == 0x55 ? StatusText(r[5]) : text::kModeError);
        break;
      case 0xCD:
        break;
      default: {
        lines.push_back(Format("Read Command, 0x%2x", code));
        std::string data;
        // The length byte can claim up to 255, so it is capped at what follows the four header
        // bytes.
        const size_t n = std::min<size_t>(r[3], link::kReportSize - 4);
        for (size_t i = 0; i < n; ++i) data += Format(",%2x ", r[4 + i]);
        lines.push_back(data);
      }
    }
    if (lines.empty()) return;
    // Captures the guard and the lines but not this, so the task can run after the handler is
    // gone.
    link_.Loop().Post([guard = guard_, lines = std::move(lines)] {
      std::lock_guard lock(guard->mutex);
      if (!guard->view) return;
      for (const auto& l : lines) guard->view->DataLine(l, TextColor::Black);
    });
  }

 private:
  link::HidLink& link_;
  std::shared_ptr<ViewGuard> guard_;
  // A reference, so switching the setting takes effect from the next report.
  std::atomic<bool>& showHex_;
  const bool team_;
  std::atomic<int> kernelClass_{0};
};

// The HEX reader's reports, shown on the form.
class FormLoadObserver final : public hex::LoadObserver {
 public:
  FormLoadObserver(UpgradeView& view, EventLoop& loop, bool& stageHasResult)
      : view_(view), loop_(loop), stageHasResult_(stageHasResult) {}
  // A new memo line opens a stage without a result; MemoAppend supplies the result and sets the
  // flag again.
  void MemoLine(const std::string& t) override {
    view_.MemoLine(t, TextColor::Black);
    stageHasResult_ = false;
  }
  void MemoAppend(const std::string& t) override {
    view_.MemoAppend(t, TextColor::Blue);
    stageHasResult_ = true;
  }
  void GaugeRange(int max) override { view_.GaugeRange(0, max); }
  void GaugePosition(int p) override { view_.GaugePosition(p); }
  void DumpLine(const std::string& l) override { view_.DataLine(l, TextColor::Black); }
  void Pause(int ms) override { loop_.PumpWait(ms); }
  void Error(const std::string& message) override {
    view_.Box(message, hex::text::kCaption, link::BoxIcon::Error);
  }

 private:
  UpgradeView& view_;
  EventLoop& loop_;
  bool& stageHasResult_;
};

}  // namespace tavrin::upgrade
