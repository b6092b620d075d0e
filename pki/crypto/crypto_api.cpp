// The crypto facade: OpenSSL start-up, the FIPS state machine and every
// operation that does more than forward to OpenSSL.
#include "pki/crypto/crypto_api.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/opensslv.h>
#include <openssl/provider.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "nvx/text.h"
#include "pki/base/immortal.h"
#include "pki/crypto/recent_certificates.h"
#include "pki/crypto/secure_delete.h"
#include "pki/platform/module.h"
#include "pki/platform/paths.h"
#include "pki/platform/policy.h"

namespace pki {

namespace {

// Passed as the file and line to OpenSSL's allocation functions by the CRYPTO_* members below, so
// every allocation made through the facade reports this one fixed place.
constexpr const char* kFacadeFile = "pki/crypto/crypto_api.cpp";
constexpr int kFacadeLine = 1;
// Appended directly to the module folder with no separator added, so the folder text must already
// end in one.
constexpr const char* kConfigFile = "nvx_openssl.cnf";
// The property query that limits fetches to FIPS implementations. It is set as the default while
// FIPS is on, and FipsProperties answers it for explicit fetches.
constexpr const char* kFipsQuery = "fips=yes";

// The group policy is read once per process: -1 not yet read, else 0 or 1.
int g_groupPolicy = -1;

// Reads the policy file on the first call and caches the answer, so a change to the file is not
// seen until the process starts again.
uint32_t GroupPolicy() {
  if (g_groupPolicy < 0) {
    g_groupPolicy = platform::FipsPolicyInForce(platform::PolicyFilePath()) ? 1 : 0;
  }
  return static_cast<uint32_t>(g_groupPolicy);
}

// The certificates decoded last (see recent_certificates.h); never
// destroyed, like the facade itself.
RecentCertificates& Recent() {
  static Immortal<RecentCertificates> recent;
  return recent.Get();
}

// Writes the big-endian magnitude of `bn` right-aligned into `out[0..width)`.
bool PutRightAligned(const BIGNUM* bn, unsigned char* out, int width) {
  // With width 20, an r of 19 bytes is written as one zero byte followed by its 19 bytes. An r of
  // 21 bytes gives false and writes nothing.
  const int size = (BN_num_bits(bn) + 7) / 8;
  if (size > width) return false;
  return BN_bn2binpad(bn, out, width) == width;
}

// OpenSSL's legacy provider (RC2, DES, 3DES) is needed only by old PKCS#12
// files and keys. The configuration names its module, but it is activated
// here, the first time a decryption fails without it: a process that never
// meets such a file never loads it.
std::once_flag g_legacyOnce;
// Read without a lock by WithLegacyFallback. Its release store, made inside call_once, pairs with
// those acquire loads.
std::atomic<bool> g_legacyActive{false};

// The handle returned by the load, kept so it can be unloaded at exit; it stays null when the load
// failed.
OSSL_PROVIDER* g_legacyProvider = nullptr;

// Runs in OpenSSL's own clean-up at exit, before the providers go: the
// reference taken by the load is given back.
void UnloadLegacyProvider() {
  if (g_legacyProvider != nullptr) OSSL_PROVIDER_unload(g_legacyProvider);
  g_legacyProvider = nullptr;
}

void LoadLegacyProvider() {
  // One attempt per process, even if it fails. The error mark discards whatever the load queues,
  // so a failed load does not add errors to the decryption failure that triggered it.
  std::call_once(g_legacyOnce, [] {
    ERR_set_mark();
    g_legacyProvider = OSSL_PROVIDER_load(nullptr, "legacy");
    ERR_pop_to_mark();
    // The unload is registered only when a provider was actually loaded.
    if (g_legacyProvider != nullptr) OPENSSL_atexit(&UnloadLegacyProvider);
    g_legacyActive.store(g_legacyProvider != nullptr, std::memory_order_release);
  });
}

// Whether the failure just queued is an algorithm no active provider has.
bool AlgorithmUnsupported() {
  // Looks at both the earliest and the latest queued error, because the unsupported reason may sit
  // at either end of the queue.
  return ERR_GET_REASON(ERR_peek_error()) == ERR_R_UNSUPPORTED ||
         ERR_GET_REASON(ERR_peek_last_error()) == ERR_R_UNSUPPORTED;
}

// Runs a decryption; when it fails for an algorithm no active provider has,
// and the legacy provider was not active when it began, activates the
// provider and runs the decryption once more. A wrong password loads
// nothing; once the provider is there (or cannot be had) nothing is retried.
template <typename Decrypt>
auto WithLegacyFallback(Decrypt decrypt) -> decltype(decrypt()) {
  // Captured before the attempt, so only a failure that happened without the legacy provider is
  // retried. For example, a 3DES-protected PKCS#12 file met first fails with ERR_R_UNSUPPORTED;
  // the provider is loaded, the queue is cleared and the call runs again. A wrong password fails
  // for another reason and loads nothing.
  const bool hadLegacy = g_legacyActive.load(std::memory_order_acquire);
  auto result = decrypt();
  if (result == nullptr && !hadLegacy && AlgorithmUnsupported()) {
    LoadLegacyProvider();
    if (g_legacyActive.load(std::memory_order_acquire)) {
      // Drops the first attempt's errors so that the queue reflects only the retry.
      ERR_clear_error();
      result = decrypt();
    }
  }
  return result;
}

}  // namespace

// Each of these three decryptions goes through WithLegacyFallback, so an old encryption algorithm
// activates the legacy provider on first use.
PKCS8_PRIV_KEY_INFO* CCryptoApi::PKCS12_decrypt_skey(const PKCS12_SAFEBAG* bag, const char* password, int length) {
  return WithLegacyFallback([&] { return ::PKCS12_decrypt_skey(bag, password, length); });
}

STACK_OF(PKCS12_SAFEBAG)* CCryptoApi::PKCS12_unpack_p7encdata(PKCS7* p7, const char* password, int length) {
  return WithLegacyFallback([&] { return ::PKCS12_unpack_p7encdata(p7, password, length); });
}

PKCS8_PRIV_KEY_INFO* CCryptoApi::PKCS8_decrypt(const X509_SIG* sig, const char* password, int length) {
  return WithLegacyFallback([&] { return ::PKCS8_decrypt(sig, password, length); });
}

// The forwarding operations: each calls the OpenSSL function of its line.
#define PKI_CRYPTO_FORWARD(slot, ret, name, params, target, args) \
  ret CCryptoApi::name params { return ::target args; }
// Operations marked as own expand to nothing here: they are defined by hand in this file.
#define PKI_CRYPTO_OWN(slot, ret, name, params)
#include "pki/crypto_ops.inc"
#undef PKI_CRYPTO_FORWARD
#undef PKI_CRYPTO_OWN

CCryptoApi::CCryptoApi() {
  // OpenSSL looks for its provider modules and included configuration in
  // the library's folder, and loads the library's own configuration file.
  const std::string folder = platform::OwnModuleFolder();
  // OPENSSL_WIN32_UTF8 makes OpenSSL treat file names as UTF-8 on Windows. If any setenv fails,
  // the later ones and the configuration load are skipped, and fipsState_ keeps the value it had.
  if (setenv("OPENSSL_WIN32_UTF8", "1", 1) == 0 &&
      setenv("OPENSSL_MODULES", folder.c_str(), 1) == 0 &&
      setenv("OPENSSL_CONF_INCLUDE", folder.c_str(), 1) == 0) {
    const std::string config = folder + kConfigFile;
    // A failed load makes the state PKI_FIPS_ERR. The errors it queued are cleared so they do not
    // attach to the next operation.
    if (OSSL_LIB_CTX_load_config(nullptr, config.c_str()) < 1) {
      fipsState_ = PKI_FIPS_ERR;
      ERR_clear_error();
    }
  }
  // The group policy switches FIPS on at start-up unless the configuration could not be loaded.
  if (GroupPolicy() == 1 && fipsState_ != PKI_FIPS_ERR && fipsState_ != PKI_FIPS_ON) {
    fipsState_ = PKI_FIPS_ON;
    EVP_set_default_properties(nullptr, kFipsQuery);
  }
}

// --- decoding ---------------------------------------------------------------

// d2i_X509 as OpenSSL has it; a certificate decoded from the very same bytes
// a short while ago is answered from the recent ones. Decoding into an
// existing object, BER with indefinite lengths and certificates over the
// kept size always go to OpenSSL.
X509* CCryptoApi::d2i_X509(X509** out, const unsigned char** in, long length) {
  // The recent certificates are used only when the caller supplies no object to fill and gives
  // input bytes.
  const bool fresh = (out == nullptr || *out == nullptr) && in != nullptr;
  // A size of 0 marks a case that goes straight to OpenSSL.
  const size_t size = fresh ? RecentCertificates::CertificateSize(*in, length) : 0;
  if (size == 0) return ::d2i_X509(out, in, length);
  uint64_t generation = 0;
  // On a hit, *in advances past the certificate exactly as a decode would, and the known
  // certificate is stored in *out when out is given.
  if (X509* known = Recent().Find(*in, size, generation)) {
    *in += size;
    if (out != nullptr) *out = known;
    return known;
  }
  const unsigned char* start = *in;
  X509* cert = ::d2i_X509(out, in, length);
  // Remembered only when OpenSSL consumed exactly the expected bytes. The generation that Find
  // reported is passed back to Remember.
  if (cert != nullptr && static_cast<size_t>(*in - start) == size) Recent().Remember(start, size, cert, generation);
  return cert;
}

const char* CCryptoApi::FipsProperties() const {
  // Null while FIPS is not on, so the fetches below fall back to the default properties.
  return fipsState_ == PKI_FIPS_ON ? kFipsQuery : nullptr;
}

// --- FIPS and versions -----------------------------------------------------

int CCryptoApi::IsFIPSEnabled() {
  // True only when a FIPS provider is available and the default properties also require FIPS.
  return OSSL_PROVIDER_available(nullptr, "fips") == 1 &&
         EVP_default_properties_is_fips_enabled(nullptr) == 1;
}

uint32_t CCryptoApi::GetFIPSState() { return fipsState_; }

// Every other value, PKI_FIPS_ERR included, is named "FIPS_ERR".
const char* CCryptoApi::GetFIPSStateName() {
  switch (fipsState_) {
    case PKI_FIPS_NOTSET: return "FIPS_NOTSET";
    case PKI_FIPS_OFF: return "FIPS_OFF";
    case PKI_FIPS_ON: return "FIPS_ON";
    default: return "FIPS_ERR";
  }
}

// Transitions: ERR answers 0 and never changes here. Under the group policy the state becomes ON.
// OFF stays OFF, so a request to enable answers 0. ON goes OFF on a request to disable. NOTSET
// takes whichever state is asked for: enable 1 sets ON with "fips=yes", and 0 sets OFF with the
// defaults cleared.
int CCryptoApi::SetFIPSMode(uint32_t enable) {
  if (fipsState_ == PKI_FIPS_ERR) return 0;
  // Certificates decoded so far hold keys of the providers chosen before.
  Recent().Forget();
  if (GetFIPSGroupPolicy() == 1) {
    // The policy keeps FIPS on whatever the caller asks for.
    if (fipsState_ == PKI_FIPS_ON) return 1;
    fipsState_ = PKI_FIPS_ON;
    return EVP_set_default_properties(nullptr, kFipsQuery) == 1;
  }
  switch (fipsState_) {
    case PKI_FIPS_OFF:
      // Once switched off, FIPS cannot be switched on again.
      return enable == 0 ? 1 : 0;
    case PKI_FIPS_ON:
      if (enable != 0) return 1;
      fipsState_ = PKI_FIPS_OFF;
      return EVP_set_default_properties(nullptr, nullptr) == 1;
    default:
      fipsState_ = enable != 0 ? PKI_FIPS_ON : PKI_FIPS_OFF;
      return EVP_set_default_properties(nullptr, fipsState_ == PKI_FIPS_ON ? kFipsQuery : nullptr) == 1;
  }
}

// A null query returns the state to NOTSET, so SetFIPSMode may choose either way again. A non-null
// query leaves the state as it is: while ON, FipsProperties still answers "fips=yes" for the
// explicit fetches. In the ERR state the query is ignored and the defaults are cleared.
int CCryptoApi::SetDefaultProperties(const char* properties) {
  Recent().Forget();
  if (fipsState_ == PKI_FIPS_ERR) return EVP_set_default_properties(nullptr, nullptr);
  if (properties == nullptr) fipsState_ = PKI_FIPS_NOTSET;
  return EVP_set_default_properties(nullptr, properties);
}

uint32_t CCryptoApi::GetFIPSGroupPolicy() { return GroupPolicy(); }

// The version text of the headers this code was built against, unlike GetCryptoFileVersion, which
// asks the loaded library.
const char* CCryptoApi::GetOpenSSLVersionText() { return OPENSSL_VERSION_TEXT; }

const char* CCryptoApi::GetCryptoFileVersion() {
  // The library's text is copied once and cached in fileVersion_. An empty text or a failed
  // allocation answers "", and the copy is tried again on the next call.
  if (fileVersion_ == nullptr) {
    const char* version = OpenSSL_version(OPENSSL_VERSION_STRING);
    if (version != nullptr && *version != '\0') {
      const size_t length = std::strlen(version);
      auto* copy = static_cast<char*>(CRYPTO_zalloc(length + 1));
      if (copy != nullptr) {
        std::memcpy(copy, version, length);
        fileVersion_ = copy;
      }
    }
  }
  return fileVersion_ != nullptr ? fileVersion_ : "";
}

ICryptoApi* CCryptoApi::GetSelf() { return this; }

// --- TLS -------------------------------------------------------------------

// These four exist only in the suite's own OpenSSL builds.
int CCryptoApi::SSL_CTX_set_cert_store_verify_callback(SSL_CTX*, void*, void*) { return 0; }
int CCryptoApi::SSL_CTX_set_cert_from_issuer_callback(SSL_CTX*, void*, void*) { return 0; }
int CCryptoApi::SSL_CTX_set_sign_callback(SSL_CTX*, void*) { return 0; }
int CCryptoApi::SSL_set0_security_ex_data(SSL*, void*) { return 0; }

// All four ex-data accessors use slot 0.
int CCryptoApi::SSL_set_ex_data(SSL* ssl, void* data) { return ::SSL_set_ex_data(ssl, 0, data); }
void* CCryptoApi::SSL_get_ex_data(const SSL* ssl) { return ::SSL_get_ex_data(ssl, 0); }
int CCryptoApi::SSL_CTX_set_ex_data(SSL_CTX* ctx, void* data) { return ::SSL_CTX_set_ex_data(ctx, 0, data); }
void* CCryptoApi::SSL_CTX_get_ex_data(const SSL_CTX* ctx) { return ::SSL_CTX_get_ex_data(ctx, 0); }

SSL_CTX* CCryptoApi::NewTlsClientContext(uint32_t fips) {
  // A nonzero `fips` makes the context fetch only FIPS implementations, whatever the default
  // properties are.
  return ::SSL_CTX_new_ex(nullptr, fips != 0 ? kFipsQuery : nullptr, ::TLS_client_method());
}

int CCryptoApi::SetTlsProtocolVersion(SSL_CTX* ctx, int version) {
  // Pins both the maximum and the minimum to one version. If setting the maximum fails, the
  // minimum is left untouched and 0 is answered.
  if (::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, version, nullptr) != 1) return 0;
  return ::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, version, nullptr) == 1 ? 1 : 0;
}

