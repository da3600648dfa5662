#include "platform/ipc/owner_records.h"
#include "platform/ipc/window_messages.h"
#include "platform/net/unix_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin::ipc {
namespace {

class OwnerRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("records-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    ::setenv("TAVRIN_TEMP_DIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TAVRIN_TEMP_DIR");
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

TEST_F(OwnerRecords, RecordsArriveInOrderAndEachIsAnswered) {
  std::mutex m;
  std::vector<Record> got;
  std::string error;
  auto listener = RecordListener::Start("touchbench", [&](const Record& r) {
    std::lock_guard lock(m);
    got.push_back(r);
  }, &error);
  ASSERT_TRUE(listener) << error;
  EXPECT_EQ(listener->Path().filename(), "touchbench." + std::to_string(::getpid()) + ".sock");
  auto sender = RecordSender::Connect("touchbench");
  ASSERT_TRUE(sender);
  const std::string longText(300, 'x');
  EXPECT_TRUE(sender->Send(kStatusRecord, "Search touch device..."));
  EXPECT_TRUE(sender->Send(kProgressRecord, "42"));
  EXPECT_TRUE(sender->Send(kStatusRecord, "Grüße \xE2\x9C\x93"));
  EXPECT_TRUE(sender->Send(kStatusRecord, longText));
  // Sending is synchronous: everything is handled once Send has returned.
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].text, "Search touch device...");
  EXPECT_EQ(got[1].kind, kProgressRecord);
  EXPECT_EQ(got[2].text, "Grüße \xE2\x9C\x93");
  EXPECT_EQ(got[3].text, std::string(255, 'x')) << "at most 255 characters";
}

// Two owners of one name (two TouchBench windows, or TouchBench and `tavrin upgrade program`):
// the sender started by one reports to that one only, even when the other listens newer.
TEST_F(OwnerRecords, TheOwnerNamedByItsProcessGetsTheRecords) {
  // The other owner is forked before this process starts a thread (a child of a threaded process
  // may not start threads of its own under every sanitizer); it listens once told to, so that
  // its listener is the newer one.
  int go[2], ready[2], done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  const pid_t other = ::fork();
  if (other == 0) {
    char c = 0;
    if (::read(go[0], &c, 1) != 1) ::_exit(2);
    std::atomic<int> received{0};
    std::string e;
    auto theirs = RecordListener::Start("touchbench", [&](const Record&) { ++received; }, &e);
    c = theirs ? 1 : 0;
    [[maybe_unused]] auto w = ::write(ready[1], &c, 1);
    [[maybe_unused]] auto r = ::read(done[0], &c, 1);
    theirs.reset();
    ::_exit(received == 0 ? 0 : 1);
  }
  std::mutex m;
  std::vector<Record> got;
  std::string error;
  auto mine = RecordListener::Start("touchbench", [&](const Record& r) {
    std::lock_guard lock(m);
    got.push_back(r);
  }, &error);
  ASSERT_TRUE(mine) << error;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the other's socket is newer
  char c = 1;
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 1);
  ::setenv(kOwnerPidVariable, std::to_string(::getpid()).c_str(), 1);
  auto sender = RecordSender::Connect("touchbench");
  ASSERT_TRUE(sender);
  EXPECT_TRUE(sender->Send(kStatusRecord, "to the owner"));
  // A process that is no listener of that name: nobody.
  ::setenv(kOwnerPidVariable, "1", 1);
  EXPECT_FALSE(RecordSender::Connect("touchbench"));
  ::unsetenv(kOwnerPidVariable);
  [[maybe_unused]] auto w = ::write(done[1], &c, 1);
  int status = 0;
  ::waitpid(other, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other owner received a record";
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "to the owner");
}

