/*
 * Runs one certificate or CRL download. Run parses the URL into `parsed`, puts the query's DN in
 * place of its path, and picks FetchHttp or FetchLdap by scheme. Each fetch creates its client
 * under lock_, holds it through a ClientLease while it works, and passes every object it receives
 * to the subclass's Keep. AbortOperation takes the same lock to reach whichever client exists.
 */
#include "pki/retrieval/object_query.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pki/retrieval/client_lease.h"
#include "pki/retrieval/log.h"
#include "pki/retrieval/url_parser.h"

namespace pki {

namespace {

// Deleter that releases the HTTP body with std::free, so the body is freed on every return path of
// FetchHttp.
struct MallocFree {
  void operator()(unsigned char* p) const { std::free(p); }
};

}  // namespace

ObjectQuery::ObjectQuery(const Logger* logger, const char* url, const char* dn, uint32_t dnLength, const Kind& kind)
    : RemoteQuery(logger, url, reinterpret_cast<const unsigned char*>(dn), dnLength), kind_(kind) {}

bool ObjectQuery::Run() {
  if (!ParseUrl(*this, url())) {
    PKI_RETRIEVAL_LOG(logger(), "URL parsing error");
    return false;
  }
  if (data() != nullptr && dataLength() != 0) {
    // The DN is read only as far as its length allows, whether or not the
    // caller terminated it.
    const char* dn = reinterpret_cast<const char*>(data());
    parsed.path = std::string(dn, strnlen(dn, dataLength()));
  }
  if (parsed.IsHttp()) return FetchHttp();
  if (parsed.IsLdap()) return FetchLdap();
  return false;
}

bool ObjectQuery::FetchHttp() {
  HttpClient* client = nullptr;
  {
    // The abort check and the client's creation share lock_ with AbortOperation. An abort before
    // this point ends the run here, and one after it finds http_ set.
    std::lock_guard<std::mutex> guard(lock_);
    if (AbortRequested()) return false;
    http_ = std::make_unique<HttpClient>(logger());
    client = http_.get();
  }
  ClientLease<HttpClient> lease(lock_, http_);

  unsigned char* body = nullptr;
  uint32_t length = 0;
  const uint32_t code = client->Get(parsed.host.c_str(), parsed.port, parsed.scheme == UrlScheme::kHttps,
                                    parsed.path ? parsed.path->c_str() : "", &body, &length);
  // Taken before the status check, so a body that arrives with an error code is freed too.
  const std::unique_ptr<unsigned char, MallocFree> owned(body);
  if (code != HttpClient::kOk || body == nullptr || length == 0) return false;

  switch (Keep(body, length)) {
    case Outcome::kKept:
      return true;
    case Outcome::kUnparsable:
      PKI_RETRIEVAL_LOG(logger(), "%s", kind_.httpParseFailure);
      return false;
    case Outcome::kNotStored:
      return false;
  }
  return false;
}

bool ObjectQuery::FetchLdap() {
  LdapQuery* client = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (AbortRequested()) return false;
    ldap_ = std::make_unique<LdapQuery>(GetTimeout(), logger());
    client = ldap_.get();
  }
  ClientLease<LdapQuery> lease(lock_, ldap_);

  // Pointers into parsed.attributes, ended by nullptr as Search requires. They stay valid while
  // `parsed` is unchanged.
  std::vector<const char*> named;
  if (parsed.attributes) {
    for (const std::string& attribute : *parsed.attributes) named.push_back(attribute.c_str());
    named.push_back(nullptr);
  }
  const std::vector<NVX::Bytes> values =
      client->Search(parsed.host.c_str(), parsed.port, parsed.path ? parsed.path->c_str() : nullptr,
                     parsed.attributes ? named.data() : kind_.defaultAttributes, parsed.scope,
                     parsed.filter ? parsed.filter->c_str() : nullptr);

  // True once any value is kept. Each unparsable value logs its own line, while kNotStored is
  // silent.
  bool obtained = false;
  for (const NVX::Bytes& value : values) {
    const Outcome outcome = Keep(value.GetData(), value.Len());
    if (outcome == Outcome::kKept) obtained = true;
    if (outcome == Outcome::kUnparsable) PKI_RETRIEVAL_LOG(logger(), "%s", kind_.ldapParseFailure);
  }
  return obtained;
}

void ObjectQuery::AbortOperation() {
  std::lock_guard<std::mutex> guard(lock_);
  if (http_) http_->AbortOperation();
  if (ldap_) ldap_->Cancel();
}

}  // namespace pki
