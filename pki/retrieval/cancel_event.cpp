/*
 * A flag guarded by one mutex, with a condition variable that every state change notifies once the
 * lock is released. Waiters test the flag and the caller's condition together under that lock, so
 * both Set and Notify wake them and neither change can slip in between a waiter's check and its
 * sleep.
 */
#include "pki/retrieval/cancel_event.h"

namespace pki {

void ManualResetEvent::Set() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    signalled_ = true;
  }
  changed_.notify_all();
}

void ManualResetEvent::Reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  signalled_ = false;
}

bool ManualResetEvent::IsSet() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return signalled_;
}

void ManualResetEvent::Notify(const std::function<void()>& change) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    change();
  }
  changed_.notify_all();
}

bool ManualResetEvent::WaitUntilSetOr(const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [&] { return signalled_ || done(); });
  return done();
}

bool ManualResetEvent::WaitUntilSetOr(const std::function<bool()>& done,
                                      std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return signalled_ || done(); });
  return done();
}

bool ManualResetEvent::WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The flag plays no part here: a Set only wakes this wait, which sleeps again unless done holds.
  return changed_.wait_for(lock, limit, done);
}

}  // namespace pki
