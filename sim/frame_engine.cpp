/*
 * Turns a signal description into the bytes of touch frames, and parses the noise and finger texts
 * that go into it. Begin moves the frame number k_ on for a node frame, computes each value for
 * it, clamps it to the mode's format and packs it into a stream; ChunkHeader then maps a value's
 * index in that stream to its position. LineValue and Keys read k_ without advancing it, so they
 * go with the frame begun last. Noise keeps no generator state: the same settings and frame number
 * give the same values.
 */
#include "sim/frame_engine.h"

#include <algorithm>
#include <cmath>
#include <sstream>

#include "platform/ini/numeric.h"

namespace tavrin::sim {

namespace {

bool Bit(uint8_t b, int n) { return (b >> n) & 1; }

// Scrambles the bits (the MurmurHash3 64-bit finalizer), so neighbouring frames and nodes get
// unrelated noise.
uint64_t Mix(uint64_t v) {
  v ^= v >> 33;
  v *= 0xff51afd7ed558ccdULL;
  v ^= v >> 33;
  v *= 0xc4ceb9fe1a85ec53ULL;
  v ^= v >> 33;
  return v;
}

std::optional<int64_t> Int(const std::string& s) { return StrictInteger(s); }

// "a-b" or "a"
bool Range(const std::string& s, int* lo, int* hi) {
  // "3-7" gives 3 and 7, a lone "5" gives 5 and 5. Positions count from 1, and the outputs are
  // written only on success.
  const size_t dash = s.find('-');
  auto a = Int(s.substr(0, dash));
  auto b = dash == std::string::npos ? a : Int(s.substr(dash + 1));
  if (!a || !b || *a < 1 || *b < *a || *b > 127) return false;
  *lo = int(*a);
  *hi = int(*b);
  return true;
}

}  // namespace

bool ParseNoise(const std::string& text, FrameSignal* s, std::string* error) {
  if (text == "none") {
    s->noise = FrameSignal::Noise::None;
    return true;
  }
  if (text.rfind("alternate:", 0) == 0) {
    auto a = Int(text.substr(10));
    if (a && *a >= 0 && *a <= 65535) {
      s->noise = FrameSignal::Noise::Alternate;
      s->alternate = int(*a);
      return true;
    }
  } else if (text.rfind("gauss:", 0) == 0) {
    const std::string rest = text.substr(6);
    const size_t colon = rest.find(':');
    // -1 marks a missing or unreadable seed, which the check below refuses: "gauss:2.5" fails,
    // "gauss:2.5:7" passes.
    const int64_t seed = colon == std::string::npos ? -1 : Int(rest.substr(colon + 1)).value_or(-1);
    char* end = nullptr;
    const std::string sigmaText = rest.substr(0, colon);
    const double sigma = std::strtod(sigmaText.c_str(), &end);
    // strtod must have consumed the whole text, so "2x" is refused; an empty sigma needs its own
    // test because strtod would return 0 with end at the terminator.
    if (seed >= 0 && !sigmaText.empty() && end && *end == '\0' && sigma >= 0 && sigma <= 10000) {
      s->noise = FrameSignal::Noise::Gauss;
      s->sigma = sigma;
      s->seed = uint64_t(seed);
      return true;
    }
  }
  if (error) *error = "noise must be none, alternate:<a> or gauss:<sigma>:<seed>, not \"" + text + "\"";
  return false;
}

// Use *f only when this returns true, since the ranges are stored before the later words are
// checked. "1-3 2 500 1 20 alternate:8" covers x 1 to 3 at y 2 with 500 plus or minus 8, in frames
// 1 to 20 inclusive.
bool ParseFinger(const std::string& text, FingerSignal* f, std::string* error) {
  std::istringstream in(text);
  std::vector<std::string> parts;
  for (std::string w; in >> w;) parts.push_back(w);
  bool ok = parts.size() >= 4 && parts.size() <= 6 && Range(parts[0], &f->x0, &f->x1) &&
            Range(parts[1], &f->y0, &f->y1);
  if (ok) {
    auto v = Int(parts[2]);
    auto from = Int(parts[3]);
    ok = v && from && *v >= -65536 && *v <= 65535 && *from >= 1;
    if (ok) {
      f->value = int(*v);
      f->fromK = *from;
    }
  }
  // An end frame is accepted only as the fifth word, so it has to come before "alternate:".
  for (size_t i = 4; ok && i < parts.size(); ++i) {
    if (parts[i].rfind("alternate:", 0) == 0) {
      auto a = Int(parts[i].substr(10));
      ok = a && *a >= 0 && *a <= 65535;
      if (ok) f->alternate = int(*a);
    } else if (i == 4) {
      auto to = Int(parts[i]);
      ok = to && *to >= f->fromK;
      if (ok) f->toK = *to;
    } else {
      ok = false;
    }
  }
  if (!ok && error)
    *error = "a finger is <x0>-<x1> <y0>-<y1> <value> <from_k> [<to_k>] [alternate:<a>], not \"" + text + "\"";
  return ok;
}

// In family 13, modes 1 to 6 take the first flag from bit code-1 of caps[0] and the second from
// the same bit of caps[1], inverted. Modes 0x20 to 0x23 find both in caps[2], the inverted one
// four bits higher, and their bit order does not follow the codes.
DataModeFormat ModeFormat(const FrameDevice& d, uint8_t code) {
  const auto& c = d.caps;
  switch (d.family) {
    case 13:
      switch (code) {
        case 0x0C:
        case 0x0B: return {true, false, false};
        case 1: return {Bit(c[0], 0), !Bit(c[1], 0), false};
        case 2: return {Bit(c[0], 1), !Bit(c[1], 1), false};
        case 3: return {Bit(c[0], 2), !Bit(c[1], 2), false};
        case 4: return {Bit(c[0], 3), !Bit(c[1], 3), true};
        case 5: return {Bit(c[0], 4), !Bit(c[1], 4), true};
        case 6: return {Bit(c[0], 5), !Bit(c[1], 5), true};
        case 0x20: return {Bit(c[2], 3), !Bit(c[2], 7), false};
        case 0x21: return {Bit(c[2], 1), !Bit(c[2], 5), false};
        case 0x22: return {Bit(c[2], 2), !Bit(c[2], 6), true};
        case 0x23: return {Bit(c[2], 0), !Bit(c[2], 4), true};
        default: return {};
      }
    case 10:
      switch (code) {
        case 4: return {true, false, false};
        case 0x10: return {true, false, true};
        case 0x11: return {false, false, true};
        default: return {};
      }
    case 11:
      switch (code) {
        case 0x0C:
        case 3: return {true, false, false};
        case 1: return {false, d.newerCore, false};
        case 0x10: return {true, false, true};
        default: return {};
      }
    default: return {};
  }
}

// Saturates instead of wrapping: in an unsigned one-byte format 300 becomes 255 and -5 becomes 0.
int32_t FrameEngine::Clamp(int64_t v, const DataModeFormat& s) {
  const int64_t lo = s.isSigned ? (s.wide ? -32768 : -128) : 0;
  const int64_t hi = s.isSigned ? (s.wide ? 32767 : 127) : (s.wide ? 65535 : 255);
  return int32_t(std::clamp(v, lo, hi));
}

// The salt keeps the Gauss draws of nodes (0), self lines (1), keys (2) and LineValue (3 + phase)
// apart where their coordinates coincide.
int32_t FrameEngine::Noise(int64_t k, int x, int y, int salt) const {
  switch (signal_.noise) {
    case FrameSignal::Noise::None: return 0;
    case FrameSignal::Noise::Alternate: return (k % 2) ? signal_.alternate : -signal_.alternate;
    case FrameSignal::Noise::Gauss: {
      const uint64_t h = Mix(signal_.seed ^ Mix(uint64_t(k) * 1315423911ULL + uint64_t(x) * 2654435761ULL +
                                                uint64_t(y) * 97531ULL + uint64_t(salt)));
      // Box-Muller on two separate 26-bit pieces of the hash. The + 1.0 keeps u1 above zero, where
      // the logarithm would be infinite.
      const double u1 = (double((h >> 11) & ((1ULL << 26) - 1)) + 1.0) / double(1ULL << 26);
      const double u2 = double(h >> 38) / double(1ULL << 26);
      const double g = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
      return int32_t(std::lround(g * signal_.sigma));
    }
  }
  return 0;
}

int32_t FrameEngine::Node(int64_t k, int x, int y) const {
  const DataModeFormat format = Format();
  // Searched from the back, so the finger listed last wins where fingers overlap. Its value
  // replaces baseline, slope and noise altogether.
  for (auto it = signal_.fingers.rbegin(); it != signal_.fingers.rend(); ++it) {
    const FingerSignal& f = *it;
    if (k >= f.fromK && k <= f.toK && x >= f.x0 && x <= f.x1 && y >= f.y0 && y <= f.y1) {
      const int alt = f.alternate ? ((k % 2) ? f.alternate : -f.alternate) : 0;
      return Clamp(int64_t(f.value) + alt, format);
    }
  }
  // Slopes count from node 1: baseline 1000 with slopeX 5 gives 1010 at x = 3, before noise.
  const int64_t v = int64_t(signal_.baseline) + int64_t(signal_.slopeX) * (x - 1) +
                    int64_t(signal_.slopeY) * (y - 1) + Noise(k, x, y, 0);
  return Clamp(v, format);
}

// Here a finger adds to the baseline instead of replacing it, and only once per line however many
// fingers cover it.
int32_t FrameEngine::Self(int64_t k, bool lineY, int i) const {
  int64_t v = signal_.selfBaseline + Noise(k, lineY ? 0 : i, lineY ? i : 0, 1);
  for (const FingerSignal& f : signal_.fingers) {
    if (k < f.fromK || k > f.toK) continue;
    if (lineY ? (i >= f.y0 && i <= f.y1) : (i >= f.x0 && i <= f.x1)) {
      v += signal_.selfFinger;
      break;
    }
  }
  return Clamp(v, Format());
}

int32_t FrameEngine::Key(int64_t k, int i) const {
  // Keys count from 1; one without an entry in the list falls back to the node baseline.
  const int base = size_t(i - 1) < signal_.keys.size() ? signal_.keys[size_t(i - 1)] : signal_.baseline;
  return Clamp(int64_t(base) + Noise(k, i, 0, 2), Format());
}

namespace {
// Low byte first; a negative value goes out in two's complement, so -2 in wide form is FE FF.
void Put(std::vector<uint8_t>& out, int32_t v, bool wide) {
  out.push_back(uint8_t(v));
  if (wide) out.push_back(uint8_t(uint32_t(v) >> 8));
}
}  // namespace

FrameEngine::Stream FrameEngine::Begin(uint8_t code) {
  Stream s;
  const DataModeFormat format = Format();
  s.code = code;
  s.wide = format.wide;
  s.self = format.self;
  // A self pass shares the number of the node frame before it, so fingers and noise stay in step.
  // The max below covers a self pass that comes before the first node frame.
  if (!format.self) ++k_;
  const int64_t k = std::max<int64_t>(k_, 1);
  const int X = device_.x, Y = device_.y;
  if (format.self) {
    s.fast = X;
    s.slow = 2;
    for (int i = 1; i <= X; ++i) Put(s.bytes, Self(k, false, i), s.wide);
    for (int i = 1; i <= Y; ++i) Put(s.bytes, Self(k, true, i), s.wide);
    return s;
  }
  // 0xE7 sends the frame column by column, so y becomes the fast index; ChunkHeader marks the same
  // code with its top bit.
  if (code == 0xE7) {
    s.fast = Y;
    s.slow = X;
    for (int x = 1; x <= X; ++x)
      for (int y = 1; y <= Y; ++y) Put(s.bytes, Node(k, x, y), s.wide);
    return s;
  }
  s.fast = X;
  s.slow = Y;
  for (int y = 1; y <= Y; ++y)
    for (int x = 1; x <= X; ++x) Put(s.bytes, Node(k, x, y), s.wide);
  // Keys travel as one more row in the all-node frame of the controllers that say so.
  if (device_.keysInFrame && device_.family == 13 && mode_ == 0x0C)
    for (int i = 1; i <= device_.keys; ++i) Put(s.bytes, Key(k, i), s.wide);
  return s;
}

// Begin has no mode or width parameter, so both are lent to it through members for one call and
// then put back. The frame count is not put back: a captured node frame advances it.
FrameEngine::Stream FrameEngine::Capture(uint8_t code, uint8_t mode, std::optional<bool> wide) {
  const uint8_t before = mode_;
  mode_ = mode;
  forceWide_ = wide;
  Stream s = Begin(code);
  forceWide_.reset();
  mode_ = before;
  return s;
}

int32_t FrameEngine::LineValue(int phase, bool lineY, int i, bool wide) const {
  const int64_t k = std::max<int64_t>(k_, 1);
  DataModeFormat format;
  format.wide = wide || phase == 0;
  int64_t v = phase == 0 ? int64_t(signal_.selfBaseline) + 4 * i : int64_t(signal_.selfBaseline % 200) + i;
  // Phase 10 alone shows the short, on one line of each axis.
  if (phase == 10 && i == (lineY ? signal_.shortY : signal_.shortX)) v += signal_.shortDelta;
  v += Noise(k, lineY ? 0 : i, lineY ? i : 0, 3 + phase);
  return Clamp(v, format);
}

std::vector<uint8_t> FrameEngine::Keys(bool wide) const {
  // Key has already clamped to the current mode's format; the second clamp fits the width asked
  // for here, so 200 becomes 127 in narrow form.
  std::vector<uint8_t> out;
  for (int i = 1; i <= device_.keys; ++i)
    Put(out, std::clamp(Key(std::max<int64_t>(k_, 1), i), wide ? -32768 : -128, wide ? 65535 : 127), wide);
  return out;
}

// With 20 values per row, index 45 gives {2, 5}, or {0x82, 5} for 0xE7. In a self pass the first
// byte picks the axis: with 20 X lines, index 20 is the first Y line, {1, 0}.
std::array<uint8_t, 2> ChunkHeader(const FrameEngine::Stream& s, size_t valueIndex) {
  const size_t fast = size_t(std::max(s.fast, 1));
  if (s.self) {
    const bool second = valueIndex >= fast;
    return {uint8_t(second ? 1 : 0), uint8_t(second ? valueIndex - fast : valueIndex)};
  }
  const uint8_t slow = uint8_t(valueIndex / fast);
  return {uint8_t((slow & 0x7F) | (s.code == 0xE7 ? 0x80 : 0)), uint8_t(valueIndex % fast)};
}

}  // namespace tavrin::sim