int CCryptoApi::GetCipherBits(const SSL* ssl, int* bits) {
  return ::SSL_CIPHER_get_bits(::SSL_get_current_cipher(ssl), bits);
}

const char* CCryptoApi::GetCipherName(const SSL* ssl) {
  return ::SSL_CIPHER_get_name(::SSL_get_current_cipher(ssl));
}

long CCryptoApi::SetMsgCallbackArg(SSL* ssl, void* arg) {
  return ::SSL_ctrl(ssl, SSL_CTRL_SET_MSG_CALLBACK_ARG, 0, arg);
}

// The BIO is reset before each message, so for a memory BIO it holds only this message's trace.
void CCryptoApi::TraceMessage(int writeFlag, int version, int contentType, const void* buffer, size_t length,
                              SSL* ssl, void* bio) {
  ::BIO_ctrl(static_cast<BIO*>(bio), BIO_CTRL_RESET, 0, nullptr);
  ::SSL_trace(writeFlag, version, contentType, buffer, length, ssl, bio);
}

int CCryptoApi::IsShutdownReceived(const SSL* ssl) {
  // A null connection counts as already shut down.
  if (ssl == nullptr) return 1;
  return (::SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0 ? 1 : 0;
}

int CCryptoApi::IsCertificateUnknownAlert(const SSL* ssl) {
  if (ssl == nullptr) return 0;
  // Inspects only the latest queued error. A system error answers 0.
  const unsigned long error = ::ERR_peek_last_error();
  if (ERR_SYSTEM_ERROR(error)) return 0;
  return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN
             ? 1
             : 0;
}

int CCryptoApi::SetDontInsertEmptyFragments(SSL* ssl, uint32_t enable) {
  if (ssl == nullptr) return 0;
  if (enable != 0) {
    ::SSL_set_options(ssl, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  } else {
    ::SSL_clear_options(ssl, SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS);
  }
  return 1;
}

long CCryptoApi::SetClientSessionCache(SSL_CTX* ctx) {
  return ::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_SESS_CACHE_MODE, SSL_SESS_CACHE_CLIENT, nullptr);
}

// The text comes from the facade's zeroing allocator, so it is terminated and must be released
// with CRYPTO_free. Null when the allocation fails.
char* CCryptoApi::GetSessionIdHex(const SSL_SESSION* session) {
  unsigned int length = 0;
  const unsigned char* id = ::SSL_SESSION_get_id(session, &length);
  const std::string hex = NVX::buf_to_hexstr(id, length);
  auto* text = static_cast<char*>(CRYPTO_zalloc(hex.size() + 1));
  if (text != nullptr) std::memcpy(text, hex.data(), hex.size());
  return text;
}

// --- BIO -------------------------------------------------------------------

int CCryptoApi::BioPrintf(BIO* bio, const char* format, ...) {
  // Output longer than 2047 characters is cut off. The result is then printed through "%s", so a
  // "%" in it is not read as a format again.
  char buffer[2048] = {};
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  buffer[sizeof buffer - 1] = '\0';
  return ::BIO_printf(bio, "%s", buffer);
}

// These file, descriptor and memory helpers call BIO_ctrl directly with the request codes that
// OpenSSL's BIO macros use.
int CCryptoApi::BioSeek(BIO* bio, long offset) {
  return static_cast<int>(::BIO_ctrl(bio, BIO_C_FILE_SEEK, offset, nullptr));
}
int CCryptoApi::BioTell(BIO* bio) { return static_cast<int>(::BIO_ctrl(bio, BIO_C_FILE_TELL, 0, nullptr)); }
int CCryptoApi::BioEof(BIO* bio) { return static_cast<int>(::BIO_ctrl(bio, BIO_CTRL_EOF, 0, nullptr)); }
long CCryptoApi::BioReadFilename(BIO* bio, const char* name) {
  return ::BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_READ, const_cast<char*>(name));
}
long CCryptoApi::BioGetFp(BIO* bio, FILE** fp) { return ::BIO_ctrl(bio, BIO_C_GET_FILE_PTR, 0, fp); }
long CCryptoApi::BioWriteFilename(BIO* bio, const char* name) {
  return ::BIO_ctrl(bio, BIO_C_SET_FILENAME, BIO_CLOSE | BIO_FP_WRITE, const_cast<char*>(name));
}
long CCryptoApi::BioSetFd(BIO* bio, int fd, int closeFlag) { return ::BIO_int_ctrl(bio, BIO_C_SET_FD, closeFlag, fd); }
long CCryptoApi::BioGetMemData(BIO* bio, char** data) { return ::BIO_ctrl(bio, BIO_CTRL_INFO, 0, data); }

