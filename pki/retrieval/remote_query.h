// RemoteQuery: one download job (certificate, CRL or OCSP response) that the
// RemoteQueryRunner executes on a worker thread.
#ifndef PKI_RETRIEVAL_REMOTE_QUERY_H
#define PKI_RETRIEVAL_REMOTE_QUERY_H

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pki/base/logger.h"

namespace pki {

// Scheme codes of a parsed retrieval URL. 1 and 2 are served by the LDAP
// client, 4 and 5 by the HTTP client (5 asks for a secure transfer).
enum class UrlScheme : uint32_t {
  kNone = 0,
  kLdap = 1,   // "ldap://" and "ldapi://"
  kLdaps = 2,  // "ldaps://": nothing after the DN is split off
  kHttp = 4,
  kHttps = 5,
};

// LDAP search scopes as the URL names them.
enum LdapScope : int32_t { kScopeBase = 0, kScopeOneLevel = 1, kScopeSubtree = 2 };

// The parts of a retrieval URL. Unset optionals mean "not given": no path
// (and so no LDAP base DN), the query's default attribute list, no filter.
struct RemoteUrl {
  UrlScheme scheme = UrlScheme::kNone;
  std::string host;  // percent-decoded; may be empty
  uint32_t port = 0;
  std::optional<std::string> path;  // HTTP path with its "/", or LDAP base DN
  std::optional<std::vector<std::string>> attributes;
  int32_t scope = kScopeBase;
  std::optional<std::string> filter;

  bool IsLdap() const { return scheme == UrlScheme::kLdap || scheme == UrlScheme::kLdaps; }
  bool IsHttp() const { return scheme == UrlScheme::kHttp || scheme == UrlScheme::kHttps; }
};

class RemoteQuery {
 public:
  // Nothing is copied: `url` and `data` must outlive the query. `data` is
  // the query's input (a replacement LDAP base DN, or a DER OCSP request).
  RemoteQuery(const Logger* logger, const char* url, const unsigned char* data, uint32_t dataLength);
  virtual ~RemoteQuery();
  RemoteQuery(const RemoteQuery&) = delete;
  RemoteQuery& operator=(const RemoteQuery&) = delete;

  // Performs the download on the calling (worker) thread. True when at least
  // one object was obtained. The base class throws std::logic_error
  // "Base class method not implemented".
  virtual bool Run();

  // Called on another thread after a cancel: makes a running Run finish
  // soon (closes the transfer, sets the LDAP cancel flag). May be called
  // more than once, and before the query has created its clients; the base
  // does nothing. Implementations should consult AbortRequested() before
  // they start a transfer, so that an abort that came early is not lost.
  virtual void AbortOperation();

  // The runner marks the query before calling AbortOperation; the flag stays
  // set for the life of the query.
  void RequestAbort() { abortRequested_.store(true, std::memory_order_release); }
  bool AbortRequested() const { return abortRequested_.load(std::memory_order_acquire); }

  // Time-out of each LDAP wait, in seconds (0 until set).
  void SetTimeout(uint32_t seconds) { ldapTimeout_ = seconds; }
  uint32_t GetTimeout() const { return ldapTimeout_; }

  const Logger* logger() const { return logger_; }
  const char* url() const { return url_; }
  const unsigned char* data() const { return data_; }
  uint32_t dataLength() const { return dataLength_; }

  // Filled by ParseUrl (url_parser.h); empty after construction.
  RemoteUrl parsed;

 private:
  const Logger* logger_;
  const char* url_;
  const unsigned char* data_;
  uint32_t dataLength_;
  uint32_t ldapTimeout_ = 0;
  std::atomic<bool> abortRequested_{false};
};

}  // namespace pki

#endif
