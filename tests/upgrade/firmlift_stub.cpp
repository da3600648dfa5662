// A stand-in for FirmLift in tests: writes its argument vector to STUB_ARGS (one per line,
// appended), sends the records of STUB_RECORDS ("<kind>:<text>" separated by '|') to the owner
// its fourth argument names (STUB_GAP_MS apart), sleeps STUB_SLEEP_MS, then exits with
// STUB_STATUS (an exit status 0–255, or "kill" to end by a signal).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/ipc/owner_records.h"

int main(int argc, char** argv) {
  if (const char* file = std::getenv("STUB_ARGS")) {
    std::ofstream out(file, std::ios::app);
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out << "--\n";
  }
  if (const char* records = std::getenv("STUB_RECORDS"); records && argc > 3) {
    auto sender = tavrin::ipc::RecordSender::Connect(argv[3]);
    std::istringstream in(records);
    const int gap = std::getenv("STUB_GAP_MS") ? std::atoi(std::getenv("STUB_GAP_MS")) : 0;
    for (std::string item; sender && std::getline(in, item, '|');) {
      std::this_thread::sleep_for(std::chrono::milliseconds(gap));
      const size_t colon = item.find(':');
      if (colon == std::string::npos) continue;
      sender->Send(uint32_t(std::stoul(item.substr(0, colon))), item.substr(colon + 1));
    }
  }
  if (const char* ms = std::getenv("STUB_SLEEP_MS")) std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
  const std::string status = std::getenv("STUB_STATUS") ? std::getenv("STUB_STATUS") : "0";
  if (status == "kill") ::kill(::getpid(), SIGKILL);
  return std::atoi(status.c_str());
}
