#include "pki/validation/ocsp_validator.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

#include "nvx/cert.h"
#include "nvx/text.h"
#include "pki/crypto/owned.h"
#include "pki/objects/system_time.h"
#include "pki/validation/outcome.h"
#include "pki/objects/general_names.h"
#include "pki/retrieval/ocsp_query.h"

namespace pki {

namespace {

// The pseudo address under which a stapled answer is tried and logged.
constexpr const char* kStapledSource = "(answer stapled by the server)";

std::string Display(X509* cert) { return NVX::Cert(cert).GetSubject(NVX::kNameDisplay); }

std::string IssuerDisplay(X509* cert) { return NVX::Cert(cert).GetIssuer(NVX::kNameDisplay); }

// Certified for signing OCSP answers (extended key usage OCSPSigning).
bool CertifiedForOcspSigning(X509* cert) {
  ICryptoApi* api = Crypto();
  return (api->X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) != 0 &&
         (api->X509_get_extended_key_usage(cert) & XKU_OCSP_SIGN) != 0;
}

// Verify callback of a responder's CRL check: a CRL that cannot be had, or
// does not cover the responder, leaves its status open, which OCSP itself
// does not settle here either; every other error counts.
int PassOverMissingCrl(int ok, X509_STORE_CTX* ctx) {
  if (ok != 0 || ctx == nullptr) return ok;
  switch (Crypto()->X509_STORE_CTX_get_error(ctx)) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      return 1;
    default:
      return ok;
  }
}

}  // namespace

OcspValidator::OcspValidator(std::vector<std::string> configuredResponders, bool useNonce, int32_t errSec,
                             int32_t maxAge, RemoteQueryRunner* runner, const Logger* logger)
    : configuredResponders_(std::move(configuredResponders)),
      useNonce_(useNonce),
      errSec_(errSec),
      maxAge_(maxAge),
      runner_(runner),
      logger_(logger) {}

template <typename... Args>
void OcspValidator::Log(const char* format, Args... args) const {
  if (logger_ == nullptr) return;
  if constexpr (sizeof...(args) == 0) {
    logger_->Log("%s", format);
  } else {
    logger_->Log(format, args...);
  }
}

bool OcspValidator::CheckChain(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (ctx == nullptr) return false;
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  if (untrusted == 0) return true;
  if (untrusted >= length) return false;
  Log("OCSP: %d untrusted certificate(s) in path", untrusted);
  results_.assign(static_cast<size_t>(untrusted), CertResult{});
  int validated = 0;
  for (int depth = 0; depth < untrusted; ++depth) {
    CertResult& result = results_[static_cast<size_t>(depth)];
    depth_ = depth;
    Log("OCSP: Verifying certificate at depth %d.", depth);
    if (!CheckCertificate(api->stack_X509_value(chain, depth), api->stack_X509_value(chain, depth + 1), ctx,
                          &result)) {
      break;
    }
    ++validated;
  }
  Log("OCSP: Number of ocsp validated certificates=%d.", validated);
  return validated == untrusted;
}

void OcspValidator::SetStapledAnswer(X509* cert, std::vector<unsigned char> der) {
  stapledCert_ = cert != nullptr && !der.empty() ? ShareX509(cert) : nullptr;
  stapledAnswer_ = stapledCert_ != nullptr ? std::move(der) : std::vector<unsigned char>();
}

OcspValidator::StapledVerdict OcspValidator::CheckStapledAnswer(X509* issuer, X509_STORE_CTX* ctx) {
  if (stapledCert_ == nullptr) return StapledVerdict::kNone;
  stapledOnly_ = true;
  const bool good = CheckCertificate(stapledCert_.get(), issuer, ctx);
  stapledOnly_ = false;
  if (good) return StapledVerdict::kGood;
  if (foundRevoked_) return StapledVerdict::kRevoked;
  return stapledDecided_ ? StapledVerdict::kRefused : StapledVerdict::kNone;
}