// --- errors ----------------------------------------------------------------

void CCryptoApi::ErrPutError(int library, int reason, const char* file, int line) {
  ::ERR_new();
  ::ERR_set_debug(file, line, "CCryptoApi::ERR_put_error_fn");
  ::ERR_set_error(library, reason, nullptr);
}

// --- certificates, names, verification --------------------------------------

X509* CCryptoApi::X509_new() { return ::X509_new_ex(nullptr, FipsProperties()); }

// Returns the DER length of the subject name, or 0 for a null certificate or a failed encoding.
int CCryptoApi::GetSubjectNameDerLength(const X509* x509) {
  if (x509 == nullptr) return 0;
  size_t length = 0;
  if (::X509_NAME_get0_der(::X509_get_subject_name(x509), nullptr, &length) != 1) return 0;
  return static_cast<int>(length);
}

X509_NAME* CCryptoApi::NameFromEntries(const STACK_OF(X509_NAME_ENTRY)* entries) {
  X509_NAME* name = ::X509_NAME_new();
  if (name == nullptr) return nullptr;
  const int count = stack_X509_NAME_ENTRY_num(entries);
  for (int i = 0; i < count; ++i) {
    // Each entry becomes an RDN of its own, appended at the end.
    ::X509_NAME_add_entry(name, sk_X509_NAME_ENTRY_value(entries, i), -1, i == 0 ? 1 : 0);
  }
  return name;
}

