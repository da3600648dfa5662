// The controller's capacitance side: the data modes, the all-node frames and their follow-up
// reads, the lines (trace loading, micro short) and the row-by-row frame, and the register space.

#include <algorithm>

#include "sim/controller.h"

namespace tavrin::sim {

void VirtualController::SetFrameSignal(const FrameSignal& signal) {
  FrameDevice d;
  d.family = config_.Family();
  d.caps = config_.cdcCaps;
  d.newerCore = (uint32_t(config_.core[0]) << 24 | uint32_t(config_.core[1]) << 16) >= 0x05020000;
  d.x = config_.channelsX;
  d.y = config_.channelsY;
  d.keys = config_.keyCount;
  d.keysInFrame = config_.keysInFrame;
  frames_ = std::make_unique<FrameEngine>(signal, d);
}

// The data-mode command, and the frame commands with their follow-up reads. nullopt: not one of
// these (the ordinary command handling takes it).
std::optional<std::vector<uint8_t>> VirtualController::FrameTransfer(std::span<const uint8_t> command,
                                                                     size_t readLength) {
  if (!command.empty() && command[0] == 0xF3 && readLength == 0) {
    lastCode_ = 0xF3;
    lastAnswer_.clear();
    readOffset_ = 0;
    lastLength_ = 0;
    const bool keyMode = command.size() >= 4 && command[3] == tp::kKeyNodes;
    if (!keyMode && command.size() >= 2 && frames_->SetMode(command[1]))
      cdcBusyUntil_ = Now() + config_.modeChangeMs * kNsPerMs;
    return std::vector<uint8_t>{};
  }
  const bool fresh = !command.empty() && (command[0] == tp::kXNodesFast || command[0] == tp::kYNodesFast);
  const bool more = command.empty() && stream_ && (lastCode_ == tp::kXNodesFast || lastCode_ == tp::kYNodesFast);
  if ((!fresh && !more) || readLength == 0) return std::nullopt;
  if (fresh) {
    if (Now() < cdcBusyUntil_) return std::nullopt;
    stream_ = frames_->Begin(command[0]);
    streamOffset_ = 0;
    lastCode_ = command[0];
  }
  const size_t step = stream_->wide ? 2 : 1;
  const auto header = ChunkHeader(*stream_, streamOffset_ / step);
  std::vector<uint8_t> out{header[0], header[1]};
  size_t n = std::min(readLength >= 2 ? readLength - 2 : 0, stream_->bytes.size() - std::min(streamOffset_, stream_->bytes.size()));
  n -= n % step;
  out.insert(out.end(), stream_->bytes.begin() + long(streamOffset_), stream_->bytes.begin() + long(streamOffset_ + n));
  streamOffset_ += n;
  if (out.size() > readLength) out.resize(readLength);
  lastAnswer_.clear();
  readOffset_ = 0;
  lastLength_ = out.size();
  return out;
}

uint32_t VirtualController::RegisterValue(uint32_t address) const {
  auto it = config_.registers.find(address);
  if (it != config_.registers.end()) return it->second;
  return uint32_t(uint64_t(address) * 0x9E3779B1ULL) ^ 0xA5A50000u;
}

// 0xE0/0xE1: a line (trace loading in data mode 0, micro-short phases 9 and 10); 0xE2/0xE3: the
// node frame row by row (0xE2: rows of X values, 0xE3: rows of Y values; family 1 one more).
std::optional<std::vector<uint8_t>> VirtualController::LineTransfer(std::span<const uint8_t> command,
                                                                    size_t readLength) {
  const bool fresh = !command.empty() && command[0] >= tp::kXDriven && command[0] <= tp::kYNodes;
  const bool more = command.empty() && lineStream_ && lastCode_ == lineStream_->code;
  if ((!fresh && !more) || readLength < 2 || (fresh && Now() < cdcBusyUntil_)) return std::nullopt;
  const uint8_t code = fresh ? command[0] : lineStream_->code;
  const FrameDevice& d = frames_->Device();
  const uint8_t mode = frames_->Mode();
  const bool exhausted = lineStream_ && lineStream_->line >= lineStream_->lines;
  if (!lineStream_ || lineStream_->code != code || lineStream_->mode != mode || exhausted) {
    LineStream ls;
    ls.code = code;
    ls.mode = mode;
    const bool rows = code == tp::kXNodes || code == tp::kYNodes;
    const int extra = d.family == 1 ? 1 : 0;
    if (rows) {
      const auto stream = frames_->Begin(0xE6);  // the next frame, counted
      (void)stream;
      const int64_t k = std::max<int64_t>(frames_->K(), 1);
      const bool byX = code == tp::kYNodes;  // 0xE3: a row per X channel, Y values each
      ls.lines = (byX ? d.x : d.y) + extra;
      ls.length = byX ? d.y : d.x;
      if (config_.byteLines) {
        ls.wide = !byX && (mode == 3 || mode == 4 || (mode == 2 && (config_.kernelIndex == 2 || config_.kernelIndex == 4)));
        ls.highBits = ls.wide && mode == 4 ? 0xA8 : 0;  // "CDC": the viewer keeps three bits of the high byte
        frames_->ForceWidth(ls.wide);
      }
      for (int r = 1; r <= ls.lines; ++r)
        for (int p = 1; p <= ls.length; ++p) ls.values.push_back(byX ? frames_->Node(k, r, p) : frames_->Node(k, p, r));
      if (config_.byteLines) frames_->ForceWidth(std::nullopt);
    } else {
      const bool lineY = code == tp::kYDriven;
      const int phase = mode == 9 || mode == 10 ? mode : 0;
      ls.wide = phase == 0 && !config_.byteLines;
      ls.lines = 1;
      ls.length = (lineY ? d.y : d.x) + (d.keysInFrame && phase ? d.keys : 0);
      for (int i = 1; i <= ls.length; ++i) ls.values.push_back(frames_->LineValue(phase, lineY, i, false));
    }
    lineStream_ = std::move(ls);
  }
  LineStream& ls = *lineStream_;
  if (skipRow_ && (code == tp::kXNodes || code == tp::kYNodes) && ls.pos == 0 && ls.line + 1 < ls.lines) {
    skipRow_ = false;
    ++ls.line;
  }
  const size_t width = ls.wide ? 2 : 1;
  std::vector<uint8_t> out{uint8_t((ls.line & 0x7F) | (code == tp::kYDriven ? 0x80 : 0)), uint8_t(ls.pos)};
  while (out.size() + width <= readLength && ls.pos < ls.length) {
    int32_t v = ls.values[size_t(ls.line * ls.length + ls.pos)];
    if (config_.byteLines && !ls.wide) v = std::clamp(v, 0, 255);  // an 8-bit reading saturates
    out.push_back(uint8_t(v));
    if (ls.wide) out.push_back(uint8_t((uint32_t(v) >> 8) | ls.highBits));
    ++ls.pos;
  }
  if (ls.pos >= ls.length) {
    ls.pos = 0;
    ++ls.line;
  }
  lastCode_ = code;
  lastAnswer_.clear();
  readOffset_ = 0;
  lastLength_ = out.size();
  return out;
}


}  // namespace tavrin::sim
