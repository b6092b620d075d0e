/*
 * Forks; the child drops to the nobody ids when it is root, runs the body and passes the body's
 * low byte back as its exit status. Exit code 255 is reserved for a failed drop, so a body that
 * returns 255, or -1 whose low byte is 255, also comes back as -1.
 */
#include "tests/support/unprivileged.h"

#include <errno.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace pki::test {

int RunUnprivileged(const std::function<int()>& body) {
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child == 0) {
    if (geteuid() == 0) {
      // Groups are cleared first and the user id is set last, because after setresuid the process
      // can no longer change its groups or group ids.
      if (setgroups(0, nullptr) != 0 || setresgid(kNobodyId, kNobodyId, kNobodyId) != 0 ||
          setresuid(kNobodyId, kNobodyId, kNobodyId) != 0) {
        _exit(255);
      }
    }
    _exit(body() & 0xFF);
  }
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) == 255) return -1;
  return WEXITSTATUS(status);
}

}  // namespace pki::test
