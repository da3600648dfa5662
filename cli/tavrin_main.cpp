// tavrin: the suite's command line for scripting and production lines.

#include <CLI/CLI.hpp>
#include <atomic>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <cctype>

#include <nlohmann/json.hpp>

#ifdef TAVRIN_DRAW
#include <QGuiApplication>

#include <QApplication>

#include "capview2/cdc_settings.h"
#include "charts/palette.h"
#include "cli/draw_command.h"
#include "cli/exit_codes.h"
#include "cli/judge_picture.h"
#include "platform/hid/device_lock.h"
#include "platform/paths/paths.h"
#include "platform/qtloop/c_numbers.h"
#endif
#include "cli/cdc1_command.h"
#include "cli/cdc_command.h"
#include "cli/fl_command.h"
#include "cli/hex_command.h"
#include "cli/info_command.h"
#include "cli/judge_command.h"
#include "cli/list_command.h"
#include "cli/listen_command.h"
#include "cli/monitor_command.h"
#include "cli/send_command.h"
#include "cli/upgrade_command.h"
#include "platform/clock/event_loop.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/hid_bus_factory.h"
#include "platform/process/interrupts.h"
#include "sim/replay_bus.h"
#include "sim/scenario_bus.h"

namespace {
// Stop request shared with the long-running verbs: Run hands its address to listen, cdc1, monitor,
// draw, cdc capture, cdc dump and judge as their stop pointer. Nothing here resets it, so once set
// it stays set until the process ends.
std::atomic<bool> gStop{false};
// Does nothing but set the flag, since little else may be done inside a signal handler: streams,
// locks and allocation are off limits there. The verb ends its work and prints its results in
// ordinary code once it sees the flag.
void OnStopSignal(int) { gStop = true; }
}  // namespace

namespace {
int Run(int argc, char** argv);

// Verbs whose report is their lines: with --json their standard output is kept and given as one
// document at the end, whatever the ending: the lines, and each "Name: value" line as a field.
struct LinesAsJson {
  std::string command;  // empty: not asked for
  // Lives at namespace scope because the text is filled during Run but printed by main after Run
  // has returned, when Run's locals are gone.
  std::ostringstream text;
  // The real buffer of std::cout while text stands in for it. It doubles as the switch: main
  // prints the document only when this is not null, so a run that ended before the redirection,
  // such as --help or a parse error, prints none.
  std::streambuf* saved = nullptr;
} gLinesJson;

// Turns a printed label into a camel-case key. Letters and digits are kept, any run of other
// characters is dropped and capitalises the next one, and the first kept character is lowered.
// "Report rate" gives "reportRate"; "FW version" gives "fWVersion", as only the very first letter
// is lowered. A label without letters or digits gives an empty key, which the caller skips.
std::string FieldName(const std::string& label) {
  std::string key;
  bool upper = false;
  for (char c : label) {
    // The cast is needed for bytes above 127: plain char may be negative, and the character
    // functions are undefined for negative values other than EOF.
    if (std::isalnum(static_cast<unsigned char>(c))) {
      key += key.empty() ? char(std::tolower(static_cast<unsigned char>(c)))
                         : upper ? char(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      // Separators before the first kept character do not count, so "(max) value" starts with a
      // small letter: "maxValue".
      upper = !key.empty();
    }
  }
  return key;
}

// Builds the --json document from the kept lines. It takes the final exit status, so main calls it
// after a missing device has been told apart from one in use. Fields are collected apart from the
// fixed members and merged last, which lets the fixed members win a clash.
void PrintLinesAsJson(int code) {
  // Must come before the document is written: until the saved buffer is back, anything sent to
  // std::cout lands in gLinesJson.text and never reaches the caller.
  std::cout.rdbuf(gLinesJson.saved);
  nlohmann::json j;
  j["command"] = gLinesJson.command;
  j["result"] = code == 0 ? "success" : code == tavrin::kExitInterrupted ? "interrupted" : "failed";
  j["exitStatus"] = code;
  j["lines"] = nlohmann::json::array();
  nlohmann::json fields = nlohmann::json::object();
  std::istringstream in(gLinesJson.text.str());
  for (std::string line; std::getline(in, line);) {
    j["lines"].push_back(line);
    const auto colon = line.find(": ");
    if (colon == std::string::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(line[0]))) continue;
    const std::string key = FieldName(line.substr(0, colon));
    // The first line with a given key wins; later ones with the same key remain readable in
    // "lines". The value is the text after the colon and the space, hence the 2, and is always a
    // string, numbers too.
    if (!key.empty() && key != "lines" && !fields.contains(key)) fields[key] = line.substr(colon + 2);
  }
  // A label that spells command, result or exitStatus cannot replace the member already set: a
  // line "Result: ok" stays in "lines" and adds no field.
  for (auto& [k, v] : fields.items())
    if (!j.contains(k)) j[k] = v;
  // Indent -1 writes the document on a single line. The replace handler turns bytes that are not
  // valid UTF-8 into the replacement character; with the default handler, dump would throw on them
  // and the whole report would be lost.
  std::cout << j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}
}  // namespace

