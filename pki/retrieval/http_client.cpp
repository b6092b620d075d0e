/*
 * HTTP(S) retrieval over libcurl: GET of certificates and CRLs, POST of OCSP requests, with curl
 * failures reported as the WinINet-style codes callers expect. Get and PostOcsp claim the client
 * with Begin, give up when an abort is pending, and call Perform. Perform builds the URL part by
 * part, drives one easy handle through a multi handle and loops until the transfer ends or an
 * abort is seen. The multi handle is published under the mutex so that AbortOperation on another
 * thread can wake the poll. OnData fills a Transfer and stops early on an abort, a non-200 status
 * or the size limit; Get then retries once after a 407 and turns PEM into DER.
 */
#include "pki/retrieval/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "pki/crypto/facade.h"
#include "pki/crypto/owned.h"
#include "pki/retrieval/log.h"
#include "pki/platform/late_libraries.h"
#include "pki/retrieval/url_parser.h"

namespace pki {

namespace {

// GET requests send this user agent; OCSP POSTs send the shorter one below.
constexpr char kGetAgent[] = "Corvane_NVX_PKI";
constexpr char kPostAgent[] = "NVX";
// Longest object path Get sends; a longer path is cut to this length, not refused.
constexpr size_t kMaxPath = 4095;
// Going past this many redirects gives CURLE_TOO_MANY_REDIRECTS, reported as kRedirectFailed.
constexpr long kMaxRedirects = 5;

// Deleters for the curl handles, so that each early return in Perform frees whatever has been
// made.
struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct UrlDeleter {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// curl's failures as the WinINet numbers the library's callers know.
uint32_t MapCurlError(CURLcode code) {
  // Codes not listed fall to kInternalError; Perform deals with aborts and size overruns before it
  // calls this mapping.
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpClient::kTimeout;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpClient::kNameNotResolved;
    case CURLE_COULDNT_CONNECT:
      return HttpClient::kCannotConnect;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
      return HttpClient::kConnectionAborted;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_BAD_CONTENT_ENCODING:
      return HttpClient::kInvalidServerResponse;
    case CURLE_UNSUPPORTED_PROTOCOL:
      return HttpClient::kUnrecognizedScheme;
    case CURLE_URL_MALFORMAT:
      return HttpClient::kInvalidUrl;
    case CURLE_TOO_MANY_REDIRECTS:
      return HttpClient::kRedirectFailed;
    case CURLE_PEER_FAILED_VERIFICATION:
      return HttpClient::kInvalidCa;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
      return HttpClient::kSecureChannelError;
    case CURLE_OUT_OF_MEMORY:
      return HttpClient::kOutOfMemory;
    case CURLE_FILESIZE_EXCEEDED:
      return HttpClient::kFileTooLarge;
    default:
      return HttpClient::kInternalError;
  }
}

// False for a body shorter than the prefix, so memcmp never reads past the end.
bool StartsWith(const std::vector<unsigned char>& body, const char* prefix) {
  const size_t n = std::strlen(prefix);
  return body.size() >= n && std::memcmp(body.data(), prefix, n) == 0;
}

}  // namespace

// The state of one request: what arrived and why it stopped.
struct HttpClient::Transfer {
  // Set by Perform; OnData reaches the client's abort flag and logger through it.
  HttpClient* client = nullptr;
  const char* statusFormat = nullptr;  // status line of this verb
  std::vector<unsigned char> body;
  long status = 0;
  // Keeps the status to one log line per transfer, and tells Perform whether the response had
  // begun when a failure came.
  bool statusLogged = false;
  bool statusRejected = false;  // stopped because the status was not 200
  bool tooLarge = false;
  // OnData saw the abort flag and refused the data; curl reports that only as a write error, so
  // this flag names the cause.
  bool abortedInTransfer = false;
  // The handle whose response code LogStatus reads; null until Perform configures it.
  CURL* easy = nullptr;

