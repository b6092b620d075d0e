// Passwords for pkitool: read from a file or asked on the terminal without
// echo. A password lives only in a Password object, whose buffer is
// cleansed when it goes; it is never printed.
#ifndef PKITOOL_PASSWORD_H
#define PKITOOL_PASSWORD_H

#include <cstddef>
#include <string>

namespace pkitool {

class Password {
 public:
  // The library's password buffers hold 128 bytes with the terminator.
  static constexpr size_t kCapacity = 128;

  Password() = default;
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  const char* c_str() const { return text_; }
  size_t size() const { return length_; }
  bool empty() const { return length_ == 0; }
  void Clear();

  // Reads the first line of `path` (without its line ending). False, with
  // the reason in `error`, when the file cannot be read or the password is
  // longer than kCapacity - 1 bytes.
  bool ReadFile(const std::string& path, std::string& error);

  // Asks on the controlling terminal (/dev/tty) with echo switched off.
  // False, with the reason in `error`, when there is no terminal or the
  // answer is too long; an interrupt restores the terminal and ends the
  // process as the signal would.
  bool Prompt(const std::string& prompt, std::string& error);

 private:
  char text_[kCapacity] = {};
  size_t length_ = 0;
};

}  // namespace pkitool

#endif
