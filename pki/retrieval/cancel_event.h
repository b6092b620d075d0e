// ManualResetEvent: the cancel signal of one query runner. It stays
// signalled until it is reset, so a cancel that comes between two downloads
// still stops the next one.
#ifndef PKI_RETRIEVAL_CANCEL_EVENT_H
#define PKI_RETRIEVAL_CANCEL_EVENT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace pki {

class ManualResetEvent {
 public:
  // Signals the event: it stays signalled until Reset, and wakes every waiter.
  void Set();
  void Reset();
  bool IsSet() const;

  // Runs `change` under the event's lock and wakes every waiter, so that a
  // condition a waiter checks never changes between its check and its sleep.
  void Notify(const std::function<void()>& change);

  // Blocks until the event is signalled or `done` is true (tested under the
  // event's lock). Returns the value of `done` at wake-up.
  bool WaitUntilSetOr(const std::function<bool()>& done);
  // The same, but gives up at `deadline` as well.
  bool WaitUntilSetOr(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

  // Blocks until `done` is true or `limit` has passed, whatever the state of
  // the event. Returns the value of `done`.
  bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

}  // namespace pki

#endif
