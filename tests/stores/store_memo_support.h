// What the tests of the personal store's kept reads share: identities with
// keys of their own, store files written behind a provider's back, and a
// wait until a file's identity may be trusted.
#ifndef PKI_TESTS_STORES_STORE_MEMO_SUPPORT_H
#define PKI_TESTS_STORES_STORE_MEMO_SUPPORT_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pki/base/file_identity.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_file.h"
#include "store_fixtures.h"

namespace storetest {

inline const unsigned char kData[] = "data signed by a kept identity";
inline constexpr uint32_t kDataLength = sizeof(kData) - 1;
inline constexpr uint32_t kSha256 = 7;

struct Pair {
  Key key;
  Cert cert;
};

// An EC identity with a key of its own.
inline Pair MakePair(const std::string& cn, long serial) {
  Key key = GenerateKey(KeyKind::kEcP256);
  Cert cert = MakeCert(key.get(), cn, serial);
  return Pair{std::move(key), std::move(cert)};
}

// Writes a store holding `pairs` to `path` with the store's own writer
// (atomically, as another program using this library would). `alias` makes
// the file larger (a friendlyName attribute on each certificate bag)
// without changing the certificates.
inline void WriteStore(const std::string& path, const std::vector<const Pair*>& pairs, const std::string& alias = "") {
  pki::stores::StoreContents contents;
  for (const Pair* pair : pairs) {
    EVP_PKEY_up_ref(pair->key.get());
    X509* cert = X509_dup(pair->cert.get());
    if (!alias.empty()) {
      X509_alias_set1(cert, reinterpret_cast<const unsigned char*>(alias.data()), static_cast<int>(alias.size()));
    }
    contents.identities.push_back(pki::stores::IdentityRecord{std::string(), pki::EVP_PKEYPtr(pair->key.get()), nullptr,
                                                              pki::X509Ptr(cert)});
  }
  pki::stores::WriteStoreFile(path, contents);
}

// Waits until every file of `paths` has settled (its last change lies
// kSettledSeconds in the past): only then may a read of it be kept.
inline void Settle(const std::vector<std::string>& paths) {
  for (;;) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    bool settled = true;
    for (const std::string& path : paths) {
      const auto identity = pki::IdentifyFile(path);
      settled = settled && identity.has_value() && pki::IsSettled(*identity, now);
    }
    if (settled) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// SHA-1 over the certificate's subjectPublicKey: the hash its label names.
inline pki::stores::IdentitySnapshot::KeyHash KeyHash(const X509* cert) {
  pki::stores::IdentitySnapshot::KeyHash hash{};
  const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(cert);
  unsigned int length = 0;
  EVP_Digest(ASN1_STRING_get0_data(key), static_cast<size_t>(ASN1_STRING_length(key)), hash.data(), &length,
             EVP_sha1(), nullptr);
  return hash;
}

// The identity whose label names `cert`'s key, through the provider.
inline std::unique_ptr<IdentityRef> Find(pki::stores::CVProvider& store, const X509* cert) {
  const pki::stores::IdentitySnapshot::KeyHash hash = KeyHash(cert);
  return std::unique_ptr<IdentityRef>(store.FindIdentityByKeyHash(hash.data(), hash.size()));
}

inline const pki::stores::CVProvider::CVIdentityRef& Own(const std::unique_ptr<IdentityRef>& ref) {
  return dynamic_cast<const pki::stores::CVProvider::CVIdentityRef&>(*ref);
}

// Signs with `ref` and tells whether the signature verifies with `key`.
inline bool SignsFor(IdentityRef& ref, EVP_PKEY* key) {
  const NVX::Bytes signature = ref.signData(kData, kDataLength, kSha256, 0, nullptr);
  return signature.Len() != 0 &&
         VerifySignature(key, EVP_sha256(), kData, kDataLength, signature.GetData(), signature.Len(), false);
}

}  // namespace storetest

#endif
