// The process-wide cancel signal of the query runners: a manual-reset event
// named "RemoteQueryRunnerCancelEvent" that every RemoteQueryRunner of the
// process shares, so one cancel reaches whichever runner is waiting.
#ifndef PKI_RETRIEVAL_CANCEL_EVENT_H
#define PKI_RETRIEVAL_CANCEL_EVENT_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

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

  // Blocks until `done` is true or `limit` has passed, whatever the state of
  // the event. Returns the value of `done`.
  bool WaitFor(std::chrono::milliseconds limit, const std::function<bool()>& done);

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool signalled_ = false;
};

// The process's event of that name, created unsignalled on first use and
// kept for the life of the process: every caller naming the same event gets
// the same object.
ManualResetEvent& NamedEvent(const std::string& name);

inline constexpr char kRemoteQueryCancelEventName[] = "RemoteQueryRunnerCancelEvent";

// NamedEvent(kRemoteQueryCancelEventName), the runners' shared cancel signal.
ManualResetEvent& RemoteQueryCancelEvent();

// Returns the shared event to "not signalled". The validation loop calls it
// when a validation starts, so that an earlier cancel does not make every
// later download fail at once.
void ResetRemoteQueryCancelEvent();

}  // namespace pki

#endif
