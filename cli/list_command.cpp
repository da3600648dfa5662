#include "cli/list_command.h"

#include <cstdio>

namespace tavrin::cli {

void PrintDeviceList(const std::vector<HidDeviceInfo>& devices, std::ostream& out) {
  if (devices.empty()) {
    out << "No HID devices found.\n";
    return;
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    const HidDeviceInfo& d = devices[i];
    char line[160];
    std::snprintf(
        line, sizeof(line), "VID 0x%04X  PID 0x%04X  UsagePage 0x%04X  Usage 0x%04X  In %u  Out %u",
        d.vendorId, d.productId, d.usagePage, d.usage, d.inputReportLength, d.outputReportLength);
    out << i << "  " << d.path << "  " << line << "  \"" << ToUtf8(d.product) << "\"\n";
  }
}

}  // namespace tavrin::cli