// These three accessors treat a null context as having nothing and do nothing with it.
STACK_OF(X509)* CCryptoApi::X509_STORE_CTX_get0_untrusted(const X509_STORE_CTX* ctx) {
  return ctx != nullptr ? ::X509_STORE_CTX_get0_untrusted(ctx) : nullptr;
}
STACK_OF(X509)* CCryptoApi::X509_STORE_CTX_get0_chain(const X509_STORE_CTX* ctx) {
  return ctx != nullptr ? ::X509_STORE_CTX_get0_chain(ctx) : nullptr;
}
void CCryptoApi::X509_STORE_CTX_set_error(X509_STORE_CTX* ctx, int error) {
  if (ctx != nullptr) ::X509_STORE_CTX_set_error(ctx, error);
}

// --- keys and digests ------------------------------------------------------

EVP_PKEY* CCryptoApi::NewPkeyOfType(int type) {
  // A type of 0 leaves the key untyped.
  EVP_PKEY* key = ::EVP_PKEY_new();
  if (key != nullptr && type != 0) ::EVP_PKEY_set_type(key, type);
  return key;
}

EVP_PKEY* CCryptoApi::d2i_AutoPrivateKey(EVP_PKEY** key, const unsigned char** in, long length) {
  return ::d2i_AutoPrivateKey_ex(key, in, length, nullptr, FipsProperties());
}

