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

// A record's text as one printable line: line ends as \r and \n, every other control character
// (C0, DEL and C1 — a sender's terminal escape sequences among them) as \xNN or \u00NN, and a
// backslash doubled, so nothing the sender wrote acts on the terminal.
std::string PrintableRecordText(const std::string& utf8);

}  // namespace tavrin::cli
