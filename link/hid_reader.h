#pragma once
// THidthread: reads every input report of the open device on its own thread, stores it as the
// link's InputReport, and routes it by its kind byte and the consumer flags to the decoders,
// the bootloader consumer or the raw printer. Text for the receive window goes to the
// user-interface thread in batches (one hand-over per pass of the loop, however many reports
// arrive), so a 1 kHz stream costs the window one repaint per pass, not one per report.

#include <atomic>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "link/hid_link.h"
#include "platform/hid/hid_reader_thread.h"

namespace tavrin::link {

// Switches of the console the reader looks at (set on the user-interface thread).
struct ReceiveSwitches {
  std::atomic<bool> visible{true};       // the receive window group is shown
  std::atomic<bool> rawData{false};      // "Raw Data"
  std::atomic<bool> printChange{false};  // "Print Changed Data"
  std::atomic<bool> hex{true};           // "Hex"
  std::atomic<int> interfaceItem{0};     // chosen interface command (0 blank, -1 typed text)
  std::atomic<int> maxPoints{10};        // contacts a touch report carries (raw print length)
};

// Who gets the reports; set by the feature buttons and the console.
struct ConsumerFlags {
  std::atomic<bool> PrintAnswers{false};
  std::atomic<bool> PrintNextAnswerRaw{false};
  std::atomic<bool> DrawingActive{false};
  std::atomic<bool> CapViewActive{false};
  std::atomic<bool> BootloaderActive{false};
  std::atomic<bool> CloseRequested{false};
  // The bridge's slave search: 0 and 1 while it runs (I2C errors are not reported then), 2 when
  // done.
  std::atomic<int> ProbeState{2};
};

// A line a decoder made, with its colour.
struct Printed {
  std::string text;
  TextColor color = TextColor::Purple;
  bool bold = false;  // released contacts of a team member
};

// The decoders other parts own. Each runs on the reader thread. A decoder that returns nullopt
// leaves the report to the raw printer.
class ReportDecoders {
 public:
  virtual ~ReportDecoders() = default;
  // Touch reports; bridgeLayout: kinds 0 and 3 through the bridge, else a controller on USB.
  // Returns whether the contacts changed.
  virtual bool DecodeTouch(const Report&, bool /*bridgeLayout*/) { return false; }
  virtual Printed PrintTouch() { return {}; }
  virtual void DrawTouch() {}
  virtual std::optional<Printed> DecodeTouchKey(const Report&) { return std::nullopt; }
  virtual std::optional<Printed> DecodeTpAnswer(const Report&) { return std::nullopt; }
  virtual void Bootloader(const Report&) {}
  // On the user-interface thread, once per pass while CapView v1 runs.
  virtual void RefreshCapView() {}
};

class THidthread {
 public:
  THidthread(HidLink& link, ConsumerFlags& flags, ReceiveSwitches& switches,
             ReportDecoders& decoders, bool teamMember);
  ~THidthread();
  THidthread(const THidthread&) = delete;
  THidthread& operator=(const THidthread&) = delete;

  // Takes the link's read handle and starts reading. False when there is none.
  bool Start();
  // Stops: cancels the blocked read, joins with a pumping join, closes the read handle.
  // Lines still on their way reach the window.
  void Stop();
  bool Running() const { return reader_ != nullptr; }
  // Reports read since Start.
  uint64_t ReportsRead() const { return reports_.load(); }
  // True once the reader has seen the device vanish (it then waits to be stopped). A clock
  // change: a PumpUntil may wait for it.
  bool DeviceVanished() const { return vanished_.load(); }

  // Upper bound of lines waiting for the window; beyond it the oldest are dropped (counted).
  static constexpr size_t kMaxQueuedLines = 20000;

 private:
  struct Pending {
    std::string text;
    TextColor color = TextColor::Black;
    bool bold = false;
  };
  struct Lines;
  void Execute(HidHandle& handle, ParticipantThread& self);
  // One read and its dispatch; false when the reader is to end.
  bool ReadAndDispatch(HidHandle& handle, ParticipantThread& self, Pending& pending);
  static bool IsAnswer(const Report& r);
  void DecodeReport(const Report& r, Pending& pending);
  void Hand(Pending& pending);

  HidLink& link_;
  ConsumerFlags& flags_;
  ReceiveSwitches& switches_;
  ReportDecoders& decoders_;
  const bool teamMember_;
  std::shared_ptr<Lines> lines_;
  std::unique_ptr<HidReaderThread> reader_;
  std::atomic<uint64_t> reports_{0};
  std::atomic<bool> vanished_{false};
};

inline constexpr const char* kI2CErrorLine = "I2C Interface Error !!";

}  // namespace tavrin::link
