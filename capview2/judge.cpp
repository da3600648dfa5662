#include "capview2/judge.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>

#include "capview2/analysis.h"

namespace tavrin::capview2 {

namespace {

constexpr int kNamedFailures = 10;  // the text names the first ten, then how many more
constexpr int kSelfFrames = 4;      // self lines and keys without an open test: averaged over these
constexpr int kShortPasses = 1;

std::string Value(double v) {
  char text[48];
  if (std::fabs(v - std::round(v)) < 1e-9) std::snprintf(text, sizeof text, "%.0f", v);
  else std::snprintf(text, sizeof text, "%.1f", v);
  return text;
}

// "1 node", "3 nodes".
std::string Count(size_t n, const std::string& noun) { return std::to_string(n) + " " + noun + (n == 1 ? "" : "s"); }

std::string RangeText(const std::optional<double>& lo, const std::optional<double>& hi) {
  if (lo && hi) return Value(*lo) + ".." + Value(*hi);
  if (lo) return ">= " + Value(*lo);
  return "<= " + Value(*hi);
}

// "X5 Y7 = 200 < 900; X20 Y3 = 2400 > 1200; … and 4 more".
std::string NamedFailures(const std::vector<JudgeFailure>& failures) {
  std::string s;
  for (size_t i = 0; i < failures.size() && i < size_t(kNamedFailures); ++i) {
    const JudgeFailure& f = failures[i];
    // A node failing two limits is named once.
    const bool again = i > 0 && failures[i - 1].Place() == f.Place();
    s += again ? "," : i ? "; " + f.Place() : f.Place();
    if (f.kind == "low") s += " = " + Value(f.value) + " < " + Value(f.limit);
    else if (f.kind == "high") s += " = " + Value(f.value) + " > " + Value(f.limit);
    else if (f.kind == "pp") s += " peak-to-peak " + Value(f.value) + " > " + Value(f.limit);
    else if (f.kind == "stddev") s += " standard deviation " + Value(f.value) + " > " + Value(f.limit);
    else s += " = " + Value(f.value) + " > " + Value(f.limit);
  }
  if (failures.size() > size_t(kNamedFailures))
    s += "; and " + std::to_string(failures.size() - kNamedFailures) + " more";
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

class Judge {
 public:
  Judge(CdcSession& s, const CdcSettings& settings, const JudgeLimits& limits, bool internalMode,
        const JudgeOptions& options)
      : session_(s), settings_(settings), limits_(limits), internal_(internalMode), options_(options),
        info_(s.Info()), list_(BuildDataTypeList(s.Info(), s.Capabilities(), internalMode)) {}

  JudgeOutcome Run() {
    x_ = info_.xChannels;
    y_ = info_.yChannels;
    out_.x = x_;
    out_.y = y_;
    if (limits_.panel && !Panel()) {
      // Tables and counts are for another panel: nothing else is judged.
      for (const char* name : {"open", "noise", "short", "self", "keys"})
        if (Asked(name)) Add(Test(name, JudgeVerdict::Skip, "not run: the panel is not the expected one"));
      return std::move(out_);
    }
    if ((limits_.open || limits_.noise || limits_.keys) && !RawTests()) return std::move(out_);
    if (limits_.shorts && !Short()) return std::move(out_);
    if (limits_.self && !Self()) return std::move(out_);
    if (limits_.keys) Keys();
    // Tests in the file's canonical order.
    static const std::vector<std::string> kOrder = {"panel", "open", "noise", "short", "self", "keys"};
    std::stable_sort(out_.tests.begin(), out_.tests.end(), [](const JudgeTest& a, const JudgeTest& b) {
      return std::find(kOrder.begin(), kOrder.end(), a.name) < std::find(kOrder.begin(), kOrder.end(), b.name);
    });
    return std::move(out_);
  }

 private:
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
    t.text = Count(t.failures.size(), noun) + " " + what + ": " + NamedFailures(t.failures);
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

  // One acquisition of `item`: `frame` after each complete frame (or line pass) until it returns
  // false. False when the controller stopped answering or a signal came.
  bool Acquire(int item, const std::string& test, int frames, bool record,
               const std::function<bool(Acquisition&, FrameAnalysis&, int)>& each) {
    auto analysis = std::make_unique<FrameAnalysis>();
    Acquisition acquisition(session_, *analysis, settings_, internal_);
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
    auto after = [&](int n) {
      if (options_.progress) options_.progress(test, n, frames);
      if (options_.stop && options_.stop->load()) {
        out_.interrupted = true;
        acquisition.Stop();
        return;
      }
      if (!each(acquisition, *analysis, n) || n >= frames) acquisition.Stop();
    };
    acquisition.onFrame = [&](int n, const FrameStatistics&) { after(n); };
    acquisition.onLines = [&](int pass) { after(pass); };
    const std::string failure = acquisition.Start(choice);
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
    return !out_.interrupted;
  }

  bool Panel() {
    const int x = info_.reportedX, y = info_.reportedY;
    const auto& p = *limits_.panel;
    const std::string size = std::to_string(x) + " x " + std::to_string(y) + " channels";
    JudgeTest t = Test("panel", JudgeVerdict::Pass, size);
    t.figures = {{"x", x}, {"y", y}, {"expectedX", p.x}, {"expectedY", p.y}};
    const bool ok = x == p.x && y == p.y && !info_.PanelClamped();
    if (!ok) {
      t.verdict = JudgeVerdict::Fail;
      t.text = size + ", expected " + std::to_string(p.x) + " x " + std::to_string(p.y);
    }
    Add(std::move(t));
    return ok;
  }

  // Open, noise and keys from one acquisition of the raw mutual values.
  bool RawTests() {
    const int item = RawItemFor(list_);
    const bool wantKeys = limits_.keys.has_value();
    if (item < 0) {
      const std::string why = "this controller offers no all-node raw data";
      if (limits_.open) CannotRun("open", limits_.open->optional, why);
      if (limits_.noise) CannotRun("noise", limits_.noise->optional, why);
      keysNoData_ = true;
      return true;
    }
    const int openFrames = limits_.open ? limits_.open->frames : 0;
    const int noiseFrames = limits_.noise ? limits_.noise->frames : 0;
    const int frames = std::max({openFrames, noiseFrames, wantKeys ? kSelfFrames : 0});
    const size_t nodes = size_t(x_) * size_t(y_);
    std::vector<double> openSum(nodes), noiseSum(nodes), noiseSquares(nodes);
    std::vector<int32_t> noiseMax(nodes, INT32_MIN), noiseMin(nodes, INT32_MAX);
    int keyCount = 0;
    std::vector<double> keySum;
    int keyFrames = 0;
    const std::string test = limits_.open && limits_.noise ? "open and noise" : limits_.open ? "open" : limits_.noise ? "noise" : "keys";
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
      if (a.KeysShown() > 0 && n <= std::max(openFrames, kSelfFrames)) {
        keyCount = a.KeysShown();
        keySum.resize(size_t(keyCount));
        for (int k = 1; k <= keyCount; ++k) keySum[size_t(k - 1)] += At(f, k, y_ + 1);
        ++keyFrames;
      }
      return true;
    });
    if (!ok) return false;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (limits_.open) Open(openSum, openFrames, seconds);
    if (limits_.noise) Noise(noiseSum, noiseSquares, noiseMax, noiseMin, noiseFrames, seconds);
    if (wantKeys && keyFrames > 0) {
      keys_.resize(size_t(keyCount));
      for (int k = 0; k < keyCount; ++k) keys_[size_t(k)] = keySum[size_t(k)] / keyFrames;
    }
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
    // The statistics' uniformity of the averaged frame, as the viewer computes it for a frame.
    FrameAnalysis analysis;
    AcquisitionShape shape;
    shape.family = 2;  // an all-node area of exactly x × y
    shape.sensingItem = 2;
    shape.wide = true;
    shape.x = x_;
    shape.y = y_;
    analysis.StartStatistics(shape, settings_.analysis);
    for (int y = 1; y <= y_; ++y)
      for (int x = 1; x <= x_; ++x) {
        const int32_t v = int32_t(std::lround(out_.openAverage[size_t(x - 1) + size_t(y - 1) * size_t(x_)]));
        At(analysis.Store().NodeFrame, x, y) = v;
        At(analysis.Store().MaxFrame, x, y) = v;
      }
    const double uniformity = analysis.ComputeFrameStatistics(OptionFunction::None).uniformity;
    const bool uniformityOk = !o.uniformityMin || uniformity >= *o.uniformityMin;
    const int nodes = x_ * y_;
    t.figures = {{"frames", frames}, {"nodes", nodes}, {"lowest", lowest}, {"highest", highest},
                 {"uniformity", uniformity}};
    if (o.min) t.figures.push_back({"min", *o.min});
    if (o.max) t.figures.push_back({"max", *o.max});
    if (o.uniformityMin) t.figures.push_back({"uniformityMin", *o.uniformityMin});
    char u[64];
    std::snprintf(u, sizeof u, "uniformity %.1f %% %s %s %%", uniformity, uniformityOk ? ">=" : "<",
                  o.uniformityMin ? Value(*o.uniformityMin).c_str() : "");
    const std::string uniformityText = o.uniformityMin ? u : "";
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
    int noisy = 0;
    for (int x = 1; x <= x_; ++x)
      for (int y = 1; y <= y_; ++y) {
        const size_t i = size_t(x - 1) + size_t(y - 1) * size_t(x_);
        const double pp = double(hi[i]) - double(lo[i]);
        const double mean = sum[i] / frames;
        const double sd = std::sqrt(std::max(0.0, squares[i] / frames - mean * mean));
        worstPp = std::max(worstPp, pp);
        worstSd = std::max(worstSd, sd);
        const size_t before = t.failures.size();
        if (n.maxPp && pp > *n.maxPp) t.failures.push_back({x, y, 0, pp, *n.maxPp, "pp"});
        if (n.maxStddev && sd > *n.maxStddev) t.failures.push_back({x, y, 0, sd, *n.maxStddev, "stddev"});
        noisy += t.failures.size() > before;
      }
    t.figures = {{"frames", frames}, {"nodes", x_ * y_}, {"worstPeakToPeak", worstPp}, {"worstStddev", worstSd}};
    if (n.maxPp) t.figures.push_back({"maxPp", *n.maxPp});
    if (n.maxStddev) t.figures.push_back({"maxStddev", *n.maxStddev});
    if (t.failures.empty()) {
      std::string s = std::to_string(x_ * y_) + " nodes over " + std::to_string(frames) + " frames";
      if (n.maxPp) s += ", peak-to-peak at most " + Value(worstPp) + " <= " + Value(*n.maxPp);
      if (n.maxStddev) {
        char sd[32];
        std::snprintf(sd, sizeof sd, "%.2f", worstSd);
        s += std::string(", standard deviation at most ") + sd + " <= " + Value(*n.maxStddev);
      }
      t.text = s;
    } else {
      t.verdict = JudgeVerdict::Fail;
      t.text = Count(size_t(noisy), "node") + " too noisy: " + NamedFailures(t.failures);
    }
    Add(std::move(t));
  }

