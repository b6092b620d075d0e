// Trust material of one validation: the verification parameters, the trust
// store with its anchors, the untrusted certificate set and the CRL set,
// gathered afresh from the stores, the file caches and the application.
#include <time.h>

#include <algorithm>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <memory>

#include "nvx/text.h"
#include "pki/objects/anchor_store.h"
#include "pki/objects/system_time.h"
#include "pki/providers.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/ms_provider.h"
#include "pki/stores/pkcs11_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/path_manager.h"
#include "pki/validation/strict_checks.h"

namespace pki {

namespace {

// OpenSSL's NIDs of the refused signature algorithms.
constexpr int kNidMd2 = 3;
constexpr int kNidMd2WithRsa = 7;
constexpr int kNidMd5 = 4;
constexpr int kNidMd5WithRsa = 8;
constexpr int kNidAnyPolicy = 746;

// `now` lies within notBefore..notAfter, both seconds included (as
// NVX::Cert::IsLifetimeValid, without copying the certificate).
bool IsLifetimeValid(X509* x509, int64_t now) {
  ICryptoApi* api = Crypto();
  return IsWithinValidity(api->X509_get0_notBefore(x509), api->X509_get0_notAfter(x509), now);
}

X509_CRLPtr ShareCrl(X509_CRL* crl) {
  if (crl == nullptr || Crypto()->X509_CRL_up_ref(crl) != 1) return nullptr;
  return X509_CRLPtr(crl);
}

// Walks one enumeration of a provider (`next` with the previous reference)
// and hands every reference to `take`. A store that fails while it is read
// ends its enumeration; what was read up to then counts.
template <class Ref, class Next, class Take>
void Enumerate(Next next, Take take) {
  try {
    std::unique_ptr<Ref> ref(next(nullptr));
    while (ref != nullptr) {
      take(*ref);
      ref.reset(next(ref.get()));
    }
  } catch (const std::exception&) {
  }
}

// The certificate of a reference, held for the caller. The own store's
// references hand out the certificate read from the file itself: getCert
// copies it, and a copy decodes it again, which costs as much as reading.
X509Ptr ReferencedCertificate(const CertRef& ref) {
  if (const auto* own = dynamic_cast<const stores::CVProvider::CVCertRef*>(&ref)) {
    return ShareX509(own->Snapshot().certificates[own->Index()].get());
  }
  const NVX::Cert cert = ref.getCert();
  return ShareX509(cert.GetX509());
}

// Trust anchors of one provider.
int AddAnchors(X509Provider* provider, std::vector<X509Ptr>& anchors) {
  int count = 0;
  Enumerate<CertRef>([provider](CertRef* prev) { return provider->nextTrustAnchor(prev); },
                     [&](CertRef& ref) {
                       if (X509Ptr shared = ReferencedCertificate(ref)) {
                         anchors.push_back(std::move(shared));
                         ++count;
                       }
                     });
  return count;
}

// Intermediates of one provider that are not expired.
int AddIntermediates(X509Provider* provider, std::list<NVX::Cert>& out) {
  int count = 0;
  Enumerate<CertRef>([provider](CertRef* prev) { return provider->nextIntermediate(prev); },
                     [&](CertRef& ref) {
                       NVX::Cert cert = ref.getCert();
                       if (cert.IsExpired()) return;
                       out.push_back(cert);
                       ++count;
                     });
  return count;
}

// CRLs of one provider that are not expired; a CRL without nextUpdate
// counts as expired past `lifeWithoutNextUpdate` seconds from its thisUpdate
// (OpenSSL would take it at any age).
int AddCrls(X509Provider* provider, std::vector<X509_CRLPtr>& out, uint32_t lifeWithoutNextUpdate) {
  int count = 0;
  Enumerate<CrlRef>([provider](CrlRef* prev) { return provider->nextCrl(prev); },
                    [&](CrlRef& ref) {
                      const NVX::Crl crl = ref.getCrl();
                      if (crl.GetCrl() == nullptr || IsCrlStale(crl.GetCrl(), lifeWithoutNextUpdate)) return;
                      if (X509_CRLPtr shared = ShareCrl(crl.GetCrl())) {
                        out.push_back(std::move(shared));
                        ++count;
                      }
                    });
  return count;
}

}  // namespace

void CPathManager::SetCertificatePath(const PkiAsnBufferList* list) {
  certificatePath_.clear();
  for (const PkiAsnBufferList* node = list; node != nullptr; node = node->next) {
    certificatePath_.push_back(ParseCertificate(node->data, node->data != nullptr ? node->length : 0));
  }
}

X509Ptr CPathManager::ParseCertificate(const unsigned char* der, uint32_t length) {
  if (der == nullptr || length == 0) return nullptr;
  std::string key(reinterpret_cast<const char*>(der), length);
  if (auto found = parsedCertificates_.find(key); found != parsedCertificates_.end()) {
    return ShareX509(found->second.get());
  }
  const unsigned char* cursor = der;
  X509Ptr parsed(Crypto()->d2i_X509(nullptr, &cursor, static_cast<long>(length)));
  if (parsed == nullptr) return nullptr;
  if (parsedCertificates_.size() >= kParsedCertificateLimit) parsedCertificates_.clear();
  X509Ptr shared = ShareX509(parsed.get());
  parsedCertificates_.emplace(std::move(key), std::move(parsed));
  return shared;
}

X509_VERIFY_PARAMPtr CPathManager::CreateVerifyParam(bool useCrls) const {
  ICryptoApi* api = Crypto();
  X509_VERIFY_PARAMPtr param(api->X509_VERIFY_PARAM_new());
  if (param == nullptr) return nullptr;
  api->X509_VERIFY_PARAM_set_purpose(param.get(), verifyPurpose_);
  api->X509_VERIFY_PARAM_set_depth(param.get(), kMaxDepth);
  if (useCrls) {
    api->X509_VERIFY_PARAM_set_flags(param.get(),
                                     X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_USE_DELTAS);
  }
  if (validateTrustAnchors_) api->X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_CHECK_SS_SIGNATURE);
  api->X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_TRUSTED_FIRST);
  api->X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_PARTIAL_CHAIN);
  api->X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_POLICY_CHECK);
  // add0: the parameter set owns the object from here on.
  ASN1_OBJECT* anyPolicy = api->OBJ_nid2obj(kNidAnyPolicy);
  if (anyPolicy != nullptr) api->X509_VERIFY_PARAM_add0_policy(param.get(), anyPolicy);
  api->X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_EXTENDED_CRL_SUPPORT);
  if (strictChecks_) {
    api->X509_VERIFY_PARAM_set_flags(param.get(), X509_V_FLAG_X509_STRICT);
    api->X509_VERIFY_PARAM_set_auth_level(param.get(), kStrictAuthLevel);
  }
  return param;
}

