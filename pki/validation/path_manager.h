// CPathManager: the validation engine of one library object. It resolves its
// folders and sets itself up once per session, gathers the trust material
// afresh for every validation (trust anchors, untrusted certificates, CRLs)
// and drives OpenSSL's X509_verify_cert, fetching what is missing and trying
// again, and narrates every step to the log.
//
// One engine validates one certificate at a time; only Cancel may be called
// from another thread while a validation runs.
#ifndef PKI_VALIDATION_PATH_MANAGER_H
#define PKI_VALIDATION_PATH_MANAGER_H

#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nvx/cert.h"
#include "nvx/crl.h"
#include "pki/base/logger.h"
#include "pki/crypto/owned.h"
#include "pki/pki.h"
#include "pki/providers.h"
#include "pki/retrieval/query_runner.h"
#include "pki/validation/crl_life.h"
#include "pki/validation/file_caches.h"
#include "pki/validation/ocsp_validator.h"
#include "pki/validation/outcome.h"
#include "pki/validation/trust_file_memo.h"

namespace pki {

class CPathManager {
 public:
  // Verification attempts of one validation. Every attempt after the first
  // needs something new from a download, so the loop ends by itself unless a
  // server hands out a different object on every request; this bound stops
  // that case. Ten attempts cover a path of ten certificates (the depth
  // limit) each fetched separately.
  static constexpr int kMaxAttempts = 10;
  // Verification depth limit.
  static constexpr int kMaxDepth = 10;
  // LDAP time-out when the configuration gives 0.
  static constexpr uint32_t kDefaultLdapTimeout = 30;
  // Download time budget of one validation, seconds: the default (also for
  // a configured 0) and the largest value taken.
  static constexpr uint32_t kDefaultDownloadBudget = 60;
  static constexpr uint32_t kMaxDownloadBudget = 3600;
  // URLs (and LDAP searches) tried for one certificate in one validation.
  static constexpr int kMaxUrlsPerCertificate = 10;
  // Seconds of clock error the strict profile tolerates on OCSP answers.
  static constexpr int32_t kStrictOcspLeeway = 300;

  // `slotRelay` is handed to the store manager this path manager sets up:
  // it receives the token slot events of the process's readers (with a null
  // context). The layer above decides where they go.
  explicit CPathManager(const Logger* logger, PkiSlotEventCallback slotRelay = nullptr);
  virtual ~CPathManager();
  CPathManager(const CPathManager&) = delete;
  CPathManager& operator=(const CPathManager&) = delete;

  // --- set-up ---------------------------------------------------------------

  // Resolves and logs the engine's files, and initialises the process-wide
  // store manager once for this engine (until Reset or ReleaseStoreManager).
  // `folder` may be null; `configText` may be null.
  void PrepareFolders(const char* folder, const char* configText);
  // Fills the path members from the installer helper; runs only while the
  // configuration file path is still empty.
  void ResolveFolders();
  // The per-session set-up: folders and stores, then (once per session) the
  // settings of `config` and the switches of `params` become the engine's
  // members, the caches are merged and prepared, LDAP servers and OCSP
  // responders are checked. Every step is narrated to the log. Null
  // arguments count as an SSH session without revocation checks and the
  // default settings.
  void Initialize(const PkiSessionParams* params, const PkiConfig* config);
  // Ends the session: clears the initialised flag and releases the store
  // manager when this engine initialised it.
  void Reset();
  // Releases the store manager when this engine initialised it.
  void ReleaseStoreManager();
  // What a session decides before Initialize: a strict session refuses
  // version 1 and 2 certificates, and MD5 and MD2 signatures are refused in
  // strict sessions and in FIPS mode whatever the settings allow.
  void SetSessionAcceptance(bool strict, bool fips, uint32_t allowMd5, uint32_t allowMd2);

  // --- trust material ---------------------------------------------------------

