#include "capview2/judge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "capview2/analysis.h"

namespace tavrin::capview2 {

namespace {

constexpr int kNamedFailures = 10;  // the text names the first ten places, then how many more
constexpr int kSelfFrames = 4;      // self lines and keys without an open test: averaged over these
constexpr int kKeyFrames = 10;      // keys taken with the self item: averaged and spread over these

// Decimals that print v as it is (at most 6).
int Decimals(double v) {
  for (int d = 0; d < 6; ++d) {
    const double scaled = v * std::pow(10.0, d);
    if (std::fabs(scaled - std::round(scaled)) < 1e-6) return d;
  }
  return 6;
}

std::string Fixed(double v, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, v);
  return text;
}

// A figure on its own: whole numbers without decimals, others with one.
std::string Value(double v) { return Fixed(v, std::fabs(v - std::round(v)) < 1e-9 ? 0 : 1); }

// A limit as the file gave it.
std::string Limit(double v) { return Fixed(v, Decimals(v)); }

// A figure beside its limit: with at least the limit's decimals, and more while the two would
// print alike though they differ ("899.95 < 900", never "900.0 < 900").
std::string Against(double v, double limit) {
  int d = std::fabs(v - std::round(v)) < 1e-9 ? 0 : std::max(1, Decimals(limit));
  while (d < 6 && v != limit && Fixed(v, d) == Fixed(limit, d)) ++d;
  return Fixed(v, d);
}

// "1 node", "3 nodes".
std::string Count(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string RangeText(const std::optional<double>& lo, const std::optional<double>& hi) {
  if (lo && hi) return Limit(*lo) + ".." + Limit(*hi);
  if (lo) return ">= " + Limit(*lo);
  return "<= " + Limit(*hi);
}

// The places that failed, each once, in order.
size_t Places(const std::vector<JudgeFailure>& failures) {
  size_t n = 0;
  for (size_t i = 0; i < failures.size(); ++i) n += i == 0 || failures[i - 1].Place() != failures[i].Place();
  return n;
}

// "X5 Y7 = 200 < 900; X20 Y3 = 2400 > 1200; … and 4 more" (more places, as the head line counts).
std::string NamedFailures(const std::vector<JudgeFailure>& failures) {
  std::string s;
  size_t named = 0;
  for (size_t i = 0; i < failures.size(); ++i) {
    const JudgeFailure& f = failures[i];
    // A place failing two limits is named once.
    const bool again = i > 0 && failures[i - 1].Place() == f.Place();
    if (!again && ++named > size_t(kNamedFailures)) break;
    s += again ? "," : named > 1 ? "; " + f.Place() : f.Place();
    const std::string v = Against(f.value, f.limit), l = Limit(f.limit);
    if (f.kind == "low") s += " = " + v + " < " + l;
    else if (f.kind == "high") s += " = " + v + " > " + l;
    else if (f.kind == "pp") s += " peak-to-peak " + v + " > " + l;
    else if (f.kind == "stddev") s += " standard deviation " + v + " > " + l;
    else s += " = " + v + " > " + l;
  }
  const size_t places = Places(failures);
  if (places > size_t(kNamedFailures)) s += "; and " + std::to_string(places - kNamedFailures) + " more";
  return s;
}

// Checks one value against an optional range.
void Check(double v, const std::optional<double>& lo, const std::optional<double>& hi, JudgeFailure place,
           std::vector<JudgeFailure>* out) {
  if (lo && v < *lo) {
    place.value = v;
    place.limit = *lo;
    place.kind = "low";
    out->push_back(place);
  } else if (hi && v > *hi) {
    place.value = v;
    place.limit = *hi;
    place.kind = "high";
    out->push_back(place);
  }
}

JudgeTest Test(const std::string& name, JudgeVerdict verdict, const std::string& text) {
  JudgeTest t;
  t.name = name;
  t.verdict = verdict;
  t.text = text;
  return t;
}

// Per-key sums over the frames taken: mean and peak-to-peak.
struct KeyFigures {
  std::vector<double> sum;
  std::vector<int32_t> hi, lo;
  int frames = 0;
  void Add(const std::vector<int32_t>& values) {
    if (sum.empty()) {
      sum.assign(values.size(), 0);
      hi.assign(values.size(), INT32_MIN);
      lo.assign(values.size(), INT32_MAX);
    }
    for (size_t k = 0; k < values.size() && k < sum.size(); ++k) {
      sum[k] += values[k];
      hi[k] = std::max(hi[k], values[k]);
      lo[k] = std::min(lo[k], values[k]);
    }
    ++frames;
  }
};

class Judge {
 public:
  Judge(CdcSession& s, const CdcSettings& settings, const JudgeLimits& limits, bool internalMode,
        const JudgeOptions& options)
      : session_(s), settings_(settings), limits_(limits), internal_(internalMode), options_(options),
        info_(s.Info()), list_(BuildDataTypeList(s.Info(), s.Capabilities(), internalMode)) {}

  JudgeOutcome Run() {
    JudgeOutcome out = Tests();
    // The one stop sequence of the session (a failed acquisition has run its own): the
    // controller back in its normal mode, whatever the connect left it in.
    if (!leftNormal_) session_.StopSequence();
    return out;
  }

 private:
  JudgeOutcome Tests() {
    x_ = info_.xChannels;
    y_ = info_.yChannels;
    out_.x = x_;
    out_.y = y_;
    if (!Panel()) {
      // Tables and counts are for another panel, or the panel cannot be read whole: nothing
      // else is judged.
      for (const char* name : {"open", "noise", "short", "self", "keys"})
        if (Asked(name)) Add(Test(name, JudgeVerdict::Skip, "not run: " + panelWhy_));
      return std::move(out_);
    }
    if ((limits_.open || limits_.noise || limits_.keys) && !RawTests()) return std::move(out_);
    if (limits_.shorts && !Short()) return std::move(out_);
    if ((limits_.self || (limits_.keys && !keys_.frames && info_.keyCount != 0)) && !Self()) return std::move(out_);
    if (limits_.keys) Keys();
    // Tests in the file's canonical order.
    static const std::vector<std::string> kOrder = {"panel", "open", "noise", "short", "self", "keys"};
    std::stable_sort(out_.tests.begin(), out_.tests.end(), [](const JudgeTest& a, const JudgeTest& b) {
      return std::find(kOrder.begin(), kOrder.end(), a.name) < std::find(kOrder.begin(), kOrder.end(), b.name);
    });
    return std::move(out_);
  }

  bool Asked(const std::string& name) const {
    if (name == "open") return limits_.open.has_value();
    if (name == "noise") return limits_.noise.has_value();
    if (name == "short") return limits_.shorts.has_value();
    if (name == "self") return limits_.self.has_value();
    if (name == "keys") return limits_.keys.has_value();
    return false;
  }
  void Add(JudgeTest t) { out_.tests.push_back(std::move(t)); }
  // "2 lines shorted: X6 = 150 > 40; …"
  static void Failed(JudgeTest& t, const std::string& noun, const std::string& what) {
    t.verdict = JudgeVerdict::Fail;
    t.text = Count(Places(t.failures), noun) + " " + what + ": " + NamedFailures(t.failures);
  }
  // A test the controller cannot run: SKIP when optional, else FAIL.
  void CannotRun(const std::string& name, bool optional, const std::string& why) {
    Add(Test(name, optional ? JudgeVerdict::Skip : JudgeVerdict::Fail, why));
  }
  int ItemNamed(std::initializer_list<const char*> names) const {
    for (const char* n : names)
      for (size_t i = 0; i < list_.items.size(); ++i)
        if (list_.items[i] == n && list_.enabled[i]) return int(i);
    return -1;
  }
  int SelfItem() const {
    for (size_t i = 0; i < list_.items.size(); ++i)
      if (list_.enabled[i] && IsSelfLayoutText(RecordText(list_.items[i]))) return int(i);
    return -1;
  }
  void Notice(const std::string& line) {
    if (options_.notice) options_.notice(line);
  }
  // The run ends without a verdict: data that arrived incomplete again and again.
  void NotJudged(const std::string& why) {
    out_.notJudged = true;
    out_.message = why;
  }

  // One acquisition of `item`: `each` after every whole frame (or whole line pass) n = 1, 2, …
  // until it returns false or `frames` were taken. A frame that arrived incomplete is taken
  // again (said through the notice), at most kJudgeRetakes times in the acquisition; then the
  // run ends not judged. False when the controller stopped answering, a signal came or the
  // frames never arrived whole.
  enum class Pass { Skip, Whole, Incomplete };
  bool Acquire(int item, const std::string& test, int frames, bool record,
               const std::function<bool(Acquisition&, FrameAnalysis&, int)>& each,
               const std::function<Pass(Acquisition&, int pass)>& judgeable = nullptr) {
    auto analysis = std::make_unique<FrameAnalysis>();
    Acquisition acquisition(session_, *analysis, settings_, internal_);
    // One test-mode session for all the tests: entered by the first acquisition, left by Run.
    acquisition.SetTestModeSession(!inTestMode_, false);
    AcquisitionChoice choice;
    choice.sensingItem = item;
    choice.sensingText = list_.items[size_t(item)];
    choice.dataFormatItem = 0;
    choice.dataFormatText = kDataFormatItems[0];
    choice.dataTypeItem = 0;
    choice.dataTypeText = kDataTypeItems[0];
    std::optional<std::string> recordError;
    if (record && options_.recordDir) {
      acquisition.onStarted = [&] {
        recordError = acquisition.StartRecording(*options_.recordDir,
                                                 options_.localTime ? options_.localTime() : std::tm{},
                                                 options_.recordTitle);
        if (recordError) acquisition.Stop();
      };
      acquisition.onRecordError = [&](const std::string& e) {
        recordError = e;
        acquisition.Stop();
      };
    }
    int taken = 0, retakes = 0;
    auto after = [&](int pass) {
      if (options_.stop && options_.stop->load()) {
        out_.interrupted = true;
        acquisition.Stop();
        return;
      }
      const Pass p = judgeable ? judgeable(acquisition, pass)
                               : acquisition.FrameWhole() ? Pass::Whole : Pass::Incomplete;
      if (p == Pass::Skip) return;
      if (p == Pass::Incomplete) {
        std::string what = test + ": frame " + std::to_string(taken + 1) + " of " + std::to_string(frames);
        if (!judgeable)
          what += " arrived incomplete (" + std::to_string(acquisition.FrameValues()) + " of " +
                  std::to_string(acquisition.FrameExpected()) + " values)";
        else
          what += " arrived incomplete (a line lost values)";
        if (++retakes > kJudgeRetakes) {
          NotJudged(what + "; taken " + std::to_string(retakes) + " times, never whole");
          acquisition.Stop();
          return;
        }
        Notice(what + "; taking it again");
        return;
      }
      ++taken;
      if (options_.progress) options_.progress(test, taken, frames);
      if (!each(acquisition, *analysis, taken) || taken >= frames) acquisition.Stop();
    };
    acquisition.onFrame = [&](int n, const FrameStatistics&) { after(n); };
    acquisition.onLines = [&](int pass) { after(pass); };
    const std::string failure = acquisition.Start(choice);
    // A failure ended with the stop sequence; otherwise the controller stays in test mode.
    inTestMode_ = failure.empty();
    leftNormal_ = !failure.empty();
    if (options_.stop && options_.stop->load()) out_.interrupted = true;
    acquisition.StopRecording();
    if (!failure.empty()) {
      out_.deviceLost = true;
      out_.message = failure;
      return false;
    }
    if (recordError) {
      out_.message = *recordError;  // the run ends failed, the record being what was asked for
      return false;
    }
    return !out_.interrupted && !out_.notJudged;
  }

  // The panel the controller reports: the expected one when [panel] asks, and always one this
  // program reads whole (at least one channel each way, at most 127).
  bool Panel() {
    const int x = info_.reportedX, y = info_.reportedY;
    const std::string size = std::to_string(x) + " x " + std::to_string(y) + " channels";
    JudgeTest t = Test("panel", JudgeVerdict::Pass, size);
    t.figures = {{"x", x}, {"y", y}};
    if (limits_.panel) {
      t.figures.push_back({"expectedX", limits_.panel->x});
      t.figures.push_back({"expectedY", limits_.panel->y});
    }
    if (x > kMaxChannels || y > kMaxChannels || info_.PanelClamped()) {
      t.verdict = JudgeVerdict::Fail;
      t.text = size + ", this program reads at most " + std::to_string(kMaxChannels);
      panelWhy_ = "the panel cannot be read whole";
    } else if (x == 0 || y == 0) {
      t.verdict = JudgeVerdict::Fail;
      t.text = size + ": no node to judge";
      panelWhy_ = "the controller reports no panel";
    } else if (limits_.panel && (x != limits_.panel->x || y != limits_.panel->y)) {
      t.verdict = JudgeVerdict::Fail;
      t.text = size + ", expected " + std::to_string(limits_.panel->x) + " x " + std::to_string(limits_.panel->y);
      panelWhy_ = "the panel is not the expected one";
    } else if (!limits_.panel) {
      return true;  // nothing asked of the panel, and it can be read: no line of its own
    }
    const bool ok = t.verdict == JudgeVerdict::Pass;
    Add(std::move(t));
    return ok;
  }

  // The key values the acquisition shows after the nodes (row y + 1).
  std::vector<int32_t> KeyValues(const Acquisition& a, const FrameAnalysis& an) const {
    std::vector<int32_t> v;
    for (int k = 1; k <= a.KeysShown() && k < kMatrixSide; ++k) v.push_back(At(an.Store().NodeFrame, k, y_ + 1));
    return v;
  }

  // Open, noise and keys from one acquisition of the raw mutual values.
  bool RawTests() {
    const int item = RawItemFor(list_);
    if (item < 0) {
      const std::string why = "this controller offers no all-node raw data";
      if (limits_.open) CannotRun("open", limits_.open->optional, why);
      if (limits_.noise) CannotRun("noise", limits_.noise->optional, why);
      return true;
    }
    // Keys alone come with the self item where there is one.
    if (!limits_.open && !limits_.noise && SelfItem() >= 0) return true;
    const int openFrames = limits_.open ? limits_.open->frames : 0;
    const int noiseFrames = limits_.noise ? limits_.noise->frames : 0;
    const int keyFrames = limits_.keys ? std::max(openFrames, kSelfFrames) : 0;
    const int frames = std::max({openFrames, noiseFrames, keyFrames});
    const size_t nodes = size_t(x_) * size_t(y_);
    std::vector<double> openSum(nodes), noiseSum(nodes), noiseSquares(nodes);
    std::vector<int32_t> noiseMax(nodes, INT32_MIN), noiseMin(nodes, INT32_MAX);
    const std::string test =
        limits_.open && limits_.noise ? "open and noise" : limits_.open ? "open" : limits_.noise ? "noise" : "keys";
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Acquire(item, test, frames, true, [&](Acquisition& a, FrameAnalysis& an, int n) {
      const Matrix& f = an.Store().NodeFrame;
      for (int y = 1; y <= y_; ++y)
        for (int x = 1; x <= x_; ++x) {
          const size_t i = size_t(x - 1) + size_t(y - 1) * size_t(x_);
          const int32_t v = At(f, x, y);
          if (n <= openFrames) openSum[i] += v;
          if (n <= noiseFrames) {
            noiseSum[i] += v;
            noiseSquares[i] += double(v) * v;
            noiseMax[i] = std::max(noiseMax[i], v);
            noiseMin[i] = std::min(noiseMin[i], v);
          }
        }
      if (a.KeysShown() > 0 && n <= keyFrames) keys_.Add(KeyValues(a, an));
      return true;
    });
    if (!ok) return false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (limits_.open) Open(openSum, openFrames, seconds);
    if (limits_.noise) Noise(noiseSum, noiseSquares, noiseMax, noiseMin, noiseFrames, seconds);
    return true;
  }

  void Open(const std::vector<double>& sum, int frames, double seconds) {
    const auto& o = *limits_.open;
    JudgeTest t = Test("open", JudgeVerdict::Pass, "");
    t.seconds = seconds;
    out_.openAverage.resize(sum.size());
    for (size_t i = 0; i < sum.size(); ++i) out_.openAverage[i] = sum[i] / frames;
    const bool perNode = !o.minTable.empty() || !o.maxTable.empty();
    double lowest = INFINITY, highest = -INFINITY;
    for (int x = 1; x <= x_; ++x)
      for (int y = 1; y <= y_; ++y) {
        const size_t i = size_t(x - 1) + size_t(y - 1) * size_t(x_);
        const double v = out_.openAverage[i];
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
        const std::optional<double> lo = o.minTable.empty() ? o.min : std::optional<double>(o.minTable[i]);
        const std::optional<double> hi = o.maxTable.empty() ? o.max : std::optional<double>(o.maxTable[i]);
        JudgeFailure place;
        place.x = x;
        place.y = y;
        Check(v, lo, hi, place, &t.failures);
      }
    // The statistics' Uniformity (smallest over largest node, in %) of the averaged frame,
    // exactly: the limit is compared with the figure, not with a rounded display of it.
    const double uniformity = highest <= 0 ? 0.0 : std::max(0.0, lowest) / highest * 100;
    const bool uniformityOk = !o.uniformityMin || uniformity >= *o.uniformityMin;
    const int nodes = x_ * y_;
    t.figures = {{"frames", frames}, {"nodes", nodes}, {"lowest", lowest}, {"highest", highest},
                 {"uniformity", uniformity}};
    if (o.min) t.figures.push_back({"min", *o.min});
    if (o.max) t.figures.push_back({"max", *o.max});
    if (o.uniformityMin) t.figures.push_back({"uniformityMin", *o.uniformityMin});
    const std::string uniformityText =
        o.uniformityMin ? "uniformity " + Against(uniformity, *o.uniformityMin) + " % " + (uniformityOk ? ">=" : "<") +
                              " " + Limit(*o.uniformityMin) + " %"
                        : "";
    const bool limited = perNode || o.min || o.max;
    if (t.failures.empty() && uniformityOk) {
      t.text = std::to_string(nodes) + " nodes within " + (perNode ? "their per-node limits" : limited ? RangeText(o.min, o.max) : "no node limit");
      if (!uniformityText.empty()) t.text += ", " + uniformityText;
    } else {
      t.verdict = JudgeVerdict::Fail;
      if (!t.failures.empty()) {
        t.text = Count(t.failures.size(), "node") + " out of limits: " + NamedFailures(t.failures);
        if (!uniformityOk) t.text += "; " + uniformityText;
      } else {
        t.text = uniformityText;
      }
    }
    Add(std::move(t));
  }

  void Noise(const std::vector<double>& sum, const std::vector<double>& squares, const std::vector<int32_t>& hi,
             const std::vector<int32_t>& lo, int frames, double seconds) {
    const auto& n = *limits_.noise;
    JudgeTest t = Test("noise", JudgeVerdict::Pass, "");
    t.seconds = seconds;
    double worstPp = 0, worstSd = 0;
    for (int x = 1; x <= x_; ++x)
      for (int y = 1; y <= y_; ++y) {
        const size_t i = size_t(x - 1) + size_t(y - 1) * size_t(x_);
        const double pp = double(hi[i]) - double(lo[i]);
        const double mean = sum[i] / frames;
        const double sd = std::sqrt(std::max(0.0, squares[i] / frames - mean * mean));
        worstPp = std::max(worstPp, pp);
        worstSd = std::max(worstSd, sd);
        if (n.maxPp && pp > *n.maxPp) t.failures.push_back({x, y, 0, pp, *n.maxPp, "pp"});
        if (n.maxStddev && sd > *n.maxStddev) t.failures.push_back({x, y, 0, sd, *n.maxStddev, "stddev"});
      }
    t.figures = {{"frames", frames}, {"nodes", x_ * y_}, {"worstPeakToPeak", worstPp}, {"worstStddev", worstSd}};
    if (n.maxPp) t.figures.push_back({"maxPp", *n.maxPp});
    if (n.maxStddev) t.figures.push_back({"maxStddev", *n.maxStddev});
    if (t.failures.empty()) {
      std::string s = std::to_string(x_ * y_) + " nodes over " + std::to_string(frames) + " frames";
      if (n.maxPp) s += ", peak-to-peak at most " + Value(worstPp) + " <= " + Limit(*n.maxPp);
      if (n.maxStddev) s += ", standard deviation at most " + Fixed(worstSd, 2) + " <= " + Limit(*n.maxStddev);
      t.text = s;
    } else {
      Failed(t, "node", "too noisy");
    }
    Add(std::move(t));
  }

  // Micro short: |first phase − second phase| per line. The controller's own loop reads both
  // phases in every pass; the bridge's loop (families 8 and 9) one phase a pass, alternating,
  // so it takes two passes.
  bool Short() {
    const auto& s = *limits_.shorts;
    const int item = ItemNamed({"Micro Short"});
    if (item < 0) {
      CannotRun("short", s.optional, "this controller has no micro short");
      return true;
    }
    const bool alternating = ChooseFrameLoop(info_, item) == FrameLoop::BridgeMicroShort;
    JudgeTest t = Test("short", JudgeVerdict::Pass, "");
    const auto start = std::chrono::steady_clock::now();
    bool seen = false;
    // Judged once both phases are whole; the bridge reads the first phase in odd passes and the
    // second in even ones, so an odd pass only waits for its partner.
    auto judgeable = [&](Acquisition& a, int pass) {
      if (alternating && pass % 2 == 1) return Pass::Skip;
      return a.Lines().firstWhole && a.Lines().secondWhole ? Pass::Whole : Pass::Incomplete;
    };
    const bool ok = Acquire(item, "short", 1, false, [&](Acquisition& a, FrameAnalysis&, int) {
      const LineData& l = a.Lines();
      if (!l.microShort) return true;
      seen = true;
      double worst = 0;
      for (int i = 1; i <= l.lengthX; ++i) {
        const double d = std::fabs(double(l.x[size_t(i)]) - l.secondX[size_t(i)]);
        worst = std::max(worst, d);
        if (d > s.maxDelta) t.failures.push_back({i, 0, 0, d, s.maxDelta, "delta"});
      }
      for (int i = 1; i <= l.lengthY; ++i) {
        const double d = std::fabs(double(l.y[size_t(i)]) - l.secondY[size_t(i)]);
        worst = std::max(worst, d);
        if (d > s.maxDelta) t.failures.push_back({0, i, 0, d, s.maxDelta, "delta"});
      }
      t.figures = {{"lines", l.lengthX + l.lengthY}, {"worstDelta", worst}, {"maxDelta", s.maxDelta}};
      t.text = std::to_string(l.lengthX + l.lengthY) + " lines, |first - second| at most " + Value(worst) +
               " <= " + Limit(s.maxDelta);
      return false;
    }, judgeable);
    if (!ok) return false;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!seen) {
      CannotRun("short", s.optional, "the controller sent no micro-short lines");
      return true;
    }
    if (!t.failures.empty()) Failed(t, "line", "shorted");
    Add(std::move(t));
    return true;
  }

  // Self lines, and the keys where the raw frames did not carry them (families 11 and 13 send
  // their keys with the mutual-and-self item).
  bool Self() {
    const int item = SelfItem();
    if (item < 0) {
      if (limits_.self) CannotRun("self", limits_.self->optional, "this controller has no self lines");
      return true;
    }
    const bool wantKeys = limits_.keys && !keys_.frames;
    const int frames = wantKeys ? kKeyFrames : kSelfFrames;
    std::vector<double> sx(static_cast<size_t>(x_)), sy(static_cast<size_t>(y_));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Acquire(item, limits_.self ? "self" : "keys", frames, false,
                            [&](Acquisition& a, FrameAnalysis& an, int n) {
      const FrameStore& f = an.Store();
      if (n <= kSelfFrames) {
        for (int x = 1; x <= x_; ++x) sx[size_t(x - 1)] += f.SelfLineX[size_t(x)];
        for (int y = 1; y <= y_; ++y) sy[size_t(y - 1)] += f.SelfLineY[size_t(y)];
      }
      if (wantKeys && a.KeysShown() > 0) keys_.Add(KeyValues(a, an));
      return true;
    });
    if (!ok) return false;
    if (!limits_.self) return true;
    const auto& r = *limits_.self;
    JudgeTest t = Test("self", JudgeVerdict::Pass, "");
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (int x = 1; x <= x_; ++x) Check(sx[size_t(x - 1)] / kSelfFrames, r.min, r.max, {x, 0, 0, 0, 0, ""}, &t.failures);
    for (int y = 1; y <= y_; ++y) Check(sy[size_t(y - 1)] / kSelfFrames, r.min, r.max, {0, y, 0, 0, 0, ""}, &t.failures);
    t.figures = {{"lines", x_ + y_}, {"frames", kSelfFrames}};
    if (t.failures.empty()) {
      t.text = std::to_string(x_ + y_) + " self lines within " + RangeText(r.min, r.max);
    } else {
      Failed(t, "self line", "out of limits");
    }
    Add(std::move(t));
    return true;
  }

  void Keys() {
    const auto& r = *limits_.keys;
    if (!keys_.frames || keys_.sum.empty()) {
      CannotRun("keys", r.optional, info_.keyCount == 0 ? "this controller has no keys"
                                                         : "the frames carried no key values");
      return;
    }
    JudgeTest t = Test("keys", JudgeVerdict::Pass, "");
    double worstPp = 0;
    for (size_t k = 0; k < keys_.sum.size(); ++k) {
      const double mean = keys_.sum[k] / keys_.frames;
      const double pp = double(keys_.hi[k]) - double(keys_.lo[k]);
      worstPp = std::max(worstPp, pp);
      Check(mean, r.min, r.max, {0, 0, int(k + 1), 0, 0, ""}, &t.failures);
      if (r.maxPp && pp > *r.maxPp) t.failures.push_back({0, 0, int(k + 1), pp, *r.maxPp, "pp"});
    }
    t.figures = {{"keys", double(keys_.sum.size())}, {"frames", keys_.frames}, {"worstPeakToPeak", worstPp}};
    if (r.maxPp) t.figures.push_back({"maxPp", *r.maxPp});
    if (t.failures.empty()) {
      t.text = Count(keys_.sum.size(), "key");
      if (r.min || r.max) t.text += " within " + RangeText(r.min, r.max);
      if (r.maxPp) t.text += std::string(r.min || r.max ? "," : "") + " peak-to-peak at most " + Value(worstPp) +
                             " <= " + Limit(*r.maxPp);
    } else {
      Failed(t, "key", "out of limits");
    }
    Add(std::move(t));
  }

  CdcSession& session_;
  const CdcSettings& settings_;
  const JudgeLimits& limits_;
  bool internal_;
  const JudgeOptions& options_;
  const PANEL_INFORMATION info_;
  const DataTypeList list_;
  JudgeOutcome out_;
  int x_ = 0, y_ = 0;
  std::string panelWhy_;
  KeyFigures keys_;
  bool inTestMode_ = false;
  bool leftNormal_ = false;
};

}  // namespace

