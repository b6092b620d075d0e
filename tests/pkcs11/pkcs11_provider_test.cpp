// The token provider over a real SoftHSM2 token: what it lists, how it logs
// in, and signatures and decryptions checked with OpenSSL.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nvx/cert.h"
#include "pki/stores/pkcs11_provider.h"
#include "tests/pkcs11/softhsm_token.h"
#include "tests/support/log_capture.h"

namespace pki::test {
namespace {

using pki::stores::CPKCS11Provider;
using pki_test::CertSpec;
using pki_test::Der;
using pki_test::TestCert;

// Answers PIN requests with a fixed text and records what it was asked.
class PinCallback : public IPKIPasswordCallback {
 public:
  // With answers set to false, GetPassword declines by returning 0 and leaves both the buffer and
  // *size untouched, which the tests use for a host that gives no PIN.
  explicit PinCallback(std::string pin, bool answers = true) : pin_(std::move(pin)), answers_(answers) {}
  void LoginStarted(IPKIDlgCancel*) override { ++started; }
  void LoginEnded() override { ++ended; }
  // Records the kind, the name and the capacity passed in *size before answering, so tests can see
  // what the provider offers. The PIN is copied with its terminator, so the buffer must hold
  // pin_.size() + 1 bytes; for "9999" that is 5 bytes, and *size becomes 4.
  uint32_t GetPassword(uint32_t kind, const char* name, char* buffer, uint32_t* size) override {
    ++asked;
    lastKind = kind;
    // A null name is stored as an empty string, so lastName can be compared without a null check.
    lastName = name != nullptr ? name : "";
    lastSize = *size;
    if (!answers_) return 0;
    std::memcpy(buffer, pin_.c_str(), pin_.size() + 1);
    *size = static_cast<uint32_t>(pin_.size());
    return 1;
  }
  // Public counters, all starting at zero; started and ended show whether the provider bracketed a
  // login with LoginStarted and LoginEnded.
  int asked = 0, started = 0, ended = 0;
  uint32_t lastKind = 0, lastSize = 0;
  std::string lastName;

 private:
  std::string pin_;
  bool answers_;
};

// An empty NVX::Bytes gives an empty vector, which the tests read as a failed signature or
// decryption.
std::vector<unsigned char> Bytes(const NVX::Bytes& b) { return {b.GetData(), b.GetData() + b.Len()}; }

// A get0 accessor: the key stays owned by the certificate's X509 and is not freed here.
EVP_PKEY* PublicKey(const TestCert& cert) { return X509_get0_pubkey(cert.x509()); }

// OpenSSL's verdict on `signature` over `data` (hashed with `md`, or taken
// as the digest itself when md is null).
bool Verifies(const TestCert& cert, const EVP_MD* md, const std::vector<unsigned char>& data,
              const std::vector<unsigned char>& signature, int padding = RSA_PKCS1_PADDING, int saltLength = 0) {
  // The unique_ptr frees the context on every return path, including the early false returns.
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(PublicKey(cert), nullptr),
                                                                   EVP_PKEY_CTX_free);
  if (EVP_PKEY_verify_init(ctx.get()) != 1) return false;
  // With md set, OpenSSL is told which digest the signature carries; with md null, the input bytes
  // themselves are compared with what was signed.
  if (md != nullptr && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) return false;
  // Padding is set for RSA keys only, so DSA and EC keys ignore the padding and saltLength
  // arguments.
  if (EVP_PKEY_get_base_id(PublicKey(cert)) == EVP_PKEY_RSA) {
    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding);
    if (padding == RSA_PKCS1_PSS_PADDING) EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength);
  }
  // EVP_PKEY_verify takes a digest rather than the message, so the data is hashed here first; with
  // md null it is used unchanged, as in the Digest5 case.
  std::vector<unsigned char> digest = data;
  if (md != nullptr) {
    unsigned int length = 0;
    // The buffer is made as large as any digest and then cut to the real length, e.g. 32 bytes for
    // SHA-256 or 64 for SHA-512.
    digest.assign(EVP_MAX_MD_SIZE, 0);
    EVP_Digest(data.data(), data.size(), digest.data(), &length, md, nullptr);
    digest.resize(length);
  }
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest.data(), digest.size()) == 1;
}

