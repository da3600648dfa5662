#include "platform/process/interrupts.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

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

}  // namespace
}  // namespace tavrin
