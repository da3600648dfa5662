#pragma once
#include <ostream>
#include <string>
#include <vector>

#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

// One line per device: index, path, VID, PID, usage page, usage, report lengths, product. A
// device node this user cannot open gets a second line saying which and why.
// The same as one JSON array of objects (README, "JSON output").
void PrintDeviceListJson(const std::vector<HidDeviceInfo>& devices, std::ostream& out);
void PrintDeviceList(const std::vector<HidDeviceInfo>& devices, std::ostream& out);

// Empty when the user may read and write the device node (or the path is no node); otherwise
// the line that says why not.
std::string NodeAccessProblem(const std::string& path);

}  // namespace tavrin::cli