std::string JudgeFailure::Place() const {
  if (key) return "K" + std::to_string(key);
  if (x && y) return "X" + std::to_string(x) + " Y" + std::to_string(y);
  return x ? "X" + std::to_string(x) : "Y" + std::to_string(y);
}

const char* VerdictWord(JudgeVerdict v) {
  switch (v) {
    case JudgeVerdict::Pass: return "PASS";
    case JudgeVerdict::Fail: return "FAIL";
    case JudgeVerdict::Skip: return "SKIP";
  }
  return "FAIL";
}

bool JudgeOutcome::Passed() const {
  if (Unjudged() || !message.empty()) return false;
  return std::none_of(tests.begin(), tests.end(), [](const JudgeTest& t) { return t.verdict == JudgeVerdict::Fail; });
}

int RawItemFor(const DataTypeList& list) {
  // The family's raw mutual CDC: 16-bit where the family has a 16-bit item.
  for (const char* n : {"16 Bit CDC", "All Node Data", "ALL Node (Mutual Cap)", "All Node", "Pure Raw Data", "All Node: Y Driven"})
    for (size_t i = 0; i < list.items.size(); ++i)
      if (list.items[i] == n && list.enabled[i]) return int(i);
  return -1;
}

JudgeOutcome RunJudge(CdcSession& session, const CdcSettings& settings, const JudgeLimits& limits,
                      bool internalMode, const JudgeOptions& options) {
  return Judge(session, settings, limits, internalMode, options).Run();
}

}  // namespace tavrin::capview2
