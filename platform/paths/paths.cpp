/*
 * Works out from environment variables, the user database and folder permissions where a program
 * keeps its files. UserFolder builds the three per-user folders, going from the XDG variable to
 * the home and then to PrivateTempFolder, while BesideProgramOr picks the executable's folder or
 * one of those as its fallback. PrivateFolderProblem is the one test of privacy, and it makes the
 * folder before looking at it. Paths are worked out afresh at each call, so a changed environment
 * shows at once.
 */
#include "platform/paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tavrin {

namespace {
// A variable set to nothing counts as unset; otherwise an empty XDG_RUNTIME_DIR would give the
// relative path "tavrin".
std::optional<std::filesystem::path> Env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::filesystem::path(v);
}

// Only an absolute value counts (a relative one would land wherever the program was started).
std::optional<std::filesystem::path> AbsoluteEnv(const char* name) {
  auto v = Env(name);
  if (!v || !v->is_absolute()) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> UserHome() {
  if (auto home = AbsoluteEnv("HOME")) return home;
  // getpwuid_r puts the strings that pw points to into buf, so the path is copied out before buf
  // goes. It also returns 0 for a user with no entry, leaving found null.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir &&
      found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::nullopt;
}

// The XDG folder, else home/<below>, else <private temporary folder>/<inPrivate>; "tavrin" in it.
std::filesystem::path UserFolder(const char* xdg, const char* below, const char* inPrivate) {
  if (auto dir = AbsoluteEnv(xdg)) return *dir / "tavrin";
  if (auto home = UserHome()) return *home / below / "tavrin";
  if (auto priv = PrivateTempFolder()) return *priv / inPrivate;
  // Nowhere private to keep anything: a place where nothing can be read or written.
  return "/nonexistent/tavrin";
}

bool PrivateFolder(const std::filesystem::path& dir) { return PrivateFolderProblem(dir).empty(); }
}  // namespace

// mkdir makes one level only, so the parent must exist. EEXIST is no failure: a folder already
// there goes through the same checks as a new one.
std::string PrivateFolderProblem(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::string("cannot be made: ") + std::strerror(errno);
  struct stat st {};
  // lstat looks at the name itself, so even a link to a private folder of this user is refused.
  if (::lstat(dir.c_str(), &st) != 0) return std::strerror(errno);
  if (S_ISLNK(st.st_mode)) return "is a link, not a folder";
  if (!S_ISDIR(st.st_mode)) return "is not a folder";
  if (st.st_uid != ::geteuid()) return "belongs to another user";
  // Only the group and other bits matter: 0750 & 077 leaves 050 and is refused, 0700 leaves 0.
  if ((st.st_mode & 077) != 0) {
    char text[96];
    std::snprintf(text, sizeof text, "is open to other users (mode %04o); it must be 0700 (chmod 700 it)",
                  unsigned(st.st_mode & 07777));
    return text;
  }
  return {};
}

std::filesystem::path ExecutableFolder() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::current_path() : exe.parent_path();
}

bool IsSystemFolder(const std::filesystem::path& dir) {
  static const char* const kSystem[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64",
                                        "/libx32", "/opt", "/etc", "/boot", "/var", "/snap"};
  // Works on the text alone, without following links: "/usr/../home/u" becomes "/home/u" and is no
  // system folder.
  const std::string d = dir.lexically_normal().string();
  if (d == "/") return true;
  for (const char* s : kSystem) {
    const std::string root = s;
    // The added slash keeps "/usrlocal" from matching "/usr", while "/usr/lib" does match.
    if (d == root || d.rfind(root + "/", 0) == 0) return true;
  }
  return false;
}

bool UserMayKeepFilesIn(const std::filesystem::path& dir) {
  if (IsSystemFolder(dir) || ::access(dir.c_str(), W_OK) != 0) return false;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return false;
  // Refuses a folder of root's that everyone may write to, such as /tmp, unless the user is root.
  return !(st.st_uid == 0 && ::geteuid() != 0);
}

namespace {
// The executable's folder when the user may keep files there, else `fallback` (created).
// Installed programs never write next to themselves, even when run as root (who may write
// anywhere); a build tree or a portable copy elsewhere keeps its files beside it.
std::filesystem::path BesideProgramOr(const std::filesystem::path& fallback) {
  // Taken as given: neither checked nor created, and the system folder test is skipped.
  if (auto dir = Env("TAVRIN_PROGRAM_DIR")) return *dir;
  auto exe = ExecutableFolder();
  if (UserMayKeepFilesIn(exe)) return exe;
  std::error_code ec;
  std::filesystem::create_directories(fallback, ec);
  return fallback;
}
}  // namespace

std::filesystem::path ProgramFilesFolder() { return BesideProgramOr(DataFolder()); }

// The argument is evaluated first, so ConfigFolder() runs even when the executable's folder is
// chosen.
std::filesystem::path ProgramFolder() { return BesideProgramOr(ConfigFolder()); }

std::filesystem::path ConfigFolder() { return UserFolder("XDG_CONFIG_HOME", ".config", "config"); }

std::filesystem::path StateFolder() { return UserFolder("XDG_STATE_HOME", ".local/state", "state"); }

std::filesystem::path DataFolder() { return UserFolder("XDG_DATA_HOME", ".local/share", "data"); }

// Only the /tmp name has a second choice. A folder from either variable goes to the check at the
// end and, if refused, gives no folder at all.
std::optional<std::filesystem::path> PrivateTempFolder(std::string* why) {
  std::filesystem::path dir;
  if (auto t = Env("TAVRIN_TEMP_DIR")) {
    dir = *t;
  } else if (auto run = Env("XDG_RUNTIME_DIR")) {
    dir = *run / "tavrin";
  } else {
    dir = "/tmp/tavrin-" + std::to_string(::geteuid());
    if (!PrivateFolder(dir)) {
      // Another user can create /tmp/tavrin-<uid> first: refused, and a private folder under
      // the user's own home is used instead.
      std::optional<std::filesystem::path> cache = AbsoluteEnv("XDG_CACHE_HOME");
      // Asks UserHome directly, since UserFolder may itself call this function.
      if (!cache) {
        if (auto home = UserHome()) cache = *home / ".cache";
      }
      if (!cache) {
        if (why) *why = dir.string() + " " + PrivateFolderProblem(dir) + ", and there is no home folder";
        return std::nullopt;
      }
      std::error_code ec;
      // Makes the parents only; "tmp" is left to PrivateFolderProblem, which creates it with mode
      // 0700.
      std::filesystem::create_directories(*cache / "tavrin", ec);
      const std::filesystem::path fallback = *cache / "tavrin" / "tmp";
      if (const std::string problem = PrivateFolderProblem(fallback); !problem.empty()) {
        if (why) *why = fallback.string() + " " + problem;
        return std::nullopt;
      }
      static std::atomic<bool> said{false};
      // exchange returns the old value, so one thread alone sees false and prints.
      if (!said.exchange(true))
        std::fprintf(stderr, "tavrin: %s is not this user's private folder; using %s instead\n", dir.c_str(),
                     fallback.c_str());
      return fallback;
    }
  }
  if (const std::string problem = PrivateFolderProblem(dir); !problem.empty()) {
    if (why) *why = (Env("TAVRIN_TEMP_DIR") ? "TAVRIN_TEMP_DIR " : "") + dir.string() + " " + problem;
    return std::nullopt;
  }
  return dir;
}

}  // namespace tavrin
