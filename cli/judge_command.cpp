/*
 * Runs one panel through the judge and turns the outcome into result lines, an exit code and up to
 * three saved reports. RunJudgeCommand settles arguments, limits and report paths first, then
 * connects, copies the device's details, runs the tests and disconnects before it prints the
 * verdicts. Both report builders work only from the outcome, device, start time and duration they
 * are given, so JSON and JUnit describe the same run. The exit code starts from the verdicts,
 * gives way to an interrupted or lost run, and last of all a missing report can turn a pass into a
 * failure.
 */
#include "cli/judge_command.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "capview2/cdc_settings.h"
#include "capview2/data_types.h"
#include "link/override_file.h"
#include "link/team_member.h"
#include "platform/fs/atomic_file.h"
#include "platform/paths/paths.h"
#include "platform/paths/upgrade_history.h"

namespace tavrin::cli {

using namespace tavrin::capview2;

namespace {

// Encodes each 16-bit unit by its size: below 0x80 as one byte, below 0x800 as two, the rest as
// three. U+00E9 gives C3 A9: its upper bits, 3, go into 0xC0 and its low six bits, 0x29, into
// 0x80.
std::string Utf8(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out += char(c);
    } else if (c < 0x800) {
      out += char(0xC0 | (c >> 6));
      out += char(0x80 | (c & 0x3F));
    } else {
      // U+20AC splits into 2, 0x02 and 0x2C and so becomes E2 82 AC.
      out += char(0xE0 | (c >> 12));
      out += char(0x80 | ((c >> 6) & 0x3F));
      out += char(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// localtime_r fills this function's own tm, where localtime would hand back a shared static one.
// RunJudgeCommand falls back on this when its options bring no clock.
std::tm LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

// Escapes both quote marks as well as the ampersand and angle brackets, so the result fits
// attribute values and element text alike. The cast to unsigned char keeps UTF-8 bytes from 0x80
// up: where char is signed they are negative, would count as below 0x20 and would turn into
// spaces.
std::string Xml(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default:
        // Control characters have no place in XML 1.0 (tabs and line breaks aside).
        if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t') out += ' ';
        else out += c;
    }
  }
  return out;
}

const char* ResultWord(JudgeVerdict v) {
  return v == JudgeVerdict::Pass ? "pass" : v == JudgeVerdict::Fail ? "fail" : "skip";
}

// Whether a new file can be made in the folder (what writing a report beside its name needs):
// tried, since permissions alone do not tell (root, read-only mounts, /proc).
bool FolderTakesNewFile(const std::filesystem::path& folder) {
  // The process id keeps two runs at once from sharing a name, and O_EXCL makes open fail rather
  // than open a file that is already there.
  const std::string probe = (folder / (".tavrin-judge-probe-" + std::to_string(::getpid()))).string();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

// The path goes in as the first text of why, so the message still names the file if the writer
// leaves no reason of its own.
bool WriteReport(const std::filesystem::path& path, const std::string& text, const char* what, std::ostream& err) {
  std::string why = path.string();
  if (WriteFileAtomically(path, text, &why)) return true;
  err << "tavrin judge: cannot write the " << what << " " << why << "\n";
  return false;
}

}  // namespace

// An empty firmware becomes null, and message and interrupted appear only when they are set. Every
// test carries figures and failures, as {} and [] when there are none, so a reader can loop over
// them without checking.
std::string JudgeJson(const JudgeOutcome& o, const JudgeDevice& device, const std::string& started, double seconds) {
  using nlohmann::json;
  json j;
  j["device"] = {{"product", device.product},
                 {"productId", device.productId},
                 {"firmware", device.firmware.empty() ? json(nullptr) : json(device.firmware)},
                 {"channels", {device.x, device.y}}};
  // Unjudged is asked first, so a run it covers is reported as neither pass nor fail, whatever its
  // finished tests say.
  j["result"] = o.Unjudged() ? "not judged" : o.Passed() ? "pass" : "fail";
  j["started"] = started;
  j["durationSeconds"] = seconds;
  if (!o.message.empty()) j["message"] = o.message;
  if (o.interrupted) j["interrupted"] = true;
  j["tests"] = json::array();
  for (const JudgeTest& t : o.tests) {
    json test = {{"name", t.name}, {"result", ResultWord(t.verdict)}, {"text", t.text}};
    json figures = json::object();
    for (const auto& [k, v] : t.figures) figures[k] = v;
    test["figures"] = figures;
    test["failures"] = json::array();
    for (const JudgeFailure& f : t.failures) {
      json jf = {{"value", f.value}, {"limit", f.limit}, {"kind", f.kind}};
      // A key, x or y of zero is left out, so a reader must treat these three as optional.
      if (f.key) jf["key"] = f.key;
      if (f.x) jf["x"] = f.x;
      if (f.y) jf["y"] = f.y;
      test["failures"].push_back(jf);
    }
    j["tests"].push_back(test);
  }
  // The replace handler swaps invalid UTF-8 in a string for U+FFFD; the default one would throw
  // and no report would be written.
  return j.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

std::string JudgeJunit(const JudgeOutcome& o, const JudgeDevice& device, const std::string& started,
                       double seconds) {
  int failures = 0, skipped = 0;
  for (const JudgeTest& t : o.tests) {
    failures += t.verdict == JudgeVerdict::Fail;
    skipped += t.verdict == JudgeVerdict::Skip;
  }
  // The counts in the head must agree with the testcases below. An unjudged run gets one extra
  // testcase to carry its error, so four tests and an unjudged outcome give tests="5" errors="1".
  const int errors = o.Unjudged() ? 1 : 0;
  char head[512];
  std::snprintf(head, sizeof head,
                "<testsuite name=\"tavrin judge\" tests=\"%zu\" failures=\"%d\" errors=\"%d\" skipped=\"%d\" "
                "time=\"%.3f\" timestamp=\"%s\"",
                o.tests.size() + size_t(errors), failures, errors, skipped, seconds, Xml(started).c_str());
  std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += head;
  // The product name is appended here and not printed into head, so a long one cannot cut the
  // opening tag short at the buffer's end.
  x += " hostname=\"" + Xml(device.product) + "\">\n";
  x += "  <properties>\n";
  x += "    <property name=\"product\" value=\"" + Xml(device.product) + "\"/>\n";
  x += "    <property name=\"productId\" value=\"" + std::to_string(device.productId) + "\"/>\n";
  x += "    <property name=\"firmware\" value=\"" + Xml(device.firmware) + "\"/>\n";
  x += "    <property name=\"channels\" value=\"" + std::to_string(device.x) + " x " + std::to_string(device.y) + "\"/>\n";
  x += "  </properties>\n";
  for (const JudgeTest& t : o.tests) {
    char time[32];
    std::snprintf(time, sizeof time, "%.3f", t.seconds);
    x += "  <testcase classname=\"panel\" name=\"" + Xml(t.name) + "\" time=\"" + time + "\"";
    // A pass is one self-closing tag; the other verdicts leave the element open for their child
    // and close it at the end of the loop.
    if (t.verdict == JudgeVerdict::Pass) {
      x += "/>\n";
      continue;
    }
    x += ">\n";
    if (t.verdict == JudgeVerdict::Skip) {
      x += "    <skipped message=\"" + Xml(t.text) + "\"/>\n";
    } else {
      x += "    <failure message=\"" + Xml(t.text) + "\" type=\"" + Xml(t.name) + "\">";
      // One line of text per recorded failure: place, kind, value, limit. A value of 12.5 against
      // a limit of 20 ends in "12.5 limit 20". Escaping follows formatting, so it covers the whole
      // line.
      for (const JudgeFailure& f : t.failures) {
        char line[160];
        std::snprintf(line, sizeof line, "%s %s %g limit %g\n", f.Place().c_str(), f.kind.c_str(), f.value, f.limit);
        x += Xml(line);
      }
      x += "</failure>\n";
    }
    x += "  </testcase>\n";
  }
  if (errors) {
    x += "  <testcase classname=\"panel\" name=\"device\" time=\"0\">\n";
    x += "    <error message=\"" + Xml(o.interrupted ? "interrupted" : o.message) + "\"/>\n";
    x += "  </testcase>\n";
  }
  x += "</testsuite>\n";
  return x;
}

// Verdict lines and the RESULT line go to out; refusals, progress and notices go to err, so a
// program reading out sees results alone.
int RunJudgeCommand(const JudgeCommandOptions& o, HidBus& bus, EventLoop& loop, std::ostream& out,
                    std::ostream& err) {
  // Everything that can be refused is refused before the device is touched.
  if (o.png && !o.picture) {
    err << "tavrin judge: --png needs a build with the forms (it draws with Qt)\n";
    return kJudgeUsage;
  }
  std::string why;
  const auto limits = LoadJudgeLimits(o.limits, &why);
  if (!limits) {
    err << "tavrin judge: " << why << "\n";
    return kJudgeBadFile;
  }
  // This check has to wait for the limits, since only they tell whether there is an open test to
  // draw.
  if (o.png && !limits->open) {
    err << "tavrin judge: --png draws the open test's frame; the limits have no [open]\n";
    return kJudgeUsage;
  }
  if (o.recordDir) {
    // With an error_code, a path that cannot be examined counts as no folder instead of throwing.
    std::error_code ec;
    if (!std::filesystem::is_directory(*o.recordDir, ec)) {
      err << "tavrin judge: --record-dir " << o.recordDir->string() << " is not a folder\n";
      return kJudgeBadFile;
    }
  }
  // A report is written beside its name and renamed over it: its folder must take a new file,
  // and what the name holds now must be a plain file (not a device such as /dev/full, a FIFO
  // or a folder). Refused here, before the device is touched, not after the verdict.
  for (const auto* p : {&o.json, &o.junit, &o.png}) {
    if (!*p) continue;
    std::error_code ec;
    // A bare name such as report.json has no parent path. The current folder is used for it, since
    // an empty path would fail the folder test below.
    const auto folder = (*p)->has_parent_path() ? (*p)->parent_path() : std::filesystem::path(".");
    std::string why;
    // symlink_status looks at the name and not at its target, so a symbolic link is refused as not
    // a plain file even when it points at one. A name that does not exist yet passes both type
    // checks.
    const auto status = std::filesystem::symlink_status(**p, ec);
    // A path ending in a slash has an empty filename and stops here. The probe comes last because
    // it needs a folder known to exist.
    if ((*p)->filename().empty() || !std::filesystem::is_directory(folder, ec)) why = "no such folder";
    else if (std::filesystem::is_directory(status)) why = "it is a folder";
    else if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status)) why = "not a plain file";
    else if (!FolderTakesNewFile(folder)) why = "its folder does not take a new file";
    if (!why.empty()) {
      err << "tavrin judge: cannot write " << (*p)->string() << " (" << why << ")\n";
      return kJudgeBadFile;
    }
  }
  const CdcSettings settings = LoadCdcSettings(o.settings ? *o.settings : ProgramFolder() / "TouchBenchPara.ini");
  const auto overrides = link::LoadOverrideSettings();
  const std::string domain = link::JoinedDomain();
  bool internalMode = o.team;
  // Internal mode comes from --team or from a joined domain on the override list. Empty entries
  // are skipped, since one would match an empty domain name and switch the mode on.
  for (const auto& d : overrides.internalDomains) internalMode = internalMode || (!d.empty() && d == domain);

