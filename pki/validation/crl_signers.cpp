// Who signed a CRL. A CRL names its issuer but proves nothing until its
// signature verifies with the key of a certificate of that issuer, and that
// certificate is worth something only on a path to a trust anchor. A
// distribution point is an unauthenticated download (plain HTTP, LDAP), so a
// CRL that claims another CA's name must never reach the CRL set or the
// cache on its word alone: it would shadow that CA's genuine CRL in every
// later validation, which would then fail on its signature.
#include <openssl/x509v3.h>

#include <algorithm>

#include "nvx/text.h"
#include "pki/objects/anchor_store.h"
#include "pki/validation/path_manager.h"

namespace pki {

namespace {

bool VerifiesCrl(X509_CRL* crl, X509* cert) {
  ICryptoApi* api = Crypto();
  EVP_PKEY* key = api->X509_get0_pubkey(cert);
  return key != nullptr && api->X509_CRL_verify(crl, key) == 1;
}

// Whether the certificate itself claims the right to sign CRLs: its key
// usage says so or, without key usage, it is a CA (a version 1 self-signed
// root counts as one). OpenSSL's CRL-signing purpose lets any certificate
// without key usage pass, so an end-entity certificate that a CA issued
// under another CA's name could otherwise sign that CA's CRLs.
bool MaySignCrls(X509* cert) {
  ICryptoApi* api = Crypto();
  const uint32_t flags = api->X509_get_extension_flags(cert);
  if ((flags & EXFLAG_KUSAGE) != 0) return (api->X509_get_key_usage(cert) & KU_CRL_SIGN) != 0;
  return (flags & EXFLAG_CA) != 0 || ((flags & EXFLAG_V1) != 0 && (flags & EXFLAG_SS) != 0);
}

}  // namespace

X509Ptr CPathManager::CertifiedSignerAnchor(X509_STORE* store, X509* cert) {
  ICryptoApi* api = Crypto();
  if (store == nullptr || cert == nullptr || !MaySignCrls(cert)) return nullptr;
  X509_STORE_CTXPtr ctx(api->X509_STORE_CTX_new());
  if (ctx == nullptr || api->X509_STORE_CTX_init(ctx.get(), store, cert, untrustedCerts_.get()) != 1) return nullptr;
  // The engine's parameters without CRL checks (this is no validation of
  // its own and fetches nothing), for a certificate that signs CRLs: its key
  // usage must allow that and every certificate above it must be a CA.
  X509_VERIFY_PARAMPtr param = CreateVerifyParam(false);
  if (param == nullptr) return nullptr;
  api->X509_VERIFY_PARAM_set_purpose(param.get(), X509_PURPOSE_CRL_SIGN);
  api->X509_STORE_CTX_set0_param(ctx.get(), param.release());
  if (api->X509_verify_cert(ctx.get()) != 1) return nullptr;
  // A verified path ends in the trust anchor.
  STACK_OF(X509)* path = api->X509_STORE_CTX_get0_chain(ctx.get());
  const int length = api->stack_X509_num(path);
  return length > 0 ? ShareX509(api->stack_X509_value(path, length - 1)) : nullptr;
}

bool CPathManager::IsCertifiedSigner(X509_STORE* store, X509* cert) {
  return CertifiedSignerAnchor(store, cert) != nullptr;
}

std::vector<X509*> CPathManager::CrlIssuerCandidates(X509_CRL* crl, X509_STORE* store, STACK_OF(X509) * chain) {
  ICryptoApi* api = Crypto();
  std::vector<X509*> candidates;
  const X509_NAME* issuer = crl != nullptr ? api->X509_CRL_get_issuer(crl) : nullptr;
  if (issuer == nullptr) return candidates;
  auto consider = [&](X509* cert) {
    if (cert == nullptr || api->X509_NAME_cmp(api->X509_get_subject_name(cert), issuer) != 0) return;
    if (std::find(candidates.begin(), candidates.end(), cert) == candidates.end()) candidates.push_back(cert);
  };
  for (X509* cert : StoreCertificatesBySubject(store, issuer)) consider(cert);
  for (int i = 0; i < api->stack_X509_num(chain); ++i) consider(api->stack_X509_value(chain, i));
  for (int i = 0; i < api->stack_X509_num(untrustedCerts_.get()); ++i) {
    consider(api->stack_X509_value(untrustedCerts_.get(), i));
  }
  return candidates;
}

bool CPathManager::SignedUnderOtherAnchors(X509_CRL* first, X509_CRL* second, X509_STORE* store) {
  ICryptoApi* api = Crypto();
  // The anchors on whose paths the known certificates that verify a CRL rest.
  auto anchorsOf = [&](X509_CRL* crl) {
    std::vector<X509Ptr> anchors;
    for (X509* cert : CrlIssuerCandidates(crl, store, nullptr)) {
      if (!VerifiesCrl(crl, cert)) continue;
      if (X509Ptr anchor = CertifiedSignerAnchor(store, cert)) anchors.push_back(std::move(anchor));
    }
    return anchors;
  };
  const std::vector<X509Ptr> firstAnchors = anchorsOf(first);
  const std::vector<X509Ptr> secondAnchors = anchorsOf(second);
  api->ERR_clear_error();
  if (firstAnchors.empty() || secondAnchors.empty()) return false;
  for (const X509Ptr& a : firstAnchors) {
    for (const X509Ptr& b : secondAnchors) {
      if (api->X509_cmp(a.get(), b.get()) == 0) return false;
    }
  }
  return true;
}

CPathManager::CrlSigner CPathManager::JudgeCrlSigner(X509_CRL* crl, X509_STORE* store, STACK_OF(X509) * chain) {
  ICryptoApi* api = Crypto();
  const std::vector<X509*> candidates = CrlIssuerCandidates(crl, store, chain);
  if (candidates.empty()) return CrlSigner::kNoneKnown;

  for (const auto& [known, signer] : trustedCrlSigners_) {
    if (known.get() == crl && std::find(candidates.begin(), candidates.end(), signer.get()) != candidates.end()) {
      return CrlSigner::kTrusted;
    }
  }

  // Certification costs a path verification: asked at most once per
  // candidate, and first of those whose key verifies the CRL.
  std::vector<int> certified(candidates.size(), -1);
  auto isCertified = [&](size_t i) {
    if (certified[i] < 0) certified[i] = IsCertifiedSigner(store, candidates[i]) ? 1 : 0;
    return certified[i] == 1;
  };
  auto verdict = [&]() {
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (!VerifiesCrl(crl, candidates[i]) || !isCertified(i)) continue;
      if (trustedCrlSigners_.size() >= kTrustedSignerLimit) trustedCrlSigners_.clear();
      X509_CRLPtr heldCrl(api->X509_CRL_up_ref(crl) == 1 ? crl : nullptr);
      X509Ptr heldSigner = ShareX509(candidates[i]);
      if (heldCrl != nullptr && heldSigner != nullptr) {
        trustedCrlSigners_.emplace_back(std::move(heldCrl), std::move(heldSigner));
      }
      return CrlSigner::kTrusted;
    }
    for (size_t i = 0; i < candidates.size(); ++i) {
      if (isCertified(i)) return CrlSigner::kRefuted;
    }
    return CrlSigner::kUntrusted;
  }();
  // Failed signature checks and path verifications leave their reasons in
  // the error queue; they are answered here.
  api->ERR_clear_error();
  return verdict;
}

