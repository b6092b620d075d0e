// The scriptable HTTP server of tests/servers/http_server.py, started on a
// free 127.0.0.1 port with its own document folder and stopped with the
// object. See the script for its paths (/file/<name>, /status/<code>, ...).
#ifndef PKI_TESTS_SUPPORT_HTTP_TEST_SERVER_H
#define PKI_TESTS_SUPPORT_HTTP_TEST_SERVER_H

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace pki::test {

class HttpTestServer {
 public:
  // Starts the server; throws std::runtime_error when it does not answer.
  // With `tlsPem` (certificate and key in PEM) it speaks HTTPS.
  explicit HttpTestServer(const std::string& tlsPem = "");
  ~HttpTestServer() = default;

  int port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Places a file that /file/<name> serves.
  void Put(const std::string& name, const std::vector<unsigned char>& bytes) { root_.Write(name, bytes); }
  void Put(const std::string& name, const std::string& text) { root_.Write(name, text); }
  // Takes away a file placed with Put: /file/<name> answers 404 again.
  void Remove(const std::string& name) const;
  // One entry per request received: "METHOD PATH\tHeader: value...".
  std::vector<std::string> Requests() const;
  // The body of the last POST.
  std::string LastPost() const { return root_.Read("last-post"); }

 private:
  ScratchDir root_;
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace pki::test

#endif