  // Replaces the application's certificates of the next validation: one
  // certificate per node, in list order (bytes that do not parse give an
  // empty certificate, which the acceptance filter drops). Null empties it.
  void SetCertificatePath(const PkiAsnBufferList* list);
  // The verification parameters (purpose, depth, CRL and policy flags).
  X509_VERIFY_PARAMPtr CreateVerifyParam(bool useCrls) const;
  // A new store with the parameters and the trust anchors that are valid
  // today (every anchor with IncludeExpiredCerts); null when it cannot be
  // allocated.
  X509_STOREPtr CreateTrustStore(bool useCrls);
  // The store of this validation: the store of the last one when its anchors
  // (the very same certificate objects, in the same order), its parameters
  // and the anchors' validity decisions are unchanged, else a new one (as
  // CreateTrustStore). The engine keeps it; null when none can be made.
  X509_STORE* PrepareTrustStore(bool useCrls);
  // Appends the trust anchors of every source, in source order, and returns
  // the list (references to the certificates, unfiltered).
  std::vector<X509Ptr>& CollectTrustAnchors(std::vector<X509Ptr>& anchors);
  // The own trust file's anchors as the memo keeps them, not yet copied into
  // the list: they belong at `at` in it.
  struct KeptAnchors {
    std::shared_ptr<const std::vector<X509Ptr>> list;
    size_t at = 0;
  };
  // The same, except that the own trust file's anchors, when the memo
  // answers for them, are left out of `anchors` and handed over in `kept`.
  std::vector<X509Ptr>& CollectTrustAnchors(std::vector<X509Ptr>& anchors, KeptAnchors* kept);
  // Rebuilds the untrusted set: application certificates, certificate file
  // cache, provider intermediates, each passed through IsCertificateAllowed.
  // Of the file cache only the certificates that can issue one on the way
  // up from `target` and the other certificates of the set join it (see
  // PullCachedIssuers); the others wait in the cache index.
  void CollectIntermediates(const X509* target = nullptr);
  // Adds to the untrusted set the cached certificates, not in it yet, whose
  // subject is one of `names`, then those whose subject is the issuer of a
  // certificate added, and so on. Returns how many were added.
  int PullCachedIssuers(std::vector<const X509_NAME*> names);
  // Adds every cached certificate the filter allows and that is not in the
  // untrusted set yet: the candidates for an OCSP responder's certificate,
  // whose name is no issuer on the path. Only after the path was verified.
  int PullAllCachedCertificates();
  // Rebuilds the CRL set: CRL file cache, then provider CRLs. A cached or
  // store CRL that a trusted certificate of its issuer refutes
  // (JudgeCrlSigner) is left out (a cached one's file is deleted, so that it
  // is fetched again; a store's file belongs to the store); one whose issuer
  // is not known yet is kept unsettled (OpenSSL judges it) and judged again
  // when downloads bring new certificates and when a chain is at hand.
  void CollectCrls();
  // The strict certificate profile (the StrictCertificateChecks setting,
  // and every strict session): OpenSSL's X509_V_FLAG_X509_STRICT at
  // security level 2, and the rules of strict_checks.h on the verified
  // chain. Every refusal is logged as "Strict certificate checks: ...".
  void SetStrictChecks(bool on) { strictChecks_ = on; }
  // Turns the profile on for a strict session, else as the
  // StrictCertificateChecks setting of `configText` (when given) or of
  // pki_config in `settingsFolder` says; takes the DownloadTimeBudget and
  // OCSPMaxAgeWithoutNextUpdate settings from there as well.
  void ApplyStrictSetting(bool strictSession, const char* settingsFolder, const char* configText);
  bool StrictChecks() const { return strictChecks_; }
  // The use the whole path is checked for: OpenSSL's X509_PURPOSE_SSL_SERVER
  // (the default) or X509_PURPOSE_SSL_CLIENT. Extended key usage on every
  // certificate of the path and the key usage of the end entity follow
  // OpenSSL's rules for that purpose. Kept across sessions.
  void SetPathPurpose(int purpose) { verifyPurpose_ = purpose; }
  int PathPurpose() const { return verifyPurpose_; }
  // The download time budget of every validation (DownloadTimeBudget):
  // 0 gives the default, more than the largest value gives the largest.
  void SetDownloadBudget(uint32_t seconds);
  uint32_t DownloadBudget() const { return downloadBudget_; }
  // The clock error tolerated on an OCSP answer's times: OCSPErrSec, and
  // under the strict profile at most kStrictOcspLeeway (a negative
  // OCSPErrSec, which otherwise turns the window check off, gives that too).
  int32_t OcspLeeway() const;
  // The life of a CRL without nextUpdate, counted from its thisUpdate
  // (CrlMaxAgeWithoutNextUpdate, crl_life.h): past it such a CRL is stale
  // like an expired one, in the stores, the CRL cache and downloads alike.
  // More than the largest gives the largest; 0 means never used.
  void SetCrlLifeWithoutNextUpdate(uint32_t seconds);
  uint32_t CrlLifeWithoutNextUpdate() const { return crlLife_; }
  // The profile's own rules over a verified chain: every certificate's, and
  // a TLS session's server certificate's. False after the line of the first
  // rule broken.
  bool PassesStrictChecks(X509_STORE_CTX* ctx) const;
  // The acceptance filter for untrusted certificates (version, MD2, MD5).
  bool IsCertificateAllowed(const NVX::Cert& cert) const;
  bool IsCertificateAllowed(X509* x509) const;
  // "MD5" or "MD2" when the session refuses signatures with that digest and
  // `signatureNid` is one of them; null when the algorithm is allowed.
  const char* RefusedSignatureDigest(int signatureNid) const;
  // The same rule for a CRL entering the CRL set, with a line when refused.
  bool IsCrlAllowed(X509_CRL* crl) const;
  // The digest rule over every signature a verified chain depends on: the
  // target's and every untrusted certificate's up to the trust anchor.
  // False after a line naming the first certificate refused.
  bool PassesDigestRules(X509_STORE_CTX* ctx) const;
  // False when the chain starts with a trusted self-issued certificate
  // (the target itself in a store) whose signature its own key does not
  // verify; the context's error is set then.
  bool TrustedSelfIssuedTargetSigned(X509_STORE_CTX* ctx) const;
  // Whether `anchor` is a trust anchor of this validation that came from the
  // own, the alternate or a token trust store (the system store's may not
  // vouch for an OCSP responder of another CA).
  bool IsOwnStoreAnchor(X509* anchor) const;