// Maps an alias id to its base type, for example EVP_PKEY_RSA2 to EVP_PKEY_RSA.
int CCryptoApi::GetPkeyBaseType(const EVP_PKEY* pkey) { return ::EVP_PKEY_type(::EVP_PKEY_get_id(pkey)); }

EVP_PKEY_CTX* CCryptoApi::EVP_PKEY_CTX_new(EVP_PKEY* pkey) {
  return ::EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, FipsProperties());
}

// Sets FIPS 186-2 style DSA parameter generation: 512 to 1024 bits, a 160-bit q and SHA1. Answers
// -1 for a size outside that range or for any failed step, and 1 on success.
int CCryptoApi::SetDsaParamgenFips186(EVP_PKEY_CTX* ctx, int bits) {
  if (bits < 512 || bits > 1024) return -1;
  if (::EVP_PKEY_CTX_set_dsa_paramgen_type(ctx, "fips186_2") < 1) return -1;
  if (::EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx, bits) < 1) return -1;
  if (::EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx, 160) < 1) return -1;
  if (::EVP_PKEY_CTX_set_dsa_paramgen_md_props(ctx, "SHA1", "") < 1) return -1;
  return 1;
}

const EVP_MD* CCryptoApi::GetDigestByNid(int nid) { return ::EVP_get_digestbyname(::OBJ_nid2sn(nid)); }

EVP_MD* CCryptoApi::EVP_MD_fetch(OSSL_LIB_CTX* libctx, const char* algorithm, const char* properties) {
  // A query given by the caller is used as it is; only a null one is replaced.
  return ::EVP_MD_fetch(libctx, algorithm, properties != nullptr ? properties : FipsProperties());
}

int CCryptoApi::MdCtxGetSize(const EVP_MD_CTX* ctx) { return ::EVP_MD_get_size(EVP_MD_CTX_get0_md(ctx)); }

