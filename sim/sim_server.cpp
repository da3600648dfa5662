/*
 * Lets clients on a Unix stream socket list, open, read and write the devices of a SimBus. Start
 * binds the socket and launches the accept thread, which gives an admitted client its own worker
 * thread running Serve; a worker whose device is opened for reading adds a pump thread for input
 * reports. mutex_ guards clients_, workers_ and stopping_, while a send mutex inside Serve keeps
 * frames on one connection from mixing. Stop shuts the sockets down to wake these threads, then
 * joins them before removing the socket file.
 */
#include "sim/sim_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/hid/sim_wire.h"

namespace tavrin::sim {

using simwire::Reader;
using simwire::Type;
using simwire::Writer;

namespace {
constexpr size_t kMaxReport = 4096;
}  // namespace

SimServer::SimServer(SimBus& bus, std::string socketPath) : bus_(bus), path_(std::move(socketPath)) {}

SimServer::~SimServer() { Stop(); }

bool SimServer::Start(std::string* error) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equal length is refused too, because sun_path must also hold the terminating zero: with
  // Linux's 108 bytes the longest path is 107 characters.
  if (path_.size() >= sizeof(addr.sun_path)) {
    *error = "socket path too long: " + path_;
    return false;
  }
  std::memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
  struct stat st {};
  // lstat does not follow links, so a symbolic link at this path counts as "not a socket" and is
  // left alone.
  if (::lstat(path_.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *error = path_ + " exists and is not a socket";
      return false;
    }
    // A successful connect proves a live server. Otherwise the file is taken as left behind and
    // unlinked, since bind fails with EADDRINUSE on an existing path.
    int probe = simwire::Connect(path_, kProbeLimitMs);
    if (probe >= 0) {
      ::close(probe);
      *error = "another simulator is serving " + path_;
      return false;
    }
    ::unlink(path_.c_str());
  }
  listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  // Masking 0177 out of 0777 leaves 0600 from the moment the file appears. The mask belongs to the
  // whole process, so the old one returns right after bind.
  mode_t old = ::umask(0177);
  int rc = ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (rc != 0 || ::listen(listenFd_, 16) != 0) {
    *error = "cannot listen on " + path_ + ": " + std::strerror(errno);
    ::close(listenFd_);
    // With -1 here, the Stop call in the destructor returns early and does not join a thread that
    // was never started.
    listenFd_ = -1;
    return false;
  }
  acceptor_ = std::thread([this] { Accept(); });
  return true;
}

void SimServer::Stop() {
  {
    std::lock_guard lock(mutex_);
    // Makes a second Stop harmless, such as the destructor's after an explicit one.
    if (stopping_ || listenFd_ < 0) return;
    stopping_ = true;
    // Shutdown ends a worker's blocked receive but leaves the descriptor open; Serve alone closes
    // it.
    for (int fd : clients_) ::shutdown(fd, SHUT_RDWR);
  }
  stopCv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  // Once the acceptor has ended no worker can be added, so the list taken below is complete.
  acceptor_.join();
  std::list<Worker> workers;
  {
    std::lock_guard lock(mutex_);
    // The threads are joined from a local list without the lock, because Serve needs mutex_ to
    // finish; joining under it would deadlock.
    workers.swap(workers_);
  }
  for (auto& w : workers) w.thread.join();
  ::close(listenFd_);
  listenFd_ = -1;
  ::unlink(path_.c_str());
}

void SimServer::Accept() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Saved at once, since locking the mutex may change errno.
      const int error = errno;
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (error == EINTR || error == ECONNABORTED) continue;
      // Out of descriptors or memory: say so, give the clients time to leave, keep serving.
      std::fprintf(stderr, "tavrin-devsim: cannot accept a client: %s; retrying\n", std::strerror(error));
      std::fflush(stderr);
      // The wait releases mutex_, so workers can finish and free descriptors meanwhile, and Stop
      // can cut the pause short.
      stopCv_.wait_for(lock, std::chrono::milliseconds(kAcceptBackoffMs), [this] { return stopping_; });
      continue;
    }
    std::lock_guard lock(mutex_);
    // Checked under the same lock that registers clients: either Stop finds the descriptor in
    // clients_ or it is closed here.
    if (stopping_) {
      ::close(fd);
      return;
    }
    ReapLocked();
    // Only the user who runs the simulator may use it.
    if (!simwire::PeerIsSameUser(fd)) {
      ::close(fd);
      continue;
    }
    if (workers_.size() >= kMaxClients) {
      // Closed at once, the client sees its request fail instead of waiting for ever.
      if (!refusalReported_) {
        std::fprintf(stderr, "tavrin-devsim: %zu clients connected; refusing more\n", kMaxClients);
        std::fflush(stderr);
        refusalReported_ = true;
      }
      ::close(fd);
      continue;
    }
    // A client got in, so the next time the server is full is reported once more.
    refusalReported_ = false;
    simwire::SetSocketTimeouts(fd, kSendLimitMs, 0);
    // Registered before its thread starts, so that Serve finds the entry to erase.
    clients_.push_back(fd);
    // Shared by the thread and its list entry, as the thread may finish before the entry is
    // stored.
    auto done = std::make_shared<std::atomic<bool>>(false);
    workers_.push_back(Worker{std::thread([this, fd, done] {
                                Serve(fd);
                                *done = true;
                              }),
                              done});
  }
}