X509_STOREPtr CPathManager::CreateTrustStore(bool useCrls) {
  std::vector<X509Ptr> anchors;
  CollectTrustAnchors(anchors);
  return BuildTrustStore(anchors, useCrls, nullptr, nullptr, nullptr);
}

X509_STOREPtr CPathManager::BuildTrustStore(const std::vector<X509Ptr>& anchors, bool useCrls,
                                            std::vector<std::string>* excluded, int64_t* validFrom,
                                            int64_t* validUntil) {
  ICryptoApi* api = Crypto();
  X509_STOREPtr store(api->X509_STORE_new());
  if (store == nullptr) {
    if (logger_ != nullptr) logger_->Log("error: failed to allocate X509_STORE");
    return nullptr;
  }
  {
    X509_VERIFY_PARAMPtr param = CreateVerifyParam(useCrls);
    if (param != nullptr) api->X509_STORE_set1_param(store.get(), param.get());
  }
  // A look-alike issuer must never hide the one whose key signed.
  api->X509_STORE_set_check_issued(store.get(), &CPathManager::CheckIssued);
  const int64_t now = NowSeconds();
  int64_t from = std::numeric_limits<int64_t>::min();
  int64_t until = std::numeric_limits<int64_t>::max();
  std::vector<X509*> admitted;
  admitted.reserve(anchors.size());
  for (const X509Ptr& anchor : anchors) {
    if (!includeExpiredCerts_) {
      // The decision holds from the last notBefore or notAfter passed until
      // the next one ahead: a clock that steps either way past one of them
      // (NTP, an administrator) changes it.
      const std::optional<int64_t> notBefore = EpochSeconds(api->X509_get0_notBefore(anchor.get()));
      const std::optional<int64_t> notAfter = EpochSeconds(api->X509_get0_notAfter(anchor.get()));
      if (!notBefore.has_value() || !notAfter.has_value()) {
        until = 0;
      } else {
        // Valid from notBefore, no longer after the second of notAfter.
        if (now < *notBefore) {
          until = std::min(until, *notBefore);
        } else {
          from = std::max(from, *notBefore);
        }
        if (now <= *notAfter) {
          until = std::min(until, *notAfter + 1);
        } else {
          from = std::max(from, *notAfter + 1);
        }
      }
      if (!IsLifetimeValid(anchor.get(), now)) {
        const std::string subject = NVX::Cert(anchor.get()).GetSubject(NVX::kNameDisplay);
        if (logger_ != nullptr) logger_->Log("Excluding trust anchor, expired or not yet valid: %s", subject.c_str());
        if (excluded != nullptr) excluded->push_back(subject);
        continue;
      }
    }
    admitted.push_back(anchor.get());
  }
  // A duplicate anchor is left out; the first one met is kept.
  AddTrustAnchors(store.get(), admitted);
  api->ERR_clear_error();
  if (validFrom != nullptr) *validFrom = from;
  if (validUntil != nullptr) *validUntil = until;
  return store;
}

