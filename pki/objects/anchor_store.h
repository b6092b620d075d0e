// Filling a certificate store with trust anchors.
#ifndef PKI_OBJECTS_ANCHOR_STORE_H
#define PKI_OBJECTS_ANCHOR_STORE_H

#include <openssl/x509_vfy.h>

#include <cstddef>
#include <vector>

namespace pki {

// Adds `anchors` to `store` as X509_STORE_add_cert would, one after the
// other: a certificate whose encoding is already in the store, or earlier in
// the list, is left out, so the first of equal certificates (and its trust
// settings) is the one kept. The store's object list is sorted once at the
// end instead of once per certificate, which makes building a store of n
// anchors cost n log n instead of n² log n. Returns how many were added.
size_t AddTrustAnchors(X509_STORE* store, const std::vector<X509*>& anchors);

// The certificates in `store` whose subject is `name`, in store order. The
// store's object list is searched, not walked.
std::vector<X509*> StoreCertificatesBySubject(X509_STORE* store, const X509_NAME* name);

}  // namespace pki

#endif
