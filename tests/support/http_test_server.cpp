/*
 * Starts the Python HTTP server script, which serves and logs into a scratch folder, and reads
 * that folder back for test assertions. The constructor waits first for the script's "PORT <n>"
 * line, then for the port to accept connections. Remove and Requests work on files in the same
 * folder.
 */
#include "tests/support/http_test_server.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <stdexcept>

namespace pki::test {

HttpTestServer::HttpTestServer(const std::string& tlsPem) {
  // Requests to the test server never go through a proxy of the machine.
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  const std::string script = std::string(PKI_SOURCE_DIR) + "/tests/servers/http_server.py";
  // The script's location comes from PKI_SOURCE_DIR at build time; python3 is named by absolute
  // path because ChildProcess does no PATH search.
  std::vector<std::string> argv = {"/usr/bin/python3", script, "--root", root_.path()};
  if (!tlsPem.empty()) {
    root_.Write("tls.pem", tlsPem);
    argv.push_back("--tls-cert");
    argv.push_back(root_.File("tls.pem"));
  }
  if (!process_.Start(argv, root_.File("server.err")))
    throw std::runtime_error("cannot start the HTTP test server");
  const auto line = process_.ReadLine(std::chrono::seconds(20));
  // rfind at position 0 is a prefix test; "PORT 41234" yields 41234 through substr(5).
  if (!line || line->rfind("PORT ", 0) != 0) throw std::runtime_error("the HTTP test server did not start");
  port_ = std::stoi(line->substr(5));
  if (!WaitForPort(port_, std::chrono::seconds(10))) throw std::runtime_error("the HTTP test server does not answer");
}

void HttpTestServer::Remove(const std::string& name) const {
  // The error_code overload does not throw, so removing a file that is not there is quietly
  // ignored.
  std::error_code ignored;
  std::filesystem::remove(root_.File(name), ignored);
}

std::vector<std::string> HttpTestServer::Requests() const {
  std::vector<std::string> out;
  std::istringstream in(root_.Read("requests.log"));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

}  // namespace pki::test