  // --- validation ---------------------------------------------------------------

  // 1 when the path validated (or the checks are off by configuration), 5
  // when it did not. A null or empty certificate does not validate.
  uint32_t ValidatePath(const NVX::Cert& cert);
  uint32_t ValidatePath(X509* x509);
  // An OCSP answer the server stapled for the target of the following
  // validations (empty: none). It is the target's first OCSP answer, judged
  // like a responder's; a verified revocation, or an answer about the target
  // that does not hold, refuses the path even where CRLs or the settings
  // leave OCSP out.
  void SetStapledOcsp(std::vector<unsigned char> der) { stapledOcsp_ = std::move(der); }
  // The X509_V_ERR_ code that ended the last ValidatePath: X509_V_OK after
  // success, X509_V_ERR_CERT_REVOKED for a revocation that OCSP reported,
  // X509_V_ERR_OCSP_VERIFY_FAILED when OCSP gave no good answer.
  int LastVerifyError() const { return lastError_; }
  // The certificate that the DER bytes encode, parsed as NVX::Cert parses
  // them; the same bytes give the same (shared, read-only) object again, so
  // a server's certificates are decoded once. Null when they do not parse.
  X509Ptr ParseCertificate(const unsigned char* der, uint32_t length);
  // A verification context over the store, the target and the engine's sets
  // (which the engine keeps owning); null when it cannot be initialised.
  X509_STORE_CTXPtr CreateVerifyContext(X509_STORE* store, X509* x509, bool useCrls);
  // 0 for success, else the X509_V_ERR_ code of the failure. Revocation
  // errors that CRL downloads or OCSP may still settle, and CRL errors on a
  // trust anchor, do not stop X509_verify_cert: the callback passes over
  // them so that every signature, date, purpose, name-constraint and policy
  // check still runs. Only when the run finished with nothing else wrong are
  // they judged: errors on trust anchors alone give success ("Skip CRL
  // checking on trust anchor"); otherwise the first revocation error is the
  // result, set as the context's error and depth. LastRunComplete tells
  // whether the run went through every stage.
  int RunVerify(X509_STORE_CTX* ctx);
  bool LastRunComplete() const { return lastRunComplete_; }
  // OpenSSL's verify callback.
  static int VerifyCallback(int ok, X509_STORE_CTX* ctx);
  // The chain dump, one line per certificate with its status.
  void LogChain(X509_STORE_CTX* ctx, int error) const;
  // Replaces every certificate (`target`, and those of the untrusted set)
  // whose DSA key lacks domain parameters by a stand-in whose key has the
  // parameters of the issuer that verifies it (dsa_parameters.cpp), with a
  // line each.
  void PrepareDsaInheritance(X509Ptr& target);
  // Whether the context's current certificate is a stand-in whose original
  // the chain's issuer above it verifies.
  bool IsVerifiedStandIn(X509_STORE_CTX* ctx) const;
  // The engine's check whether `issuer` may issue `x` while a path is built
  // (installed on the trust store): OpenSSL's name and key identifier test,
  // and the candidate's key verifies the signature of `x` unless no other
  // candidate's key does (issuer_check.cpp).
  static int CheckIssued(X509_STORE_CTX* ctx, X509* x, X509* issuer);
  // Removes from `certs`, with a line each, the downloaded certificates
  // whose key verifies neither the context's current certificate (the one
  // whose issuer was looked up) nor another certificate kept from `certs`.
  void DropUnverifiedIssuers(X509_STORE_CTX* ctx, STACK_OF(X509) * certs);
  // After a signature failure: makes the lowest certificate of the chain
  // whose issuer there does not verify it the context's current one; false
  // when there is none below the trust anchor.
  bool PointAtLowestUnsignedCert(X509_STORE_CTX* ctx);
  // The ex-data index of the verification context that carries the engine.
  static constexpr int kEngineIndex = 0;
  // Asks a running validation to stop: no further attempt, no OCSP stage,
  // and a download in progress ends at once. Any thread.
  void Cancel();
  // ERR_print_errors_cb callback: `text` as one log line of engine `u`.
  static int LogOpenSslError(const char* text, size_t length, void* u);
  // The record of the last validation (outcome.h): a copy, any thread.
  ValidationRecord LastOutcome() const;
  // Starts a new record (status 0); a validation that ends before the
  // engine runs sets its result with SetOutcome.
  void BeginOutcome();
  void SetOutcome(ValidationRecord record);

