// Every test program keeps the user's state folder (the upgrade history, for one) in a folder of
// its own, never in the real one of whoever runs the tests.

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

std::string gDir;

const bool kStateHomeSet = [] {
  // A death test's child (the same program started again) keeps its parent's folder, which the
  // parent removes.
  if (const char* inherited = std::getenv("XDG_STATE_HOME");
      inherited && std::string(inherited).find("tavrin-test-state.") != std::string::npos) {
    return true;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "tavrin-test-state.XXXXXX").string();
  if (!::mkdtemp(dir.data())) return false;
  gDir = dir;
  ::setenv("XDG_STATE_HOME", dir.c_str(), 1);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(gDir, ec);
  });
  return true;
}();

}  // namespace
