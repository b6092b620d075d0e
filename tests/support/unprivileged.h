// Runs a piece of a test as an unprivileged user.
//
// Tests of permission failures (a read-only folder, an unwritable file) mean
// nothing to root, who may write anywhere. RunUnprivileged forks; the child
// drops to the "nobody" ids when it is root, runs `body` and exits with its
// result, which the parent receives. Nothing else runs in the child, so the
// body must only call the code under test and return a small number.
#ifndef PKI_TESTS_SUPPORT_UNPRIVILEGED_H
#define PKI_TESTS_SUPPORT_UNPRIVILEGED_H

#include <functional>

namespace pki::test {

// The body's result (0..255), or -1 when the child could not drop its
// privileges or did not exit normally.
int RunUnprivileged(const std::function<int()>& body);

// The ids the child runs with when the test runs as root.
constexpr unsigned kNobodyId = 65534;

}  // namespace pki::test

#endif
