#include "cli/send_command.h"

#include "link/command_sender.h"
#include "link/hid_reader.h"
#include "link/ui_sink.h"
#include "platform/ini/numeric.h"
#include "platform/paths/paths.h"
#include "settings/settings_store.h"

namespace tavrin::cli {

namespace {

settings::SettingsValues LoadSettings(const std::optional<std::filesystem::path>& file) {
  settings::SettingsStore store(file ? *file : ProgramFolder() / settings::kFileName, std::nullopt);
  store.Load();
  return store.Values();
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

  const settings::SettingsValues values = LoadSettings(o.settings);
  link::StreamSink sink(out, err);
  link::HidLink device(bus, loop, sink, overrides);
  if (!device.OpenDevice()) {
    sink.MessageBox(link::kDeviceDetectFailed, link::kCaptionConnection, link::BoxIcon::Error);
    return 1;
  }
  device.ZeroBuffers();
  device.Connected = true;
  link::ConsumerFlags flags;
  flags.PrintAnswers = true;
  link::ReceiveSwitches switches;
  link::ReportDecoders decoders;  // answers print raw until their decoders land
  link::THidthread reader(device, flags, switches, decoders, o.team);
  reader.Start();

  link::CommandSender sender(device, flags);
  link::CommandContext ctx;
  ctx.stableTimeMs = link::StableTimeMs(values.readCmdStableTime);
  ctx.channelsX = StrictInteger(values.channelX).value_or(0);
  ctx.channelsY = StrictInteger(values.channelY).value_or(0);
  ctx.bridge = device.BridgeMode;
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
  reader.Stop();
  device.CloseDevice();
  sink.Flush();
  if (!error.empty()) err << "tavrin send: " << error << "\n";
  return ok ? 0 : 1;
}

}  // namespace tavrin::cli
