// Building the DER buffer lists (PkiAsnBufferList) that the certificate file
// readers hand to the host.
#ifndef PKI_FILES_BUFFER_LIST_H
#define PKI_FILES_BUFFER_LIST_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>

#include "pki/pki.h"

namespace pki::files {

// Appends a node holding a copy of `data[0..length)` at the end of the list
// whose head pointer is `*head`. Nodes and bytes come from std::malloc, as
// PKI_AsnBufferList_Clear releases them with free. Returns 1, or
// PKI_STATUS_OUT_OF_MEMORY (nothing appended).
uint32_t AppendBytes(PkiAsnBufferList** head, const unsigned char* data, size_t length);

// Appends the DER encoding of `cert`. Returns 1; PKI_STATUS_PARSE_FAILED when
// the certificate cannot be encoded or encodes to nothing;
// PKI_STATUS_OUT_OF_MEMORY when no memory is left. Nothing is appended on
// failure.
uint32_t AppendCertificate(PkiAsnBufferList** head, X509* cert);

// Appends the DER encoding of `key` as i2d_PrivateKey writes it (OpenSSL's
// traditional form where the key type has one, else PKCS#8). The key bytes
// are encoded straight into the node, so no other copy of them is left
// behind. Status codes as for AppendCertificate.
uint32_t AppendPrivateKey(PkiAsnBufferList** head, const EVP_PKEY* key);

}  // namespace pki::files

#endif
