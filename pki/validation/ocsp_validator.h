// OcspValidator: revocation of a verified chain's untrusted certificates by
// OCSP, one certificate at a time from the target upwards. Each certificate's
// responders (its authorityInfoAccess OCSP URLs, then the configured ones)
// are asked in turn until one gives a definite answer (good or revoked); the
// answer counts only when its signature and signer check out and its times
// are within the tolerated window. Every step is logged with "OCSP: ".
#ifndef PKI_VALIDATION_OCSP_VALIDATOR_H
#define PKI_VALIDATION_OCSP_VALIDATOR_H

#include <openssl/ocsp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "pki/base/logger.h"
#include "pki/crypto/owned.h"
#include "pki/retrieval/query_runner.h"

namespace pki {

class OcspValidator {
 public:
  // `errSec` is the tolerated clock difference in seconds (negative: the
  // validity window is not checked); `maxAge` the largest accepted age of a
  // response's thisUpdate (-1: no limit). Neither lifts the bound of an
  // answer without nextUpdate (SetMaxAgeWithoutNextUpdate). Without a
  // runner every check fails; without a logger nothing is logged.
  OcspValidator(std::vector<std::string> configuredResponders, bool useNonce, int32_t errSec, int32_t maxAge,
                RemoteQueryRunner* runner, const Logger* logger);
  virtual ~OcspValidator() = default;
  OcspValidator(const OcspValidator&) = delete;
  OcspValidator& operator=(const OcspValidator&) = delete;

  // What the stage found for one certificate.
  struct CertResult {
    enum class State {
      kNotChecked,    // the stage stopped before it
      kGood,          // a verified, timely "good"
      kRevoked,       // a verified "revoked"
      kNoResponder,   // neither the certificate nor the configuration names a responder
      kUnreachable,   // no responder named gave any answer
      kUnsettled,     // answers came, none settled it (unverified, untimely, "unknown")
      kSettledByCrl,  // not asked: the CRLs settled it (SetSettledByCrl)
    };
    State state = State::kNotChecked;
    int reason = -1;        // CRLReason of a revocation; -1 when the answer gives none
    int64_t revokedAt = 0;  // seconds since 1970 of a revocation; 0 when unknown
  };

  // True when every untrusted certificate of the verified chain has a good,
  // verified and timely status (and when there is none to check).
  bool CheckChain(X509_STORE_CTX* ctx);
  // The status of `cert` issued by `issuer`; true only for a good one.
  // `result` (may be null) receives what was found.
  bool CheckCertificate(X509* cert, X509* issuer, X509_STORE_CTX* ctx, CertResult* result = nullptr);
  // The results of the last CheckChain, by depth (the untrusted certificates).
  const std::vector<CertResult>& Results() const { return results_; }
  // Names the depths whose revocation the CRLs have already settled: such a
  // certificate for which no responder is named counts as checked (one with
  // a responder is still asked: its answer may know of a later
  // revocation). Unset: every certificate needs an answer.
  void SetSettledByCrl(std::function<bool(int)> settled) { settledByCrl_ = std::move(settled); }
  // The responder URLs to ask for `cert`: its own, then the configured ones.
  std::vector<std::string> CollectResponders(X509* cert) const;
  // Gives the CRLs against which a delegated responder's own certificate is
  // checked (the caller keeps ownership); asked only when such a responder
  // answers. Unset, or a null result: not checked.
  void SetResponderCrls(std::function<STACK_OF(X509_CRL) *()> crls) { responderCrls_ = std::move(crls); }
  // Names the digest ("MD5", "MD2") of a signature algorithm the session
  // refuses, null for an allowed one; applied to the answer's signature and
  // to a delegated responder's certificate. Unset: every algorithm passes.
  void SetDigestRule(std::function<const char*(int)> rule) { digestRule_ = std::move(rule); }
  // Whether a trust anchor may vouch for the OCSP responders it certified
  // beyond its own certificates (an anchor of the own, alternate or token
  // store). Unset: no anchor may.
  void SetOwnStoreAnchor(std::function<bool(X509*)> test) { ownStoreAnchor_ = std::move(test); }
  // The largest age, in seconds from its thisUpdate, of an answer without a
  // nextUpdate, whatever errSec and maxAge say (maxAge still applies when it
  // is smaller). Such an answer names no end of its validity, so without
  // this bound a recorded answer could be replayed for ever.
  void SetMaxAgeWithoutNextUpdate(uint32_t seconds) { maxAgeWithoutNextUpdate_ = seconds; }
  static constexpr uint32_t kDefaultMaxAgeWithoutNextUpdate = 86400;
  // An answer the server handed over with the certificate `cert` (a TLS
  // server's stapled answer, DER). It is tried before every responder of
  // that certificate and judged like a responder's answer, without the
  // nonce (a stapled answer cannot echo one). One that names the
  // certificate but does not verify ends the check of it: the responders
  // are not asked then, since the server offered a forgery.
  void SetStapledAnswer(X509* cert, std::vector<unsigned char> der);
  // Whether the last CheckCertificate ended on a verified revoked answer.
  bool FoundRevoked() const { return foundRevoked_; }
  // What the stapled answer alone says of its certificate, judged as above
  // and without asking any responder.
  enum class StapledVerdict { kNone, kGood, kRevoked, kRefused };
  StapledVerdict CheckStapledAnswer(X509* issuer, X509_STORE_CTX* ctx);

