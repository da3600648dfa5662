// tavrin send against the in-process simulator on virtual time.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cli/info_command.h"
#include "cli/list_command.h"
#include "cli/listen_command.h"
#include "cli/monitor_command.h"
#include "cli/send_command.h"
#include "platform/fs/atomic_file.h"
#include "platform/hid/trace_bus.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"

namespace tavrin::cli {
namespace {

// One finished run as the tests compare it. The code starts at -1, a value none of the tests
// expects.
struct Outcome {
  int code = -1;
  std::string out, err;
  std::vector<std::string> trace;  // OUT lines only, without the time
};

// Runs the command against a simulator that Send builds anew each time, so two sends in one test
// share nothing but the trace path and the environment.
class SendCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("TAVRIN_OVERRIDE_INI", "/nonexistent/Tavrin.ini", 1);
    // The process id keeps the trace files of test processes running side by side apart. The
    // removal below clears a file left by an earlier process with the same id.
    tracePath_ = std::filesystem::temp_directory_path() /
                 ("tavrin-send-" + std::to_string(::getpid()) + ".trace");
    std::filesystem::remove(tracePath_);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_OVERRIDE_INI");
    std::filesystem::remove(tracePath_);
  }
  // Loads the scenario, runs the command on a traced bus and returns its exit code, both output
  // texts and the reports it sent. A scenario that doesn't load is recorded as a failure, but the
  // run goes on.
  Outcome Send(const std::string& scenario, SendCommandOptions o) {
    VirtualEventLoop loop;
    auto sim = std::make_unique<sim::SimBus>(loop.Time());
    std::string error;
    // A name, or the text of a scenario (it has line breaks).
    auto file = scenario.find('\n') == std::string::npos ? sim::ResolveScenario(scenario) : std::nullopt;
    // A name that resolves is read from its file. Anything else, including an unknown name, is
    // handed to the loader as the scenario text itself.
    const std::string text = file ? ReadWholeFile(*file).value_or("") : scenario;
    EXPECT_TRUE(sim::LoadScenario(*sim, text, &error)) << error;
    // The clock holds a reference to the loop, so the sink may not be used after the loop is gone.
    // Times in the trace are virtual milliseconds.
    auto sink = std::make_shared<TraceSink>(tracePath_.string(), [&] { return loop.MillisecondClock(); });
    auto bus = MakeTracingBus(std::move(sim), sink);
    o.settings = "/nonexistent/TouchBenchPara.ini";
    std::ostringstream out, err;
    Outcome r;
    r.code = RunSendCommand(o, *bus, loop, out, err);
    r.out = out.str();
    r.err = err.str();
    // The bus was given a share of the sink, so both are dropped before the file is read back.
    // Lines the sink might still hold can't be missed that way.
    bus.reset();
    sink.reset();
    std::istringstream trace(ReadWholeFile(tracePath_).value_or(""));
    for (std::string line; std::getline(trace, line);) {
      // The marker is five characters long with its blanks, so at + 5 lands on the first byte of
      // the report: "... OUT 03 A3 01" is kept as "03 A3 01".
      const size_t at = line.find(" OUT ");
      if (at != std::string::npos) r.trace.push_back(line.substr(at + 5));
    }
    std::filesystem::remove(tracePath_);
    return r;
  }
  std::filesystem::path tracePath_;
};

// tavrin info asks the controller's mode: a controller behind the bridge that sits in its
// bootloader is said to be there, in the text and in the JSON record.
TEST_F(SendCommand, InfoAsksTheMode) {
  const std::string bridge = ReadWholeFile(*sim::ResolveScenario("bridge")).value_or("");
  std::string inBootloader = bridge;
  // "mode = ap" is nine characters. If the scenario file ever loses that text, find gives npos and
  // replace throws std::out_of_range, so the bootloader case can't quietly run in application
  // mode.
  inBootloader.replace(inBootloader.find("mode = ap"), 9, "mode = bl");
  struct Case {
    std::string scenario;
    const char* line;
    bool json;
  } cases[] = {{bridge, "Mode: application", true}, {inBootloader, "Mode: bootloader", false}};
  for (const Case& c : cases) {
    // Both output forms are tried for each mode, with a new loop and simulator, so no state from
    // one run reaches the next.
    for (bool json : {false, true}) {
      VirtualEventLoop loop;
      auto sim = std::make_unique<sim::SimBus>(loop.Time());
      std::string error;
      ASSERT_TRUE(sim::LoadScenario(*sim, c.scenario, &error)) << error;
      InfoCommandOptions o;
      o.json = json;
      o.settings = "/nonexistent/TouchBenchPara.ini";
      std::ostringstream out, err;
      ASSERT_EQ(RunInfoCommand(o, *sim, loop, out, err), 0) << err.str();
      if (json) {
        EXPECT_NE(out.str().find(std::string("\"applicationMode\":") + (c.json ? "true" : "false")), std::string::npos)
            << out.str();
      } else {
        // The added line break makes the match run to the end of the line, so extra text after the
        // mode would fail. The decoder's own wording for the mode answer must not show up as well.
        EXPECT_NE(out.str().find(std::string(c.line) + "\n"), std::string::npos) << out.str();
        EXPECT_EQ(out.str().find("BL/AP Mode Check"), std::string::npos) << out.str();
      }
    }
  }
}

