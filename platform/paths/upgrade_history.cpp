/*
 * Keeps the log of firmware upgrades as JSON lines and reads it back, with the hash and time
 * helpers it needs. BeginUpgradeRecord puts a new id in the record and appends its "started" line;
 * FinishUpgradeRecord must get that same record later, because ReadUpgradeHistory joins the two
 * lines by id. Line builds the JSON object and AppendLine writes it while holding a lock on the
 * file. No history stays in memory between calls: the file is the shared state, and programs
 * running side by side take turns through the lock.
 */
#include "platform/paths/upgrade_history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <csignal>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/paths/paths.h"

namespace tavrin {

namespace {

// Running SHA-256: Add gathers bytes in block_ and compresses each full 64, Hex pads the rest and
// gives the digest. Hex changes the state as it pads, so an object yields one digest and takes no
// more data afterwards.
class Sha256 {
 public:
  void Add(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      block_[used_++] = p[i];
      if (used_ == 64) {
        Compress();
        used_ = 0;
      }
    }
    bits_ += uint64_t(n) * 8;
  }
  std::string Hex() {
    // Taken before the padding, because Add counts padding bytes into bits_ as well.
    const uint64_t bits = bits_;
    const uint8_t one = 0x80, zero = 0;
    // A 0x80 byte, zeros up to byte 56 of a block, then the length in eight bytes, highest first.
    // A 3-byte message gets 52 zeros and fits one block; a 60-byte one has no room left for the
    // length, so the zeros run on into a second block.
    Add(&one, 1);
    while (used_ != 56) Add(&zero, 1);
    for (int i = 7; i >= 0; --i) {
      const uint8_t b = uint8_t(bits >> (i * 8));
      Add(&b, 1);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (uint32_t w : h_) {
      for (int i = 28; i >= 0; i -= 4) out += kHex[(w >> i) & 15];
    }
    return out;
  }

 private:
  // n must be 1 to 31: with 0 the left shift would be by 32, which is undefined for a 32-bit
  // value.
  static uint32_t Rot(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
  void Compress() {
    static constexpr uint32_t k[64] = {
        0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
        0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
        0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
        0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
        0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
        0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
        0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
        0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};
    uint32_t w[64];
    // Words are read highest byte first whatever the machine's byte order. The casts come before
    // the shifts so that a high byte is not shifted into the sign of an int.
    for (int i = 0; i < 16; ++i) {
      w[i] = uint32_t(block_[i * 4]) << 24 | uint32_t(block_[i * 4 + 1]) << 16 | uint32_t(block_[i * 4 + 2]) << 8 |
             block_[i * 4 + 3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rot(w[i - 15], 7) ^ Rot(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rot(w[i - 2], 17) ^ Rot(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4], f = h_[5], g = h_[6], h = h_[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = h + (Rot(e, 6) ^ Rot(e, 11) ^ Rot(e, 25)) + ((e & f) ^ (~e & g)) + k[i] + w[i];
      const uint32_t t2 = (Rot(a, 2) ^ Rot(a, 13) ^ Rot(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: going from h down to a, each variable takes its neighbour's value
      // before that neighbour is overwritten.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    h_[0] += a, h_[1] += b, h_[2] += c, h_[3] += d, h_[4] += e, h_[5] += f, h_[6] += g, h_[7] += h;
  }
  std::array<uint32_t, 8> h_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::array<uint8_t, 64> block_{};
  size_t used_ = 0;
  uint64_t bits_ = 0;
};

}  // namespace

std::string UtcTimestamp() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  // Fills a local tm, where gmtime would use a buffer shared between threads.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::filesystem::path UpgradeHistoryPath() { return StateFolder() / "upgrades.jsonl"; }

std::string FileSha256(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the check below
  // then turns away whatever is not a regular file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return {};
  }
  Sha256 sha;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    // A read error gives "" rather than the digest of the part read so far. An empty file is no
    // error and has a digest.
    if (n < 0) {
      ::close(fd);
      return {};
    }
    if (n == 0) break;
    sha.Add(buf.data(), size_t(n));
  }
  ::close(fd);
  return sha.Hex();
}

namespace {

std::string NewId() {
  std::array<uint8_t, 16> b{};
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && ::read(fd, b.data(), b.size()) == ssize_t(b.size());
  if (fd >= 0) ::close(fd);
  if (!ok) {
    // No random source: the time and the process make it unique enough on this machine.
    const uint64_t t = uint64_t(std::time(nullptr)) ^ (uint64_t(::getpid()) << 32) ^ uint64_t(clock());
    // t has only eight bytes and repeats after them; the i * 37 term makes the two halves differ.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(t >> (8 * (i % 8))) ^ uint8_t(i * 37);
  }
  // The other bits stay as drawn: 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = uint8_t((b[6] & 0x0F) | 0x40);  // a version-4 UUID
  b[8] = uint8_t((b[8] & 0x3F) | 0x80);
  static const char* kHex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += kHex[b[i] >> 4];
    s += kHex[b[i] & 15];
  }
  return s;
}

// Both events carry the same keys, with null for what is not known. The image is hashed anew for
// each line, so the sum tells what the file held when that line was made.
nlohmann::json Line(const UpgradeRecord& r, const char* event) {
  auto text = [](const std::string& v) { return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v); };
  // Decides by the event, not by the record: AppendUpgradeRecord passes a record that may already
  // hold its result, and the started line must still show null there.
  const bool finished = std::string(event) == "finished";
  nlohmann::json j;
  j["time"] = UtcTimestamp();
  j["event"] = event;
  j["id"] = r.id;
  j["pid"] = int(::getpid());
  j["program"] = r.program;
  j["action"] = r.action;
  j["device"] = r.device;
  j["productId"] = r.productId ? nlohmann::json(*r.productId) : nlohmann::json(nullptr);
  j["file"] = r.file;
  const std::string sum = FileSha256(r.file);
  j["sha256"] = text(sum);
  j["versionBefore"] = text(r.versionBefore);
  j["versionAfter"] = finished ? text(r.versionAfter) : nlohmann::json(nullptr);
  j["result"] = finished ? text(r.result) : nlohmann::json(nullptr);
  j["durationMs"] = finished ? nlohmann::json(r.durationMs) : nlohmann::json(nullptr);
  return j;
}

// The history's folder, opened without following a link, the user's own: its descriptor.
int OpenFolder(const std::filesystem::path& folder, std::string* why) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // O_NOFOLLOW guards only the last part of the path. The owner check and the later openat use
  // this descriptor, so they concern the same folder even if the path is renamed meanwhile.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = folder.string() + ": " + (errno == ELOOP || errno == ENOTDIR ? "not a folder (a link?)" : std::strerror(errno));
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    *why = folder.string() + ": belongs to another user";
    return -1;
  }
  // create_directories leaves the mode to the umask, often 0755, so the folder is narrowed here.
  if ((st.st_mode & 077) != 0) ::fchmod(fd, 0700);
  return fd;
}

// Appends one line to the history: whole, or nothing (a full disk leaves the file as it was).
bool AppendLine(const nlohmann::json& j, std::string* why) {
  // Gives the code below and OpenFolder somewhere to write when the caller wants no reason.
  std::string unused;
  if (!why) why = &unused;
  // Outside text (paths, versions) may hold anything: the JSON writer escapes it, and bytes that
  // are not UTF-8 are replaced rather than refused.
  std::string line = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const std::filesystem::path file = UpgradeHistoryPath();
  const int dir = OpenFolder(file.parent_path(), why);
  if (dir < 0) return false;
  const int fd = ::openat(dir, file.filename().c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  // Kept because closing the folder may change errno.
  const int openErrno = errno;
  ::close(dir);
  if (fd < 0) {
    *why = file.string() + ": " + (openErrno == ELOOP ? "a link, not the history" : std::strerror(openErrno));
    return false;
  }
  // Closing the descriptor also releases the lock, so each use of fail must be the last thing done
  // with the file.
  auto fail = [&](const std::string& text) {
    ::close(fd);
    *why = file.string() + ": " + text;
    return false;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("not a regular file");
  if (st.st_uid != ::geteuid()) return fail("belongs to another user");
  // Programs upgrading side by side take turns; each sees where the file ends.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // Asked again under the lock: another program may have appended while this one waited, and the
  // earlier size would make the truncation below cut off its line.
  if (::fstat(fd, &st) != 0) return fail(std::strerror(errno));
  const off_t before = st.st_size;
  // A line an older writer left without its end is ended first, so this one stands alone.
  if (before > 0) {
    char last = '\n';
    // The newline goes into this line's own buffer, so it is written, and taken back, together
    // with it. If the byte cannot be read, last stays a newline and nothing is added.
    if (::pread(fd, &last, 1, before - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  size_t done = 0;
  int e = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as a full disk; trying again could loop without end.
    if (n <= 0) {
      e = n < 0 ? errno : ENOSPC;
      break;
    }
    done += size_t(n);
  }
  // With 500 bytes before and 40 of 200 written, the file goes back to 500. The lock is still held
  // here, so no other caller of this function has added a line after those 40 bytes.
  if (done < line.size()) {
    // Cut short (a full disk): the part written is taken back, so no cut line stays to be glued
    // to the next one.
    if (done > 0 && ::ftruncate(fd, before) != 0) e = errno;
    return fail(std::strerror(e));
  }
  ::close(fd);
  return true;
}

}  // namespace

bool HistoryEntry::Abandoned() const {
  if (Finished()) return false;
  // Signal 0 delivers nothing and only asks whether the process exists. An error other than ESRCH,
  // such as EPERM for another user's process, means it is still there. The pid is tested first
  // because kill treats 0 and negative numbers as process groups.
  return pid <= 0 || (::kill(pid_t(pid), 0) != 0 && errno == ESRCH);
}

bool BeginUpgradeRecord(UpgradeRecord& r, std::string* why) {
  // The id is set even when the write fails, so a finished line can still follow; the reader then
  // takes that line alone as a whole entry.
  r.id = NewId();
  return AppendLine(Line(r, "started"), why);
}

bool FinishUpgradeRecord(const UpgradeRecord& r, std::string* why) { return AppendLine(Line(r, "finished"), why); }

// Takes a copy, so the new id does not reach the caller's record. Both lines are tried, and if
// both fail the reason for the first is reported.
bool AppendUpgradeRecord(UpgradeRecord r, std::string* why) {
  std::string first;
  const bool started = BeginUpgradeRecord(r, &first);
  const bool finished = FinishUpgradeRecord(r, why);
  if (!started && why) *why = first;
  return started && finished;
}

std::vector<HistoryEntry> ReadUpgradeHistory(std::string* why) {
  std::vector<HistoryEntry> entries;
  const std::filesystem::path file = UpgradeHistoryPath();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // A missing file is an empty history and leaves *why alone.
    if (errno != ENOENT && why) *why = file.string() + ": " + std::strerror(errno);
    return entries;
  }
  struct stat st {};
  std::string text;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::vector<char> buf(1 << 16);
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf.data(), size_t(n));
    }
  } else if (why) {
    *why = file.string() + ": not a regular file";
  }
  ::close(fd);
  // Holds positions in entries rather than pointers, which would dangle when the vector grows.
  std::map<std::string, size_t> byId;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without its newline is still read.
    if (end == std::string::npos) end = text.size();
    // The final false turns exceptions off: text that is not JSON gives a discarded value, which
    // is no object and is skipped below.
    const auto j = nlohmann::json::parse(text.begin() + long(at), text.begin() + long(end), nullptr, false);
    at = end + 1;
    if (!j.is_object()) continue;
    // A key of another type, null included, reads as if it were absent.
    auto str = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
    const std::string event = str("event");
    const std::string id = str("id");
    if (event == "finished" && !id.empty() && byId.count(id)) {
      HistoryEntry& e = entries[byId[id]];
      e.finished = str("time");
      e.record.result = str("result");
      e.record.versionAfter = str("versionAfter");
      // Replaces the version from the started line only when the finished line knows one.
      if (const std::string before = str("versionBefore"); !before.empty()) e.record.versionBefore = before;
      if (j.contains("durationMs") && j["durationMs"].is_number_integer()) e.record.durationMs = j["durationMs"].get<int64_t>();
      continue;
    }
    HistoryEntry e;
    e.record.id = id;
    e.record.program = str("program");
    e.record.action = str("action");
    e.record.device = str("device");
    // The range is tested before the cast, which would otherwise turn 70000 into 4464.
    if (j.contains("productId") && j["productId"].is_number_unsigned() && j["productId"].get<uint64_t>() <= 0xFFFF)
      e.record.productId = uint16_t(j["productId"].get<uint64_t>());
    e.record.file = str("file");
    e.record.versionBefore = str("versionBefore");
    e.started = str("time");
    if (j.contains("pid") && j["pid"].is_number_integer()) e.pid = j["pid"].get<int>();
    if (event != "started") {
      // A line of an older version: one line, one finished upgrade.
      e.finished = e.started;
      e.record.result = str("result");
      e.record.versionAfter = str("versionAfter");
      if (j.contains("durationMs") && j["durationMs"].is_number_integer()) e.record.durationMs = j["durationMs"].get<int64_t>();
    } else if (!id.empty()) {
      // The position this entry takes in the push_back below.
      byId[id] = entries.size();
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::string UnfinishedUpgradeWarning(const std::string& device) {
  std::string text;
  for (const HistoryEntry& e : ReadUpgradeHistory()) {
    if (e.record.device != device || !e.Abandoned()) continue;
    // Overwritten at each match, so of several abandoned upgrades the one started last is named.
    // One whose process still runs is passed over.
    text = "the last upgrade of " + device + " (" + e.record.program + " " + e.record.action + ", started " +
           e.started + ") never finished: the controller may still be in its bootloader";
  }
  return text;
}

}  // namespace tavrin
