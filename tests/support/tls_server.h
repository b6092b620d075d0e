// openssl s_server on 127.0.0.1, started for one test and stopped with it:
// the TLS peer of tests that connect to a server with the certificates the
// test made.
#ifndef PKI_TESTS_SUPPORT_TLS_SERVER_H
#define PKI_TESTS_SUPPORT_TLS_SERVER_H

#include <chrono>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace pki::test {

class TlsServer {
 public:
  // `args` follow "openssl s_server -quiet -www -accept 127.0.0.1:PORT".
  explicit TlsServer(const std::vector<std::string>& args) : port_(FreeLoopbackPort()) {
    std::vector<std::string> argv = {"/usr/bin/openssl", "s_server", "-quiet", "-www", "-accept",
                                     "127.0.0.1:" + std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    started_ = process_.Start(argv) && WaitForPort(port_, std::chrono::seconds(10));
  }
  bool started() const { return started_; }
  std::string Port() const { return std::to_string(port_); }

 private:
  int port_;
  ChildProcess process_;
  bool started_ = false;
};

}  // namespace pki::test

#endif
