// LdapQuery: one LDAP search for certificates or CRLs, over OpenLDAP.
//
// The search is first made without binding; when the server answers with
// operationsError (1) or referral (10) it is repeated once after an
// anonymous simple bind. Every value of the result that is DER (first byte
// 0x30) or hexadecimal text of DER ("{ASN}30..." or "30...") is returned.
//
// What one search receives is bounded like an HTTP body (100 MiB): the bytes
// that arrive on its connections (every message, each message on its own as
// soon as its header announces it), and the attribute values, each of which
// counts kValueCost bytes more than its length for keeping it, so that a
// flood of tiny values is bounded too. Past the bound the search stops and
// returns nothing.
#ifndef PKI_RETRIEVAL_LDAP_QUERY_H
#define PKI_RETRIEVAL_LDAP_QUERY_H

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "nvx/bytes.h"
#include "pki/base/logger.h"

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
  // on every failure, each logged once; past the size bound "LDAP: ERROR:
  // Response larger than <bound> bytes, download stopped.". Never throws.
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

  static constexpr uint64_t kMaxResponseSize = 100ull * 1024 * 1024;
  static constexpr uint64_t kValueCost = 64;  // bookkeeping of one value, charged on top of its bytes

  // Replaces kMaxResponseSize for this query (tests use a small bound).
  void SetMaxResponseSize(uint64_t bytes) { maxResponseSize_ = bytes; }

 private:
  uint32_t timeout_;
  uint64_t maxResponseSize_ = kMaxResponseSize;
  std::atomic<bool> cancelled_{false};
  const Logger* logger_;
};

}  // namespace pki

#endif
