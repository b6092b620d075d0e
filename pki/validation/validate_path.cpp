// The validation loop: X509_verify_cert over the gathered trust material,
// downloads of what is missing, the next attempt, and the OCSP stage.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>

#include "nvx/text.h"
#include "pki/config/engine_settings.h"
#include "pki/validation/crl_scope.h"
#include "pki/validation/name_constraint_edges.h"
#include "pki/validation/ocsp_validator.h"
#include "pki/validation/path_manager.h"
#include "pki/validation/strict_checks.h"

namespace pki {

namespace {

const char* YesNo(bool value) { return value ? "yes" : "no"; }

// The issuer of a certificate is missing.
bool IsIssuerMissing(int error) {
  return error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY;
}

// Revocation checking could not be completed; CRL downloads or OCSP may
// still settle it.
bool IsRevocationIncomplete(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      return true;
    default:
      return false;
  }
}

// CRL errors that do not count when they concern a trust anchor.
bool IsExemptOnTrustAnchor(int error) {
  switch (error) {
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR:
      return true;
    default:
      return false;
  }
}

// The errors the verify callback looks into.
bool IsCallbackError(int error) { return error == X509_V_OK || IsRevocationIncomplete(error); }

int ChainLength(X509_STORE_CTX* ctx) {
  STACK_OF(X509)* chain = Crypto()->X509_STORE_CTX_get0_chain(ctx);
  return chain != nullptr ? Crypto()->stack_X509_num(chain) : 0;
}

}  // namespace

uint32_t CPathManager::ValidatePath(const NVX::Cert& cert) { return ValidatePath(cert.GetX509()); }

