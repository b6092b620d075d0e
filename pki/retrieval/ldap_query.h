// LdapQuery: one LDAP search for certificates or CRLs, over OpenLDAP.
//
// The search is first made without binding; when the server answers with
// operationsError (1) or referral (10) it is repeated once after an
// anonymous simple bind. Every value of the result that is DER (first byte
// 0x30) or hexadecimal text of DER ("{ASN}30..." or "30...") is returned.
#ifndef PKI_RETRIEVAL_LDAP_QUERY_H
#define PKI_RETRIEVAL_LDAP_QUERY_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nvx/bytes.h"
#include "pki/api/logger.h"

namespace pki {

// Attributes asked for when a URL names none; null-terminated.
extern const char* const kCertificateAttributes[];
extern const char* const kCrlAttributes[];

class LdapQuery {
 public:
  // `timeoutSeconds` limits each wait for the server (search, bind, second
  // search). `logger` may be null.
  LdapQuery(uint32_t timeoutSeconds, const Logger* logger);
  virtual ~LdapQuery();
  LdapQuery(const LdapQuery&) = delete;
  LdapQuery& operator=(const LdapQuery&) = delete;

  // Searches host:port (the library's default server for an empty host)
  // below `baseDn` with `scope` (0 base, 1 one level, 2 subtree) and
  // `filter` (null: none), for the null-terminated `attributes`. Returns the
  // converted values in the order of entries, attributes and values; empty
  // on every failure, each logged once. Never throws.
  std::vector<NVX::Bytes> Search(const char* host, uint32_t port, const char* baseDn, const char* const* attributes,
                                 int scope, const char* filter);

  // Makes a running Search give up at its next check (and within a fraction
  // of a second while it waits for the server). Safe from any thread.
  void Cancel() { cancelled_.store(true); }
  bool Cancelled() const { return cancelled_.load(); }

  // One attribute value as bytes: DER unchanged, "{ASN}" + hex or hex text
  // starting "30" decoded; anything else, and values of 5 bytes or less,
  // give an empty buffer.
  static NVX::Bytes ConvertValue(const unsigned char* value, size_t length);

 private:
  uint32_t timeout_;
  std::atomic<bool> cancelled_{false};
  const Logger* logger_;
};

}  // namespace pki

#endif