  const std::string started = UtcTimestamp();
  // The duration is taken from the steady clock, so setting the system time during a run cannot
  // distort it. It spans connecting, judging and disconnecting.
  const auto t0 = std::chrono::steady_clock::now();
  CdcSession session(bus, loop, settings, overrides.vid, uint8_t(overrides.reportId));
  bool usb = settings.usb;
  // The interface from the settings is given up only when no device is on it and one is on the
  // other. With none on either, the setting stands and Connect reports the failure.
  if (!session.DevicePresent(usb) && session.DevicePresent(!usb)) usb = !usb;
  // The judge's test mode follows at once: the connect leaves the stop sequence to its end.
  if (!session.Connect(usb, false)) {
    const std::string text = session.ErrorMessage();
    err << "tavrin judge: " << (text.empty() ? kConnectFailed : text) << "\n";
    return session.Refused() ? kJudgeRefused : kJudgeNoDevice;
  }
  // The details are copied out of the session's record now, so the reports built after Disconnect
  // do not depend on it. Protocol numbers 1, 4 and 2 become the firmware text "1.4.2".
  JudgeDevice device;
  const PANEL_INFORMATION& info = session.Info();
  device.product = Utf8(info.productString);
  device.productId = info.productId;
  char protocol[24];
  std::snprintf(protocol, sizeof protocol, "%d.%d.%d", info.protocol[0], info.protocol[1], info.protocol[2]);
  device.firmware = protocol;
  device.x = info.reportedX;
  device.y = info.reportedY;