// The token every test here uses: identities with RSA 2048, DSA and EC P-256
// keys, a trusted CA, an untrusted CA and a server-only certificate.
class Pkcs11ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Token Root"));
    untrusted_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Token Untrusted CA"));
    CertSpec rsa = CertSpec::Leaf("/O=Example/CN=RSA User");
    rsa.keyType = pki_test::KeyType::kRsa2048;
    // Each leaf is issued by root_; untrusted_ issues nothing and appears on the token only as a
    // certificate.
    rsaLeaf_ = builder_.Issue(root_, rsa);
    CertSpec dsa = CertSpec::Leaf("/O=Example/CN=DSA User");
    // The DSA leaf gets an explicit key instead of a keyType; the DSA test splits its raw
    // signature into two 20-byte halves.
    dsa.key = Dsa1024Key();
    dsaLeaf_ = builder_.Issue(root_, dsa);
    CertSpec ec = CertSpec::Leaf("/O=Example/CN=EC User");
    ec.keyType = pki_test::KeyType::kEcP256;
    ecLeaf_ = builder_.Issue(root_, ec);
    CertSpec server = CertSpec::Leaf("/O=Example/CN=server.example");
    server.keyType = pki_test::KeyType::kRsa2048;
    // The server certificate's extended key usage is limited to server auth; the listing test
    // expects it among no identities even though AddIdentity put it on the token.
    server.extKeyUsage = {NID_server_auth};
    serverLeaf_ = builder_.Issue(root_, server);

    token_ = std::make_unique<SoftHsmToken>();
    // Each identity gets its own id string and label; the EC test relies on the key being found
    // through the certificate's CKA_ID.
    token_->AddIdentity(rsaLeaf_, "01", "rsa");
    token_->AddIdentity(dsaLeaf_, "02", "dsa");
    token_->AddIdentity(ecLeaf_, "03", "ec");
    token_->AddIdentity(serverLeaf_, "04", "server");
    // The root is added with true and the untrusted CA with false; the listing test expects the
    // first as a trust anchor and the second as an intermediate.
    token_->AddCert(root_, "root", true);
    token_->AddCert(untrusted_, "untrusted", false);
  }

  // The provider is released before the token, so nothing still reads the token while SoftHsmToken
  // is torn down.
  void TearDown() override {
    provider_.reset();
    token_.reset();
  }

  // Creates the provider lazily, once per test; the module argument counts only on the first call,
  // and later calls return the same provider whatever module they name.
  CPKCS11Provider& Provider(const std::string& module = kSoftHsmModule) {
    if (provider_ == nullptr) {
      auto reader = std::make_shared<CPKCS11Reader>(module, log_.logger());
      provider_ = CPKCS11Provider::Create(reader, token_->Slot(), 0, {}, log_.logger());
    }
    return *provider_;
  }

  // The identity whose certificate is `cert`.
  std::unique_ptr<IdentityRef> Identity(const TestCert& cert) {
    // Identities are matched by comparing the DER encoding of their certificates.
    const NVX::Bytes wanted = NVX::Cert(cert.x509()).Encode();
    // nextIdentity(nullptr) starts the walk, each call with the current reference gives the next
    // one, and null ends it; the caller owns each returned reference.
    std::unique_ptr<IdentityRef> current(Provider().nextIdentity(nullptr));
    while (current) {
      const NVX::Bytes der = current->getCert().Encode();
      // Lengths are compared first, so memcmp never reads past the shorter buffer.
      if (der.Len() == wanted.Len() && std::memcmp(der.GetData(), wanted.GetData(), der.Len()) == 0) return current;
      current.reset(Provider().nextIdentity(current.get()));
    }
    // A non-fatal failure; callers check for null and stop on their own.
    ADD_FAILURE() << "identity not listed";
    return nullptr;
  }

  // Each call builds a fresh callback, but a login lasts for the session, so a later call in the
  // same test may never be asked for the PIN.
  std::vector<unsigned char> Sign(const TestCert& cert, const std::vector<unsigned char>& data, uint32_t hashId,
                                  uint32_t padding = 0) {
    PinCallback pin(SoftHsmToken::kPin);
    auto identity = Identity(cert);
    // An empty result doubles as the sign of a missing identity.
    if (identity == nullptr) return {};
    return Bytes(identity->signData(data.data(), static_cast<uint32_t>(data.size()), hashId, padding, &pin));
  }

  // The pointer to member lets one walker list trust anchors or intermediates, and it checks that
  // each reference carries the provider's own type.
  static std::vector<std::string> Subjects(X509Provider& provider, CertRef* (X509Provider::*next)(CertRef*)) {
    std::vector<std::string> names;
    std::unique_ptr<CertRef> current((provider.*next)(nullptr));
    while (current) {
      names.push_back(current->getCert().GetSubjectCommonName());
      EXPECT_EQ(current->getProviderType(), provider.getType());
      current.reset((provider.*next)(current.get()));
    }
    return names;
  }

  pki_test::PkiBuilder builder_;
  TestCert root_, untrusted_, rsaLeaf_, dsaLeaf_, ecLeaf_, serverLeaf_;
  std::unique_ptr<SoftHsmToken> token_;
  LogCapture log_;
  std::shared_ptr<CPKCS11Provider> provider_;
  // The 12-byte message that the signing tests sign and verify.
  const std::vector<unsigned char> data_{'t', 'o', ' ', 'b', 'e', ' ', 's', 'i', 'g', 'n', 'e', 'd'};
};

