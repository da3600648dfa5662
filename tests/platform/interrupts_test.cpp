#include "platform/process/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>

namespace tavrin {
namespace {

// Outside a write an interrupt ends the program at once; inside one the first waits for the
// write, and a second ends it, saying what the controller was left in.
TEST(InterruptsDeathTest, DeferredOnlyInsideTheWrite) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        interrupts::Install("test");
        ::raise(SIGTERM);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kExitInterrupted), "test: interrupted");
  EXPECT_EXIT(
      {
        interrupts::Install("test");
        {
          interrupts::Critical write("left in its bootloader");
          ::raise(SIGINT);
          if (!interrupts::Requested()) std::_Exit(1);
        }
        std::_Exit(interrupts::OnlyFromParent() ? 2 : 3);
      },
      ::testing::ExitedWithCode(3), "finishing the firmware write first");
  EXPECT_EXIT(
      {
        interrupts::Install("test");
        interrupts::Critical write("left in its bootloader");
        ::raise(SIGINT);
        ::raise(SIGHUP);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(kExitAbandoned), "stopped during the firmware write: left in its bootloader");
}

// A run asked for JSON that an interrupt ends at once still writes its document to standard
// output; the first interrupt inside a write says about how long finishing it takes.
TEST(InterruptsDeathTest, AnAtOnceEndWritesItsDocumentAndADeferredOneItsTime) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    interrupts::Install("test");
    interrupts::SetExitDocument("{\"result\": \"interrupted\"}\n");
    ::raise(SIGINT);
    std::_Exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kExitInterrupted);
  EXPECT_EQ(text, "{\"result\": \"interrupted\"}\n");
  EXPECT_EXIT(
      {
        interrupts::Install("test");
        interrupts::Critical write("left in its bootloader");
        ::usleep(300 * 1000);
        interrupts::Progress(250);  // a quarter in 0.3 s: about 0.9 s to go
        ::raise(SIGINT);
        std::_Exit(3);
      },
      ::testing::ExitedWithCode(3), "finishing the firmware write first.* \\(about [0-9]+ s\\); interrupt again to abandon it");
}

}  // namespace
}  // namespace tavrin
