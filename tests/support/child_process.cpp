/*
 * Runs a test helper program as a child via posix_spawn, with its stdout on a close-on-exec pipe
 * that the parent reads line by line, stdin from /dev/null and stderr appended to a file or
 * discarded. ChildProcess keeps the pid, the pipe's read end and a buffer of bytes read past the
 * last newline. Start calls Stop first, so one object runs at most one child, and Stop both reaps
 * the child and drops the pipe and buffer. FreeLoopbackPort picks a loopback port, and WaitForPort
 * polls that port until something accepts connections.
 */
#include "tests/support/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

// environ is handed to posix_spawn so the child inherits the test's environment, including
// variables set with setenv just before Start.
extern char** environ;

namespace pki::test {

bool ChildProcess::Start(const std::vector<std::string>& argv, const std::string& stderrFile) {
  // Stopping first keeps a second Start from leaving the earlier child, its pipe or its buffered
  // bytes behind.
  Stop();
  int pipeFds[2];
  // O_CLOEXEC keeps both ends out of the child except where dup2 places the write end on fd 1,
  // since the descriptor dup2 creates does not carry the flag.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  // Append mode keeps output from earlier runs in the same file; mode 0600 applies only when the
  // file is created.
  posix_spawn_file_actions_addopen(&actions, 2, stderrFile.empty() ? "/dev/null" : stderrFile.c_str(),
                                   O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // args[0] is used as the path with no PATH search (posix_spawn, not posix_spawnp), so it must be
  // a full path; the pointers borrow argv's strings, which outlive the call.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end in both outcomes, so once the child exits no writer remains
  // and read returns 0.
  close(pipeFds[1]);
  if (rc != 0) {
    close(pipeFds[0]);
    return false;
  }
  pid_ = pid;
  stdout_ = pipeFds[0];
  return true;
}

// Lines come from pending_ first, so bytes read past a newline in an earlier call are not lost: a
// read of "PORT 8080\nX" returns "PORT 8080" and keeps "X" for the next call.
std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const size_t nl = pending_.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      return line;
    }
    if (stdout_ < 0) return std::nullopt;
    // The remaining time is recomputed on each round so that several partial reads still share one
    // overall limit.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{stdout_, POLLIN, 0};
    // A timeout or a poll error loops back, and the deadline check above then ends the wait.
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    const ssize_t n = read(stdout_, buffer, sizeof buffer);
    // Zero means the child closed its stdout; a trailing partial line without a newline is then
    // never returned.
    if (n <= 0) return std::nullopt;
    pending_.append(buffer, static_cast<size_t>(n));
  }
}

bool ChildProcess::Running() {
  if (pid_ <= 0) return false;
  int status = 0;
  // A child that has already exited is reaped here and pid_ cleared; any other result, an error
  // included, counts as running.
  if (waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  const pid_t r = waitpid(pid_, &status, 0);
  pid_ = -1;
  // Only a normal exit yields its code; a child ended by a signal or a failed waitpid gives -1.
  return r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void ChildProcess::Stop() {
  if (pid_ > 0) {
    // SIGTERM comes first and the child is polled every 20 ms for up to 5 s; ECHILD, with no such
    // child left to wait for, counts as reaped.
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    bool reaped = false;
    while (std::chrono::steady_clock::now() < deadline) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!reaped) {
      // SIGKILL cannot be caught, so the blocking waitpid after it returns.
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
  if (stdout_ >= 0) {
    close(stdout_);
    stdout_ = -1;
  }
  // Dropping buffered bytes keeps them from being returned as a later child's output.
  pending_.clear();
}

// Binding to port 0 lets the kernel choose a free port. The socket is closed before returning, so
// another process may take the port before the caller binds it; -1 means none could be had.
int FreeLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (ok) return true;
    // A refused connection means nothing listens yet; the next try, 50 ms later, uses a new
    // socket.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

}  // namespace pki::test