X509_STORE* CPathManager::PrepareTrustStore(bool useCrls) {
  ICryptoApi* api = Crypto();
  // The own trust file's anchors stay in the memo's list while the file is
  // unchanged: comparing that list by identity spares a walk over
  // thousands of anchors at every validation.
  std::vector<X509Ptr> anchors;
  KeptAnchors kept;
  CollectTrustAnchors(anchors, &kept);

  PreparedStore& last = preparedStore_;
  const int64_t now = NowSeconds();
  bool same = last.store != nullptr && last.useCrls == useCrls && last.validateTrustAnchors == validateTrustAnchors_ &&
              last.includeExpired == includeExpiredCerts_ && last.validFrom <= now && now + 1 < last.validUntil &&
              last.others.size() == anchors.size() && last.kept.list == kept.list && last.kept.at == kept.at;
  for (size_t i = 0; same && i < anchors.size(); ++i) same = anchors[i].get() == last.others[i].get();
  if (same) {
    // The store keeps what a validation may change in it (the purpose and
    // revocation flags the OCSP stage sets) only until its parameters are
    // applied again.
    X509_VERIFY_PARAMPtr param = CreateVerifyParam(useCrls);
    if (param != nullptr) api->X509_STORE_set1_param(last.store.get(), param.get());
    for (const std::string& subject : last.excludedSubjects) {
      if (logger_ != nullptr) logger_->Log("Excluding trust anchor, expired or not yet valid: %s", subject.c_str());
    }
    ++preparedStoreReuses_;
    return last.store.get();
  }

  // Every anchor in source order, the kept ones in their place.
  std::vector<X509Ptr> all;
  all.reserve(anchors.size() + (kept.list != nullptr ? kept.list->size() : 0));
  for (size_t i = 0; i <= anchors.size(); ++i) {
    if (kept.list != nullptr && i == kept.at) {
      for (const X509Ptr& cert : *kept.list) {
        if (X509Ptr shared = ShareX509(cert.get())) all.push_back(std::move(shared));
      }
    }
    if (i >= anchors.size()) continue;
    if (X509Ptr shared = ShareX509(anchors[i].get())) all.push_back(std::move(shared));
  }
  last = PreparedStore();
  int64_t validFrom = 0;
  int64_t validUntil = 0;
  X509_STOREPtr store = BuildTrustStore(all, useCrls, &last.excludedSubjects, &validFrom, &validUntil);
  if (store == nullptr) return nullptr;
  last.store = std::move(store);
  last.anchors = std::move(all);
  last.others = std::move(anchors);
  last.kept = std::move(kept);
  last.useCrls = useCrls;
  last.validateTrustAnchors = validateTrustAnchors_;
  last.includeExpired = includeExpiredCerts_;
  last.validFrom = validFrom;
  last.validUntil = validUntil;
  return last.store.get();
}

