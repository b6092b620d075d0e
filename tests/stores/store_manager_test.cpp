// The store manager, user certificates and identity labels over a real own
// store in a temporary settings folder.
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/identity_label.h"
#include "pki/stores/store_manager.h"
#include "pki/stores/user_certificate.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace {

using pki::test::TempDir;

// Holds one identity exactly as addIdentity takes it: the encoded private key and the
// certificate's DER bytes.
struct Identity {
  std::vector<unsigned char> key;   // PKCS#8 DER
  std::vector<unsigned char> cert;  // DER
};

// The i2d-style encoder allocates the buffer itself when handed a null pointer. The bytes are
// copied into a vector and the OpenSSL buffer is freed before returning.
std::vector<unsigned char> ToDer(int (*encode)(const X509*, unsigned char**), const X509* object) {
  unsigned char* der = nullptr;
  const int length = encode(object, &der);
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

// A self-signed EC certificate with the given common name, serial and
// extended key usage (null: none), and its key.
Identity MakeIdentity(const std::string& cn, long serial, const char* extendedKeyUsage = "clientAuth",
                      const char* keyUsage = nullptr) {
  // Each call makes a fresh P-256 key, so two identities never share a public key hash, which is
  // what the labels below are built on.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Version value 2 means X.509 v3, which the extensions added below require.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Example"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Issuer equals subject, so the certificate is self-signed; the label conversion test later
  // reads this issuer name back.
  X509_set_issuer_name(cert, name);
  // Validity runs from an hour in the past to a year ahead, so the certificate is valid at test
  // time.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  // The certificate is both issuer and subject in the context, so extension values are resolved
  // against itself.
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  if (extendedKeyUsage != nullptr) {
    // A comma-separated list such as "clientAuth,emailProtection" becomes a single extended key
    // usage extension.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_ext_key_usage, extendedKeyUsage);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (keyUsage != nullptr) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_key_usage, keyUsage);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes after all extensions are added, so the signature covers them.
  X509_sign(cert, key, EVP_sha256());
  Identity identity;
  identity.cert = ToDer(i2d_X509, cert);
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  identity.key.assign(der, der + length);
  OPENSSL_free(der);
  X509_free(cert);
  EVP_PKEY_free(key);
  return identity;
}

// Each test gets a fresh temporary settings folder with no configuration text.
class StoreManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.settingsFolder = dir_.Path();
    settings_.configText = "";
  }
  // The manager is reference counted, so one cleanup per Open is needed; the loop runs until none
  // is left.
  void TearDown() override {
    while (pki::GetStoreManager() != nullptr) pki::CleanupStoreManager();
  }

  // A second Open returns the same manager and raises its count rather than creating a new one.
  pki::StoreManager* Open() { return pki::InitializeStoreManager(settings_, &logger_).get(); }

  void Add(pki::StoreManager* manager, const Identity& identity) {
    // Writes the identity straight into the manager's own store, outside the user certificate API.
    manager->OwnStore()->addIdentity(identity.key.data(), static_cast<uint32_t>(identity.key.size()),
                                     identity.cert.data(), static_cast<uint32_t>(identity.cert.size()), "");
  }

  TempDir dir_;
  pki::Logger logger_;
  pki::StoreSettings settings_;
};

// Two opens need two cleanups: after the first cleanup the same manager is still returned, and
// only after the second is it gone.
TEST_F(StoreManagerTest, ReferenceCountedAcrossInitialiseAndCleanup) {
  pki::StoreManager* first = Open();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(Open(), first);
  pki::CleanupStoreManager();
  EXPECT_EQ(pki::GetStoreManager().get(), first);
  pki::CleanupStoreManager();
  EXPECT_EQ(pki::GetStoreManager().get(), nullptr);
}

TEST_F(StoreManagerTest, OwnStoreFilesDefaultToTheSettingsFolder) {
  pki::StoreManager* manager = Open();
  EXPECT_EQ(manager->OwnStore()->PersonalPath(), dir_.File("identity_store.p12"));
  EXPECT_EQ(manager->OwnStore()->TrustPath(), dir_.File("trust_store.p12"));
}

