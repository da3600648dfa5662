// Programs started from a checked descriptor get nothing of ours but the standard three.

#include "platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>


namespace tavrin {
namespace {

// A descriptor this process inherited without close-on-exec (a caller's log, a socket) does not
// reach the upgrade program or the bridge program.
TEST(ExecuteDescriptor, InheritedDescriptorsDoNotPassOn) {
  const auto dir = std::filesystem::temp_directory_path() / ("process-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto marker = dir / "inherited-marker";
  std::ofstream(marker) << "x";
  const int inherited = ::open(marker.c_str(), O_RDONLY);  // no O_CLOEXEC, as a caller might leave it
  ASSERT_GE(inherited, 0);
  const int program = ::open("/bin/sh", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(program, 0);
  ChildIo io;
  io.output = ChildIo::Output::ToFile;
  io.logFile = dir / "log";
  const std::string probe = "readlink /proc/$$/fd/" + std::to_string(inherited) + "; echo end";
  std::string why;
  const pid_t pid = ExecuteDescriptor(program, {"sh", "-c", probe}, io, &why);
  ASSERT_GT(pid, 0) << why;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(inherited);
  std::ifstream in(io.logFile);
  std::stringstream log;
  log << in.rdbuf();
  EXPECT_EQ(log.str(), "end\n");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tavrin