uint32_t CPathManager::ValidatePath(X509* target) {
  ICryptoApi* api = Crypto();
  {
    // A cancel of an earlier validation must not make this one's downloads
    // fail at once. The flag and the runner's event change together, so a
    // concurrent Cancel leaves both set or both clear.
    std::lock_guard<std::mutex> lock(cancelMutex_);
    cancelled_.store(false);
    queryRunner_.ResetCancel();
  }
  // Every download of this validation (issuers, CRLs, delta CRLs, OCSP, all
  // attempts) shares one time budget.
  queryRunner_.StartBudget(std::chrono::seconds(downloadBudget_));
  urlsTried_.clear();
  pendingDownloads_.clear();
  deadEnds_.clear();
  stapleJudged_ = false;
  ocspRevoked_ = false;
  lastError_ = X509_V_ERR_UNSPECIFIED;
  ocspResults_.clear();
  BeginOutcome();
  // A message without arguments goes through "%s", so that no text is ever
  // read as a format.
  auto log = [this](const char* format, auto... args) {
    if (logger_ == nullptr) return;
    if constexpr (sizeof...(args) == 0) {
      logger_->Log("%s", format);
    } else {
      logger_->Log(format, args...);
    }
  };
  log("Build and validate certificate path (CRLs=%s, OCSP=%s)...", YesNo(useCrls_ != 0), YesNo(useOcsp_ != 0));

  const bool useCrls = useCrls_ != 0;
  // The engine keeps the store; a later validation with the same anchors
  // and parameters uses it again.
  X509_STORE* store = PrepareTrustStore(useCrls);
  CollectIntermediates(target);
  if (useCrls) CollectCrls();
  // The certificate verified: the target, or its stand-in when its DSA key
  // inherits its issuer's parameters.
  X509Ptr current = ShareX509(target);
  PrepareDsaInheritance(current);

  // Fetches the issuer of the context's current certificate; only what its
  // key verifies is kept.
  auto fetchIssuers = [this](X509_STORE_CTX* context) {
    X509StackPtr newCerts(LookupCert(context));
    DropUnverifiedIssuers(context, newCerts.get());
    AddNewCertificates(context, newCerts.get());
  };

  int error = 1;  // an attempt without a context is a failure
  X509_STORE_CTXPtr ctx;
  for (int attempt = 1;; ++attempt) {
    downloadedNew_ = false;
    ctx.reset();
    if (store != nullptr) ctx = CreateVerifyContext(store, current.get(), useCrls);
    if (ctx != nullptr) {
      error = RunVerify(ctx.get());
      // A path that passed, or that a complete CRL revoked, may still be
      // changed by a delta CRL not at hand yet (a revocation since the
      // complete CRL, or a certificate taken off hold).
      bool deltasFetched = false;
      if (useCrls && !downloadedNew_ && (error == X509_V_OK || error == X509_V_ERR_CERT_REVOKED)) {
        GetDeltaCrls(ctx.get());
        deltasFetched = downloadedNew_;
      }
      if (deltasFetched) {
        log("Downloaded new delta crls.  Try to build and validate path again.");
      } else if (error == X509_V_OK) {
        LogChain(ctx.get(), 0);
        log("Certificate path built");
      } else if (downloadedNew_) {
        // The verify callback fetched CRLs during this verification.
        log("Downloaded new certificates or crls.  Try to build and validate path again.");
      } else {
        const int depth = api->X509_STORE_CTX_get_error_depth(ctx.get());
        const char* text = api->X509_verify_cert_error_string(error);
        if (text == nullptr) text = "";
        LogChain(ctx.get(), error);
        if (IsIssuerMissing(error)) {
          log("Path building incomplete at depth %d: %s (%d)", depth, text, error);
          fetchIssuers(ctx.get());
          // Nothing for the issuer taken below: that issuer is a dead end,
          // and another issuer of the certificate it was taken for is
          // fetched.
          STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx.get());
          if (!downloadedNew_ && !cancelled_.load() && depth >= 1 && chain != nullptr &&
              depth < api->stack_X509_num(chain) && depth < api->X509_STORE_CTX_get_num_untrusted(ctx.get())) {
            MarkDeadEnd(api->stack_X509_value(chain, depth));
            api->X509_STORE_CTX_set_current_cert(ctx.get(), api->stack_X509_value(chain, depth - 1));
            fetchIssuers(ctx.get());
          }
          if (downloadedNew_) log("Downloaded new certificates.  Try to build and validate path again.");
        } else if (IsRevocationIncomplete(error)) {
          log("Revocation checking incomplete at depth %d: %s (%d).", depth, text, error);
          GetAllCrls(ctx.get());
          if (downloadedNew_) log("Downloaded new crls.  Try to build and validate path again.");
        } else {
          log("Certificate validation error at depth %d: %s (%d)", depth, text, error);
          if (error == X509_V_ERR_CERT_SIGNATURE_FAILURE && PointAtLowestUnsignedCert(ctx.get())) {
            // The issuer taken was the only one at hand of that name, and its
            // key does not fit: the one that signed may still be fetched.
            fetchIssuers(ctx.get());
            if (downloadedNew_) log("Downloaded new certificates.  Try to build and validate path again.");
          }
          if (strictChecks_ && IsStrictVerifyError(error, depth)) {
            log("Strict certificate checks: %s at depth %d", text, depth);
          }
        }
      }
    }
    if (!downloadedNew_ || cancelled_.load()) break;
    if (attempt >= kMaxAttempts) {
      log("Path validation stopped after %d attempts", attempt);
      break;
    }
  }

  // Downloads reach the file cache only when the path through them held
  // (its signatures up to a trust anchor; revocation may still be open).
  if (ctx != nullptr && (error == X509_V_OK || (IsRevocationIncomplete(error) && lastRunComplete_))) {
    CacheHeldDownloads(ctx.get());
  }
  // What this validation downloaded, for the record of where the path's
  // certificates came from.
  std::vector<X509Ptr> downloaded;
  for (const PendingDownload& pending : pendingDownloads_) {
    if (X509Ptr shared = ShareX509(pending.cert.get())) downloaded.push_back(std::move(shared));
  }
  pendingDownloads_.clear();

  // A revocation in hand is never dropped: a verified CRL that lists a
  // certificate of the path as revoked (a delta whose complete CRL could not
  // be had, say) makes the path fail, whatever else is missing, and OCSP is
  // not asked.
  if (ctx != nullptr && useCrls && (error == X509_V_OK || (IsRevocationIncomplete(error) && lastRunComplete_)) &&
      RevokedByHeldCrl(ctx.get())) {
    error = X509_V_ERR_CERT_REVOKED;
    const char* text = api->X509_verify_cert_error_string(error);
    LogChain(ctx.get(), error);
    log("Certificate validation error at depth %d: %s (%d)", api->X509_STORE_CTX_get_error_depth(ctx.get()),
        text != nullptr ? text : "", error);
  }

  // Names that OpenSSL's literal comparison lets past a CA's name
  // constraints (a wildcard that can stand for an excluded host, a trailing
  // dot) are judged in both profiles.
  if (ctx != nullptr && (error == X509_V_OK || (IsRevocationIncomplete(error) && lastRunComplete_))) {
    const NameConstraintEdge edge = FindNameConstraintEdge(api->X509_STORE_CTX_get0_chain(ctx.get()));
    if (edge.error != X509_V_OK) {
      log("Name constraints: %s", edge.problem.c_str());
      error = edge.error;
    }
  }

  // A target trusted as it is, because a store holds it, ends its own path.
  // When it is self-issued its own signature is part of what makes it what
  // it claims to be, and OpenSSL skips that signature on a trusted
  // certificate.
  if (ctx != nullptr && (error == X509_V_OK || (IsRevocationIncomplete(error) && lastRunComplete_)) &&
      !TrustedSelfIssuedTargetSigned(ctx.get())) {
    error = X509_V_ERR_CERT_SIGNATURE_FAILURE;
    const char* text = api->X509_verify_cert_error_string(error);
    LogChain(ctx.get(), error);
    log("Certificate validation error at depth %d: %s (%d)", 0, text != nullptr ? text : "", error);
  }

  // The strict profile's own rules apply to a path whose every check passed
  // or whose revocation OCSP may still settle.
  if (ctx != nullptr && strictChecks_ && (error == X509_V_OK || (IsRevocationIncomplete(error) && lastRunComplete_)) &&
      !PassesStrictChecks(ctx.get())) {
    error = X509_V_ERR_APPLICATION_VERIFICATION;
  }

  // The session's digest rules cover every signature the path rests on,
  // the target's included.
  if (ctx != nullptr && (error == X509_V_OK || (IsRevocationIncomplete(error) && lastRunComplete_)) &&
      !PassesDigestRules(ctx.get())) {
    error = X509_V_ERR_APPLICATION_VERIFICATION;
  }

  bool success = false;
  bool runOcsp = false;
  if (ctx != nullptr && error == X509_V_OK && useCrls) {
    log("Certificate path validated using CRLs");
    success = true;
  } else if (ctx != nullptr && error == X509_V_OK && useOcsp_ == 0) {
    log("Skipping certificate path validation (based on configuration settings)");
    success = true;
  } else if (ctx != nullptr && (error == X509_V_OK || (IsRevocationIncomplete(error) && lastRunComplete_))) {
    // OCSP may settle revocation only for a path whose every other check
    // passed: a run that stopped early never checked the signatures.
    runOcsp = true;
  }

  bool ocspRan = false;
  if (runOcsp && useOcsp_ != 0 && !cancelled_.load()) {
    const int length = ChainLength(ctx.get());
    if (length > 0 && api->X509_STORE_CTX_get_num_untrusted(ctx.get()) < length) {
      ocspRan = true;
      log("Validating certificate path using OCSP");
      if (CheckChainWithOcsp(ctx.get())) {
        log("Certificate path validated using OCSP");
        success = true;
      } else {
        log("Failed to validate certificate path with OCSP");
      }
    }
  }

  // A stapled answer the OCSP stage did not consult still counts against the
  // path: a verified revocation, or an answer about the certificate that
  // does not hold (a forgery the server chose to send).
  if (success && !stapledOcsp_.empty() && !stapleJudged_) {
    const OcspValidator::StapledVerdict verdict = CheckStapledOcsp(ctx.get());
    if (verdict == OcspValidator::StapledVerdict::kRevoked || verdict == OcspValidator::StapledVerdict::kRefused) {
      log("The stapled OCSP answer refuses the certificate");
      ocspRevoked_ = verdict == OcspValidator::StapledVerdict::kRevoked;
      success = false;
    }
  }
  if (success) {
    lastError_ = X509_V_OK;
  } else if (error != X509_V_OK && !IsRevocationIncomplete(error)) {
    lastError_ = error;
  } else {
    lastError_ = ocspRevoked_ ? X509_V_ERR_CERT_REVOKED : (error != X509_V_OK ? error : X509_V_ERR_OCSP_VERIFY_FAILED);
  }

  // A validation cancelled (the host closing, the process ending) records
  // only that: the path's certificates are not copied, so no more OpenSSL
  // work is done while the process may already be tearing OpenSSL down.
  ValidationRecord record;
  if (cancelled_.load()) {
    record.status = success ? PKI_STATUS_OK : PKI_STATUS_NOT_VALID;
    record.error = error;
    record.reason = "the validation was cancelled";
  } else {
    record = BuildOutcome(ctx.get(), error, success, ocspRan, downloaded);
  }
  if (!success && !record.reason.empty()) log("Path validation failed: %s", record.reason.c_str());
  SetOutcome(std::move(record));
  ctx.reset();
  if (success) return PKI_STATUS_OK;
  api->ERR_print_errors_cb(&CPathManager::LogOpenSslError, this);
  api->ERR_clear_error();
  return PKI_STATUS_NOT_VALID;
}

