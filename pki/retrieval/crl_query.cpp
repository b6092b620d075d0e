/*
 * CRL flavour of ObjectQuery, built like the certificate query: Keep decodes each downloaded DER
 * item and stores a duplicate in a stack owned by the query. GetResults appends further duplicates
 * to the caller's stack and reports the count held.
 */
#include "pki/retrieval/crl_query.h"

#include "nvx/crl.h"
#include "nvx/text.h"
#include "pki/crypto/owned.h"
#include "pki/retrieval/log.h"

namespace pki {

namespace {

const ObjectQuery::Kind kCrls = {
    kCrlAttributes,
    "Failed to parse crl returned from http response.",
    "Failed to parse crl returned from ldap response.",
};

// Pushes a duplicate of `crl` onto `stack`; false when there is no memory.
bool PushCopy(STACK_OF(X509_CRL) * stack, const X509_CRL* crl) {
  ICryptoApi* api = Crypto();
  X509_CRLPtr copy(api->X509_CRL_dup(crl));
  if (!copy || api->stack_X509_CRL_push(stack, copy.get()) <= 0) return false;
  copy.release();
  return true;
}

}  // namespace

void CrlQuery::StackFree::operator()(STACK_OF(X509_CRL) * stack) const { Crypto()->stack_X509_CRL_pop_free(stack); }

CrlQuery::CrlQuery(const Logger* logger, const char* url, const char* dn, uint32_t dnLength)
    : ObjectQuery(logger, url, dn, dnLength, kCrls), results_(Crypto()->stack_X509_CRL_new_null()) {}

CrlQuery::~CrlQuery() = default;

ObjectQuery::Outcome CrlQuery::Keep(const unsigned char* der, uint32_t length) {
  const NVX::Crl crl(der, length);
  if (crl.GetCrl() == nullptr) return Outcome::kUnparsable;
  if (!results_ || !PushCopy(results_.get(), crl.GetCrl())) return Outcome::kNotStored;
  PKI_RETRIEVAL_LOG(logger(), "  Received CRL: %s", crl.GetIssuer(NVX::kNameDisplay).c_str());
  return Outcome::kKept;
}

int32_t CrlQuery::GetResults(STACK_OF(X509_CRL) * out) const {
  ICryptoApi* api = Crypto();
  const int count = api->stack_X509_CRL_num(results_.get());
  // A null stack still gets the count, so a caller can ask how many CRLs there are without copying
  // any.
  if (out == nullptr) return count;
  for (int i = 0; i < count; ++i) {
    // A failed copy stops the appending, but the full count is still returned, so it can exceed
    // what was appended.
    if (!PushCopy(out, api->stack_X509_CRL_value(results_.get(), i))) break;
  }
  return count;
}

}  // namespace pki
