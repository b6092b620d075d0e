// The TLS face of the library (include/pki/tls.h): the server of an attached
// client context is judged by the process-wide instance inside the
// handshake, through OpenSSL's certificate verification callback and, when
// a TLS 1.2 server may still staple an OCSP answer, its status callback.
#include "pki/tls.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/crypto/owned.h"
#include "pki/pki.h"

namespace pki {

namespace {

// What the library knows of one SSL: the host to check and the outcome.
struct TlsState {
  std::string host;
  uint32_t status = PKI_STATUS_NO;
  std::string reason;
  // Under TLS 1.2 with a stapled answer requested: the certificate step
  // left the decision to the status callback.
  bool deferred = false;
};

void FreeState(void* /*parent*/, void* pointer, CRYPTO_EX_DATA* /*data*/, int /*index*/, long /*argl*/,
               void* /*argp*/) {
  delete static_cast<TlsState*>(pointer);
}

// The SSL ex-data index of TlsState, taken once per process; -1 when
// OpenSSL gave none.
int StateIndex() {
  static const int index =
      Crypto()->CRYPTO_get_ex_new_index(CRYPTO_EX_INDEX_SSL, 0, nullptr, nullptr, nullptr, &FreeState);
  return index;
}

TlsState* FindState(const SSL* ssl) {
  const int index = StateIndex();
  if (ssl == nullptr || index < 0) return nullptr;
  return static_cast<TlsState*>(Crypto()->SslGetExData(ssl, index));
}

TlsState* EnsureState(SSL* ssl) {
  if (TlsState* state = FindState(ssl)) return state;
  const int index = StateIndex();
  if (ssl == nullptr || index < 0) return nullptr;
  auto* state = new (std::nothrow) TlsState();
  if (state == nullptr) return nullptr;
  if (Crypto()->SslSetExData(ssl, index, state) != 1) {
    delete state;
    return nullptr;
  }
  return state;
}

// The process-wide instance validates one path at a time.
std::mutex& ValidationMutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<unsigned char> Der(X509* cert) {
  ICryptoApi* api = Crypto();
  const int length = cert != nullptr ? api->i2d_X509(cert, nullptr) : 0;
  if (length <= 0) return {};
  std::vector<unsigned char> der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  if (api->i2d_X509(cert, &cursor) != length) return {};
  return der;
}

// The answer the server stapled, empty when none came.
std::vector<unsigned char> StapledAnswer(SSL* ssl) {
  unsigned char* answer = nullptr;
  const long length = Crypto()->SSL_ctrl(ssl, SSL_CTRL_GET_TLSEXT_STATUS_REQ_OCSP_RESP, 0, &answer);
  if (answer == nullptr || length <= 0) return {};
  return std::vector<unsigned char>(answer, answer + length);
}

int StatusCallback(SSL* ssl, void* arg);

// Whether OpenSSL will still call StatusCallback for `ssl`: a stapled
// answer was asked for, and the context's status callback is still ours (a
// host that replaced it would otherwise leave the server unjudged).
bool StatusCallbackFollows(SSL* ssl) {
  ICryptoApi* api = Crypto();
  if (api->SSL_ctrl(ssl, SSL_CTRL_GET_TLSEXT_STATUS_REQ_TYPE, 0, nullptr) != TLSEXT_STATUSTYPE_ocsp) return false;
  int (*installed)(SSL*, void*) = nullptr;
  api->SSL_CTX_ctrl(api->SSL_get_SSL_CTX(ssl), SSL_CTRL_GET_TLSEXT_STATUS_REQ_CB, 0, reinterpret_cast<void*>(&installed));
  return installed == &StatusCallback;
}

// Judges the server certificate `leaf` with the certificates the server
// sent (`sent`, which may hold `leaf` itself) for the host of `state`, or
// when none was set for `serverName` (the SNI name the client sent).
// Returns X509_V_OK or the X509_V_ERR_ code of the refusal, and records the
// outcome in `state`.
int Decide(TlsState& state, X509* leaf, STACK_OF(X509) * sent, std::vector<unsigned char> stapled,
           const char* serverName) {
  ICryptoApi* api = Crypto();
  state.deferred = false;
  auto refuse = [&state](int error, std::string reason) {
    state.status = PKI_STATUS_NOT_VALID;
    state.reason = std::move(reason);
    return error;
  };
  const std::lock_guard<std::mutex> lock(ValidationMutex());
  CPKI* instance = ProcessInstance();
  if (instance == nullptr) return refuse(X509_V_ERR_APPLICATION_VERIFICATION, "the library has no instance");
  const std::vector<unsigned char> der = Der(leaf);
  if (der.empty()) {
    instance->Log("PKI_TlsVerify: the server sent no readable certificate");
    return refuse(X509_V_ERR_APPLICATION_VERIFICATION, "the server sent no readable certificate");
  }
  if (state.host.empty() && serverName != nullptr) state.host = serverName;
  if (state.host.empty()) {
    instance->Log("PKI_TlsVerify: no host name to check, server refused");
    return refuse(X509_V_ERR_HOSTNAME_MISMATCH, "no host name to check");
  }
  instance->Log("PKI_TlsVerify: validating the certificate of server '%s'", state.host.c_str());
  if (instance->HostnameCheck(state.host.c_str(), der.data(), static_cast<uint32_t>(der.size())) != PKI_STATUS_OK) {
    instance->Log("PKI_TlsVerify: server '%s' refused: certificate not issued for this host", state.host.c_str());
    return refuse(X509_V_ERR_HOSTNAME_MISMATCH, "certificate not issued for host " + state.host);
  }

  // The rest of what the server sent, in its order, as PKI_Verify takes it.
  std::vector<std::vector<unsigned char>> extra;
  for (int i = 0; sent != nullptr && i < api->stack_X509_num(sent); ++i) {
    X509* cert = api->stack_X509_value(sent, i);
    if (cert == nullptr || api->X509_cmp(cert, leaf) == 0) continue;
    extra.push_back(Der(cert));
    if (extra.back().empty()) extra.pop_back();
  }
  std::vector<PkiAsnBufferList> nodes(extra.size());
  for (size_t i = 0; i < extra.size(); ++i) {
    nodes[i].data = extra[i].data();
    nodes[i].length = static_cast<uint32_t>(extra[i].size());
    nodes[i].next = i + 1 < extra.size() ? &nodes[i + 1] : nullptr;
  }
  if (!stapled.empty()) instance->Log("PKI_TlsVerify: the server stapled an OCSP answer");
  instance->SetStapledOcsp(std::move(stapled));
  const uint32_t status = instance->Verify(der.data(), static_cast<uint32_t>(der.size()),
                                           nodes.empty() ? nullptr : nodes.data());
  instance->SetStapledOcsp({});
  if (status == PKI_STATUS_OK) {
    instance->Log("PKI_TlsVerify: server '%s' accepted", state.host.c_str());
    state.status = PKI_STATUS_OK;
    state.reason.clear();
    return X509_V_OK;
  }
  int error = status == PKI_STATUS_NOT_VALID ? instance->LastVerifyError() : X509_V_ERR_APPLICATION_VERIFICATION;
  if (error == X509_V_OK) error = X509_V_ERR_APPLICATION_VERIFICATION;
  const char* text = api->X509_verify_cert_error_string(error);
  const std::string reason = "certificate not valid: " + std::string(text != nullptr ? text : "unknown error");
  instance->Log("PKI_TlsVerify: server '%s' refused: %s (%d)", state.host.c_str(), reason.c_str(), error);
  return refuse(error, reason);
}

// SSL_CTX_set_cert_verify_callback: takes X509_verify_cert's place.
int VerifyServer(X509_STORE_CTX* ctx, void* /*arg*/) {
  ICryptoApi* api = Crypto();
  auto* ssl = static_cast<SSL*>(api->X509_STORE_CTX_get_ex_data(ctx, api->SSL_get_ex_data_X509_STORE_CTX_idx()));
  TlsState* state = EnsureState(ssl);
  if (state == nullptr) {
    api->X509_STORE_CTX_set_error(ctx, X509_V_ERR_OUT_OF_MEM);
    return 0;
  }
  // A TLS 1.2 server sends its stapled answer after the certificate: the
  // decision waits for it (StatusCallback), and nothing of the client's
  // goes out before.
  if (api->SSL_version(ssl) < TLS1_3_VERSION && StatusCallbackFollows(ssl)) {
    state->deferred = true;
    state->status = PKI_STATUS_NO;
    api->X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  const int error =
      Decide(*state, api->X509_STORE_CTX_get0_cert(ctx), api->X509_STORE_CTX_get0_untrusted(ctx), StapledAnswer(ssl),
             api->SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  api->X509_STORE_CTX_set_error(ctx, error);
  return error == X509_V_OK ? 1 : 0;
}

// The OCSP status callback: 1 goes on, 0 aborts the handshake.
int StatusCallback(SSL* ssl, void* /*arg*/) {
  ICryptoApi* api = Crypto();
  TlsState* state = FindState(ssl);
  if (state == nullptr) return 0;  // the certificate step always leaves a state
  if (!state->deferred) return state->status == PKI_STATUS_OK ? 1 : 0;
  X509Ptr leaf(api->SSL_get1_peer_certificate(ssl));
  const int error = Decide(*state, leaf.get(), api->SSL_get_peer_cert_chain(ssl), StapledAnswer(ssl),
                           api->SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name));
  api->SSL_set_verify_result(ssl, error);
  return error == X509_V_OK ? 1 : 0;
}

}  // namespace

}  // namespace pki

using pki::Crypto;

extern "C" {

PKI_API uint32_t PKI_TlsAttachContext(SSL_CTX* ctx) {
  if (ctx == nullptr) return PKI_STATUS_INVALID_ARGUMENT;
  if (pki::ProcessInstance() == nullptr || pki::StateIndex() < 0) return PKI_STATUS_NO_STORE_MANAGER;
  ICryptoApi* api = Crypto();
  api->SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  api->SSL_CTX_set_cert_verify_callback(ctx, &pki::VerifyServer, nullptr);
  api->SSL_CTX_callback_ctrl(ctx, SSL_CTRL_SET_TLSEXT_STATUS_REQ_CB,
                             reinterpret_cast<void (*)(void)>(&pki::StatusCallback));
  api->SSL_CTX_ctrl(ctx, SSL_CTRL_SET_TLSEXT_STATUS_REQ_TYPE, TLSEXT_STATUSTYPE_ocsp, nullptr);
  return PKI_STATUS_OK;
}

PKI_API uint32_t PKI_TlsSetHost(SSL* ssl, const char* host) {
  if (ssl == nullptr || host == nullptr || *host == '\0') return PKI_STATUS_INVALID_ARGUMENT;
  pki::TlsState* state = pki::EnsureState(ssl);
  if (state == nullptr) return PKI_STATUS_OUT_OF_MEMORY;
  state->host = host;
  return PKI_STATUS_OK;
}

PKI_API uint32_t PKI_TlsGetResult(const SSL* ssl, char* reason, uint32_t size) {
  const pki::TlsState* state = pki::FindState(ssl);
  const uint32_t status = state != nullptr && !state->deferred ? state->status : static_cast<uint32_t>(PKI_STATUS_NO);
  if (reason != nullptr && size > 0) {
    std::string text = state != nullptr && !state->deferred ? state->reason : std::string();
    if (status == PKI_STATUS_NO) text = "the server was not validated";
    const size_t length = std::min<size_t>(text.size(), size - 1);
    std::memcpy(reason, text.data(), length);
    reason[length] = '\0';
  }
  return status;
}

}  // extern "C"