  JudgeOptions jo;
  jo.stop = o.stop;
  jo.recordDir = o.recordDir;
  jo.localTime = o.localTime ? o.localTime : LocalNow;
  const auto v = link::ProgramVersion();
  jo.recordTitle = CapViewCaption(v.major, v.minor, v.release, v.build);
  // Progress on standard error, a line per tenth of the frames (and the last).
  jo.progress = [&](const std::string& test, int n, int of) {
    // With 25 frames the step is 25 / 10 = 2, so the even frames and frame 25 are reported. With
    // fewer than 10, each frame is.
    if (of >= 10 && n % std::max(1, of / 10) != 0 && n != of) return;
    err << test << ": frame " << n << " of " << of << std::endl;
  };
  jo.notice = [&](const std::string& line) { err << line << std::endl; };
  const JudgeOutcome outcome = RunJudge(session, settings, *limits, internalMode, jo);
  session.Disconnect(false);  // the judge has left the controller in its normal mode
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  for (const JudgeTest& t : outcome.tests) out << VerdictWord(t.verdict) << " " << t.name << ": " << t.text << "\n";
  // The verdicts give the first code, then the first branch that holds replaces it: interruption
  // goes before a lost device, and that before a run not judged. The last branch only prints a
  // message and keeps the code.
  int code = outcome.Passed() ? kJudgePass : kJudgeFail;
  if (outcome.interrupted) {
    err << "tavrin judge: interrupted; the controller is back in normal mode\n";
    code = kJudgeInterrupted;
  } else if (outcome.deviceLost) {
    err << "tavrin judge: the controller stopped answering: " << outcome.message << "\n";
    code = kJudgeNoDevice;
  } else if (outcome.notJudged) {
    err << "tavrin judge: not judged: " << outcome.message << "\n";
    code = kJudgeNoDevice;
  } else if (!outcome.message.empty()) {
    err << "tavrin judge: " << outcome.message << "\n";
  }

