#include "platform/fs/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace tavrin {

namespace {

constexpr const char* kTempMark = ".tmp-";
constexpr size_t kTempRandom = 6;  // mkstemp's XXXXXX

std::filesystem::path Folder(const std::filesystem::path& file) {
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// The temporary siblings of a file: ".<name>.tmp-XXXXXX".
std::string TempPrefix(const std::filesystem::path& file) {
  return "." + file.filename().string() + kTempMark;
}

mode_t NewFileMode() {
  // The umask can only be read race-free from /proc (setting it to read it back would change
  // it for every thread for a moment).
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    unsigned mask = 0;
    if (std::sscanf(line.c_str(), "Umask: %o", &mask) == 1) return 0666 & ~mode_t(mask);
  }
  return 0644;
}

// Removes what a writer that crashed between creating its temporary file and renaming it left
// behind. Only called with the update lock held, so no live writer of ours has one open.
void RemoveStaleTemps(const std::filesystem::path& file) {
  const std::string prefix = TempPrefix(file);
  const std::string dir = Folder(file).string();
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() != prefix.size() + kTempRandom || name.compare(0, prefix.size(), prefix) != 0) {
      continue;
    }
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
      ::unlink(full.c_str());
    }
  }
  ::closedir(d);
}

}  // namespace

bool FolderIsOwn(const std::filesystem::path& folder) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content) {
  return WriteFileAtomically(path, content, nullptr);
}

bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* why) {
  auto refuse = [&](const std::string& reason) {
    if (why) *why = path.string() + ": " + reason;
    return false;
  };
  const std::filesystem::path folder = Folder(path);
  mode_t mode = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      // A link is never followed: in a folder others can write to it may have been planted to
      // aim this write at another file. In the user's own folder the file replaces the link.
      if (!FolderIsOwn(folder)) return refuse("is a link in a folder that is not yours; not written through it");
      mode = NewFileMode();
    } else if (!S_ISREG(st.st_mode)) {
      return refuse("is not a regular file");
    } else if (::access(path.c_str(), W_OK) != 0) {
      return refuse(std::strerror(errno));
    } else {
      mode = st.st_mode & 07777;
    }
  } else if (errno == ENOENT) {
    mode = NewFileMode();
  } else {
    return refuse(std::strerror(errno));
  }
  RemoveStaleTemps(path);
  std::string tmp = (folder / (TempPrefix(path) + "XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return refuse(std::string("cannot create a file beside it: ") + std::strerror(errno));
  bool ok = ::fchmod(fd, mode) == 0;
  const char* p = content.data();
  size_t left = content.size();
  while (ok && left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  int error = ok ? 0 : errno;
  // The rename replaces the name itself (never what a link names): in a shared sticky folder the
  // kernel refuses to replace another user's file.
  if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    return refuse(std::strerror(error ? error : EIO));
  }
  // Make the rename itself durable.
  int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

FileState ReadRegularFile(const std::filesystem::path& path, std::string* text, size_t maxBytes) {
  text->clear();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno == ENOENT ? FileState::Missing : FileState::Refused;
  if (!S_ISREG(st.st_mode)) return FileState::Refused;
  // O_NONBLOCK: should the path turn into a FIFO between the check and the open, the open does
  // not wait for a writer; fstat then refuses it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? FileState::Missing : FileState::Refused;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return FileState::Refused;
  }
  if (uint64_t(st.st_size) > maxBytes) {
    ::close(fd);
    return FileState::TooLarge;
  }
  if (st.st_size > 0) text->reserve(size_t(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      text->clear();
      return FileState::Refused;
    }
    if (n == 0) break;
    if (text->size() + size_t(n) > maxBytes) {  // it grew while being read
      ::close(fd);
      text->clear();
      text->shrink_to_fit();
      return FileState::TooLarge;
    }
    text->append(buf, size_t(n));
  }
  ::close(fd);
  return FileState::Read;
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path, size_t maxBytes) {
  std::string text;
  if (ReadRegularFile(path, &text, maxBytes) != FileState::Read) return std::nullopt;
  return text;
}

FileUpdateLock::FileUpdateLock(const std::filesystem::path& file, int waitMs) {
  fd_ = ::open(Folder(file).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd_ < 0) return;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      unsupported_ = true;
      return;
    }
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

FileUpdateLock::~FileUpdateLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace tavrin