TEST_F(StoreManagerTest, ListsOwnStoreIdentitiesInStoreOrder) {
  pki::StoreManager* manager = Open();
  const Identity alice = MakeIdentity("alice", 1), bob = MakeIdentity("bob", 2);
  Add(manager, alice);
  Add(manager, bob);
  std::unique_ptr<pki::CUserCertificateList> list;
  // Status 1 means success for these calls; the list is handed to the caller through the
  // unique_ptr.
  ASSERT_EQ(pki::GetUserCertificateList(PKI_STORE_OWN, &list), 1u);
  ASSERT_EQ(list->GetCount(), 2u);
  std::vector<std::string> names;
  // GetNext walks the list in store order and returns null once it is exhausted.
  for (IUserCertificate* cert = list->GetNext(); cert != nullptr; cert = list->GetNext()) {
    names.push_back(cert->GetSubjectSimpleName());
    EXPECT_EQ(cert->GetStoreType(), 1u);
    EXPECT_EQ(cert->GetKeyType(), static_cast<uint32_t>(PKI_KEY_EC));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"alice", "bob"}));

  // Other flags visit no store that holds these identities.
  ASSERT_EQ(pki::GetUserCertificateList(PKI_STORE_SYSTEM | PKI_STORE_PKCS11, &list), 1u);
  EXPECT_EQ(list->GetCount(), 0u);
}

TEST_F(StoreManagerTest, RemovedCertificateBelongsToTheCaller) {
  pki::StoreManager* manager = Open();
  Add(manager, MakeIdentity("alice", 1));
  Add(manager, MakeIdentity("bob", 2));
  std::unique_ptr<pki::CUserCertificateList> list;
  ASSERT_EQ(pki::GetUserCertificateList(PKI_STORE_OWN, &list), 1u);
  IUserCertificate* first = list->GetNext();
  // Remove hands the entry to the caller, who must delete it. A second Remove of the same pointer
  // returns null because it is no longer in the list, and GetNext continues with the next entry.
  std::unique_ptr<IUserCertificate> removed(list->Remove(first));
  ASSERT_EQ(removed.get(), first);
  EXPECT_EQ(list->GetCount(), 1u);
  EXPECT_EQ(list->Remove(first), nullptr);
  IUserCertificate* next = list->GetNext();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->GetSubjectSimpleName(), "bob");
  EXPECT_EQ(removed->GetSubjectSimpleName(), "alice");
}

TEST_F(StoreManagerTest, FindsByLabelAndRefusesBadLabels) {
  pki::StoreManager* manager = Open();
  const Identity alice = MakeIdentity("alice", 1);
  Add(manager, alice);
  std::unique_ptr<pki::CUserCertificateList> list;
  ASSERT_EQ(pki::GetUserCertificateList(PKI_STORE_OWN, &list), 1u);
  const std::string label = list->GetNext()->GetIdentityLabel();
  // rfind with position 0 only matches at the start, so this is a prefix check.
  ASSERT_EQ(label.rfind("CorvaneCert:alice#SHA1_HASH:", 0), 0u) << label;
  // 20 bytes of hash: 28 Base64 characters ending in exactly one "=".
  EXPECT_EQ(label.size(), std::string("CorvaneCert:alice#SHA1_HASH:").size() + 28);
  // The last character must be "=" and the one before it must not be.
  EXPECT_EQ(label.substr(label.size() - 2), std::string(label.substr(label.size() - 2, 1)) + "=");
  EXPECT_NE(label[label.size() - 2], '=');

  std::unique_ptr<pki::CUserCertificate> found;
  ASSERT_EQ(pki::FindUserCertificate(label.c_str(), &found), 1u);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->GetCert().GetDigest(), NVX::Cert(alice.cert.data(), static_cast<uint32_t>(alice.cert.size())).GetDigest());

  // The subject part is not used for the search.
  const std::string renamed = "CorvaneCert:someone else" + label.substr(label.find("#SHA1_HASH:"));
  EXPECT_EQ(pki::FindUserCertificate(renamed.c_str(), &found), 1u);

  // A label that names the own store is searched there even when a PKCS#11
  // prefix follows.
  const std::string mixed = label + " PKCS11Cert:";
  EXPECT_EQ(pki::FindUserCertificate(mixed.c_str(), &found), 1u);

  struct Bad {
    std::string label;
    uint32_t status;
  };
  const std::string hashPart = label.substr(label.find("#SHA1_HASH:"));
  // 34 marks a malformed label, 35 a well-formed one whose key hash is in no store. Worked
  // example: 28 unpadded "A" characters decode to 21 bytes and are refused, while 27 "A"
  // characters plus "=" decode to 20 zero bytes and reach the search.
  const std::vector<Bad> bad = {
      {"CorvaneCert:alice", 34},                                   // no marker
      {"alice" + hashPart, 34},                                    // no store prefix
      {"CorvaneCert:alice#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAAA", 34},  // 21 bytes
      {"CorvaneCert:alice#SHA1_HASH:AAAA*AAA", 34},               // outside the alphabet
      {"CorvaneCert:alice#SHA1_HASH:AA==AA==", 34},               // data after the padding
      {"CorvaneCert:alice#SHA1_HASH:AAAAAAAAAAAAAAAAAAAAAAAAAAA=", 35},  // 20 bytes, no such key
      {"PKCS11Cert:token" + hashPart, 1},                          // no PKCS#11 provider: nothing, status 1
  };
  // Every failed search, whatever its status, must leave the output pointer empty.
  for (const auto& [text, status] : bad) {
    std::unique_ptr<pki::CUserCertificate> none;
    EXPECT_EQ(pki::FindUserCertificate(text.c_str(), &none), status) << text;
    EXPECT_FALSE(none) << text;
  }
}

