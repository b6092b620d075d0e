#include "password.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pki/crypto_api.h"

namespace pkitool {

namespace {

void Cleanse(void* data, size_t size) {
  if (ICryptoApi* api = GetCryptoApi()) {
    api->OPENSSL_cleanse(data, size);
  } else {
    explicit_bzero(data, size);
  }
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads bytes up to a line end or the end of input into `buffer` (at most
// capacity - 1 of them, then terminated). Returns the length, or -1 when
// the line is too long, -2 on a read error, -3 when a signal interrupted it.
long ReadLine(int fd, char* buffer, size_t capacity) {
  size_t length = 0;
  bool tooLong = false;
  for (;;) {
    char c = 0;
    const ssize_t n = read(fd, &c, 1);
    if (n < 0 && errno == EINTR) return -3;
    if (n < 0) return -2;
    if (n == 0 || c == '\n') break;
    if (length + 1 < capacity) {
      buffer[length++] = c;
    } else {
      tooLong = true;  // keep reading to the line end, storing nothing more
    }
    c = 0;
  }
  if (length > 0 && buffer[length - 1] == '\r') --length;
  buffer[length] = '\0';
  return tooLong ? -1 : static_cast<long>(length);
}

// Signals that end the process while echo is off: caught only long enough
// to restore the terminal.
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
volatile sig_atomic_t caughtSignal = 0;
void OnSignal(int signal) { caughtSignal = signal; }

}  // namespace

Password::~Password() { Clear(); }

void Password::Clear() {
  Cleanse(text_, sizeof(text_));
  length_ = 0;
}

bool Password::ReadFile(const std::string& path, std::string& error) {
  Clear();
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    error = path + ": " + std::strerror(errno);
    return false;
  }
  const long length = ReadLine(fd.get(), text_, sizeof(text_));
  if (length < 0) {
    Clear();
    error = length == -1 ? path + ": the password is longer than " + std::to_string(kCapacity - 1) + " bytes"
                         : path + ": " + std::strerror(errno);
    return false;
  }
  length_ = static_cast<size_t>(length);
  return true;
}

bool Password::Prompt(const std::string& prompt, std::string& error) {
  Clear();
  Fd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (tty.get() < 0) {
    error = "no terminal to ask for the password on (use --password-file FILE)";
    return false;
  }
  termios saved{};
  if (tcgetattr(tty.get(), &saved) != 0) {
    error = "cannot switch off echo on the terminal";
    return false;
  }
  struct sigaction handler{};
  handler.sa_handler = &OnSignal;
  sigemptyset(&handler.sa_mask);
  handler.sa_flags = 0;  // no SA_RESTART: a signal ends the read
  struct sigaction previous[sizeof(kSignals) / sizeof(kSignals[0])];
  caughtSignal = 0;
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) sigaction(kSignals[i], &handler, &previous[i]);

  termios quiet = saved;
  quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHOE | ECHOK | ECHONL));
  const bool echoOff = tcsetattr(tty.get(), TCSAFLUSH, &quiet) == 0;
  long length = -2;
  if (echoOff) {
    const ssize_t written = write(tty.get(), prompt.data(), prompt.size());
    (void)written;
    length = ReadLine(tty.get(), text_, sizeof(text_));
    tcsetattr(tty.get(), TCSAFLUSH, &saved);
    const ssize_t newline = write(tty.get(), "\n", 1);  // the user's Enter was not echoed
    (void)newline;
  }
  for (size_t i = 0; i < sizeof(kSignals) / sizeof(kSignals[0]); ++i) sigaction(kSignals[i], &previous[i], nullptr);
  if (caughtSignal != 0) {
    Clear();
    raise(caughtSignal);
    error = "interrupted";
    return false;
  }
  if (!echoOff) {
    error = "cannot switch off echo on the terminal";
    return false;
  }
  if (length < 0) {
    Clear();
    error = length == -1 ? "the password is longer than " + std::to_string(kCapacity - 1) + " bytes"
                         : "cannot read the password from the terminal";
    return false;
  }
  length_ = static_cast<size_t>(length);
  return true;
}

}  // namespace pkitool
