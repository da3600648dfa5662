#pragma once
// The thread that reads a device's input reports. It owns the read handle: nobody else can
// close or destroy the handle while a read is in progress, because the handle is destroyed only
// after the thread has been joined.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock/participant_thread.h"
#include "platform/hid/hid_bus.h"

namespace tavrin {

class HidReaderThread {
 public:
  // body reads from the handle until a read returns something other than Ok and Timeout, or
  // stop turns true; Stop() cancels the handle, so a blocked read returns Closed.
  using Body = std::function<void(HidHandle& handle, ParticipantThread& self)>;
  HidReaderThread(EventLoop& loop, std::unique_ptr<HidHandle> handle, std::string name, Body body);
  // Stops, joins, then closes the handle.
  ~HidReaderThread();
  HidReaderThread(const HidReaderThread&) = delete;
  HidReaderThread& operator=(const HidReaderThread&) = delete;

  const HidDeviceInfo& Info() const { return info_; }
  bool Finished() { return thread_->Finished(); }
  // Tells the body to stop, cancels the blocked read, joins with a pumping join and closes the
  // handle. Safe to call more than once.
  void Stop();

 private:
  HidDeviceInfo info_;
  std::unique_ptr<HidHandle> handle_;
  std::optional<ParticipantThread> thread_;
};

}  // namespace tavrin
