// OcspQuery: posts one DER OCSP request to a responder over HTTP(S) and keeps
// the decoded answer. Judging the answer (status, signature, nonce, times)
// is the OCSP validation's business, not the query's.
#ifndef PKI_RETRIEVAL_OCSP_QUERY_H
#define PKI_RETRIEVAL_OCSP_QUERY_H

#include <openssl/ocsp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>

#include "pki/crypto/owned.h"
#include "pki/retrieval/http_client.h"
#include "pki/retrieval/remote_query.h"

namespace pki {

class OcspQuery : public RemoteQuery {
 public:
  // `url`: the responder, "http://" or "https://" (port 80 or 443 unless
  // given, path "/" unless given). `request` of `requestLength` bytes is the
  // POST body. Nothing is copied: both must outlive the query.
  OcspQuery(const Logger* logger, const char* url, const unsigned char* request, uint32_t requestLength);
  ~OcspQuery() override;

  // Logs "Sending ocsp request to '<url>'", posts the request and decodes
  // the body of a 200 answer. True when a response was decoded. An
  // unparsable URL logs "URL parsing error". Does nothing (false) once an
  // abort was requested.
  bool Run() override;

  // Stops a running POST (the HTTP client's AbortOperation), under the
  // query's lock.
  void AbortOperation() override;

  // The decoded response, still owned by the query (valid until it is
  // destroyed or run again); null until a run succeeded.
  OCSP_RESPONSE* GetResponse() const { return response_.get(); }
  // Hands the decoded response over to the caller; the query holds none
  // afterwards.
  OCSP_RESPONSEPtr TakeResponse() { return std::move(response_); }

 private:
  OCSP_RESPONSEPtr response_;
  std::mutex lock_;  // guards http_
  std::unique_ptr<HttpClient> http_;
};

}  // namespace pki

#endif
