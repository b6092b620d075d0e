// A configured token through the store manager: its providers, its
// identities among the user certificates, and its CA certificates as trust
// material of validations.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "pki/stores/pkcs11_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/stores/user_certificate.h"
#include "tests/pkcs11/softhsm_token.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::kDay;
using pki_test::Now;
using pki_test::TestCert;

class Pkcs11StoreTest : public EngineTest {
 protected:
  void SetUp() override {
    root_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Token Root"));
    untrusted_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Token Untrusted Root"));
    intermediate_ = builder_.Issue(root_, CertSpec::Ca("/O=Example/CN=Token Issuing CA"));
    CertSpec expired = CertSpec::Ca("/O=Example/CN=Token Expired Root");
    expired.notBefore = Now() - 400 * kDay;
    expired.notAfter = Now() - kDay;
    expiredRoot_ = builder_.Root(expired);
    CertSpec user = CertSpec::Leaf("/O=Example/CN=Token User");
    user.keyType = pki_test::KeyType::kRsa2048;
    user_ = builder_.Issue(root_, user);

    token_ = std::make_unique<SoftHsmToken>();
    token_->AddCert(root_, "root", true);
    token_->AddCert(expiredRoot_, "expired", true);
    token_->AddCert(untrusted_, "untrusted", false);
    token_->AddCert(intermediate_, "issuing", false);
    token_->AddIdentity(user_, "01", "user");
  }

  void TearDown() override {
    EngineTest::TearDown();
    token_.reset();
  }

  // The settings folder's configuration names the token.
  void Configure(const std::string& module) {
    pki_test::WriteFile(settings_.File("pki_config"), "PKCS11Providers = " + token_->ConfigItem(module) + "\n");
  }

  TestCert root_, untrusted_, intermediate_, expiredRoot_, user_;
  std::unique_ptr<SoftHsmToken> token_;
};

TEST_F(Pkcs11StoreTest, TheTokensTrustedCaIsAnAnchorAndNothingElseOnItIs) {
  // An end-entity certificate whose subject is its issuer, marked trusted:
  // self-issued is no authority, so it anchors nothing, not even itself.
  const TestCert selfIssued = builder_.Root(CertSpec::Leaf("/O=Example/CN=server.example"));
  token_->AddCert(selfIssued, "self-issued", true);
  Configure(kSoftHsmModule);
  Start();
  const TestCert leaf = builder_.Issue(root_, CertSpec::Leaf("/O=Example/CN=server.example"));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  // The trusted CAs of the token; the expired one is dropped as anchors are.
  EXPECT_TRUE(log_.Has("Adding 2 trust anchors from a PKCS11 provider")) << log_.Dump();
  EXPECT_TRUE(LogsNone("PKCS11: The configured token is not available"));
  EXPECT_TRUE(log_.Has("Excluding trust anchor, expired or not yet valid: CN=Token Expired Root, O=Example"));
  EXPECT_TRUE(log_.Has("Adding 0 trust anchors from the Corvane Trust Store"));
  EXPECT_FALSE(log_.Has("Store manager: no system store or PKCS#11 providers are available; only the own and "
                        "alternate stores are used."));

  // A CA on the token without CKA_TRUSTED is no anchor.
  const TestCert forged = builder_.Issue(untrusted_, CertSpec::Leaf("/O=Example/CN=server.example"));
  EXPECT_EQ(Verify(forged), 5u);
  // A trusted but expired CA anchors nothing.
  const TestCert stale = builder_.Issue(expiredRoot_, CertSpec::Leaf("/O=Example/CN=server.example"));
  EXPECT_EQ(Verify(stale), 5u);
  EXPECT_EQ(Verify(selfIssued), 5u);
}

TEST_F(Pkcs11StoreTest, TheTokensIntermediatesCompleteAPath) {
  Configure(kSoftHsmName);
  Start();
  const TestCert leaf = builder_.Issue(intermediate_, CertSpec::Leaf("/O=Example/CN=server.example"));
  EXPECT_EQ(Verify(leaf), 1u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Adding 2 intermediate certs from the PKCS11 provider")) << log_.Dump();
}

TEST_F(Pkcs11StoreTest, TokenIdentitiesAreUserCertificates) {
  Configure(kSoftHsmModule);
  Start();
  StoreManagerPtr manager = GetStoreManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(manager->GetPkcs11ProviderCount(), 1u);
  PKCS11X509Provider* provider = manager->GetPkcs11Provider(0);
  ASSERT_NE(provider, nullptr);
  EXPECT_EQ(manager->GetPkcs11Provider(1), nullptr);
  EXPECT_EQ(manager->FindPkcs11Provider(kSoftHsmModule, token_->Slot()), provider);
  EXPECT_EQ(manager->FindPkcs11Provider(kSoftHsmModule, token_->Slot() + 1), nullptr);
  EXPECT_NE(manager->FindReader(kSoftHsmModule), nullptr);

  std::unique_ptr<CUserCertificateList> list;
  ASSERT_EQ(GetUserCertificateList(PKI_STORE_PKCS11, &list, log_.logger()), 1u);
  ASSERT_EQ(list->GetCount(), 1u);
  IUserCertificate* only = list->GetNext();
  EXPECT_EQ(only->GetStoreType(), 2u);
  const std::string label = only->GetIdentityLabel();
  EXPECT_EQ(label.rfind("PKCS11Cert:", 0), 0u) << label;

  std::unique_ptr<CUserCertificate> found;
  ASSERT_EQ(FindUserCertificate(label.c_str(), &found), 1u);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->GetCert().GetSubjectCommonName(), "Token User");
  // The own store does not hold it.
  std::unique_ptr<CUserCertificateList> own;
  ASSERT_EQ(GetUserCertificateList(PKI_STORE_OWN, &own), 1u);
  EXPECT_EQ(own->GetCount(), 0u);

  // A refresh without token entries drops the provider; one with the entry
  // brings it back.
  EXPECT_EQ(manager->RefreshPkcs11("LdapTimeout = 5\n"), 1u);
  EXPECT_EQ(manager->GetPkcs11ProviderCount(), 0u);
  std::unique_ptr<CUserCertificate> none;
  EXPECT_EQ(FindUserCertificate(label.c_str(), &none), 1u);
  EXPECT_EQ(none, nullptr);
  const std::string config = "PKCS11Providers = " + token_->ConfigItem(kSoftHsmModule) + "\n";
  EXPECT_EQ(manager->RefreshPkcs11(config.c_str()), 1u);
  EXPECT_EQ(manager->GetPkcs11ProviderCount(), 1u);
  ASSERT_EQ(FindUserCertificate(label.c_str(), &found), 1u);
  EXPECT_NE(found, nullptr);
}