void CPathManager::CollectOwnStoreAnchors(std::vector<X509Ptr>& anchors, X509Provider* provider, int& count,
                                          KeptAnchors* kept) {
  // The own store reads its trust file on every enumeration. While the file
  // is provably the one read last time, the certificates read then are used
  // again; the identity is taken before and after the read, and the result
  // is remembered only when the file did not change meanwhile and had
  // settled before the read began.
  auto* own = dynamic_cast<stores::CVProvider*>(provider);
  // A certificate trusted in memory only is not in the file: while there is
  // one, the file's identity does not describe the trust list, so nothing
  // is reused.
  const bool memoryOnly = own != nullptr && own->MemoryOnlyAnchor().Len() != 0;
  const std::string path =
      own != nullptr && !own->IsReadOnly() && !memoryOnly ? own->TrustPath() : std::string();
  // A file that is not there (nor readable as a file) is remembered as
  // such: any file that appears has an identity and misses.
  const std::optional<FileIdentity> before = IdentifyFile(path);
  if (!path.empty() && kept != nullptr) {
    if (std::shared_ptr<const std::vector<X509Ptr>> list = ownTrustMemo_.Find(path, before)) {
      count = static_cast<int>(list->size());
      kept->list = std::move(list);
      kept->at = anchors.size();
      ownTrustMemoHits_++;
      return;
    }
  }
  if (!path.empty()) {
    const size_t start = anchors.size();
    if (ownTrustMemo_.Lookup(path, before, anchors)) {
      count = static_cast<int>(anchors.size() - start);
      ownTrustMemoHits_++;
      return;
    }
  }
  struct timespec readStart {};
  clock_gettime(CLOCK_REALTIME, &readStart);
  std::vector<X509Ptr> read;
  count = AddAnchors(provider, read);
  const std::optional<FileIdentity> after = IdentifyFile(path);
  const bool provable = before.has_value() ? IsSettled(*before, readStart) : read.empty();
  if (!path.empty() && before == after && provable) {
    ownTrustMemo_.Remember(path, before, read);
    if (kept != nullptr) {
      // Handed over as the memo keeps them, so that the next validation
      // finds the very same list.
      kept->list = ownTrustMemo_.Find(path, before);
      kept->at = anchors.size();
      if (kept->list != nullptr) return;
    }
  } else {
    ownTrustMemo_.Clear();
  }
  for (X509Ptr& cert : read) anchors.push_back(std::move(cert));
}

std::vector<X509Ptr>& CPathManager::CollectTrustAnchors(std::vector<X509Ptr>& anchors) {
  return CollectTrustAnchors(anchors, nullptr);
}

std::vector<X509Ptr>& CPathManager::CollectTrustAnchors(std::vector<X509Ptr>& anchors, KeptAnchors* kept) {
  const StoreManagerRef manager(logger_);
  if (manager == nullptr) return anchors;
  auto log = [this](const char* format, int count) {
    if (logger_ != nullptr) logger_->Log(format, count);
  };
  // Which anchors came from a store other than the system's.
  ownStoreAnchors_ = OwnStoreAnchors();
  auto remember = [this, &anchors](size_t from, uint32_t source) {
    for (size_t i = from; i < anchors.size(); ++i) {
      if (X509Ptr shared = ShareX509(anchors[i].get())) {
        ownStoreAnchors_.others.push_back(std::move(shared));
        ownStoreAnchors_.sources.push_back(source);
      }
    }
  };
  if ((trustSourceFlags_ & 4) != 0) {
    // The host's alternate store replaces every other source.
    const std::shared_ptr<AltProvider> alternate = manager->SharedAlternateStore();
    const size_t from = anchors.size();
    if (alternate != nullptr) log("Adding %d trust anchors from the Alternate Trust Store", AddAnchors(alternate.get(), anchors));
    remember(from, PKI_SOURCE_ALTERNATE_STORE);
    return anchors;
  }
  if (X509Provider* own = manager->GetCVProvider()) {
    int count = 0;
    const size_t from = anchors.size();
    CollectOwnStoreAnchors(anchors, own, count, kept);
    if (kept != nullptr) ownStoreAnchors_.kept = kept->list;
    remember(from, PKI_SOURCE_OWN_STORE);
    log("Adding %d trust anchors from the Corvane Trust Store", count);
  }
  if (useSystemTrusts_) {
    if (X509Provider* system = manager->GetMSProvider()) {
      // The system store hands out the objects it parsed, the same ones
      // while its files are unchanged, so the prepared trust store stays.
      auto* parsed = dynamic_cast<stores::MSProvider*>(system);
      const int count = parsed != nullptr ? parsed->ShareTrustAnchors(anchors) : AddAnchors(system, anchors);
      log("Adding %d trust anchors from the System Trust Store", count);
    }
  }
  // Each token provider is held for the walk: a refresh on another thread
  // may replace the list meanwhile.
  for (const auto& token : manager->Pkcs11Providers()) {
    const size_t from = anchors.size();
    const int count = AddAnchors(token.get(), anchors);
    // A configured slot that gives nothing says why before its count.
    if (count == 0 && logger_ != nullptr) {
      if (const std::string why = token->Unavailable(); !why.empty()) {
        logger_->Log("PKCS11: The configured token is not available: %s.", why.c_str());
      }
    }
    log("Adding %d trust anchors from a PKCS11 provider", count);
    remember(from, PKI_SOURCE_TOKEN);
  }
  return anchors;
}

