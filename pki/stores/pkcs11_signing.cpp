// Signing and decryption with a token's private keys.
#include <algorithm>
#include <cstring>

#include "pki/crypto/facade.h"
#include "pki/crypto/owned.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/key_signing.h"
#include "pki/stores/pkcs11_provider.h"

namespace pki::stores {

namespace {


// Ids 3, 4 and 6 make FindPrivateKey look for a DSA key first; every other id looks for an RSA key
// first, and both then fall back to EC.
bool IsDsaHashId(uint32_t hashId) { return hashId == 3 || hashId == 4 || hashId == 6; }

// Mechanisms that hash the data themselves.
bool HashesItself(CK_MECHANISM_TYPE m) {
  // SignWith uses this twice: to skip its own digest step, and to choose the multi-part
  // C_SignUpdate path over a single C_Sign call.
  switch (m) {
    case CKM_MD5_RSA_PKCS: case CKM_SHA1_RSA_PKCS: case CKM_DSA_SHA1:
    case CKM_SHA224_RSA_PKCS: case CKM_SHA256_RSA_PKCS: case CKM_SHA384_RSA_PKCS: case CKM_SHA512_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS_PSS: case CKM_SHA384_RSA_PKCS_PSS: case CKM_SHA512_RSA_PKCS_PSS:
    case CKM_ECDSA_SHA1: case CKM_ECDSA_SHA224: case CKM_ECDSA_SHA256: case CKM_ECDSA_SHA384:
    case CKM_ECDSA_SHA512:
      return true;
    default: return false;
  }
}

// Only CKM_ECDSA_SHA1 consults this set, so an EC key signs any of ids 2, 3, 4 and 13 with that
// mechanism.
bool IsSha1Id(uint32_t hashId) { return hashId == 2 || hashId == 3 || hashId == 4 || hashId == 13; }

// Whether `m` can make the signature asked for with a key of `keyType`.
bool Fits(CK_KEY_TYPE keyType, CK_MECHANISM_TYPE m, uint32_t hashId, uint32_t padding) {
  // PSS never fits an EC key. Raw CKM_ECDSA accepts ids 5 and 6, which SignWith passes on
  // unhashed, and any id DigestOfHashId knows, because SignWith digests first. For example, id 8
  // fits CKM_ECDSA or CKM_ECDSA_SHA384.
  if (keyType == CKK_EC) {
    if (padding == kPaddingPss) return false;
    switch (m) {
      case CKM_ECDSA: return hashId == 5 || hashId == 6 || DigestOfHashId(hashId) != nullptr;
      case CKM_ECDSA_SHA1: return IsSha1Id(hashId);
      case CKM_ECDSA_SHA224: return hashId == 11;
      case CKM_ECDSA_SHA256: return hashId == 7 || hashId == 12;
      case CKM_ECDSA_SHA384: return hashId == 8;
      case CKM_ECDSA_SHA512: return hashId == 9;
      default: return false;
    }
  }
  // PSS fits only an RSA key with a mechanism that hashes itself, and the hash must agree. For
  // example, id 8 fits CKM_SHA384_RSA_PKCS_PSS and nothing else; raw CKM_RSA_PKCS_PSS is never
  // chosen.
  if (padding == kPaddingPss) {
    return keyType == CKK_RSA && ((m == CKM_SHA256_RSA_PKCS_PSS && (hashId == 7 || hashId == 12)) ||
                                  (m == CKM_SHA384_RSA_PKCS_PSS && hashId == 8) ||
                                  (m == CKM_SHA512_RSA_PKCS_PSS && hashId == 9));
  }
  // With a DSA key, id 6 allows only raw CKM_DSA, and ids 3 and 4 allow raw CKM_DSA or
  // CKM_DSA_SHA1. Any other id fits no mechanism.
  if (keyType == CKK_DSA) {
    if (hashId == 6) return m == CKM_DSA;
    return (hashId == 3 || hashId == 4) && (m == CKM_DSA || m == CKM_DSA_SHA1);
  }
  // For RSA PKCS #1 v1.5, raw CKM_RSA_PKCS fits every id. The matching hashing mechanism is the
  // alternative; for example, id 11 fits CKM_SHA224_RSA_PKCS or CKM_RSA_PKCS.
  switch (hashId) {
    case 1: return m == CKM_RSA_PKCS || m == CKM_MD5_RSA_PKCS;
    case 5: return m == CKM_RSA_PKCS;
    case 7: case 12: return m == CKM_SHA256_RSA_PKCS || m == CKM_RSA_PKCS;
    case 8: return m == CKM_SHA384_RSA_PKCS || m == CKM_RSA_PKCS;
    case 9: return m == CKM_SHA512_RSA_PKCS || m == CKM_RSA_PKCS;
    case 11: return m == CKM_SHA224_RSA_PKCS || m == CKM_RSA_PKCS;
    case 2: case 13: return m == CKM_SHA1_RSA_PKCS || m == CKM_RSA_PKCS;
    default: return m == CKM_RSA_PKCS;
  }
}

// Gives the algorithm OID that goes into the DigestInfo for raw RSA signing. NID_undef makes
// SignWith fail with CKR_ARGUMENTS_BAD, so ids 3 and 6 can't use raw CKM_RSA_PKCS even though Fits
// admits them.
int DigestInfoNid(uint32_t hashId) {
  switch (hashId) {
    case 1: return NID_md5;
    case 2: case 13: return NID_sha1;
    case 7: case 12: return NID_sha256;
    case 8: return NID_sha384;
    case 9: return NID_sha512;
    case 11: return NID_sha224;
    default: return NID_undef;
  }
}

// DER DigestInfo {algorithm with NULL parameters, digest}.
bool WrapDigestInfo(int nid, const std::vector<unsigned char>& digest, std::vector<unsigned char>* out) {
  // The DER of an X509_SIG is exactly a DigestInfo. X509_SIG_getm hands out pointers into `sig`,
  // so the OID and digest set below are owned and freed by `sig`.
  ICryptoApi* c = Crypto();
  X509_SIGPtr sig(c->X509_SIG_new());
  if (sig == nullptr) return false;
  X509_ALGOR* algorithm = nullptr;
  ASN1_OCTET_STRING* value = nullptr;
  c->X509_SIG_getm(sig.get(), &algorithm, &value);
  if (algorithm == nullptr || value == nullptr ||
      c->X509_ALGOR_set0(algorithm, c->OBJ_nid2obj(nid), V_ASN1_NULL, nullptr) != 1 ||
      c->ASN1_OCTET_STRING_set(value, digest.data(), static_cast<int>(digest.size())) != 1) {
    return false;
  }
  // Two-pass encoding: the first call only measures, the second writes and advances `cursor`.
  // Success requires both calls to agree on the byte count.
  const int size = c->i2d_X509_SIG(sig.get(), nullptr);
  if (size <= 0) return false;
  out->assign(static_cast<size_t>(size), 0);
  unsigned char* cursor = out->data();
  return c->i2d_X509_SIG(sig.get(), &cursor) == size;
}

// The token's r||s (two halves of equal length) as a DER signature.
bool RawToDer(const std::vector<unsigned char>& raw, std::vector<unsigned char>* der) {
  // The token returns r and s as equal halves. For example, 64 bytes give a 32-byte r and a
  // 32-byte s; an odd or empty length cannot be split and is rejected.
  if (raw.empty() || raw.size() % 2 != 0) return false;
  ICryptoApi* c = Crypto();
  const int half = static_cast<int>(raw.size() / 2);
  BIGNUMPtr r(c->BN_bin2bn(raw.data(), half, nullptr));
  BIGNUMPtr s(c->BN_bin2bn(raw.data() + half, half, nullptr));
  ECDSA_SIGPtr sig(c->ECDSA_SIG_new());
  if (r == nullptr || s == nullptr || sig == nullptr || c->ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return false;
  }
  // Once ECDSA_SIG_set0 succeeds, `sig` owns r and s. Releasing them here stops the BIGNUM holders
  // from freeing them a second time. On the failure path above they still own them and free them.
  r.release();
  s.release();
  const int size = c->i2d_ECDSA_SIG(sig.get(), nullptr);
  if (size <= 0) return false;
  der->assign(static_cast<size_t>(size), 0);
  unsigned char* cursor = der->data();
  return c->i2d_ECDSA_SIG(sig.get(), &cursor) == size;
}

// DSA signature as the bare 20-byte r and s; false when either is longer.
bool DerToDsaRaw(const std::vector<unsigned char>& der, std::vector<unsigned char>* raw) {
  ICryptoApi* c = Crypto();
  unsigned char* bytes = nullptr;
  uint32_t length = 0;
  // The conversion allocates `bytes`, and every path frees it with CRYPTO_free after the copy.
  if (c->DsaSigDerToRaw(der.data(), static_cast<uint32_t>(der.size()), &bytes, &length) != 1) {
    c->CRYPTO_free(bytes);
    return false;
  }
  raw->assign(bytes, bytes + length);
  c->CRYPTO_free(bytes);
  return true;
}

// The PSS hash and the MGF1 hash always agree. Id 8 gives SHA-384, id 9 gives SHA-512, and every
// other id, including 7 and 12 (the only others Fits lets through for PSS), gives SHA-256.
CK_MECHANISM_TYPE PssHash(uint32_t hashId, CK_RSA_PKCS_MGF_TYPE* mgf) {
  switch (hashId) {
    case 8: *mgf = CKG_MGF1_SHA384; return CKM_SHA384;
    case 9: *mgf = CKG_MGF1_SHA512; return CKM_SHA512;
    default: *mgf = CKG_MGF1_SHA256; return CKM_SHA256;
  }
}

}  // namespace

CK_RV CPKCS11Provider::FindPrivateKey(const TokenObject& object, uint32_t hashId, CK_OBJECT_HANDLE* key,
                                      CK_KEY_TYPE* type) {
  // RSA or DSA by the hash id; tokens whose keys are EC (PIV cards, most
  // newer tokens) are searched for an EC key after that.
  const CK_KEY_TYPE wanted = IsDsaHashId(hashId) ? CKK_DSA : CKK_RSA;
  // Handles stay valid for the session; a search per signature costs more
  // than the signature on some tokens.
  const auto cached = std::find_if(keyCache_.begin(), keyCache_.end(), [&](const CachedKey& k) {
    // Entries are keyed by the wanted type and CKA_ID, so one object asked for as RSA and as DSA
    // keeps two entries. Each entry records the type actually found, which may be EC.
    return k.wanted == wanted && k.id == object.id;
  });
  if (cached != keyCache_.end()) {
    if (logger_ != nullptr) logger_->Log("PKCS11: Found private key type %lu.", cached->type);
    *key = cached->handle;
    *type = cached->type;
    return CKR_OK;
  }
  CK_RV rv = CKR_GENERAL_ERROR;
  // Two searches: the wanted type first, then EC. The first single match is cached and returned.
  for (CK_KEY_TYPE candidate : {wanted, static_cast<CK_KEY_TYPE>(CKK_EC)}) {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = candidate;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof(keyClass)},
                             {CKA_ID, const_cast<unsigned char*>(object.id.data()), object.id.size()},
                             {CKA_KEY_TYPE, &keyType, sizeof(keyType)}};
    CK_ULONG found = 0;
    // At most one handle is requested. C_FindObjectsFinal follows every successful Init, so the
    // session is free for the next search or a signing operation.
    rv = functions_->C_FindObjectsInit(session_, search, 3);
    if (rv == CKR_OK) {
      rv = functions_->C_FindObjects(session_, key, 1, &found);
      functions_->C_FindObjectsFinal(session_);
    }
    if (rv == CKR_OK && found == 1) {
      if (logger_ != nullptr) logger_->Log("PKCS11: Found private key type %lu.", candidate);
      *type = candidate;
      keyCache_.push_back({object.id, wanted, *key, candidate});
      return CKR_OK;
    }
    // PKCS#11 reports zero matches as CKR_OK. Turning that into an error makes the loop try EC and
    // makes the final return an error.
    if (rv == CKR_OK) rv = CKR_GENERAL_ERROR;
    if (logger_ != nullptr) logger_->Log("PKCS11: Unable to find private key type %lu.  Error %lu.", candidate, rv);
  }
  // This is the result of the EC search, the last one tried.
  return rv;
}