X509_STORE_CTXPtr CPathManager::CreateVerifyContext(X509_STORE* store, X509* x509, bool useCrls) {
  ICryptoApi* api = Crypto();
  X509_STORE_CTXPtr ctx(api->X509_STORE_CTX_new());
  if (ctx == nullptr || api->X509_STORE_CTX_init(ctx.get(), store, x509, nullptr) != 1) {
    if (logger_ != nullptr) logger_->Log("error: X509_STORE_CTX_init failed");
    return nullptr;
  }
  api->X509_STORE_CTX_set_verify_cb(ctx.get(), &CPathManager::VerifyCallback);
  api->X509_STORE_CTX_set_ex_data(ctx.get(), kEngineIndex, this);
  if (untrustedCerts_ != nullptr) api->X509_STORE_CTX_set0_untrusted(ctx.get(), untrustedCerts_.get());
  if (useCrls) api->X509_STORE_CTX_set0_crls(ctx.get(), crls_.get());
  return ctx;
}

int CPathManager::RunVerify(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (logger_ != nullptr) logger_->Log("Calling X509_verify_cert...");
  passedOver_.clear();
  lastRunComplete_ = false;
  api->ERR_clear_error();
  const int ret = api->X509_verify_cert(ctx);
  const int error = api->X509_STORE_CTX_get_error(ctx);
  if (ret <= 0) {
    // The run stopped at this error; the stages after it did not run, so
    // nothing may turn it into success. A failure without a verification
    // error (an internal error) must not read as success either.
    return error != X509_V_OK ? error : X509_V_ERR_UNSPECIFIED;
  }
  lastRunComplete_ = true;
  if (passedOver_.empty()) return error;
  // Every stage ran and nothing but revocation errors was found.
  for (const PassedOverError& passed : passedOver_) {
    if (passed.onTrustAnchor) continue;
    api->X509_STORE_CTX_set_error(ctx, passed.error);
    api->X509_STORE_CTX_set_error_depth(ctx, passed.depth);
    return passed.error;
  }
  if (logger_ != nullptr) logger_->Log("Skip CRL checking on trust anchor");
  api->X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return X509_V_OK;
}

