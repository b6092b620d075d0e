// Collects the lines that a pki logger hands to its callback, for assertions
// on exact texts. Use it either as a callback (Callback with Context()) on an
// instance's logger, or through its own Logger (logger()) for objects that
// take a logger pointer.
//
// Header-only: the logger lives in the library archive, which the test
// binary links before the support archive. Tests that see only libpki.so's
// exports (PKI_TEST_PUBLIC_API) have the callback half.
#ifndef PKI_TESTS_SUPPORT_LOG_CAPTURE_H
#define PKI_TESTS_SUPPORT_LOG_CAPTURE_H

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#ifndef PKI_TEST_PUBLIC_API
#include "pki/base/logger.h"
#endif

namespace pki::test {

class LogCapture {
 public:
#ifndef PKI_TEST_PUBLIC_API
  LogCapture() { logger_.SetCallback(&LogCapture::Callback, Context()); }
  ~LogCapture() { logger_.SetCallback(nullptr, 0); }
#else
  LogCapture() = default;
#endif
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The callback to install on another logger; pass Context() as its context.
  static void Callback(const char* line, uint64_t context) {
    auto* self = reinterpret_cast<LogCapture*>(static_cast<uintptr_t>(context));
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(line);
  }
  uint64_t Context() { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(this)); }

#ifndef PKI_TEST_PUBLIC_API
  // A logger that delivers here (tests of internal classes only).
  const Logger* logger() const { return &logger_; }
#endif

  // Every line so far, each as delivered ("PKI: " + message).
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

  // The messages without the "PKI: " prefix.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const std::string& line : Lines()) out.push_back(line.rfind("PKI: ", 0) == 0 ? line.substr(5) : line);
    return out;
  }

  bool Has(const std::string& message) const { return IndexOf(message) >= 0; }

  size_t Count(const std::string& message) const {
    const std::vector<std::string> m = Messages();
    return static_cast<size_t>(std::count(m.begin(), m.end(), message));
  }

  // Index of the first message equal to `message`, or -1.
  long IndexOf(const std::string& message) const {
    const std::vector<std::string> m = Messages();
    const auto it = std::find(m.begin(), m.end(), message);
    return it == m.end() ? -1 : static_cast<long>(it - m.begin());
  }

  // All messages, one per line, for failure output.
  std::string Dump() const {
    std::string out;
    for (const std::string& m : Messages()) out += m + "\n";
    return out;
  }

 private:
#ifndef PKI_TEST_PUBLIC_API
  Logger logger_;
#endif
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace pki::test

#endif
