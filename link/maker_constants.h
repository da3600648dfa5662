#pragma once
// The maker's constants as the link uses them.

#include <array>

#include "platform/hid/maker_ids.h"

namespace tavrin::link {

using tavrin::kBootloaderUnlock;
using tavrin::kBridgePid;
using tavrin::kIceEntry;
using tavrin::kLegacyControllerPid;
using tavrin::kMakerVid;
using tavrin::kOldBridgePid;
using tavrin::kVendorUsagePage;

// Team-member mode: the internal domains, unless the override file names others.
inline constexpr const char* kTeamSection = "Team_Member";
inline constexpr std::array<const char*, 2> kDefaultInternalDomains{"TAVRIN-RD", "TAVRIN-FAE"};

}  // namespace tavrin::link