// The raw form is r followed by s, each right-aligned in 20 bytes, 40 bytes in all. An r or s
// longer than 20 bytes fails, and the buffer is released again.
int CCryptoApi::DsaSigDerToRaw(const unsigned char* der, uint32_t length, unsigned char** raw,
                               uint32_t* rawLength) {
  // The outputs are cleared only after the arguments pass these checks.
  if (der == nullptr || raw == nullptr || rawLength == nullptr || length == 0) return 0;
  *raw = nullptr;
  *rawLength = 0;
  const unsigned char* cursor = der;
  DSA_SIG* sig = ::d2i_DSA_SIG(nullptr, &cursor, static_cast<long>(length));
  if (sig == nullptr) return 0;
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ::DSA_SIG_get0(sig, &r, &s);
  int ok = 0;
  auto* buffer = static_cast<unsigned char*>(CRYPTO_zalloc(40));
  if (buffer != nullptr && PutRightAligned(r, buffer, 20) && PutRightAligned(s, buffer + 20, 20)) {
    *raw = buffer;
    *rawLength = 40;
    ok = 1;
  } else {
    CRYPTO_free(buffer);
  }
  ::DSA_SIG_free(sig);
  return ok;
}

int CCryptoApi::DsaSigRawToDer(const unsigned char* raw, uint32_t length, unsigned char** der,
                               uint32_t* derLength) {
  // Only the 40-byte raw form is accepted.
  if (raw == nullptr || der == nullptr || derLength == nullptr || length != 40) return 0;
  *der = nullptr;
  *derLength = 0;
  DSA_SIG* sig = ::DSA_SIG_new();
  // Each half is read as an unsigned big-endian number, so leading zero bytes are harmless.
  BIGNUM* r = ::BN_bin2bn(raw, 20, nullptr);
  BIGNUM* s = ::BN_bin2bn(raw + 20, 20, nullptr);
  // On any failure all three objects are freed. After a successful set0 the signature owns r and
  // s.
  if (sig == nullptr || r == nullptr || s == nullptr || ::DSA_SIG_set0(sig, r, s) != 1) {
    ::BN_free(r);
    ::BN_free(s);
    ::DSA_SIG_free(sig);
    return 0;
  }
  int ok = 0;
  // The first call only measures the encoding; the second writes into a buffer of exactly that
  // size.
  const int size = ::i2d_DSA_SIG(sig, nullptr);
  if (size > 0) {
    auto* buffer = static_cast<unsigned char*>(CRYPTO_zalloc(static_cast<size_t>(size)));
    unsigned char* cursor = buffer;
    if (buffer != nullptr && ::i2d_DSA_SIG(sig, &cursor) == size) {
      *der = buffer;
      *derLength = static_cast<uint32_t>(size);
      ok = 1;
    } else {
      CRYPTO_free(buffer);
    }
  }
  ::DSA_SIG_free(sig);
  return ok;
}