  // The code is read at the first piece of data, or at the end for a response with no body.
  void LogStatus() {
    if (statusLogged) return;
    statusLogged = true;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    PKI_RETRIEVAL_LOG(client->logger_, statusFormat, static_cast<int>(status));
  }
};

namespace {

// Shared by every client in the process: SetTransferDeadline changes the budget of transfers
// started afterwards, because Deadline reads it at each start.
std::atomic<int64_t> transferDeadlineMs{HttpClient::kTransferDeadline.count()};

}  // namespace

HttpClient::HttpClient(const Logger* logger) : logger_(logger) {}

void HttpClient::SetTransferDeadline(std::chrono::milliseconds deadline) {
  transferDeadlineMs.store(deadline.count());
}

// Get computes this once, so a single deadline covers the first request and its 407 retry
// together.
std::chrono::steady_clock::time_point HttpClient::Deadline() {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(transferDeadlineMs.load());
}

HttpClient::~HttpClient() = default;

void HttpClient::SetTimeouts(uint32_t connectSeconds, uint32_t stallSeconds) {
  connectTimeout_ = connectSeconds;
  stallTimeout_ = stallSeconds;
}

// Fails while an earlier call still holds the client (sessionOpen_ set).
bool HttpClient::Begin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sessionOpen_) return false;
  sessionOpen_ = true;
  return true;
}

// Reads and clears the flag in one step, so an abort cancels one request and the next request does
// not see it again.
bool HttpClient::TakeAbort() { return aborted_.exchange(false); }

// The flag is set before the lock is taken, so OnData and the perform loop see it even while the
// lock is held elsewhere.
void HttpClient::AbortOperation() {
  aborted_.store(true);
  PKI_RETRIEVAL_LOG(logger_, "HTTP: AbortOperation() called.");
  std::lock_guard<std::mutex> lock(mutex_);
  // multi_ is set only while Perform is looping; the wakeup ends the curl_multi_poll wait at once
  // instead of after its one-second timeout.
  if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
  sessionOpen_ = false;
}

// Returning anything other than n makes curl stop with a write error; Perform tells the reasons
// apart by the flags set here.
size_t HttpClient::OnData(char* data, size_t size, size_t count, void* user) {
  Transfer& t = *static_cast<Transfer*>(user);
  const size_t n = size * count;
  // An abort is honoured at the next piece of data, even before the perform loop notices it.
  if (t.client->aborted_.load()) {
    t.abortedInTransfer = true;
    return 0;
  }
  t.LogStatus();
  if (t.status != 200) {
    // The body of a refused response is not wanted.
    t.statusRejected = true;
    return 0;
  }
  // Checked before appending, so the body never grows past kMaxBodySize, whatever size the server
  // announced.
  if (t.body.size() + n > kMaxBodySize) {
    t.tooLarge = true;
    return 0;
  }
  // Pieces are not logged: the download's one line names what it returns.
  t.body.insert(t.body.end(), reinterpret_cast<unsigned char*>(data), reinterpret_cast<unsigned char*>(data) + n);
  return n;
}