std::vector<std::string> OcspValidator::CollectResponders(X509* cert) const {
  ICryptoApi* api = Crypto();
  std::vector<std::string> responders;
  const bool stapled = stapledCert_ != nullptr && cert != nullptr && api->X509_cmp(cert, stapledCert_.get()) == 0;
  if (stapled) {
    Log("OCSP: The server stapled an OCSP answer, checking it first");
    responders.push_back(kStapledSource);
  }
  if (stapledOnly_) return responders;
  AUTHORITY_INFO_ACCESSPtr aia(
      cert != nullptr
          ? static_cast<AUTHORITY_INFO_ACCESS*>(api->X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr))
          : nullptr);
  if (aia != nullptr) {
    const int entries = api->stack_ACCESS_DESCRIPTION_num(aia.get());
    Log("OCSP: Found AIA extension with %d entries, checking for OCSP Responders", entries);
    for (int i = 0; i < entries; ++i) {
      const ACCESS_DESCRIPTION* entry = api->stack_ACCESS_DESCRIPTION_value(aia.get(), i);
      if (entry == nullptr || api->OBJ_obj2nid(entry->method) != NID_ad_OCSP) continue;
      std::string url = FetchableUri(entry->location);
      if (url.empty()) continue;
      responders.push_back(std::move(url));
      Log("OCSP: Found OCSP Responder: %s", responders.back().c_str());
    }
  }
  if (!configuredResponders_.empty()) {
    Log("OCSP: Using configured ocsp responders if needed");
    responders.insert(responders.end(), configuredResponders_.begin(), configuredResponders_.end());
  }
  return responders;
}

OCSP_RESPONSEPtr OcspValidator::FetchResponse(const std::string& url, const std::vector<unsigned char>& request) {
  if (url == kStapledSource) {
    const unsigned char* cursor = stapledAnswer_.data();
    OCSP_RESPONSEPtr stapled(
        Crypto()->d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(stapledAnswer_.size())));
    if (stapled == nullptr) Log("OCSP: Error: The stapled OCSP answer does not parse");
    return stapled;
  }
  OcspQuery query(logger_, url.c_str(), request.data(), static_cast<uint32_t>(request.size()));
  runner_->Execute(&query);
  // Whatever Execute answered: a cancelled or failed run leaves no response.
  return query.TakeResponse();
}

