// Private keys and signing of the own store's identities.
#include <algorithm>
#include <cstring>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "pki/stores/key_signing.h"

namespace pki::stores {

namespace {

// Password kind handed to the host's callback when it asks for the password of an identity's key.
constexpr uint32_t kPasswordKindKey = 1;

[[noreturn]] void Fail(uint32_t code) { throw ProviderException(code); }

// Decrypts the shroud into a PKCS#8 key info, which is released on return, and turns it into a
// key. Null when the password does not open the shroud or the conversion fails.
EVP_PKEYPtr OpenShroud(const X509_SIG* shroud, const char* password, int length) {
  ICryptoApi* c = Crypto();
  PKCS8_PRIV_KEY_INFOPtr p8(c->PKCS8_decrypt(shroud, password, length));
  if (p8 == nullptr) return nullptr;
  return EVP_PKEYPtr(c->EVP_PKCS82PKEY(p8.get()));
}

// Clears a password buffer on every way out.
struct PasswordBuffer {
  // Zero-filled at the start, so a callback that writes nothing leaves an empty string rather than
  // stale bytes.
  char text[CVProvider::kPasswordBufferSize] = {};
  ~PasswordBuffer() { Crypto()->OPENSSL_cleanse(text, sizeof(text)); }
};

}  // namespace

EVP_PKEYPtr CVProvider::GetPrivateKey(const IdentityRecord& record, IPKIPasswordCallback* callback,
                                      bool* withoutPassword) {
  ICryptoApi* c = Crypto();
  if (withoutPassword != nullptr) *withoutPassword = false;
  // A key held in the clear is handed out with one more reference, so the caller's pointer and the
  // record each own one.
  if (record.key != nullptr) {
    c->EVP_PKEY_up_ref(record.key.get());
    return EVP_PKEYPtr(record.key.get());
  }
  if (record.shroud == nullptr) Fail(22);

  // Held until the function returns, so every shroud attempt below runs under it, including those
  // with host passwords.
  FipsRelaxation relax;
  // First no password, then the empty one; a key opened by either counts as opened without a
  // password.
  EVP_PKEYPtr key = OpenShroud(record.shroud.get(), nullptr, 0);
  if (key == nullptr) key = OpenShroud(record.shroud.get(), "", 0);
  if (key != nullptr) {
    // The failed first attempt may have queued errors; they are dropped so they do not surface in
    // later calls.
    c->ERR_clear_error();
    if (withoutPassword != nullptr) *withoutPassword = true;
    return key;
  }
  c->ERR_clear_error();
  // Reached only when neither attempt opened the shroud, so a missing callback matters only for
  // keys that need a real password.
  if (callback == nullptr) Fail(20);

  // The subject's simple name is passed to the host so it can say which key wants a password.
  const std::string name = NVX::Cert(record.certificate.get()).GetSubjectSimpleName();
  // Each attempt gets a fresh buffer that is cleansed when its iteration ends, whether it
  // succeeds, fails or breaks.
  for (uint32_t attempt = 0; attempt < kPasswordTries; ++attempt) {
    PasswordBuffer buffer;
    uint32_t size = sizeof(buffer.text);
    // A zero result means the host gave no answer: no further prompts, and the function returns
    // null.
    if (callback->GetPassword(kPasswordKindKey, name.c_str(), buffer.text, &size) == 0) break;
    // Trust neither the reported length nor a terminating zero.
    const size_t length = strnlen(buffer.text, std::min<size_t>(size, sizeof(buffer.text)));
    // For example, a reported size of 200 with no zero byte in the buffer gives length 128, the
    // buffer's size.
    key = OpenShroud(record.shroud.get(), buffer.text, static_cast<int>(length));
    c->ERR_clear_error();
    // Returned with `withoutPassword` left false, so the caller will not keep this key.
    if (key != nullptr) return key;
  }
  return nullptr;
}

EVP_PKEYPtr CVProvider::getPrivateKey(IdentityRef* identity, IPKIPasswordCallback* callback) const {
  // A reference from another provider fails the cast and gets null rather than an exception.
  const auto* ref = dynamic_cast<const CVIdentityRef*>(identity);
  if (ref == nullptr) return nullptr;
  return ref->PrivateKey(callback);
}

EVP_PKEYPtr CVProvider::CVIdentityRef::PrivateKey(IPKIPasswordCallback* callback) const {
  // A kept key avoids decrypting and prompting again.
  if (EVP_PKEYPtr kept = snapshot_->KeptKey(index_)) return kept;
  bool withoutPassword = false;
  EVP_PKEYPtr key = GetPrivateKey(Record(), callback, &withoutPassword);
  // A key the host's password opened is never kept: the next use asks again.
  if (key != nullptr && withoutPassword) snapshot_->KeepKey(index_, key.get());
  return key;
}

// --- kept keys ---------------------------------------------------------------

EVP_PKEYPtr IdentitySnapshot::KeptKey(size_t index) const {
  // Only a kept read, one with `file` set, ever holds keys.
  if (!file.has_value()) return nullptr;
  {
    // Checked first so the file is not identified when nothing is kept for this index.
    std::lock_guard<std::mutex> guard(keysMutex_);
    if (index >= keptKeys_.size() || keptKeys_[index] == nullptr) return nullptr;
  }
  // Taken again on every use: a changed file may hold another key under the
  // same certificate position.
  if (IdentifyFile(path) != file) {
    Retire();
    return nullptr;
  }
  // The lock is taken again after the file check, and the slot is checked again, because a Retire
  // on another thread may have emptied `keptKeys_` in between.
  std::lock_guard<std::mutex> guard(keysMutex_);
  if (index >= keptKeys_.size() || keptKeys_[index] == nullptr) return nullptr;
  // The extra reference lets the returned pointer outlive a later Retire that frees the kept one.
  Crypto()->EVP_PKEY_up_ref(keptKeys_[index].get());
  return EVP_PKEYPtr(keptKeys_[index].get());
}

void IdentitySnapshot::KeepKey(size_t index, EVP_PKEY* key) const {
  // Ignored for a read that is not kept, a null key or an index past the identities.
  if (!file.has_value() || key == nullptr || index >= identities.size()) return;
  std::lock_guard<std::mutex> guard(keysMutex_);
  // After Retire nothing is kept again, even if the file later matches.
  if (retired_) return;
  // Sized lazily to one slot per identity on the first keep.
  if (keptKeys_.size() < identities.size()) keptKeys_.resize(identities.size());
  // The first key kept for an index stays; a later one is not stored, and the caller keeps its own
  // reference.
  if (keptKeys_[index] != nullptr) return;
  // The reference is raised before the smart pointer adopts it, so the kept copy and the caller's
  // pointer each own one.
  Crypto()->EVP_PKEY_up_ref(key);
  keptKeys_[index].reset(key);
}

void IdentitySnapshot::Retire() const {
  // The keys are swapped into this local vector and freed when it goes out of scope, after the
  // lock is released. The destructor runs this too.
  std::vector<EVP_PKEYPtr> dropped;
  {
    std::lock_guard<std::mutex> guard(keysMutex_);
    retired_ = true;
    dropped.swap(keptKeys_);
  }
  // Freed here, outside the lock.
}

void CVProvider::ValidateParams(const Logger* logger, X509* certificate, uint32_t hashId) {
  // The facade's FIPS state, not the current default properties: those are
  // relaxed while another thread works on a store file.
  ValidateParams(logger, certificate, hashId, Crypto()->GetFIPSState() == PKI_FIPS_ON);
}

void CVProvider::ValidateParams(const Logger* logger, X509* certificate, uint32_t hashId, bool fipsMode) {
  ICryptoApi* c = Crypto();
  // A null certificate takes the same path as an unreadable public key and raises 13.
  EVP_PKEY* publicKey = certificate != nullptr ? c->X509_get0_pubkey(certificate) : nullptr;
  const int type = publicKey != nullptr ? c->EVP_PKEY_get_base_id(publicKey) : NID_undef;
  const int bits = publicKey != nullptr ? c->EVP_PKEY_get_bits(publicKey) : 0;
  if (publicKey == nullptr || type == NID_undef || bits <= 0) {
    c->ERR_clear_error();
    if (logger != nullptr) logger->Log("Corvane Store: validate_params: error getting identity public key");
    Fail(13);
  }
  // Outside FIPS mode only the public key check applies.
  if (!fipsMode) return;
  switch (hashId) {
    // These ids are refused in FIPS mode before any key size is looked at.
    case 1: case 2: case 3: case 4: case 6: case 13:
      if (logger != nullptr) logger->Log("Corvane Store: validate_params: MD5 and SHA1 signatures are not FIPS approved");
      Fail(11);
    default: break;
  }
  // A 1024-bit RSA key, for example, raises 11 in FIPS mode. Keys that are neither RSA nor DSA get
  // no size check.
  if (type == EVP_PKEY_RSA && bits != 2048 && bits != 3072 && bits != 4096 && bits != 8192) {
    if (logger != nullptr) {
      logger->Log("Corvane Store: validate_params: RSA key length (%d) not FIPS approved, must be 2048, 3072, 4096 or 8192",
                  bits);
    }
    Fail(11);
  }
  if (type == EVP_PKEY_DSA && bits != 2048 && bits != 3072) {
    if (logger != nullptr) {
      logger->Log("Corvane Store: validate_params: DSA key length (%d) not FIPS approved, must be 2048 or 3072", bits);
    }
    Fail(11);
  }
}

NVX::Bytes CVProvider::CVIdentityRef::signData(const unsigned char* data, uint32_t length, uint32_t hashId,
                                               uint32_t padding, IPKIPasswordCallback* callback) {
  ICryptoApi* c = Crypto();
  // No key (the host gave no answer or every password failed) gives an empty result instead of an
  // exception.
  EVP_PKEYPtr key = PrivateKey(callback);
  if (key == nullptr) return NVX::Bytes();
  ValidateParams(logger_, Record().certificate.get(), hashId);
  // Null data is accepted only with length 0.
  if (data == nullptr && length != 0) Fail(11);

  SignInput input;
  input.data = data;
  input.length = length;
  input.hashId = hashId;
  input.padding = padding;
  // For these ids the data is signed as given and no digest is looked up here.
  if (hashId == 5 || hashId == 6) {
    // The caller hashed already: RSA keys take only 5, DSA keys only 6.
    const int keyType = c->EVP_PKEY_get_base_id(key.get());
    // An RSA key with id 6 raises 11, as does a DSA key with id 5; other key types accept either
    // id.
    if ((keyType == EVP_PKEY_RSA && hashId != 5) || (keyType == EVP_PKEY_DSA && hashId != 6)) Fail(11);
    input.prehashed = true;
  } else {
    input.digest = DigestOfHashId(hashId);
    // An id with no digest mapping raises 21.
    if (input.digest == nullptr) Fail(21);
  }
  return SignWithKey(logger_, "Corvane Store: ", key.get(), input);
}

}  // namespace pki::stores
