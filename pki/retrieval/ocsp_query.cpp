#include "pki/retrieval/ocsp_query.h"

#include "nvx/bytes.h"
#include "pki/retrieval/client_lease.h"
#include "pki/retrieval/log.h"
#include "pki/retrieval/url_parser.h"

namespace pki {

OcspQuery::OcspQuery(const Logger* logger, const char* url, const unsigned char* request, uint32_t requestLength)
    : RemoteQuery(logger, url, request, requestLength) {}

OcspQuery::~OcspQuery() = default;

bool OcspQuery::Run() {
  response_.reset();
  ICryptoApi* api = Crypto();
  int secure = 0;
  int port = 0;
  char* host = nullptr;
  char* path = nullptr;
  // OpenSSL's parser keeps control characters in the path (CR LF would
  // reach the request as headers): such a URL is refused first.
  const bool parsedOk = url() != nullptr && api != nullptr && UrlBytesAcceptable(url(), logger()) &&
                       api->OSSL_HTTP_parse_url(url(), &secure, nullptr, &host, nullptr, &port, &path, nullptr,
                                                nullptr) == 1;
  // Owned whatever the outcome (a failed parse leaves them null). A URL
  // without a host (OpenSSL accepts the empty text) is no URL either.
  const CryptoBuffer<char> hostOwner(host);
  const CryptoBuffer<char> pathOwner(path);
  if (!parsedOk || host == nullptr || *host == '\0' || port < 0) {
    PKI_RETRIEVAL_LOG(logger(), "URL parsing error");
    return false;
  }

  PKI_RETRIEVAL_LOG(logger(), "Sending ocsp request to '%s'", url());

  HttpClient* client = nullptr;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (AbortRequested()) return false;
    http_ = std::make_unique<HttpClient>(logger());
    client = http_.get();
  }
  NVX::Bytes body;
  uint32_t code = HttpClient::kGenFailure;
  {
    ClientLease<HttpClient> lease(lock_, http_);
    code = client->PostOcsp(host, static_cast<uint32_t>(port), secure != 0, path != nullptr ? path : "/", data(),
                            dataLength(), body);
  }

  if (code == HttpClient::kOk && body.Len() > 0) {
    const unsigned char* cursor = body.GetData();
    response_.reset(api->d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(body.Len())));
  }
  return response_ != nullptr;
}

void OcspQuery::AbortOperation() {
  std::lock_guard<std::mutex> guard(lock_);
  if (http_) http_->AbortOperation();
}

}  // namespace pki