  // --- downloads (missing issuers, CRLs, OCSP) ----------------------------------

  // The certificates obtained for the issuer of the context's current
  // certificate; a new stack owned by the caller, or null.
  STACK_OF(X509) * LookupCert(X509_STORE_CTX* ctx);
  // Adds the acceptable certificates that are not held yet to the untrusted
  // set, and to the certificates the file cache may take once the path
  // holds (CacheHeldDownloads); sets downloadedNew when any was added.
  // `crlSigners`: certificates fetched for the issuer of a CRL. Returns how
  // many were added.
  int AddNewCertificates(X509_STORE_CTX* ctx, STACK_OF(X509) * certs, bool crlSigners = false);
  // Writes to the certificate file cache the downloads of this validation
  // that the held path of `ctx` rests on: its own certificates, and the
  // signers of CRLs in the CRL set.
  void CacheHeldDownloads(X509_STORE_CTX* ctx);
  bool IsKnownCertificate(const NVX::Cert& cert) const;
  // Makes sure a CRL is at hand for every untrusted certificate of the
  // context's chain, downloading what is missing.
  void GetAllCrls(X509_STORE_CTX* ctx);
  // Adds the CRLs that are not held yet and that a trusted certificate of
  // their issuer signed (JudgeCrlSigner over the context's store and chain)
  // to the CRL set (and the CRL file cache); every other one is refused with
  // a line. Sets downloadedNew when any was added. Returns how many.
  int AddNewCrls(X509_STORE_CTX* ctx, STACK_OF(X509_CRL) * crls);
  bool IsKnownCrl(X509_CRL* crl) const;
  // The CRLs named by the certificate's distribution points (URLs, directory
  // names and relative names searched on the LDAP servers) appended to
  // `out`; fetches the issuers of indirect CRLs. Returns how many.
  int LookupCrl(const NVX::Cert& cert, STACK_OF(X509_CRL) * out, X509_STORE_CTX* ctx);
  // The CRLs that distribution points name (`delta`: freshestCRL points,
  // which publish delta CRLs), appended to `out`; fetches the issuers of
  // indirect CRLs. Returns how many.
  int LookupCrlPoints(const NVX::Cert& cert, CRL_DIST_POINTS* points, bool delta, STACK_OF(X509_CRL) * out,
                      X509_STORE_CTX* ctx);
  // Makes sure every untrusted certificate of the context's chain whose
  // complete CRL is held has a current delta CRL at hand when the
  // certificate or that CRL names where deltas are published. A delta held
  // that is based on a newer CRL than the complete CRL held is not used;
  // the complete CRL is fetched again instead.
  void GetDeltaCrls(X509_STORE_CTX* ctx);
  // Removes from the CRL set every complete CRL for which it holds a newer
  // one (higher cRLNumber) of the same issuer and scope, with a line each.
  // Only a CRL that a certified certificate of its issuer verified (not an
  // unsettled one) pushes another out. A newer CRL signed under other trust
  // anchors (SignedUnderOtherAnchors) is of another issuer of the same name
  // and removes nothing.
  void DropSupersededCrls();
  // The verified complete CRL of `issuer` in the CRL set with the highest
  // cRLNumber (deltas are never complete, unsettled CRLs never count); null
  // when none is held.
  X509_CRL* NewestCompleteCrl(const X509_NAME* issuer) const;
  // Whether the CRL is in the set without a verdict on its signer yet.
  bool IsUnsettledCrl(const X509_CRL* crl) const;
  // A revocation in hand is never dropped: whether a verified CRL of the
  // set or of staleCrls_ (complete or delta, with a cRLNumber) lists an untrusted
  // certificate of the context's chain as revoked, unless a newer verified
  // CRL releases it (a delta's removeFromCRL entry, or a complete CRL of the
  // same scope that does not list it). Logs the certificate and the CRL.
  bool RevokedByHeldCrl(X509_STORE_CTX* ctx);
  // The CRLs published under `dn` on the first LDAP server that has any,
  // whatever the CRL set holds. Returns the count of the last query.
  int32_t QueryCrlServers(const std::string& dn, STACK_OF(X509_CRL) * out);
  // The CRLs published under `dn` on the first LDAP server that has any;
  // nothing when the CRL set already holds one. Returns the count of the
  // last query. `display` is the name as logged.
  int32_t LookupCrlByName(const std::string& dn, const std::string& display, STACK_OF(X509_CRL) * out);
  // Fetches from the LDAP servers the issuer certificate of each new CRL
  // (`crlIssuerName` when the distribution point named one) unless it is
  // held already.
  void LookupCrlIssuer(X509_STORE_CTX* ctx, STACK_OF(X509_CRL) * newCrls, X509_NAME* crlIssuerName);
  // A complete (not delta) CRL whose issuer (or issuing distribution point
  // name) prints as `text`.
  static bool FindCrlByIssuer(STACK_OF(X509_CRL) * stack, const std::string& text);
  // A certificate that has not expired whose subject prints as `text`.
  static bool FindCertBySubject(STACK_OF(X509) * stack, const std::string& text);
  // How a CRL's signature stands with the certificates named as its issuer
  // in the trust store (`store`, may be null), in `chain` (may be null) and
  // in the untrusted set:
  //   kTrusted   one of them verifies it and is certified (IsCertifiedSigner);
  //   kNoneKnown there is no such certificate;
  //   kUntrusted none that verifies it is certified, and none is certified;
  //   kRefuted   some are certified, but none that is verifies it.
  enum class CrlSigner { kTrusted, kNoneKnown, kUntrusted, kRefuted };
  CrlSigner JudgeCrlSigner(X509_CRL* crl, X509_STORE* store, STACK_OF(X509) * chain);
  // Whether `cert` may sign CRLs on a path to a trust anchor of `store`:
  // X509_verify_cert over the store and the untrusted set without CRL
  // checks, for the purpose of CRL signing.
  bool IsCertifiedSigner(X509_STORE* store, X509* cert);
  // The trust anchor that path ends in; null when there is no such path.
  X509Ptr CertifiedSignerAnchor(X509_STORE* store, X509* cert);
  // The certificates named as the CRL's issuer in `store`, `chain` and the
  // untrusted set (any may be null or empty), each once.
  std::vector<X509*> CrlIssuerCandidates(X509_CRL* crl, X509_STORE* store, STACK_OF(X509) * chain);
  // Whether both CRLs verify with certified certificates of their issuer
  // and no path of a signer of the one shares its trust anchor with a path
  // of a signer of the other: two CAs of one name, or a root that changed
  // its key without certifying the new one with the old. A certificate is
  // judged only by a CRL whose signer rests on the anchor of the
  // certificate's own path, so neither CRL can stand in for the other.
  bool SignedUnderOtherAnchors(X509_CRL* first, X509_CRL* second, X509_STORE* store);
  // Revocation of the chain's untrusted certificates by OCSP, after a
  // verification whose chain ends in a trust anchor.
  bool CheckChainWithOcsp(X509_STORE_CTX* ctx);
  // What the stapled answer alone says of the verified chain's target.
  OcspValidator::StapledVerdict CheckStapledOcsp(X509_STORE_CTX* ctx);
  // The session's OCSP settings, and the stapled answer for the chain's
  // target, applied to `validator`.
  void ConfigureOcspValidator(OcspValidator& validator, X509_STORE_CTX* ctx);

