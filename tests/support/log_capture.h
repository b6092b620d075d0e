// Collects the lines that a pki logger hands to its callback.
#ifndef PKI_TESTS_SUPPORT_LOG_CAPTURE_H
#define PKI_TESTS_SUPPORT_LOG_CAPTURE_H

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace pki::test {

class LogCapture {
 public:
  // The callback to install; pass Context() as its context.
  static void Callback(const char* line, uint64_t context) {
    auto* self = reinterpret_cast<LogCapture*>(static_cast<uintptr_t>(context));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  uint64_t Context() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }

  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  bool Contains(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace pki::test

#endif