// Builds an HMAC context keyed with `key` over `md`'s digest name. The caller's properties, when
// given, are passed both to the fetch and to the context.
EVP_MAC_CTX* CCryptoApi::NewHmacContext(const EVP_MD* md, const unsigned char* key, uint32_t keyLength,
                                        const char* properties) {
  EVP_MAC* mac = ::EVP_MAC_fetch(nullptr, "HMAC", properties);
  if (mac == nullptr) return nullptr;
  EVP_MAC_CTX* ctx = ::EVP_MAC_CTX_new(mac);
  ::EVP_MAC_free(mac);
  if (ctx == nullptr) return nullptr;
  // Room for the digest, the optional properties and the end marker.
  OSSL_PARAM params[3];
  int n = 0;
  params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(::EVP_MD_get0_name(md)), 0);
  if (properties != nullptr) {
    params[n++] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_PROPERTIES, const_cast<char*>(properties), 0);
  }
  params[n] = OSSL_PARAM_construct_end();
  if (::EVP_MAC_CTX_set_params(ctx, params) != 1 || ::EVP_MAC_init(ctx, key, keyLength, nullptr) != 1) {
    ::EVP_MAC_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

EVP_PKEY* CCryptoApi::EVP_PKCS82PKEY(const PKCS8_PRIV_KEY_INFO* p8) {
  return ::EVP_PKCS82PKEY_ex(p8, nullptr, FipsProperties());
}

// Encodes the shrouded key and decodes it again, so the caller receives an independent X509_SIG
// that it must free. The bag keeps its own.
X509_SIG* CCryptoApi::GetSafeBagPkcs8(const PKCS12_SAFEBAG* bag) {
  const X509_SIG* shrouded = ::PKCS12_SAFEBAG_get0_pkcs8(bag);
  if (shrouded == nullptr) return nullptr;
  unsigned char* der = nullptr;
  const int length = ::i2d_X509_SIG(shrouded, &der);
  if (length <= 0) return nullptr;
  const unsigned char* cursor = der;
  X509_SIG* copy = ::d2i_X509_SIG(nullptr, &cursor, length);
  ::OPENSSL_free(der);
  return copy;
}

// The attribute still belongs to the bag; the const_cast only adapts the return type.
ASN1_TYPE* CCryptoApi::GetSafeBagAttribute(const PKCS12_SAFEBAG* bag, int nid) {
  return const_cast<ASN1_TYPE*>(::PKCS12_get_attr_gen(::PKCS12_SAFEBAG_get0_attrs(bag), nid));
}

STACK_OF(PKCS12_SAFEBAG)* CCryptoApi::stack_PKCS12_SAFEBAG_new_null() { return sk_PKCS12_SAFEBAG_new_null(); }

int CCryptoApi::GetPkcs7TypeNid(const PKCS7* p7) {
  return p7 == nullptr ? NID_undef : ::OBJ_obj2nid(p7->type);
}

int CCryptoApi::Pkcs7TypeIsSigned(const PKCS7* p7) {
  return p7 != nullptr && ::OBJ_obj2nid(p7->type) == NID_pkcs7_signed ? 1 : 0;
}

EVP_PKEY* CCryptoApi::PEM_read_bio_PrivateKey(BIO* bio, EVP_PKEY** key, pem_password_cb* callback,
                                              void* userData) {
  return ::PEM_read_bio_PrivateKey_ex(bio, key, callback, userData, nullptr, FipsProperties());
}

// --- memory ----------------------------------------------------------------

void* CCryptoApi::CRYPTO_zalloc(size_t size) { return ::CRYPTO_zalloc(size, kFacadeFile, kFacadeLine); }
void* CCryptoApi::CRYPTO_realloc(void* address, size_t size) {
  return ::CRYPTO_realloc(address, size, kFacadeFile, kFacadeLine);
}
void CCryptoApi::CRYPTO_free(void* address) { ::CRYPTO_free(address, kFacadeFile, kFacadeLine); }
void CCryptoApi::CRYPTO_clear_free(void* address, size_t size) {
  ::CRYPTO_clear_free(address, size, kFacadeFile, kFacadeLine);
}

// 160 bits give 20 bytes, and zero gives 0.
int CCryptoApi::BnNumBytes(const BIGNUM* bn) { return (::BN_num_bits(bn) + 7) / 8; }

// "fips=no" fetches the null cipher from a non-FIPS provider whatever the default properties are.
EVP_CIPHER* CCryptoApi::GetNullCipher() { return ::EVP_CIPHER_fetch(nullptr, "null", "fips=no"); }

EC_GROUP* CCryptoApi::EC_GROUP_new_by_curve_name(int nid) {
  return ::EC_GROUP_new_by_curve_name_ex(nullptr, FipsProperties(), nid);
}

// --- files -----------------------------------------------------------------

int32_t CCryptoApi::SecureDeleteFile(const char* path, uint32_t length) {
  // The file helpers forward to the platform and secure-delete code.
  return pki::SecureDeleteFile(path, length);
}

uint32_t CCryptoApi::RestrictFileToUser(const char* path) { return platform::RestrictToUser(path); }

// --- typed stacks ----------------------------------------------------------

namespace {
// Typed OpenSSL stacks are generic stacks underneath, so one set of generic calls can serve every
// element type.
template <class Stack>
const OPENSSL_STACK* Generic(const Stack* stack) {
  return reinterpret_cast<const OPENSSL_STACK*>(stack);
}
template <class Stack>
OPENSSL_STACK* Generic(Stack* stack) {
  return reinterpret_cast<OPENSSL_STACK*>(stack);
}
template <class Stack>
int NullSafeCount(const Stack* stack) {
  // A null stack counts as empty.
  return stack == nullptr ? 0 : ::OPENSSL_sk_num(Generic(stack));
}
template <class Element, class Stack>
Element* ValueAt(const Stack* stack, int index) {
  return static_cast<Element*>(::OPENSSL_sk_value(Generic(stack), index));
}

// Frees every object the record owns and then the record itself, using the allocator that the
// facade's CRYPTO_zalloc uses.
void FreeStoreIdentity(void* element) {
  auto* record = static_cast<PkiStoreIdentity*>(element);
  if (record == nullptr) return;
  ::ASN1_STRING_free(record->localKeyId);
  ::EVP_PKEY_free(record->privateKey);
  ::PKCS12_SAFEBAG_free(record->keyBag);
  ::X509_free(record->certificate);
  ::CRYPTO_free(record, kFacadeFile, kFacadeLine);
}
// Adapts a typed free function to the void* callback that pop_free expects.
template <class Element, void (*Free)(Element*)>
void FreeAs(void* element) {
  Free(static_cast<Element*>(element));
}
}  // namespace

// Each macro defines one member of CCryptoApi for element type E. Only the members that the list
// below expands exist for each type.
#define PKI_STACK_COMMON(E)                                                                 \
  int CCryptoApi::stack_##E##_num(const STACK_OF(E) * stack) { return NullSafeCount(stack); } \
  E* CCryptoApi::stack_##E##_value(const STACK_OF(E) * stack, int index) { return ValueAt<E>(stack, index); }
#define PKI_STACK_FREE(E) \
  void CCryptoApi::stack_##E##_free(STACK_OF(E) * stack) { ::OPENSSL_sk_free(Generic(stack)); }
#define PKI_STACK_POP_FREE(E)                                          \
  void CCryptoApi::stack_##E##_pop_free(STACK_OF(E) * stack) {           \
    ::OPENSSL_sk_pop_free(Generic(stack), &FreeAs<E, ::E##_free>);      \
  }
#define PKI_STACK_PUSH(E)                                                      \
  int CCryptoApi::stack_##E##_push(STACK_OF(E) * stack, E * element) {           \
    return ::OPENSSL_sk_push(Generic(stack), element);                          \
  }