TEST_F(Pkcs11ProviderTest, SortsTheTokenCertificatesIntoIdentitiesAnchorsAndIntermediates) {
  CPKCS11Provider& provider = Provider();
  EXPECT_EQ(provider.getType(), 2u);
  EXPECT_STREQ(provider.getName(), "PKCS #11 (Smart Card)");
  EXPECT_TRUE(provider.isReaderLoaded());

  std::vector<std::string> identities;
  std::unique_ptr<IdentityRef> current(provider.nextIdentity(nullptr));
  while (current) {
    identities.push_back(current->getCert().GetSubjectCommonName());
    EXPECT_EQ(current->getProviderType(), 2u);
    // A dynamic_cast to a reference throws std::bad_cast if the identity is not a
    // PKCS11IdentityRef, which fails the test.
    EXPECT_EQ(dynamic_cast<PKCS11IdentityRef&>(*current).getSlotId(), token_->Slot());
    // The next reference is taken before the previous one is dropped.
    std::unique_ptr<IdentityRef> next(provider.nextIdentity(current.get()));
    current = std::move(next);
  }
  // The server-only certificate is no identity. (SoftHSM2 keeps its objects
  // in an order of its own.)
  std::sort(identities.begin(), identities.end());
  // Three of the four identities added to the token appear; the server certificate is left out.
  EXPECT_EQ(identities, (std::vector<std::string>{"DSA User", "EC User", "RSA User"}));
  EXPECT_EQ(Subjects(provider, &X509Provider::nextTrustAnchor), std::vector<std::string>{"Token Root"});
  EXPECT_EQ(Subjects(provider, &X509Provider::nextIntermediate), std::vector<std::string>{"Token Untrusted CA"});
  EXPECT_TRUE(provider.isTokenPresent());

  // Found by subject, in either rendering; the untrusted CA is no anchor.
  const NVX::Cert root(root_.x509());
  // Each rendering of the root's subject must find the root, and passing that result back as the
  // previous match finds nothing further.
  for (uint32_t format : {1180447u, 17892118u}) {
    std::unique_ptr<CertRef> found(provider.findTrustAnchor(root.GetSubject(format).c_str(), nullptr));
    ASSERT_NE(found, nullptr) << format;
    EXPECT_EQ(found->getCert().GetSubjectCommonName(), "Token Root");
    EXPECT_EQ(provider.findTrustAnchor(root.GetSubject(format).c_str(), found.get()), nullptr);
  }
  const std::string untrusted = NVX::Cert(untrusted_.x509()).GetSubject(1180447);
  // The untrusted CA is not found among trust anchors but is found as an intermediate.
  EXPECT_EQ(provider.findTrustAnchor(untrusted.c_str(), nullptr), nullptr);
  std::unique_ptr<CertRef> intermediate(provider.findIntermediate(untrusted.c_str(), nullptr));
  EXPECT_NE(intermediate, nullptr);
  // The token holds no CRLs, so both listing and lookup return null.
  EXPECT_EQ(provider.nextCrl(nullptr), nullptr);
  EXPECT_EQ(provider.findCrl("x", nullptr), nullptr);
}