// Steps a to e turn the caller's data into what `type` expects, sign it with `key`, and convert
// DSA or EC output to the caller's format.
CK_RV CPKCS11Provider::SignWith(CK_OBJECT_HANDLE key, CK_KEY_TYPE keyType, CK_MECHANISM_TYPE type,
                                const unsigned char* data, uint32_t length, uint32_t hashId, uint32_t padding,
                                std::vector<unsigned char>* signature) {
  ICryptoApi* c = Crypto();
  std::vector<unsigned char> input(data, data + length);
  // a. Digest, unless the caller or the mechanism does it.
  if (hashId != 5 && hashId != 6 && !HashesItself(type)) {
    // Only raw mechanisms get here. For example, id 7 with CKM_RSA_PKCS hashes the data here and
    // wraps it in step b; with CKM_SHA256_RSA_PKCS the data goes to the token unhashed.
    const EVP_MD* md = DigestOfHashId(hashId);
    if (md == nullptr) {
      if (logger_ != nullptr) logger_->Log("PKCS11: Invalid ID for hash %lu.", static_cast<unsigned long>(hashId));
      return CKR_ARGUMENTS_BAD;
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    const int evpType = c->EVP_MD_get_type(md);
    if (c->EVP_Digest(data, length, digest, &digestLength, md) != 1) {
      const unsigned long error = c->ERR_get_error();
      c->ERR_clear_error();
      if (logger_ != nullptr) {
        logger_->Log("PKCS11: Unable to hash with evp type %lu.  Error %lu.", static_cast<unsigned long>(evpType), error);
      }
      return CKR_FUNCTION_FAILED;
    }
    if (logger_ != nullptr) logger_->Log("PKCS11: Hashed with evp type %lu.", static_cast<unsigned long>(evpType));
    input.assign(digest, digest + digestLength);
  } else if (logger_ != nullptr) {
    logger_->Log("PKCS11: Hashing skipped.");
  }
  // b. DigestInfo: only raw PKCS #1 signing of a digest needs it.
  if (type == CKM_RSA_PKCS && hashId != 4 && hashId != 5 && hashId != 6) {
    // Raw RSA with ids 4, 5 or 6 signs the input as given. For any other id the digest is wrapped;
    // for example, id 9 becomes a SHA-512 DigestInfo.
    const int nid = DigestInfoNid(hashId);
    if (nid == NID_undef) {
      if (logger_ != nullptr) logger_->Log("PKCS11: Invalid ID for DER encode %lu.", static_cast<unsigned long>(hashId));
      return CKR_ARGUMENTS_BAD;
    }
    std::vector<unsigned char> wrapped;
    if (!WrapDigestInfo(nid, input, &wrapped)) {
      const unsigned long error = c->ERR_get_error();
      c->ERR_clear_error();
      if (logger_ != nullptr) {
        logger_->Log("PKCS11: Unable to DER encoded with NID equal to %lu.  Error %lu.", static_cast<unsigned long>(nid),
                     error);
      }
      return CKR_FUNCTION_FAILED;
    }
    if (logger_ != nullptr) logger_->Log("PKCS11: DER encoded with NID equal to %lu.", static_cast<unsigned long>(nid));
    input.swap(wrapped);
  } else if (logger_ != nullptr) {
    logger_->Log("PKCS11: DER encoding skipped.");
  }
  // c. PSS parameters: the salt as long as the digest.
  CK_RSA_PKCS_PSS_PARAMS pss{};
  CK_MECHANISM mechanism{type, nullptr, 0};
  if (padding == kPaddingPss) {
    pss.hashAlg = PssHash(hashId, &pss.mgf);
    // The salt length equals the digest size, e.g. 48 bytes for a 48-byte digest. `pss` lives
    // until the signing calls below have returned, which `pParameter` requires.
    pss.sLen = static_cast<CK_ULONG>(c->EVP_MD_get_size(DigestOfHashId(hashId)));
    mechanism.pParameter = &pss;
    mechanism.ulParameterLen = sizeof(pss);
  }
  // d. Multi-part first, then in one part. Mechanisms that do not hash
  // sign in one part only, so they go there at once.
  auto* bytes = input.data();
  const CK_ULONG inputLength = input.size();
  CK_ULONG size = 0;
  CK_RV rv = CKR_FUNCTION_NOT_SUPPORTED;
  // Multi-part order: init, one update with all of the input, a length query with a null buffer,
  // then the real C_SignFinal.
  if (HashesItself(type)) {
    rv = functions_->C_SignInit(session_, &mechanism, key);
    if (rv == CKR_OK) rv = functions_->C_SignUpdate(session_, bytes, inputLength);
    if (rv == CKR_OK) rv = functions_->C_SignFinal(session_, nullptr, &size);
    if (rv == CKR_OK) {
      signature->assign(size, 0);
      // `size` comes back as the length actually written, which may be smaller than the queried
      // length.
      rv = functions_->C_SignFinal(session_, signature->data(), &size);
    }
    if (rv != CKR_OK) {
      if (logger_ != nullptr) {
        logger_->Log("PKCS11: Unable to sign data with mechanism %lu.  Error %lu.  Retrying.", type, rv);
      }
      // A failed C_SignFinal length query may leave the operation active.
      functions_->C_SignFinal(session_, nullptr, &size);
    }
  }
  // Reached directly by mechanisms that do not hash, or after the multi-part path failed. A new
  // C_SignInit starts a fresh operation.
  if (rv != CKR_OK) {
    size = 0;
    rv = functions_->C_SignInit(session_, &mechanism, key);
    // Single-part signing also queries the length first, then signs into a buffer of that size.
    if (rv == CKR_OK) rv = functions_->C_Sign(session_, bytes, inputLength, nullptr, &size);
    if (rv == CKR_OK) {
      signature->assign(size, 0);
      rv = functions_->C_Sign(session_, bytes, inputLength, signature->data(), &size);
    }
    if (rv != CKR_OK) {
      if (logger_ != nullptr) logger_->Log("PKCS11: Unable to sign data with mechanism %lu.  Error %lu.", type, rv);
      return rv;
    }
  }
  // Drops any unused tail from the queried length.
  signature->resize(size);
  if (logger_ != nullptr) logger_->Log("PKCS11: Signed data using mechanism %lu.", type);
  // e. DSA and ECDSA mechanisms give r||s: DER for the caller, or for hash
  // id 4 with a DSA key the bare 20-byte r and s.
  if (keyType == CKK_DSA || keyType == CKK_EC) {
    // For example, a 64-byte r||s becomes a DER SEQUENCE of two INTEGERs. For a DSA key with id 4
    // it is converted back to bare r and s.
    std::vector<unsigned char> der;
    if (!RawToDer(*signature, &der)) return CKR_GENERAL_ERROR;
    if (keyType == CKK_DSA && hashId == 4) {
      std::vector<unsigned char> raw;
      if (!DerToDsaRaw(der, &raw)) return CKR_GENERAL_ERROR;
      signature->swap(raw);
    } else {
      signature->swap(der);
    }
  }
  return CKR_OK;
}

// The session is opened lazily and login precedes the key search. Mechanisms are then tried in the
// order of `mechanisms_` until one signs, and any failure returns empty Bytes.
NVX::Bytes CPKCS11Provider::Sign(const TokenObject& object, const unsigned char* data, uint32_t length,
                                 uint32_t hashId, uint32_t padding, IPKIPasswordCallback* callback) {
  if (logger_ != nullptr) {
    logger_->Log("PKCS11: Sign data called using hash algorithm %lu.", static_cast<unsigned long>(hashId));
    if (padding == kPaddingPss) logger_->Log("PKCS11: RSA-PSS signature requested.");
  }
  std::vector<unsigned char> signature;
  bool signed_ = false;
  CK_RV rv = CKR_OK;
  if (!sessionOpen_) rv = OpenSession();
  CK_OBJECT_HANDLE key = 0;
  CK_KEY_TYPE keyType = CKK_RSA;
  if (rv == CKR_OK) rv = Login(callback);
  if (rv == CKR_OK) rv = FindPrivateKey(object, hashId, &key, &keyType);
  // Null data is accepted only with zero length. A static byte then stands in so the token never
  // receives a null data pointer.
  if (rv == CKR_OK && (data != nullptr || length == 0)) {
    static const unsigned char kEmpty = 0;
    const unsigned char* input = data != nullptr ? data : &kEmpty;
    for (size_t i = 0; i < mechanisms_.size(); ++i) {
      const Mechanism m = mechanisms_[i];
      // A mechanism needs the CKF_SIGN flag and must fit the key type, hash id and padding.
      if ((m.info.flags & CKF_SIGN) == 0 || !Fits(keyType, m.type, hashId, padding)) {
        if (logger_ != nullptr) logger_->Log("PKCS11: Skipped mechanism 0x%lx.", m.type);
        continue;
      }
      if (logger_ != nullptr) logger_->Log("PKCS11: Attempting sign using mechanism %lu.", m.type);
      // On success the mechanism moves to the front of `mechanisms_`, so the next Sign on this
      // provider tries it first.
      if (SignWith(key, keyType, m.type, input, length, hashId, padding, &signature) == CKR_OK) {
        // Tried first next time.
        if (i != 0) std::swap(mechanisms_[0], mechanisms_[i]);
        signed_ = true;
        break;
      }
    }
  }
  // An empty signature counts as failure.
  if (signed_ && !signature.empty()) {
    if (logger_ != nullptr) logger_->Log("PKCS11: Successfully signed data.");
    return NVX::Bytes(static_cast<uint32_t>(signature.size()), signature.data());
  }
  if (logger_ != nullptr) logger_->Log("PKCS11: Failed to sign data.");
  return NVX::Bytes();
}

// This follows the same session, login and key steps as Sign. `algorithmId` serves as the hash id
// when choosing the key type, so ids 3, 4 and 6 look for a DSA key.
NVX::Bytes CPKCS11Provider::Decrypt(const TokenObject& object, const unsigned char* data, uint32_t length,
                                    uint32_t algorithmId, IPKIPasswordCallback* callback) {
  CK_RV rv = CKR_OK;
  if (!sessionOpen_) rv = OpenSession();
  CK_OBJECT_HANDLE key = 0;
  CK_KEY_TYPE keyType = CKK_RSA;
  if (rv == CKR_OK) rv = Login(callback);
  if (rv == CKR_OK) rv = FindPrivateKey(object, algorithmId, &key, &keyType);
  if (rv == CKR_OK) {
    bool candidate = false;
    // Only ids 2 and 12 decrypt. Each CKM_RSA_PKCS or CKM_SHA256_RSA_PKCS entry is tried in turn
    // until one succeeds.
    if (algorithmId == 2 || algorithmId == 12) {
      for (const Mechanism& m : mechanisms_) {
        if (m.type != CKM_RSA_PKCS && m.type != CKM_SHA256_RSA_PKCS) continue;
        candidate = true;
        if (logger_ != nullptr) logger_->Log("PKCS11: Attempting decrypt using mechanism %lu.", m.type);
        CK_MECHANISM mechanism{m.type, nullptr, 0};
        // `size` goes in as the buffer length and comes back as the plaintext length.
        std::vector<unsigned char> plain(static_cast<size_t>(length) * 4 + 1);
        CK_ULONG size = plain.size();
        rv = functions_->C_DecryptInit(session_, &mechanism, key);
        if (rv == CKR_OK) {
          rv = functions_->C_Decrypt(session_, const_cast<unsigned char*>(data), length, plain.data(), &size);
        }
        if (rv == CKR_OK) {
          if (logger_ != nullptr) logger_->Log("PKCS11: Successfully decrypted data.");
          NVX::Bytes result(static_cast<uint32_t>(size), plain.data());
          // The plaintext is copied into `result` before the buffer is cleansed, so the returned
          // copy is unaffected.
          Crypto()->OPENSSL_cleanse(plain.data(), plain.size());
          return result;
        }
        if (logger_ != nullptr) {
          logger_->Log("PKCS11: Error (0x%lx) decrypting: Unable to decrypt with hashAlgorithm(%lu).", rv,
                       static_cast<unsigned long>(algorithmId));
        }
      }
    }
    // This logs only when no listed mechanism had a suitable type; failed attempts were logged
    // above.
    if (!candidate && logger_ != nullptr) logger_->Log("PKCS11: no mechanism available for decrypting.");
  }
  if (logger_ != nullptr) logger_->Log("PKCS11: Failed to decrypt data.");
  return NVX::Bytes();
}

NVX::Bytes CPKCS11Provider::CPKCS11IdentityRef::signData(const unsigned char* data, uint32_t length,
                                                         uint32_t hashId, uint32_t padding,
                                                         IPKIPasswordCallback* callback) {
  // The provider is held only through a weak pointer. Once it is gone, the call returns empty
  // Bytes, and otherwise its recursive mutex serialises use of the shared session.
  CVProvider::ValidateParams(logger_, object_->cert.GetX509(), hashId);
  const std::shared_ptr<CPKCS11Provider> provider = provider_.lock();
  if (provider == nullptr) return NVX::Bytes();
  std::lock_guard<std::recursive_mutex> lock(provider->mutex_);
  return provider->Sign(*object_, data, length, hashId, padding, callback);
}

NVX::Bytes CPKCS11Provider::CPKCS11IdentityRef::decryptData(const unsigned char* data, uint32_t length,
                                                            uint32_t algorithmId, IPKIPasswordCallback* callback) {
  if (logger_ != nullptr) logger_->Log("PKCS11: Decrypt data called using ID %lu.", static_cast<unsigned long>(algorithmId));
  const std::shared_ptr<CPKCS11Provider> provider = provider_.lock();
  // Null data is rejected here, before any session or login work.
  if (provider == nullptr || data == nullptr) return NVX::Bytes();
  std::lock_guard<std::recursive_mutex> lock(provider->mutex_);
  return provider->Decrypt(*object_, data, length, algorithmId, callback);
}

}  // namespace pki::stores