int CPathManager::VerifyCallback(int ok, X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (ctx == nullptr) return ok;
  X509_STORE_CTX* parent = api->X509_STORE_CTX_get0_parent_ctx(ctx);
  auto* engine = static_cast<CPathManager*>(api->X509_STORE_CTX_get_ex_data(ctx, kEngineIndex));
  // The context that checks a CRL issuer's own path carries no ex data.
  if (engine == nullptr && parent != nullptr) {
    engine = static_cast<CPathManager*>(api->X509_STORE_CTX_get_ex_data(parent, kEngineIndex));
  }
  if (engine == nullptr || ok != 0) return ok;
  const int error = api->X509_STORE_CTX_get_error(ctx);
  // A stand-in's bytes differ from what its issuer signed; its original's
  // signature decides.
  if (error == X509_V_ERR_CERT_SIGNATURE_FAILURE && engine->IsVerifiedStandIn(ctx)) return 1;
  // Once a download brought something new, the run may stop: the next
  // attempt verifies everything again.
  if (engine->downloadedNew_) return ok;

  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  const int length = ChainLength(ctx);
  const int depth = api->X509_STORE_CTX_get_error_depth(ctx);
  const bool onTrustAnchor = untrusted < length && depth >= untrusted;

  if (parent == nullptr) {
    // The path of the certificate being validated. OpenSSL checks
    // revocation before signatures and validity dates: stopping here would
    // leave those unchecked. Errors that revocation may still settle are
    // noted and passed over; RunVerify judges them once the run is over.
    if (onTrustAnchor && error == X509_V_ERR_DIFFERENT_CRL_SCOPE) return 1;
    // Once a CRL of another scope is passed over, OpenSSL goes on to read
    // the certificate's entry in it; outside its scope that entry says
    // nothing, and revocation stays as open as the scope error left it.
    if (error == X509_V_ERR_CERT_REVOKED) {
      X509_CRL* crl = api->X509_STORE_CTX_get0_current_crl(ctx);
      X509* current = api->X509_STORE_CTX_get_current_cert(ctx);
      if (crl != nullptr && current != nullptr && !CrlCoversCertificate(crl, current)) {
        if (!onTrustAnchor) {
          engine->passedOver_.push_back(PassedOverError{X509_V_ERR_DIFFERENT_CRL_SCOPE, depth, false});
        }
        return 1;
      }
    }
    const bool exemptOnAnchor = onTrustAnchor && IsExemptOnTrustAnchor(error);
    if (!exemptOnAnchor && !IsRevocationIncomplete(error)) return ok;
    engine->passedOver_.push_back(PassedOverError{error, depth, exemptOnAnchor});
    return 1;
  }

  // The path of a CRL issuer: its failure reaches the path above as
  // X509_V_ERR_CRL_PATH_VALIDATION_ERROR, which is passed over there.
  if (!IsCallbackError(error)) return ok;
  if (untrusted < length) {
    // A CRL issuer's path reached a trust anchor and failed.
    if (engine->logger_ != nullptr) {
      engine->logger_->Log("VerifyCallback: CRL path validation failure.  Lookup all crls in the path.");
    }
    engine->LogChain(ctx, error);
    engine->GetAllCrls(ctx);
    if (!engine->downloadedNew_ && error == X509_V_ERR_CRL_PATH_VALIDATION_ERROR) {
      if (engine->logger_ != nullptr) {
        engine->logger_->Log("VerifyCallback: CRL cert path validated with trust anchor and crl checking");
      }
      return 1;
    }
    return 0;
  }
  if (depth >= untrusted && error == X509_V_ERR_DIFFERENT_CRL_SCOPE) return 1;
  return 0;
}

