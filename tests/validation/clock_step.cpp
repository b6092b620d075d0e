/*
 * Replaces the C library's clock_gettime, gettimeofday and time inside the test binary. Each one
 * reads the kernel clock through syscall and adds one process-wide atomic step, applied only to
 * the two realtime clocks. gettimeofday and time go through the replaced clock_gettime, so a
 * single SetClockStep moves all three.
 */
#include "tests/validation/clock_step.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace {

std::atomic<int64_t> step{0};

bool IsWallClock(clockid_t clock) {
  return clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE;
}

// The kernel's clocks, asked directly: the C library's own entry points are
// the ones replaced below.
int RealClock(clockid_t clock, struct timespec* out) {
  return static_cast<int>(syscall(SYS_clock_gettime, clock, out));
}

}  // namespace

namespace pki::test {

void SetClockStep(int64_t seconds) { step.store(seconds); }

}  // namespace pki::test

extern "C" {

int clock_gettime(clockid_t clock, struct timespec* out) noexcept {
  const int result = RealClock(clock, out);
  if (result == 0 && IsWallClock(clock)) out->tv_sec += static_cast<time_t>(step.load());
  return result;
}

int gettimeofday(struct timeval* out, void*) noexcept {
  struct timespec now {};
  // Calling the replaced clock_gettime rather than the kernel keeps the step applied; on failure
  // out is left untouched.
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return -1;
  out->tv_sec = now.tv_sec;
  out->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  return 0;
}

time_t time(time_t* out) noexcept {
  struct timespec now {};
  // A failure is ignored here, so the zero-initialised timespec yields 0 seconds.
  clock_gettime(CLOCK_REALTIME, &now);
  if (out != nullptr) *out = now.tv_sec;
  return now.tv_sec;
}

}  // extern "C"