bool OcspValidator::CheckCertificate(X509* cert, X509* issuer, X509_STORE_CTX* ctx, CertResult* result) {
  ICryptoApi* api = Crypto();
  foundRevoked_ = false;
  stapledDecided_ = false;
  CertResult ignored;
  CertResult& found = result != nullptr ? *result : ignored;
  found = CertResult{};
  found.state = CertResult::State::kUnsettled;
  if (runner_ == nullptr || cert == nullptr || issuer == nullptr || ctx == nullptr) return false;
  Log("OCSP: Get OCSP status for '%s'", Display(cert).c_str());
  const std::vector<std::string> responders = CollectResponders(cert);
  if (responders.empty() && settledByCrl_ && depth_ >= 0 && settledByCrl_(depth_)) {
    // Nobody to ask, and a verified CRL of its issuer already covers it.
    Log("OCSP: No OCSP responder for '%s'; its revocation was settled by a CRL", Display(cert).c_str());
    found.state = CertResult::State::kSettledByCrl;
    return true;
  }
  if (responders.empty()) {
    Log("OCSP: Error: No OCSP responder for '%s'", Display(cert).c_str());
    found.state = CertResult::State::kNoResponder;
    return false;
  }

  // The request: one certificate ID (SHA-1 hashes), and a random nonce when
  // asked for.
  OCSP_REQUESTPtr request(api->OCSP_REQUEST_new());
  OCSP_CERTID* id = api->OCSP_cert_to_id(api->EVP_sha1(), cert, issuer);
  if (request == nullptr || id == nullptr) {
    if (id != nullptr) api->OCSP_CERTID_free(id);
    Log("OCSP: Error: Failed to create OCSP request");
    return false;
  }
  // The request owns the ID from here on; `id` stays valid as long as it.
  if (api->OCSP_request_add0_id(request.get(), id) == nullptr) {
    api->OCSP_CERTID_free(id);
    Log("OCSP: Error: Failed to create OCSP request");
    return false;
  }
  if (useNonce_) api->OCSP_request_add1_nonce(request.get(), nullptr, 0);
  const int derLength = api->i2d_OCSP_REQUEST(request.get(), nullptr);
  if (derLength <= 0) {
    Log("OCSP: Error: Failed to create OCSP request");
    return false;
  }
  std::vector<unsigned char> der(static_cast<size_t>(derLength));
  unsigned char* cursor = der.data();
  if (api->i2d_OCSP_REQUEST(request.get(), &cursor) != derLength) {
    Log("OCSP: Error: Failed to create OCSP request");
    return false;
  }

  X509_STORE* store = api->X509_STORE_CTX_get0_store(ctx);
  api->X509_STORE_set_purpose(store, X509_PURPOSE_OCSP_HELPER);

  // OCSP_basic_verify takes the first of these whose name the answer names
  // (before the answer's own certificates): the issuer the chain was built
  // with comes first, so that a look-alike of it among the untrusted
  // certificates is never taken for the signer. The stack shares its
  // certificates.
  struct SharedStack {
    STACK_OF(X509)* stack;
    ~SharedStack() {
      if (stack != nullptr) Crypto()->stack_X509_free(stack);
    }
  } signers{api->stack_X509_new_null()};
  if (signers.stack != nullptr) {
    api->stack_X509_push(signers.stack, issuer);
    STACK_OF(X509)* untrusted = api->X509_STORE_CTX_get0_untrusted(ctx);
    for (int i = 0; untrusted != nullptr && i < api->stack_X509_num(untrusted); ++i) {
      api->stack_X509_push(signers.stack, api->stack_X509_value(untrusted, i));
    }
  }

  int certStatus = V_OCSP_CERTSTATUS_UNKNOWN;
  bool good = false;
  bool answered = false;
  for (size_t r = 0; r < responders.size() && certStatus == V_OCSP_CERTSTATUS_UNKNOWN; ++r) {
    if (runner_->CancelRequested()) break;
    api->ERR_clear_error();
    const OCSP_RESPONSEPtr owned = FetchResponse(responders[r], der);
    OCSP_RESPONSE* response = owned.get();
    if (response == nullptr) continue;
    answered = true;
    const int responseStatus = api->OCSP_response_status(response);
    Log("OCSP: OCSP response status: %s", api->OCSP_response_status_str(responseStatus));
    if (responseStatus != OCSP_RESPONSE_STATUS_SUCCESSFUL) continue;

    OCSP_BASICRESPPtr basic(api->OCSP_response_get1_basic(response));
    if (basic == nullptr) continue;
    X509* signer = nullptr;
    if (api->OCSP_resp_get0_signer(basic.get(), &signer, nullptr) == 1 && signer != nullptr) {
      Log("OCSP: Basic Response signer subject: %s", Display(signer).c_str());
      Log("OCSP: Basic Response signer issuer: %s", IssuerDisplay(signer).c_str());
    } else {
      signer = nullptr;
    }
    if (const ASN1_STRING* producedAt = api->OCSP_resp_get0_produced_at(basic.get()); producedAt != nullptr) {
      Log("OCSP: Basic Response produced at: %s", NVX::ASN1_GENERALIZEDTIME_to_str(producedAt).c_str());
    }
    const bool stapled = responders[r] == kStapledSource;
    if (useNonce_ && !stapled && api->OCSP_check_nonce(request.get(), basic.get()) != 1) {
      Log("OCSP: Error: Nonce check failed");
      continue;
    }
    int status = V_OCSP_CERTSTATUS_UNKNOWN;
    int revocationReason = -1;
    ASN1_STRING* revokedAt = nullptr;
    ASN1_STRING* thisUpdate = nullptr;
    ASN1_STRING* nextUpdate = nullptr;
    if (api->OCSP_resp_find_status(basic.get(), id, &status, &revocationReason, &revokedAt, &thisUpdate,
                                   &nextUpdate) != 1) {
      Log("OCSP: Error: Failed to find certificate status in response");
      continue;
    }
    certStatus = status;
    // From here on an answer that does not hold ends the check: a stapled
    // one is then a forgery or stale, and decides.
    stapledDecided_ = stapled && status != V_OCSP_CERTSTATUS_UNKNOWN;
    Log("OCSP: Certificate response status: %s", api->OCSP_cert_status_str(status));
    if (thisUpdate != nullptr) {
      Log("OCSP: Certificate response this update: %s", NVX::ASN1_GENERALIZEDTIME_to_str(thisUpdate).c_str());
    }
    if (nextUpdate != nullptr) {
      Log("OCSP: Certificate response next update: %s", NVX::ASN1_GENERALIZEDTIME_to_str(nextUpdate).c_str());
    }
    ASN1_STRING* nameHash = nullptr;
    ASN1_OBJECT* algorithm = nullptr;
    ASN1_STRING* keyHash = nullptr;
    ASN1_STRING* serial = nullptr;
    if (api->OCSP_id_get0_info(&nameHash, &algorithm, &keyHash, &serial, id) == 1) {
      const char* algorithmName = api->OBJ_nid2ln(api->OBJ_obj2nid(algorithm));
      Log("OCSP: Certificate response hash algorithm: %s", algorithmName != nullptr ? algorithmName : "");
      Log("OCSP: Certificate response name hash: %s", NVX::ASN1OCT_to_hexstr(nameHash).c_str());
      Log("OCSP: Certificate response key hash: %s", NVX::ASN1OCT_to_hexstr(keyHash).c_str());
      Log("OCSP: Certificate response serial number: %s", NVX::ASN1INT_to_str(serial).c_str());
    } else {
      Log("OCSP: Failed to get response information");
    }

    if (!PassesDigestRule(basic.get(), signer, issuer)) continue;
    if (api->OCSP_basic_verify(basic.get(), signers.stack, store, OCSP_PARTIAL_CHAIN) == 1) {
      Log("OCSP: OCSP basic response verified and signer authorized");
    } else {
      // The first error tells why. Reasons are numbered per library: only
      // OCSP's own 112 means that the signature and the signer's chain held
      // and just the signer's authority is in question (a provider's
      // "invalid salt length", raised while the signature is checked, is
      // 112 too).
      const unsigned long error = api->ERR_get_error();
      const int reason = ERR_GET_REASON(error);
      if (ERR_GET_LIB(error) == ERR_LIB_OCSP && reason == OCSP_R_ROOT_CA_NOT_TRUSTED) {
        // Signed neither by the CA nor by its delegate: still good enough
        // only within the bounds IsTrustedDelegate sets.
        Log("OCSP: OCSP responder cert not authorized, check for responder in trust store.");
        const bool configured = std::find(configuredResponders_.begin(), configuredResponders_.end(),
                                          responders[r]) != configuredResponders_.end();
        if (!IsTrustedDelegate(basic.get(), signer, ctx, responders[r], configured)) {
          Log("OCSP: Error: Failed to authorize OCSP responder");
          continue;
        }
        Log("OCSP: OCSP responder cert is a trusted delegate");
      } else {
        const char* text = api->ERR_reason_error_string(error);
        Log("OCSP: Error: Failed to verify OCSP basic response, error (%d) %s", reason, text != nullptr ? text : "");
        continue;
      }
    }
    if (signer != nullptr && !ResponderPassesCrls(signer, issuer, ctx)) continue;
    if (certStatus == V_OCSP_CERTSTATUS_GOOD) {
      good = IsTimely(thisUpdate, nextUpdate);
      if (good) found.state = CertResult::State::kGood;
    } else if (certStatus == V_OCSP_CERTSTATUS_REVOKED) {
      // A verified revocation stands whatever its times: it never expires.
      foundRevoked_ = true;
      found.state = CertResult::State::kRevoked;
      found.reason = revocationReason >= 0 ? revocationReason : -1;
      const std::optional<int64_t> when = revokedAt != nullptr ? EpochSeconds(revokedAt) : std::nullopt;
      found.revokedAt = when.value_or(0);
      const std::string date = revokedAt != nullptr ? NVX::ASN1_GENERALIZEDTIME_to_str(revokedAt) : "not given";
      Log("OCSP: Certificate '%s' is revoked (reason: %s, revoked on %s)", Display(cert).c_str(),
          found.reason >= 0 ? RevocationReasonText(found.reason) : "not given", date.c_str());
    }
  }
  if (!answered && !runner_->CancelRequested()) {
    Log("OCSP: Error: No OCSP responder could be reached for '%s'", Display(cert).c_str());
    found.state = CertResult::State::kUnreachable;
  }
  return good;
}

