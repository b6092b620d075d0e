// SignData: signing with an identity of the own store, the FIPS refusal of
// MD5 and SHA-1 ids, and provider failures.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "pki/api/cpki.h"
#include "pki/crypto/facade.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "session_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"

namespace {

// The comma expression runs IsolateHome while this file's statics are initialised, before any
// test, so every folder the library resolves lies inside the temporary home.
const bool kIsolated = (sessiontest::IsolateHome(), true);

// The refusal test compares the whole message list against this one entry, so the text must match
// what the instance logs exactly.
constexpr const char* kFipsRefusal = "PKI_SignData: MD5 and SHA1 digests not allowed for signing in FIPS mode.";
// Signed as raw bytes; SignatureVerifies hashes it again with the digest of each case, so the data
// itself is never pre-hashed here.
const std::string kData = "the data that the host signs";

// Answers every password request with one password.
class FixedPassword final : public IPKIPasswordCallback {
 public:
  explicit FixedPassword(std::string password) : password_(std::move(password)) {}
  void LoginStarted(IPKIDlgCancel*) override {}
  void LoginEnded() override {}
  // Fails with 0 when the capacity given in *size cannot take the password and its terminator; on
  // success it copies the terminator too but reports the length without it. Example: "key
  // password" has 12 characters, so *size must be at least 13, and 12 comes back.
  uint32_t GetPassword(uint32_t, const char*, char* buffer, uint32_t* size) override {
    // Counted before the size check, so calls that fail for a small buffer also count; the failure
    // test only needs it above zero.
    ++asked;
    if (password_.size() + 1 > *size) return 0;
    std::memcpy(buffer, password_.c_str(), password_.size() + 1);
    *size = static_cast<uint32_t>(password_.size());
    return 1;
  }
  int asked = 0;

 private:
  std::string password_;
};

class SigningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pki_ = std::make_unique<pki::CPKI>(nullptr);
    pki_->SetLogCallback(&pki::test::LogCapture::Callback, log_.Context());
    // Signing is tested without a session: the store manager is set up straight over the temporary
    // folder, which gives the own store that AddSigner fills.
    ASSERT_NE(pki_->InitializeStoreManager(dir_.path().c_str(), "", 0), nullptr);
    pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=signer");
    // An RSA key, so that the rows with plain padding and the PSS row of the digest table can all
    // verify against it.
    recipe.keyType = pki_test::KeyType::kRsa2048;
    signer_ = builder_.Root(recipe);
  }
  void TearDown() override {
    pki_.reset();
    while (pki::GetStoreManager() != nullptr) pki::CleanupStoreManager();
  }

  // Puts the signer into the own store, its key kept under `password`.
  std::unique_ptr<IdentityRef> AddSigner(const char* password = "") {
    pki::CVProvider* own = pki::GetStoreManager()->OwnStore();
    unsigned char* key = nullptr;
    // With *key null, i2d_PrivateKey allocates the DER buffer itself; OPENSSL_clear_free below
    // wipes it before freeing, since it holds the private key.
    const int keyLength = i2d_PrivateKey(signer_.key(), &key);
    const pki_test::Der cert = signer_.ToDer();
    // With the default empty password SignData can read the key without asking anyone; the failure
    // test passes a real password so that a callback becomes necessary.
    own->addIdentity(key, static_cast<uint32_t>(keyLength), cert.data(), static_cast<uint32_t>(cert.size()), password);
    OPENSSL_clear_free(key, static_cast<size_t>(keyLength));
    // The own store starts empty in the fresh folder, so the first identity is the signer just
    // added.
    return sessiontest::FirstIdentity(own);
  }

  NVX::Bytes Sign(IdentityRef* identity, uint32_t hashId, uint32_t padding = 0,
                  IPKIPasswordCallback* callback = nullptr) {
    // Fields in order: identity, kData's bytes and length, hash id, padding and password callback;
    // a null callback means nobody can be asked for a key password.
    const PkiSignRequest request{identity, reinterpret_cast<const unsigned char*>(kData.data()),
                                 static_cast<uint32_t>(kData.size()), hashId, padding, callback};
    return pki_->SignData(&request);
  }

  bool Verifies(const NVX::Bytes& signature, const EVP_MD* md, bool pss = false) {
    return sessiontest::SignatureVerifies(signer_.x509(), md, kData, signature.GetData(), signature.Len(), pss);
  }

  // The instance's FIPS flag on. There is no FIPS provider here, so the
  // crypto facade is switched back off at once: signing itself stays
  // possible and only the instance's own check is in force.
  void FipsInstance() {
    pki_->SetFIPSMode(1);
    pki::Crypto()->SetFIPSMode(0);
  }

  pki_test::TempDir dir_;
  pki_test::PkiBuilder builder_;
  pki_test::TestCert signer_;
  pki::test::LogCapture log_;
  std::unique_ptr<pki::CPKI> pki_;
};