uint32_t HttpClient::Perform(Verb verb, const char* host, uint32_t port, bool secure, const char* path,
                             const unsigned char* body, uint32_t bodyLength, bool proxyAuthRetry,
                             std::chrono::steady_clock::time_point deadline, Transfer& transfer) {
  // Perform fills transfer but does not own it; Get hands it a fresh one for each attempt.
  transfer.client = this;
  // libcurl is loaded by the first transfer of the process.
  if (!LoadLateLibrary(LateLibrary::kCurl, logger_)) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: InternetOpen() failed: %lu.", static_cast<unsigned long>(kModuleNotFound));
    std::lock_guard<std::mutex> lock(mutex_);
    sessionOpen_ = false;
    return kInternalError;
  }
  // GET and POST log the status with different wording.
  transfer.statusFormat = verb == Verb::kGet ? "HTTP: Request status code: %d." : "HTTP: Status code: %d.";

  // The address is assembled part by part, so that a host name can only
  // ever name a host.
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  // Declared after url and before multi, so destruction runs multi, then easy, then url: the easy
  // handle never outlives the URL it points to.
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!url || !easy || !multi) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: InternetOpen() failed: %lu.", static_cast<unsigned long>(kOutOfMemory));
    return kOutOfMemory;
  }
  const std::string portText = std::to_string(port);
  const char* invalid = nullptr;
  if (curl_url_set(url.get(), CURLUPART_SCHEME, secure ? "https" : "http", 0) != CURLUE_OK ||
      host == nullptr || curl_url_set(url.get(), CURLUPART_HOST, host, 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_PORT, portText.c_str(), 0) != CURLUE_OK) {
    invalid = "invalid host or port";
  } else if (!UrlBytesAcceptable(path, nullptr) || std::strchr(path, ' ') != nullptr ||
             curl_url_set(url.get(), CURLUPART_PATH, path, 0) != CURLUE_OK) {
    // curl keeps the path as given: CR LF in it would end the request line
    // and start headers of the server's choosing, a space would end the
    // request target.
    invalid = "invalid path";
  }
  if (invalid != nullptr) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: InternetConnect failed: %lu %lu %s.",
                      static_cast<unsigned long>(kInvalidUrl), 0ul, invalid);
    // The session is released so that a later call can Begin.
    std::lock_guard<std::mutex> lock(mutex_);
    sessionOpen_ = false;
    return kInvalidUrl;
  }

  // curl writes its detailed message here; the buffer lives until Perform returns, past the last
  // use of the handle.
  char errorText[CURL_ERROR_SIZE] = {};
  CURL* h = easy.get();
  transfer.easy = h;
  curl_easy_setopt(h, CURLOPT_CURLU, url.get());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  // Keeps curl from using signals, which a process with several threads cannot share safely.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The first request and every redirect alike are limited to http and https, so a Location header
  // cannot lead to another scheme.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_USERAGENT, verb == Verb::kGet ? kGetAgent : kPostAgent);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout_));
  // With a limit of 1 byte per second, a transfer that receives nothing for stallTimeout_ seconds
  // is cut off.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, static_cast<long>(stallTimeout_));
  // What is left of the transfer's time; at least a millisecond, as 0 would
  // mean no limit at all.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  // Example: a 30 s deadline with 12 s already used leaves 18000 ms; a deadline already past gives
  // 1 ms, so the transfer times out at once.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(kReadSize));
  // curl refuses a response that announces more than kMaxBodySize; OnData catches any that grow
  // past it.
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxBodySize));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpClient::OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  // Secure requests check the server's chain but not its name. The trusted
  // roots are the system's, or those named by SSL_CERT_FILE and SSL_CERT_DIR
  // as for every OpenSSL user.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0')
    curl_easy_setopt(h, CURLOPT_CAINFO, file);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0')
    curl_easy_setopt(h, CURLOPT_CAPATH, dir);
  if (proxyAuthRetry) {
    // Let curl answer the proxy's challenge with the credentials configured
    // for the proxy.
    curl_easy_setopt(h, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  if (verb == Verb::kPost) {
    curl_slist* list = curl_slist_append(nullptr, "Content-Type: application/ocsp-request");
    if (list != nullptr) {
      // The empty Expect header stops curl from sending Expect: 100-continue and waiting on the
      // server before it sends the body.
      curl_slist* more = curl_slist_append(list, "Expect:");
      // If this second append fails, the first list is kept and the request goes out without the
      // Expect header.
      if (more != nullptr) list = more;
    }
    headers.reset(list);
    // Only a failure of the first append leaves no list at all.
    if (!headers) return kOutOfMemory;
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    // Never null: curl would otherwise read the body from its read callback.
    static const char kNoBody[] = "";
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body != nullptr ? static_cast<const void*>(body) : kNoBody);
    // The size is given explicitly, so the body may contain zero bytes without curl measuring it
    // with strlen.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bodyLength));
  }

  if (curl_multi_add_handle(multi.get(), h) != CURLM_OK) return kOutOfMemory;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Published under the mutex, so AbortOperation never wakes a multi handle that is being made
    // or destroyed.
    multi_ = multi.get();
  }
  CURLcode result = CURLE_OK;
  bool stoppedByAbort = false;
  for (;;) {
    int running = 0;
    // A multi-level failure ends the transfer and is reported as out of memory.
    if (curl_multi_perform(multi.get(), &running) != CURLM_OK) {
      result = CURLE_OUT_OF_MEMORY;
      break;
    }
    // Checked after each step; the poll below lasts at most a second, and AbortOperation's wakeup
    // ends it at once.
    if (aborted_.load()) {
      stoppedByAbort = true;
      break;
    }
    if (running == 0) {
      int left = 0;
      // The multi holds only this handle, so a DONE message carries its result.
      while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
        if (msg->msg == CURLMSG_DONE) result = msg->data.result;
      }
      break;
    }
    curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the multi handle is destroyed at return, so AbortOperation no longer touches
    // it.
    multi_ = nullptr;
  }
  // The easy handle leaves the multi here, so the multi cleanup at return finds no handle still
  // attached.
  curl_multi_remove_handle(multi.get(), h);

  // OnData's refusal shows up as a write error, so the flags decide, not the code; TakeAbort
  // clears the flag so the next request is not cancelled too.
  if (stoppedByAbort || transfer.abortedInTransfer || result == CURLE_ABORTED_BY_CALLBACK) {
    TakeAbort();
    PKI_RETRIEVAL_LOG(logger_, "HTTP: Operation canceled");
    return kAborted;
  }
  // Either OnData's own cut or curl's check of the announced size.
  if (transfer.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: Response larger than %lu bytes, download stopped.",
                      static_cast<unsigned long>(kMaxBodySize));
    return kFileTooLarge;
  }
  // A non-200 status stopped the body on purpose; curl's write error does not count here, and Get
  // or PostOcsp read transfer.status instead.
  if (transfer.statusRejected) return kOk;  // the caller judges the status
  long connectCode = 0;
  // CURLINFO_HTTP_CONNECTCODE holds the proxy's reply to CONNECT; only a 407 becomes a status, and
  // any other refusal falls through as a curl error.
  if (result != CURLE_OK && curl_easy_getinfo(h, CURLINFO_HTTP_CONNECTCODE, &connectCode) == CURLE_OK &&
      connectCode == 407) {
    // The proxy refused to open a tunnel for a secure request: the same
    // answer as a plain request's 407, judged by the caller.
    transfer.statusLogged = true;
    transfer.status = connectCode;
    PKI_RETRIEVAL_LOG(logger_, transfer.statusFormat, static_cast<int>(connectCode));
    return kOk;
  }
  if (result != CURLE_OK) {
    const uint32_t code = MapCurlError(result);
    const char* text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    if (transfer.statusLogged) {
      // The body had begun to arrive and could not be read to its end.
      PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: InternetReadFile failed: %lu %lu %s.",
                        static_cast<unsigned long>(code), 0ul, text);
    } else {
      PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: HttpSendRequest Failed: (%lu) %s", static_cast<unsigned long>(code),
                        text);
    }
    return code;
  }
  // A response with no body never called OnData, so the status is read here.
  transfer.LogStatus();
  return kOk;
}

