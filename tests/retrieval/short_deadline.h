// Shortens the overall deadline of HTTP transfers for the life of the object
// (the whole process: one test at a time).
#ifndef PKI_TESTS_RETRIEVAL_SHORT_DEADLINE_H
#define PKI_TESTS_RETRIEVAL_SHORT_DEADLINE_H

#include <chrono>

#include "pki/retrieval/http_client.h"

namespace pki::test {

class ShortDeadline {
 public:
  explicit ShortDeadline(std::chrono::milliseconds deadline) { HttpClient::SetTransferDeadline(deadline); }
  ~ShortDeadline() { HttpClient::SetTransferDeadline(HttpClient::kTransferDeadline); }
  ShortDeadline(const ShortDeadline&) = delete;
  ShortDeadline& operator=(const ShortDeadline&) = delete;
};

}  // namespace pki::test

#endif
