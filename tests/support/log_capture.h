// Collects the lines a pki::Logger delivers, for assertions on exact texts.
#ifndef PKI_TESTS_SUPPORT_LOG_CAPTURE_H
#define PKI_TESTS_SUPPORT_LOG_CAPTURE_H

#include <mutex>
#include <string>
#include <vector>

#include "pki/api/logger.h"

namespace pki::test {

class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const Logger* logger() const { return &logger_; }
  // Every line so far, each as delivered ("PKI: " + message).
  std::vector<std::string> Lines() const;
  // The messages without the "PKI: " prefix.
  std::vector<std::string> Messages() const;
  bool Has(const std::string& message) const;
  size_t Count(const std::string& message) const;
  // Index of the first message equal to `message`, or -1.
  long IndexOf(const std::string& message) const;

 private:
  static void OnLine(const char* line, uint64_t context);
  Logger logger_;
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace pki::test

#endif