// One row per digest case: name becomes the test name through the lambda at instantiation, md is
// the OpenSSL getter that is called only inside the test, and pss chooses PSS verification.
struct SignCase {
  const char* name;
  uint32_t hashId;
  uint32_t padding;
  const EVP_MD* (*md)();
  bool pss;
};

class SignatureTest : public SigningTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SignatureTest, SignsWithTheIdentitysKey) {
  std::unique_ptr<IdentityRef> identity = AddSigner();
  ASSERT_NE(identity, nullptr);
  const NVX::Bytes signature = Sign(identity.get(), GetParam().hashId, GetParam().padding);
  ASSERT_GT(signature.Len(), 0u) << log_.Dump();
  EXPECT_TRUE(Verifies(signature, GetParam().md(), GetParam().pss));
}

// Ids 7, 8, 9 and 2 are checked against SHA-256, SHA-384, SHA-512 and SHA-1; the row with padding
// 912 is verified as RSASSA-PSS with a 48-byte salt, the SHA-384 length. The id-2 row shows SHA-1
// is accepted when FIPS is off.
INSTANTIATE_TEST_SUITE_P(Digests, SignatureTest,
                         ::testing::Values(SignCase{"Sha256", 7, 0, &EVP_sha256, false},
                                           SignCase{"Sha384Pss", 8, 912, &EVP_sha384, true},
                                           SignCase{"Sha512", 9, 0, &EVP_sha512, false},
                                           SignCase{"Sha1OutsideFips", 2, 0, &EVP_sha1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SigningTest, FipsModeSignsWithSha256) {
  std::unique_ptr<IdentityRef> identity = AddSigner();
  FipsInstance();
  const NVX::Bytes signature = Sign(identity.get(), 7);
  ASSERT_GT(signature.Len(), 0u) << log_.Dump();
  EXPECT_TRUE(Verifies(signature, EVP_sha256()));
  // An allowed digest under FIPS signs without leaving the refusal line.
  EXPECT_FALSE(log_.Has(kFipsRefusal));
}

TEST_F(SigningTest, FipsModeRefusesMd5Sha1AndCallerDigests) {
  std::unique_ptr<IdentityRef> identity = AddSigner();
  FipsInstance();
  // The log is cleared each round, so the refusal must be the only message for every id in the
  // list, with an empty signature.
  for (uint32_t hashId : {1u, 2u, 3u, 4u, 5u, 6u, 13u}) {
    log_.Clear();
    EXPECT_EQ(Sign(identity.get(), hashId).Len(), 0u) << hashId;
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{kFipsRefusal}) << hashId;
  }
}

TEST_F(SigningTest, ProviderFailureIsLoggedWithItsCode) {
  std::unique_ptr<IdentityRef> identity = AddSigner("key password");
  // The key needs its password and nobody can be asked: code 20.
  EXPECT_EQ(Sign(identity.get(), 7).Len(), 0u);
  EXPECT_TRUE(log_.Has("PKI_SignData: ProviderException (20) when attempting to sign data.")) << log_.Dump();

  // Unknown hash id: code 21.
  FixedPassword password("key password");
  log_.Clear();
  // The callback is supplied so that the unknown id 99 is what makes the call fail.
  EXPECT_EQ(Sign(identity.get(), 99, 0, &password).Len(), 0u);
  EXPECT_TRUE(log_.Has("PKI_SignData: ProviderException (21) when attempting to sign data.")) << log_.Dump();

  // With the password the same identity signs.
  const NVX::Bytes signature = Sign(identity.get(), 7, 0, &password);
  // Proves the key password came through the callback rather than being skipped.
  EXPECT_GT(password.asked, 0);
  EXPECT_TRUE(Verifies(signature, EVP_sha256()));
}

TEST_F(SigningTest, NothingToSignWith) {
  // Both a null request and a null identity give empty bytes; the log is not cleared between them,
  // so the check below only shows that one of the two calls wrote the line.
  EXPECT_EQ(pki_->SignData(nullptr).Len(), 0u);
  EXPECT_EQ(Sign(nullptr, 7).Len(), 0u);
  EXPECT_TRUE(log_.Has("PKI_SignData: no identity to sign with."));
}

}  // namespace
