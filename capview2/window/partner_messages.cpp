// Window messages: the partner program's "TITLE" and "CLOSE", a second start's "ACTIVATE", and
// what the window tells its partner.

#include "capview2/window/tfrm_power_bar.h"

namespace tavrin::capview2 {

namespace {
// Messages a peer may have waiting at once; beyond that they are dropped (a well-behaved partner
// sends one at a time and waits for the answer).
constexpr int kMaxQueuedMessages = 64;
constexpr int kPartnerSearchMs = 2000;
constexpr int kPartnerRetryMs = 50;
}  // namespace

bool TfrmPowerBar::Listen(std::string* error) {
  std::weak_ptr<bool> alive = alive_;
  auto queued = queuedMessages_;
  listener_ = ipc::WindowListener::Start(
      caption_,
      [this, alive, queued, closing = closingForMessages_](const std::vector<uint8_t>& data) {
        // Taken: a command this window knows, while it is open, with room in the queue. Anything
        // else is answered as not taken.
        const std::string word = ipc::ParseCommand(data).word;
        if (word != "TITLE" && word != "CLOSE" && word != "ACTIVATE") return false;
        if (closing->load()) return false;
        if (queued->fetch_add(1) >= kMaxQueuedMessages) {
          --*queued;
          return false;
        }
        loop_.Post([this, alive, queued, data] {
          --*queued;
          if (auto a = alive.lock(); a && *a) HandleWindowMessage(data);
        });
        return true;
      },
      error);
  return listener_ != nullptr;
}

void TfrmPowerBar::HandleWindowMessage(const std::vector<uint8_t>& data) {
  // While the window closes, nothing more is taken.
  if (closing_) return;
  const ipc::Command c = ipc::ParseCommand(data);
  if (c.word == "TITLE") {
    partnerTitle_ = c.text;
    TellPartner("OPEN", caption_);
  } else if (c.word == "CLOSE") {
    close();
  } else if (c.word == "ACTIVATE") {
    // A second start of the program: come to the front.
    ++activations_;
    if (isMinimized()) showNormal();
    raise();
    activateWindow();
  }
}

// The partner's window is looked for every 50 ms for up to 2 s by a timer, never by a wait
// inside the message handler: a message that arrives meanwhile replaces the pending one and
// restarts the search, so a flood of messages can neither nest waits nor pile up searches.
void TfrmPowerBar::TellPartner(const std::string& command, const std::string& text) {
  if (partnerTitle_.empty()) return;
  partnerMessage_ = PartnerMessage{partnerTitle_, ipc::CommandBlock(command, text),
                                   loop_.MillisecondClock() + kPartnerSearchMs};
  if (TryPartner() || partnerTimer_) return;
  partnerTimer_ = loop_.AddTimer(kPartnerRetryMs, [this] {
    if (TryPartner() || !partnerMessage_ || loop_.MillisecondClock() >= partnerMessage_->until) {
      partnerMessage_.reset();  // sent, or not there: nobody is told
      loop_.RemoveTimer(partnerTimer_);
      partnerTimer_ = 0;
    }
  });
}

bool TfrmPowerBar::TryPartner() {
  if (!partnerMessage_ || !ipc::WindowExists(partnerMessage_->title)) return false;
  ipc::SendWindowMessage(partnerMessage_->title, partnerMessage_->block);
  partnerMessage_.reset();
  return true;
}

// Closing: the "CLOSE" block is sent at once when the partner is there, else looked for while the
// loop runs on, for at most 2 s; messages that arrive meanwhile are not taken.
void TfrmPowerBar::TellPartnerClosing() {
  closing_ = true;
  closingForMessages_->store(true);
  if (partnerTitle_.empty()) return;
  TellPartner("CLOSE", caption_);
  if (!partnerMessage_) return;
  loop_.PumpUntil([this] { return !partnerMessage_; }, kPartnerSearchMs + kPartnerRetryMs);
}

}  // namespace tavrin::capview2
