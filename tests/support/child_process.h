// A child process started by a test: its own pid, its stdout on a pipe, and
// stopped (SIGTERM, then SIGKILL) by its owner whatever happens.
#ifndef PKI_TESTS_SUPPORT_CHILD_PROCESS_H
#define PKI_TESTS_SUPPORT_CHILD_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace pki::test {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Stop(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts argv[0] (an absolute path) with the arguments; stdout goes to a
  // pipe, stderr to `stderrFile` when given (else /dev/null). False when the
  // process could not be started.
  bool Start(const std::vector<std::string>& argv, const std::string& stderrFile = "");

  // The next line of the child's stdout (without its newline), or nothing
  // when the limit passes or the pipe closes first.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit);

  bool Running();
  // Waits for the child to end; its exit code, or -1 when it did not exit
  // normally (or was not running).
  int Wait();
  // Terminates the child (SIGTERM, SIGKILL after 5 s) and reaps it.
  void Stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  std::string pending_;
};

// A port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

// True once a TCP connection to 127.0.0.1:port succeeds within `limit`.
bool WaitForPort(int port, std::chrono::milliseconds limit);

}  // namespace pki::test

#endif