TEST_F(Pkcs11ProviderTest, AModuleNamedThroughP11KitIsTheSameModule) {
  // The first Provider call here fixes the module to kSoftHsmName instead of the module path.
  CPKCS11Provider& provider = Provider(kSoftHsmName);
  ASSERT_TRUE(provider.isReaderLoaded()) << log_.Dump();
  // The slot is matched by the name "SOFTHSM2"; the neighbouring slot number does not match even
  // under kSoftHsmName.
  EXPECT_TRUE(provider.matchesReaderSlot("SOFTHSM2", token_->Slot()));
  EXPECT_FALSE(provider.matchesReaderSlot(kSoftHsmName, token_->Slot() + 1));
  std::unique_ptr<IdentityRef> first(provider.nextIdentity(nullptr));
  ASSERT_NE(first, nullptr);
  EXPECT_NE(first->getCert().GetSubjectCommonName().find(" User"), std::string::npos);
  CK_INFO info{};
  // 0 is CKR_OK. manufacturerID is a fixed-width field padded with blanks and not null-terminated,
  // so an explicit length of nine is read.
  EXPECT_EQ(provider.getReaderInfo(&info), 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 9), "SoftHSM  ");

  // A reader built directly for an unknown name does not load, and GetInfo returns
  // CKR_FUNCTION_FAILED.
  CPKCS11Reader unknown("no-such-module", log_.logger());
  EXPECT_FALSE(unknown.IsLoaded());
  EXPECT_EQ(unknown.GetInfo(&info), CKR_FUNCTION_FAILED);
  EXPECT_TRUE(log_.Has("PKCS11: No module registered as 'no-such-module'."));
}

// name becomes the test suffix, and verdict is the log line the login must produce.
struct PinCase {
  const char* name;
  const char* pin;
  bool answers;
  bool signs;
  const char* verdict;
};

class Pkcs11PinTest : public Pkcs11ProviderTest, public ::testing::WithParamInterface<PinCase> {};

TEST_P(Pkcs11PinTest, LogsInWithThePinTheHostGives) {
  const PinCase& c = GetParam();
  PinCallback pin(c.pin, c.answers);
  auto identity = Identity(rsaLeaf_);
  ASSERT_NE(identity, nullptr);
  // Hash id 7 with padding 0 is the request the RSA table pairs with SHA-256 and PKCS #1 v1.5.
  const NVX::Bytes signature = identity->signData(data_.data(), static_cast<uint32_t>(data_.size()), 7, 0, &pin);
  EXPECT_EQ(signature.Len() != 0, c.signs) << log_.Dump();
  // Exactly one PIN request is made even when the login fails.
  EXPECT_EQ(pin.asked, 1);
  EXPECT_EQ(pin.lastKind, 2u);
  // 512 is the buffer capacity the provider passes in *size.
  EXPECT_EQ(pin.lastSize, 512u);
  EXPECT_EQ(pin.lastName, "SoftHSM");
  EXPECT_TRUE(log_.Has("PKCS11: Login to the token (Smart Card)..."));
  EXPECT_TRUE(log_.Has("PKCS11:   Request pin/password via callback to client."));
  EXPECT_TRUE(log_.Has(c.verdict)) << log_.Dump();
  // The PIN itself never reaches the log.
  if (*c.pin != '\0') {
    for (const std::string& line : log_.Messages()) EXPECT_EQ(line.find(c.pin), std::string::npos) << line;
  }
}