 protected:
  // Posts the DER `request` to the responder at `url` through the runner and
  // returns the decoded answer, or null when none came. The one step that
  // leaves the process; a subclass may answer from elsewhere.
  virtual OCSP_RESPONSEPtr FetchResponse(const std::string& url, const std::vector<unsigned char>& request);

 private:
  template <typename... Args>
  void Log(const char* format, Args... args) const;
  // False when the CRLs at hand revoke the certificate of a delegated
  // responder `signer`, or its path fails for another reason than a CRL that
  // cannot be had.
  bool ResponderPassesCrls(X509* signer, X509* issuer, X509_STORE_CTX* ctx) const;
  // Whether an answer that `signer` signed without the CA's authority may
  // still be used: it came from a configured responder (`configured`), the
  // signer is certified for OCSP signing, and it was issued by a trust
  // anchor of the checked path that ownStoreAnchor_ admits. Logs why not.
  bool IsTrustedDelegate(OCSP_BASICRESP* basic, X509* signer, X509_STORE_CTX* ctx, const std::string& url,
                         bool configured) const;
  // False, with a line, when the answer's signature or its delegated
  // signer's certificate uses a refused digest.
  bool PassesDigestRule(OCSP_BASICRESP* basic, X509* signer, X509* issuer) const;
  // Whether a good answer with these times may be used now: the validity
  // window with the tolerated clock error (unless errSec is negative) and
  // the maximum age, and for an answer without nextUpdate the bounded age.
  // Logs why not.
  bool IsTimely(ASN1_STRING* thisUpdate, ASN1_STRING* nextUpdate) const;

  std::vector<std::string> configuredResponders_;
  bool useNonce_;
  int32_t errSec_;
  int32_t maxAge_;
  uint32_t maxAgeWithoutNextUpdate_ = kDefaultMaxAgeWithoutNextUpdate;
  RemoteQueryRunner* runner_;
  const Logger* logger_;
  std::function<STACK_OF(X509_CRL) *()> responderCrls_;
  std::function<const char*(int)> digestRule_;
  std::function<bool(X509*)> ownStoreAnchor_;
  X509Ptr stapledCert_;
  std::vector<unsigned char> stapledAnswer_;
  bool stapledOnly_ = false;
  bool foundRevoked_ = false;
  bool stapledDecided_ = false;  // the stapled answer named a definite status
  std::function<bool(int)> settledByCrl_;
  std::vector<CertResult> results_;
  int depth_ = -1;  // the depth CheckChain is at; -1 outside it
};

}  // namespace pki

#endif