  // --- state ----------------------------------------------------------------------

  bool OwnsStoreManager() const { return ownsStoreManager_; }
  bool Initialised() const { return initialised_.load() != 0; }
  const std::string& ConfigFile() const { return configFile_; }
  const std::string& IdentityStoreFile() const { return identityStoreFile_; }
  const std::string& TrustStoreFile() const { return trustStoreFile_; }
  const std::string& CertCacheDir() const { return certCacheDir_; }
  const std::string& CrlCacheDir() const { return crlCacheDir_; }
  const std::string& SettingsFolder() const { return settingsFolder_; }
  const std::string& LogFolder() const { return logFolder_; }
  bool UseSystemTrusts() const { return useSystemTrusts_; }
  uint32_t UseCrls() const { return useCrls_; }
  uint32_t UseOcsp() const { return useOcsp_; }
  uint32_t LdapTimeout() const { return ldapTimeout_; }
  const std::vector<std::string>& LdapServers() const { return ldapServers_; }
  const std::vector<std::string>& OcspResponders() const { return ocspResponders_; }
  bool CacheDisabled() const { return cacheDisabled_ != 0; }
  bool DownloadedNew() const { return downloadedNew_; }
  bool Cancelled() const { return cancelled_.load(); }
  STACK_OF(X509) * UntrustedCerts() const { return untrustedCerts_.get(); }
  STACK_OF(X509_CRL) * Crls() const { return crls_.get(); }
  FileCaches& Caches() { return fileCaches_; }
  // How often the own trust store's certificates were reused unread.
  uint64_t OwnTrustMemoHits() const { return ownTrustMemoHits_; }
  // How often a validation used the previous validation's trust store.
  uint64_t PreparedStoreReuses() const { return preparedStoreReuses_; }

