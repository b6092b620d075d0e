// pkitool over the system store, run as a process: verify names the store of
// the anchor that ended the path, identities list shows system identities
// with their store and label, and sign uses one.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

// Puts the pkitool path in front of the arguments and runs it with HOME set to the test's settings
// folder; the empty XDG_DATA_HOME makes RunProcess unset that variable.
class PkitoolSystemStoreTest : public SystemStoreTest {
 protected:
  ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), BinaryDir() + "/pkitool");
    return RunProcess(args, {{"HOME", settings_.path()}, {"XDG_DATA_HOME", ""}});
  }
};

TEST_F(PkitoolSystemStoreTest, VerifyNamesTheStoreOfTheAnchor) {
  const TestCert root = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Tool Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Tool Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
  // The root goes through WriteBundle and the intermediate through Put under "CA". The leaf and
  // root PEM files are written into the settings folder for the runs below.
  WriteBundle({root});
  Put("CA", "intermediate.pem", intermediate);
  leaf.WritePem(settings_.File("leaf.pem"));
  root.WritePem(settings_.File("root.pem"));
  // off.cfg turns SslUseSystemTrusts off; only the last run loads it.
  pki_test::WriteFile(settings_.File("off.cfg"), "SslUseSystemTrusts = 0\n");
  const std::string settings = "--settings=" + settings_.path();

  ProcessResult result = Tool({"verify", settings_.File("leaf.pem"), settings, "--quiet"});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  // The leading newline makes the anchor line match only at the start of a line.
  EXPECT_NE(result.output.find("\nTrust anchor: CN=Tool Root, O=Example, C=US, from the system store\n"),
            std::string::npos)
      << result.output;

  result = Tool({"verify", settings_.File("leaf.pem"), settings, "--json"});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  // The JSON form must carry the subject, the store text and storeType 0 in this exact order.
  EXPECT_NE(result.output.find("\"anchor\":{\"subject\":\"CN=Tool Root, O=Example, C=US\",\"store\":\"system "
                               "store\",\"storeType\":0}"),
            std::string::npos)
      << result.output;

  // Anchors given for the run replace the stores; the anchor says so.
  result = Tool({"verify", settings_.File("leaf.pem"), settings, "--quiet", "--trust", settings_.File("root.pem")});
  EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
  EXPECT_NE(result.output.find("Trust anchor: CN=Tool Root, O=Example, C=US, from the alternate store"),
            std::string::npos)
      << result.output;

  // The switch off: no anchor, not valid.
  result = Tool({"verify", settings_.File("leaf.pem"), settings, "--quiet", "--config", settings_.File("off.cfg")});
  // With system trusts off, the test expects exit code 1 and no anchor line at all.
  EXPECT_EQ(result.exitCode, 1) << result.output << result.errors;
  EXPECT_EQ(result.output.find("Trust anchor:"), std::string::npos) << result.output;
}

TEST_F(PkitoolSystemStoreTest, ListsAndSignsWithSystemIdentities) {
  const TestCert ca = builder_.Root(CertSpec::Ca("/O=Example/CN=Identity CA"));
  CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=Carol");
  // Carol's certificate is limited to client authentication and is put in the MY store with the
  // flag set to true.
  recipe.extKeyUsage = {NID_client_auth};
  const TestCert carol = builder_.Issue(ca, recipe);
  Put("MY", "carol.pem", carol, true);
  const std::string settings = "--settings=" + settings_.path();

  ProcessResult list = Tool({"identities", "list", settings});
  ASSERT_EQ(list.exitCode, 0) << list.output << list.errors;
  // The hash part of the label is not known in advance, so the label is read back from the list
  // output.
  const size_t at = list.output.find("SystemCert:Carol#SHA1_HASH:");
  ASSERT_NE(at, std::string::npos) << list.output;
  // The label runs from its prefix to the end of its line; if there is no newline, find returns
  // npos and substr takes the rest of the output.
  const std::string label = list.output.substr(at, list.output.find('\n', at) - at);
  EXPECT_NE(list.output.find("  Store:       system store\n"), std::string::npos) << list.output;
  // The JSON listing must show the same label with the system store.
  ProcessResult json = Tool({"identities", "list", settings, "--json"});
  EXPECT_NE(json.output.find("{\"label\":\"" + label + "\",\"store\":\"system store\""), std::string::npos)
      << json.output;

  pki_test::WriteFile(settings_.File("data.bin"), "signed by a system identity");
  ProcessResult sign = Tool({"sign", "--label", label, "--in", settings_.File("data.bin"), "--out",
                             settings_.File("data.sig"), settings});
  ASSERT_EQ(sign.exitCode, 0) << sign.output << sign.errors;
  const std::string signature = pki::test::ReadFile(settings_.File("data.sig"));
  const std::string data = "signed by a system identity";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The signature is checked over SHA-256 with Carol's certificate key, which shows that sign used
  // that identity.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(carol.x509())), 1);
  EXPECT_EQ(EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()),
            1);
  // The digest context is freed only when both checks above are reached.
  EVP_MD_CTX_free(ctx);
}

}  // namespace
}  // namespace pki::test
