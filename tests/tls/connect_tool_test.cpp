// pkitool connect, run as a process against a real `openssl s_server`: the
// exit status says connected (0), refused (1, nothing sent) or a usage or
// network error (2); the answer of an accepted server goes to stdout.
#include <gtest/gtest.h>
#include <openssl/ocsp.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/ocsp_responses.h"
#include "tests/support/pki_builder.h"
#include "tests/support/process.h"
#include "tests/support/tls_server.h"
#include "tests/tls/isolated_environment.h"

namespace {

using pki::test::MakeOcspResponse;
using pki::test::RunProcess;
using pki::test::TlsServer;
using pki_test::CertSpec;
using pki_test::GeneralName;
using pki_test::TestCert;

// Handed to every pkitool run through RunProcess. Only a row that exits 0 expects a server answer
// on stdout, so a refused or failed run must leave stdout empty.
constexpr const char* kRequest = "GET / HTTP/1.0\r\n\r\n";

TEST(ConnectToolTest, ExitStatusTellsConnectedRefusedAndErrors) {
  pki_test::PkiBuilder builder;
  pki_test::TempDir dir;
  const TestCert root = builder.Root(CertSpec::Ca("/O=Connect Test/CN=Root"));
  // The stranger has the same subject as the root but is a separate root. Trusting it makes the
  // issuer name match while no signature checks out, hence "unable to get local issuer
  // certificate".
  const TestCert stranger = builder.Root(CertSpec::Ca("/O=Connect Test/CN=Root"));
  CertSpec spec = CertSpec::Leaf("/O=Connect Test/CN=server");
  spec.subjectAltNames = {GeneralName::Dns("localhost")};
  // A responder that is never there: only a stapled answer can settle OCSP.
  spec.ocspUrls = {"http://127.0.0.1:" + std::to_string(pki::test::FreeLoopbackPort()) + "/ocsp"};
  const TestCert server = builder.Issue(root, spec);
  root.WritePem(dir.File("root.pem"));
  stranger.WritePem(dir.File("stranger.pem"));
  server.WritePem(dir.File("cert.pem"));
  server.WriteKeyPem(dir.File("key.pem"));
  pki::test::OcspAnswerSpec revoked;
  revoked.status = V_OCSP_CERTSTATUS_REVOKED;
  // Two answers about the same server certificate that differ only in their status. Each is
  // stapled by its own s_server below.
  const std::vector<unsigned char> good = MakeOcspResponse(server, root, root);
  const std::vector<unsigned char> bad = MakeOcspResponse(server, root, root, revoked);
  pki::test::WriteFile(dir.File("good.der"), std::string(good.begin(), good.end()));
  pki::test::WriteFile(dir.File("revoked.der"), std::string(bad.begin(), bad.end()));
  const std::map<std::string, std::string> env = pki::test::IsolatedEnvironment(dir);

  // Both servers present the same certificate and key; only the stapled file differs.
  TlsServer stapleGood({"-cert", dir.File("cert.pem"), "-key", dir.File("key.pem"), "-status_file",
                        dir.File("good.der")});
  TlsServer stapleRevoked({"-cert", dir.File("cert.pem"), "-key", dir.File("key.pem"), "-status_file",
                           dir.File("revoked.der")});
  ASSERT_TRUE(stapleGood.started());
  ASSERT_TRUE(stapleRevoked.started());
  // Nothing in this test listens on this port, so the "nobody listening" row fails to connect and
  // exits 2.
  const std::string closedPort = std::to_string(pki::test::FreeLoopbackPort());

  struct Row {
    const char* name;
    std::vector<std::string> args;
    int exitCode;
    const char* stderrHas;
  };
  // Only the first two rows pass --ocsp, and the refusals after them come from the name or trust
  // checks alone. A row without --host checks the address itself. The last row names no server at
  // all, so it fails as a usage error (2) before any connection.
  const std::vector<Row> rows = {
      {"genuine, the stapled answer settles OCSP",
       {"127.0.0.1:" + stapleGood.Port(), "--host", "localhost", "--trust", dir.File("root.pem"), "--ocsp"},
       0,
       "ACCEPTED: localhost port "},
      {"a revoked stapled answer",
       {"127.0.0.1:" + stapleRevoked.Port(), "--host", "localhost", "--trust", dir.File("root.pem"), "--ocsp"},
       1,
       "certificate revoked"},
      {"a wrong host",
       {"127.0.0.1:" + stapleGood.Port(), "--host", "other.example", "--trust", dir.File("root.pem")},
       1,
       "REFUSED: other.example"},
      {"an IP host against a DNS name",
       {"127.0.0.1:" + stapleGood.Port(), "--trust", dir.File("root.pem")},
       1,
       "REFUSED: 127.0.0.1"},
      {"an untrusted server",
       {"127.0.0.1:" + stapleGood.Port(), "--host", "localhost", "--trust", dir.File("stranger.pem")},
       1,
       "unable to get local issuer certificate"},
      {"nobody listening", {"127.0.0.1:" + closedPort, "--host", "localhost", "--trust", dir.File("root.pem")}, 2,
       "cannot connect"},
      {"no server named", {"--trust", dir.File("root.pem")}, 2, "which server?"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every run gets the settings folder made by IsolatedEnvironment and a 60-second timeout. The
    // row's arguments are appended after these.
    std::vector<std::string> argv = {pki::test::BinaryDir() + "/pkitool", "connect", "--settings",
                                     dir.File("settings"), "--timeout", "60"};
    argv.insert(argv.end(), row.args.begin(), row.args.end());
    const pki::test::ProcessResult result = RunProcess(argv, env, kRequest);
    EXPECT_EQ(result.exitCode, row.exitCode) << result.errors;
    // stderr must hold the row's text in every case, the accepted one included, which expects
    // "ACCEPTED".
    EXPECT_NE(result.errors.find(row.stderrHas), std::string::npos) << result.errors;
    if (row.exitCode == 0) {
      EXPECT_NE(result.output.find("HTTP/1.0 200"), std::string::npos) << result.output;
    } else {
      EXPECT_EQ(result.output, "");
    }
  }
}

}  // namespace