 protected:
  const Logger* logger_;
  const PkiSlotEventCallback slotRelay_;
  std::string configFile_, identityStoreFile_, trustStoreFile_;
  std::string certCacheDir_, crlCacheDir_;
  // The cache folders as the installer helper named them; every session's
  // set-up starts from these.
  std::string resolvedCertCacheDir_, resolvedCrlCacheDir_;
  std::string settingsFolder_;
  std::string defaultTrustStoreFile_, userTrustStoreFile_, machineTrustStoreFile_;
  bool isUserAdmin_ = false;
  std::string logFolder_;
  std::atomic<uint32_t> initialised_{0};
  bool ownsStoreManager_ = false;
  // 0x1 system store, 0x2 own trust store, 0x4 alternate store. Atomic:
  // UseTrustStore may change the process-wide instance's choice while it
  // validates.
  std::atomic<uint32_t> trustSourceFlags_{0};
  // Set by CreateSession before Initialize.
  uint32_t rejectOldVersions_ = 0;  // the session's strict flag
  uint32_t allowMd5_ = 0, allowMd2_ = 0;
  bool strictChecks_ = false;  // set by CreateSession before Initialize
  int verifyPurpose_ = X509_PURPOSE_SSL_SERVER;
  uint32_t downloadBudget_ = kDefaultDownloadBudget;  // seconds
  // OCSPMaxAgeWithoutNextUpdate, seconds; set with strictChecks_.
  uint32_t ocspMaxAgeWithoutNextUpdate_ = OcspValidator::kDefaultMaxAgeWithoutNextUpdate;
  uint32_t crlLife_ = kDefaultCrlLifeWithoutNextUpdate;  // seconds, crl_life.h

  // Session settings (Initialize).
  bool useSystemTrusts_ = false;
  bool isTls_ = true;
  bool validateTrustAnchors_ = false;
  bool includeExpiredCerts_ = false;
  uint32_t useCrls_ = 0;
  uint32_t useOcsp_ = 0;
  uint32_t ldapTimeout_ = kDefaultLdapTimeout;
  std::vector<std::string> ldapServers_;
  std::vector<std::string> ocspResponders_;
  bool ocspNonce_ = false;
  int32_t ocspErrSec_ = 0;
  int32_t ocspMaxAge_ = -1;
  uint32_t cacheDisabled_ = 0;

