/*
 * Passes the library's log lines, with "PKI: " in front, to the callback a host registers, along
 * with the host's context value. Because the callback pointer is atomic, Log and Deliver can
 * return without locking when no callback is set. Under the mutex, callback and context are set
 * and read together, so a call never pairs one host's callback with another's context.
 */
#include "pki/api/logger.h"

#include <cstdarg>
#include <cstdio>

namespace pki {

void Logger::SetCallback(PkiLogCallback callback, uint64_t context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = context;
  callback_.store(callback, std::memory_order_release);
}

void Logger::Log(const char* format, ...) const {
  // Disabled logging costs this one test.
  if (callback_.load(std::memory_order_acquire) == nullptr) return;
  PkiLogCallback callback;
  uint64_t context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_.load(std::memory_order_relaxed);
    context = context_;
  }
  // A callback cleared between the fast test and taking the lock ends the call here.
  if (callback == nullptr) return;

  char message[kMessageSize] = {};
  char line[kLineSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::snprintf(line, sizeof line, "%s: %s", "PKI", message);
  callback(line, context);
}

void Logger::Deliver(const char* line) const {
  if (line == nullptr || callback_.load(std::memory_order_acquire) == nullptr) return;
  PkiLogCallback callback;
  uint64_t context;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = callback_.load(std::memory_order_relaxed);
    context = context_;
  }
  if (callback != nullptr) callback(line, context);
}

}  // namespace pki