bool OcspValidator::IsTimely(ASN1_STRING* thisUpdate, ASN1_STRING* nextUpdate) const {
  ICryptoApi* api = Crypto();
  bool timely = errSec_ < 0 || api->OCSP_check_validity(thisUpdate, nextUpdate, errSec_, maxAge_) == 1;
  // Without nextUpdate the age is bounded even when errSec turns the window
  // check off: that switches off the clock leeway, not the answer's end.
  std::string why;
  if (nextUpdate == nullptr) {
    int64_t bound = maxAgeWithoutNextUpdate_;
    if (maxAge_ >= 0) bound = std::min<int64_t>(bound, maxAge_);
    struct tm produced {};
    if (thisUpdate == nullptr || api->ASN1_TIME_to_tm(thisUpdate, &produced) != 1) {
      why = "OCSP: Error: The response has no nextUpdate and no readable thisUpdate";
    } else {
      const int64_t age = static_cast<int64_t>(std::time(nullptr)) - static_cast<int64_t>(timegm(&produced));
      if (age > bound) {
        why = "OCSP: Error: The response has no nextUpdate and is older than " + std::to_string(bound) + " second(s)";
      } else if (-age > bound) {
        // Dated further ahead than its bounded life (possible when errSec
        // turns the window check off): counted from that date it would be
        // used for as long as it is dated ahead.
        why = "OCSP: Error: The response has no nextUpdate and its thisUpdate is more than " + std::to_string(bound) +
              " second(s) ahead";
      }
    }
  }
  if (timely && why.empty()) return true;
  Log("OCSP: Error: Response validity check failed");
  if (!why.empty()) Log("%s", why.c_str());
  return false;
}

