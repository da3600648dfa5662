#include "cli/listen_command.h"

#include <chrono>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/ipc/owner_records.h"

namespace tavrin::cli {

int RunListen(const ListenOptions& o, std::ostream& out, std::ostream& err) {
  std::mutex m;
  std::string error;
  auto listener = ipc::RecordListener::Start(
      o.as,
      [&](const ipc::Record& r) {
        // One line per record: line ends inside the text are shown, not obeyed.
        std::string text;
        for (char c : r.text) {
          if (c == '\r') text += "\\r";
          else if (c == '\n') text += "\\n";
          else text += c;
        }
        std::lock_guard lock(m);
        out << (r.kind == ipc::kProgressRecord ? "progress " : "status ") << text << std::endl;
      },
      &error);
  if (!listener) {
    err << "tavrin listen: " << error << "\n";
    return 1;
  }
  {
    std::lock_guard lock(m);
    out << "listening as " << o.as << " (" << listener->Path().string() << ")" << std::endl;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(o.seconds);
  while (!(o.stop && *o.stop) && (o.seconds == 0 || std::chrono::steady_clock::now() < until))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

}  // namespace tavrin::cli