uint32_t HttpClient::Get(const char* host, uint32_t port, bool secure, const char* path, unsigned char** data,
                         uint32_t* length) {
  // Outputs are cleared first, so a failure never leaves stale values behind for the caller.
  if (data != nullptr) *data = nullptr;
  if (length != nullptr) *length = 0;
  if (data == nullptr || length == nullptr) return kInvalidParameter;
  if (!Begin()) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: Existing query still in progress");
    return kGenFailure;
  }
  // An abort asked for before the request began cancels it and is used up here.
  if (TakeAbort()) return kAborted;

  // The object path always starts with "/" and fits 4095 characters.
  std::string objectPath = path != nullptr ? path : "";
  // Example: "ca.crt" becomes "/ca.crt"; a null or empty path becomes "/".
  if (objectPath.empty() || objectPath[0] != '/') objectPath.insert(objectPath.begin(), '/');
  // A 5000-character path is cut to its first 4095 characters.
  if (objectPath.size() > kMaxPath) objectPath.resize(kMaxPath);

  const auto deadline = Deadline();
  Transfer transfer;
  uint32_t code = Perform(Verb::kGet, host, port, secure, objectPath.c_str(), nullptr, 0, false, deadline, transfer);
  if (code != kOk) return code;
  if (transfer.status != 200) {
    if (transfer.status == 407) {
      PKI_RETRIEVAL_LOG(logger_, "HTTP: Proxy Authentication Required.");
      PKI_RETRIEVAL_LOG(logger_, "HTTP: Retrying request.");
      // Reset so the first response's body and its logged status do not carry over; the retry asks
      // curl to answer the proxy's challenge.
      transfer = Transfer{};
      code = Perform(Verb::kGet, host, port, secure, objectPath.c_str(), nullptr, 0, true, deadline, transfer);
      if (code != kOk) return code;
    }
    // The answer to the retry is judged like the first one.
    if (transfer.status != 200) {
      PKI_RETRIEVAL_LOG(logger_, "HTTP: HttpSendRequest failed.");
      return kGenFailure;
    }
  }

  const std::vector<unsigned char>& body = transfer.body;
  // malloc, so the caller can release the block with free; at least one byte, so an empty body
  // still yields a non-null pointer.
  std::unique_ptr<unsigned char, decltype(&std::free)> block(
      static_cast<unsigned char*>(std::malloc(body.empty() ? 1 : body.size())), &std::free);
  if (!block) return kOutOfMemory;
  uint32_t size = static_cast<uint32_t>(body.size());
  // PEM is decoded into the same block; DER is shorter than its base64 text, so body.size() bytes
  // are enough.
  if (body.size() >= 12 && (StartsWith(body, "-----BEGIN ") || StartsWith(body, "---- BEGIN "))) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: Data is in PEM format, converting to ASN.1 format");
    const uint32_t pemCode =
        PEMtoDERBytes(reinterpret_cast<const char*>(body.data()), size, block.get(), &size);
    if (pemCode != kOk) {
      PKI_RETRIEVAL_LOG(logger_, "HTTP: PEMtoDERBytes failed");
      return pemCode;
    }
  } else if (!body.empty()) {
    std::memcpy(block.get(), body.data(), body.size());
  }
  PKI_RETRIEVAL_LOG(logger_, "HTTP: returning %lu bytes.", static_cast<unsigned long>(size));
  *data = block.release();
  *length = size;
  return kOk;
}

