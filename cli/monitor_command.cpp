/*
 * Connects to the device, then prints its report lines and a report rate each second until time
 * runs out, stop is set or the device goes away. The session writes to one switching sink, which
 * records the start-up lines and is turned to the terminal once connected. Reports and the rate
 * timer are served inside PumpWait, so the main loop only checks for an end.
 */
#include "cli/monitor_command.h"

#include <nlohmann/json.hpp>

#include "cli/exit_codes.h"

#include "link/session.h"
#include "link/team_member.h"
#include "link/ui_sink.h"
#include "platform/paths/paths.h"
#include "settings/settings_store.h"

namespace tavrin::cli {

int RunMonitorCommand(const MonitorCommandOptions& o, HidBus& bus, EventLoop& loop,
                      std::ostream& out, std::ostream& err) {
  if (const std::string why = CheckBusClock(bus, loop.Time()); !why.empty()) {
    err << "tavrin monitor: " << why << "\n";
    return 2;
  }
  settings::SettingsStore settings(o.settings ? *o.settings : ProgramFolder() / settings::kFileName,
                                   std::nullopt);
  settings.Load();
  link::StreamSink lines(out, err);
  link::RecordingSink startUp;  // the start-up lines are not what a monitor is for
  // The sink the session writes to: quiet while connecting, the terminal afterwards.
  struct Switch final : link::UiSink {
    link::UiSink* to;
    bool rawAsJson = false;  // --json --raw: each raw report line becomes {"raw": "…"}
    void AppendLine(const std::string& t, link::TextColor c) override {
      // A line that already begins with a brace is taken as JSON and passes unchanged; "01 02"
      // becomes {"raw":"01 02"}.
      if (rawAsJson && (t.empty() || t[0] != '{')) {
        to->AppendLine(nlohmann::json{{"raw", t}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), c);
        return;
      }
      to->AppendLine(t, c);
    }
    void AppendToLastLine(const std::string& t, link::TextColor c) override { to->AppendToLastLine(t, c); }
    void MessageBox(const std::string& t, const std::string& c, link::BoxIcon i) override {
      to->MessageBox(t, c, i);
    }
  } sink;
  // The target has no initial value, so it must be set before the session can write to the sink.
  sink.to = &startUp;
  link::LinkSession session(bus, loop, sink, settings, link::LoadOverrideSettings(), o.team,
                            link::MainCaption(link::ProgramVersion()));
  if (const auto c = session.Connect(); c != link::LinkSession::Outcome::Connected) {
    startUp.PrintTo(err);
    return ExitForConnect(c);
  }
  sink.to = &lines;
  sink.rawAsJson = o.json && o.raw;
  session.Switches().rawData = o.raw;
  session.Switches().printChange = o.changed;
  session.Switches().hex = o.hex;
  session.Touch().json = o.json;
  session.Flags().PrintAnswers = true;
  // Throws away the reports counted during start-up, so the first rate line covers only the time
  // from here.
  session.Touch().TakeReportCount();
  const bool polling = settings.Current().sampleRate > 0;
  const TimerId rate = loop.AddTimer(1000, [&] {
    const uint32_t n = session.Touch().TakeReportCount();
    if (o.json) {
      lines.AppendLine("{\"reportRate\":" + std::to_string(n) + "}", link::TextColor::Black);
    } else {
      lines.AppendLine(link::ReportRateText(n, o.team, false, session.Link().BridgeMode, polling),
                       link::TextColor::Black);
    }
  });
  // The cap of 1e9 seconds keeps the product at 1e12 ms, well inside int64_t, however large the
  // option is.
  const int64_t end = loop.MillisecondClock() + int64_t(std::min(o.seconds, 1e9) * 1000.0);
  bool gone = false;
  while ((o.seconds <= 0 || loop.MillisecondClock() < end) && !(o.stop && o.stop->load())) {
    if (!session.Link().DeviceStillAttached()) {
      gone = true;
      break;
    }
    // Waiting at most 100 ms at a time lets the loop notice a stop or a missing device soon; near
    // the end the wait shrinks to the time left.
    loop.PumpWait(o.seconds > 0 ? int(std::min<int64_t>(100, end - loop.MillisecondClock())) : 100);
  }
  // The timer goes first, so no rate line can appear during the disconnect.
  loop.RemoveTimer(rate);
  session.Flags().PrintAnswers = false;
  session.Disconnect();
  lines.Flush();
  if (gone) {
    err << "tavrin monitor: the device went away (unplugged or reset)\n";
    return 1;
  }
  return 0;
}

}  // namespace tavrin::cli
