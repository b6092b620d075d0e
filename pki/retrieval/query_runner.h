// RemoteQueryRunner: runs one RemoteQuery at a time on a worker thread, so
// that the validating thread can be cancelled while a download hangs.
#ifndef PKI_RETRIEVAL_QUERY_RUNNER_H
#define PKI_RETRIEVAL_QUERY_RUNNER_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "pki/retrieval/cancel_event.h"
#include "pki/retrieval/remote_query.h"

namespace pki {

class RemoteQueryRunner {
 public:
  // Exit codes of Execute.
  static constexpr uint32_t kObtained = 0;            // Run returned true (or a worker was already running)
  static constexpr uint32_t kNothingObtained = 31;    // Run returned false (or threw)
  static constexpr uint32_t kNotRun = 0xFFFFFFFFu;    // no query, or no thread could be created
  static constexpr uint32_t kCancelled = 259;         // ended by the cancel event
  static constexpr uint32_t kBudgetSpent = 1460;      // the download time budget ran out

  // Each runner has its own cancel event: cancelling one engine's downloads
  // never touches another engine's.
  RemoteQueryRunner() = default;
  // Signals the cancel event when a worker is still recorded.
  ~RemoteQueryRunner();
  RemoteQueryRunner(const RemoteQueryRunner&) = delete;
  RemoteQueryRunner& operator=(const RemoteQueryRunner&) = delete;

  // Runs `query->Run()` on a new thread and waits for it or for the cancel
  // event. On a cancel the query is told to abort (RequestAbort, then
  // AbortOperation) and the worker is joined before 259 is returned, so the
  // caller may destroy the query at once. While the event stays signalled
  // (until ResetCancel) every Execute returns 259 without running anything.
  // Returns 0 at once when another Execute on this runner is still in
  // progress. Within a budget (StartBudget) a request that failed before
  // answers 31 without being sent, and a spent budget answers 1460.
  uint32_t Execute(RemoteQuery* query);

  // Signals this runner's cancel event: the running query is aborted, and no
  // later query starts until ResetCancel. Any thread may call it.
  void Cancel();
  // Returns the event to "not signalled"; the engine does so when a
  // validation starts.
  void ResetCancel();
  // The event is signalled.
  bool CancelRequested() const;

  bool Running() const;

  // Starts a download time budget of `budget` for every later Execute until
  // the next StartBudget, and forgets which queries failed. Once the budget
  // is spent no query starts, and a running one is aborted when it runs out;
  // Execute then answers 1460 and logs the fact once. Without a budget the
  // runner sets no time limit of its own.
  void StartBudget(std::chrono::seconds budget);
  // The same request (same kind of query, URL and input) failed since the
  // budget started; Execute does not send it again.
  bool FailedBefore(const RemoteQuery& query) const;

  // At process exit: cancels every runner whose worker is running, keeps any
  // new query from starting, and waits up to `limit` until the workers have
  // ended, so that nothing downloads while the process's libraries are torn
  // down. False when a worker was still running at the limit.
  static bool StopAllForExit(std::chrono::milliseconds limit);

 private:
  uint32_t RunWorker(RemoteQuery* query, std::optional<std::chrono::steady_clock::time_point> deadline);
  void ReportBudgetSpent(const RemoteQuery* query);
  std::string FailureKey(const RemoteQuery& query) const;

  ManualResetEvent cancelEvent_;
  mutable std::mutex mutex_;
  bool running_ = false;  // a worker is recorded
  // Guarded by mutex_.
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  std::chrono::seconds budget_{0};
  bool budgetReported_ = false;
  std::set<std::string> failed_;
};

}  // namespace pki

#endif
