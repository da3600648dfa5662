#include "platform/process/interrupts.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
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
void Say(const char* a, const char* b = "", const char* c = "");
std::atomic<const char*> gExitDocument{nullptr};  // written to standard output by an at-once exit
std::atomic<int> gPermille{0};                    // how far the critical work is, 0..1000
std::atomic<int64_t> gCriticalSinceMs{0};

int64_t NowMs() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// A number as text, without anything a signal handler may not call.
const char* Number(int64_t v, char (&buf)[24]) {
  char* p = buf + sizeof buf - 1;
  *p = 0;
  if (v < 0) v = 0;
  do {
    *--p = char('0' + v % 10);
    v /= 10;
  } while (v > 0 && p > buf);
  return p;
}

// "about N s" from how far the work is and how long it has taken; "" before anything is known.
void SayRemaining() {
  const int permille = gPermille.load();
  if (permille <= 0 || permille >= 1000) return;
  const int64_t elapsed = NowMs() - gCriticalSinceMs.load();
  const int64_t left = (elapsed * (1000 - permille) / permille + 999) / 1000;
  char buf[24];
  Say(" (about ", Number(std::max<int64_t>(1, left), buf), " s)");
}

static_assert(std::atomic<const char*>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
              std::atomic<pid_t>::is_always_lock_free);

void Say(const char* a, const char* b, const char* c) {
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
    // The child decides what it does with the signal (finishing a write it has begun); this
    // program waits for it to end, and says so at once.
    ::kill(child, sig);
    if (count == 1) {
      Say(program, ": interrupted: passed on to the upgrade program, which finishes a firmware write it has begun");
      SayRemaining();
      Say("; interrupt again to abandon it\n");
      errno = saved;
      return;
    }
  } else if (critical && count == 1) {
    Say(program, ": interrupted: finishing the firmware write first, so the controller keeps a working application");
    SayRemaining();
    Say("; interrupt again to abandon it\n");
    errno = saved;
    return;
  }
  if (!critical) {
    Say(program, ": interrupted\n");
    if (const char* doc = gExitDocument.load()) {
      for (size_t left = std::strlen(doc); left > 0;) {
        const ssize_t n = ::write(STDOUT_FILENO, doc, left);
        if (n <= 0) break;
        doc += n;
        left -= size_t(n);
      }
    }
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
  if (gCritical.fetch_add(1) == 0) {
    gPermille = 0;
    gCriticalSinceMs = NowMs();
  }
}

void Progress(int permille) { gPermille = std::clamp(permille, 0, 1000); }

void SetExitDocument(const char* text) { gExitDocument = text; }

void LeaveCritical() { gCritical.fetch_sub(1); }

bool Requested() { return gSignals.load() > 0; }

bool InCritical() { return gCritical.load() > 0; }

bool OnlyFromParent() { return gSignals.load() > 0 && gFromOthers.load() == 0; }

void ForwardTo(pid_t child) {
  gPermille = 0;
  gCriticalSinceMs = NowMs();
  gChild = child;
}

void ResetForTest() {
  gSignals = 0;
  gFromOthers = 0;
}

}  // namespace tavrin::interrupts
