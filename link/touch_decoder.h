#pragma once
// Touch reports in every layout (bridge raw, USB, protocols 1, 2 and 3 through answers) turned
// into one state: 40 contact slots with the previous report beside them, key states, the scroll
// bar and the firmware-mode byte; the console lines for contacts and keys; the report counter.
// Runs on the reader thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "link/device_info.h"
#include "link/hid_reader.h"

namespace tavrin::link {

inline constexpr size_t kSlots = 40;

struct Contact {
  uint8_t down = 0;
  uint8_t reserved = 0;
  uint8_t id = 0;
  int32_t x = 0, y = 0;
};

struct TouchState {
  std::array<Contact, kSlots> current{}, previous{};
  uint8_t touchCount = 0, previousTouchCount = 0;
  std::array<uint8_t, kMaxKeys> keys{}, previousKeys{};
  uint8_t keysDown = 0, previousKeysDown = 0;
  bool barTouched = false, barPresent = false;
  int32_t barValue = 0;
  bool previousBarTouched = false, previousBarPresent = false;
  int32_t previousBarValue = 0;
  uint8_t firmwareMode = 0;
  bool keyHit = false;
};

// Where the drawing canvas gets the state (under the decoder's lock, on the reader thread).
class TouchCanvas {
 public:
  virtual ~TouchCanvas() = default;
  virtual void Draw(const TouchState& state, const DeviceInfo& device) = 0;
};

class TouchDecoder final : public ReportDecoders {
 public:
  TouchDecoder(HidLink& link, DeviceInfoStore& info, ConsumerFlags& flags,
               ReceiveSwitches& switches, bool teamMember);

  // ReportDecoders.
  bool DecodeTouch(const Report& r, bool bridgeLayout) override;
  Printed PrintTouch() override;
  void DrawTouch() override;
  std::optional<Printed> DecodeTouchKey(const Report& r) override;
  std::optional<Printed> DecodeTpAnswer(const Report& r) override;

  // At connect: every slot up, id = slot, counters 0.
  void Reset();
  // Reports since the last call (the report-rate tick); the counter starts again at 0.
  uint32_t TakeReportCount() { return reports_.exchange(0); }
  // A copy of the state.
  TouchState State();

  // "Inverse X" / "Inverse Y" of the canvas settings.
  std::atomic<bool> inverseX{false}, inverseY{false};
  TouchCanvas* canvas = nullptr;
  // One JSON object per contact report instead of the console lines (tavrin monitor --json).
  std::atomic<bool> json{false};

 private:
  void Refresh();
  void StartReport(bool answer, int protocolMajor);
  void Store(size_t slot, uint8_t down, uint8_t id, int32_t x, int32_t y, bool& changed);
  bool Bridge(const Report& r);
  bool Usb(const Report& r);
  bool Protocol1(const Report& r);
  bool Protocol2(const Report& r);
  bool Protocol2Keys(const Report& r, Printed& printed);
  bool Protocol3(const Report& r);
  bool KeyReport(uint8_t key, bool down);
  Printed Contacts();
  std::string Keys();
  std::string Bar();
  std::string Json();
  Printed PrintAnswerTouch(bool changed);

  HidLink& link_;
  DeviceInfoStore& info_;
  ConsumerFlags& flags_;
  ReceiveSwitches& switches_;
  const bool teamMember_;
  std::mutex mutex_;  // the canvas draws from this state
  TouchState s_;
  DeviceInfo device_;  // a copy, taken again when the record changes
  uint64_t deviceVersion_ = ~uint64_t(0);
  int maxPoints_ = 0;
  std::atomic<uint32_t> reports_{0};
};

// "Report Rate:%3d", or "Bridge Sample Rate:%3d" for a team member on a polling bridge
// without the canvas.
std::string ReportRateText(uint32_t count, bool teamMember, bool drawing, bool bridge,
                           bool pollingSampling);

}  // namespace tavrin::link
