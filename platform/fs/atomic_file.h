#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin {

// Replaces the file's content so that a crash half-way leaves either the old or the new file,
// never a truncated one: write a temporary file beside the name, flush it to disk, rename it
// over the name itself. Links are never followed: a link in the user's own folder (owned by the
// user, writable by nobody else) is replaced by the file; a link in any other folder is refused,
// since another user may have planted it there to aim the write at a file of the user's. In a
// shared sticky folder the kernel then refuses to replace another user's file. The old file's
// permission bits are kept; a new file gets 0666 less the umask. Temporary files a crashed writer
// left behind are removed. Refuses (false, *why says why) when the file exists but is not a
// regular file or not writable, or when the folder does not take new files. Callers that read,
// change and write back hold a FileUpdateLock around the three steps.
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content);
bool WriteFileAtomically(const std::filesystem::path& path, std::string_view content, std::string* why);

// Whether a folder is the user's own: owned by the user and writable by nobody else.
bool FolderIsOwn(const std::filesystem::path& folder);

enum class FileState { Read, Missing, Refused, TooLarge };

// The size limit of a whole-file read when its caller names none.
inline constexpr size_t kDefaultReadLimit = size_t(64) << 20;

// Reads a regular file whole. Missing: there is nothing at the path. Refused: something is
// there but cannot be read as a file (no permission, a folder, a FIFO, a device). A FIFO is
// never opened in a way that could block. TooLarge: it holds more than maxBytes (the caller's
// limit: nothing of that size is reserved or read).
FileState ReadRegularFile(const std::filesystem::path& path, std::string* text,
                          size_t maxBytes = kDefaultReadLimit);

// The whole file, or nullopt when it is missing, refused or larger than maxBytes.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path,
                                         size_t maxBytes = kDefaultReadLimit);


// An advisory lock, shared by every program of the suite, around a read-modify-write of a file:
// two writers never lose each other's changes. It locks the file's folder (the file itself is
// replaced by each write, so a lock on it would not be seen by the next writer). Waits up to
// waitMs for a writer that holds it (a bounded wait in the operating system, outside any clock:
// the lock is held for the few milliseconds of a write). Held() tells whether it was taken;
// Unsupported() that the folder takes no locks at all (some network folders).
class FileUpdateLock {
 public:
  explicit FileUpdateLock(const std::filesystem::path& file, int waitMs = 5000);
  ~FileUpdateLock();
  FileUpdateLock(const FileUpdateLock&) = delete;
  FileUpdateLock& operator=(const FileUpdateLock&) = delete;
  bool Held() const { return held_; }
  bool Unsupported() const { return unsupported_; }

 private:
  int fd_ = -1;
  bool held_ = false;
  bool unsupported_ = false;
};

}  // namespace tavrin
