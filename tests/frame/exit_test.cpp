// Process exit while a host thread waits in a validation: the unload cancels
// the download and waits for the validation to return before it destroys
// the process-wide instance, and nothing the thread still touches is gone.
// The host runs as a child process (exit_host) so that its exit is real.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/pki_builder.h"

namespace {

using pki::test::ChildProcess;
using pki::test::HttpTestServer;
using pki_test::CertSpec;

bool ServerSaw(const HttpTestServer& server, const std::string& prefix) {
  for (const std::string& request : server.Requests()) {
    if (request.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(ExitTest, MainReturnsWhileAThreadWaitsInVerify) {
  HttpTestServer server;
  pki_test::PkiBuilder builder;
  const auto root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Root"));
  const auto ca = builder.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Issuing CA"));
  CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=host.example");
  recipe.caIssuersUrls = {server.BaseUrl() + "/hang"};
  const auto leaf = builder.Issue(ca, recipe);

  pki_test::TempDir dir;
  const std::string leafFile = dir.File("leaf.der");
  {
    const pki_test::Der der = leaf.ToDer();
    std::ofstream(leafFile, std::ios::binary).write(reinterpret_cast<const char*>(der.data()),
                                                    static_cast<std::streamsize>(der.size()));
  }
  const std::string settings = dir.File("settings");
  const std::string go = dir.File("go");
  const std::string errors = dir.File("stderr.txt");

  ChildProcess host;
  ASSERT_TRUE(host.Start({std::string(PKI_TEST_BIN_DIR) + "/exit_host", settings, leafFile, go}, errors));
  EXPECT_EQ(host.ReadLine(std::chrono::seconds(60)).value_or(""), "verifying");
  for (int i = 0; i < 3000 && !ServerSaw(server, "GET /hang"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(ServerSaw(server, "GET /hang"));
  std::ofstream(go).put('\n');

  const int code = host.Wait();
  std::ifstream errorFile(errors);
  std::stringstream text;
  text << errorFile.rdbuf();
  EXPECT_EQ(code, 0) << text.str();
  EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
}

}  // namespace
