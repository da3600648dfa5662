/*
 * Prints the HID devices it is handed, as text lines or as one JSON array, with the reason where
 * the user cannot open a node. The index in the text form is only the position in the caller's
 * list. Both forms ask NodeAccessProblem while printing, so the reason reflects access at that
 * moment.
 */
#include "cli/list_command.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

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
    if (const std::string why = NodeAccessProblem(d.path); !why.empty()) out << "   " << why << "\n";
  }
}

void PrintDeviceListJson(const std::vector<HidDeviceInfo>& devices, std::ostream& out) {
  nlohmann::json list = nlohmann::json::array();
  for (const HidDeviceInfo& d : devices) {
    const std::string why = NodeAccessProblem(d.path);
    // accessProblem is there for every device and is null when nothing is wrong, so a reader need
    // not test for the key.
    list.push_back({{"path", d.path},
                    {"vendorId", d.vendorId},
                    {"productId", d.productId},
                    {"usagePage", d.usagePage},
                    {"usage", d.usage},
                    {"inputReportLength", d.inputReportLength},
                    {"outputReportLength", d.outputReportLength},
                    {"product", ToUtf8(d.product)},
                    {"accessProblem", why.empty() ? nlohmann::json(nullptr) : nlohmann::json(why)}});
  }
  out << list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
}

std::string NodeAccessProblem(const std::string& path) {
  if (path.rfind("/dev/", 0) != 0) return {};
  if (::access(path.c_str(), R_OK | W_OK) == 0) return {};
  // errno is saved at once, since building the message could change it.
  const int error = errno;
  std::string why = "cannot open " + path + ": " + std::strerror(error);
  // Only a permission error gets the hint; a udev rule would not bring back a node that is
  // missing.
  if (error == EACCES || error == EPERM) {
    why += " (install packaging/udev/70-tavrin-hid.rules, see the README)";
  }
  return why;
}

}  // namespace tavrin::cli
