#pragma once
// tavrin listen --as <name>: receive the status and progress records an upgrade program sends
// to the program named <name>, and print them.

#include <atomic>
#include <iosfwd>
#include <string>

namespace tavrin::cli {

struct ListenOptions {
  std::string as;
  int seconds = 0;  // 0: until stopped
  const std::atomic<bool>* stop = nullptr;
};

int RunListen(const ListenOptions& o, std::ostream& out, std::ostream& err);

}  // namespace tavrin::cli