  // Validation state.
  std::vector<X509Ptr> certificatePath_;  // null entries: bytes that did not parse
  // Parsed certificates by their exact DER bytes (ParseCertificate).
  static constexpr size_t kParsedCertificateLimit = 64;
  std::unordered_map<std::string, X509Ptr> parsedCertificates_;
  X509StackPtr untrustedCerts_;
  X509CrlStackPtr crls_;
  bool downloadedNew_ = false;
  // The downloads of the current validation, not cached yet: a certificate
  // whose key verifies the one below it may still lead to no anchor, and
  // would then hide the genuine issuer from later validations.
  struct PendingDownload {
    X509Ptr cert;
    bool crlSigner = false;
  };
  std::vector<PendingDownload> pendingDownloads_;
  std::atomic<bool> cancelled_{false};
  std::vector<unsigned char> stapledOcsp_;
  bool stapleJudged_ = false;  // the OCSP stage of this validation consulted the staple
  bool ocspRevoked_ = false;   // OCSP reported a verified revocation
  int lastError_ = X509_V_OK;
  // Orders Cancel against the reset at the start of ValidatePath.
  std::mutex cancelMutex_;
  // Revocation errors the verify callback passed over during the current
  // X509_verify_cert run, in the order OpenSSL met them (leaf first).
  struct PassedOverError {
    int error = 0;
    int depth = 0;
    bool onTrustAnchor = false;  // a CRL error that does not count on an anchor
  };
  std::vector<PassedOverError> passedOver_;
  // The stand-ins of this validation with the certificates they replace.
  struct DsaStandIn {
    X509Ptr standIn;
    X509Ptr original;
  };
  std::vector<DsaStandIn> dsaStandIns_;
  // The certificate whose signature counts for `x`: the original of a
  // stand-in, else `x`.
  X509* SignedOriginal(X509* x) const;
  // Whether the key of `issuer` verifies the signature of `x`; results are
  // kept by the fingerprints of the pair.
  bool KeyVerifies(X509* issuer, X509* x);
  // Issuers taken in an earlier attempt of this validation whose own issuer
  // could be found nowhere: one whose key verifies gives way to any other
  // candidate whose key verifies too (a certificate with the genuine CA's
  // key certified by a root nobody trusts would otherwise be taken again
  // and again). By fingerprint.
  void MarkDeadEnd(X509* issuer);
  bool IsDeadEnd(X509* issuer) const;
  std::unordered_set<std::string> deadEnds_;
  static constexpr size_t kMaxVerifiedPairs = 4096;
  std::unordered_map<std::string, bool> verifiedPairs_;
  // The last run went through every stage of X509_verify_cert.
  bool lastRunComplete_ = false;
  // The OCSP stage of a validation without CRL checking gathered the CRL
  // set to check a delegated responder.
  bool responderCrlsCollected_ = false;
  // CRLs of the file cache and of the stores in the CRL set whose issuer
  // had no certified certificate when they were judged, with their files
  // (empty for a store's CRL); judged again when certificates are
  // downloaded and when CRLs are looked for along a chain. The set owns the
  // CRLs.
  struct CachedCrl {
    X509_CRL* crl;
    std::string path;
    bool fromStore = false;
  };
  std::vector<CachedCrl> unsettledCrls_;
  // CRLs taken out of the set during this validation: a verification may
  // still be looking at one (the verify callback downloads), so they are
  // freed only when the set is gathered again.
  std::vector<X509_CRLPtr> retiredCrls_;
  // Downloaded CRLs without nextUpdate past their life whose signature a
  // certified certificate of their issuer verified: never in the set (they
  // no longer tell that a certificate is good), but a revocation they list
  // still counts (RevokedByHeldCrl). Emptied when the set is gathered again.
  std::vector<X509_CRLPtr> staleCrls_;
  // CRLs with the certified certificate that verified them, so that the
  // cache's shared CRLs are not verified again at every validation.
  static constexpr size_t kTrustedSignerLimit = 64;
  std::vector<std::pair<X509_CRLPtr, X509Ptr>> trustedCrlSigners_;
  RemoteQueryRunner queryRunner_;
  FileCaches fileCaches_;
  // The certificate file cache as last loaded (the memo's shared objects),
  // with the filter's verdict for each and an index by subject; rebuilt
  // when the cache yields other objects or the filter's settings changed.
  struct NameLess {
    bool operator()(const X509_NAME* a, const X509_NAME* b) const;
  };
  struct CachedCertIndex {
    std::shared_ptr<const std::vector<X509Ptr>> certs;
    std::vector<size_t> refused;  // positions refused by the filter, in order
    std::multimap<const X509_NAME*, size_t, NameLess> bySubject;  // allowed ones only
    uint32_t rejectOldVersions = 0, allowMd5 = 0, allowMd2 = 0;
  };
  CachedCertIndex cachedIndex_;
  // Which of the index's certificates are in the untrusted set now.
  std::vector<bool> cachedPulled_;
  // Parsed own trust store, reused while its file is unchanged.
  TrustFileMemo ownTrustMemo_;
  uint64_t ownTrustMemoHits_ = 0;
  // The last validation's trust store and what it was built from.
  struct PreparedStore {
    X509_STOREPtr store;
    std::vector<X509Ptr> anchors;  // every anchor, in source order
    std::vector<X509Ptr> others;   // those not in `kept`
    KeptAnchors kept;              // the own trust file's, as the memo keeps them
    std::vector<std::string> excludedSubjects;  // the exclusion lines, in order
    bool useCrls = false;
    bool validateTrustAnchors = false;
    bool includeExpired = false;
    // The span of clock readings over which every anchor's validity
    // decision holds: from the last notBefore or notAfter passed to the
    // next one ahead. A clock set back before `validFrom` (or forward to
    // `validUntil`) needs the decisions taken again.
    int64_t validFrom = 0;
    int64_t validUntil = 0;
  };
  PreparedStore preparedStore_;
  uint64_t preparedStoreReuses_ = 0;
  // The trust anchors of the last collection that came from the own, the
  // alternate or a token store: the own trust file's as the memo keeps
  // them, the others one by one.
  struct OwnStoreAnchors {
    std::shared_ptr<const std::vector<X509Ptr>> kept;
    std::vector<X509Ptr> others;
    std::vector<uint32_t> sources;  // PKI_SOURCE_ of each of `others`
  };
  OwnStoreAnchors ownStoreAnchors_;

