/*
 * Runs a body on a thread started through the loop's clock and records its end under the clock's
 * lock. A stop request only sets a flag, which the body has to look at. A joiner first waits on
 * the clock for the recorded end and then does the real join.
 */
#include "platform/clock/participant_thread.h"

#include <cstdlib>

namespace tavrin {

ParticipantThread::ParticipantThread(EventLoop& loop, std::string name,
                                     std::function<void(ParticipantThread&)> body)
    : loop_(loop) {
  thread_ = loop_.Time().StartThread(
      [this, body = std::move(body)] {
        body(*this);
        loop_.Time().Mutate([this] { finished_ = true; });
      },
      std::move(name));
  id_ = thread_.get_id();
}

ParticipantThread::~ParticipantThread() {
  RequestStop();
  Join();
}

void ParticipantThread::RequestStop() {
  loop_.Time().Mutate([this] { stop_ = true; });
}

bool ParticipantThread::Finished() {
  return loop_.Time().Test([this] { return finished_; });
}

void ParticipantThread::Join() {
  if (!thread_.joinable()) return;
  if (loop_.OnLoopThread()) {
    if (loop_.RunningSynchronizeFrom(id_)) {
      ReportClockDiagnostic(
          "clock: a thread is being joined from inside its own Synchronize call; it waits for "
          "that call to end, so the join would never end. Post the stop instead.");
      std::abort();
    }
    loop_.PumpUntil([this] { return finished_; }, kWaitForever);
  } else {
    loop_.Time().WaitUntil([this] { return finished_; }, kNoDeadline);
  }
  // Only the thread's own exit is left by now, so this join does not wait for the body.
  thread_.join();
}

}  // namespace tavrin
