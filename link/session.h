#pragma once
// One connection as the programs run it: the link, its reader, the answer decoder, the
// start-up sequence and the connect and disconnect flows, without any window. The main window
// of TouchBench and the tavrin command drive it.

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "link/answer_decoder.h"
#include "link/command_sender.h"
#include "link/device_info.h"
#include "link/hid_reader.h"
#include "link/touch_decoder.h"
#include "settings/live_settings.h"

namespace tavrin::link {

inline constexpr const char* kConnectionFailed = "Connection Failed !!";

class LinkSession final : private ReportDecoders {
 public:
  LinkSession(HidBus& bus, EventLoop& loop, UiSink& ui, const settings::LiveSettings& settings,
              OverrideSettings overrides, bool teamMember, std::string caption);
  ~LinkSession() override;

  enum class Outcome { Connected, NoDevice, StartFailed, GateFailed };
  // The connect flow: open, reader, full start-up sequence, bridge gate. Anything short of
  // Connected ends disconnected again (slave released), with the product's message shown.
  Outcome Connect();
  // The engineer's plain connect: the device opened and the reader running, no start-up
  // sequence. False (with the detection message) when there is no device.
  bool ConnectPlain();
  // The disconnect flow: release and farewell reports while the device is there, then the
  // reader stopped and the handles closed. After a plain connect: only the reader stopped.
  void Disconnect();
  bool Connected() const { return link_.Connected.load(); }

  // The start-up sequence (full at connect; short to re-initialise the bridge) and its slave
  // search.
  bool StartLink(bool full);
  bool ProbeI2CSlave();

  HidLink& Link() { return link_; }
  ConsumerFlags& Flags() { return flags_; }
  ReceiveSwitches& Switches() { return switches_; }
  DeviceInfoStore& Info() { return info_; }
  CommandSender& Sender() { return sender_; }
  AnswerDecoder& Answers() { return answers_; }
  CommandContext Context();

  // Runs right after the device opened, before the start-up sequence prints anything (the main
  // window clears its receive window and resets its counters there).
  std::function<void()> onOpened;
  // Where the date and time of the start-up header come from (tests fix them).
  std::function<std::string()> dateTime;
  TouchDecoder& Touch() { return touch_; }
  // Touch reports, touch keys and code-0x10 answers go here (the session's touch decoder
  // unless another is set).
  ReportDecoders* touch = nullptr;
  // While CapViewActive is set, its refresh runs on the user-interface thread after every
  // report read (TouchBench's own viewer).
  ReportDecoders* capView = nullptr;
  // Whether one of the viewer's calls is on the stack (its refresh, or a start, stop or opening
  // that pumps the loop while it waits): the viewer cannot be deleted, nor the reader whose call
  // a refresh is joined, until it has returned.
  bool InCapViewCall() const { return capViewCalls_ > 0; }
  // Held by the viewer around every call of its that may pump the loop.
  class CapViewCall {
   public:
    explicit CapViewCall(LinkSession& s) : s_(s) { ++s_.capViewCalls_; }
    ~CapViewCall() { --s_.capViewCalls_; }
    CapViewCall(const CapViewCall&) = delete;
    CapViewCall& operator=(const CapViewCall&) = delete;

   private:
    LinkSession& s_;
  };
  // While BootloaderActive is set, every report other than acknowledgements and I2C errors
  // goes here (the firmware upgrade's answer handler), on the reader thread.
  std::atomic<ReportDecoders*> bootloader{nullptr};

  static constexpr int kKeyLoopLimitMs = 5000;

 private:
  // ReportDecoders: TP answers to the answer decoder, the rest to `touch`.
  bool DecodeTouch(const Report& r, bool bridgeLayout) override;
  Printed PrintTouch() override;
  void DrawTouch() override;
  std::optional<Printed> DecodeTouchKey(const Report& r) override;
  std::optional<Printed> DecodeTpAnswer(const Report& r) override;
  void Bootloader(const Report& r) override;
  void RefreshCapView() override {
    const CapViewCall call(*this);
    if (capView) capView->RefreshCapView();
  }

  bool Step(const std::vector<uint8_t>& bytes, int waitMs);
  bool Ask(const std::vector<uint8_t>& bytes, int waitMs, uint8_t code, int64_t since = -1);
  bool KeyLoop();
  void Purple(const std::string& line) { link_.Ui().AppendLine(line, TextColor::Purple); }

  HidLink link_;
  const settings::LiveSettings& settings_;
  const bool teamMember_;
  const std::string caption_;
  ConsumerFlags flags_;
  ReceiveSwitches switches_;
  DeviceInfoStore info_;
  CommandSender sender_;
  AnswerDecoder answers_;
  TouchDecoder touch_;
  std::optional<THidthread> reader_;
  bool plain_ = false;
  int capViewCalls_ = 0;  // loop thread only
};

}  // namespace tavrin::link
