/*
 * Certificate flavour of ObjectQuery: the shared kind record supplies the attributes and the
 * parse-failure messages, and Keep decodes each downloaded DER item and stores a duplicate in a
 * stack the query owns. GetResults hands further duplicates to the caller. StackFree frees the
 * stack together with its certificates when the query is destroyed.
 */
#include "pki/retrieval/cert_query.h"

#include "nvx/cert.h"
#include "nvx/text.h"
#include "pki/crypto/owned.h"
#include "pki/retrieval/log.h"

namespace pki {

namespace {

const ObjectQuery::Kind kCertificates = {
    kCertificateAttributes,
    "Failed to parse certificate returned from http response.",
    "Failed to parse certificate returned from ldap response.",
};

// Pushes a duplicate of `x509` onto `stack`; false when there is no memory.
bool PushCopy(STACK_OF(X509) * stack, const X509* x509) {
  ICryptoApi* api = Crypto();
  X509Ptr copy(api->X509_dup(x509));
  // On a failed push the copy is still held by copy and freed at return; it is released only once
  // the stack owns it.
  if (!copy || api->stack_X509_push(stack, copy.get()) <= 0) return false;
  copy.release();
  return true;
}

}  // namespace

void CertQuery::StackFree::operator()(STACK_OF(X509) * stack) const { Crypto()->stack_X509_pop_free(stack); }

CertQuery::CertQuery(const Logger* logger, const char* url, const char* dn, uint32_t dnLength)
    : ObjectQuery(logger, url, dn, dnLength, kCertificates), results_(Crypto()->stack_X509_new_null()) {}

CertQuery::~CertQuery() = default;

ObjectQuery::Outcome CertQuery::Keep(const unsigned char* der, uint32_t length) {
  const NVX::Cert cert(der, length);
  if (cert.GetX509() == nullptr) return Outcome::kUnparsable;
  if (!results_ || !PushCopy(results_.get(), cert.GetX509())) return Outcome::kNotStored;
  PKI_RETRIEVAL_LOG(logger(), "  Received Cert: %s", cert.GetSubject(NVX::kNameDisplay).c_str());
  return Outcome::kKept;
}

void CertQuery::GetResults(STACK_OF(X509) * out) const {
  if (out == nullptr) return;
  ICryptoApi* api = Crypto();
  const int count = api->stack_X509_num(results_.get());
  for (int i = 0; i < count; ++i) {
    if (!PushCopy(out, api->stack_X509_value(results_.get(), i))) return;
  }
}

}  // namespace pki