// 0xa0 is CKR_PIN_INCORRECT and 0x1 is CKR_CANCEL in PKCS #11.
INSTANTIATE_TEST_SUITE_P(
    Pins, Pkcs11PinTest,
    ::testing::Values(PinCase{"Right", SoftHsmToken::kPin, true, true, "PKCS11: Login to the token (Smart Card) successful."},
                      PinCase{"Wrong", "9999", true, false,
                              "PKCS11: Login to the token (Smart Card) failed. Returned error 0x000000a0."},
                      // An empty PIN is the host's cancel: C_Login is not called.
                      PinCase{"Empty", "", true, false,
                              "PKCS11: Login to the token (Smart Card) failed. Returned error 0x00000001."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pkcs11ProviderTest, ALoginLastsForTheSession) {
  PinCallback pin(SoftHsmToken::kPin);
  auto identity = Identity(rsaLeaf_);
  ASSERT_NE(identity, nullptr);
  // Both signatures succeed with a single PIN request; the second one logs "Already logged-in"
  // instead.
  for (int i = 0; i < 2; ++i) {
    EXPECT_NE(identity->signData(data_.data(), static_cast<uint32_t>(data_.size()), 7, 0, &pin).Len(), 0u);
  }
  EXPECT_EQ(pin.asked, 1);
  EXPECT_EQ(log_.Count("PKCS11:   Already logged-in."), 1u);
}

struct SignCase {
  const char* name;
  uint32_t hashId;
  uint32_t padding;
  const EVP_MD* (*md)();  // null: the data is the digest
  bool prehashed;         // hand the data's SHA-256 digest, not the data
};

class Pkcs11RsaSignTest : public Pkcs11ProviderTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(Pkcs11RsaSignTest, SignaturesVerifyWithOpenSsl) {
  const SignCase& c = GetParam();
  std::vector<unsigned char> input = data_;
  // Prehashed cases replace the input with its 32-byte SHA-256 digest, and md stays null, so
  // Verifies uses the input as the digest.
  if (c.prehashed) {
    unsigned int length = 0;
    input.assign(EVP_MAX_MD_SIZE, 0);
    EVP_Digest(data_.data(), data_.size(), input.data(), &length, EVP_sha256(), nullptr);
    input.resize(length);
  }
  const std::vector<unsigned char> signature = Sign(rsaLeaf_, input, c.hashId, c.padding);
  ASSERT_FALSE(signature.empty()) << log_.Dump();
  EXPECT_TRUE(log_.Has("PKCS11: Successfully signed data."));
  const EVP_MD* md = c.md != nullptr ? c.md() : nullptr;
  // The table marks PSS cases with padding 912; the salt length given is the digest size, e.g. 48
  // for SHA-384.
  if (c.padding == 912) {
    EXPECT_TRUE(log_.Has("PKCS11: RSA-PSS signature requested."));
    EXPECT_TRUE(Verifies(rsaLeaf_, md, input, signature, RSA_PKCS1_PSS_PADDING, EVP_MD_get_size(md)));
    // Not a PKCS #1 v1.5 signature.
    EXPECT_FALSE(Verifies(rsaLeaf_, md, input, signature));
  } else {
    EXPECT_TRUE(Verifies(rsaLeaf_, md, input, signature)) << log_.Dump();
  }
  // A signature over other data does not verify: the check can fail.
  std::vector<unsigned char> other = input;
  // Flips the low bit of the first byte; for Digest5 this alters the digest itself.
  other[0] ^= 1;
  // When md is null the padding is PKCS #1 v1.5, so the salt length of 0 is never used.
  EXPECT_FALSE(Verifies(rsaLeaf_, md, other, signature, c.padding == 912 ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING,
                        md != nullptr ? EVP_MD_get_size(md) : 0));
}

// Ids 7 and 12 both give signatures that verify with SHA-256; only ids 7, 8 and 9 are also tried
// with PSS.
INSTANTIATE_TEST_SUITE_P(
    HashIds, Pkcs11RsaSignTest,
    ::testing::Values(SignCase{"Digest5", 5, 0, nullptr, true}, SignCase{"Sha256", 7, 0, &EVP_sha256, false},
                      SignCase{"Sha256Id12", 12, 0, &EVP_sha256, false}, SignCase{"Sha384", 8, 0, &EVP_sha384, false},
                      SignCase{"Sha512", 9, 0, &EVP_sha512, false}, SignCase{"Sha1", 2, 0, &EVP_sha1, false},
                      SignCase{"PssSha256", 7, 912, &EVP_sha256, false},
                      SignCase{"PssSha384", 8, 912, &EVP_sha384, false},
                      SignCase{"PssSha512", 9, 912, &EVP_sha512, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pkcs11ProviderTest, DsaSignaturesComeAsBareRAndSForId4AndAsDerForId3) {
  const std::vector<unsigned char> raw = Sign(dsaLeaf_, data_, 4);
  // 40 bytes is r and s side by side, each 20 bytes long.
  ASSERT_EQ(raw.size(), 40u) << log_.Dump();
  EXPECT_TRUE(log_.Has("PKCS11: Found private key type 1."));
  // r and s back into DER for OpenSSL.
  DSA_SIG* sig = DSA_SIG_new();
  // BN_bin2bn reads each half as a big-endian unsigned number; DSA_SIG_set0 takes ownership of
  // both, and DSA_SIG_free releases them.
  DSA_SIG_set0(sig, BN_bin2bn(raw.data(), 20, nullptr), BN_bin2bn(raw.data() + 20, 20, nullptr));
  unsigned char* der = nullptr;
  // With der null, i2d_DSA_SIG allocates the output, which OPENSSL_free then releases.
  const int derLength = i2d_DSA_SIG(sig, &der);
  const std::vector<unsigned char> derSignature(der, der + derLength);
  OPENSSL_free(der);
  DSA_SIG_free(sig);
  // Both DSA forms are checked against a SHA-1 digest of the data.
  EXPECT_TRUE(Verifies(dsaLeaf_, EVP_sha1(), data_, derSignature));

  const std::vector<unsigned char> asDer = Sign(dsaLeaf_, data_, 3);
  EXPECT_TRUE(Verifies(dsaLeaf_, EVP_sha1(), data_, asDer)) << log_.Dump();
  // PSS has no DSA mechanism.
  EXPECT_TRUE(Sign(dsaLeaf_, data_, 3, 912).empty());
}

TEST_F(Pkcs11ProviderTest, EcKeysSignWithEcdsaAndGiveDer) {
  for (auto [hashId, md] : {std::pair{7u, EVP_sha256()}, std::pair{8u, EVP_sha384()}, std::pair{9u, EVP_sha512()}}) {
    // The log is cleared each round, so the "Unable to find" check sees only this signature.
    log_.Clear();
    const std::vector<unsigned char> signature = Sign(ecLeaf_, data_, hashId);
    ASSERT_FALSE(signature.empty()) << hashId << log_.Dump();
    // No RSA key has the certificate's CKA_ID: the EC key is searched (the
    // first time; the key found is kept for the session).
    EXPECT_EQ(log_.Has("PKCS11: Unable to find private key type 0.  Error 5."), hashId == 7) << log_.Dump();
    EXPECT_TRUE(log_.Has("PKCS11: Found private key type 3."));
    EXPECT_TRUE(Verifies(ecLeaf_, md, data_, signature)) << hashId;
  }
  // A PSS request on an EC key fails and logs a failed signature.
  EXPECT_TRUE(Sign(ecLeaf_, data_, 7, 912).empty());
  EXPECT_TRUE(log_.Has("PKCS11: Failed to sign data."));
}

TEST_F(Pkcs11ProviderTest, ASuccessfulMechanismMovesToTheFront) {
  // Makes sure provider_ is set, since this test reads it directly.
  Provider();
  ASSERT_FALSE(Sign(rsaLeaf_, data_, 7, 912).empty()) << log_.Dump();
  // After a PSS signature succeeds, CKM_SHA256_RSA_PKCS_PSS leads the order.
  EXPECT_EQ(provider_->MechanismOrder().front(), static_cast<CK_MECHANISM_TYPE>(CKM_SHA256_RSA_PKCS_PSS));
  // Now the PSS mechanism comes first and does not fit a PKCS #1 v1.5
  // request: it is skipped and the mechanism that signs takes its place.
  log_.Clear();
  const std::vector<unsigned char> signature = Sign(rsaLeaf_, data_, 7);
  ASSERT_FALSE(signature.empty());
  // 0x43 is the value of CKM_SHA256_RSA_PKCS_PSS.
  EXPECT_TRUE(log_.Has("PKCS11: Skipped mechanism 0x43.")) << log_.Dump();
  const CK_MECHANISM_TYPE front = provider_->MechanismOrder().front();
  // Either the raw or the SHA-256 PKCS #1 mechanism may take the front; the log prints it in
  // decimal, as std::to_string does.
  EXPECT_TRUE(front == CKM_RSA_PKCS || front == CKM_SHA256_RSA_PKCS) << front;
  EXPECT_TRUE(log_.Has("PKCS11: Signed data using mechanism " + std::to_string(front) + "."));
  EXPECT_TRUE(Verifies(rsaLeaf_, EVP_sha256(), data_, signature));
  // The order is kept: the next signature starts with that mechanism.
  log_.Clear();
  ASSERT_FALSE(Sign(rsaLeaf_, data_, 7).empty());
  std::string firstAttempt;
  for (const std::string& line : log_.Messages()) {
    // rfind with position 0 is a prefix test, and the loop stops at the first attempt logged.
    if (line.rfind("PKCS11: Attempting sign", 0) == 0) {
      firstAttempt = line;
      break;
    }
  }
  EXPECT_EQ(firstAttempt, "PKCS11: Attempting sign using mechanism " + std::to_string(front) + ".");
  EXPECT_FALSE(log_.Has("PKCS11: Skipped mechanism 0x43."));
}

TEST_F(Pkcs11ProviderTest, DecryptsForIds2And12Only) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(PublicKey(rsaLeaf_), nullptr);
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  const std::string secret = "session key material";
  // 512 bytes is only an upper bound for the ciphertext; EVP_PKEY_encrypt sets length to the real
  // size, 256 for an RSA 2048 key.
  size_t length = 512;
  std::vector<unsigned char> cipher(length);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, cipher.data(), &length, reinterpret_cast<const unsigned char*>(secret.data()),
                             secret.size()),
            1);
  EVP_PKEY_CTX_free(ctx);
  cipher.resize(length);

  PinCallback pin(SoftHsmToken::kPin);
  auto identity = Identity(rsaLeaf_);
  ASSERT_NE(identity, nullptr);
  // decryptData is reached through the PKCS #11 identity type.
  auto& token = dynamic_cast<PKCS11IdentityRef&>(*identity);
  for (uint32_t id : {2u, 12u}) {
    log_.Clear();
    const NVX::Bytes plain = token.decryptData(cipher.data(), static_cast<uint32_t>(cipher.size()), id, &pin);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.GetData()), plain.Len()), secret) << log_.Dump();
    EXPECT_TRUE(log_.Has("PKCS11: Decrypt data called using ID " + std::to_string(id) + "."));
    EXPECT_TRUE(log_.Has("PKCS11: Successfully decrypted data."));
  }
  log_.Clear();
  // Id 7, which signs with SHA-256, finds no decryption mechanism.
  EXPECT_EQ(token.decryptData(cipher.data(), static_cast<uint32_t>(cipher.size()), 7, &pin).Len(), 0u);
  EXPECT_TRUE(log_.Has("PKCS11: no mechanism available for decrypting."));
  EXPECT_TRUE(log_.Has("PKCS11: Failed to decrypt data."));
  // Bytes that are no ciphertext of this key do not decrypt.
  cipher[10] ^= 0x55;
  // Ciphertext with a changed byte yields an empty result instead of wrong plaintext.
  EXPECT_EQ(token.decryptData(cipher.data(), static_cast<uint32_t>(cipher.size()), 2, &pin).Len(), 0u);
}

