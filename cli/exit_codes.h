#pragma once
// The exit statuses of tavrin, one meaning each, so a production script can tell what went
// wrong without reading the text. (FirmLift keeps its own.)

#include "link/session.h"
#include "platform/process/interrupts.h"

namespace tavrin::cli {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;       // the work did not succeed (nothing more specific applies)
inline constexpr int kExitUsage = 2;        // a bad command line
inline constexpr int kExitNoDevice = 3;     // no device answered, or it went away
inline constexpr int kExitBadFile = 4;      // a file could not be read, or is not what it must be
inline constexpr int kExitRefused = 5;      // the device refused (bridge firmware, interface, I2C)
inline constexpr int kExitWriteFailed = 6;  // the firmware write failed
inline constexpr int kExitMismatch = 7;     // the image is for another controller or version
static_assert(kExitInterrupted == 8 && kExitAbandoned == 9);
inline constexpr int kExitInUse = 10;       // the device is in use by another program

// A connection that did not come about.
inline int ExitForConnect(link::LinkSession::Outcome outcome) {
  switch (outcome) {
    case link::LinkSession::Outcome::Connected: return kExitOk;
    case link::LinkSession::Outcome::GateFailed: return kExitRefused;
    default: return kExitNoDevice;
  }
}

inline constexpr char kExitCodeTable[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  the work did not succeed\n"
    "  2  bad command line\n"
    "  3  no device, or it stopped answering\n"
    "  4  bad file (unreadable, not a firmware image, wrong format)\n"
    "  5  the device refused (bridge firmware, interface, I2C)\n"
    "  6  the firmware write failed\n"
    "  7  the image is for another controller or version\n"
    "  8  interrupted (a firmware write that had begun was finished first)\n"
    "  9  stopped by a second interrupt during a firmware write\n"
    " 10  the device is in use by another program (named)\n";

}  // namespace tavrin::cli
