// Token signing through the library beside signing straight on the module:
//   - signData of a SoftHSM2 identity after login (the token provider picks
//     the mechanism, hashes and wraps as needed, signs) for RSA 2048 and
//     EC P-256;
//   - the floor: C_SignInit and C_Sign on the same module and key, in a
//     session of its own, with CKM_SHA256_RSA_PKCS for RSA and CKM_ECDSA over
//     an OpenSSL SHA-256 digest for EC.
// Compare the pairs within one run; absolute times mean little.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "pki/stores/pkcs11_provider.h"
#include "tests/pkcs11/softhsm_token.h"

namespace {

using pki::stores::CPKCS11Provider;
using pki_test::CertSpec;
using pki_test::TestCert;

constexpr uint32_t kHashSha256 = 7;

class PinAnswer : public IPKIPasswordCallback {
 public:
  void LoginStarted(IPKIDlgCancel*) override {}
  void LoginEnded() override {}
  uint32_t GetPassword(uint32_t, const char*, char* buffer, uint32_t* size) override {
    std::strcpy(buffer, pki::test::SoftHsmToken::kPin);
    *size = static_cast<uint32_t>(std::strlen(buffer));
    return 1;
  }
};

// One token with an RSA 2048 and an EC P-256 identity, its provider logged
// in, and a session of the bench's own with the two keys found.
struct Bench {
  Bench() {
    pki_test::PkiBuilder builder;
    const TestCert root = builder.Root(CertSpec::Ca("/O=Bench/CN=Root"));
    CertSpec rsa = CertSpec::Leaf("/O=Bench/CN=RSA");
    rsa.keyType = pki_test::KeyType::kRsa2048;
    CertSpec ec = CertSpec::Leaf("/O=Bench/CN=EC");
    ec.keyType = pki_test::KeyType::kEcP256;
    token = std::make_unique<pki::test::SoftHsmToken>();
    token->AddIdentity(builder.Issue(root, rsa), "01", "rsa");
    token->AddIdentity(builder.Issue(root, ec), "02", "ec");
    auto reader = std::make_shared<CPKCS11Reader>(pki::test::kSoftHsmModule, nullptr);
    provider = CPKCS11Provider::Create(reader, token->Slot(), 0, {}, nullptr);
    std::unique_ptr<IdentityRef> current(provider->nextIdentity(nullptr));
    while (current) {
      const std::string name = current->getCert().GetSubjectCommonName();
      std::unique_ptr<IdentityRef> next(provider->nextIdentity(current.get()));
      (name == "RSA" ? rsaIdentity : ecIdentity) = std::move(current);
      current = std::move(next);
    }
    if (!rsaIdentity || !ecIdentity) throw std::runtime_error("token identities missing");
    // Logs in; the login lasts for the session.
    if (rsaIdentity->signData(data.data(), static_cast<uint32_t>(data.size()), kHashSha256, 0, &pin).Len() == 0) {
      throw std::runtime_error("token login failed");
    }
    f = reader->Functions();
    if (f->C_OpenSession(token->Slot(), CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
      throw std::runtime_error("no session");
    }
    rsaKey = FindKey(0x01, CKK_RSA);
    ecKey = FindKey(0x02, CKK_EC);
  }
  ~Bench() {
    f->C_CloseSession(session);
    rsaIdentity.reset();
    ecIdentity.reset();
    provider.reset();
  }

  CK_OBJECT_HANDLE FindKey(unsigned char id, CK_KEY_TYPE type) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)},
                             {CKA_ID, &id, 1},
                             {CKA_KEY_TYPE, &type, sizeof(type)}};
    CK_OBJECT_HANDLE key = 0;
    CK_ULONG found = 0;
    f->C_FindObjectsInit(session, search, 3);
    f->C_FindObjects(session, &key, 1, &found);
    f->C_FindObjectsFinal(session);
    if (found != 1) throw std::runtime_error("key not found");
    return key;
  }

  std::unique_ptr<pki::test::SoftHsmToken> token;
  std::shared_ptr<CPKCS11Provider> provider;
  std::unique_ptr<IdentityRef> rsaIdentity, ecIdentity;
  PinAnswer pin;
  CK_FUNCTION_LIST* f = nullptr;
  CK_SESSION_HANDLE session = 0;
  CK_OBJECT_HANDLE rsaKey = 0, ecKey = 0;
  std::vector<unsigned char> data = std::vector<unsigned char>(256, 0x5a);
};

Bench& Shared() {
  static Bench bench;
  return bench;
}

void BM_SignData_Rsa2048(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    NVX::Bytes signature =
        b.rsaIdentity->signData(b.data.data(), static_cast<uint32_t>(b.data.size()), kHashSha256, 0, &b.pin);
    if (signature.Len() == 0) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signature);
  }
}

void BM_CSign_Rsa2048(benchmark::State& state) {
  Bench& b = Shared();
  CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
  std::vector<unsigned char> signature(256);
  for (auto _ : state) {
    CK_ULONG size = signature.size();
    if (b.f->C_SignInit(b.session, &mechanism, b.rsaKey) != CKR_OK ||
        b.f->C_Sign(b.session, b.data.data(), b.data.size(), signature.data(), &size) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
    }
    benchmark::DoNotOptimize(signature);
  }
}

void BM_SignData_EcP256(benchmark::State& state) {
  Bench& b = Shared();
  for (auto _ : state) {
    NVX::Bytes signature =
        b.ecIdentity->signData(b.data.data(), static_cast<uint32_t>(b.data.size()), kHashSha256, 0, &b.pin);
    if (signature.Len() == 0) state.SkipWithError("signing failed");
    benchmark::DoNotOptimize(signature);
  }
}

void BM_CSign_EcP256(benchmark::State& state) {
  Bench& b = Shared();
  CK_MECHANISM mechanism{CKM_ECDSA, nullptr, 0};
  std::vector<unsigned char> signature(64);
  for (auto _ : state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(b.data.data(), b.data.size(), digest, &length, EVP_sha256(), nullptr);
    CK_ULONG size = signature.size();
    if (b.f->C_SignInit(b.session, &mechanism, b.ecKey) != CKR_OK ||
        b.f->C_Sign(b.session, digest, length, signature.data(), &size) != CKR_OK) {
      state.SkipWithError("C_Sign failed");
    }
    benchmark::DoNotOptimize(signature);
  }
}

BENCHMARK(BM_SignData_Rsa2048);
BENCHMARK(BM_CSign_Rsa2048);
BENCHMARK(BM_SignData_EcP256);
BENCHMARK(BM_CSign_EcP256);

}  // namespace

BENCHMARK_MAIN();
