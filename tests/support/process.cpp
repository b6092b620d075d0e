/*
 * Runs a child program with piped stdin, stdout and stderr, and gives tests small filesystem
 * helpers. RunProcess creates three close-on-exec pipes and forks. The child rewires its standard
 * descriptors and environment before execvp. The parent writes the whole input, closes stdin,
 * drains both output pipes with ReadAll and then reaps the child. TempDir makes a unique folder
 * under TMPDIR or /tmp and deletes it recursively when destroyed, while ReadFile, WriteFile and
 * FolderNames each work on a whole file or a single folder.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pki::test {

namespace {
// Drains both pipes together with poll, so a child that fills one pipe while the other is unread
// cannot stall; the loop ends when both descriptors are closed or poll fails.
void ReadAll(int outFd, int errFd, std::string& out, std::string& err) {
  pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
  int open = 2;
  char buffer[4096];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      // n == 0 is end of file and n < 0 a read error; both retire the descriptor, and poll ignores
      // an entry whose fd is negative.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
        continue;
      }
      (i == 0 ? out : err).append(buffer, static_cast<size_t>(n));
    }
  }
}
}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         const std::string& input) {
  ProcessResult result;
  int outPipe[2], errPipe[2], inPipe[2];
  // When a pipe cannot be made, the default result (exitCode -1, empty output) is returned without
  // forking.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(inPipe, O_CLOEXEC) != 0) {
    return result;
  }
  const pid_t pid = fork();
  // In the child, dup2 copies the pipe ends onto 0, 1 and 2 without close-on-exec, while the
  // original pipe descriptors close at exec.
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    for (const auto& [name, value] : env) {
      // An empty value removes the variable, so a test can hide one that is inherited from the
      // parent.
      if (value.empty()) {
        unsetenv(name.c_str());
      } else {
        setenv(name.c_str(), value.c_str(), 1);
      }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; the parent then reports exit code 127.
    _exit(127);
  }
  // The parent closes the child's ends so that its reads see end of file once the child exits.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // The input is written in one call before any output is read, and closing the write end
  // afterwards gives the child end of file on stdin.
  if (!input.empty()) {
    ssize_t ignored = write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  close(inPipe[1]);
  ReadAll(outPipe[0], errPipe[0], result.output, result.errors);
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal yields -1; otherwise the exit status is returned, for example 127
  // when exec failed.
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string BinaryDir() { return PKI_TEST_BIN_DIR; }

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // With TMPDIR=/var/tmp the pattern is /var/tmp/pki-test-XXXXXX; mkdtemp replaces the X
  // characters in place, which is why pattern.data() is passed.
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/pki-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
  }
  // Every error goes to the error_code, so the destructor never throws.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> FolderNames(const std::string& folder) {
  std::vector<std::string> names;
  // Without an error_code, a missing folder makes directory_iterator throw filesystem_error.
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  // Sorted because directory_iterator yields entries in no fixed order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pki::test
