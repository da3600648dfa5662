#pragma once
#include <memory>

#include "platform/hid/hid_bus.h"

namespace tavrin {

// Real hardware through hidapi's hidraw backend.
std::unique_ptr<HidBus> MakeHidapiBus();
// Whether the hidapi library could be loaded.
bool HidapiAvailable();

}  // namespace tavrin
