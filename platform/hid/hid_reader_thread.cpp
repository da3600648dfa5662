/*
 * Runs a caller's body on its own thread with a HID handle that stays open until that thread has
 * ended.
 */
#include "platform/hid/hid_reader_thread.h"

namespace tavrin {

HidReaderThread::HidReaderThread(EventLoop& loop, std::unique_ptr<HidHandle> handle,
                                 std::string name, Body body)
    : info_(handle->Info()), handle_(std::move(handle)) {
  HidHandle* h = handle_.get();
  thread_.emplace(loop, std::move(name),
                  [h, body = std::move(body)](ParticipantThread& self) { body(*h, self); });
}

HidReaderThread::~HidReaderThread() { Stop(); }

void HidReaderThread::Stop() {
  if (!thread_) return;
  thread_->RequestStop();
  // Wakes a body blocked in Read; the handle is freed only after Join, since the body uses it
  // through a raw pointer.
  handle_->Cancel();
  thread_->Join();
  thread_.reset();
  handle_.reset();
}

}  // namespace tavrin
