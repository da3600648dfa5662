#pragma once
// Status and progress records from an upgrade program to the program that started it (the
// stand-in for a window message carrying a copy of the data). The receiver listens on a
// Unix-domain SOCK_SEQPACKET socket in the private per-user temporary folder, named after its
// executable name and process ID; the sender finds the newest live listener of a name and
// sends each record synchronously: the receiver answers one byte once it has handled it.
//
// A record on the wire: "TVRC", version (u16 LE, 1), length of what follows (u16 LE, 516), then
// the 516-byte record: kind (u32 LE: 1 status text, 2 progress) and 512 bytes of UTF-16LE text,
// zero-terminated (at most 255 characters).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <atomic>
#include <thread>

namespace tavrin::ipc {

inline constexpr uint32_t kStatusRecord = 1;
inline constexpr uint32_t kProgressRecord = 2;
inline constexpr size_t kRecordBytes = 516;
inline constexpr size_t kHeaderBytes = 8;
inline constexpr size_t kMaxRecordText = 255;  // characters of a record's text
inline constexpr int kAnswerTimeoutMs = 5000;  // also the limit for connecting
inline constexpr size_t kMaxConnections = 32;   // senders a listener keeps open at once
// Set by the owner in the environment of the program it starts: the process ID whose listener
// the records go to (two owners of one name never receive each other's records).
inline constexpr char kOwnerPidVariable[] = "TAVRIN_OWNER_PID";

struct Record {
  uint32_t kind = kStatusRecord;
  std::string text;  // UTF-8
};

// The record as it travels (header included).
std::string EncodeRecord(const Record& r);
// nullopt: wrong magic, version, length or kind.
std::optional<Record> DecodeRecord(const void* data, size_t size);

// The folder the listeners' sockets live in (created, private).
std::optional<std::filesystem::path> RecordFolder();

class RecordListener {
 public:
  // Listens as <name>.<pid>.sock; `handle` runs on the listener's thread for every valid record
  // from a peer of the same user, and the sender is answered when it returns.
  // `peerUser`: the user whose processes may send (this process's user; tests name another).
  static std::unique_ptr<RecordListener> Start(const std::string& name,
                                               std::function<void(const Record&)> handle,
                                               std::string* error, std::optional<uint32_t> peerUser = std::nullopt);
  ~RecordListener();
  const std::filesystem::path& Path() const { return path_; }
  // Records refused (wrong user, length or kind) so far.
  int Refused() const { return refused_; }

 private:
  RecordListener() = default;
  void Serve();
  int fd_ = -1;
  int stopPipe_[2] = {-1, -1};
  std::filesystem::path path_;
  std::function<void(const Record&)> handle_;
  uint32_t peerUser_ = 0;
  std::thread thread_;
  std::atomic<int> refused_{0};
};

class RecordSender {
 public:
  // The live listener named exactly `name` (a file name: no '/', not starting with '.') of the
  // process TAVRIN_OWNER_PID names, when it is set (and only that one); else the newest; null
  // when there is none.
  static std::unique_ptr<RecordSender> Connect(const std::string& name);
  ~RecordSender();
  // Sends and waits for the answer (at most 5 s). False: the receiver is gone (no further
  // record is sent).
  bool Send(const Record& r);
  bool Send(uint32_t kind, const std::string& text) { return Send(Record{kind, text}); }

 private:
  explicit RecordSender(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tavrin::ipc
