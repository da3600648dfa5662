/*
 * Decides whether a bridge's firmware suits an action, and runs the outside program that can
 * replace that firmware. The acceptance checks compare the first three version bytes, and for some
 * actions the product string; the fourth byte plays no part. The program's path is looked up
 * first, then opened and checked, and the checked descriptor is what gets executed. The resulting
 * process id goes to the wait, which keeps the event loop running. No state is kept between calls.
 */
#include "upgrade/bridge_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/hid_link.h"
#include "platform/ini/ini_file.h"

namespace tavrin::upgrade {

namespace {
bool Is(const std::u16string& product, const char* text) {
  return product == std::u16string(text, text + std::strlen(text));
}
// For 1, 6, 1 a bridge at 1.6.4 passes, while 1.6.0 and 1.7.0 fail.
bool Version(const std::array<uint8_t, 4>& v, int major, int minor, int build) {
  return v[0] == major && v[1] == minor && v[2] >= build;
}
}  // namespace

bool BridgeAccepted(BridgeAction action, const std::u16string& product,
                    const std::array<uint8_t, 4>& v) {
  const bool tddi = Is(product, link::kTddiBridgeProduct);
  switch (action) {
    case BridgeAction::OnlineProgramming:
      return v[0] == 1 && v[1] == 6 && v[2] == 1;
    case BridgeAction::ReadBootloaderVersion:
      // The product must be one of the two known ones here; Programming judges any product but the
      // TDDI bridge by the 1.6 rule.
      return (Is(product, kI2CBridgeProduct) && Version(v, 1, 6, 1)) || (tddi && Version(v, 2, 4, 2));
    case BridgeAction::Programming:
      return tddi ? Version(v, 2, 4, 2) : Version(v, 1, 6, 1);
  }
  return false;
}

bool UpgradedBridgeAccepted(const std::array<uint8_t, 4>& v) { return Version(v, 1, 6, 1); }

std::optional<std::filesystem::path> ConfiguredBridgeUpgradeProgram(const link::OverrideSettings& o) {
  if (const char* named = std::getenv("TAVRIN_BRIDGE_UPGRADE"); named && *named) {
    return std::filesystem::path(named);
  }
  if (!o.bridgeUpgradeProgram.empty()) return std::filesystem::path(o.bridgeUpgradeProgram);
  return std::nullopt;
}

int OpenTrustedProgram(const std::filesystem::path& path, std::string* why) {
  auto fail = [&](const std::string& text) {
    if (why) *why = path.string() + ": " + text;
    return -1;
  };
  if (!path.is_absolute()) return fail("not an absolute path");
  // Never blocks on a FIFO; a link is followed, and what it leads to is what gets checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fail(std::strerror(errno));
  struct stat st{};
  std::string problem;
  // The first test that fails names the problem. A root-owned file with mode 0755 passes them all;
  // with 0775 it is refused for the group's write bit.
  if (::fstat(fd, &st) != 0) {
    problem = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    problem = "not a regular file";
  } else if ((st.st_mode & S_IXUSR) == 0) {
    problem = "not executable";
  } else if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    problem = "owned by another user";
  } else if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    problem = "writable by others";
  }
  if (!problem.empty()) {
    ::close(fd);
    return fail(problem);
  }
  return fd;
}

pid_t StartTrustedProgram(const std::filesystem::path& path, std::string* why, const ChildIo& io) {
  const int fd = OpenTrustedProgram(path, why);
  if (fd < 0) return -1;
  const pid_t pid = ExecuteDescriptor(fd, {path.string()}, io, why);
  // OpenTrustedProgram already puts the path before its own messages, so only a failed execution
  // needs it added.
  if (pid < 0 && why) *why = path.string() + ": " + *why;
  return pid;
}

int WaitForProgram(EventLoop& loop, pid_t pid) {
  const ProgramEnd end = WaitForProgramEnd(loop, pid);
  return end.exited ? end.status : -1;
}

}  // namespace tavrin::upgrade
