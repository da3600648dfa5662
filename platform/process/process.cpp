#include "platform/process/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace tavrin {

pid_t ExecuteDescriptor(int fd, const std::vector<std::string>& args, const ChildIo& io, std::string* why) {
  auto fail = [&](const std::string& text, int more = -1) {
    if (why) *why = text;
    if (more >= 0) ::close(more);
    ::close(fd);
    return pid_t(-1);
  };
  if (fd < 0) return fail("no program");
  const int input = io.inputFromNull ? ::open("/dev/null", O_RDONLY | O_CLOEXEC) : -1;
  if (io.inputFromNull && input < 0) return fail(std::string("/dev/null: ") + std::strerror(errno));
  int output = -1;
  if (io.output == ChildIo::Output::ToFile) {
    // Without blocking (a FIFO there must not hold the caller until someone reads it), and only a
    // regular file: anything else there is refused with the reason.
    output = ::open(io.logFile.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0600);
    std::string problem;
    if (output < 0) {
      problem = errno == ELOOP ? "is a link" : errno == ENXIO ? "is a FIFO" : std::strerror(errno);
    } else {
      struct stat st {};
      if (::fstat(output, &st) != 0) problem = std::strerror(errno);
      else if (!S_ISREG(st.st_mode)) problem = S_ISFIFO(st.st_mode) ? "is a FIFO" : "is not a regular file";
      else if (::ftruncate(output, 0) != 0) problem = std::strerror(errno);
      if (problem.empty()) ::fcntl(output, F_SETFL, ::fcntl(output, F_GETFL) & ~O_NONBLOCK);
    }
    if (!problem.empty()) {
      const std::string text = "cannot write the log " + io.logFile.string() + ": " + problem;
      if (input >= 0) ::close(input);
      return fail(text, output);
    }
  }
  // Everything the child needs is made before the fork: after it only async-signal-safe calls.
  std::vector<std::string> words = args;
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> vars = io.environment;
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    const auto name = v.substr(0, v.find('=') + 1);
    bool replaced = false;
    for (const auto& x : vars) replaced = replaced || std::string_view(x).substr(0, x.find('=') + 1) == name;
    if (!replaced) envp.push_back(*e);
  }
  for (auto& x : vars) envp.push_back(x.data());
  envp.push_back(nullptr);
  // The kernel needs the program's descriptor after the exec only for a "#!" script (its
  // interpreter reads it): only then does it stay open in the child.
  char magic[2] = {};
  const bool script = ::pread(fd, magic, 2, 0) == 2 && magic[0] == '#' && magic[1] == '!';
  int report[2] = {-1, -1};
  if (::pipe2(report, O_CLOEXEC) != 0) {
    const std::string text = std::string("cannot start: ") + std::strerror(errno);
    if (input >= 0) ::close(input);
    return fail(text, output);
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (io.ownProcessGroup) ::setpgid(0, 0);
    if (input >= 0) ::dup2(input, STDIN_FILENO);
    if (io.output == ChildIo::Output::ToStandardError) ::dup2(STDERR_FILENO, STDOUT_FILENO);
    if (output >= 0) {
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
    }
    // Nothing this process inherited or opened passes on: every descriptor above the standard
    // three closes at the exec (the program's own only for a script, whose interpreter reads it).
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    for (int keep : io.keepFds) ::fcntl(keep, F_SETFD, 0);
    if (script) ::fcntl(fd, F_SETFD, 0);
    ::fexecve(fd, argv.data(), envp.data());
    const int e = errno;
    [[maybe_unused]] auto n = ::write(report[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (input >= 0) ::close(input);
  if (output >= 0) ::close(output);
  ::close(fd);
  if (pid < 0) {
    ::close(report[0]);
    if (why) *why = std::string("cannot start: ") + std::strerror(errno);
    return -1;
  }
  // The pipe's write end closes at a successful exec: then nothing is read.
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
    if (why) *why = std::string("cannot start: ") + std::strerror(e);
    return -1;
  }
  return pid;
}

ProgramEnd WaitForProgramEnd(EventLoop& loop, pid_t pid) {
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      loop.PumpWait(0);  // what the program handed over before it ended is taken first
      if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
      return {false, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
    }
    if (r < 0 && errno != EINTR) return {};
    loop.PumpWait(20);
    if (loop.Time().IsVirtual()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace tavrin