// Whether the command's own report went out (after the start-up, before the farewell).
bool Sent(const Outcome& r, const std::string& head) {
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test. Bytes after the given head are ignored.
  for (const auto& t : r.trace)
    if (t.rfind(head, 0) == 0) return true;
  return false;
}

TEST_F(SendCommand, NamedTypedAndInterfaceCommands) {
  SendCommandOptions o;
  o.team = true;
  o.item = "Get_FW_Version";
  Outcome r = Send("usb", o);
  EXPECT_EQ(r.code, 0) << r.err;
  // Decoded as the console decodes it.
  EXPECT_EQ(r.out, "[Get_FW_Version]\nFirmware Version,  2. 8. 2. 5. 0. 0. 0. 0 \n");
  EXPECT_TRUE(Sent(r, "03 A3 01 08 40 00"));

  // The same options are used again, so the name is emptied before a typed command takes its
  // place.
  o.item.clear();
  o.typed = "1,8,40";
  r = Send("usb", o);
  EXPECT_EQ(r.code, 0);
  // The typed numbers are read as hex: 40 shows up as 0x40 in the heading and as the byte 40 in
  // the report. Only the heading is compared here, not the answer below it.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "[Send TP CMD: 0x40]");
  EXPECT_TRUE(Sent(r, "03 A3 01 08 40"));

  o.typed.clear();
  o.item = "Read_Bridge_Version";
  r = Send("bridge", o);
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "[Read_Bridge_Version]\nBridge Version (Hex),  1. 6. 1. 0\n");
}

// Through a bridge the start-up selects the controller first; touch reports arriving meanwhile
// stay out of the output; an error or a missing answer is a failure.
TEST_F(SendCommand, ThroughABridgeOnlyTheAnswerAndItsOutcome) {
  // The scenario is taken as text so that a fault section can be appended. Its line breaks then
  // tell Send that it isn't a name.
  const std::string region = ReadWholeFile(*sim::ResolveScenario("bridge-region")).value_or("");
  // After the start-up (which ends before 1200 ms), before the command.
  const std::string lost = region + "\n[fault:d]\nkind = drop_answer\ndevice = main\nat_ms = 1200\ncount = 1000\n";
  // This fault sits on the controller (tp), while the one above sits on the main device. The first
  // gives an answer that reports an error, the second no answer at all.
  const std::string refused = region + "\n[fault:e]\nkind = i2c_error\ndevice = tp\nat_ms = 1200\ncount = 1000\n";
  struct Case {
    const char* why;
    std::string scenario;
    // Exit codes as these tests expect them: 0 for an answer, 1 for a missing answer or an error
    // from the device, 2 for a mistake in the options, 3 when no connection comes about.
    int code;
    const char* out;   // exactly, when given
    const char* err;   // contained
  } cases[] = {
      {"a controller behind the bridge", "bridge-region", 0,
       "[Get_FW_Version]\nFirmware Version,  1. 5. 0. 3. 0. 0. 0. 0 \n", ""},
      {"fingers on the panel meanwhile", "bridge-stroke", 0, nullptr, ""},
      {"nobody behind the bridge", "bridge-empty", 3, "", "Connection Failed !!"},
      {"the answer lost", lost, 1, "[Get_FW_Version]\n", "tavrin send: no answer from the device"},
      {"the controller refuses", refused, 1, nullptr, ""},
  };
  for (const auto& c : cases) {
    SendCommandOptions o;
    o.item = "Get_FW_Version";
    Outcome r = Send(c.scenario, o);
    EXPECT_EQ(r.code, c.code) << c.why << "\n" << r.out << r.err;
    // A null out means the text isn't compared exactly; the expected code then picks which looser
    // check applies.
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.why;
    } else if (c.code == 0) {
      // Two line breaks are the heading and one answer line, so a single touch report printed in
      // between would make it three. " P00" is how a contact line begins.
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << c.why << ": " << r.out;
      EXPECT_EQ(r.out.find(" P00"), std::string::npos) << c.why;
    } else {
      // The controller's refusal is printed with the normal output, not as an error text, and
      // still ends in exit code 1.
      EXPECT_NE(r.out.find("I2C Interface Error !!"), std::string::npos) << c.why << ": " << r.out;
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.why << ": " << r.err;
  }
}