TEST_F(OwnerRecords, WrongRecordsAndNamesAreRefused) {
  std::vector<Record> got;
  std::string error;
  auto listener = RecordListener::Start("touchbench", [&](const Record& r) { got.push_back(r); }, &error);
  ASSERT_TRUE(listener) << error;
  // Straight to the socket: a record of the wrong length, one of an unknown kind.
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, listener->Path().c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::string shortRecord = EncodeRecord({kStatusRecord, "hi"}).substr(0, 100);
  std::string badKind = EncodeRecord({kStatusRecord, "hi"});
  badKind[8] = 7;
  // 256 characters: no terminator within the 255 a record may hold.
  std::string tooLong = EncodeRecord({kStatusRecord, std::string(255, 'x')});
  tooLong[kHeaderBytes + 4 + 2 * 255] = 'y';
  for (const std::string& wire : {shortRecord, badKind, tooLong}) {
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), 0), ssize_t(wire.size()));
    char answer = 9;
    ASSERT_EQ(::recv(fd, &answer, 1, 0), 1);
    EXPECT_EQ(answer, 0);
  }
  ::close(fd);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(listener->Refused(), 3);
  // Names that are not a program's name find nothing and listen nowhere.
  for (const char* name : {"../touchbench", "", ".hidden", "a/b"}) {
    EXPECT_FALSE(RecordSender::Connect(name)) << name;
    EXPECT_FALSE(RecordListener::Start(name, nullptr, &error)) << name;
  }
  EXPECT_FALSE(RecordSender::Connect("touch")) << "names match exactly";
  // A process of another user is turned away unread: a listener that takes records only from
  // some other user refuses ours.
  std::vector<Record> strangers;
  auto guarded = RecordListener::Start("guarded", [&](const Record& r) { strangers.push_back(r); }, &error,
                                       ::getuid() + 4242);
  ASSERT_TRUE(guarded) << error;
  auto intruder = RecordSender::Connect("guarded");
  ASSERT_TRUE(intruder);
  EXPECT_FALSE(intruder->Send(kStatusRecord, "hello"));
  EXPECT_TRUE(strangers.empty());
  EXPECT_EQ(guarded->Refused(), 1);
  // Gone listeners are skipped: only live ones are found.
  listener.reset();
  EXPECT_FALSE(RecordSender::Connect("touchbench"));
}

// An idle connection, or a second sender at the same time, does not hold up a sender's records.
TEST_F(OwnerRecords, EachSenderIsServedOnItsOwn) {
  std::mutex m;
  std::vector<std::string> got;
  std::string error;
  auto listener = RecordListener::Start("touchbench", [&](const Record& r) {
    std::lock_guard lock(m);
    got.push_back(r.text);
  }, &error);
  ASSERT_TRUE(listener) << error;
  auto idle = RecordSender::Connect("touchbench");  // connected, never sends
  ASSERT_TRUE(idle);
  auto first = RecordSender::Connect("touchbench");
  auto second = RecordSender::Connect("touchbench");
  ASSERT_TRUE(first && second);
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(first->Send(kStatusRecord, "a" + std::to_string(i))) << i;
    ASSERT_TRUE(second->Send(kStatusRecord, "b" + std::to_string(i))) << i;
  }
  // Well under the 5 s a sender waits for its answer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  std::lock_guard lock(m);
  ASSERT_EQ(got.size(), 40u);
  EXPECT_EQ(got[0], "a0");
  EXPECT_EQ(got[39], "b19");
}

// A listener that never accepts: once its backlog is full, connecting gives up in time.
TEST_F(OwnerRecords, AStuckListenerCostsASenderAtMostTheLimit) {
  auto dir = RecordFolder();
  ASSERT_TRUE(dir);
  const auto path = *dir / ("stuck." + std::to_string(::getpid()) + ".sock");
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 0), 0);
  std::vector<std::unique_ptr<RecordSender>> queued;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) {
    queued.push_back(RecordSender::Connect("stuck"));
    if (!queued.back()) break;
  }
  EXPECT_FALSE(queued.back()) << "the backlog is full";
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kAnswerTimeoutMs + 2000));
  ::close(fd);
  ::unlink(path.c_str());
}

// Idle connections of the same user never shut a window's socket: the quietest makes room for a
// new partner, so messages keep arriving with twenty idle peers connected.
TEST_F(OwnerRecords, IdlePeersNeverShutAWindowsSocket) {
  std::atomic<int> got{0};
  std::string error;
  const std::string title = "Idle Peers " + std::to_string(::getpid());
  auto listener = WindowListener::Start(
      title,
      [&](const std::vector<uint8_t>&) {
        ++got;
        return true;
      },
      &error);
  ASSERT_TRUE(listener) << error;
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectUnixSocket(listener->Path().string(), SOCK_SEQPACKET, 2000);
    ASSERT_GE(fd, 0);
    idle.push_back(fd);
  }
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(SendWindowMessage(title, CommandBlock("TITLE", "x"))) << i;
  EXPECT_EQ(got.load(), 3);
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace tavrin::ipc