TEST_F(Pkcs11ProviderTest, CancelDialogActsOnlyDuringABlockingLogin) {
  CPKCS11Provider& provider = Provider();
  // With no login in progress, CancelDialog enumerates no prompt dialogs.
  provider.CancelDialog();
  EXPECT_FALSE(log_.Has("PKCS11:   Enumerating any pin/password prompt dialogs."));

  // A host that does not answer lets the token prompt on its own; a cancel
  // during that login ends it with CKR_CANCEL.
  class CancellingCallback : public PinCallback {
   public:
    // A callback that never answers, so the provider lets the token prompt by itself.
    CancellingCallback() : PinCallback("", false) {}
    void LoginStarted(IPKIDlgCancel* cancel) override {
      PinCallback::LoginStarted(cancel);
      // The cancel is issued from inside LoginStarted, that is, while the login is running.
      cancel->CancelDialog();
    }
  } callback;
  auto identity = Identity(rsaLeaf_);
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->signData(data_.data(), static_cast<uint32_t>(data_.size()), 7, 0, &callback).Len(), 0u);
  // Started and ended are each counted once even though the login fails.
  EXPECT_EQ(callback.started, 1);
  EXPECT_EQ(callback.ended, 1);
  EXPECT_TRUE(log_.Has("PKCS11:   Error occured during client pin prompt. Allow token to prompt if necessary."));
  // The cancel comes at once, so both the timeout and the cancel take 0 seconds.
  EXPECT_TRUE(log_.Has("PKCS11:   Connection timed-out after 0 seconds in token (Smart Card) login."));
  EXPECT_TRUE(log_.Has("PKCS11:   Enumerating any pin/password prompt dialogs."));
  EXPECT_TRUE(log_.Has("PKCS11:   Time elapsed to cancel login 0 seconds."));
  EXPECT_TRUE(log_.Has("PKCS11: Login to the token (Smart Card) failed. Returned error 0x00000001."));
}

}  // namespace
}  // namespace pki::test