// A verb that found no device because another program holds it says who, with its own status.
int main(int argc, char** argv) {
  // Run does all the work and only returns a status. The status may still change below, and the
  // JSON document is printed last so that its exitStatus equals what the process returns.
  int code = Run(argc, argv);
  if (code == tavrin::cli::kExitNoDevice) {
    // An empty answer means no other holder is known, and the no-device status stands. The message
    // goes to standard error, so it does not mix with a JSON document on standard output.
    if (const std::string inUse = tavrin::DeviceInUse(); !inUse.empty()) {
      std::cerr << "tavrin: " << inUse << "\n";
      code = tavrin::cli::kExitInUse;
    }
  }
  if (gLinesJson.saved) PrintLinesAsJson(code);
  return code;
}

namespace {
// Declares the command line, parses it once, then tests the verbs one after another and returns
// from the one chosen. The order of the tests matters: replay-check, listen, cdc analyze, cdc play
// and hex return before ChooseHidBus and so work without a usable device backend, while the verbs
// after it get the bus and, except for list, an event loop made for that bus.
int Run(int argc, char** argv) {
  tavrin::ProgramMilliseconds();  // the trace counts from here
  // Every verb's output streams a line at a time, into a pipe as onto a terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
  // Both registrations stand ahead of ChooseHidBus, so that the scenario: and replay: forms named
  // in the help are known when the bus is picked.
  tavrin::sim::RegisterScenarioBackend();
  tavrin::sim::RegisterReplayBackend();
  CLI::App app{"tavrin: Tavrin Bench on the command line"};
  // A length of time: a number of seconds, fractions allowed, never negative.
  const CLI::Validator seconds(
      [](std::string& v) -> std::string {
        // An empty result accepts the value in CLI11, any other text is the error shown. "2.5" is
        // read whole and passes; "5s" stops after one character of two and fails; "nan" fails
        // because it is not >= 0. Text that is no number makes stod throw, and the empty handler
        // lets it fall through to the message.
        try {
          size_t used = 0;
          const double d = std::stod(v, &used);
          if (used == v.size() && d >= 0 && d <= 1e6) return {};
        } catch (const std::exception&) {
        }
        return "takes a number of seconds from 0 to 1000000, not \"" + v + "\"";
      },
      "SECONDS");
  // Exactly one verb per run. The dispatch below relies on this, and so do the variables that
  // several verbs share.
  app.require_subcommand(1);
  app.set_version_flag("--version", "tavrin " TAVRIN_SUITE_VERSION " (Tavrin Bench)");
  // Set before the verbs are added because CLI11 subcommands take over the parent's footer, and
  // the fallthrough setting below, at the moment they are created.
  app.footer(std::string("\nThe device: TAVRIN_HID (hid, sim:SOCKET, scenario:NAME, replay:TRACE) or --sim SOCKET.\n\n") +
             tavrin::cli::kExitCodeTable);
  // The global options are taken after the verb too ("tavrin send --team …").
  app.fallthrough();
  std::string sim;
  app.add_option("--sim", sim, "use the tavrin-devsim serving on this socket");
  bool team = false;
  app.add_flag("--team", team, "team-member mode: every command, typed commands");

  // --json on the verbs whose report is their lines (the others build their own document).
  bool linesJson = false;
  const char* kLinesJsonHelp = "one JSON document on standard output: the lines, and each \"Name: value\" as a field";
  auto* list = app.add_subcommand("list", "list every HID device the backend sees");
  // Separate from linesJson: list prints an array of devices instead of the document built from
  // kept lines, so its output must not be redirected.
  bool listJson = false;
  list->add_flag("--json", listJson, "one JSON array of the devices");

  tavrin::cli::Cdc1CommandOptions cdc1Options;
  std::string cdc1Settings;
  auto* cdc1 = app.add_subcommand("cdc1", "TouchBench's CapView without its window: poll trace lines or all-node frames");
  cdc1->add_option("--method", cdc1Options.method, "trace, x-driven or y-driven (default trace)");
  cdc1->add_option("--type", cdc1Options.type, "cdc or cdc-bg (default cdc)");
  cdc1->add_option("--format", cdc1Options.format, "normal, 8bits or 11bits (default normal)");
  cdc1->add_option("--frames", cdc1Options.frames, "trace cycles or frames to take (default 1)");
  cdc1->add_option("--settings", cdc1Settings, "TouchBenchPara.ini to take the settings from");

  std::string replayTrace;
  auto* replayCheck = app.add_subcommand(
      "replay-check", "run a trace's own requests against its replay (TAVRIN_HID=replay:) and say whether it holds");
  replayCheck->add_option("trace", replayTrace, "a TAVRIN_TRACE file")->required();

  tavrin::cli::HexCommandOptions hexOptions;
  // Kept as text and converted in the hex branch, where it is read in base 16 with or without a 0x
  // prefix. Left empty, hexOptions.dataFlashStart is not touched.
  std::string dataFlashStart;
  auto* hex = app.add_subcommand("hex", "load an Intel HEX firmware file and print its sums");
  hex->add_option("file", hexOptions.file, "the .hex file")->required();
  hex->add_flag("--program", hexOptions.program,
                "load as before programming: split into application and data-flash regions");
  hex->add_option("--data-flash-start", dataFlashStart,
                  "data-flash start address (hexadecimal) before the file is read");
  hex->add_flag("--firmlift", hexOptions.firmlift, "use FirmLift's reader");

  tavrin::cli::SendCommandOptions sendOptions;
  // One string serves send, info, monitor, draw, cdc analyze and the upgrade verbs, which works
  // because only one verb runs. Each branch copies it into its own options only when it is not
  // empty, so an option left out stays unset there. The cdc1, cdc capture, cdc dump and judge
  // verbs have strings of their own.
  std::string settingsFile;
  auto* send = app.add_subcommand("send", "send a controller (TP) or interface command");
  send->add_option("item", sendOptions.item, "the command's name (tavrin send --list)");
  send->add_option("--typed", sendOptions.typed,
                   "a typed TP command: write length, read length, command bytes (hex)");
  send->add_option("--interface", sendOptions.interface, "a typed interface command (hex bytes)");
  send->add_flag("--list", sendOptions.list, "the command names of this mode");
  send->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");

  tavrin::cli::InfoCommandOptions infoOptions;
  auto* info = app.add_subcommand("info", "connect as TouchBench does and print the device's information");
  info->add_flag("--json", infoOptions.json, "the device-information record as one JSON object");
  info->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");

  tavrin::cli::MonitorCommandOptions monitorOptions;
  // Not bound to monitorOptions directly: the monitor branch weighs it against hexFlag to settle a
  // single hex setting.
  bool decimal = false;
  auto* monitor = app.add_subcommand("monitor", "connect, then print incoming reports and the report rate");
  monitor->add_option("--seconds", monitorOptions.seconds, "stop after this long (default: Ctrl-C)")
      ->check(seconds);
  monitor->add_flag("--raw", monitorOptions.raw, "every report raw");
  monitor->add_flag("--changed", monitorOptions.changed, "only reports that change the contacts");
  bool hexFlag = false;
  monitor->add_flag("--hex", hexFlag, "raw bytes in hexadecimal (the default)");
  monitor->add_flag("--dec", decimal, "raw bytes in decimal");
  monitor->add_flag("--json", monitorOptions.json, "one JSON object per report");
  monitor->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");

#ifdef TAVRIN_DRAW
  tavrin::cli::DrawCommandOptions drawOptions;
  auto* draw = app.add_subcommand("draw", "connect as Draw does, draw the touches, write the canvas as a PNG");
  draw->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");
  draw->add_option("--style", drawOptions.style, "line, ball or regression (default: the settings' style)");
  draw->add_option("--seconds", drawOptions.seconds, "how long to draw, fractions allowed (default 3)")
      ->check(seconds);
  draw->add_option("--out", drawOptions.out, "the PNG to write")->required();
#endif

  tavrin::cli::FlOptions flOptions;
  // The defaults are hexadecimal text, not numbers, so they take the same conversion and range
  // check as typed addresses; "82" means 0x82, which is 130.
  std::string flAddress1 = "82", flAddress2 = "BA";
  auto* flSearch = app.add_subcommand("fl-search", "FirmLift's device search: every touch device and its state");
  auto* flProgram = app.add_subcommand("fl-program", "program one device of the search with FirmLift's procedures");
  flProgram->add_option("hex", flOptions.hexFile, "the .hex file")->required();
  for (auto* c : {flSearch, flProgram}) c->add_flag("--json", flOptions.json, "the result as JSON on standard output");
  flProgram->add_option("--index", flOptions.index, "the device's number in fl-search (default 0)");
  for (auto* c : {flSearch, flProgram}) {
    c->add_option("--address1", flAddress1, "first I2C address behind the bridge, hexadecimal (82)");
    c->add_option("--address2", flAddress2, "second I2C address, hexadecimal (BA)");
  }

  tavrin::cli::ListenOptions listenOptions;
  auto* listen = app.add_subcommand("listen", "print the records an upgrade program sends to a program");
  listen->add_option("--as", listenOptions.as, "the program's name the sender looks for (touchbench)")->required();
  listen->add_option("--seconds", listenOptions.seconds, "stop after this long (default: Ctrl-C)");

  tavrin::cli::UpgradeCommandOptions upgradeOptions;
  auto* upgrade = app.add_subcommand("upgrade", "the FW Upgrade form's actions: program a controller behind the bridge, read its bootloader version");
  // Makes a bare "tavrin upgrade" a usage error. The dispatch depends on it, since it takes the
  // version read as the action whenever neither online nor program was given.
  upgrade->require_subcommand(1);
  auto* online = upgrade->add_subcommand("online", "load a .hex file and program it (Online-Programming)");
  online->add_option("file", upgradeOptions.file, "the .hex file")->required();
  online->add_option("--length", upgradeOptions.length, "packet length: 32 (default), 16, 8 or 4");
  auto* blversion = upgrade->add_subcommand("blversion", "read the bootloader's version (Read Bootloader Version)");
  auto* program = upgrade->add_subcommand("program", "load a .hex file and hand the upgrade to FirmLift (Programming)");
  program->add_option("file", upgradeOptions.file, "the .hex file")->required();
  program->add_option("--firmlift", upgradeOptions.firmlift, "the FirmLift to run (default: the one beside tavrin)");
  // The three actions bind to the same variables; only one of them can be given in a run, so they
  // do not overwrite each other.
  for (auto* c : {online, blversion, program}) {
    c->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");
    c->add_flag("--show-hex", upgradeOptions.showHex, "team-member mode: decoded answers and the data written");
    c->add_flag("--json", upgradeOptions.json, "a summary object on standard output, the lines on standard error");
  }

  auto* cdc = app.add_subcommand("cdc", "capacitance records: replay through the analysis, play");
  cdc->require_subcommand(1);
  tavrin::cli::CdcAnalyzeOptions analyzeOptions;
  auto* analyze = cdc->add_subcommand("analyze", "replay a record's frames through the live analysis");
  analyze->add_option("record", analyzeOptions.file, "the record (.csv)")->required();
  analyze->add_option("--option", analyzeOptions.option,
                      "Option Function: none, max, min, delta or signal (default none)");
  analyze->add_flag("--snr", analyzeOptions.snr, "print the SNR line after each frame");
  analyze->add_flag("--bridge-capture", analyzeOptions.bridgeCapture,
                    "the record came from the bridge's capture over I2C (kernel-7/8 records are known)");
  std::string recordDir;
  analyze->add_option("--record-dir", recordDir, "record every frame into this folder");
  analyze->add_option("--settings", settingsFile, "TouchBenchPara.ini to take the settings from");
  tavrin::cli::CdcPlayOptions playOptions;
  tavrin::cli::CdcCaptureOptions captureOptions;
  auto* capture = cdc->add_subcommand("capture", "connect, take frames through the live analysis, disconnect");
  std::string captureType, captureFormat, captureCdcType;
  // The option pointers are kept because they tell, after parsing, whether the option was given at
  // all. The capture branch uses that to leave the setting unset, which is how the program's own
  // choice stays in force.
  auto* typeOpt = capture->add_option("--type", captureType,
                                      "\"Sensing Method\" item, by number or name (default: as the program chooses)");
  auto* formatOpt = capture->add_option("--format", captureFormat, "\"Data Format\" item: 0 or normal, 1 or 8bits");
  auto* cdcTypeOpt = capture->add_option("--cdc-type", captureCdcType, "\"Data Type\" item: 0 or cdc, 1 or bg-cdc");
  capture->add_option("--option", captureOptions.option, "Option Function: none, max, min, delta or signal");
  capture->add_option("--frames", captureOptions.frames, "frames to take (10)");
  capture->add_flag("--snr", captureOptions.snr, "print the SNR line after each frame");
  capture->add_flag("--json", captureOptions.json, "a summary object (each frame's statistics) on standard output");
  std::string captureRecordDir, captureSettings;
  capture->add_option("--record-dir", captureRecordDir, "record every frame into this folder");
  capture->add_option("--settings", captureSettings, "TouchBenchPara.ini to take the settings from");
  std::string captureMapping;
  capture->add_option("--mapping", captureMapping, "a node mapping file (kernel classes 7 and 8)");
  tavrin::cli::CdcDumpOptions dumpOptions;
  auto* dump = cdc->add_subcommand("dump", "the register dump of kernel classes 7 and 8, saved as three RTF files");
  std::string dumpOut, dumpSettings;
  // Unlike capture's items, these are plain numbers with defaults, and the dump branch passes them
  // on whether or not they were typed.
  int dumpType = 2, dumpFormat = 0;
  dump->add_option("--out", dumpOut, "DIR/NAME.rtf: [Stage_1]NAME.rtf, [Stage_2]… and [Stage_3]… in DIR")->required();
  dump->add_option("--type", dumpType, "\"Sensing Method\" item of the capture set-up (0 or 2, default 2)");
  dump->add_option("--format", dumpFormat, "\"Data Format\" item (item 0's phase)");
  dump->add_flag("--single-drive", dumpOptions.singleDrive, "\"Single-Drive\" (else \"Multi-Drive\")");
  dump->add_flag("--force", dumpOptions.force, "overwrite the three files");
  dump->add_option("--settings", dumpSettings, "TouchBenchPara.ini to take the settings from");
  auto* play = cdc->add_subcommand("play", "what the player shows for a record");
  play->add_option("record", playOptions.file, "the record (.csv)")->required();
  int playFrame = 0;
  // Kept for the same reason as capture's pointers: without it, a frame number of 0 that was typed
  // could not be told from the initial 0.
  auto* frameOpt = play->add_option("--frame", playFrame, "print the title of frame K (1..N)");
  std::string from, to;
  auto* fromOpt = play->add_option("--from", from, "the From: edit");
  auto* toOpt = play->add_option("--to", to, "the To: edit");
  play->add_flag("--repeat", playOptions.repeat, "Repeat");
  play->add_option("--steps", playOptions.steps, "play and print this many timer periods");

  tavrin::cli::JudgeCommandOptions judgeOptions;
  // These verbs write line by line to std::cout and know nothing of JSON; the shared flag makes
  // Run redirect that stream. A new verb of this kind is added to the list, and the loop must stay
  // after the creation of the verbs it names. Verbs with a --json of their own must stay out of
  // it.
  for (CLI::App* verb : {cdc1, replayCheck, hex, send, listen, analyze, dump, play})
    verb->add_flag("--json", linesJson, kLinesJsonHelp);
#ifdef TAVRIN_DRAW
  draw->add_flag("--json", linesJson, kLinesJsonHelp);
#endif
  auto* judge = app.add_subcommand("judge", "judge the panel against a limits file: PASS or FAIL per test, reports");
  std::string judgeLimits, judgeSettings, judgeJson, judgeJunit, judgePng, judgeRecordDir;
  judge->add_option("--limits", judgeLimits, "the limits file (INI: [panel] [open] [noise] [short] [self] [keys])")
      ->required();
  judge->add_option("--settings", judgeSettings, "TouchBenchPara.ini to take the settings from");
  judge->add_option("--json", judgeJson, "write the report as JSON to this file");
  judge->add_option("--junit", judgeJunit, "write the report as JUnit XML to this file");
  judge->add_option("--png", judgePng, "write the open test's averaged frame, failing nodes outlined, as a PNG");
  judge->add_option("--record-dir", judgeRecordDir, "record the raw frames into this folder");
  // Replaces the footer taken over from the app, because judge gives some exit statuses meanings
  // of its own.
  judge->footer(
      "\nExit status: 0 every test passed (skips allowed), 1 a test failed, 2 usage error, 3 not judged\n"
      "(no device, the device stopped answering, frames never whole), 4 limits file or report path,\n"
      "5 refused by the bridge, 8 interrupted, 10 the device is in use by another program.");

  try {
    // Parsing writes straight into the variables and option structs bound above, so they must all
    // outlive this call, and none of their values means anything before it.
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // --help and --version end well; every other mistake in the command line is exit status 2.
    return app.exit(e) == 0 ? 0 : 2;
  }
  // Who holds a device, as another program is told: "tavrin judge".
  {
    // Follows the chosen subcommands down, adding each name, until one has no further choice:
    // "tavrin cdc capture" for a nested verb. It is set before ChooseHidBus, so the name is in
    // place before a device verb starts.
    std::string holder = "tavrin";
    for (const CLI::App* sub = &app; !sub->get_subcommands().empty();) {
      sub = sub->get_subcommands().front();
      holder += " " + sub->get_name();
    }
    tavrin::SetDeviceHolderName(holder);
    // From here on, what the verb writes to std::cout is kept for main to print. "tavrin cdc
    // analyze" loses its first seven characters and is reported as command "cdc analyze". Standard
    // error is left alone, so messages still appear at once.
    if (linesJson) {
      gLinesJson.command = holder.substr(std::string("tavrin ").size());
      gLinesJson.saved = std::cout.rdbuf(gLinesJson.text.rdbuf());
    }
  }

  // Works on the trace file alone: the sessions are checked through CheckReplay, without a bus or
  // a loop. One failing session does not end the run; the rest are still reported and the status
  // tells the sum.
  if (*replayCheck) {
    std::string text, error;
    if (tavrin::ReadRegularFile(replayTrace, &text, size_t(512) << 20) != tavrin::FileState::Read) {
      std::cerr << "tavrin: cannot read the trace " << replayTrace << "\n";
      return 1;
    }
    auto sessions = tavrin::sim::ParseTrace(text, &error);
    if (!sessions) {
      std::cerr << "tavrin: " << replayTrace << ": " << error << "\n";
      return 1;
    }
    int bad = 0;
    for (size_t i = 0; i < sessions->size(); ++i) {
      const auto& s = (*sessions)[i];
      size_t outs = 0, ins = 0;
      for (const auto& e : s.events) {
        // The comparison adds 1 or 0, so events of other kinds count in neither total.
        outs += e.kind == tavrin::sim::TraceEvent::Kind::Out;
        ins += e.kind == tavrin::sim::TraceEvent::Kind::In;
      }
      std::cout << "session " << i + 1 << " (line " << s.firstLine << "): " << s.devices.size() << " device(s), "
                << outs << " requests, " << ins << " input reports: ";
      // Finishes the line begun above and skips CheckReplay, yet counts as a failure, so the run
      // ends with status 1.
      if (s.devices.empty()) {
        std::cout << "no device lines, cannot be replayed\n";
        ++bad;
        continue;
      }
      // An empty string means the session holds; otherwise the text says what does not fit and is
      // printed indented. The indent also keeps it from becoming a field of the JSON document, as
      // a field line must start with a letter.
      const std::string problem = tavrin::sim::CheckReplay(s);
      if (problem.empty()) {
        std::cout << "replays as recorded\n";
      } else {
        std::cout << "does not replay\n  " << problem << "\n";
        ++bad;
      }
    }
    if (sessions->empty()) std::cout << "no session in " << replayTrace << "\n";
    // A trace without sessions fails too, although bad is 0: success needs at least one session
    // and no bad one.
    return bad == 0 && !sessions->empty() ? 0 : 1;
  }
  // Needs no HID device, hence its place ahead of ChooseHidBus. The handlers are installed per
  // verb, not for the whole program, so verbs without a stop pointer keep the system's usual
  // reaction to Ctrl-C.
  if (*listen) {
    listenOptions.stop = &gStop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    return tavrin::cli::RunListen(listenOptions, std::cout, std::cerr);
  }
  // Takes just the two verbs that work on a record file, analyze and play. capture and dump also
  // sit under cdc but talk to a controller, so they are passed on to the branches after
  // ChooseHidBus.
  if (*cdc && !*capture && !*dump) {
    if (*analyze) {
      if (!recordDir.empty()) analyzeOptions.recordDir = recordDir;
      if (!settingsFile.empty()) analyzeOptions.settings = settingsFile;
      return tavrin::cli::RunCdcAnalyze(analyzeOptions, std::cout, std::cerr);
    }
    // The three play settings are set only when their options were typed.
    if (*frameOpt) playOptions.frame = playFrame;
    if (*fromOpt) playOptions.from = from;
    if (*toOpt) playOptions.to = to;
    return tavrin::cli::RunCdcPlay(playOptions, std::cout, std::cerr);
  }

  if (*hex) {
    if (!dataFlashStart.empty()) {
      try {
        size_t used = 0;
        unsigned long v = std::stoul(dataFlashStart, &used, 16);
        // Refuses trailing characters ("12G" is read as 12 with one character left over) and
        // values above 24 bits. The throw joins these cases with stoul's own exceptions, so they
        // share one message and status 2. The check comes before the narrowing to 32 bits, which
        // could otherwise cut a large value down to one that looks valid.
        if (used != dataFlashStart.size() || v > 0xFFFFFF) throw std::out_of_range("");
        hexOptions.dataFlashStart = uint32_t(v);
      } catch (const std::exception&) {
        std::cerr << "tavrin hex: --data-flash-start takes a hexadecimal address up to FFFFFF\n";
        return 2;
      }
    }
    return tavrin::cli::RunHexCommand(hexOptions, std::cout, std::cerr);
  }

  std::optional<std::string> simSocket;
  // An empty --sim counts as not given, and the bus is then chosen without a socket.
  if (!sim.empty()) simSocket = sim;
  // The device verbs below share this bus. It stays in scope until Run returns, and each loop made
  // for it is declared later and therefore destroyed first. A bus that cannot be chosen is treated
  // as a mistake in the command line, status 2.
  auto choice = tavrin::ChooseHidBus(simSocket);
  if (!choice.bus) {
    std::cerr << "tavrin: " << choice.error << "\n";
    return 2;
  }
  if (*list) {
    const auto devices = choice.bus->Enumerate();
    // No devices alone is a valid answer and still prints a list, with status 0. It fails only
    // when the backend also reports a problem, which means the empty list says nothing about what
    // is connected.
    if (devices.empty() && !choice.bus->Problem().empty()) {
      std::cerr << "tavrin list: " << choice.bus->Problem() << "\n";
      return 1;
    }
    if (listJson) {
      tavrin::cli::PrintDeviceListJson(devices, std::cout);
    } else {
      tavrin::cli::PrintDeviceList(devices, std::cout);
    }
  }
  if (*flSearch || *flProgram) {
    // Converts both addresses in one pass, each pair joining the text with the byte it fills. used
    // doubles as the failure mark: the handler sets it to 0. "BA" gives 0xBA; "8G" is refused
    // because one character is left over, "1BA" because it exceeds one byte.
    for (auto [text, out] : {std::pair{&flAddress1, &flOptions.address1}, std::pair{&flAddress2, &flOptions.address2}}) {
      size_t used = 0;
      unsigned long v = 0;
      try {
        v = std::stoul(*text, &used, 16);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != text->size() || v > 0xFF) {
        std::cerr << "tavrin: an I2C address is one hexadecimal byte, not \"" << *text << "\"\n";
        return 2;
      }
      *out = uint8_t(v);
    }
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    // fl-program is handed no stop flag; it uses the interrupts module, set up before any
    // programming starts. fl-search only looks for devices and gets neither.
    if (*flProgram) tavrin::interrupts::Install("tavrin");
    // With --json the lines go to standard error.
    flOptions.terminal = ::isatty(flOptions.json ? STDERR_FILENO : STDOUT_FILENO) == 1;
    if (*flSearch) return tavrin::cli::RunFlSearch(flOptions, *choice.bus, *loop, std::cout, std::cerr);
    return tavrin::cli::RunFlProgram(flOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
  if (*cdc1) {
    if (!cdc1Settings.empty()) cdc1Options.settings = cdc1Settings;
    // Ctrl-C stops at the end of the frame, as the Stop button does.
    cdc1Options.stop = &gStop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunCdc1Command(cdc1Options, *choice.bus, *loop, std::cout, std::cerr);
  }
  if (*info) {
    infoOptions.team = team;
    if (!settingsFile.empty()) infoOptions.settings = settingsFile;
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunInfoCommand(infoOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
  if (*monitor) {
    monitorOptions.team = team;
    // Hexadecimal wins unless --dec stands alone: no flag gives hex, --dec gives decimal, and
    // --hex with --dec gives hex.
    monitorOptions.hex = hexFlag || !decimal;
    if (!settingsFile.empty()) monitorOptions.settings = settingsFile;
    monitorOptions.stop = &gStop;
    // Installed before the loop is made, so a signal that arrives during the set-up is already
    // recorded in gStop when the command starts.
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunMonitorCommand(monitorOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
#ifdef TAVRIN_DRAW
  if (*draw) {
    drawOptions.team = team;
    if (!settingsFile.empty()) drawOptions.settings = settingsFile;
    drawOptions.stop = &gStop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    // The canvas draws text, which needs the toolkit; no window is shown.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt is told of one argument, the program's name, and so does not try to read tavrin's own
    // options. QGuiApplication keeps a reference to this variable, which is why it is a named
    // local declared before the application object.
    int qtArgc = 1;
    QGuiApplication qt(qtArgc, argv);
    // Has to follow the application object: on Unix, Qt's constructor adopts the system's locale,
    // which can change the decimal point the C number functions use.
    tavrin::KeepPlainNumbers();
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunDrawCommand(drawOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
#endif
  if (*capture) {
    // A number is the item's position, anything else its name.
    const auto item = [](const std::string& v, std::optional<int>* number, std::optional<std::string>* name) {
      // At most three digits count as a number, which also keeps stoi far from overflow: "1" is
      // position 1, "8bits" is a name because of its letters, and "1234" is passed on as a name.
      // An empty value is a name too.
      if (!v.empty() && v.size() < 4 && v.find_first_not_of("0123456789") == std::string::npos) {
        *number = std::stoi(v);
      } else {
        *name = v;
      }
    };
    // Each call sets either the number or the name and leaves the other unset. Without the option,
    // both stay unset.
    if (*typeOpt) item(captureType, &captureOptions.type, &captureOptions.typeName);
    if (*formatOpt) item(captureFormat, &captureOptions.format, &captureOptions.formatName);
    if (*cdcTypeOpt) item(captureCdcType, &captureOptions.cdcType, &captureOptions.cdcTypeName);
    if (!captureRecordDir.empty()) captureOptions.recordDir = captureRecordDir;
    if (!captureSettings.empty()) captureOptions.settings = captureSettings;
    if (!captureMapping.empty()) captureOptions.mapping = captureMapping;
    captureOptions.team = team;
    // Ctrl-C stops at the next frame, as the Stop button does, and leaves the controller in
    // normal mode.
    captureOptions.stop = &gStop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunCdcCapture(captureOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
  if (*dump) {
    dumpOptions.out = dumpOut;
    dumpOptions.type = dumpType;
    dumpOptions.format = dumpFormat;
    if (!dumpSettings.empty()) dumpOptions.settings = dumpSettings;
    // Ctrl-C stops after the register being read; the controller is put back in normal mode.
    dumpOptions.stop = &gStop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunCdcDump(dumpOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
  if (*judge) {
    // The paths are parsed into plain strings and copied only when not empty, so a report that was
    // not asked for stays unset in judgeOptions. The limits file is copied without a test because
    // the parser requires it.
    judgeOptions.limits = judgeLimits;
    judgeOptions.team = team;
    if (!judgeSettings.empty()) judgeOptions.settings = judgeSettings;
    if (!judgeJson.empty()) judgeOptions.json = judgeJson;
    if (!judgeJunit.empty()) judgeOptions.junit = judgeJunit;
    if (!judgePng.empty()) judgeOptions.png = judgePng;
    if (!judgeRecordDir.empty()) judgeOptions.recordDir = judgeRecordDir;
    // Ctrl-C stops after the frame being taken; the controller is put back in normal mode.
    judgeOptions.stop = &gStop;
    std::signal(SIGINT, OnStopSignal);
    std::signal(SIGTERM, OnStopSignal);
    std::signal(SIGHUP, OnStopSignal);  // a closed terminal ends the run as Ctrl-C does, with reports
    auto loop = tavrin::MakeLoopFor(*choice.bus);
#ifdef TAVRIN_DRAW
    // The picture is drawn on the viewer's colour grid, a widget: off screen.
    std::optional<QApplication> qt;
    int qtArgc = 1;
    // The toolkit is started only when a picture was asked for, so a judge run without --png needs
    // no Qt platform at all.
    if (judgeOptions.png) {
      if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
      qt.emplace(qtArgc, argv);
      tavrin::KeepPlainNumbers();
      const auto colours = tavrin::capview2::LoadCdcSettings(
          judgeOptions.settings ? *judgeOptions.settings : tavrin::ProgramFolder() / "TouchBenchPara.ini");
      // The colours are captured by value because the function outlives this block: it is stored
      // in judgeOptions and called from RunJudgeCommand, when the local settings are gone. Passing
      // it as a function leaves the judging code free of widgets.
      judgeOptions.picture = [colours](const tavrin::capview2::JudgeOutcome& o, const std::filesystem::path& path,
                                       std::string* why) {
        return tavrin::cli::WriteJudgePicture(o, tavrin::charts::FromColorRef(colours.startColor),
                                              tavrin::charts::FromColorRef(colours.endColor), path, why);
      };
    }
#endif
    return tavrin::cli::RunJudgeCommand(judgeOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
  if (*upgrade) {
    upgradeOptions.team = team;
    using Action = tavrin::cli::UpgradeCommandOptions::Action;
    // Online and program are tested by name; what remains is blversion, since the parser demands
    // one of the three.
    upgradeOptions.action = *online ? Action::Online : *program ? Action::Program : Action::BootloaderVersion;
    if (!settingsFile.empty()) upgradeOptions.settings = settingsFile;
    // As with fl-program, an upgrade uses the interrupts module instead of gStop, and it is set up
    // before the command touches the controller.
    tavrin::interrupts::Install("tavrin");
    // FirmLift, started for "upgrade program", reaches the same simulator.
    if (!sim.empty()) ::setenv("TAVRIN_HID", ("sim:" + sim).c_str(), 1);
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunUpgradeCommand(upgradeOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
  // No stop flag and no handlers here. The branch lies after ChooseHidBus, so even --list, which
  // only names commands, ends with status 2 when no bus can be chosen.
  if (*send) {
    sendOptions.team = team;
    if (!settingsFile.empty()) sendOptions.settings = settingsFile;
    auto loop = tavrin::MakeLoopFor(*choice.bus);
    return tavrin::cli::RunSendCommand(sendOptions, *choice.bus, *loop, std::cout, std::cerr);
  }
  // Reached by list after it has printed its devices; the other verbs return from their own
  // branches.
  return 0;
}
}  // namespace