bool OcspValidator::IsTrustedDelegate(OCSP_BASICRESP* basic, X509* signer, X509_STORE_CTX* ctx,
                                      const std::string& url, bool configured) const {
  ICryptoApi* api = Crypto();
  // A responder named by the certificate speaks for its CA alone; only one
  // the administrator configured may answer beyond that.
  if (!configured) {
    Log("OCSP: Responder %s is not a configured OCSP responder, its answer needs the CA's authority", url.c_str());
    return false;
  }
  // Without the usage any certificate a trust anchor issued (a server's,
  // say) could vouch for every other certificate.
  if (signer == nullptr || !CertifiedForOcspSigning(signer)) {
    Log("OCSP: OCSP responder certificate is not certified for OCSP signing");
    return false;
  }
  // The signer's issuer must be a trust anchor of the checked path itself,
  // and one of a store the administrator keeps: the system store holds
  // every public root, whose responders must not vouch for each other's
  // certificates.
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  X509* anchor = nullptr;
  for (int i = std::max(api->X509_STORE_CTX_get_num_untrusted(ctx), 0); i < length && anchor == nullptr; ++i) {
    X509* candidate = api->stack_X509_value(chain, i);
    if (candidate == nullptr || !ownStoreAnchor_ || !ownStoreAnchor_(candidate)) continue;
    EVP_PKEY* key = api->X509_get0_pubkey(candidate);
    if (api->X509_check_issued(candidate, signer) == X509_V_OK && key != nullptr &&
        api->X509_verify(signer, key) == 1) {
      anchor = candidate;
    }
  }
  api->ERR_clear_error();
  if (anchor == nullptr) {
    Log("OCSP: OCSP responder certificate is not issued by a trust anchor of the certificate's path held in the "
        "own, alternate or token trust store");
    return false;
  }
  // The answer's signature and the signer's own validity. OCSP_basic_verify
  // may have judged another certificate of the same name (it looks in the
  // chain's certificates before the answer's own), so this one is checked
  // again. OCSP_NOINTERN: the signer is looked for in `only`;
  // OCSP_NOCHECKS: its authority was settled above.
  STACK_OF(X509)* only = api->stack_X509_new_null();
  if (only == nullptr) return false;
  const bool holds = api->stack_X509_push(only, signer) > 0 &&
                     api->OCSP_basic_verify(basic, only, api->X509_STORE_CTX_get0_store(ctx),
                                            OCSP_NOINTERN | OCSP_NOCHECKS | OCSP_PARTIAL_CHAIN) == 1;
  api->stack_X509_free(only);  // the certificate stays the answer's
  return holds;
}