void CPathManager::LogChain(X509_STORE_CTX* ctx, int error) const {
  if (logger_ == nullptr || ctx == nullptr) return;
  ICryptoApi* api = Crypto();
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  if (length <= 0) return;
  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  const int mark = (error == X509_V_OK && useCrls_ != 0) ? length : api->X509_STORE_CTX_get_error_depth(ctx);
  for (int i = 0; i < length; ++i) {
    X509* x509 = api->stack_X509_value(chain, i);
    if (x509 == nullptr) {
      logger_->Log("%3d error parsing certificate", i);
      continue;
    }
    const char* status;
    if (untrusted < length && i > untrusted - 1) {
      status = "trusted";
    } else if (untrusted >= length || i >= mark) {
      status = "unverified";
    } else {
      status = "verified";
    }
    const std::string subject = NVX::X509_NAME_to_str(api->X509_get_subject_name(x509), NVX::kNameDisplay);
    logger_->Log("%3d %s (%s)", i, subject.c_str(), status);
  }
}

namespace {

// The responder's own path is verified against the validation's store. OCSP
// is asked because CRLs are off or could not be had (or a stapled answer is
// judged beside them), so that path must not need CRLs either. (A later
// validation that reuses the store applies its parameters again.) False
// without a store.
bool RelaxStoreForOcsp(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  X509_STORE* store = ctx != nullptr ? api->X509_STORE_CTX_get0_store(ctx) : nullptr;
  if (store == nullptr) return false;
  X509_VERIFY_PARAM* param = api->X509_STORE_get0_param(store);
  if (param != nullptr) api->X509_VERIFY_PARAM_clear_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
  return true;
}

}  // namespace

