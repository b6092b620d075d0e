/*
 * Out-of-line LogCapture members: the constructor registers OnLine with the object's own address
 * as the callback context, and OnLine turns that context back into the object and appends each
 * line under the mutex. Lines copies the list under the lock. Messages, Has, Count and IndexOf
 * work on that copy with any leading "PKI: " removed.
 */
#include "tests/support/log_capture.h"

#include <algorithm>

namespace pki::test {

LogCapture::LogCapture() { logger_.SetCallback(&LogCapture::OnLine, reinterpret_cast<uint64_t>(this)); }

// Clearing the callback keeps the logger from calling into a destroyed capture.
LogCapture::~LogCapture() { logger_.SetCallback(nullptr, 0); }

void LogCapture::OnLine(const char* line, uint64_t context) {
  auto* self = reinterpret_cast<LogCapture*>(context);
  std::lock_guard<std::mutex> lock(self->mutex_);
  self->lines_.emplace_back(line);
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  // rfind at 0 tests the prefix: "PKI: done" becomes "done", and other lines stay whole.
  for (const std::string& line : Lines()) out.push_back(line.rfind("PKI: ", 0) == 0 ? line.substr(5) : line);
  return out;
}

bool LogCapture::Has(const std::string& message) const { return IndexOf(message) >= 0; }

size_t LogCapture::Count(const std::string& message) const {
  const std::vector<std::string> m = Messages();
  return static_cast<size_t>(std::count(m.begin(), m.end(), message));
}

long LogCapture::IndexOf(const std::string& message) const {
  const std::vector<std::string> m = Messages();
  const auto it = std::find(m.begin(), m.end(), message);
  return it == m.end() ? -1 : static_cast<long>(it - m.begin());
}

}  // namespace pki::test
