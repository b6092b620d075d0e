/*
 * Passes log lines to the callback a host registers, along with its context value. Log formats the
 * message and puts "PKI: " in front of it, and it writes each control byte as the four-character
 * escape that EscapeByte produces, so formatted text cannot start new lines in the host's log.
 * Deliver passes a finished line through unchanged.
 */
#include "pki/base/logger.h"

#include <cstdarg>
#include <cstdio>

namespace pki {

namespace {

// Bytes from 0x80 up do not count as control bytes here and are passed through as they are.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

void EscapeByte(unsigned char c, char* out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out[0] = '\\';
  out[1] = 'x';
  // Example: 0x1B becomes \x1b; the high half of the byte gives the first digit and the low half
  // gives the second.
  out[2] = kDigits[c >> 4];
  out[3] = kDigits[c & 0x0F];
}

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
  if (callback == nullptr) return;

  char message[kMessageSize] = {};
  char line[kLineSize] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  const int prefix = std::snprintf(line, sizeof line, "%s: ", "PKI");
  size_t out = prefix > 0 ? static_cast<size_t>(prefix) : 0;
  for (const char* p = message; *p != '\0'; ++p) {
    const unsigned char c = static_cast<unsigned char>(*p);
    if (!IsControl(c)) {
      if (out + 1 >= sizeof line) break;
      line[out++] = *p;
      continue;
    }
    // A byte or a whole escape goes in only while a place stays free for the terminator at
    // line[out]. The first one that does not fit ends the message, so an escape is never cut in
    // half.
    if (out + kEscapedByteSize >= sizeof line) break;
    EscapeByte(c, line + out);
    out += kEscapedByteSize;
  }
  line[out] = '\0';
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
