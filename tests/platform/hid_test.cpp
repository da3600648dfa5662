/*
 * Tests the HID layer through simulated devices, checking the trace text, the choice of bus, the
 * simulator's wire frames and the client and server that exchange them. The trace tests run on a
 * virtual clock, so times in the text are exact, while the client and server test uses real time
 * and a real Unix socket. Reports made by one helper are 65 bytes long, and a second helper judges
 * trace lines by their form alone. Temporary paths carry the process id so that parallel runs stay
 * apart. Environment variables are process-wide, so the tests that set one unset it straight after
 * the call that reads it.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/clock/event_loop.h"
#include "platform/hid/hid_bus_factory.h"
#include "platform/hid/maker_ids.h"
#include "platform/hid/sim_client_bus.h"
#include "platform/hid/sim_wire.h"
#include "platform/hid/trace_bus.h"
#include "sim/devices.h"
#include "sim/sim_server.h"
#include "tests/platform/clock_fixtures.h"

namespace tavrin {
namespace {

// Pads the given bytes with zeros to the 65-byte report length, which counts the leading report
// number. The copy has no bounds check, so head must hold at most 65 bytes.
std::vector<uint8_t> Report(std::initializer_list<uint8_t> head) {
  std::vector<uint8_t> r(65, 0);
  std::copy(head.begin(), head.end(), r.begin());
  return r;
}

// "<digits> OUT|IN" followed by one or more " XX" upper-case hex bytes.
bool IsTraceLine(const std::string& l) {
  size_t i = 0;
  while (i < l.size() && std::isdigit(static_cast<unsigned char>(l[i]))) ++i;
  // At least one digit is required; i is also where the direction word has to begin.
  if (i == 0) return false;
  std::string_view rest = std::string_view(l).substr(i);
  if (rest.rfind(" OUT", 0) == 0) {
    rest.remove_prefix(4);
  } else if (rest.rfind(" IN", 0) == 0) {
    rest.remove_prefix(3);
  } else {
    return false;
  }
  // A byte takes three characters, so " 03 A2 0F" is 9 long. The multiple of three also keeps k +
  // 1 and k + 2 inside the text in the loop below, and a line with no bytes, such as "12 IN", is
  // refused here.
  if (rest.empty() || rest.size() % 3 != 0) return false;
  for (size_t k = 0; k < rest.size(); k += 3) {
    auto hex = [](char c) {
      return std::isdigit(static_cast<unsigned char>(c)) || (c >= 'A' && c <= 'F');
    };
    if (rest[k] != ' ' || !hex(rest[k + 1]) || !hex(rest[k + 2])) return false;
  }
  return true;
}

TEST(Trace, LineFormat) {
  EXPECT_TRUE(IsTraceLine("12 OUT 03 A2 0F"));
  EXPECT_FALSE(IsTraceLine("12 OUT 03 a2"));
  EXPECT_FALSE(IsTraceLine("12 IN"));
  EXPECT_EQ(TraceLine(12, true, std::vector<uint8_t>{0x03, 0xA2, 0x0F}), "12 OUT 03 A2 0F");
  EXPECT_EQ(TraceLine(0, false, std::vector<uint8_t>{0xFF}), "0 IN FF");
}

TEST(Trace, EveryReportOfAFlowIsOneLine) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("tavrin-trace-" + std::to_string(::getpid()) + ".txt");
  // Lines from an old file of the same name could upset the exact counts below.
  std::filesystem::remove(path);
  {
    VirtualEventLoop loop;
    // The sink's clock refers to loop, so loop is declared first and outlives it. The inner block
    // ends before the file is read, because closing the handle writes the last header line.
    auto sink = std::make_shared<TraceSink>(path.string(), [&] { return loop.MillisecondClock(); });
    auto simBus = std::make_unique<sim::SimBus>(loop.Time());
    simBus->Add(std::make_shared<sim::VirtualBridge>(sim::BridgeConfig{}));
    auto bus = MakeTracingBus(std::move(simBus), sink);
    auto h = bus->Open("sim-hid-0", HidAccess::ReadWrite);
    ASSERT_TRUE(h);
    // The virtual clock starts at 0, so the write is stamped 4; the further wait of 5 puts the
    // read, and then the close, at 9.
    loop.PumpWait(4);
    ASSERT_TRUE(h->Write(Report({3, 0xA2, 0x0F})));
    loop.PumpWait(5);
    std::vector<uint8_t> buf(65);
    size_t got = 0;
    // A timeout of 0 does not wait, so the reply must already have arrived during the pump above.
    ASSERT_EQ(h->Read(buf, 0, &got), HidReadStatus::Ok);
    EXPECT_EQ(buf[4], 8);
  }
  std::ifstream in(path);
  std::vector<std::string> lines, headers;
  for (std::string l; std::getline(in, l);) (l.rfind("# ", 0) == 0 ? headers : lines).push_back(l);
  std::filesystem::remove(path);
  ASSERT_EQ(lines.size(), 2u);
  for (auto& l : lines) EXPECT_TRUE(IsTraceLine(l)) << l;
  // Five characters for "4 OUT" and three for each of five bytes make 20; the zero padding after
  // them is not compared.
  EXPECT_EQ(lines[0].substr(0, 20), "4 OUT 03 A2 0F 00 00");
  EXPECT_EQ(lines[1].substr(0, 22), "9 IN 03 A2 0F 01 08 00");
  // The header lines that let the trace stand in for the device.
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], "# tavrin-trace 1");
  EXPECT_EQ(headers[1].rfind("# device 0 vid=3C5E pid=0003 page=FF00 usage=0001 in=65 out=65 path=sim-hid-0 product=", 0), 0u)
      << headers[1];
  EXPECT_EQ(headers[2], "# open 0 0 rw 0");
  EXPECT_EQ(headers[3], "# on 0 0");
  EXPECT_EQ(headers[4], "# close 9 0 0");
}

// A FIFO with no reader would block the program at start; a folder cannot hold lines.
TEST(Trace, OnlyARegularFileIsTaken) {
  ::tavrin::testing::Watchdog dog(30);
  const auto dir = std::filesystem::temp_directory_path() / ("tavrin-trace-dir-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // The "." entry names the folder itself, and the last one fails because its parent folder does
  // not exist. The reason text is compared just for the first two.
  for (const auto& [name, ok] : std::vector<std::pair<std::string, bool>>{
           {"fifo", false}, {".", false}, {"new.txt", true}, {"missing/x.txt", false}}) {
    std::string why;
    TraceSink sink((dir / name).string(), [] { return int64_t(0); }, &why);
    EXPECT_EQ(sink.Ok(), ok) << name;
    if (name == "fifo" || name == ".") {
      EXPECT_EQ(why, "not a regular file") << name;
    }
  }
  // A file another user left there (as root the test can make one): not appended to.
  if (::geteuid() == 0) {
    std::ofstream(dir / "theirs.txt") << "";
    ASSERT_EQ(::chown((dir / "theirs.txt").c_str(), 65534, 65534), 0);
    std::string why;
    TraceSink sink((dir / "theirs.txt").string(), [] { return int64_t(0); }, &why);
    EXPECT_FALSE(sink.Ok());
    EXPECT_EQ(why, "belongs to another user");
    // A size of 0 shows that not even the header lines were written before the refusal.
    EXPECT_EQ(std::filesystem::file_size(dir / "theirs.txt"), 0u);
  }
  // A socket for the simulator client to be pointed at (nobody serves it).
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array holds leaves the final zero from the initializer in
  // place, so the path stays terminated.
  std::strncpy(addr.sun_path, (dir / "sim.sock").c_str(), sizeof addr.sun_path - 1);
  // Binding creates the socket file, which stays on disk after the descriptor is closed.
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(s);
  setenv("TAVRIN_TRACE", (dir / "fifo").c_str(), 1);
  auto choice = ChooseHidBus((dir / "sim.sock").string());
  unsetenv("TAVRIN_TRACE");
  // A trace that cannot be opened leaves no bus at all, instead of one that runs untraced.
  EXPECT_FALSE(choice.bus);
  EXPECT_NE(choice.error.find("not a regular file"), std::string::npos) << choice.error;
  std::filesystem::remove_all(dir);
}

// The hardware backend answers to both its names; an unknown name is refused with the list.
TEST(HidBusChoice, TheHardwareBackendAnswersToHidAndHidapi) {
  for (const char* name : {"hid", "hidapi", "usb"}) {
    setenv("TAVRIN_HID", name, 1);
    const auto choice = ChooseHidBus(std::nullopt);
    unsetenv("TAVRIN_HID");
    const bool known = std::string(name) != "usb";
    // Without the library the hardware backend says so; it is never taken for an unknown name.
    EXPECT_EQ(choice.error.find("TAVRIN_HID must be") == std::string::npos, known) << name << ": " << choice.error;
    if (!known) {
      EXPECT_NE(choice.error.find("\"hidapi\" (or \"hid\")"), std::string::npos) << choice.error;
    }
  }
}

// A trace named in a folder others can write to is never written through a link planted there.
TEST(Trace, ALinkInASharedFolderIsRefused) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrin-trace-link-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "shared");
  ::chmod((dir / "shared").c_str(), 01777);
  { std::ofstream(dir / "victim") << "mine"; }
  std::filesystem::create_symlink(dir / "victim", dir / "shared" / "run.trace");
  std::string why;
  TraceSink sink((dir / "shared" / "run.trace").string(), [] { return int64_t(0); }, &why);
  EXPECT_FALSE(sink.Ok());
  EXPECT_NE(why.find("is a link in a folder that is not yours"), std::string::npos) << why;
  // Reading the target back shows that the refusal came before the file was truncated or added to.
  std::ifstream in(dir / "victim");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "mine");
  std::filesystem::remove_all(dir);
}

TEST(SimWire, ShortPayloadsNeverReadPastTheEnd) {
  HidDeviceInfo d;
  d.path = "sim-hid-0";
  d.product = u"TAVRIN I2C Bridge.";
  auto frame = simwire::Writer(simwire::Type::DeviceList).U32(1).Device(d).Finish();
  // Skips the five-byte frame head, four bytes of length and one of type, since the reader takes
  // the payload alone.
  std::vector<uint8_t> payload(frame.begin() + 5, frame.end());
  // Tries each prefix from empty to whole. After a failed U32 the Device call still runs, so a
  // failure has to stick, and even one missing byte must clear Ok.
  for (size_t n = 0; n <= payload.size(); ++n) {
    simwire::Reader r(std::span(payload.data(), n));
    r.U32();
    HidDeviceInfo back = r.Device();
    EXPECT_EQ(r.Ok(), n == payload.size()) << n;
    if (r.Ok()) {
      EXPECT_EQ(back.product, d.product);
    }
  }
}

// Frames read without blocking come out whole however the stream is cut, a frame longer than one
// read included; a length the protocol forbids ends the stream, as does the peer hanging up.
TEST(SimWire, AStreamCutAnywhereGivesWholeFramesAndABadLengthEndsIt) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  std::vector<uint8_t> big(5000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = uint8_t(i * 7);
  std::vector<std::vector<uint8_t>> frames = {
      simwire::Writer(simwire::Type::Input).Bytes(std::vector<uint8_t>{3, 1, 2}).Finish(),
      simwire::Writer(simwire::Type::WriteResult).U32(9).U8(1).Finish(),
      simwire::Writer(simwire::Type::Input).Bytes(big).Finish(),
      simwire::Writer(simwire::Type::Detached).Finish()};
  std::vector<uint8_t> stream;
  for (auto& f : frames) stream.insert(stream.end(), f.begin(), f.end());
  stream.insert(stream.end(), {0, 0, 0, 0, 5});  // a frame of length 0
  simwire::FrameStream in(pair[0]);
  simwire::Frame f;
  size_t next = 0;
  // The cut sizes run 1, 4, 13, 40, 121, 364, 62 and so on, at most 1031, so pieces end inside
  // lengths, types and payloads, and the big frame needs several sends.
  for (size_t at = 0, cut = 1; at < stream.size(); at += cut, cut = cut * 3 % 1031 + 1) {
    const size_t n = std::min(cut, stream.size() - at);
    ASSERT_EQ(::send(pair[1], stream.data() + at, n, 0), ssize_t(n));
    for (;;) {
      auto status = in.Next(&f);
      // The bad frame is the last five bytes, so the sum passes size - 5 + 3 once its fourth
      // length byte is in; the type byte is not needed to close the stream.
      if (status != simwire::FrameStream::Status::Frame) {
        // Empty until the bad length has fully arrived, then closed.
        EXPECT_EQ(status == simwire::FrameStream::Status::Closed, at + n > stream.size() - 5 + 3) << at;
        break;
      }
      ASSERT_LT(next, frames.size());
      EXPECT_EQ(uint8_t(f.type), frames[next][4]);
      EXPECT_EQ(f.payload, std::vector<uint8_t>(frames[next].begin() + 5, frames[next].end())) << next;
      ++next;
    }
  }
  EXPECT_EQ(next, frames.size());
  // Closed is a lasting state: asking again does not go back to Empty.
  EXPECT_EQ(in.Next(&f), simwire::FrameStream::Status::Closed);
  ::close(pair[0]);
  ::close(pair[1]);

  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  simwire::FrameStream hungUp(pair[0]);
  // Three bytes do not even complete the length, so the stream must report the hang-up and not
  // wait for more.
  ASSERT_EQ(::send(pair[1], frames[1].data(), 3, 0), 3);  // part of a frame, then the end
  ::close(pair[1]);
  EXPECT_EQ(hungUp.Next(&f), simwire::FrameStream::Status::Closed);
  ::close(pair[0]);
}

// The devsim protocol end to end, in one process: server on a socket, two clients.
TEST(SimClient, TwoClientsShareOneDeviceAndBothSeeTheUnplug) {
  RealTimeSource clock;
  sim::SimBus bus(clock);
  auto bridge = std::make_shared<sim::VirtualBridge>(sim::BridgeConfig{});
  bridge->SetName("main");
  bus.Add(bridge);
  // A Unix socket address has room for only about a hundred bytes of path, so this name must stay
  // short.
  const std::string socket = "/tmp/tavrin-test-" + std::to_string(::getpid()) + ".sock";
  sim::SimServer server(bus, socket);
  std::string error;
  ASSERT_TRUE(server.Start(&error)) << error;

  auto client = MakeSimClientBus(socket);
  auto list = client->Enumerate();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].productId, kBridgePid);
  EXPECT_EQ(list[0].vendorId, kMakerVid);
  EXPECT_EQ(list[0].usagePage, kVendorUsagePage);
  EXPECT_EQ(list[0].inputReportLength, 65u);
  EXPECT_EQ(ToUtf8(list[0].product), "TAVRIN I2C Bridge.");

  auto writer = client->Open(list[0].path, HidAccess::Write);
  auto readerA = client->Open(list[0].path, HidAccess::Read);
  // The bus made here is destroyed at the end of the statement, so the handle must keep working
  // without the bus that opened it.
  auto readerB = MakeSimClientBus(socket)->Open(list[0].path, HidAccess::Read);
  ASSERT_TRUE(writer && readerA && readerB);
  ASSERT_TRUE(writer->Write(Report({3, 0xA2, 0x02})));
  // The report was written through a third handle, yet both readers must get the reply, one copy
  // each.
  for (HidHandle* r : {readerA.get(), readerB.get()}) {
    std::vector<uint8_t> buf(65);
    size_t got = 0;
    ASSERT_EQ(r->Read(buf, 2000, &got), HidReadStatus::Ok);
    EXPECT_EQ(got, 65u);
    EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 1, buf.begin() + 8),
              (std::vector<uint8_t>{0xA2, 0x02, 4, 1, 6, 1, 0}));
  }
  EXPECT_FALSE(writer->Write(std::vector<uint8_t>{3, 0xA2}));  // wrong report length

  // The device is pulled on the server's side, so the clients can learn of it only through the
  // socket. A reader that merely timed out would not return Disconnected.
  bus.Unplug(*bridge);
  for (HidHandle* r : {readerA.get(), readerB.get()}) {
    std::vector<uint8_t> buf(65);
    size_t got = 0;
    EXPECT_EQ(r->Read(buf, 2000, &got), HidReadStatus::Disconnected);
  }
  EXPECT_FALSE(writer->StillAttached());
  EXPECT_FALSE(writer->Write(Report({3, 0xA2, 0x02})));
  // The server is still running here, so the empty list comes from the unplug and not from a
  // failed connection.
  EXPECT_TRUE(client->Enumerate().empty());
  server.Stop();
}

TEST(SimClient, NoServerMeansNoDevices) {
  auto client = MakeSimClientBus("/tmp/tavrin-no-such-socket");
  EXPECT_TRUE(client->Enumerate().empty());
  // A missing server shows up as a null handle, so callers must check the result of Open before
  // using it.
  EXPECT_EQ(client->Open("sim-hid-0", HidAccess::Read), nullptr);
}

}  // namespace
}  // namespace tavrin
