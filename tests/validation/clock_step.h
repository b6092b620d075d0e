// Steps the wall clock this process sees, as NTP or an administrator steps
// the system clock under a long-running program.
//
// The test binary that links clock_step.cpp carries its own clock_gettime,
// gettimeofday and time: the library, OpenSSL and the C library's callers
// all resolve to them, and they add the current step to the real wall
// clock. Other clocks (monotonic, CPU time) are untouched. The machine's
// clock cannot be set by a test, and setting it would disturb everything
// else running there.
#ifndef PKI_TESTS_VALIDATION_CLOCK_STEP_H
#define PKI_TESTS_VALIDATION_CLOCK_STEP_H

#include <cstdint>

namespace pki::test {

// Seconds added to the real wall clock from now on (0: the real clock).
void SetClockStep(int64_t seconds);

// Puts the clock back to the real one when it leaves its scope.
class ClockStepReset {
 public:
  ClockStepReset() = default;
  ClockStepReset(const ClockStepReset&) = delete;
  ClockStepReset& operator=(const ClockStepReset&) = delete;
  ~ClockStepReset() { SetClockStep(0); }
};

}  // namespace pki::test

#endif
