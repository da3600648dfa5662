/*
 * Connects to a controller and describes it, as text lines or as one JSON object. Connect reports
 * through a UiSink, which prints at once in text mode and only records with --json. After that the
 * controller is asked for its mode, and the answer arrives in session.Info() while the loop is
 * pumped. The record is built from that shared state before Disconnect. In JSON mode a failed
 * connection also yields an object, with the recorded lines on standard error.
 */
#include "cli/info_command.h"

#include "cli/exit_codes.h"

#include <nlohmann/json.hpp>

#include "link/commands.h"
#include "link/session.h"
#include "link/team_member.h"
#include "link/ui_sink.h"
#include "platform/paths/paths.h"
#include "settings/settings_store.h"

namespace tavrin::cli {

namespace {

constexpr int kModeAnswerMs = 500;

// Bytes are written in hexadecimal without leading zeros: 1, 0x2A, 0 give "1.2A.0". With n = 0 the
// result is empty.
std::string Dotted(const uint8_t* bytes, size_t n) {
  std::string s;
  char buf[8];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof(buf), i ? ".%X" : "%X", bytes[i]);
    s += buf;
  }
  return s;
}

// Works on a snapshot, so its device values belong to one moment. The two bridge keys exist only
// in bridge mode.
nlohmann::json Record(link::LinkSession& session) {
  const link::DeviceInfo d = session.Info().Snapshot();
  link::HidLink& l = session.Link();
  nlohmann::json j;
  j["interface"] = l.BridgeMode ? "I2C" : "USB";
  j["product"] = ToUtf8(l.ProductString);
  j["productId"] = l.ProductId;
  j["reportId"] = l.ReportId;
  if (l.BridgeMode) {
    const auto v = l.BridgeVersion();
    j["bridgeVersion"] = Dotted(v.data(), v.size());
    j["bridgeHardwareVersion"] = l.BridgeHardwareVersion();
  }
  j["protocol"] = Dotted(d.protocol.data(), d.protocol.size());
  j["firmware"] = Dotted(d.firmware.data(), d.firmware.size());
  j["resolution"] = {d.resolutionX, d.resolutionY};
  j["channels"] = {d.channelsX, d.channelsY};
  j["pitch"] = {d.pitchX, d.pitchY};
  j["maxPoints"] = d.maxPoints;
  j["screen"] = d.screen;
  j["kernelIndex"] = d.kernelIndex;
  j["chip"] = d.chipName;
  j["modelName"] = d.modelName;
  // Asked once after the connection; null when the controller did not answer the check.
  j["applicationMode"] = d.modeAnswered ? nlohmann::json(d.applicationMode) : nlohmann::json(nullptr);
  nlohmann::json keys = nlohmann::json::array();
  // Bounded by both the number of keys read and the size of the array, so a larger count cannot
  // run past its end.
  for (size_t i = 0; i < d.keysRead && i < d.keys.size(); ++i) {
    const auto& k = d.keys[i];
    keys.push_back({{"code", k.code}, {"name", k.name}, {"rect", {k.left, k.top, k.right, k.bottom}}});
  }
  j["keys"] = keys;
  return j;
}

}  // namespace

int RunInfoCommand(const InfoCommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out,
                   std::ostream& err) {
  if (const std::string why = CheckBusClock(bus, loop.Time()); !why.empty()) {
    err << "tavrin info: " << why << "\n";
    return 2;
  }
  settings::SettingsStore settings(o.settings ? *o.settings : ProgramFolder() / settings::kFileName,
                                   std::nullopt);
  settings.Load();
  link::StreamSink lines(out, err);
  link::RecordingSink quiet;  // --json: the lines are not printed
  // The two sinks have different types; the cast gives the conditional expression their common
  // base.
  link::UiSink& sink = o.json ? static_cast<link::UiSink&>(quiet) : lines;
  link::LinkSession session(bus, loop, sink, settings, link::LoadOverrideSettings(), o.team,
                            link::MainCaption(link::ProgramVersion()));
  const auto outcome = session.Connect();
  if (outcome != link::LinkSession::Outcome::Connected) {
    const int code = ExitForConnect(outcome);
    if (o.json) {
      quiet.PrintTo(err);
      // Whatever the ending, one document.
      out << nlohmann::json{{"command", "info"}, {"result", "failed"}, {"exitStatus", code}}.dump() << "\n";
    }
    return code;
  }
  // The mode is asked, not assumed: a controller behind the bridge answers from its bootloader too.
  if (const auto check = link::FindTpCommand("Get_I2C_BL_ModeCheck", true, false)) {
    // Lines still pending belong to the connection and must come out before muting starts.
    lines.Flush();
    lines.muted = true;  // the answer is shown as the mode line below
    session.Sender().SendTpCommand(*check, session.Context());
    // Running out of time is no error: modeAnswered stays false, shown as "unknown" in text and
    // null in JSON.
    loop.PumpUntil([&] { return session.Info().Locked().modeAnswered; }, kModeAnswerMs);
    lines.muted = false;
  }
  const link::DeviceInfo d = session.Info().Snapshot();
  if (!o.json) {
    out << "Mode: " << (!d.modeAnswered ? "unknown (no answer to the mode check)"
                        : d.applicationMode ? "application"
                                            : "bootloader")
        << std::endl;
  }
  nlohmann::json record = Record(session);
  session.Disconnect();
  lines.Flush();
  record["command"] = "info";
  record["result"] = "success";
  record["exitStatus"] = 0;
  // Bytes that are not valid UTF-8 are replaced; the default handler would throw.
  if (o.json) out << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  return 0;
}

}  // namespace tavrin::cli