TEST_F(Pkcs11StoreTest, EntriesNamingOneModuleDifferentlyShareItsReader) {
  // By p11-kit name and by a path that links to the same file.
  pki_test::WriteFile(settings_.File("pki_config"), "PKCS11Providers = " + token_->ConfigItem(kSoftHsmName) + "," +
                                                        token_->ConfigItem(kSoftHsmModule) + "\n");
  Start();
  StoreManagerPtr manager = GetStoreManager();
  ASSERT_NE(manager, nullptr);
  ASSERT_EQ(manager->GetPkcs11ProviderCount(), 2u);
  EXPECT_NE(manager->FindReader(kSoftHsmName), nullptr);
  EXPECT_EQ(manager->FindReader(kSoftHsmName), manager->FindReader(kSoftHsmModule));
  // Both providers work on the one initialised module.
  for (uint32_t i = 0; i < 2; ++i) {
    std::unique_ptr<IdentityRef> identity(manager->GetPkcs11Provider(i)->nextIdentity(nullptr));
    ASSERT_NE(identity, nullptr) << i;
    EXPECT_EQ(identity->getCert().GetSubjectCommonName(), "Token User");
  }
}

TEST_F(Pkcs11StoreTest, AnEntryWhoseModuleIsMissingGetsNoProvider) {
  pki_test::WriteFile(settings_.File("pki_config"),
                      "PKCS11Providers = 1;/nonexistent/module.so;;0,0;" + std::string(kSoftHsmModule) + ";;" +
                          std::to_string(token_->Slot()) + "\n");
  Start();
  StoreManagerPtr manager = GetStoreManager();
  ASSERT_NE(manager, nullptr);
  // The disabled entry and the missing module give none; the missing one
  // is named in the log.
  EXPECT_EQ(manager->GetPkcs11ProviderCount(), 0u);
  EXPECT_TRUE(log_.Has("PKCS11: The configured module '/nonexistent/module.so' (slot 0) is not found; the entry is "
                       "left out."))
      << log_.Dump();
}

// A configured slot that gives no anchors says why, before its count.
TEST_F(Pkcs11StoreTest, AConfiguredSlotThatGivesNothingSaysWhy) {
  const std::string module = std::string(kSoftHsmModule);
  const uint32_t missingSlot = token_->Slot() + 4242;
  pki_test::WriteFile(settings_.File("pki_config"),
                      "PKCS11Providers = 1;" + module + ";;" + std::to_string(missingSlot) + "\n");
  Start();
  const TestCert leaf = builder_.Issue(root_, CertSpec::Leaf("/O=Example/CN=server.example"));
  EXPECT_EQ(Verify(leaf), 5u) << log_.Dump();
  const long why = log_.IndexOf("PKCS11: The configured token is not available: module '" + module +
                                "' has no slot " + std::to_string(missingSlot) + ".");
  ASSERT_GE(why, 0) << log_.Dump();
  EXPECT_EQ(log_.IndexOf("Adding 0 trust anchors from a PKCS11 provider"), why + 1);
}


// A refresh of the token entries on one thread while another validates: the
// validation holds the providers it walks, so the ones the refresh replaces
// are freed only after it (the sanitizer builds see any use after free).
TEST_F(Pkcs11StoreTest, RefreshWhileValidatingFreesNothingInUse) {
  Configure(kSoftHsmModule);
  Start();
  const TestCert leaf = builder_.Issue(root_, CertSpec::Leaf("/O=Example/CN=server.example"));
  ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  const std::string config = "PKCS11Providers = " + token_->ConfigItem(kSoftHsmModule) + "\n";
  std::atomic<bool> done{false};
  std::thread refresher([&] {
    const StoreManagerPtr manager = GetStoreManager();
    while (!done.load()) manager->RefreshPkcs11(config.c_str());
  });
  for (int i = 0; i < 20; ++i) {
    const uint32_t result = Verify(leaf);
    // 1 with the token's anchor; 5 in the moment the list is being rebuilt.
    EXPECT_TRUE(result == 1u || result == 5u) << result;
  }
  done = true;
  refresher.join();
}

}  // namespace
}  // namespace pki::test
