#pragma once
// Starting another program from a file that was checked through an open descriptor (the file
// that runs is the file that was checked, whatever happens to its name meanwhile), with an
// argument vector (never a shell), and waiting for it while the event loop keeps working.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock/event_loop.h"

namespace tavrin {

struct ChildIo {
  bool inputFromNull = true;  // standard input from /dev/null
  enum class Output { Inherit, ToStandardError, ToFile };
  Output output = Output::Inherit;  // standard output and, for ToFile, standard error
  // ToFile: created or emptied (mode 0600), never written through a link.
  std::filesystem::path logFile;
  // Variables added to (or replacing those of) this process's environment, "NAME=value".
  std::vector<std::string> environment;
  // In a process group of its own: a terminal's Ctrl-C reaches this process only, which decides
  // what the child gets (once, not twice).
  bool ownProcessGroup = false;
  // Descriptors the child keeps (a device lock handed down); every other one above the standard
  // three is closed at the exec.
  std::vector<int> keepFds;
};

// Runs the program open at fd (closed here, in any case) with argv (argv[0] first). Returns its
// process ID, or -1 with *why when it cannot be started (also when the exec itself fails).
pid_t ExecuteDescriptor(int fd, const std::vector<std::string>& argv, const ChildIo& io, std::string* why);

struct ProgramEnd {
  bool exited = false;  // false: ended by a signal (or could not be waited for)
  int status = 0;       // the exit status when exited, else the signal's number
};
// Waits for the program to end while the loop keeps working: the loop pumps 20 ms at a time
// (on virtual time with a short real pause in between, so virtual time does not race ahead of
// the program); work queued before the end was seen runs before it returns.
ProgramEnd WaitForProgramEnd(EventLoop& loop, pid_t pid);

}  // namespace tavrin