  bool Short() {
    const auto& s = *limits_.shorts;
    const int item = ItemNamed({"Micro Short"});
    if (item < 0) {
      CannotRun("short", s.optional, "this controller has no micro short");
      return true;
    }
    JudgeTest t = Test("short", JudgeVerdict::Pass, "");
    const auto start = std::chrono::steady_clock::now();
    bool seen = false;
    const bool ok = Acquire(item, "short", kShortPasses, false, [&](Acquisition& a, FrameAnalysis&, int) {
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
               " <= " + Value(s.maxDelta);
      return false;
    });
    if (!ok) return false;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!seen) {
      CannotRun("short", s.optional, "the controller sent no micro-short lines");
      return true;
    }
    if (!t.failures.empty()) {
      Failed(t, "line", "shorted");
    }
    Add(std::move(t));
    return true;
  }

  bool Self() {
    const auto& r = *limits_.self;
    int item = -1;
    for (size_t i = 0; i < list_.items.size() && item < 0; ++i)
      if (list_.enabled[i] && IsSelfLayoutText(RecordText(list_.items[i]))) item = int(i);
    if (item < 0) {
      CannotRun("self", r.optional, "this controller has no self lines");
      return true;
    }
    std::vector<double> sx(static_cast<size_t>(x_)), sy(static_cast<size_t>(y_));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = Acquire(item, "self", kSelfFrames, false, [&](Acquisition&, FrameAnalysis& an, int) {
      const FrameStore& f = an.Store();
      for (int x = 1; x <= x_; ++x) sx[size_t(x - 1)] += f.SelfLineX[size_t(x)];
      for (int y = 1; y <= y_; ++y) sy[size_t(y - 1)] += f.SelfLineY[size_t(y)];
      return true;
    });
    if (!ok) return false;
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
    if (keys_.empty()) {
      CannotRun("keys", r.optional, keysNoData_ || info_.keyCount == 0 ? "this controller has no keys"
                                                                       : "the frames carried no key values");
      return;
    }
    JudgeTest t = Test("keys", JudgeVerdict::Pass, "");
    for (size_t k = 0; k < keys_.size(); ++k) Check(keys_[k], r.min, r.max, {0, 0, int(k + 1), 0, 0, ""}, &t.failures);
    t.figures = {{"keys", double(keys_.size())}};
    if (t.failures.empty()) {
      t.text = Count(keys_.size(), "key") + " within " + RangeText(r.min, r.max);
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
  std::vector<double> keys_;
  bool keysNoData_ = false;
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
  if (deviceLost || interrupted || !message.empty()) return false;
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
