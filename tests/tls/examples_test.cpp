// The example clients of examples/ against a real `openssl s_server`: both
// connect to the genuine server and are refused by one their trust anchors
// do not vouch for.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/tls_server.h"
#include "tests/tls/isolated_environment.h"

namespace {

using pki::test::RunProcess;
using pki::test::TlsServer;
using pki_test::CertSpec;
using pki_test::GeneralName;
using pki_test::TestCert;

TEST(ExamplesTest, BothClientsConnectToTheGenuineServerAndRefuseAStranger) {
  pki_test::PkiBuilder builder;
  pki_test::TempDir dir;
  // Same subject as root but a distinct key, so only the signature separates the anchor that
  // vouches from the one that does not.
  const TestCert root = builder.Root(CertSpec::Ca("/O=Example Test/CN=Root"));
  const TestCert stranger = builder.Root(CertSpec::Ca("/O=Example Test/CN=Root"));
  CertSpec spec = CertSpec::Leaf("/O=Example Test/CN=server");
  spec.subjectAltNames = {GeneralName::Dns("localhost")};
  const TestCert server = builder.Issue(root, spec);
  root.WritePem(dir.File("root.crt"));
  stranger.WritePem(dir.File("stranger.crt"));
  server.WritePem(dir.File("cert.pem"));
  server.WriteKeyPem(dir.File("key.pem"));
  std::map<std::string, std::string> env = pki::test::IsolatedEnvironment(dir);
  // Points the example clients at the settings folder that IsolatedEnvironment created.
  env["PKI_EXAMPLE_SETTINGS"] = dir.File("settings");
  // Keeps curl from routing the localhost request through any proxy set in the surrounding
  // environment.
  env["no_proxy"] = "*";
  TlsServer tls({"-cert", dir.File("cert.pem"), "-key", dir.File("key.pem")});
  ASSERT_TRUE(tls.started());
  const std::string bin = pki::test::BinaryDir();
  const std::string url = "https://localhost:" + tls.Port() + "/";

  struct Row {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
  };
  // The C client takes host, port and anchor file; the curl client takes the URL and anchor file.
  // Each refusal is expected to exit 1.
  const std::vector<Row> rows = {
      {"C client, genuine", {bin + "/example_tls_client", "localhost", tls.Port(), dir.File("root.crt")}, 0},
      {"C client, stranger's anchor", {bin + "/example_tls_client", "localhost", tls.Port(), dir.File("stranger.crt")},
       1},
      {"C client, wrong host", {bin + "/example_tls_client", "127.0.0.1", tls.Port(), dir.File("root.crt")}, 1},
      {"curl client, genuine", {bin + "/example_curl_client", url, dir.File("root.crt")}, 0},
      {"curl client, stranger's anchor", {bin + "/example_curl_client", url, dir.File("stranger.crt")}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const pki::test::ProcessResult result = RunProcess(row.argv, env);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.errors;
    if (row.exitCode == 0) {
      EXPECT_NE(result.output.find("<HTML>"), std::string::npos) << result.output;  // s_server's page
    } else {
      // A refused client must print nothing to stdout.
      EXPECT_EQ(result.output, "");
    }
  }
}

}  // namespace