 private:
  // The record of the validation that ends with `ctx` (may be null) and
  // `error`; `downloaded` holds this validation's downloads.
  ValidationRecord BuildOutcome(X509_STORE_CTX* ctx, int error, bool success, bool ocspRan,
                                const std::vector<X509Ptr>& downloaded);
  // When a path failed for want of an issuer and the anchor that would end
  // it was left out for its dates (or the certificate itself is such an
  // anchor), the record names that anchor and the expiry instead.
  bool ExplainExcludedAnchor(X509_STORE_CTX* ctx, ValidationRecord& record,
                             const std::vector<X509Ptr>& downloaded);
  // Where a certificate of the path came from.
  uint32_t SourceOf(X509* cert, bool anchor, const std::vector<X509Ptr>& downloaded) const;
  // How the CRLs at hand judge `cert`: the CRL that revokes it (a complete
  // one before a delta), else one of its issuer that covers it. The CRLs
  // refused for their age count only with `withRefused` (a revocation they
  // list still counts; they settle nothing else).
  void DescribeCrlRevocation(X509* cert, OutcomeCert& out, bool withRefused) const;
  mutable std::mutex outcomeMutex_;
  ValidationRecord lastOutcome_;
  // The OCSP stage's findings of the current validation, by depth.
  std::vector<OcspValidator::CertResult> ocspResults_;
  // The intermediates the stores provided for the current validation.
  struct ProvidedIntermediate {
    X509Ptr cert;
    uint32_t source;
  };
  std::vector<ProvidedIntermediate> providedSources_;

  void PrepareCacheFolders(const char* sessionFolder);
  // One certificate or CRL query on the runner (`dn` empty: the URL's own
  // base DN); what it obtained is appended to `out`.
  void RunCertQuery(const std::string& url, const std::string& dn, STACK_OF(X509) * out);
  int32_t RunCrlQuery(const std::string& url, const std::string& dn, STACK_OF(X509_CRL) * out);
  // Runs `query` unless the validation was cancelled or the certificate
  // being looked after has had its share of URLs; the runner's code, or 31.
  uint32_t RunQuery(RemoteQuery& query);
  // The URLs tried per certificate in this validation (RunQuery).
  struct UrlsTried {
    X509Ptr cert;
    int count = 0;
  };
  std::vector<UrlsTried> urlsTried_;
  X509* downloadsFor_ = nullptr;  // the certificate the downloads are for
  // Names the certificate that the downloads of its scope are for.
  class DownloadsFor {
   public:
    DownloadsFor(CPathManager& engine, X509* cert) : engine_(engine), previous_(engine.downloadsFor_) {
      engine.downloadsFor_ = cert;
    }
    ~DownloadsFor() { engine_.downloadsFor_ = previous_; }
    DownloadsFor(const DownloadsFor&) = delete;
    DownloadsFor& operator=(const DownloadsFor&) = delete;

   private:
    CPathManager& engine_;
    X509* previous_;
  };
  // Judges the unsettled CRLs again (after new certificates arrived, or
  // over a chain): a refuted one leaves the CRL set (and a cached one the
  // cache); one now verified may push out older ones.
  void JudgeUnsettledCrls(X509_STORE_CTX* ctx);
  // The line and the file deletion for a refuted cached CRL.
  void DiscardCachedCrl(X509_CRL* crl, const std::string& path);
  // The line for a refuted store CRL (its file is the store's).
  void IgnoreStoreCrl(X509_CRL* crl);
  // Takes the CRL at `index` out of the set, keeping it alive (retiredCrls_).
  void RetireCrl(int index);
  // The store a judgement uses: the context's, else this validation's.
  X509_STORE* JudgingStore(X509_STORE_CTX* ctx) const;
  // A new store with the parameters and the anchors that pass the validity
  // filter (with its log lines). `excluded` receives the subjects left out,
  // `validFrom` and `validUntil` the times, back and ahead, at which a
  // decision of the filter changes.
  X509_STOREPtr BuildTrustStore(const std::vector<X509Ptr>& anchors, bool useCrls,
                                std::vector<std::string>* excluded, int64_t* validFrom, int64_t* validUntil);
  void CollectOwnStoreAnchors(std::vector<X509Ptr>& anchors, X509Provider* provider, int& count,
                              KeptAnchors* kept = nullptr);
};

}  // namespace pki

#endif
