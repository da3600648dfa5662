#include "upgrade/bridge_program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "link/hid_link.h"
#include "platform/ini/ini_file.h"

extern char** environ;

namespace tavrin::upgrade {

namespace {
bool Is(const std::u16string& product, const char* text) {
  return product == std::u16string(text, text + std::strlen(text));
}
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

pid_t StartTrustedProgram(const std::filesystem::path& path, std::string* why) {
  const int fd = OpenTrustedProgram(path, why);
  if (fd < 0) return -1;
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::string word = path.string();
  char* argv[] = {word.data(), nullptr};
  int report[2] = {-1, -1};
  if (nullFd < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    if (why) *why = std::string("cannot start: ") + std::strerror(errno);
    if (nullFd >= 0) ::close(nullFd);
    ::close(fd);
    return -1;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(nullFd, STDIN_FILENO);
    ::dup2(STDERR_FILENO, STDOUT_FILENO);
    // The checked file itself runs; its descriptor stays open so a script's interpreter can
    // read it.
    ::fcntl(fd, F_SETFD, 0);
    ::fexecve(fd, argv, environ);
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  ::close(nullFd);
  ::close(fd);
  if (pid < 0) {
    ::close(report[0]);
    if (why) *why = std::string("cannot start: ") + std::strerror(errno);
    return -1;
  }
  // The write end closes at a successful exec: nothing to read then.
  int e = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &e, sizeof e);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == sizeof e) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (why) *why = path.string() + ": cannot start: " + std::strerror(e);
    return -1;
  }
  return pid;
}

int WaitForProgram(EventLoop& loop, pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0 && errno != EINTR) return -1;
    loop.PumpWait(20);
  }
}

}  // namespace tavrin::upgrade
