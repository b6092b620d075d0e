// Signing with a private key held in OpenSSL, shared by the providers whose
// keys live in files (the own store and the system store's identity
// folder). The result has the form callers expect from every provider:
// RSA signatures big-endian as PKCS #1 defines them, ECDSA and DSA
// signatures DER-encoded, and for hash id 4 the bare r and s of a DSA
// signature.
#ifndef PKI_STORES_KEY_SIGNING_H
#define PKI_STORES_KEY_SIGNING_H

#include <cstddef>
#include <cstdint>

#include "nvx/bytes.h"
#include "pki/base/logger.h"
#include "pki/crypto/owned.h"

namespace pki::stores {

constexpr uint32_t kPaddingPss = 912;  // NID_rsassaPss

// The digest a hash id applies to the data: 1 MD5; 2, 3, 4, 13 SHA-1; 7, 12
// SHA-256; 8 SHA-384; 9 SHA-512; 11 SHA-224. Null for any other id.
const EVP_MD* DigestOfHashId(uint32_t hashId);

// What is signed: `data` hashed with `digest`, or, when `prehashed`, `data`
// itself as a finished digest. A non-null `digest` is also the algorithm the
// signature names (the DigestInfo of an RSA signature); a prehashed input
// without one is signed as it is. padding 912 selects RSASSA-PSS with the
// salt as long as the digest, anything else PKCS #1 v1.5 (RSA keys only).
struct SignInput {
  const unsigned char* data = nullptr;
  size_t length = 0;
  const EVP_MD* digest = nullptr;
  bool prehashed = false;
  uint32_t hashId = 0;
  uint32_t padding = 0;
};

// Signs `input` with `key`. Every failure logs OpenSSL's reason (when there
// is one) as "<area><reason>" and raises ProviderException 11.
NVX::Bytes SignWithKey(const Logger* logger, const char* area, EVP_PKEY* key, const SignInput& input);

}  // namespace pki::stores

#endif
