/*
 * Runs the report descriptor parser over arbitrary bytes and ignores its result.
 */
#include <cstdint>
#include <span>

#include "platform/hid/report_descriptor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrin::ParseReportDescriptor(std::span(data, size));
  return 0;
}
