#include "pki/files/pkcs12_limits.h"

#include <limits>

#include "pki/crypto/owned.h"

namespace pki::files {

namespace {

constexpr uint64_t kUnreadable = std::numeric_limits<uint64_t>::max();

// One work factor as the file states it.
struct Work {
  const char* measure;  // "iteration count" or "scrypt cost"
  uint64_t amount;      // kUnreadable for a count that is negative or too large
};

// A count of the file. Absent counts do not reach here: DER decoding has
// already refused a structure that lacks a required one.
uint64_t CountOf(const ASN1_INTEGER* number) {
  int64_t value = 0;
  if (number == nullptr || Crypto()->ASN1_INTEGER_get_int64(&value, number) != 1 || value < 0) return kUnreadable;
  return static_cast<uint64_t>(value);
}

uint64_t Product(uint64_t a, uint64_t b) {
  if (a == kUnreadable || b == kUnreadable) return kUnreadable;
  if (a != 0 && b > kUnreadable / a) return kUnreadable;
  return a * b;
}

// The DER of an AlgorithmIdentifier's parameters when they are a SEQUENCE.
bool SequenceOf(const X509_ALGOR* algorithm, const unsigned char** der, long* length) {
  if (algorithm == nullptr || algorithm->parameter == nullptr || algorithm->parameter->type != V_ASN1_SEQUENCE ||
      algorithm->parameter->value.sequence == nullptr) {
    return false;
  }
  *der = algorithm->parameter->value.sequence->data;
  *length = algorithm->parameter->value.sequence->length;
  return true;
}

int NidOf(const X509_ALGOR* algorithm) {
  return algorithm == nullptr ? NID_undef : Crypto()->OBJ_obj2nid(algorithm->algorithm);
}

// The work of the key-derivation function of PBES2 (or PBMAC1) parameters.
// Parameters that do not decode give none: OpenSSL cannot use them either.
std::optional<Work> KdfWork(const X509_ALGOR* kdf) {
  ICryptoApi* api = Crypto();
  const unsigned char* der = nullptr;
  long length = 0;
  if (!SequenceOf(kdf, &der, &length)) return std::nullopt;
  switch (NidOf(kdf)) {
    case NID_id_pbkdf2: {
      PBKDF2PARAMPtr params(api->d2i_PBKDF2PARAM(nullptr, &der, length));
      if (!params) return std::nullopt;
      return Work{"iteration count", CountOf(params->iter)};
    }
    case NID_id_scrypt: {
      // Time grows with N * r * p; memory is bounded by OpenSSL itself.
      SCRYPT_PARAMSPtr params(api->d2i_SCRYPT_PARAMS(nullptr, &der, length));
      if (!params) return std::nullopt;
      return Work{"scrypt cost",
                  Product(Product(CountOf(params->costParameter), CountOf(params->blockSize)),
                          CountOf(params->parallelizationParameter))};
    }
    default:
      return std::nullopt;
  }
}

// The key-derivation work of a password-based algorithm: PBES2 through its
// key-derivation function, PKCS#5 v1.5 and PKCS#12 PBE through their
// iteration count. Other algorithms derive no key from a password.
std::optional<Work> AlgorithmWork(const X509_ALGOR* algorithm) {
  ICryptoApi* api = Crypto();
  const unsigned char* der = nullptr;
  long length = 0;
  if (!SequenceOf(algorithm, &der, &length)) return std::nullopt;
  switch (NidOf(algorithm)) {
    case NID_pbes2:
#ifdef NID_pbmac1
    case NID_pbmac1:  // PBMAC1-params has the shape of PBES2-params
#endif
    {
      PBE2PARAMPtr params(api->d2i_PBE2PARAM(nullptr, &der, length));
      if (!params) return std::nullopt;
      return KdfWork(params->keyfunc);
    }
    case NID_pbeWithMD2AndDES_CBC:
    case NID_pbeWithMD5AndDES_CBC:
    case NID_pbeWithMD2AndRC2_CBC:
    case NID_pbeWithMD5AndRC2_CBC:
    case NID_pbeWithSHA1AndDES_CBC:
    case NID_pbeWithSHA1AndRC2_CBC:
    case NID_pbe_WithSHA1And128BitRC4:
    case NID_pbe_WithSHA1And40BitRC4:
    case NID_pbe_WithSHA1And3_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And2_Key_TripleDES_CBC:
    case NID_pbe_WithSHA1And128BitRC2_CBC:
    case NID_pbe_WithSHA1And40BitRC2_CBC: {
      PBEPARAMPtr params(api->d2i_PBEPARAM(nullptr, &der, length));
      if (!params) return std::nullopt;
      return Work{"iteration count", CountOf(params->iter)};
    }
    default:
      return std::nullopt;
  }
}

std::optional<std::string> Excess(const char* what, const std::optional<Work>& work) {
  if (!work || work->amount <= kMaxPkcs12Iterations) return std::nullopt;
  const std::string amount = work->amount == kUnreadable ? "out of range" : std::to_string(work->amount);
  return std::string(what) + " " + work->measure + " " + amount + " exceeds the limit of " +
         std::to_string(kMaxPkcs12Iterations);
}

}  // namespace

std::optional<std::string> FindExcessiveWork(const PKCS12* p12) {
  ICryptoApi* api = Crypto();
  if (p12 == nullptr) return std::nullopt;

  const X509_ALGOR* macAlgorithm = nullptr;
  const ASN1_INTEGER* macIterations = nullptr;
  api->PKCS12_get0_mac(nullptr, &macAlgorithm, nullptr, &macIterations, p12);
  // Without the iterations field the count is 1.
  if (macIterations != nullptr) {
    if (auto excess = Excess("MAC", Work{"iteration count", CountOf(macIterations)})) return excess;
  }
  if (auto excess = Excess("MAC", AlgorithmWork(macAlgorithm))) return excess;

  // Unpacking the safes decrypts nothing; a file whose safes do not unpack
  // is refused later by the reader itself.
  PKCS7StackPtr safes(api->PKCS12_unpack_authsafes(p12));
  for (int i = 0; i < api->stack_PKCS7_num(safes.get()); ++i) {
    const PKCS7* safe = api->stack_PKCS7_value(safes.get(), i);
    if (api->GetPkcs7TypeNid(safe) != NID_pkcs7_encrypted || safe->d.encrypted == nullptr ||
        safe->d.encrypted->enc_data == nullptr) {
      continue;
    }
    if (auto excess = Excess("safe encryption", AlgorithmWork(safe->d.encrypted->enc_data->algorithm))) {
      return excess;
    }
  }
  return std::nullopt;
}

std::optional<std::string> FindExcessiveWork(const X509_SIG* shroudedKey) {
  if (shroudedKey == nullptr) return std::nullopt;
  const X509_ALGOR* algorithm = nullptr;
  Crypto()->X509_SIG_get0(shroudedKey, &algorithm, nullptr);
  return Excess("shrouded key", AlgorithmWork(algorithm));
}

}  // namespace pki::files
