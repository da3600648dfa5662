#pragma once
#include <memory>
#include <string>

#include "platform/hid/hid_bus.h"

namespace tavrin {

// The devices of a running tavrin-devsim, reached over its Unix socket.
std::unique_ptr<HidBus> MakeSimClientBus(const std::string& socketPath);

}  // namespace tavrin
