// ObjectQuery: the download shared by the certificate and CRL queries. The
// URL's scheme chooses the transport: HTTP and HTTPS fetch one DER (or PEM)
// object, LDAP searches return any number of attribute values. Every value
// is handed to the subclass, which decodes and keeps it.
#ifndef PKI_RETRIEVAL_OBJECT_QUERY_H
#define PKI_RETRIEVAL_OBJECT_QUERY_H

#include <cstdint>
#include <memory>
#include <mutex>

#include "pki/retrieval/http_client.h"
#include "pki/retrieval/ldap_query.h"
#include "pki/retrieval/remote_query.h"

namespace pki {

class ObjectQuery : public RemoteQuery {
 public:
  // What tells a certificate query from a CRL query.
  struct Kind {
    const char* const* defaultAttributes;  // LDAP attributes when the URL names none
    const char* httpParseFailure;          // log line for an HTTP body that does not decode
    const char* ldapParseFailure;          // log line for an LDAP value that does not decode
  };

  enum class Outcome {
    kKept,        // decoded, stored and logged
    kUnparsable,  // not an object of the query's type
    kNotStored,   // decoded, but no memory to keep it
  };

  // Parses the URL, replaces its base DN when the query was given one, and
  // downloads over HTTP (scheme 4, 5) or LDAP (scheme 1, 2). True when at
  // least one object was decoded and kept. Failures are logged, never thrown:
  // "URL parsing error", and for objects that do not decode the subclass's
  // HTTP or LDAP parse-failure line. Does nothing (false) once an abort was
  // requested.
  bool Run() override;

  // Stops the running transfer: the HTTP client's AbortOperation, the LDAP
  // client's Cancel. Only under the query's lock, so that it never meets a
  // client that is being created or destroyed.
  void AbortOperation() override;

 protected:
  // `dn` (may be null) of `dnLength` bytes replaces the URL's LDAP base DN
  // when both are non-zero; the text ends at its first NUL or after
  // `dnLength` bytes, whichever comes first. Neither `url` nor `dn` is
  // copied: both must outlive the query. `kind` must outlive it too.
  ObjectQuery(const Logger* logger, const char* url, const char* dn, uint32_t dnLength, const Kind& kind);

  // Decodes one DER object and keeps a copy.
  virtual Outcome Keep(const unsigned char* der, uint32_t length) = 0;

 private:
  bool FetchHttp();
  bool FetchLdap();

  const Kind& kind_;
  std::mutex lock_;  // guards http_ and ldap_
  std::unique_ptr<HttpClient> http_;
  std::unique_ptr<LdapQuery> ldap_;
};

}  // namespace pki

#endif
