#pragma once
#include <ostream>
#include <vector>

#include "platform/hid/hid_bus.h"

namespace tavrin::cli {

// One line per device: index, path, VID, PID, usage page, usage, report lengths, product.
void PrintDeviceList(const std::vector<HidDeviceInfo>& devices, std::ostream& out);

}  // namespace tavrin::cli
