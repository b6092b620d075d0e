#include "pki/retrieval/query_runner.h"

#include <exception>
#include <system_error>
#include <thread>

#include "pki/retrieval/log.h"

namespace pki {

namespace {

// How often an abort is repeated while the worker has not finished: the query
// may have been between two network steps (creating its client) when the
// first AbortOperation came.
constexpr std::chrono::milliseconds kAbortRepeat{1000};

}  // namespace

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
  if (cancelEvent_.WaitUntilSetOr(finished)) {
    worker.join();
    return exitCode;
  }

  // Cancelled while the worker still runs: stop its network operation and
  // keep the query alive until the worker has left Run.
  query->RequestAbort();
  query->AbortOperation();
  while (!cancelEvent_.WaitFor(kAbortRepeat, finished)) query->AbortOperation();
  worker.join();
  return kCancelled;
}

}  // namespace pki
