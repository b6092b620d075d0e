#include "pki/retrieval/query_runner.h"

#include <condition_variable>
#include <exception>
#include <system_error>
#include <thread>
#include <typeinfo>

#include "pki/base/immortal.h"
#include "pki/retrieval/log.h"

namespace pki {

namespace {

// How often an abort is repeated while the worker has not finished: the query
// may have been between two network steps (creating its client) when the
// first AbortOperation came.
constexpr std::chrono::milliseconds kAbortRepeat{1000};

// The runners whose worker is running, in the whole process.
struct RunningWorkers {
  std::mutex mutex;
  std::condition_variable ended;
  std::set<RemoteQueryRunner*> runners;
  bool exiting = false;  // the process exits: no query starts any more
};

RunningWorkers& Workers() {
  // Never destroyed: threads the host left running may still come here
  // while the process's static objects go.
  static Immortal<RunningWorkers> workers;
  return workers.Get();
}

// Records `runner` while its worker runs; empty when the process exits.
class WorkerRecord {
 public:
  explicit WorkerRecord(RemoteQueryRunner* runner) {
    RunningWorkers& workers = Workers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    if (workers.exiting) return;
    workers.runners.insert(runner);
    runner_ = runner;
  }
  ~WorkerRecord() {
    if (runner_ == nullptr) return;
    RunningWorkers& workers = Workers();
    std::lock_guard<std::mutex> lock(workers.mutex);
    workers.runners.erase(runner_);
    workers.ended.notify_all();
  }
  WorkerRecord(const WorkerRecord&) = delete;
  WorkerRecord& operator=(const WorkerRecord&) = delete;
  bool Recorded() const { return runner_ != nullptr; }

 private:
  RemoteQueryRunner* runner_ = nullptr;
};

}  // namespace

bool RemoteQueryRunner::StopAllForExit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  RunningWorkers& workers = Workers();
  std::unique_lock<std::mutex> lock(workers.mutex);
  workers.exiting = true;
  // A recorded runner stays alive until its Execute has erased it, which
  // needs this lock.
  for (RemoteQueryRunner* runner : workers.runners) runner->Cancel();
  return workers.ended.wait_until(lock, deadline, [&workers] { return workers.runners.empty(); });
}

void RemoteQueryRunner::StartBudget(std::chrono::seconds budget) {
  std::lock_guard<std::mutex> lock(mutex_);
  deadline_ = std::chrono::steady_clock::now() + budget;
  budget_ = budget;
  budgetReported_ = false;
  failed_.clear();
}

std::string RemoteQueryRunner::FailureKey(const RemoteQuery& query) const {
  std::string key = typeid(query).name();
  key += '\n';
  if (query.url() != nullptr) key += query.url();
  key += '\n';
  if (query.data() != nullptr) key.append(reinterpret_cast<const char*>(query.data()), query.dataLength());
  return key;
}

bool RemoteQueryRunner::FailedBefore(const RemoteQuery& query) const {
  const std::string key = FailureKey(query);
  std::lock_guard<std::mutex> lock(mutex_);
  return failed_.count(key) != 0;
}

RemoteQueryRunner::~RemoteQueryRunner() {
  if (Running()) cancelEvent_.Set();
}

bool RemoteQueryRunner::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void RemoteQueryRunner::Cancel() { cancelEvent_.Set(); }

void RemoteQueryRunner::ResetCancel() { cancelEvent_.Reset(); }

bool RemoteQueryRunner::CancelRequested() const { return cancelEvent_.IsSet(); }

uint32_t RemoteQueryRunner::Execute(RemoteQuery* query) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return kObtained;
    running_ = true;
  }
  struct Clear {
    RemoteQueryRunner* runner;
    ~Clear() {
      std::lock_guard<std::mutex> lock(runner->mutex_);
      runner->running_ = false;
    }
  } clearOnReturn{this};

  if (query == nullptr) return kNotRun;
  // A cancel that is still in force ends every query before it starts.
  if (cancelEvent_.IsSet()) return kCancelled;

  const std::string key = FailureKey(*query);
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed_.count(key) != 0) {
      PKI_RETRIEVAL_LOG(query->logger(), "Download from %s not repeated: it failed earlier in this validation",
                        query->url() != nullptr ? query->url() : "");
      return kNothingObtained;
    }
    deadline = deadline_;
  }
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    ReportBudgetSpent(query);
    return kBudgetSpent;
  }

  const WorkerRecord record(this);
  if (!record.Recorded()) return kCancelled;  // the process exits
  const uint32_t code = RunWorker(query, deadline);
  if (code == kBudgetSpent) ReportBudgetSpent(query);
  if (code == kNothingObtained) {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_.insert(key);
  }
  return code;
}

void RemoteQueryRunner::ReportBudgetSpent(const RemoteQuery* query) {
  std::chrono::seconds budget{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (budgetReported_) return;
    budgetReported_ = true;
    budget = budget_;
  }
  PKI_RETRIEVAL_LOG(query->logger(), "Download time budget of %lld seconds spent: no further downloads in this validation",
                    static_cast<long long>(budget.count()));
}

uint32_t RemoteQueryRunner::RunWorker(RemoteQuery* query,
                                      std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Written by the worker under the event's lock; read under it too.
  bool done = false;
  uint32_t exitCode = kNotRun;

  std::thread worker;
  try {
    worker = std::thread([this, query, &done, &exitCode] {
      uint32_t code = kNothingObtained;
      try {
        code = query->Run() ? kObtained : kNothingObtained;
      } catch (const std::exception& e) {
        PKI_RETRIEVAL_LOG(query->logger(), "Remote query failed: %s", e.what());
      } catch (...) {
        PKI_RETRIEVAL_LOG(query->logger(), "Remote query failed: %s", "unknown error");
      }
      cancelEvent_.Notify([&] {
        exitCode = code;
        done = true;
      });
    });
  } catch (const std::system_error&) {
    return kNotRun;
  }

  const auto finished = [&done] { return done; };
  const bool ended = deadline ? cancelEvent_.WaitUntilSetOr(finished, *deadline) : cancelEvent_.WaitUntilSetOr(finished);
  if (ended) {
    worker.join();
    return exitCode;
  }

  // Cancelled, or out of time, while the worker still runs: stop its network
  // operation and keep the query alive until the worker has left Run.
  const bool cancelled = cancelEvent_.IsSet();
  query->RequestAbort();
  query->AbortOperation();
  while (!cancelEvent_.WaitFor(kAbortRepeat, finished)) query->AbortOperation();
  worker.join();
  return cancelled ? kCancelled : kBudgetSpent;
}

}  // namespace pki
