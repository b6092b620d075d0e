#include "pki/files/buffer_list.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "pki/crypto/facade.h"

namespace pki::files {

namespace {

// A node whose `length` bytes are allocated but not yet filled; null when
// memory runs out. Released with FreeNode until it is linked into a list.
PkiAsnBufferList* NewNode(size_t length) {
  if (length > std::numeric_limits<uint32_t>::max()) return nullptr;
  auto* node = static_cast<PkiAsnBufferList*>(std::malloc(sizeof(PkiAsnBufferList)));
  if (node == nullptr) return nullptr;
  node->data = static_cast<unsigned char*>(std::malloc(length > 0 ? length : 1));
  if (node->data == nullptr) {
    std::free(node);
    return nullptr;
  }
  node->length = static_cast<uint32_t>(length);
  node->next = nullptr;
  return node;
}

// Frees a node that was never linked; its bytes are cleansed first, as they
// may hold a private key.
void FreeNode(PkiAsnBufferList* node) {
  Crypto()->OPENSSL_cleanse(node->data, node->length);
  std::free(node->data);
  std::free(node);
}

void Link(PkiAsnBufferList** head, PkiAsnBufferList* node) {
  PkiAsnBufferList** tail = head;
  while (*tail != nullptr) tail = &(*tail)->next;
  *tail = node;
}

}  // namespace

uint32_t AppendBytes(PkiAsnBufferList** head, const unsigned char* data, size_t length) {
  PkiAsnBufferList* node = NewNode(length);
  if (node == nullptr) return PKI_STATUS_OUT_OF_MEMORY;
  if (length > 0) std::memcpy(node->data, data, length);
  Link(head, node);
  return PKI_STATUS_OK;
}

uint32_t AppendCertificate(PkiAsnBufferList** head, X509* cert) {
  ICryptoApi* api = Crypto();
  const int length = api->i2d_X509(cert, nullptr);
  if (length <= 0) return PKI_STATUS_PARSE_FAILED;
  PkiAsnBufferList* node = NewNode(static_cast<size_t>(length));
  if (node == nullptr) return PKI_STATUS_OUT_OF_MEMORY;
  unsigned char* cursor = node->data;
  if (api->i2d_X509(cert, &cursor) != length) {
    FreeNode(node);
    return PKI_STATUS_PARSE_FAILED;
  }
  Link(head, node);
  return PKI_STATUS_OK;
}

uint32_t AppendPrivateKey(PkiAsnBufferList** head, const EVP_PKEY* key) {
  ICryptoApi* api = Crypto();
  const int length = api->i2d_PrivateKey(key, nullptr);
  if (length <= 0) return PKI_STATUS_PARSE_FAILED;
  PkiAsnBufferList* node = NewNode(static_cast<size_t>(length));
  if (node == nullptr) return PKI_STATUS_OUT_OF_MEMORY;
  unsigned char* cursor = node->data;
  if (api->i2d_PrivateKey(key, &cursor) != length) {
    FreeNode(node);
    return PKI_STATUS_PARSE_FAILED;
  }
  Link(head, node);
  return PKI_STATUS_OK;
}

}  // namespace pki::files
