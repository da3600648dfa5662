// The simulator's socket server and its client: long runs, clients that do not read, servers
// that do not answer, answers that come too late.

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/clock/event_loop.h"
#include "platform/hid/sim_client_bus.h"
#include "platform/hid/sim_wire.h"
#include "sim/devices.h"
#include "sim/sim_server.h"
#include "tests/platform/clock_fixtures.h"

namespace tavrin::sim {
namespace {

using tavrin::testing::StreamDevice;
using tavrin::testing::Watchdog;

std::string SocketPath(const char* tag) {
  return (std::filesystem::temp_directory_path() /
          ("tavrin-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".sock"))
      .string();
}

// A simulator serving one streaming device on real time.
struct Served {
  explicit Served(const char* tag) : path(SocketPath(tag)), bus(clock), server(bus, path) {
    bus.Add(std::make_shared<StreamDevice>(0));
    std::string error;
    EXPECT_TRUE(server.Start(&error)) << error;
  }
  std::string path;
  RealTimeSource clock;
  SimBus bus;
  SimServer server;
};

TEST(SimServer, FinishedConnectionsAreReaped) {
  Watchdog dog(120);
  Served sim("reap");
  auto client = MakeSimClientBus(sim.path);
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(client->Enumerate().size(), 1u) << i;
    auto h = client->Open("sim-hid-0", (i % 2) ? HidAccess::Read : HidAccess::Write);
    ASSERT_TRUE(h) << i;
  }
  // Each connection ends when its client lets go; the server holds on to none of them.
  for (int i = 0; i < 200 && sim.server.LiveConnections() > 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_LE(sim.server.LiveConnections(), 1u);
}

[[noreturn]] void ServeWithFewDescriptors() {
  rlimit few{};
  few.rlim_cur = few.rlim_max = 160;
  ::setrlimit(RLIMIT_NOFILE, &few);
  Served sim("emfile");
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) {
    const int fd = simwire::Connect(sim.path, 100);
    if (fd >= 0) idle.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const bool capped = sim.server.LiveConnections() <= SimServer::kMaxClients;
  for (int fd : idle) ::close(fd);
  for (int i = 0; i < 200 && sim.server.LiveConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto client = MakeSimClientBus(sim.path, 1000);
  const bool served = client->Enumerate().size() == 1;
  std::fprintf(stderr, "capped=%d served=%d\n", capped, served);
  std::_Exit(capped && served ? 0 : 1);
}

// Out of descriptors, accept fails: the server says so and goes on serving once clients leave.
TEST(SimServerDeathTest, AcceptFailuresDoNotEndServing) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(ServeWithFewDescriptors(), ::testing::ExitedWithCode(0),
              "cannot accept a client: Too many open files; retrying");
}

// More clients than it serves at once are turned away, not left waiting.
TEST(SimServer, MoreClientsThanItServesAreTurnedAwayAtOnce) {
  Watchdog dog(60);
  Served sim("cap");
  std::vector<int> idle;
  for (size_t i = 0; i < SimServer::kMaxClients + 10; ++i) {
    const int fd = simwire::Connect(sim.path, 1000);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  // The last ones were closed by the server: a read sees the end at once.
  char c;
  EXPECT_EQ(::recv(idle.back(), &c, 1, 0), 0);
  EXPECT_LE(sim.server.LiveConnections(), SimServer::kMaxClients);
  for (int fd : idle) ::close(fd);
  for (int i = 0; i < 200 && sim.server.LiveConnections() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(MakeSimClientBus(sim.path)->Enumerate().size(), 1u);
}

TEST(SimBus, AHandleThatIsNotReadKeepsTheNewestReportsOnly) {
  VirtualEventLoop loop;
  SimBus bus(loop.Time());
  bus.Add(std::make_shared<StreamDevice>(0));
  auto write = bus.Open("sim-hid-0", HidAccess::Write);
  auto read = bus.Open("sim-hid-0", HidAccess::Read);
  ASSERT_TRUE(write->Write(std::vector<uint8_t>{3, 0x01, 1, 0}));
  loop.PumpWait(1000);
  ASSERT_TRUE(write->Write(std::vector<uint8_t>{3, 0x02, 0, 0}));
  EXPECT_EQ(bus.DroppedInputs(), 1000u - SimBus::kInputQueueDepth);
  std::vector<uint8_t> buf(4);
  size_t got = 0;
  std::vector<int> counters;
  while (read->Read(buf, 0, &got) == HidReadStatus::Ok) counters.push_back(buf[2]);
  ASSERT_EQ(counters.size(), SimBus::kInputQueueDepth);
  for (size_t i = 0; i < counters.size(); ++i) {
    EXPECT_EQ(counters[i], int((1000 - SimBus::kInputQueueDepth + i) & 0xFF));
  }
}

// A relayed handle's reports reach the peer in the order they were delivered: straight through
// when the relay takes them, through the queue when it cannot, and never past one still queued or
// on its way.
TEST(SimBus, ARelayedReportNeverOvertakesAnEarlierOne) {
  Watchdog dog(30);  // a report sent past its turn leaves a take below waiting for ever
  VirtualEventLoop loop;
  SimBus bus(loop.Time());
  auto device = std::make_shared<StreamDevice>(0);
  bus.Add(device);
  auto read = bus.Open("sim-hid-0", HidAccess::Read);
  std::vector<int> peer;     // what the peer received, in order
  std::vector<int> offered;  // what the relay was offered
  bool socketFull = false;
  bus.SetRelay(*read, [&](const std::vector<uint8_t>& r) {
    offered.push_back(r[2]);
    if (socketFull) return false;
    peer.push_back(r[2]);
    return true;
  });
  auto deliver = [&](int n) { bus.DeliverInput(*device, {3, 0x01, uint8_t(n), 0}); };
  std::vector<uint8_t> buf(4);
  size_t got = 0;
  auto take = [&] {
    ASSERT_EQ(bus.TakeForRelay(*read, buf, &got), HidReadStatus::Ok);
    peer.push_back(buf[2]);
  };
  deliver(1);
  socketFull = true;
  deliver(2);  // refused: queued
  socketFull = false;
  deliver(3);  // 2 is queued: not offered
  take();
  bus.RelayDone(*read);
  take();      // 3 on its way, the queue empty...
  deliver(4);  // ...and still 4 must wait its turn
  bus.RelayDone(*read);
  take();
  bus.RelayDone(*read);
  deliver(5);  // nothing queued or on its way: straight through
  EXPECT_EQ(peer, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(offered, (std::vector<int>{1, 2, 5}));
}

// Test code and scenario faults reach into the bus from threads of their own.
TEST(SimBus, InputAndFaultsFromAnotherThreadWhileHandlesComeAndGo) {
  Watchdog dog(60);
  RealTimeSource clock;
  SimBus bus(clock);
  auto device = std::make_shared<StreamDevice>(0);
  bus.Add(device);
  std::atomic<bool> stop{false};
  std::thread poker([&] {
    while (!stop) {
      bus.DeliverInput(*device, {3, 0x01, 0, 0});
      device->DropNextAnswers(1);
    }
  });
  for (int i = 0; i < 2000; ++i) {
    auto h = bus.Open("sim-hid-0", HidAccess::ReadWrite);
    ASSERT_TRUE(h);
    h->Write(std::vector<uint8_t>{3, 0x40, 0, 0});
  }
  stop = true;
  poker.join();
}

TEST(SimBus, ACancelledHandleRefusesWrites) {
  VirtualEventLoop loop;
  SimBus bus(loop.Time());
  bus.Add(std::make_shared<StreamDevice>(0));
  auto h = bus.Open("sim-hid-0", HidAccess::ReadWrite);
  ASSERT_TRUE(h->Write(std::vector<uint8_t>{3, 0x40, 0, 0}));
  h->Cancel();
  EXPECT_FALSE(h->Write(std::vector<uint8_t>{3, 0x40, 0, 0}));
  std::vector<uint8_t> buf(4);
  size_t got = 0;
  EXPECT_EQ(h->Read(buf, 0, &got), HidReadStatus::Closed);
}

TEST(SimClient, AProgramThatDoesNotReadHoldsABoundedQueue) {
  Watchdog dog(60);
  Served sim("noread");
  auto client = MakeSimClientBus(sim.path);
  auto write = client->Open("sim-hid-0", HidAccess::Write);
  auto read = client->Open("sim-hid-0", HidAccess::Read);
  ASSERT_TRUE(write && read);
  ASSERT_TRUE(write->Write(std::vector<uint8_t>{3, 0x01, 1, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(write->Write(std::vector<uint8_t>{3, 0x02, 0, 0}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<uint8_t> buf(4);
  size_t got = 0;
  int n = 0, last = -1;
  bool inOrder = true;
  while (read->Read(buf, 0, &got) == HidReadStatus::Ok) {
    if (last >= 0 && buf[2] != uint8_t(last + 1)) inOrder = false;
    last = buf[2];
    ++n;
  }
  EXPECT_GT(n, 0);
  EXPECT_LE(n, int(kSimClientInputDepth));
  EXPECT_TRUE(inOrder);
}

// A read that waits without limit ends when its handle is cancelled, and when the simulator goes
// away; writes to a simulator that has gone fail at once.
TEST(SimClient, AWaitingReadEndsOnCancelAndWhenTheServerGoes) {
  Watchdog dog(30);
  auto sim = std::make_unique<Served>("endread");
  auto client = MakeSimClientBus(sim->path);
  auto cancelled = client->Open("sim-hid-0", HidAccess::Read);
  auto orphaned = client->Open("sim-hid-0", HidAccess::Read);
  auto write = client->Open("sim-hid-0", HidAccess::Write);
  ASSERT_TRUE(cancelled && orphaned && write);
  std::vector<uint8_t> buf(64);
  HidReadStatus first = HidReadStatus::Ok, second = HidReadStatus::Ok;
  std::thread a([&] {
    size_t got = 0;
    first = cancelled->Read(buf, -1, &got);
  });
  std::thread b([&] {
    std::vector<uint8_t> mine(64);
    size_t got = 0;
    second = orphaned->Read(mine, -1, &got);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  cancelled->Cancel();
  a.join();
  EXPECT_EQ(first, HidReadStatus::Closed);
  sim.reset();
  b.join();
  EXPECT_EQ(second, HidReadStatus::Disconnected);
  EXPECT_FALSE(write->Write(std::vector<uint8_t>{3, 0x01, 1, 0}));
}

// A peer that accepts connections and then does whatever the test says.
class FakeServer {
 public:
  explicit FakeServer(const char* tag) : path_(SocketPath(tag)) {
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~FakeServer() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& Path() const { return path_; }
  int Accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  std::string path_;
  int fd_;
};

TEST(SimClient, AServerThatNeverAnswersCostsAtMostTheLimit) {
  Watchdog dog(30);
  FakeServer silent("silent");  // connections queue up in its backlog; nobody answers
  auto client = MakeSimClientBus(silent.Path(), 100);
  EXPECT_TRUE(client->Enumerate().empty());
  EXPECT_EQ(client->Open("sim-hid-0", HidAccess::Write), nullptr);
  // Once its backlog is full, connecting itself would block: it gets the same limit.
  for (int i = 0; i < 20; ++i) {
    const int64_t start = ::tavrin::testing::RealMs();
    EXPECT_TRUE(client->Enumerate().empty()) << i;
    EXPECT_LT(::tavrin::testing::RealMs() - start, 2000) << i;
  }
}

TEST(SimClient, AnAnswerThatComesTooLateIsNotTakenForTheNextOne) {
  Watchdog dog(30);
  FakeServer slow("late");
  std::thread peer([&] {
    const int fd = slow.Accept();
    auto open = simwire::ReceiveFrame(fd);
    ASSERT_TRUE(open && open->type == simwire::Type::Open);
    HidDeviceInfo info = StreamDevice::Info();
    info.path = "sim-hid-0";
    simwire::SendFrame(fd, simwire::Writer(simwire::Type::OpenResult).U8(1).Device(info).Finish());
    auto first = simwire::ReceiveFrame(fd);
    ASSERT_TRUE(first && first->type == simwire::Type::Write);
    const uint32_t firstId = simwire::Reader(first->payload).U32();
    // The client has given up on the first write by the time its result arrives...
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    simwire::SendFrame(fd, simwire::Writer(simwire::Type::WriteResult).U32(firstId).U8(1).Finish());
    // ...and the second write gets no answer at all.
    auto second = simwire::ReceiveFrame(fd);
    ASSERT_TRUE(second && second->type == simwire::Type::Write);
    simwire::ReceiveFrame(fd);  // until the client hangs up
    ::close(fd);
  });
  {
    auto client = MakeSimClientBus(slow.Path(), 100);
    auto h = client->Open("sim-hid-0", HidAccess::Write);
    ASSERT_TRUE(h);
    EXPECT_FALSE(h->Write(std::vector<uint8_t>{3, 1, 0, 0}));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(h->Write(std::vector<uint8_t>{3, 2, 0, 0}));
  }
  peer.join();
}

}  // namespace
}  // namespace tavrin::sim