bool OcspValidator::PassesDigestRule(OCSP_BASICRESP* basic, X509* signer, X509* issuer) const {
  if (!digestRule_) return true;
  ICryptoApi* api = Crypto();
  const X509_ALGOR* algorithm = api->OCSP_resp_get0_tbs_sigalg(basic);
  const int nid = algorithm != nullptr ? api->OBJ_obj2nid(algorithm->algorithm) : NID_undef;
  if (const char* digest = digestRule_(nid)) {
    Log("OCSP: Error: %s signature not allowed on the OCSP response", digest);
    return false;
  }
  // The CA answering itself is judged with the path; a delegate's
  // certificate is a signature the answer rests on as well.
  if (signer != nullptr && api->X509_cmp(signer, issuer) != 0) {
    if (const char* digest = digestRule_(api->X509_get_signature_nid(signer))) {
      Log("OCSP: Error: %s signature not allowed on the OCSP responder certificate '%s'", digest,
          Display(signer).c_str());
      return false;
    }
  }
  return true;
}

bool OcspValidator::ResponderPassesCrls(X509* signer, X509* issuer, X509_STORE_CTX* ctx) const {
  ICryptoApi* api = Crypto();
  // The CA answering for its own certificates is checked with the chain.
  // A delegate carrying id-pkix-ocsp-nocheck is exempt by its issuer's word.
  if (!responderCrls_ || api->X509_cmp(signer, issuer) == 0) return true;
  if (api->X509_get_ext_by_NID(signer, NID_id_pkix_OCSP_noCheck, -1) >= 0) return true;
  STACK_OF(X509_CRL)* crls = responderCrls_();
  if (crls == nullptr) return true;
  X509_STORE_CTXPtr check(api->X509_STORE_CTX_new());
  if (check == nullptr ||
      api->X509_STORE_CTX_init(check.get(), api->X509_STORE_CTX_get0_store(ctx), signer,
                               api->X509_STORE_CTX_get0_untrusted(ctx)) != 1) {
    Log("OCSP: Error: Failed to check the revocation of the OCSP responder certificate");
    return false;
  }
  api->X509_STORE_CTX_set0_crls(check.get(), crls);
  api->X509_VERIFY_PARAM_set_flags(api->X509_STORE_CTX_get0_param(check.get()), X509_V_FLAG_CRL_CHECK);
  api->X509_STORE_CTX_set_verify_cb(check.get(), &PassOverMissingCrl);
  if (api->X509_verify_cert(check.get()) == 1) return true;
  const int error = api->X509_STORE_CTX_get_error(check.get());
  const char* text = api->X509_verify_cert_error_string(error);
  Log("OCSP: Error: OCSP responder certificate failed its CRL check, error (%d) %s", error, text != nullptr ? text : "");
  return false;
}

}  // namespace pki