bool CPathManager::IsOwnStoreAnchor(X509* anchor) const {
  if (anchor == nullptr) return false;
  ICryptoApi* api = Crypto();
  auto same = [api, anchor](const X509Ptr& cert) { return cert != nullptr && api->X509_cmp(cert.get(), anchor) == 0; };
  const OwnStoreAnchors& own = ownStoreAnchors_;
  return std::any_of(own.others.begin(), own.others.end(), same) ||
         (own.kept != nullptr && std::any_of(own.kept->begin(), own.kept->end(), same));
}

bool CPathManager::NameLess::operator()(const X509_NAME* a, const X509_NAME* b) const {
  // X509_NAME_cmp compares the canonical encodings: a total order in which
  // names OpenSSL takes for the same are equal.
  return Crypto()->X509_NAME_cmp(a, b) < 0;
}

void CPathManager::CollectIntermediates(const X509* target) {
  ICryptoApi* api = Crypto();
  untrustedCerts_.reset(api->stack_X509_new_null());
  auto log = [this](const char* format, int count) {
    if (logger_ != nullptr && count > 0) logger_->Log(format, count);
  };

  // The working list, in order: application path, certificate file cache,
  // provider intermediates. The filter runs over it afterwards.
  if (!certificatePath_.empty()) {
    if (logger_ != nullptr) logger_->Log("Set application provided certificate path");
    for (const X509Ptr& cert : certificatePath_) {
      if (logger_ == nullptr) continue;
      const std::string subject =
          cert != nullptr ? NVX::X509_NAME_to_str(api->X509_get_subject_name(cert.get()), NVX::kNameDisplay) : "";
      logger_->Log("  subject: %s", subject.c_str());
    }
  }
  // The cache's parsed certificates are shared, not copied: wrapping them
  // in NVX::Cert would copy each one, so they are filtered as X509 below.
  // The list is the same object while the cache is unchanged.
  std::shared_ptr<const std::vector<X509Ptr>> cached = fileCaches_.LoadSharedCertificateFileCache();

  std::list<NVX::Cert> provided;
  providedSources_.clear();
  // Notes where the certificates added to `provided` since `from` came from.
  auto tag = [this, &provided](size_t from, uint32_t source) {
    size_t i = 0;
    for (const NVX::Cert& cert : provided) {
      if (i++ < from) continue;
      if (X509Ptr shared = ShareX509(cert.GetX509())) providedSources_.push_back({std::move(shared), source});
    }
  };
  if (const StoreManagerRef manager(logger_); manager) {
    if (X509Provider* own = manager->GetCVProvider()) {
      const size_t from = provided.size();
      log("Adding %d intermediate certs from the Corvane Store", AddIntermediates(own, provided));
      tag(from, PKI_SOURCE_OWN_STORE);
    }
    if (useSystemTrusts_) {
      if (X509Provider* system = manager->GetMSProvider()) {
        const size_t from = provided.size();
        log("Adding %d intermediate certs from the Intermediate System Store", AddIntermediates(system, provided));
        tag(from, PKI_SOURCE_SYSTEM_STORE);
      }
    }
    for (const auto& token : manager->Pkcs11Providers()) {
      const size_t from = provided.size();
      log("Adding %d intermediate certs from the PKCS11 provider", AddIntermediates(token.get(), provided));
      tag(from, PKI_SOURCE_TOKEN);
    }
  }

  // The set holds its own references; certificates are never changed in it.
  auto push = [&](X509* x509) {
    if (untrustedCerts_ == nullptr) return;
    if (X509Ptr shared = ShareX509(x509)) {
      if (api->stack_X509_push(untrustedCerts_.get(), shared.get()) > 0) shared.release();
    }
  };
  // The filter runs over the working list in its order: application path,
  // certificate file cache, provider intermediates.
  std::vector<const X509_NAME*> issuers;
  if (target != nullptr) issuers.push_back(api->X509_get_issuer_name(target));
  for (const X509Ptr& cert : certificatePath_) {
    if (!IsCertificateAllowed(cert.get())) continue;
    push(cert.get());
    issuers.push_back(api->X509_get_issuer_name(cert.get()));
  }

  // The cache may hold thousands of certificates; OpenSSL looks at an
  // untrusted certificate only when its subject is the issuer name of a
  // certificate of the chain (or of a CRL), so only those join the set.
  // The filter's verdicts and the index by subject are kept while the cache
  // yields the very same list under the same settings.
  CachedCertIndex& index = cachedIndex_;
  if (index.certs == cached && index.rejectOldVersions == rejectOldVersions_ && index.allowMd5 == allowMd5_ &&
      index.allowMd2 == allowMd2_) {
    // The refusals are logged again, in cache order, as at the first look.
    for (size_t i : index.refused) IsCertificateAllowed((*index.certs)[i].get());
  } else {
    index = CachedCertIndex();
    index.rejectOldVersions = rejectOldVersions_;
    index.allowMd5 = allowMd5_;
    index.allowMd2 = allowMd2_;
    for (size_t i = 0; i < cached->size(); ++i) {
      X509* cert = (*cached)[i].get();
      if (!IsCertificateAllowed(cert)) {
        index.refused.push_back(i);
        continue;
      }
      const X509_NAME* subject = api->X509_get_subject_name(cert);
      if (subject != nullptr) index.bySubject.emplace(subject, i);
    }
    index.certs = std::move(cached);
  }
  cachedPulled_.assign(index.certs->size(), false);

  std::vector<NVX::Cert> providedAllowed;
  for (const NVX::Cert& cert : provided) {
    if (!IsCertificateAllowed(cert)) continue;
    providedAllowed.push_back(cert);
    issuers.push_back(api->X509_get_issuer_name(cert.GetX509()));
  }
  // The cached issuers are chosen first and take their place in the
  // working list's order, between the application's and the providers'.
  const std::vector<size_t> chosen = [&] {
    std::vector<size_t> taken;
    std::vector<const X509_NAME*> pending = std::move(issuers);
    while (!pending.empty()) {
      const X509_NAME* name = pending.back();
      pending.pop_back();
      if (name == nullptr) continue;
      const auto [first, last] = index.bySubject.equal_range(name);
      for (auto it = first; it != last; ++it) {
        if (cachedPulled_[it->second]) continue;
        cachedPulled_[it->second] = true;
        taken.push_back(it->second);
        pending.push_back(api->X509_get_issuer_name((*index.certs)[it->second].get()));
      }
    }
    std::sort(taken.begin(), taken.end());
    // OpenSSL continues the path with the first candidate of a name that
    // signed the certificate below; a self-issued one of that name would end
    // the path there and hide a cross-certificate that leads on to an
    // anchor. Self-issued candidates therefore come last.
    std::stable_partition(taken.begin(), taken.end(), [&](size_t i) {
      X509* cert = (*index.certs)[i].get();
      return api->X509_NAME_cmp(api->X509_get_subject_name(cert), api->X509_get_issuer_name(cert)) != 0;
    });
    return taken;
  }();
  for (size_t i : chosen) push((*index.certs)[i].get());
  for (const NVX::Cert& cert : providedAllowed) push(cert.GetX509());
}