void SimServer::ReapLocked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    // The flag is set after Serve has returned and released mutex_, so this join under the lock is
    // short and cannot deadlock.
    if (*it->done) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

size_t SimServer::LiveConnections() {
  std::lock_guard lock(mutex_);
  ReapLocked();
  return workers_.size();
}

// Runs one connection until the client leaves, a send fails or a frame is out of order. An empty
// handle means only Enumerate and Open are accepted; once a device is open, only Write and
// Attached are.
void SimServer::Serve(int fd) {
  std::unique_ptr<HidHandle> handle;
  std::mutex sendMutex;
  std::thread pump;
  auto send = [&](const std::vector<uint8_t>& frame) {
    std::lock_guard lock(sendMutex);
    return simwire::SendFrame(fd, frame);
  };
  for (;;) {
    auto f = simwire::ReceiveFrame(fd);
    if (!f) break;
    Reader r(f->payload);
    if (f->type == Type::Enumerate && !handle) {
      auto list = bus_.Enumerate();
      Writer w(Type::DeviceList);
      w.U32(uint32_t(list.size()));
      for (auto& d : list) w.Device(d);
      send(w.Finish());
    } else if (f->type == Type::Open && !handle) {
      uint8_t access = r.U8();
      std::string path = r.Str();
      // The range is checked before the cast to HidAccess. A refused open leaves handle empty, so
      // the client may try again on this connection.
      if (r.Ok() && access <= uint8_t(HidAccess::ReadWrite)) {
        handle = bus_.Open(path, HidAccess(access));
      }
      Writer w(Type::OpenResult);
      w.U8(handle ? 1 : 0);
      if (handle) w.Device(handle->Info());
      if (!send(w.Finish())) break;
      // Set up only after OpenResult has gone out, so no input frame can precede it. A write-only
      // handle gets neither relay nor pump.
      if (handle && HidAccess(access) != HidAccess::Write) {
        // A report goes out on the thread that delivers it, the moment it falls due, when the
        // socket takes it at once; otherwise (the client is not keeping up, or a result is
        // being sent) it waits in the handle's queue for the pump below.
        bus_.SetRelay(*handle, [&](const std::vector<uint8_t>& report) {
          // Never blocks the delivering thread on a send in progress; false leaves the report to
          // the pump.
          std::unique_lock lock(sendMutex, std::try_to_lock);
          if (!lock) return false;
          const auto frame = Writer(Type::Input).Bytes(report).Finish();
          ssize_t n;
          do {
            n = ::send(fd, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
          } while (n < 0 && errno == EINTR);
          if (n == ssize_t(frame.size())) return true;
          // Nothing of the frame went out, so the pump can still send it whole.
          if (n <= 0) return false;
          // Part of the frame went (the socket filled up mid-frame): the rest must follow before
          // anything else, within the send limit like any other send.
          if (!simwire::SendFrame(fd, std::vector<uint8_t>(frame.begin() + n, frame.end()))) {
            ::shutdown(fd, SHUT_RDWR);
          }
          return true;
        });
        pump = std::thread([&, h = handle.get()] {
          std::vector<uint8_t> buf(kMaxReport);
          for (;;) {
            size_t got = 0;
            HidReadStatus s = bus_.TakeForRelay(*h, buf, &got);
            if (s == HidReadStatus::Ok) {
              const bool sent = send(Writer(Type::Input).Bytes(std::span(buf.data(), got)).Finish());
              // Called after a failed send as well, so each report taken is matched by one
              // RelayDone.
              bus_.RelayDone(*h);
              if (!sent) {
                ::shutdown(fd, SHUT_RDWR);  // the client is gone or stuck: end the connection
                return;
              }
            } else if (s == HidReadStatus::Disconnected) {
              send(Writer(Type::Detached).Finish());
              return;
            } else if (s == HidReadStatus::Closed) {
              return;
            }
          }
        });
      }
    } else if (f->type == Type::Write && handle) {
      // The request number is echoed in the result, which lets the client pair the two.
      const uint32_t request = r.U32();
      auto bytes = r.Bytes();
      // A malformed payload never reaches the device and is answered with 0.
      bool ok = r.Ok() && handle->Write(bytes);
      if (!send(Writer(Type::WriteResult).U32(request).U8(ok ? 1 : 0).Finish())) break;
    } else if (f->type == Type::Attached && handle) {
      const uint32_t request = r.U32();
      const bool attached = handle->StillAttached();
      if (!send(Writer(Type::AttachedResult).U32(request).U8(attached ? 1 : 0).Finish())) break;
    } else {
      break;  // out of order or unknown: the client is confused; drop it
    }
  }
  // The order matters: cancel the handle, join the pump that uses it, then release it while the
  // locals captured by the relay still exist.
  if (handle) handle->Cancel();
  if (pump.joinable()) pump.join();
  handle.reset();
  std::lock_guard lock(mutex_);
  // Erasing and closing under one lock keeps Stop from shutting down a descriptor number that has
  // been reused.
  clients_.erase(std::remove(clients_.begin(), clients_.end(), fd), clients_.end());
  ::close(fd);
}

}  // namespace tavrin::sim
