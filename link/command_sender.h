#pragma once
// Sending commands from the user-interface thread: the console's named and typed commands
// (echo line, send, " Fail!" on a refused send), request-and-wait for the start-up steps, and
// the wait while the controller is busy.

#include <atomic>
#include <string>

#include "link/commands.h"
#include "link/hid_reader.h"

namespace tavrin::link {

class CommandSender {
 public:
  CommandSender(HidLink& link, ConsumerFlags& flags) : link_(link), flags_(flags) {}

  // The console's sends. Each prints its echo line in green first; false when a report was
  // refused (" Fail!" then follows the echo in red) or, for typed text, when the text is not a
  // command (error says why; nothing is sent). A send while another runs is ignored (false).
  bool SendTpCommand(const TpCommand& item, const CommandContext& ctx);
  bool SendTypedTpCommand(const std::string& text, int stableTimeMs, std::string* error);
  bool SendInterfaceCommand(const InterfaceCommand& item);
  bool SendTypedInterfaceCommand(const std::string& text, int stableTimeMs, std::string* error);

  // Sends bytes 1.. and waits for the echo of code in input byte 2, at most 500 ms from the
  // start. Skipped (false) while LinkFault is set; a refused send or a missing echo shows
  // "Send Command Failed !!".
  // since: when the wait's 500 ms began (default: now).
  bool RequestAndWait(const std::vector<uint8_t>& bytes, int waitMs, uint8_t code,
                      int64_t since = -1);
  // Bytes 1.. into OutputReport (the others keep their values) and sent; false when refused.
  bool SendBytes(const std::vector<uint8_t>& bytes, int waitMs) { return Send(bytes, waitMs, false); }

  // Asks the controller (protocol 2.3.8 or later, when asked for) whether it is busy, up to 20
  // times, until an answer says it is not. False only when a send was refused.
  bool WaitWhileBusy(uint32_t protocolVersion, bool asked);
  // The answer to the busy check (code 0x80) sets or clears the flag (reader thread).
  void SetBusy(bool busy);
  int BusyChecksSent() const { return busyChecks_; }

  static constexpr int kAnswerWaitMs = 500;
  static constexpr int kBusyAttempts = 20;
  static constexpr int kBusyWaitMs = 50;
  static constexpr uint32_t kBusyCheckFrom = 0x020308;

 private:
  bool Send(const std::vector<uint8_t>& bytes, int waitMs, bool zeroFirst);
  bool SendSteps(const std::vector<CommandStep>& steps, const std::string& label);

  HidLink& link_;
  ConsumerFlags& flags_;
  bool sending_ = false;
  bool busy_ = false;  // guarded by the clock's lock
  int busyChecks_ = 0;
};

}  // namespace tavrin::link
