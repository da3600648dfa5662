#pragma once
// The bridge firmware check of the upgrade actions and the bridge upgrade program: which
// bridges each action accepts, and starting the outside program that brings a bridge to a
// firmware the form can drive.

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "link/override_file.h"
#include "platform/clock/event_loop.h"
#include "platform/process/process.h"

namespace tavrin::upgrade {

enum class BridgeAction { OnlineProgramming, ReadBootloaderVersion, Programming };

inline constexpr char kI2CBridgeProduct[] = "TAVRIN I2C Bridge.";

// Whether the action may drive a bridge with this product string and firmware version. Major
// and minor must match exactly; only the build has a lower bound.
bool BridgeAccepted(BridgeAction action, const std::u16string& product,
                    const std::array<uint8_t, 4>& version);
// The firmware the upgrade program must leave: 1.6.x with x >= 1.
bool UpgradedBridgeAccepted(const std::array<uint8_t, 4>& version);

// The bridge upgrade program: TAVRIN_BRIDGE_UPGRADE when set, else [Bridge_Upgrade] Program= of
// the override file; nothing when neither names one.
std::optional<std::filesystem::path> ConfiguredBridgeUpgradeProgram(const link::OverrideSettings& overrides);

// Opens a program that may be started: an absolute path to a regular, executable file owned by
// root or by this user and writable by nobody else. Returns the open descriptor (the file that
// was checked is the file that runs), or -1 with *why saying what is wrong.
int OpenTrustedProgram(const std::filesystem::path& path, std::string* why);

// Starts the checked program with the argument vector [path] (no shell), by default with
// standard input from /dev/null and its standard output on standard error. -1 (and *why) when
// it cannot start.
pid_t StartTrustedProgram(const std::filesystem::path& path, std::string* why,
                          const ChildIo& io = {true, ChildIo::Output::ToStandardError, {}, {}, false, {}});

// Waits for the program to end while the loop keeps working. Returns its exit status, or -1
// when a signal ended it.
int WaitForProgram(EventLoop& loop, pid_t pid);

}  // namespace tavrin::upgrade
