#include "pki/objects/anchor_store.h"

#include <openssl/evp.h>

#include <string>
#include <unordered_map>

#include "pki/crypto/facade.h"
#include "pki/crypto/owned.h"

namespace pki {

namespace {

// The certificate's SHA-1 fingerprint, which OpenSSL keeps with every
// decoded certificate; empty when there is none. Only a bucket key: equality
// is always decided by X509_cmp, on the whole encoding.
std::string FingerprintKey(ICryptoApi* api, X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (api->X509_digest(cert, api->EVP_sha1(), digest, &length) != 1) {
    api->ERR_clear_error();
    return {};
  }
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

size_t AddTrustAnchors(X509_STORE* store, const std::vector<X509*>& anchors) {
  ICryptoApi* api = Crypto();
  if (store == nullptr || anchors.empty()) return 0;
  if (api->X509_STORE_lock(store) != 1) return 0;
  STACK_OF(X509_OBJECT)* objects = api->X509_STORE_get0_objects(store);
  // What the store held before counts as already there.
  std::unordered_map<std::string, std::vector<X509*>> seen;
  for (int i = 0; i < api->stack_X509_OBJECT_num(objects); ++i) {
    if (X509* held = api->X509_OBJECT_get0_X509(api->stack_X509_OBJECT_value(objects, i))) {
      seen[FingerprintKey(api, held)].push_back(held);
    }
  }
  size_t added = 0;
  for (X509* cert : anchors) {
    if (cert == nullptr) continue;
    std::vector<X509*>& bucket = seen[FingerprintKey(api, cert)];
    bool duplicate = false;
    for (X509* other : bucket) duplicate = duplicate || api->X509_cmp(other, cert) == 0;
    if (duplicate) continue;
    X509_OBJECTPtr object(api->X509_OBJECT_new());
    if (object == nullptr || api->X509_OBJECT_set1_X509(object.get(), cert) != 1) continue;
    if (api->stack_X509_OBJECT_push(objects, object.get()) <= 0) continue;
    object.release();
    bucket.push_back(cert);
    ++added;
  }
  // Lookups search the list by subject and sort it first when it is not
  // sorted; sorted here, once, under the store's lock.
  api->stack_X509_OBJECT_sort(objects);
  api->X509_STORE_unlock(store);
  api->ERR_clear_error();
  return added;
}

std::vector<X509*> StoreCertificatesBySubject(X509_STORE* store, const X509_NAME* name) {
  ICryptoApi* api = Crypto();
  std::vector<X509*> found;
  if (store == nullptr || name == nullptr || api->X509_STORE_lock(store) != 1) return found;
  STACK_OF(X509_OBJECT)* objects = api->X509_STORE_get0_objects(store);
  // The list is ordered by kind, then subject: the matches follow the first.
  const int first = api->X509_OBJECT_idx_by_subject(objects, X509_LU_X509, name);
  for (int i = first; first >= 0 && i < api->stack_X509_OBJECT_num(objects); ++i) {
    X509* cert = api->X509_OBJECT_get0_X509(api->stack_X509_OBJECT_value(objects, i));
    if (cert == nullptr || api->X509_NAME_cmp(api->X509_get_subject_name(cert), name) != 0) break;
    found.push_back(cert);
  }
  api->X509_STORE_unlock(store);
  return found;
}

}  // namespace pki