  bool written = true;
  // WriteReport stands to the left of &&, so it runs even when an earlier report failed, and one
  // failure keeps written false to the end.
  if (o.json) written = WriteReport(*o.json, JudgeJson(outcome, device, started, seconds), "JSON report", err) && written;
  if (o.junit) written = WriteReport(*o.junit, JudgeJunit(outcome, device, started, seconds), "JUnit report", err) && written;
  if (o.png && !outcome.openAverage.empty()) {
    std::string pictureWhy = o.png->string();
    if (!o.picture(outcome, *o.png, &pictureWhy)) {
      err << "tavrin judge: cannot write the picture " << pictureWhy << "\n";
      written = false;
    }
  }
  // A report that could not be written makes a passing run fail: the line must not take a
  // panel whose record is missing. The result line comes last, so it says so.
  if (!written && code == kJudgePass) {
    err << "tavrin judge: the panel passed, but its reports are incomplete\n";
    code = kJudgeFail;
  }
  // These two codes mean the panel itself got no verdict, so the last line must not call it a
  // FAIL.
  const bool notJudged = code == kJudgeNoDevice || code == kJudgeInterrupted;
  out << "RESULT: " << (code == kJudgePass ? "PASS" : notJudged ? "NOT JUDGED" : "FAIL") << std::endl;
  return code;
}

}  // namespace tavrin::cli
