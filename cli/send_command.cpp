#include "cli/send_command.h"

#include "cli/exit_codes.h"
#include "link/command_sender.h"
#include "link/hid_reader.h"
#include "link/session.h"
#include "link/team_member.h"
#include "link/ui_sink.h"
#include "platform/ini/numeric.h"
#include "platform/paths/paths.h"
#include "settings/settings_store.h"

namespace tavrin::cli {

namespace {

// While connecting, the start-up's lines are held (shown only when the connection fails); then
// the command's own lines are printed and counted.
class SendSink final : public link::UiSink {
 public:
  SendSink(std::ostream& out, std::ostream& err) : stream_(out, err) {}
  void AppendLine(const std::string& text, link::TextColor color) override {
    if (holding) return held.AppendLine(text, color);
    stream_.AppendLine(text, color);
    Count(color);
  }
  void AppendToLastLine(const std::string& text, link::TextColor color) override {
    if (holding) return held.AppendToLastLine(text, color);
    stream_.AppendToLastLine(text, color);
    if (color == link::TextColor::Red) ++errors;
  }
  void MessageBox(const std::string& text, const std::string& caption, link::BoxIcon icon) override {
    if (holding) return held.MessageBox(text, caption, icon);
    stream_.MessageBox(text, caption, icon);
    ++errors;
  }
  void Flush() { stream_.Flush(); }

  bool holding = true;
  link::RecordingSink held;
  int answers = 0;  // lines after the echo that are not errors
  int errors = 0;   // red lines and message boxes

 private:
  void Count(link::TextColor color) {
    if (color == link::TextColor::Red) {
      ++errors;
    } else if (color != link::TextColor::Green) {  // the echo line is green
      ++answers;
    }
  }
  link::StreamSink stream_;
};

// Only the answer is shown: touch reports and touch keys that arrive meanwhile are dropped.
class AnswersOnly final : public link::ReportDecoders {
 public:
  std::optional<link::Printed> DecodeTouchKey(const link::Report&) override { return link::Printed{}; }
  std::optional<link::Printed> DecodeTpAnswer(const link::Report&) override { return link::Printed{}; }
};

// Whether the command's reports ask the device for an answer.
bool AsksForAnswer(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return false;
  if (bytes[0] == 0xA2) return true;                          // a bridge get
  return bytes[0] == 0xA3 && bytes.size() > 2 && bytes[2] > 0;  // a TP transfer that reads
}

}  // namespace

int RunSendCommand(const SendCommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out,
                   std::ostream& err) {
  const link::OverrideSettings overrides = link::LoadOverrideSettings();
  const bool resultRecord = overrides.resultWriteIntoFlash != 0;
  if (o.list) {
    for (const auto& c : link::TpCommandList(o.team, resultRecord)) out << c.name << "\n";
    if (o.team) {
      for (const auto& c : link::InterfaceCommandList()) out << c.name << "\n";
    }
    return 0;
  }
  const int given = int(!o.item.empty()) + int(!o.typed.empty()) + int(!o.interface.empty());
  if (given != 1) {
    err << "tavrin send: give one command: a name, --typed \"<text>\" or --interface \"<text>\"\n";
    return 2;
  }
  if ((!o.typed.empty() || !o.interface.empty()) && !o.team) {
    err << "tavrin send: typed commands are for team members (--team)\n";
    return 2;
  }
  std::optional<link::TpCommand> tp;
  std::optional<link::InterfaceCommand> iface;
  if (!o.item.empty()) {
    tp = link::FindTpCommand(o.item, o.team, resultRecord);
    if (!tp && o.team) iface = link::FindInterfaceCommand(o.item);
    if (!tp && !iface) {
      err << "tavrin send: no command \"" << o.item << "\" here (tavrin send --list)\n";
      return 2;
    }
  }
  // A typed command that is not one is refused before anything opens or is sent.
  const link::Typed parsed = !o.typed.empty()       ? link::ParseTypedTpCommand(o.typed)
                             : !o.interface.empty() ? link::ParseTypedInterfaceCommand(o.interface)
                                                    : link::Typed{};
  if (!parsed.error.empty()) {
    err << "tavrin send: " << parsed.error << "\n";
    return 2;
  }
  if (const std::string why = CheckBusClock(bus, loop.Time()); !why.empty()) {
    err << "tavrin send: " << why << "\n";
    return 2;
  }

  settings::SettingsStore store(o.settings ? *o.settings : ProgramFolder() / settings::kFileName, std::nullopt);
  store.Load();
  SendSink sink(out, err);
  link::LinkSession session(bus, loop, sink, store, overrides, o.team, link::MainCaption(link::ProgramVersion()));
  AnswersOnly quiet;
  session.touch = &quiet;
  // A controller command needs the controller found and set up first (behind a bridge its
  // address is set by the start-up); an interface command talks to the bridge itself.
  const bool controllerCommand = tp.has_value() || !o.typed.empty();
  const auto outcome = controllerCommand ? session.Connect() : link::LinkSession::Outcome::Connected;
  const bool connected = controllerCommand ? outcome == link::LinkSession::Outcome::Connected : session.ConnectPlain();
  if (!connected) {
    sink.held.PrintTo(err);
    return controllerCommand ? ExitForConnect(outcome) : kExitNoDevice;
  }
  link::HidLink& device = session.Link();
  session.Flags().PrintAnswers = true;
  const link::CommandContext ctx = session.Context();
  bool asks = false;
  if (tp) {
    for (const auto& step : link::PlanTpCommand(*tp, ctx).steps) asks = asks || AsksForAnswer(step.bytes);
  } else if (iface) {
    asks = AsksForAnswer(iface->bytes);
  } else {
    asks = AsksForAnswer(parsed.bytes);
  }
  sink.holding = false;
  device.SetLinkFault(false);
  link::CommandSender& sender = session.Sender();
  link::ReceiveSwitches& switches = session.Switches();
  bool ok = false;
  std::string error;
  if (tp) {
    ok = sender.SendTpCommand(*tp, ctx);
  } else if (iface) {
    const auto& list = link::InterfaceCommandList();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].name == iface->name) switches.interfaceItem = int(i) + 1;
    }
    ok = sender.SendInterfaceCommand(*iface);
  } else if (!o.typed.empty()) {
    ok = sender.SendTypedTpCommand(o.typed, ctx.stableTimeMs, &error);
  } else {
    switches.interfaceItem = -1;
    ok = sender.SendTypedInterfaceCommand(o.interface, ctx.stableTimeMs, &error);
  }
  loop.PumpWait(o.settleMs);  // the answers the reader prints
  session.Flags().PrintAnswers = false;
  sink.Flush();
  const bool fault = device.LinkFault() || sink.errors > 0;
  const bool answered = !asks || sink.answers > 0;
  sink.holding = true;  // the farewell prints nothing of the command's
  session.Disconnect();
  if (!error.empty()) err << "tavrin send: " << error << "\n";
  if (ok && !fault && !answered) err << "tavrin send: no answer from the device\n";
  return ok && !fault && answered ? 0 : 1;
}

}  // namespace tavrin::cli
