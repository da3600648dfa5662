#pragma once
// Protocol trace: one line per report, "<ms> OUT|IN <bytes as upper-case hex>".

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "platform/hid/hid_bus.h"

namespace tavrin {

class TraceSink {
 public:
  // Appends to the file; clock gives the milliseconds written at the start of each line. Only a
  // regular file (or a new one) is taken: a FIFO or a device would block or swallow the trace.
  // When it is refused, Ok() is false and *why (when given) says why.
  TraceSink(const std::string& path, std::function<int64_t()> clock, std::string* why = nullptr);
  ~TraceSink();
  bool Ok() const { return file_ != nullptr; }
  void Record(bool out, std::span<const uint8_t> report);

 private:
  std::FILE* file_;
  std::function<int64_t()> clock_;
  std::mutex mutex_;
};

// A bus whose handles record every report written and every report read.
std::unique_ptr<HidBus> MakeTracingBus(std::unique_ptr<HidBus> inner,
                                       std::shared_ptr<TraceSink> sink);

// The text of one trace line without its line end.
std::string TraceLine(int64_t ms, bool out, std::span<const uint8_t> report);

}  // namespace tavrin
