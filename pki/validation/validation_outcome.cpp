// The record of a validation (outcome.h) as the engine builds it at the end
// of ValidatePath: the path of the last verification context, where each
// certificate came from, its status and revocation, the anchor and the
// error. The record only describes the decision; it never changes it.
#include <openssl/x509v3.h>

#include <algorithm>
#include <optional>
#include <string>

#include "nvx/cert.h"
#include "nvx/text.h"
#include "pki/objects/system_time.h"
#include "pki/validation/crl_numbers.h"
#include "pki/validation/path_manager.h"

namespace pki {

namespace {

// Encodes the certificate to DER in two calls: the first, with a null output, only returns the
// length, and the second writes into a buffer of that size while advancing its own copy of the
// cursor. A length of zero or less, or a second call that writes a different count, yields an
// empty string instead of a partial encoding.
std::string Der(X509* x509) {
  ICryptoApi* api = Crypto();
  const int length = api->i2d_X509(x509, nullptr);
  if (length <= 0) return std::string();
  std::string der(static_cast<size_t>(length), '\0');
  auto* cursor = reinterpret_cast<unsigned char*>(der.data());
  if (api->i2d_X509(x509, &cursor) != length) return std::string();
  return der;
}

std::string Subject(X509* x509) { return NVX::Cert(x509).GetSubject(NVX::kNameDisplay); }

// Falls back to an empty text so the reason strings built from it never concatenate a null
// pointer.
const char* ErrorText(int error) {
  const char* text = Crypto()->X509_verify_cert_error_string(error);
  return text != nullptr ? text : "";
}

// Compares by content through X509_cmp, not by pointer, so the same certificate held in two lists
// matches; a null on either side never matches.
bool Same(X509* a, X509* b) { return a != nullptr && b != nullptr && Crypto()->X509_cmp(a, b) == 0; }

// The CRLReason of a revoked entry; -1 when it carries none.
int EntryReason(const X509_REVOKED* entry) {
  ICryptoApi* api = Crypto();
  // The extension is decoded into a newly allocated string, which is released below once its byte
  // has been read.
  auto* reason = static_cast<ASN1_STRING*>(api->X509_REVOKED_get_ext_d2i(entry, NID_crl_reason, nullptr, nullptr));
  if (reason == nullptr) return -1;
  const unsigned char* data = api->ASN1_STRING_get0_data(reason);
  const int length = api->ASN1_STRING_length(reason);
  // The codes are small: one content byte.
  const int code = (data != nullptr && length == 1) ? data[0] : -1;
  api->ASN1_STRING_free(reason);
  return code;
}

// ", reason R, revoked on D" for the parts known.
std::string RevocationDetails(const OutcomeCert& cert) {
  // For a reason of 1 and a nonzero time this gives ": reason <text of 1>, revoked on <UTC date>";
  // with only a time it gives ": revoked on <date>"; with neither it is empty, so callers can
  // append it unconditionally.
  std::string text;
  if (cert.revocationReason >= 0) text += ": reason " + std::string(RevocationReasonText(cert.revocationReason));
  if (cert.revocationTime != 0) text += (text.empty() ? ": " : ", ") + std::string("revoked on ") + UtcText(cert.revocationTime);
  return text;
}

}  // namespace

// Returns a copy made under the lock, so a caller never sees a record that SetOutcome is replacing
// at the same time.
ValidationRecord CPathManager::LastOutcome() const {
  std::lock_guard<std::mutex> lock(outcomeMutex_);
  return lastOutcome_;
}

// Resets to a default record, so a read during a run does not report the previous run's outcome.
void CPathManager::BeginOutcome() { SetOutcome(ValidationRecord()); }

void CPathManager::SetOutcome(ValidationRecord record) {
  std::lock_guard<std::mutex> lock(outcomeMutex_);
  lastOutcome_ = std::move(record);
}

// Anchors and path certificates are looked up in different places, in a fixed order where the
// first match wins. An anchor reports the alternate store whenever trustSourceFlags_ has the
// value-4 bit set, then the kept own-store list, then the other own-store anchors with their
// paired sources, then the system store if system trusts are used. A non-anchor is searched in the
// given path, the downloads, the provided intermediates and the cache, so a certificate both given
// and cached reports GIVEN.
uint32_t CPathManager::SourceOf(X509* cert, bool anchor, const std::vector<X509Ptr>& downloaded) const {
  auto in = [cert](const std::vector<X509Ptr>& list) {
    return std::any_of(list.begin(), list.end(), [cert](const X509Ptr& x) { return Same(x.get(), cert); });
  };
  if (anchor) {
    const OwnStoreAnchors& own = ownStoreAnchors_;
    if ((trustSourceFlags_ & 4) != 0) return PKI_SOURCE_ALTERNATE_STORE;
    if (own.kept != nullptr && in(*own.kept)) return PKI_SOURCE_OWN_STORE;
    // others and sources are paired by index; the loop stops at the shorter list so a size
    // mismatch never reads past either.
    for (size_t i = 0; i < own.others.size() && i < own.sources.size(); ++i) {
      if (Same(own.others[i].get(), cert)) return own.sources[i];
    }
    return useSystemTrusts_ ? PKI_SOURCE_SYSTEM_STORE : PKI_SOURCE_UNKNOWN;
  }
  if (in(certificatePath_)) return PKI_SOURCE_GIVEN;
  if (in(downloaded)) return PKI_SOURCE_DOWNLOAD;
  for (const ProvidedIntermediate& provided : providedSources_) {
    if (Same(provided.cert.get(), cert)) return provided.source;
  }
  if (cachedIndex_.certs != nullptr && in(*cachedIndex_.certs)) return PKI_SOURCE_CACHE;
  return PKI_SOURCE_UNKNOWN;
}

// Gathers the held CRLs, plus the stale ones when withRefused is set, and looks for the
// certificate first in complete CRLs, then in deltas, matching CRLs to it by issuer name alone.
// The first CRL that lists it fills in source, REVOKED, reason and date, and ends the search.
// Otherwise, if any CRL from the issuer was seen, only the source is set and the revocation state
// is left as the caller had it.
void CPathManager::DescribeCrlRevocation(X509* cert, OutcomeCert& out, bool withRefused) const {
  ICryptoApi* api = Crypto();
  std::vector<X509_CRL*> held;
  const int inSet = crls_ != nullptr ? api->stack_X509_CRL_num(crls_.get()) : 0;
  for (int i = 0; i < inSet; ++i) held.push_back(api->stack_X509_CRL_value(crls_.get(), i));
  if (withRefused) {
    for (const X509_CRLPtr& stale : staleCrls_) held.push_back(stale.get());
  }
  const X509_NAME* issuer = api->X509_get_issuer_name(cert);
  X509_CRL* covering = nullptr;
  bool deltaCovers = false;
  // A complete CRL that lists it comes before a delta that does.
  for (const bool delta : {false, true}) {
    for (X509_CRL* crl : held) {
      if (crl == nullptr || IsDeltaCrl(crl) != delta) continue;
      if (api->X509_NAME_cmp(api->X509_CRL_get_issuer(crl), issuer) != 0) continue;
      if (covering == nullptr && !delta) covering = crl;
      if (delta) deltaCovers = true;
      X509_REVOKED* entry = nullptr;
      // Only a return of 1 counts as listed; any other return, or no entry, moves on to the next
      // CRL.
      if (api->X509_CRL_get0_by_cert(crl, &entry, cert) != 1 || entry == nullptr) continue;
      out.revocationSource = delta ? PKI_REVOCATION_DELTA_CRL : PKI_REVOCATION_CRL;
      out.revocationState = PKI_REVOCATION_REVOKED;
      out.revocationReason = EntryReason(entry);
      const std::optional<int64_t> when = EpochSeconds(api->X509_REVOKED_get0_revocationDate(entry));
      // A revocation date that cannot be converted is recorded as 0, which RevocationDetails
      // leaves out.
      out.revocationTime = when.value_or(0);
      return;
    }
  }
  // With a complete and a delta CRL both from the issuer and neither listing the certificate, the
  // source reads DELTA_CRL; with only a complete one, CRL.
  if (covering != nullptr || deltaCovers) {
    out.revocationSource = deltaCovers ? PKI_REVOCATION_DELTA_CRL : PKI_REVOCATION_CRL;
  }
}

// Tries to show that a path without an anchor failed because a trust anchor was excluded for its
// validity dates. The record is changed only when this returns true, at the first matching anchor;
// on false it is left as it was. Nothing is tried when expired certificates are included, since
// then dates did not exclude the anchor, or when the record holds no certificates.
bool CPathManager::ExplainExcludedAnchor(X509_STORE_CTX* ctx, ValidationRecord& record,
                                         const std::vector<X509Ptr>& downloaded) {
  ICryptoApi* api = Crypto();
  if (includeExpiredCerts_ || record.certs.empty()) return false;
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  // Every certificate of the chain must be untrusted: with length 3 and 3 untrusted the search
  // goes on, while 2 untrusted means the top is already an anchor and this explanation does not
  // apply.
  if (length <= 0 || api->X509_STORE_CTX_get_num_untrusted(ctx) < length) return false;
  X509* top = api->stack_X509_value(chain, length - 1);
  // The run stopped before any signature was checked: the path up to the
  // top must hold, link by link, or the anchor's dates are not the reason.
  for (int i = 0; i + 1 < length; ++i) {
    // Each certificate at i+1 is checked against the one at i, bottom to top; one broken link
    // returns false.
    if (!KeyVerifies(api->stack_X509_value(chain, i + 1), api->stack_X509_value(chain, i))) return false;
  }
  const int64_t now = NowSeconds();
  for (const X509Ptr& anchor : preparedStore_.anchors) {
    X509* candidate = anchor.get();
    if (candidate == nullptr) continue;
    const ASN1_TIME* notBefore = api->X509_get0_notBefore(candidate);
    const ASN1_TIME* notAfter = api->X509_get0_notAfter(candidate);
    // Anchors inside their validity period are skipped: they could not have been left out for
    // their dates.
    if (IsWithinValidity(notBefore, notAfter, now)) continue;
    // The certificate at the top is itself the anchor, or the anchor is its
    // issuer: same name and its key verifies the signature.
    int depth = -1;
    if (Same(candidate, top)) {
      depth = length - 1;
    } else if (api->X509_NAME_cmp(api->X509_get_subject_name(candidate), api->X509_get_issuer_name(top)) == 0 &&
               KeyVerifies(candidate, top)) {
      // An issuing anchor was not in the chain, so it is appended; record.certs holds one entry
      // per chain certificate, so with a chain of length 2 the new entry sits at index 2, which
      // depth takes below.
      OutcomeCert added;
      added.der = Der(candidate);
      record.certs.push_back(std::move(added));
      depth = length;
    } else {
      continue;
    }
    const std::optional<int64_t> start = EpochSeconds(notBefore);
    // early is true only when notBefore can be read and lies in the future; otherwise the anchor
    // counts as expired, and end picks the matching date for the text.
    const bool early = start.has_value() && now < *start;
    const std::optional<int64_t> end = EpochSeconds(early ? notBefore : notAfter);
    // The error is the anchor's now; below it the run stopped before the
    // dates and extensions were checked.
    for (OutcomeCert& below : record.certs) below.status = PKI_CERT_UNVERIFIED;
    OutcomeCert& cert = record.certs[static_cast<size_t>(depth)];
    cert.source = SourceOf(candidate, true, downloaded);
    cert.status = PKI_CERT_FAILED;
    cert.revocationSource = PKI_REVOCATION_NONE;
    cert.revocationState = PKI_REVOCATION_NOT_CHECKED;
    record.anchor = depth;
    record.anchorStore = cert.source;
    record.error = early ? X509_V_ERR_CERT_NOT_YET_VALID : X509_V_ERR_CERT_HAS_EXPIRED;
    record.errorDepth = depth;
    record.errorText = ErrorText(record.error);
    // A date that cannot be read is written as "?".
    const std::string date = end.has_value() ? UtcText(*end) : std::string("?");
    record.reason = record.errorText + " (OpenSSL error " + std::to_string(record.error) + ") at depth " +
                    std::to_string(depth) + ", trust anchor " + Subject(candidate) +
                    (early ? ", valid from " : ", expired on ") + date;
    if (logger_ != nullptr) {
      logger_->Log("Trust anchor %s %s %s", Subject(candidate).c_str(), early ? "is valid only from" : "expired on",
                   date.c_str());
      logger_->Log("Certificate validation error at depth %d: %s (%d)", depth, record.errorText.c_str(),
                   record.error);
    }
    return true;
  }
  return false;
}

// Builds the record from the verification context: one entry per chain certificate with its DER,
// source, status and revocation details, then the anchor, and on failure the error, its depth and
// a reason text. A failure is explained in order of preference: an anchor excluded for its dates,
// then the first certificate OCSP could not settle, then the context's error with date or
// revocation details.
ValidationRecord CPathManager::BuildOutcome(X509_STORE_CTX* ctx, int error, bool success, bool ocspRan,
                                            const std::vector<X509Ptr>& downloaded) {
  ICryptoApi* api = Crypto();
  ValidationRecord record;
  record.status = success ? PKI_STATUS_OK : PKI_STATUS_NOT_VALID;
  STACK_OF(X509)* chain = ctx != nullptr ? api->X509_STORE_CTX_get0_chain(ctx) : nullptr;
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  // Without a context or chain there are no entries; only a failure gets a reason, so a success
  // here is OK with no certificates.
  if (ctx == nullptr || length <= 0) {
    if (!success) record.reason = "no path could be built (the verification could not start)";
    return record;
  }
  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  // The context counts the untrusted certificates from the bottom of the chain; those above them
  // came from the trust store. With length 3 and 2 untrusted, index 2 is the anchor.
  const bool anchored = untrusted < length;
  // On success the depth is -1 so no index matches it.
  const int depth = success ? -1 : api->X509_STORE_CTX_get_error_depth(ctx);
  for (int i = 0; i < length; ++i) {
    X509* x509 = api->stack_X509_value(chain, i);
    OutcomeCert cert;
    cert.der = Der(x509);
    const bool isAnchor = anchored && i >= untrusted;
    // An untrusted leaf is reported as given without a search.
    cert.source = i == 0 && !isAnchor ? uint32_t{PKI_SOURCE_GIVEN} : SourceOf(x509, isAnchor, downloaded);
    // When OCSP ran, the failing certificate is not marked here; it is found later from the OCSP
    // results.
    if (!success && !ocspRan && i == depth && error != X509_V_OK) {
      cert.status = PKI_CERT_FAILED;
    } else if (isAnchor) {
      cert.status = PKI_CERT_TRUSTED;
    } else if (success || (anchored && (lastRunComplete_ || i < depth))) {
      // Below the error the path held as far as the run went, as the
      // chain's log lines mark it.
      cert.status = PKI_CERT_VERIFIED;
    }
    if (!isAnchor) {
      // OCSP results are indexed by chain position; positions beyond them get no OCSP revocation
      // details.
      if (ocspRan && static_cast<size_t>(i) < ocspResults_.size()) {
        using State = OcspValidator::CertResult::State;
        const OcspValidator::CertResult& found = ocspResults_[static_cast<size_t>(i)];
        cert.revocationSource = PKI_REVOCATION_OCSP;
        switch (found.state) {
          // kNotChecked clears the OCSP source set just above and leaves the revocation state
          // untouched.
          case State::kNotChecked: cert.revocationSource = PKI_REVOCATION_NONE; break;
          case State::kGood: cert.revocationState = PKI_REVOCATION_GOOD; break;
          case State::kRevoked:
            cert.revocationState = PKI_REVOCATION_REVOKED;
            cert.revocationReason = found.reason;
            cert.revocationTime = found.revokedAt;
            break;
          case State::kNoResponder: cert.revocationState = PKI_REVOCATION_NO_RESPONDER; break;
          case State::kUnreachable: cert.revocationState = PKI_REVOCATION_UNREACHABLE; break;
          case State::kUnsettled: cert.revocationState = PKI_REVOCATION_UNSETTLED; break;
          case State::kSettledByCrl:
            // This lookup leaves out stale CRLs and only supplies the source; the state is then
            // forced to GOOD and any entry details it found are cleared.
            DescribeCrlRevocation(x509, cert, false);
            cert.revocationState = PKI_REVOCATION_GOOD;
            cert.revocationReason = -1;
            cert.revocationTime = 0;
            break;
        }
      } else if (useCrls_ != 0 && (success || (error == X509_V_ERR_CERT_REVOKED && i == depth))) {
        // On failure the stale CRLs are searched too, so a CRL that listed the certificate can be
        // named even when it is not among the held ones.
        DescribeCrlRevocation(x509, cert, !success);
        // A path that passed holds no revoked certificate: an entry found
        // in a CRL that did not decide (a revocation released since, another
        // scope) is not named.
        if (success) {
          cert.revocationState = PKI_REVOCATION_GOOD;
          cert.revocationReason = -1;
          cert.revocationTime = 0;
        }
      }
    }
    record.certs.push_back(std::move(cert));
  }
  if (anchored) {
    record.anchor = length - 1;
    // The anchor is the top of the chain, and its store is the source found for it.
    record.anchorStore = record.certs.back().source;
  }
  if (success) return record;

  // The error passed in wins; only X509_V_OK falls back to the context's error.
  record.error = error != X509_V_OK ? error : api->X509_STORE_CTX_get_error(ctx);
  record.errorDepth = depth;
  // A path that failed for want of its anchor: the anchor may be there and
  // only left out for its dates.
  if ((record.error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY ||
       record.error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT || record.error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT ||
       record.error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN) &&
      ExplainExcludedAnchor(ctx, record, downloaded)) {
    return record;
  }
  // The OCSP stage: the first certificate it could not settle.
  if (ocspRan) {
    using State = OcspValidator::CertResult::State;
    // Walks the certificates from the leaf up; the first whose result is neither good nor settled
    // by CRL is marked FAILED and decides error, depth and reason, overriding the context's error.
    // For a revocation the text carries the OCSP reason and date through RevocationDetails.
    for (size_t i = 0; i < ocspResults_.size() && i < record.certs.size(); ++i) {
      const OcspValidator::CertResult& found = ocspResults_[i];
      if (found.state == State::kGood || found.state == State::kSettledByCrl) continue;
      X509* x509 = api->stack_X509_value(chain, static_cast<int>(i));
      const std::string subject = Subject(x509);
      record.errorDepth = static_cast<int32_t>(i);
      record.certs[i].status = PKI_CERT_FAILED;
      switch (found.state) {
        case State::kRevoked:
          record.error = X509_V_ERR_CERT_REVOKED;
          record.reason = std::string(ErrorText(record.error)) + " (OpenSSL error " + std::to_string(record.error) +
                          ") at depth " + std::to_string(i) + ", " + subject + ", by OCSP" +
                          RevocationDetails(record.certs[i]);
          break;
        case State::kNoResponder:
          record.error = X509_V_ERR_OCSP_VERIFY_NEEDED;
          record.reason = "no OCSP responder for " + subject + " (depth " + std::to_string(i) +
                          "): its revocation cannot be checked";
          break;
        case State::kUnreachable:
          record.error = X509_V_ERR_OCSP_VERIFY_FAILED;
          record.reason = "OCSP responder unreachable for " + subject + " (depth " + std::to_string(i) + ")";
          break;
        default:
          record.error = X509_V_ERR_OCSP_VERIFY_FAILED;
          record.reason = "no OCSP answer settled the revocation of " + subject + " (depth " + std::to_string(i) + ")";
          break;
      }
      record.errorText = ErrorText(record.error);
      return record;
    }
  }
  // A failure never reports X509_V_OK as its error; UNSPECIFIED takes its place.
  if (record.error == X509_V_OK) record.error = X509_V_ERR_UNSPECIFIED;
  record.errorText = ErrorText(record.error);
  std::string reason = record.errorText + " (OpenSSL error " + std::to_string(record.error) + ")";
  // A depth of -1 or beyond the chain leaves the reason without depth, subject or details.
  if (depth >= 0 && depth < length) {
    X509* x509 = api->stack_X509_value(chain, depth);
    reason += " at depth " + std::to_string(depth) + ", " + Subject(x509);
    const OutcomeCert& cert = record.certs[static_cast<size_t>(depth)];
    if (record.error == X509_V_ERR_CERT_HAS_EXPIRED || record.error == X509_V_ERR_CERT_NOT_YET_VALID) {
      const bool early = record.error == X509_V_ERR_CERT_NOT_YET_VALID;
      const std::optional<int64_t> when =
          EpochSeconds(early ? api->X509_get0_notBefore(x509) : api->X509_get0_notAfter(x509));
      if (when.has_value()) reason += (early ? ", valid from " : ", expired on ") + UtcText(*when);
    } else if (record.error == X509_V_ERR_CERT_REVOKED) {
      // The source was filled in the loop above only when CRLs were used; any other source adds no
      // CRL wording.
      reason += cert.revocationSource == PKI_REVOCATION_DELTA_CRL ? ", by a delta CRL"
                : cert.revocationSource == PKI_REVOCATION_CRL     ? ", by a CRL"
                                                                  : "";
      reason += RevocationDetails(cert);
    }
  }
  record.reason = std::move(reason);
  return record;
}

}  // namespace pki
