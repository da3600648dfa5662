#pragma once
// Serves a simulated bus to other processes over a Unix socket (the sim-client backend).

#include <atomic>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/sim_bus.h"

namespace tavrin::sim {

class SimServer {
 public:
  SimServer(SimBus& bus, std::string socketPath);
  ~SimServer();
  // Binds (mode 0600) and starts accepting. A socket file left by a dead server is replaced;
  // one that a live server answers on is not.
  bool Start(std::string* error);
  void Stop();
  // Connections being served now (finished ones are reaped as new ones arrive).
  size_t LiveConnections();

  // A client that takes no frames for this long is dropped (a stuck process must not stall
  // the simulator's threads for ever).
  static constexpr int kSendLimitMs = 10000;
  // Clients served at once; more are closed as they arrive.
  static constexpr size_t kMaxClients = 128;
  // After a failed accept (no descriptors left), the pause before the next try.
  static constexpr int kAcceptBackoffMs = 100;
  // How long Start waits to learn whether a live server holds the socket file.
  static constexpr int kProbeLimitMs = 1000;

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Accept();
  void Serve(int fd);
  void ReapLocked();

  SimBus& bus_;
  std::string path_;
  int listenFd_ = -1;
  std::thread acceptor_;
  std::mutex mutex_;
  std::condition_variable stopCv_;
  bool refusalReported_ = false;
  std::vector<int> clients_;
  std::list<Worker> workers_;
  bool stopping_ = false;
};

}  // namespace tavrin::sim