#define PKI_STACK_NEW(E)                                                                \
  STACK_OF(E) * CCryptoApi::stack_##E##_new_null() {                                   \
    return reinterpret_cast<STACK_OF(E)*>(::OPENSSL_sk_new_null());                     \
  }
#define PKI_STACK_DELETE(E)                                                        \
  E* CCryptoApi::stack_##E##_delete(STACK_OF(E) * stack, int index) {                \
    return static_cast<E*>(::OPENSSL_sk_delete(Generic(stack), index));             \
  }

// The types and operations the facade offers.
PKI_STACK_COMMON(GENERAL_NAME)
PKI_STACK_FREE(GENERAL_NAME)
PKI_STACK_NEW(X509)
PKI_STACK_COMMON(X509)
PKI_STACK_POP_FREE(X509)
PKI_STACK_FREE(X509)
PKI_STACK_PUSH(X509)
PKI_STACK_DELETE(X509)
PKI_STACK_COMMON(X509_NAME_ENTRY)
PKI_STACK_FREE(X509_NAME_ENTRY)
PKI_STACK_PUSH(X509_NAME_ENTRY)
PKI_STACK_NEW(X509_NAME_ENTRY)
PKI_STACK_COMMON(X509_CRL)
PKI_STACK_POP_FREE(X509_CRL)
PKI_STACK_PUSH(X509_CRL)
PKI_STACK_NEW(X509_CRL)
PKI_STACK_DELETE(X509_CRL)
PKI_STACK_COMMON(X509_NAME)
PKI_STACK_NEW(X509_NAME)
PKI_STACK_COMMON(PKCS7)
PKI_STACK_POP_FREE(PKCS7)
PKI_STACK_FREE(PKCS7)
PKI_STACK_PUSH(PKCS7)
PKI_STACK_NEW(PKCS7)
PKI_STACK_COMMON(PKCS12_SAFEBAG)
PKI_STACK_POP_FREE(PKCS12_SAFEBAG)
PKI_STACK_FREE(PKCS12_SAFEBAG)
PKI_STACK_PUSH(PKCS12_SAFEBAG)
PKI_STACK_COMMON(X509_OBJECT)
PKI_STACK_FREE(X509_OBJECT)
PKI_STACK_NEW(X509_OBJECT)
PKI_STACK_PUSH(X509_OBJECT)
void CCryptoApi::stack_X509_OBJECT_sort(STACK_OF(X509_OBJECT) * stack) { ::OPENSSL_sk_sort(Generic(stack)); }
PKI_STACK_COMMON(DIST_POINT)
PKI_STACK_POP_FREE(DIST_POINT)
PKI_STACK_COMMON(ACCESS_DESCRIPTION)
PKI_STACK_POP_FREE(ACCESS_DESCRIPTION)
int CCryptoApi::stack_GENERAL_SUBTREE_num(const STACK_OF(GENERAL_SUBTREE) * stack) { return NullSafeCount(stack); }
GENERAL_SUBTREE* CCryptoApi::stack_GENERAL_SUBTREE_value(const STACK_OF(GENERAL_SUBTREE) * stack, int index) {
  return ValueAt<GENERAL_SUBTREE>(stack, index);
}

// Store identities live on a plain generic stack. pop_free releases each record through
// FreeStoreIdentity, while free releases only the stack.
int CCryptoApi::stack_PKI_STORE_IDENTITY_num(const OPENSSL_STACK* stack) { return NullSafeCount(stack); }
PkiStoreIdentity* CCryptoApi::stack_PKI_STORE_IDENTITY_value(const OPENSSL_STACK* stack, int index) {
  return ValueAt<PkiStoreIdentity>(stack, index);
}
void CCryptoApi::stack_PKI_STORE_IDENTITY_pop_free(OPENSSL_STACK* stack) {
  ::OPENSSL_sk_pop_free(stack, &FreeStoreIdentity);
}
void CCryptoApi::stack_PKI_STORE_IDENTITY_free(OPENSSL_STACK* stack) { ::OPENSSL_sk_free(stack); }
int CCryptoApi::stack_PKI_STORE_IDENTITY_push(OPENSSL_STACK* stack, PkiStoreIdentity* element) {
  return ::OPENSSL_sk_push(stack, element);
}
PkiStoreIdentity* CCryptoApi::stack_PKI_STORE_IDENTITY_delete(OPENSSL_STACK* stack, int index) {
  return static_cast<PkiStoreIdentity*>(::OPENSSL_sk_delete(stack, index));
}

}  // namespace pki
