// CertQuery: downloads certificates (an issuer's, through AIA caIssuers or an
// LDAP search by name) and keeps every one that decodes.
#ifndef PKI_RETRIEVAL_CERT_QUERY_H
#define PKI_RETRIEVAL_CERT_QUERY_H

#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "pki/retrieval/object_query.h"

namespace pki {

class CertQuery : public ObjectQuery {
 public:
  // `url`: HTTP(S) or LDAP retrieval URL. `dn` of `dnLength` bytes, when
  // both are given, is searched instead of the URL's base DN (a configured
  // LDAP server asked for an issuer's name). Nothing is copied.
  CertQuery(const Logger* logger, const char* url, const char* dn, uint32_t dnLength);
  ~CertQuery() override;

  // Appends a duplicate of every certificate obtained, in the order
  // obtained; the caller owns them. A null stack is left alone.
  void GetResults(STACK_OF(X509) * out) const;

 protected:
  // Logs "  Received Cert: <subject>" for each certificate kept.
  Outcome Keep(const unsigned char* der, uint32_t length) override;

 private:
  struct StackFree {
    void operator()(STACK_OF(X509) * stack) const;
  };
  std::unique_ptr<STACK_OF(X509), StackFree> results_;
};

}  // namespace pki

#endif
