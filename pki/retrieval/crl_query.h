// CrlQuery: downloads CRLs (from a CRL distribution point or an LDAP search
// by the CRL issuer's name) and keeps every one that decodes.
#ifndef PKI_RETRIEVAL_CRL_QUERY_H
#define PKI_RETRIEVAL_CRL_QUERY_H

#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "pki/retrieval/object_query.h"

namespace pki {

class CrlQuery : public ObjectQuery {
 public:
  // As CertQuery: `dn` of `dnLength` bytes, when both are given, replaces
  // the URL's base DN. Nothing is copied.
  CrlQuery(const Logger* logger, const char* url, const char* dn, uint32_t dnLength);
  ~CrlQuery() override;

  // Appends a duplicate of every CRL obtained, in the order obtained (the
  // caller owns them; a null stack is left alone), and returns how many
  // CRLs the query holds.
  int32_t GetResults(STACK_OF(X509_CRL) * out) const;

 protected:
  // Logs "  Received CRL: <issuer>" for each CRL kept.
  Outcome Keep(const unsigned char* der, uint32_t length) override;

 private:
  struct StackFree {
    void operator()(STACK_OF(X509_CRL) * stack) const;
  };
  std::unique_ptr<STACK_OF(X509_CRL), StackFree> results_;
};

}  // namespace pki

#endif