X509_STORE* CPathManager::JudgingStore(X509_STORE_CTX* ctx) const {
  if (ctx != nullptr) return Crypto()->X509_STORE_CTX_get0_store(ctx);
  return preparedStore_.store.get();
}

void CPathManager::DiscardCachedCrl(X509_CRL* crl, const std::string& path) {
  if (logger_ != nullptr) {
    const std::string issuer = NVX::X509_NAME_to_str(Crypto()->X509_CRL_get_issuer(crl), NVX::kNameDisplay);
    logger_->Log("Discarding cached crl issued by %s, its signature does not verify with a trusted certificate of "
                 "its issuer",
                 issuer.c_str());
  }
  fileCaches_.DeleteCrlFile(path, crl);
}

void CPathManager::IgnoreStoreCrl(X509_CRL* crl) {
  if (logger_ == nullptr) return;
  const std::string issuer = NVX::X509_NAME_to_str(Crypto()->X509_CRL_get_issuer(crl), NVX::kNameDisplay);
  logger_->Log("Ignoring store crl issued by %s, its signature does not verify with a trusted certificate of its "
               "issuer",
               issuer.c_str());
}

void CPathManager::RetireCrl(int index) {
  X509_CRLPtr removed(Crypto()->stack_X509_CRL_delete(crls_.get(), index));
  if (removed != nullptr) retiredCrls_.push_back(std::move(removed));
}

bool CPathManager::IsUnsettledCrl(const X509_CRL* crl) const {
  return std::any_of(unsettledCrls_.begin(), unsettledCrls_.end(),
                     [crl](const CachedCrl& unsettled) { return unsettled.crl == crl; });
}

void CPathManager::JudgeUnsettledCrls(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (unsettledCrls_.empty()) return;
  X509_STORE* store = JudgingStore(ctx);
  STACK_OF(X509)* chain = ctx != nullptr ? api->X509_STORE_CTX_get0_chain(ctx) : nullptr;
  std::vector<CachedCrl> stillUnsettled;
  bool trusted = false;
  for (CachedCrl& cached : unsettledCrls_) {
    const CrlSigner verdict = JudgeCrlSigner(cached.crl, store, chain);
    if (verdict == CrlSigner::kTrusted) {
      trusted = true;
      continue;
    }
    if (verdict != CrlSigner::kRefuted) {
      stillUnsettled.push_back(std::move(cached));
      continue;
    }
    // Out of the set in place: a verification context may hold the set.
    for (int i = 0; i < api->stack_X509_CRL_num(crls_.get()); ++i) {
      if (api->stack_X509_CRL_value(crls_.get(), i) != cached.crl) continue;
      if (cached.fromStore) {
        IgnoreStoreCrl(cached.crl);
      } else {
        DiscardCachedCrl(cached.crl, cached.path);
      }
      RetireCrl(i);
      break;
    }
  }
  unsettledCrls_ = std::move(stillUnsettled);
  // A CRL verified only now may supersede an older one.
  if (trusted) DropSupersededCrls();
}

}  // namespace pki