int CPathManager::PullCachedIssuers(std::vector<const X509_NAME*> names) {
  ICryptoApi* api = Crypto();
  const CachedCertIndex& index = cachedIndex_;
  if (index.bySubject.empty() || index.certs == nullptr || cachedPulled_.size() != index.certs->size()) return 0;
  if (untrustedCerts_ == nullptr) untrustedCerts_.reset(api->stack_X509_new_null());
  if (untrustedCerts_ == nullptr) return 0;
  int added = 0;
  while (!names.empty()) {
    const X509_NAME* name = names.back();
    names.pop_back();
    if (name == nullptr) continue;
    const auto [first, last] = index.bySubject.equal_range(name);
    for (auto it = first; it != last; ++it) {
      if (cachedPulled_[it->second]) continue;
      cachedPulled_[it->second] = true;
      X509* cert = (*index.certs)[it->second].get();
      X509Ptr shared = ShareX509(cert);
      if (shared == nullptr || api->stack_X509_push(untrustedCerts_.get(), shared.get()) <= 0) continue;
      shared.release();
      ++added;
      names.push_back(api->X509_get_issuer_name(cert));
    }
  }
  return added;
}

int CPathManager::PullAllCachedCertificates() {
  const CachedCertIndex& index = cachedIndex_;
  if (index.certs == nullptr || cachedPulled_.size() != index.certs->size()) return 0;
  std::vector<const X509_NAME*> names;
  names.reserve(index.bySubject.size());
  for (const auto& entry : index.bySubject) names.push_back(entry.first);
  return PullCachedIssuers(std::move(names));
}

