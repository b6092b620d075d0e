// Process exit while a host thread waits in a validation: the exit cancels
// the download and waits for the validation to return (on the process-wide
// instance and on the host's own) before OpenSSL cleans up and the unload
// destroys the process-wide instance, and nothing the thread still touches
// is gone. The unload does not look up files, which a host's own exit
// handlers may have made impossible. The host runs as a child process
// (exit_host) so that its exit is real.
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

struct ExitCase {
  const char* mode;      // exit_host's mode
  bool waitsInVerify;    // a validating thread waits for a download at exit
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.mode; }

class ExitTest : public ::testing::TestWithParam<ExitCase> {};

// shared: a thread waits in PKI_Verify; own: the same on an instance of the
// host's own, which nothing but the exit stops; no-stat: the host's exit
// handlers ran before the library's unload and took stat with them.
TEST_P(ExitTest, MainReturnsAndTheProcessEndsCleanly) {
  const ExitCase& c = GetParam();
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
  ASSERT_TRUE(
      host.Start({std::string(PKI_TEST_BIN_DIR) + "/exit_host", c.mode, settings, leafFile, go}, errors));
  EXPECT_EQ(host.ReadLine(std::chrono::seconds(60)).value_or(""), "verifying");
  if (c.waitsInVerify) {
    for (int i = 0; i < 3000 && !ServerSaw(server, "GET /hang"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(ServerSaw(server, "GET /hang"));
  }
  std::ofstream(go).put('\n');

  const int code = host.Wait();
  std::ifstream errorFile(errors);
  std::stringstream text;
  text << errorFile.rdbuf();
  EXPECT_EQ(code, 0) << text.str();
  EXPECT_EQ(text.str().find("Sanitizer"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("stat called after"), std::string::npos) << text.str();
  if (c.waitsInVerify) {
    // The download was stopped before the process went on to tear down its
    // libraries.
    EXPECT_EQ(host.ReadLine(std::chrono::seconds(10)).value_or(""), "canceled");
  }
}

INSTANTIATE_TEST_SUITE_P(Hosts, ExitTest,
                         ::testing::Values(ExitCase{"shared", true}, ExitCase{"own", true},
                                           ExitCase{"no-stat", false}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                           std::string name = info.param.mode;
                           for (char& ch : name) ch = ch == '-' ? '_' : ch;
                           return name;
                         });

}  // namespace
