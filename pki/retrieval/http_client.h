// HttpClient: one HTTP or HTTPS transfer for a query, over libcurl.
//
// Get downloads a certificate or CRL (PEM bodies are returned as DER);
// PostOcsp sends a DER OCSP request. Both run synchronously on the query's
// worker thread; AbortOperation, from any other thread, stops a running
// transfer at once. Only http and https are spoken, also when following
// redirects (at most 5). Proxies come from http_proxy, https_proxy and
// no_proxy. Bodies larger than 100 MiB are not accepted, and no transfer
// lasts longer than 60 seconds.
#ifndef PKI_RETRIEVAL_HTTP_CLIENT_H
#define PKI_RETRIEVAL_HTTP_CLIENT_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "nvx/bytes.h"
#include "pki/base/logger.h"

namespace pki {

class HttpClient {
 public:
  // Status codes of the transfers (Windows error numbers, as the library's
  // callers know them).
  static constexpr uint32_t kOk = 0;
  static constexpr uint32_t kGenFailure = 31;          // busy client, or status other than 200
  static constexpr uint32_t kOutOfMemory = 14;
  static constexpr uint32_t kInvalidParameter = 87;    // PEM conversion without input or output
  static constexpr uint32_t kInsufficientBuffer = 122; // PEM conversion output does not fit
  static constexpr uint32_t kFileTooLarge = 223;       // body larger than kMaxBodySize
  static constexpr uint32_t kAborted = 995;
  static constexpr uint32_t kFunctionFailed = 1627;    // no PEM block could be read
  // Transfer failures, as WinINet numbers them.
  static constexpr uint32_t kInternalError = 12004;    // also: libcurl cannot be loaded
  static constexpr uint32_t kModuleNotFound = 126;     // logged when libcurl cannot be loaded
  static constexpr uint32_t kTimeout = 12002;
  static constexpr uint32_t kInvalidUrl = 12005;
  static constexpr uint32_t kUnrecognizedScheme = 12006;
  static constexpr uint32_t kNameNotResolved = 12007;
  static constexpr uint32_t kCannotConnect = 12029;
  static constexpr uint32_t kConnectionAborted = 12030;
  static constexpr uint32_t kInvalidCa = 12045;
  static constexpr uint32_t kInvalidServerResponse = 12152;
  static constexpr uint32_t kRedirectFailed = 12156;
  static constexpr uint32_t kSecureChannelError = 12157;

  static constexpr uint64_t kMaxBodySize = 100ull * 1024 * 1024;
  static constexpr uint32_t kReadSize = 32767;  // largest piece handed over at once

  explicit HttpClient(const Logger* logger);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // GET http(s)://host:port/path ("/" put in front of a relative path; the
  // path is cut at 4095 characters). On success (0) *data is a malloc block
  // with the body (DER when the body was PEM; the first PEM block only) and
  // *length its size; the caller frees it. On failure *data is null and
  // *length 0. Codes: see the constants above.
  uint32_t Get(const char* host, uint32_t port, bool secure, const char* path, unsigned char** data,
               uint32_t* length);

  // POST of a DER OCSP request to http(s)://host:port + path (the path as
  // given). `response` is cleared first and receives the body on success.
  uint32_t PostOcsp(const char* host, uint32_t port, bool secure, const char* path, const unsigned char* request,
                    uint32_t requestLength, NVX::Bytes& response);

  // Stops a running transfer (it returns 995) and makes the client free for
  // another transfer. Safe from any thread, any number of times.
  void AbortOperation();

  // Decodes the first PEM block of `pem` into `out`. *outLength holds the
  // capacity of `out` on entry and the decoded length on success. Returns 0,
  // 87 (null text, output or length), 14 (no memory stream), 1627 (no PEM
  // block readable) or 122 (decoded data does not fit).
  static uint32_t PEMtoDERBytes(const char* pem, uint32_t pemLength, unsigned char* out, uint32_t* outLength);

  // Time limits: for setting up the connection, and for a transfer during
  // which nothing at all arrives. Defaults 60 and 30 seconds.
  void SetTimeouts(uint32_t connectSeconds, uint32_t stallSeconds);

  // Overall limit of one transfer, from the start of Get or PostOcsp to its
  // end, a proxy retry included, so that a server that trickles its answer
  // cannot hold a validation for long. A transfer that runs past it fails
  // with 12002. 60 seconds.
  static constexpr std::chrono::milliseconds kTransferDeadline{60000};
  // Sets the overall limit of every transfer that starts afterwards, in the
  // whole process (tests shorten it; kTransferDeadline restores it).
  static void SetTransferDeadline(std::chrono::milliseconds deadline);

 private:
  struct Transfer;
  enum class Verb { kGet, kPost };

  // Runs one request to the end, or until `deadline`. Fills `transfer` and
  // returns a code.
  uint32_t Perform(Verb verb, const char* host, uint32_t port, bool secure, const char* path,
                   const unsigned char* body, uint32_t bodyLength, bool proxyAuthRetry,
                   std::chrono::steady_clock::time_point deadline, Transfer& transfer);
  static std::chrono::steady_clock::time_point Deadline();  // now + the transfer deadline
  bool Begin();  // claims the client; false when a transfer already holds it
  bool TakeAbort();

  static size_t OnData(char* data, size_t size, size_t count, void* user);

  const Logger* logger_;
  std::atomic<bool> aborted_{false};
  std::mutex mutex_;     // guards sessionOpen_ and multi_
  bool sessionOpen_ = false;
  void* multi_ = nullptr;  // the running transfer's CURLM, for wake-ups
  uint32_t connectTimeout_ = 60;
  uint32_t stallTimeout_ = 30;
};

}  // namespace pki

#endif
