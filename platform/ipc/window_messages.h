#pragma once
// Messages between the main windows of two programs (the stand-in for a window message that
// carries a copy of its data, sent to the window found by its title). A window listens on a
// Unix-domain SOCK_SEQPACKET socket in the private per-user temporary folder, registered under
// its title (a hash of it) and its process ID; a sender finds the newest live listener of that
// title and sends one message synchronously: the receiver answers one byte once it has handled
// it. Both sides check that the peer runs as the same user.
//
// A message on the wire: "TVWM", version (u16 LE, 1), length of the data (u16 LE, at most
// 1024), then the data.
//
// The single instance of a program rides on the same names: a lock file beside the socket
// belongs to the running instance, and a second start asks it to come to the front.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tavrin::ipc {

inline constexpr size_t kMaxWindowMessage = 1024;
inline constexpr size_t kCommandBytes = 10;     // the command word, upper case, zero-padded
inline constexpr size_t kCommandBlockBytes = 266;

// A 266-byte block: the command word in bytes 0..9, the text in 10..265 (zero-padded, cut).
std::vector<uint8_t> CommandBlock(const std::string& command, const std::string& text);
struct Command {
  std::string word;  // the first 10 bytes up to the first zero byte, upper-cased
  std::string text;  // the rest up to its first zero byte
};
Command ParseCommand(const std::vector<uint8_t>& data);

std::optional<std::filesystem::path> WindowFolder();

class WindowListener {
 public:
  // `handle` runs on the listener's thread for every message from a peer of `peerUser` (this
  // process's user unless a test names another); the sender is answered when it returns, with
  // what it returned: whether the message was taken (a message it drops is not said accepted).
  static std::unique_ptr<WindowListener> Start(const std::string& title,
                                               std::function<bool(const std::vector<uint8_t>&)> handle,
                                               std::string* error, std::optional<uint32_t> peerUser = std::nullopt);
  ~WindowListener();
  const std::filesystem::path& Path() const { return path_; }
  int Refused() const { return refused_; }

 private:
  WindowListener() = default;
  void Serve();
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::filesystem::path path_;
  std::function<bool(const std::vector<uint8_t>&)> handle_;
  uint32_t peerUser_ = 0;
  std::thread thread_;
  std::atomic<int> refused_{0};
};

// Sends to the newest live window of that title. False: there is none, it did not answer within
// limitMs, or it did not take the message.
bool SendWindowMessage(const std::string& title, const std::vector<uint8_t>& data, int limitMs = 2000);
// Whether a window of that title listens now.
bool WindowExists(const std::string& title);

// The running instance of a program named by its title: held while the object lives.
class InstanceLock {
 public:
  // nullptr when another process holds it (or the folder is unusable: *error says why).
  static std::unique_ptr<InstanceLock> Acquire(const std::string& title, std::string* error = nullptr);
  ~InstanceLock();

 private:
  InstanceLock() = default;
  int fd_ = -1;
};

}  // namespace tavrin::ipc
