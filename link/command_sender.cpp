/*
 * Sends commands from the user-interface thread and, where asked, waits for the controller's
 * reply. The four console methods take the sending flag, print a green echo, and go through Send,
 * which fills the link's shared OutputReport. RequestAndWait and WaitWhileBusy pump the link while
 * waiting; the busy flag they rely on is cleared from the reader thread through SetBusy.
 */
#include "link/command_sender.h"

namespace tavrin::link {

namespace {
// Marks a send as running for its whole length: a second send meanwhile is ignored.
class Running {
 public:
  // first_ is taken before the flag is set. Only the first holder clears the flag, so a refused
  // second send cannot end the first one's hold.
  explicit Running(bool& flag) : flag_(flag), first_(!flag) { flag_ = true; }
  ~Running() {
    if (first_) flag_ = false;
  }
  bool First() const { return first_; }

 private:
  bool& flag_;
  bool first_;
};
}  // namespace

// Byte 0 is the report ID, so command bytes start at 1 and those past the report's end are
// dropped. Without zeroFirst, bytes behind a short command keep what the previous send left there.
bool CommandSender::Send(const std::vector<uint8_t>& bytes, int waitMs, bool zeroFirst) {
  if (zeroFirst) std::fill(link_.OutputReport.begin() + 1, link_.OutputReport.end() - 1, 0);
  link_.OutputReport[0] = link_.ReportId;
  for (size_t i = 0; i < bytes.size() && i + 1 < kReportSize; ++i) link_.OutputReport[i + 1] = bytes[i];
  return link_.SendReport(waitMs);
}

bool CommandSender::SendSteps(const std::vector<CommandStep>& steps, const std::string& label) {
  link_.Ui().AppendLine(label, TextColor::Green);
  for (const CommandStep& s : steps) {
    // A refused step ends the sequence, since later steps may depend on it.
    if (!Send(s.bytes, s.waitMs, false)) {
      link_.Ui().AppendToLastLine(" Fail!", TextColor::Red);
      return false;
    }
  }
  return true;
}

bool CommandSender::SendTpCommand(const TpCommand& item, const CommandContext& ctx) {
  Running run(sending_);
  if (!run.First()) return false;
  const TpPlan plan = PlanTpCommand(item, ctx);
  // Set before the send, because the reader thread may receive the answer before Send returns.
  if (plan.printRaw) flags_.PrintNextAnswerRaw = true;
  if (!SendSteps(plan.steps, item.label)) return false;
  if (plan.waitWhileBusy) return WaitWhileBusy(ctx.ProtocolNumber(), true);
  return true;
}

bool CommandSender::SendTypedTpCommand(const std::string& text, int stableTimeMs,
                                       std::string* error) {
  Running run(sending_);
  if (!run.First()) return false;
  const Typed t = ParseTypedTpCommand(text);
  if (!t.error.empty()) {
    if (error) *error = t.error;
    return false;
  }
  if (t.askRaw) flags_.PrintNextAnswerRaw = true;
  link_.Ui().AppendLine(TypedTpEcho(t), TextColor::Green);
  if (!Send(t.bytes, stableTimeMs + 15, false)) {
    link_.Ui().AppendToLastLine(" Fail!", TextColor::Red);
    return false;
  }
  return true;
}

bool CommandSender::SendInterfaceCommand(const InterfaceCommand& item) {
  Running run(sending_);
  if (!run.First()) return false;
  link_.Ui().AppendLine(item.label, TextColor::Green);
  if (!Send(item.bytes, 15, true)) {
    link_.Ui().AppendToLastLine(" Fail!", TextColor::Red);
    return false;
  }
  return true;
}

bool CommandSender::SendTypedInterfaceCommand(const std::string& text, int stableTimeMs,
                                              std::string* error) {
  Running run(sending_);
  if (!run.First()) return false;
  const Typed t = ParseTypedInterfaceCommand(text);
  if (!t.error.empty()) {
    if (error) *error = t.error;
    return false;
  }
  link_.Ui().AppendLine("[Send Interface CMD:" + text + "]", TextColor::Green);
  if (!Send(t.bytes, stableTimeMs + 15, false)) {
    link_.Ui().AppendToLastLine(" Fail!", TextColor::Red);
    return false;
  }
  return true;
}

bool CommandSender::RequestAndWait(const std::vector<uint8_t>& bytes, int waitMs, uint8_t code,
                                   int64_t since) {
  // The 500 ms include the send and its own wait: if those take 100 ms, 400 remain for the echo.
  const int64_t t0 = since >= 0 ? since : link_.MillisecondClock();
  if (link_.LinkFault()) return false;
  if (!Send(bytes, waitMs, false)) {
    link_.Ui().MessageBox(kSendFailed, kCaptionHidCommand, BoxIcon::Error);
    return false;
  }
  // The fault may have appeared during the send; like the check above, this returns without a
  // message box.
  if (link_.LinkFault()) return false;
  const int left = int(std::max<int64_t>(0, t0 + kAnswerWaitMs - link_.MillisecondClock()));
  if (!link_.PumpUntil([&] { return link_.InputByteLocked(2) == code; }, left)) {
    link_.Ui().MessageBox(kSendFailed, kCaptionHidCommand, BoxIcon::Error);
    return false;
  }
  return true;
}

void CommandSender::SetBusy(bool busy) {
  link_.Loop().Time().Mutate([&] { busy_ = busy; });
}

bool CommandSender::WaitWhileBusy(uint32_t protocolVersion, bool asked) {
  busyChecks_ = 0;
  if (!asked || protocolVersion < kBusyCheckFrom) return true;
  // Set before the first check, so that a leftover false from an earlier wait cannot end this one
  // without an answer.
  SetBusy(true);
  for (int attempt = 1; attempt <= kBusyAttempts; ++attempt) {
    ++busyChecks_;
    if (!Send({cls::kTpTransfer, 0x01, 0x01, tpcode::kBusyCheck, 0x00}, kBusyWaitMs, false)) {
      return false;
    }
    if (link_.PumpUntil([&] { return !busy_; }, kBusyWaitMs)) return true;
  }
  return true;  // gives up and goes on, as the controller may simply not answer
}

}  // namespace tavrin::link
