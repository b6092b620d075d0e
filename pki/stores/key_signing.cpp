/*
 * Signs data with an OpenSSL key. DigestOfHashId maps a hash id to a digest. SignWithKey hashes
 * the input unless it is prehashed, sets up a signing context with the digest and, for RSA, the
 * padding, then signs into a buffer of the key's maximum size. For id 4 it converts the DER
 * signature through DsaSigDerToRaw. Every failure in the crypto calls goes through SigningFailed,
 * which logs the last OpenSSL reason behind the caller's area prefix and raises 11.
 */
#include "pki/stores/key_signing.h"

#include <vector>

#include "pki/providers.h"

namespace pki::stores {

namespace {

// Logs OpenSSL's reason for the last queued error (when there is one) and
// raises 11.
[[noreturn]] void SigningFailed(const Logger* logger, const char* area) {
  ICryptoApi* c = Crypto();
  // The most recent queued error is the one reported; the queue is cleared afterwards either way.
  const unsigned long error = c->ERR_peek_last_error();
  if (error != 0 && logger != nullptr) {
    const char* reason = c->ERR_reason_error_string(error);
    logger->Log("%s%s", area, reason != nullptr ? reason : "");
  }
  c->ERR_clear_error();
  throw ProviderException(11);
}

}  // namespace

// Ids with no mapping, such as 5 and 6, give null, which callers treat as prehashed input or error
// 21.
const EVP_MD* DigestOfHashId(uint32_t hashId) {
  ICryptoApi* c = Crypto();
  switch (hashId) {
    case 1: return c->EVP_md5();
    case 2: case 3: case 4: case 13: return c->EVP_sha1();
    case 7: case 12: return c->EVP_sha256();
    case 8: return c->EVP_sha384();
    case 9: return c->EVP_sha512();
    case 11: return c->EVP_sha224();
    default: return nullptr;
  }
}

NVX::Bytes SignWithKey(const Logger* logger, const char* area, EVP_PKEY* key, const SignInput& in) {
  ICryptoApi* c = Crypto();
  if (key == nullptr || (in.data == nullptr && in.length != 0)) throw ProviderException(11);
  const int keyType = c->EVP_PKEY_get_base_id(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  const unsigned char* input = in.data;
  size_t inputLength = in.length;
  if (!in.prehashed) {
    if (in.digest == nullptr) throw ProviderException(21);
    unsigned int digestLength = 0;
    // The digest goes into a stack buffer of EVP_MAX_MD_SIZE bytes, which then stands in for the
    // input.
    if (c->EVP_Digest(in.data, in.length, digest, &digestLength, in.digest) != 1) SigningFailed(logger, area);
    input = digest;
    inputLength = digestLength;
  }

  EVP_PKEY_CTXPtr ctx(c->EVP_PKEY_CTX_new(key));
  if (ctx == nullptr || c->EVP_PKEY_sign_init(ctx.get()) <= 0) SigningFailed(logger, area);
  // The signature digest is set only when one was chosen; prehashed input with no digest is signed
  // as given.
  if (in.digest != nullptr && c->EVP_PKEY_CTX_set_signature_md(ctx.get(), in.digest) <= 0) SigningFailed(logger, area);
  if (keyType == EVP_PKEY_RSA) {
    if (in.padding == kPaddingPss) {
      // The salt is as long as the signed input: a SHA-256 digest gives a 32-byte salt.
      const int saltLength = static_cast<int>(inputLength);
      if (c->EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) <= 0 ||
          c->EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), saltLength) <= 0) {
        SigningFailed(logger, area);
      }
    } else if (c->EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
      SigningFailed(logger, area);
    }
  }

  const int maximum = c->EVP_PKEY_get_size(key);
  if (maximum <= 0) SigningFailed(logger, area);
  std::vector<unsigned char> signature(static_cast<size_t>(maximum));
  // Updated by the signing call to the real length, which can be below the maximum, so only that
  // many bytes are returned.
  unsigned long signatureLength = signature.size();
  if (c->EVP_PKEY_sign(ctx.get(), signature.data(), &signatureLength, input, inputLength) <= 0) {
    SigningFailed(logger, area);
  }
  if (signatureLength == 0) SigningFailed(logger, area);

  // Id 4 turns the DER signature into raw form. CryptoBuffer releases the raw buffer when the
  // function returns.
  if (in.hashId == 4) {
    unsigned char* raw = nullptr;
    uint32_t rawLength = 0;
    if (c->DsaSigDerToRaw(signature.data(), static_cast<uint32_t>(signatureLength), &raw, &rawLength) != 1) {
      // Freed here because the conversion may have allocated it before failing.
      c->CRYPTO_free(raw);
      SigningFailed(logger, area);
    }
    CryptoBuffer<unsigned char> owned(raw);
    return NVX::Bytes(rawLength, raw);
  }
  return NVX::Bytes(static_cast<uint32_t>(signatureLength), signature.data());
}

}  // namespace pki::stores