TEST_F(SendCommand, MistakesSendNothingAndSayWhy) {
  // The text "2,1,40" has three numbers with the indexes 0 to 2, so the index 3 in its message is
  // the first one past the end.
  struct Case {
    bool team;
    const char* item;
    const char* typed;
    int code;
    const char* err;
  } cases[] = {
      {true, "", "1,8,zz", 2, "tavrin send: 'zz' is not a valid integer value\n"},
      {true, "", "2,1,40", 2, "tavrin send: List index out of bounds (3)\n"},
      {false, "", "1,8,40", 2, "tavrin send: typed commands are for team members (--team)\n"},
      {false, "Get_Core_Version", "", 2,
       "tavrin send: no command \"Get_Core_Version\" here (tavrin send --list)\n"},
      {true, "", "", 2,
       "tavrin send: give one command: a name, --typed \"<text>\" or --interface \"<text>\"\n"},
  };
  for (const auto& c : cases) {
    SendCommandOptions o;
    o.team = c.team;
    o.item = c.item;
    o.typed = c.typed;
    Outcome r = Send("usb", o);
    EXPECT_EQ(r.code, c.code) << c.typed << c.item;
    EXPECT_EQ(r.err, c.err);
    // An empty trace means that not even the start-up reports went out: the options are checked
    // before the device is spoken to.
    EXPECT_TRUE(r.trace.empty());
  }
  SendCommandOptions o;
  o.team = true;
  o.typed = "1,8,40";  // the next send works as before
  EXPECT_EQ(Send("usb", o).code, 0);
}

TEST_F(SendCommand, ListsAndAMissingDevice) {
  SendCommandOptions o;
  o.list = true;
  // Without the team option the list is compared as a whole, so a command added for everybody has
  // to be added here too. The team list is only searched for two of its names.
  EXPECT_EQ(Send("usb", o).out,
            "Get_Touch_Information\nGet_V2x_Touch_Information\nGet_Panel_Information\n"
            "Set_Enter_Sleep_Mode\nGet_FW_Version\nGet_Protocol_Version\n");
  o.team = true;
  const std::string team = Send("usb", o).out;
  EXPECT_NE(team.find("Get_Pannel_Information\n"), std::string::npos);
  EXPECT_NE(team.find("Get_Bridge_I2C_Clock\n"), std::string::npos);

  VirtualEventLoop loop;
  // Nothing is added to this bus. The command is called directly because Send would load a
  // scenario first, and so the settings path has to be set here as well.
  sim::SimBus empty(loop.Time());
  SendCommandOptions get;
  get.item = "Get_FW_Version";
  get.settings = "/nonexistent/TouchBenchPara.ini";
  std::ostringstream out, err;
  EXPECT_EQ(RunSendCommand(get, empty, loop, out, err), 3);
  EXPECT_EQ(err.str(),
            "Message: Device Connection: Device Detectd Failed!!\n\nPLZ Plug-In Tavrin Device !!\n");
}

