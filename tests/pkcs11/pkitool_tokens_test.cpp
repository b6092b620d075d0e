// pkitool over a SoftHSM2 token, run as a process: the token list, token
// identities among the identities, and signing with a PIN from a file.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/pkcs11/softhsm_token.h"
#include "tests/support/process.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

// Each test gets a fresh SoftHSM token holding one RSA identity issued by a new root, and a
// settings folder whose pki_config names that token; pkitool then runs as a separate process
// against that folder.
class PkitoolTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Token Root"));
    CertSpec recipe = CertSpec::Leaf("/O=Example/CN=Token User");
    recipe.keyType = pki_test::KeyType::kRsa2048;
    user_ = builder_.Issue(root, recipe);
    token_ = std::make_unique<SoftHsmToken>();
    token_->AddIdentity(user_, "01", "user");
    // The module is named by its p11-kit name, so the entry is "1;softhsm2;;<slot>"; the tokens
    // test expects exactly this entry echoed back and the module reported as configured.
    pki_test::WriteFile(settings_.File("pki_config"), "PKCS11Providers = " + token_->ConfigItem(kSoftHsmName) + "\n");
  }

  ProcessResult Pkitool(std::vector<std::string> args) {
    args.insert(args.begin(), BinaryDir() + "/pkitool");
    // SOFTHSM2_CONF is passed on explicitly; the SoftHsmToken constructor set it to the token's
    // own configuration, so the child's SoftHSM opens the same token directory.
    return RunProcess(args, {{"SOFTHSM2_CONF", std::getenv("SOFTHSM2_CONF")}});
  }

  std::string TokenLabel() {
    const ProcessResult listed = Pkitool({"identities", "list", "--settings", settings_.path(), "--json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.errors;
    std::smatch match;
    // Token identities carry labels that start with "PKCS11Cert:"; the first such label in the
    // JSON list is captured.
    if (!std::regex_search(listed.output, match, std::regex("\"label\":\"(PKCS11Cert:[^\"]+)\""))) {
      ADD_FAILURE() << listed.output;
      // On no match a failure is recorded and an empty label is returned, which callers check
      // before using it.
      return {};
    }
    return match[1];
  }

  pki_test::PkiBuilder builder_;
  TestCert user_;
  std::unique_ptr<SoftHsmToken> token_;
  pki_test::TempDir settings_;
};

TEST_F(PkitoolTokensTest, TokensListsTheSlotWithTheEntryThatNamesIt) {
  const ProcessResult json = Pkitool({"tokens", "--settings", settings_.path(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.errors;
  const std::string slot = std::to_string(token_->Slot());
  EXPECT_NE(json.output.find("\"name\":\"softhsm2\""), std::string::npos) << json.output;
  EXPECT_NE(json.output.find("\"slot\":" + slot + ",\"description\":\"SoftHSM slot ID "), std::string::npos);
  EXPECT_NE(json.output.find("\"present\":true,\"initialized\":true,\"label\":\"pki-test\""), std::string::npos)
      << json.output;
  // The entry text equals ConfigItem(kSoftHsmName); for slot 5 it reads "1;softhsm2;;5".
  EXPECT_NE(json.output.find("\"entry\":\"1;softhsm2;;" + slot + "\""), std::string::npos);
  // The configuration names the module by its p11-kit name.
  EXPECT_NE(json.output.find("\"registered\":true,\"configured\":true"), std::string::npos);

  const ProcessResult text = Pkitool({"tokens", "--settings", settings_.path()});
  ASSERT_EQ(text.exitCode, 0);
  EXPECT_NE(text.output.find("    Label:        pki-test\n"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("    Entry:        PKCS11Providers = 1;softhsm2;;" + slot + "\n"), std::string::npos);
  // An unexpected extra argument is a usage error with exit code 2, rejected before any settings
  // are read.
  EXPECT_EQ(Pkitool({"tokens", "extra"}).exitCode, 2);
}

TEST_F(PkitoolTokensTest, TokenIdentitiesAreListedAndSignWithThePinFromAFile) {
  const std::string label = TokenLabel();
  ASSERT_FALSE(label.empty());
  const ProcessResult text = Pkitool({"identities", "list", "--settings", settings_.path()});
  // In the text listing, each token identity appears under its label and is reported as coming
  // from the token store.
  EXPECT_NE(text.output.find(label + "\n  Store:       token store\n  Subject:     "), std::string::npos)
      << text.output;

  pki_test::WriteFile(settings_.File("data"), "the bytes to sign");
  pki_test::WriteFile(settings_.File("pin"), std::string(SoftHsmToken::kPin) + "\n");
  pki_test::WriteFile(settings_.File("wrong"), "9999\n");
  const std::string out = settings_.File("signature");

  // A failed token login must end with exit code 1 and must not create the output file.
  const ProcessResult refused = Pkitool({"sign", "--label", label, "--in", settings_.File("data"), "--out", out,
                                         "--settings", settings_.path(), "--pin-file", settings_.File("wrong")});
  EXPECT_EQ(refused.exitCode, 1) << refused.errors;
  EXPECT_NE(refused.errors.find("Login to the token (Smart Card) failed."), std::string::npos) << refused.errors;
  EXPECT_FALSE(std::filesystem::exists(out));

  const ProcessResult signed_ = Pkitool({"sign", "--label", label, "--in", settings_.File("data"), "--out", out,
                                         "--settings", settings_.path(), "--pin-file", settings_.File("pin")});
  ASSERT_EQ(signed_.exitCode, 0) << signed_.errors;
  // The PIN read from the file must not be echoed in pkitool's error output.
  EXPECT_EQ(signed_.errors.find(SoftHsmToken::kPin), std::string::npos);
  const pki_test::Der signature = pki_test::ReadFile(out);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // The signature is checked with SHA-256 against the public key of the certificate put on the
  // token, which shows that the token's private key did the signing.
  ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, X509_get0_pubkey(user_.x509())), 1);
  const std::string data = "the bytes to sign";
  EXPECT_EQ(EVP_DigestVerify(ctx, signature.data(), signature.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()),
            1);
  EVP_MD_CTX_free(ctx);
}

}  // namespace
}  // namespace pki::test