void CPathManager::CollectCrls() {
  ICryptoApi* api = Crypto();
  crls_.reset(api->stack_X509_CRL_new_null());
  auto log = [this](const char* format, int count) {
    if (logger_ != nullptr && count > 0) logger_->Log(format, count);
  };

  // Shared references to the cache's parsed CRLs (a copy of a long CRL
  // decodes every entry again), each judged by the certificates known for
  // its issuer: one that a trusted certificate refutes counts as missing
  // and is fetched again.
  std::vector<X509_CRLPtr> cached;
  std::vector<std::string> sources;
  fileCaches_.LoadCrlFileCache(cached, &sources);
  unsettledCrls_.clear();
  retiredCrls_.clear();
  staleCrls_.clear();
  std::vector<X509_CRLPtr> working;
  if (const StoreManagerRef manager(logger_); manager) {
    if (X509Provider* own = manager->GetCVProvider()) {
      log("Adding %d crls from the Corvane Store", AddCrls(own, working, crlLife_));
    }
    if (useSystemTrusts_) {
      if (X509Provider* system = manager->GetMSProvider()) {
        log("Adding %d crls from the System Store", AddCrls(system, working, crlLife_));
      }
    }
    for (const auto& token : manager->Pkcs11Providers()) {
      log("Adding %d crls from the PKCS11 provider", AddCrls(token.get(), working, crlLife_));
    }
  }
  // The cached certificates of the CRLs' issuers (an indirect CRL's signer
  // is found in the untrusted set) join the set before the CRLs are judged.
  {
    std::vector<const X509_NAME*> crlIssuers;
    for (const X509_CRLPtr& crl : cached) crlIssuers.push_back(api->X509_CRL_get_issuer(crl.get()));
    for (const X509_CRLPtr& crl : working) crlIssuers.push_back(api->X509_CRL_get_issuer(crl.get()));
    PullCachedIssuers(std::move(crlIssuers));
  }
  // Signers are remembered only for the CRLs the cache and the stores hold
  // now (a CRL parsed again is another object).
  std::erase_if(trustedCrlSigners_, [&cached, &working](const auto& entry) {
    auto same = [&entry](const X509_CRLPtr& crl) { return crl == entry.first; };
    return std::none_of(cached.begin(), cached.end(), same) && std::none_of(working.begin(), working.end(), same);
  });
  for (size_t i = 0; i < cached.size(); ++i) {
    X509_CRL* crl = cached[i].get();
    if (!IsCrlAllowed(crl)) continue;
    const CrlSigner verdict = JudgeCrlSigner(crl, preparedStore_.store.get(), nullptr);
    if (verdict == CrlSigner::kRefuted) {
      DiscardCachedCrl(crl, sources[i]);
      continue;
    }
    // CRLs are never changed once parsed; the set shares them.
    if (crls_ == nullptr || api->stack_X509_CRL_push(crls_.get(), crl) <= 0) continue;
    cached[i].release();
    if (verdict != CrlSigner::kTrusted) unsettledCrls_.push_back({crl, sources[i], false});
  }
  for (X509_CRLPtr& crl : working) {
    if (!IsCrlAllowed(crl.get())) continue;
    // A store's CRL is a file anyone who can write the folder may have put
    // there, judged as a cached one is: one that a certified certificate of
    // its issuer refutes is left out, so that it can neither stand in for
    // nor push out the genuine one; one whose issuer is not known yet waits
    // unsettled (it neither supersedes nor bases another CRL) until a
    // download or a chain brings the issuer. The file stays: it is the
    // store's.
    const CrlSigner verdict = JudgeCrlSigner(crl.get(), preparedStore_.store.get(), nullptr);
    if (verdict == CrlSigner::kRefuted) {
      IgnoreStoreCrl(crl.get());
      continue;
    }
    if (crls_ == nullptr || api->stack_X509_CRL_push(crls_.get(), crl.get()) <= 0) continue;
    X509_CRL* held = crl.release();
    if (verdict != CrlSigner::kTrusted) unsettledCrls_.push_back({held, std::string(), true});
  }
  DropSupersededCrls();
}