// A two-finger stroke at 100 Hz, on virtual time: exact contact lines and an exact rate.
TEST_F(SendCommand, MonitorPrintsContactsAndTheRate) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  std::string error;
  ASSERT_TRUE(sim::LoadScenario(bus, ReadWholeFile(*sim::ResolveScenario("bridge-stroke")).value_or(""), &error))
      << error;
  MonitorCommandOptions o;
  o.seconds = 3;
  o.settings = "/nonexistent/TouchBenchPara.ini";
  std::ostringstream out, err;
  ASSERT_EQ(RunMonitorCommand(o, bus, loop, out, err), 0) << err.str();
  std::istringstream lines(out.str());
  int contacts = 0, rates = 0;
  for (std::string line; std::getline(lines, line);) {
    // The prefix is twelve characters long, which is where the number is read from; stoi skips
    // blanks in front of it.
    if (line.rfind("Report Rate:", 0) == 0) {
      ++rates;
      // 100 Hz, but each 1.6 s round of the gesture has a 0.1 s pause.
      const int rate = std::stoi(line.substr(12));
      // Three rates in three seconds make one per second. A second that holds the whole pause has
      // 0.9 s of reports, so 90; one without it has 100, and 101 leaves room for one more at the
      // edge.
      EXPECT_GE(rate, 90) << line;
      EXPECT_LE(rate, 101) << line;
    } else if (line.rfind(" P00  ,", 0) == 0) {
      ++contacts;
      // One contact takes 19 characters, so the second finger starts at column 19 of the same
      // line. A shorter line makes substr throw instead of passing unnoticed.
      EXPECT_EQ(line.substr(19, 8), " P01  , ") << line;
    }
  }
  EXPECT_EQ(rates, 3);
  // Three seconds less the pauses give about 280 lines at 100 Hz, so 250 leaves some slack.
  EXPECT_GT(contacts, 250);
  // The next two runs go on with the same bus and loop, at the virtual time the first one reached,
  // so the command has to leave the device ready to be opened again.
  o.json = true;
  o.seconds = 1;
  std::ostringstream json;
  ASSERT_EQ(RunMonitorCommand(o, bus, loop, json, err), 0);
  EXPECT_NE(json.str().find("{\"contacts\":[{\"id\":0,\"x\":"), std::string::npos) << json.str().substr(0, 200);
  EXPECT_NE(json.str().find("{\"reportRate\":"), std::string::npos);
  // With --raw too, every line is still one JSON object.
  o.raw = true;
  std::ostringstream raw;
  ASSERT_EQ(RunMonitorCommand(o, bus, loop, raw, err), 0);
  std::istringstream rawLines(raw.str());
  int objects = 0, raws = 0;
  for (std::string line; std::getline(rawLines, line);) {
    ASSERT_FALSE(line.empty());
    ASSERT_EQ(line.front(), '{') << line;
    ASSERT_EQ(line.back(), '}') << line;
    ++objects;
    // The comparison adds 1 for a raw record and 0 for another one. "raw" has to be the first key
    // of its object to be counted.
    raws += line.rfind("{\"raw\":\"", 0) == 0;
  }
  EXPECT_GT(raws, 50);
  EXPECT_GT(objects, raws);  // and the rate
}

TEST_F(SendCommand, MonitorSaysWhenTheDeviceGoesAway) {
  VirtualEventLoop loop;
  sim::SimBus bus(loop.Time());
  std::string error;
  const std::string text = ReadWholeFile(*sim::ResolveScenario("bridge-stroke")).value_or("") +
                           "\n[fault:u]\nkind = unplug\ndevice = main\nat_ms = 2500\n";
  ASSERT_TRUE(sim::LoadScenario(bus, text, &error)) << error;
  MonitorCommandOptions o;
  o.seconds = 10;
  o.settings = "/nonexistent/TouchBenchPara.ini";
  std::ostringstream out, err;
  EXPECT_EQ(RunMonitorCommand(o, bus, loop, out, err), 1);
  EXPECT_EQ(err.str(), "tavrin monitor: the device went away (unplugged or reset)\n");
  EXPECT_NE(out.str().find(" P00  ,"), std::string::npos) << "it did stream before";
  // The unplugging comes at 2500 ms and the run was asked to last ten seconds, so a clock below
  // 5000 shows that the loss ended it and not the time limit.
  EXPECT_LT(loop.MillisecondClock(), 5000);
}

// What a same-user sender writes never acts on the terminal of tavrin listen.
TEST(Listen, RecordTextIsPrintedNotObeyed) {
  // Control characters become visible escapes, and a backslash is doubled so that it can't pass
  // for one of them. C2 9B is UTF-8 for U+009B, a control character, while the check mark E2 9C 93
  // stays. The literal is split before "31m" because the hex escape would swallow the digits.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Firmware version : 1.5.0.3\r\n", "Firmware version : 1.5.0.3\\r\\n"},
      {"\x1b[2J\x1b]0;owned\x07", "\\x1B[2J\\x1B]0;owned\\x07"},
      {"tab\there", "tab\\x09here"},
      {"del\x7f", "del\\x7F"},
      {"csi \xc2\x9b" "31m", "csi \\u009B31m"},
      {"a\\b", "a\\\\b"},
      {"Grüße \xe2\x9c\x93", "Grüße \xe2\x9c\x93"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableRecordText(c.in), c.out) << c.in;
}

TEST(List, ADeviceNodeThatDoesNotOpenIsNamed) {
  EXPECT_EQ(NodeAccessProblem("sim-hid-0"), "");
  EXPECT_EQ(NodeAccessProblem("/dev/null"), "");
  EXPECT_EQ(NodeAccessProblem("/dev/hidraw-none"),
            "cannot open /dev/hidraw-none: No such file or directory");
  HidDeviceInfo gone;
  gone.path = "/dev/hidraw-none";
  std::ostringstream out;
  PrintDeviceList({gone}, out);
  // The problem gets an indented line of its own in the device list. The match stops before the
  // system's reason, which the check above compares in full.
  EXPECT_NE(out.str().find("\n   cannot open /dev/hidraw-none: "), std::string::npos);
}

}  // namespace
}  // namespace tavrin::cli
