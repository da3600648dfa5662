/*
 * Receives records under a given name and prints each as one line until the time is up or the stop
 * flag is set. The listener's callback does the printing while RunListen merely waits, and a mutex
 * keeps their lines from mixing. The listener is declared after the mutex and the error text, so
 * it is destroyed before them.
 */
#include "cli/listen_command.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <ostream>
#include <thread>

#include "platform/ipc/owner_records.h"

namespace tavrin::cli {

std::string PrintableRecordText(const std::string& utf8) {
  std::string text;
  char buf[8];
  for (size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    const auto next = i + 1 < utf8.size() ? static_cast<unsigned char>(utf8[i + 1]) : 0;
    if (c == '\r') {
      text += "\\r";
    } else if (c == '\n') {
      text += "\\n";
    } else if (c == '\\') {
      text += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      text += buf;
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {  // U+0080..U+009F
      std::snprintf(buf, sizeof buf, "\\u%04X", next);
      text += buf;
      ++i;
    } else {
      text += char(c);
    }
  }
  return text;
}

int RunListen(const ListenOptions& o, std::ostream& out, std::ostream& err) {
  std::mutex m;
  std::string error;
  auto listener = ipc::RecordListener::Start(
      o.as,
      [&](const ipc::Record& r) {
        // One line per record: line ends and control characters are shown, not obeyed.
        const std::string text = PrintableRecordText(r.text);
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
  // The stop flag is looked at about every 20 ms; with seconds at 0 it is the only way out.
  while (!(o.stop && *o.stop) && (o.seconds == 0 || std::chrono::steady_clock::now() < until))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}

}  // namespace tavrin::cli