TEST_F(StoreManagerTest, LabelOfADeletedIdentityFindsNothing) {
  pki::StoreManager* manager = Open();
  Add(manager, MakeIdentity("alice", 1));
  std::unique_ptr<pki::CUserCertificateList> list;
  ASSERT_EQ(pki::GetUserCertificateList(PKI_STORE_OWN, &list), 1u);
  const std::string label = list->GetNext()->GetIdentityLabel();
  // Passing null to nextIdentity yields the first identity, here the only one, so removing it
  // leaves the label with no match.
  std::unique_ptr<IdentityRef> identity(manager->OwnStore()->nextIdentity(nullptr));
  manager->OwnStore()->removeIdentity(identity.get());
  std::unique_ptr<pki::CUserCertificate> found;
  EXPECT_EQ(pki::FindUserCertificate(label.c_str(), &found), 35u);
}

TEST_F(StoreManagerTest, CertificateInformationBecomesAnOwnStoreLabel) {
  pki::StoreManager* manager = Open();
  const Identity alice = MakeIdentity("alice", 0x1234);
  Add(manager, alice);
  NVX::Cert cert(alice.cert.data(), static_cast<uint32_t>(alice.cert.size()));
  const unsigned char* issuer = nullptr;
  size_t issuerLength = 0;
  X509_NAME_get0_der(X509_get_issuer_name(cert.GetX509()), &issuer, &issuerLength);
  // The store's serial is 0x1234; the extra leading zero byte checks that the serial is matched by
  // value, not by byte length.
  const unsigned char serial[] = {0x00, 0x12, 0x34};  // a leading zero does not change the number
  PkiCertInfo info{issuer, static_cast<uint32_t>(issuerLength), serial, sizeof serial};

  char buffer[256];
  // The expected label is built from the matching certificate's common name and public key hash,
  // with store type 1.
  ASSERT_EQ(pki::ConvertCertInfoToLabel(&info, buffer, sizeof buffer), 1u);
  const NVX::Bytes hash = cert.GetPubKeyHash();
  EXPECT_EQ(std::string(buffer), pki::BuildIdentityLabel(1, "alice", hash.GetData(), hash.Len()));

  // Cut to the buffer, always terminated, nothing written past it.
  char small[12];
  // Filling with 'x' shows whether any byte past the stated length of 8 is touched.
  std::memset(small, 'x', sizeof small);
  // A length of 8 leaves room for seven label characters and the terminator.
  ASSERT_EQ(pki::ConvertCertInfoToLabel(&info, small, 8), 1u);
  EXPECT_STREQ(small, "Corvane");
  EXPECT_EQ(small[8], 'x');

  const unsigned char otherSerial[] = {0x99};
  PkiCertInfo other{issuer, static_cast<uint32_t>(issuerLength), otherSerial, 1};
  // An issuer and serial pair with no match returns 0 and leaves an empty string in the buffer.
  EXPECT_EQ(pki::ConvertCertInfoToLabel(&other, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

// Without any Open call, operations that need the manager return 25. SetStoreFiles instead checks
// its arguments: 10 for two names, 34 when the personal file name is empty.
TEST(StoreManagerAbsentTest, OperationsReportTheMissingStoreManager) {
  ASSERT_EQ(pki::GetStoreManager().get(), nullptr);
  std::unique_ptr<pki::CUserCertificateList> list;
  EXPECT_EQ(pki::GetUserCertificateList(PKI_STORE_OWN, &list), 25u);
  std::unique_ptr<pki::CUserCertificate> cert;
  EXPECT_EQ(pki::FindUserCertificate("CorvaneCert:x#SHA1_HASH:AAAA", &cert), 25u);
  pki::CPKI instance(nullptr);
  EXPECT_EQ(instance.StoreMgr_SetStoreFiles("a", "b"), 10u);
  EXPECT_EQ(instance.StoreMgr_SetStoreFiles("", "b"), 34u);
  EXPECT_EQ(instance.RefreshStoreManager(nullptr), 25u);
  EXPECT_EQ(instance.GetCVProvider(), nullptr);
}

// A null usage string means the certificate carries no extension of that kind; usage is the value
// UsageOf is expected to return.
struct UsageCase {
  const char* name;
  const char* extendedKeyUsage;
  const char* keyUsage;
  uint32_t usage;
};

class UsageTest : public ::testing::TestWithParam<UsageCase> {};

TEST_P(UsageTest, ClassifiesByExtendedKeyUsageFirst) {
  const Identity identity = MakeIdentity("u", 1, GetParam().extendedKeyUsage, GetParam().keyUsage);
  NVX::Cert cert(identity.cert.data(), static_cast<uint32_t>(identity.cert.size()));
  EXPECT_EQ(pki::UsageOf(cert), GetParam().usage);
}

// When an extended key usage is present it decides the result: clientAuth with emailProtection
// gives 1, anyExtendedKeyUsage gives 3, clientAuth alone gives 0, and serverAuth alone gives
// 0xFFFFFFFF. Without one, the key usage decides: digitalSignature with nonRepudiation gives 2,
// digitalSignature alone gives 0xFFFFFFFF, and no usage at all gives 2. The lambda turns each case
// name into the test name suffix.
INSTANTIATE_TEST_SUITE_P(
    Cases, UsageTest,
    ::testing::Values(UsageCase{"ClientAndEmail", "clientAuth,emailProtection", nullptr, 1},
                      UsageCase{"AnyPurpose", "anyExtendedKeyUsage,clientAuth", nullptr, 3},
                      UsageCase{"ClientOnly", "clientAuth", nullptr, 0},
                      UsageCase{"ServerOnly", "serverAuth", nullptr, 0xFFFFFFFF},
                      UsageCase{"NoExtendedSigning", nullptr, "digitalSignature,nonRepudiation", 2},
                      UsageCase{"NoExtendedSignatureOnly", nullptr, "digitalSignature", 0xFFFFFFFF},
                      UsageCase{"NoUsageAtAll", nullptr, nullptr, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Worked example: the 5 bytes are one full group plus 2 bytes, giving "AP8QIH8=" with one pad. The
// decoder's second argument is a byte limit (5 bytes fail under 4). It skips real white space,
// accepts missing padding, rejects stray padding or trailing data, and decodes empty text to an
// empty vector.
TEST(Base64Test, RoundTripsAndRejectsMalformedText) {
  const std::vector<unsigned char> bytes = {0x00, 0xFF, 0x10, 0x20, 0x7F};
  const std::string text = pki::Base64Encode(bytes.data(), bytes.size());
  EXPECT_EQ(text, "AP8QIH8=");
  EXPECT_EQ(pki::Base64Decode(" AP8Q\\nIH8= ", 20), std::nullopt);  // a backslash is not white space
  EXPECT_EQ(pki::Base64Decode(" AP8Q\nIH8= ", 20), bytes);
  EXPECT_EQ(pki::Base64Decode("AP8QIH8", 20), bytes);
  EXPECT_EQ(pki::Base64Decode("AP8QIH8=", 4), std::nullopt);
  EXPECT_EQ(pki::Base64Decode("A===", 20), std::nullopt);
  EXPECT_EQ(pki::Base64Decode("AP8QIH8=x", 20), std::nullopt);
  EXPECT_EQ(pki::Base64Decode("", 20), std::vector<unsigned char>{});
}

}  // namespace
