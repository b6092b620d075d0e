// Logger: hands every diagnostic line of an instance to the host's callback.
#ifndef PKI_BASE_LOGGER_H
#define PKI_BASE_LOGGER_H

#include <atomic>
#include <cstdint>
#include <mutex>

#include "pki/pki.h"

namespace pki {

// Writes `c` as "\x" and two lowercase hexadecimal digits (kEscapedByteSize
// characters, no terminating zero): the one form in which the library's log
// lines show bytes that must not appear raw.
constexpr size_t kEscapedByteSize = 4;
void EscapeByte(unsigned char c, char* out);

class Logger {
 public:
  static constexpr size_t kMessageSize = 2048;               // message, with its zero
  static constexpr size_t kLineSize = kMessageSize + 5;      // "PKI: " + message

  Logger() = default;
  virtual ~Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Stores the callback and its context; a null callback switches logging off.
  virtual void SetCallback(PkiLogCallback callback, uint64_t context);

  // Formats one line "PKI: <message>" (the message cut at 2047 characters)
  // and calls the callback once with it. Without a callback nothing is
  // formatted. Safe to call from any thread.
  //
  // Control characters (below 0x20, and 0x7F) reach the line escaped as
  // "\x" and two lowercase hexadecimal digits ("\x0d\x0a" for CR LF), so
  // that no text from outside (a URL, a name in a certificate) can split a
  // line or forge the next one. An escape is never cut in half: the line
  // still holds at most 2052 characters.
  virtual void Log(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // Hands a finished line (one that another logger formatted) to the
  // callback unchanged. Without a callback nothing happens.
  void Deliver(const char* line) const;

 private:
  std::atomic<PkiLogCallback> callback_{nullptr};
  // Guards the pair (callback, context) so that a line never goes to one
  // callback with the other's context.
  mutable std::mutex mutex_;
  uint64_t context_ = 0;
};

}  // namespace pki

#endif
