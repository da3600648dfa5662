#pragma once
// Interrupts (SIGINT, SIGTERM, SIGHUP) for command-line work that must not stop half-way.
//
// Outside a critical stretch a signal ends the program at once: it says "<program>: interrupted"
// on standard error and exits with kExitInterrupted (the work so far changed nothing that needs
// finishing). Inside one (a firmware write, from entering the bootloader until the controller is
// back in application mode) the first signal is deferred: the program says so on standard error,
// the work goes on to its end, and the caller asks Requested() and exits with kExitInterrupted.
// A second signal ends the program at once with kExitAbandoned, after printing the state the
// critical stretch named (what the controller was left in).
//
// A child program started for the work (FirmLift) gets every signal passed on.

#include <sys/types.h>

namespace tavrin {

inline constexpr int kExitInterrupted = 8;
inline constexpr int kExitAbandoned = 9;

namespace interrupts {

// Installs the handlers; program names the messages ("tavrin", "firmlift").
void Install(const char* program);
// Enters a critical stretch. leftState is printed when a second signal ends it (a static text).
void EnterCritical(const char* leftState);
void LeaveCritical();
// A signal came (deferred or not yet acted on).
bool Requested();
// Inside a critical stretch now.
bool InCritical();
// Every signal that came was passed on by the parent process: a program run by another one (as
// FirmLift is by the bench) then ends with its own result, and the parent reports the interrupt.
bool OnlyFromParent();
// Signals are passed on to this child while it runs (0: none).
void ForwardTo(pid_t child);
// How far the critical work (or the child's) has come, 0..1000: the first signal says about how
// long finishing it takes.
void Progress(int permille);
// Written to standard output when a signal ends the program at once outside a critical stretch
// (the JSON document a --json run owes its reader); nullptr: nothing. The text must live on.
void SetExitDocument(const char* text);
// For tests: forgets what came.
void ResetForTest();

// Holds a critical stretch for a scope.
class Critical {
 public:
  explicit Critical(const char* leftState) { EnterCritical(leftState); }
  ~Critical() { LeaveCritical(); }
  Critical(const Critical&) = delete;
  Critical& operator=(const Critical&) = delete;
};

}  // namespace interrupts
}  // namespace tavrin