OcspValidator::StapledVerdict CPathManager::CheckStapledOcsp(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (ChainLength(ctx) < 2 || !RelaxStoreForOcsp(ctx)) return OcspValidator::StapledVerdict::kNone;
  OcspValidator validator({}, false, OcspLeeway(), ocspMaxAge_, &queryRunner_, logger_);
  ConfigureOcspValidator(validator, ctx);
  return validator.CheckStapledAnswer(api->stack_X509_value(api->X509_STORE_CTX_get0_chain(ctx), 1), ctx);
}

bool CPathManager::CheckChainWithOcsp(X509_STORE_CTX* ctx) {
  if (!RelaxStoreForOcsp(ctx)) return false;
  // An answer that carries no certificates is signed by a responder whose
  // certificate may be held only in the certificate cache; its name is no
  // issuer on the path, so the path's set lacks it. The cached certificates
  // only help find the signer: its own path is still verified against the
  // store.
  PullAllCachedCertificates();
  OcspValidator validator(ocspResponders_, ocspNonce_, OcspLeeway(), ocspMaxAge_, &queryRunner_, logger_);
  ConfigureOcspValidator(validator, ctx);
  const bool passed = validator.CheckChain(ctx);
  ocspResults_ = validator.Results();
  stapleJudged_ = !stapledOcsp_.empty();
  ocspRevoked_ = validator.FoundRevoked();
  return passed;
}

void CPathManager::ConfigureOcspValidator(OcspValidator& validator, X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  validator.SetMaxAgeWithoutNextUpdate(ocspMaxAgeWithoutNextUpdate_);
  validator.SetDigestRule([this](int signatureNid) { return RefusedSignatureDigest(signatureNid); });
  validator.SetOwnStoreAnchor([this](X509* anchor) { return IsOwnStoreAnchor(anchor); });
  // A certificate for which no OCSP responder is named (none in it, none
  // configured) cannot be asked. With CRL checking on, a verified CRL of its
  // issuer that covered it (no revocation error was passed over at its depth
  // in a run that went through every stage) settles it; a certificate with
  // a responder is still asked, since the answer may know of a revocation
  // newer than the CRL. Without CRLs (a TLS client's default) such a
  // certificate fails the path: revocation that cannot be checked is never
  // taken as good.
  if (useCrls_ != 0 && lastRunComplete_) {
    validator.SetSettledByCrl([this](int depth) {
      return std::none_of(passedOver_.begin(), passedOver_.end(),
                          [depth](const PassedOverError& passed) { return !passed.onTrustAnchor && passed.depth == depth; });
    });
  }
  // A delegated responder's own certificate must not be revoked by a CRL at
  // hand. With CRL checking off the CRL set is gathered for that alone, from
  // what is held locally (nothing is downloaded for it).
  responderCrlsCollected_ = false;
  validator.SetResponderCrls([this]() {
    if (useCrls_ == 0 && !responderCrlsCollected_) {
      CollectCrls();
      responderCrlsCollected_ = true;
    }
    return crls_.get();
  });
  STACK_OF(X509)* chain = ctx != nullptr ? api->X509_STORE_CTX_get0_chain(ctx) : nullptr;
  if (!stapledOcsp_.empty() && chain != nullptr && api->stack_X509_num(chain) > 0) {
    validator.SetStapledAnswer(api->stack_X509_value(chain, 0), stapledOcsp_);
  }
}

