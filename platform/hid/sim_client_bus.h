#pragma once
#include <memory>
#include <string>

#include "platform/hid/hid_bus.h"

namespace tavrin {

// The devices of a running tavrin-devsim, reached over its Unix socket. A server that does not
// answer a request within answerLimitMs (or that runs as another user) counts as absent.
inline constexpr int kSimAnswerLimitMs = 3000;
std::unique_ptr<HidBus> MakeSimClientBus(const std::string& socketPath,
                                         int answerLimitMs = kSimAnswerLimitMs);

// Like a HID driver's input buffer: at most this many unread reports per handle; when full,
// the oldest is dropped.
inline constexpr size_t kSimClientInputDepth = 64;

}  // namespace tavrin
