#include "platform/process/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace tavrin::interrupts {

namespace {

std::atomic<const char*> gProgram{"tavrin"};
std::atomic<const char*> gLeftState{nullptr};  // set while critical
std::atomic<int> gCritical{0};
std::atomic<int> gSignals{0};
std::atomic<pid_t> gChild{0};
std::atomic<int> gFromOthers{0};  // signals not sent by the parent process

static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

void Say(const char* a, const char* b = "", const char* c = "") {
  // Only write(2) here: the handler runs whatever the program was doing.
  for (const char* s : {a, b, c}) {
    size_t left = std::strlen(s);
    while (left > 0) {
      const ssize_t n = ::write(STDERR_FILENO, s, left);
      if (n <= 0) break;
      s += n;
      left -= size_t(n);
    }
  }
}

void OnSignal(int sig, siginfo_t* info, void*) {
  const int saved = errno;
  if (!info || info->si_code != SI_USER || info->si_pid != ::getppid()) gFromOthers.fetch_add(1);
  const int count = gSignals.fetch_add(1) + 1;
  const char* program = gProgram.load();
  const bool critical = gCritical.load() > 0;
  if (const pid_t child = gChild.load(); child > 0) {
    // The child says what it does with the signal; this program waits for it to end.
    ::kill(child, sig);
    if (count == 1) {
      errno = saved;
      return;
    }
  } else if (critical && count == 1) {
    Say(program, ": interrupted: finishing the firmware write first, so the controller keeps a working application "
                 "(interrupt again to stop at once)\n");
    errno = saved;
    return;
  }
  if (!critical) {
    Say(program, ": interrupted\n");
    ::_exit(kExitInterrupted);
  }
  const char* left = gLeftState.load();
  Say(program, ": stopped during the firmware write: ", left ? left : "the controller's state is unknown");
  Say("\n");
  ::_exit(kExitAbandoned);
}

}  // namespace

void Install(const char* program) {
  gProgram = program;
  struct sigaction sa {};
  sa.sa_sigaction = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_SIGINFO;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void EnterCritical(const char* leftState) {
  gLeftState = leftState;
  gCritical.fetch_add(1);
}

void LeaveCritical() { gCritical.fetch_sub(1); }

bool Requested() { return gSignals.load() > 0; }

bool OnlyFromParent() { return gSignals.load() > 0 && gFromOthers.load() == 0; }

void ForwardTo(pid_t child) { gChild = child; }

void ResetForTest() {
  gSignals = 0;
  gFromOthers = 0;
}

}  // namespace tavrin::interrupts