// Unlike Get, there is no 407 retry and no PEM conversion: the body is returned as received.
uint32_t HttpClient::PostOcsp(const char* host, uint32_t port, bool secure, const char* path,
                              const unsigned char* request, uint32_t requestLength, NVX::Bytes& response) {
  response.Clear();
  if (!Begin()) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: ERROR: Existing query still in progress");
    return kGenFailure;
  }
  if (TakeAbort()) return kAborted;

  Transfer transfer;
  // A null request sends an empty body of length 0, whatever requestLength says.
  const uint32_t code = Perform(Verb::kPost, host, port, secure, path != nullptr ? path : "/", request,
                                request != nullptr ? requestLength : 0, false, Deadline(), transfer);
  if (code != kOk) return code;
  if (transfer.status != 200) {
    PKI_RETRIEVAL_LOG(logger_, "HTTP: HttpSendRequest failed.");
    return kGenFailure;
  }
  response.Set(static_cast<uint32_t>(transfer.body.size()), transfer.body.data());
  PKI_RETRIEVAL_LOG(logger_, "HTTP: Response of length %lu received.", static_cast<unsigned long>(response.Len()));
  return kOk;
}

// Decodes the first PEM block of the text, whatever its label; *outLength is the capacity on entry
// and the DER length on return.
uint32_t HttpClient::PEMtoDERBytes(const char* pem, uint32_t pemLength, unsigned char* out, uint32_t* outLength) {
  if (pem == nullptr || out == nullptr || outLength == nullptr) return kInvalidParameter;
  ICryptoApi* crypto = Crypto();
  if (crypto == nullptr) return kOutOfMemory;
  BIOPtr bio(crypto->BIO_new(crypto->BIO_s_mem()));
  if (!bio) return kOutOfMemory;
  if (pemLength > 0 && crypto->BIO_write(bio.get(), pem, static_cast<int>(pemLength)) <= 0) return kOutOfMemory;

  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long derLength = 0;
  if (crypto->PEM_read_bio(bio.get(), &name, &header, &der, &derLength) == 0) return kFunctionFailed;
  // From here on the three outputs are owned, so every return below frees them.
  CryptoBuffer<char> nameOwner(name);
  CryptoBuffer<char> headerOwner(header);
  CryptoBuffer<unsigned char> derOwner(der);
  // A DER longer than the capacity is refused with kInsufficientBuffer, and nothing is copied.
  if (derLength < 0 || static_cast<unsigned long>(derLength) > *outLength) return kInsufficientBuffer;
  if (derLength > 0) std::memcpy(out, der, static_cast<size_t>(derLength));
  *outLength = static_cast<uint32_t>(derLength);
  return kOk;
}

}  // namespace pki