bool CPathManager::IsCertificateAllowed(const NVX::Cert& cert) const { return IsCertificateAllowed(cert.GetX509()); }

const char* CPathManager::RefusedSignatureDigest(int signatureNid) const {
  if (allowMd2_ == 0 && (signatureNid == kNidMd2 || signatureNid == kNidMd2WithRsa)) return "MD2";
  if (allowMd5_ == 0 && (signatureNid == kNidMd5 || signatureNid == kNidMd5WithRsa)) return "MD5";
  return nullptr;
}

bool CPathManager::IsCertificateAllowed(X509* x509) const {
  if (x509 == nullptr) return false;
  ICryptoApi* api = Crypto();
  const long version = api->X509_get_version(x509);
  if (rejectOldVersions_ != 0 && version < 2) {
    if (logger_ != nullptr) logger_->Log("      Version %d certificates not allowed.", static_cast<int>(version + 1));
    return false;
  }
  if (const char* digest = RefusedSignatureDigest(api->X509_get_signature_nid(x509))) {
    if (logger_ != nullptr) {
      const std::string name = NVX::X509_NAME_get_cn(api->X509_get_subject_name(x509));
      logger_->Log("      %s signature not allowed, ignoring '%s'.", digest, name.c_str());
    }
    return false;
  }
  return true;
}

bool CPathManager::IsCrlAllowed(X509_CRL* crl) const {
  if (crl == nullptr) return false;
  ICryptoApi* api = Crypto();
  const char* digest = RefusedSignatureDigest(api->X509_CRL_get_signature_nid(crl));
  if (digest == nullptr) return true;
  if (logger_ != nullptr) {
    const std::string issuer = NVX::X509_NAME_to_str(api->X509_CRL_get_issuer(crl), NVX::kNameDisplay);
    logger_->Log("      %s signature not allowed, ignoring crl issued by '%s'.", digest, issuer.c_str());
  }
  return false;
}

bool CPathManager::PassesDigestRules(X509_STORE_CTX* ctx) const {
  ICryptoApi* api = Crypto();
  STACK_OF(X509)* chain = ctx != nullptr ? api->X509_STORE_CTX_get0_chain(ctx) : nullptr;
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  // The trust anchor's own signature is not what the path rests on; every
  // certificate below it is, the target first of all (the acceptance
  // filter only ever saw the intermediates).
  const int untrusted = std::min(api->X509_STORE_CTX_get_num_untrusted(ctx), length);
  for (int depth = 0; depth < untrusted; ++depth) {
    X509* x509 = api->stack_X509_value(chain, depth);
    if (x509 == nullptr) continue;
    const int algorithm = api->X509_get_signature_nid(x509);
    const char* digest = RefusedSignatureDigest(algorithm);
    if (digest == nullptr) continue;
    if (logger_ != nullptr) {
      const std::string subject = NVX::X509_NAME_to_str(api->X509_get_subject_name(x509), NVX::kNameDisplay);
      const char* name = api->OBJ_nid2ln(algorithm);
      logger_->Log("%s signature not allowed at depth %d: '%s' is signed with %s", digest, depth, subject.c_str(),
                   name != nullptr ? name : digest);
    }
    return false;
  }
  return true;
}

}  // namespace pki
