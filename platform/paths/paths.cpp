#include "platform/paths/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tavrin {

namespace {
std::optional<std::filesystem::path> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

// Creates the folder 0700 if needed; true when it is ours and closed to others.
bool PrivateFolder(const std::filesystem::path& dir) {
  ::mkdir(dir.c_str(), 0700);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}
}  // namespace

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

bool IsSystemFolder(const std::filesystem::path& dir) {
  static const char* const kSystem[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                        "/libx32", "/opt", "/etc", "/boot", "/var", "/snap"};
  const std::string d = dir.lexically_normal().string();
  if (d == "/") return true;
  for (const char* s : kSystem) {
    const std::string root = s;
    if (d == root || d.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

std::filesystem::path ProgramFolder() {
  if (auto dir = Env("TAVRIN_PROGRAM_DIR")) return *dir;
  auto exe = ExecutableFolder();
  // Installed programs never write next to themselves, even when run as root (who may write
  // anywhere); a build tree or a portable copy elsewhere keeps its settings beside it.
  if (!IsSystemFolder(exe) && ::access(exe.c_str(), W_OK) == 0) return exe;
  auto config = Env("XDG_CONFIG_HOME");
  if (!config) config = Env("HOME").value_or("/tmp") / ".config";
  auto dir = *config / "tavrin";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

std::optional<std::filesystem::path> PrivateTempFolder() {
  std::filesystem::path dir;
  if (auto t = Env("TAVRIN_TEMP_DIR")) {
    dir = *t;
  } else if (auto run = Env("XDG_RUNTIME_DIR")) {
    dir = *run / "tavrin";
  } else {
    dir = "/tmp/tavrin-" + std::to_string(::geteuid());
  }
  if (!PrivateFolder(dir)) return std::nullopt;
  return dir;
}

}  // namespace tavrin