void CPathManager::ApplyStrictSetting(bool strictSession, const char* settingsFolder, const char* configText) {
  // The key lives beside the PkiConfig record, not in it (engine_settings.h).
  const bool text = configText != nullptr && *configText != '\0';
  const config::EngineSettings settings = config::ReadEngineSettings(settingsFolder, text ? configText : nullptr);
  SetStrictChecks(strictSession || settings.strictCertificateChecks != 0);
  // The download time budget lives there too.
  SetDownloadBudget(settings.downloadTimeBudget);
  ocspMaxAgeWithoutNextUpdate_ = settings.ocspMaxAgeWithoutNextUpdate;
  // And the life of a CRL without nextUpdate.
  SetCrlLifeWithoutNextUpdate(settings.crlMaxAgeWithoutNextUpdate);
}

int32_t CPathManager::OcspLeeway() const {
  if (!StrictChecks()) return ocspErrSec_;
  return ocspErrSec_ < 0 ? kStrictOcspLeeway : std::min(ocspErrSec_, kStrictOcspLeeway);
}

bool CPathManager::PassesStrictChecks(X509_STORE_CTX* ctx) const {
  ICryptoApi* api = Crypto();
  STACK_OF(X509)* chain = ctx != nullptr ? api->X509_STORE_CTX_get0_chain(ctx) : nullptr;
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  auto refuse = [this](const std::string& problem, int depth) {
    if (logger_ != nullptr) logger_->Log("Strict certificate checks: %s at depth %d", problem.c_str(), depth);
    return false;
  };
  if (length <= 0) return refuse("no verified chain", 0);
  for (int depth = 0; depth < length; ++depth) {
    X509* x509 = api->stack_X509_value(chain, depth);
    std::string problem = StrictCertificateProblem(x509);
    // The server rules concern a certificate checked for server use.
    const bool server = isTls_ && verifyPurpose_ == X509_PURPOSE_SSL_SERVER;
    if (problem.empty() && depth == 0 && server) problem = StrictServerProblem(x509);
    if (!problem.empty()) return refuse(problem, depth);
  }
  return true;
}

bool CPathManager::TrustedSelfIssuedTargetSigned(X509_STORE_CTX* ctx) const {
  ICryptoApi* api = Crypto();
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  // Only a chain whose very first certificate is a trusted one.
  if (length <= 0 || api->X509_STORE_CTX_get_num_untrusted(ctx) != 0) return true;
  X509* target = api->stack_X509_value(chain, 0);
  if (target == nullptr) return false;
  if ((api->X509_get_extension_flags(target) & EXFLAG_SI) == 0) return true;
  EVP_PKEY* key = api->X509_get0_pubkey(target);
  const bool signedByItself = key != nullptr && api->X509_verify(target, key) == 1;
  api->ERR_clear_error();
  if (!signedByItself) {
    api->X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_SIGNATURE_FAILURE);
    api->X509_STORE_CTX_set_error_depth(ctx, 0);
  }
  return signedByItself;
}

void CPathManager::Cancel() {
  std::lock_guard<std::mutex> lock(cancelMutex_);
  cancelled_.store(true);
  queryRunner_.Cancel();
}

int CPathManager::LogOpenSslError(const char* text, size_t length, void* u) {
  auto* engine = static_cast<CPathManager*>(u);
  if (engine == nullptr) return 0;
  if (engine->logger_ == nullptr || text == nullptr) return 1;
  std::string line(text, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  engine->logger_->Log("%s", line.c_str());
  return 1;
}

}  // namespace pki
