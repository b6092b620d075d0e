// What the validation loop adds to its sets between attempts: issuer
// certificates fetched for a path that stops short, and CRLs fetched when
// revocation checking could not be completed.
//
// Issuers come from the certificate's authorityInfoAccess caIssuers entries
// (HTTP or LDAP URLs, or directory names searched on the configured LDAP
// servers) and then by the issuer's name on those servers. CRLs come from
// the certificate's cRLDistributionPoints (URLs, directory names, names
// relative to the CRL issuer) and then by the issuer's name. A downloaded CRL
// is kept only when a certified certificate of its issuer verifies it
// (crl_signers.cpp). Every query runs on the engine's RemoteQueryRunner, so a
// Cancel ends it at once.
//
// Names are compared as text printed with NVX::kNameCompare, byte for byte.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nvx/text.h"
#include "pki/objects/general_names.h"
#include "pki/retrieval/cert_query.h"
#include "pki/retrieval/crl_query.h"
#include "pki/validation/crl_numbers.h"
#include "pki/validation/crl_scope.h"
#include "pki/validation/path_manager.h"

namespace pki {

namespace {

std::string NameText(const X509_NAME* name) { return NVX::X509_NAME_to_str(name, NVX::kNameCompare); }

}  // namespace

// --- missing issuers -----------------------------------------------------------

void CPathManager::RunCertQuery(const std::string& url, const std::string& dn, STACK_OF(X509) * out) {
  CertQuery query(logger_, url.c_str(), dn.empty() ? nullptr : dn.c_str(), static_cast<uint32_t>(dn.size()));
  query.SetTimeout(ldapTimeout_);
  if (RunQuery(query) == RemoteQueryRunner::kObtained) query.GetResults(out);
}

STACK_OF(X509) * CPathManager::LookupCert(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (ctx == nullptr) {
    if (logger_ != nullptr) logger_->Log("LookupCert: invalid context");
    return nullptr;
  }
  X509* cert = api->X509_STORE_CTX_get_current_cert(ctx);
  const DownloadsFor scope(*this, cert);
  const std::string issuer = cert != nullptr ? NameText(api->X509_get_issuer_name(cert)) : std::string();
  if (issuer.empty()) {
    if (logger_ != nullptr) logger_->Log("LookupCert: empty issuer name");
    return nullptr;
  }
  X509StackPtr result(api->stack_X509_new_null());
  if (result == nullptr) return nullptr;

  AUTHORITY_INFO_ACCESSPtr aia(
      static_cast<AUTHORITY_INFO_ACCESS*>(api->X509_get_ext_d2i(cert, NID_info_access, nullptr, nullptr)));
  if (aia != nullptr) {
    const int entries = api->stack_ACCESS_DESCRIPTION_num(aia.get());
    if (logger_ != nullptr) {
      logger_->Log("LookupCert: Found AIA extension with %d entries, checking for CA Issuers", entries);
    }
    for (int i = 0; i < entries; ++i) {
      ACCESS_DESCRIPTION* entry = api->stack_ACCESS_DESCRIPTION_value(aia.get(), i);
      if (entry == nullptr || api->OBJ_obj2nid(entry->method) != NID_ad_ca_issuers) continue;
      const GENERAL_NAME* location = entry->location;
      const std::string url = FetchableUri(location);
      if (!url.empty()) {
        if (logger_ != nullptr) logger_->Log("LookupCert: Found CA Issuer: %s", url.c_str());
        RunCertQuery(url, "", result.get());
      } else if (location != nullptr && location->type == GEN_DIRNAME) {
        const std::string dn = NameText(location->d.directoryName);
        if (logger_ != nullptr) logger_->Log("LookupCert: DN in AIA: %s", dn.c_str());
        if (ldapServers_.empty()) {
          if (logger_ != nullptr) logger_->Log("%s", "LookupCert: Cannot query for cert.  No ldap servers configured.");
          continue;
        }
        for (const std::string& server : ldapServers_) {
          if (logger_ != nullptr) logger_->Log("LookupCert: Query for DN with LDAP server '%s'", server.c_str());
          RunCertQuery(server, dn, result.get());
          if (cancelled_.load()) return result.release();
        }
      } else if (logger_ != nullptr) {
        logger_->Log("%s", "LookupCert: Skipping AIA entry, not a URI or DN");
      }
    }
    aia.reset();
  }
  if (cancelled_.load()) return result.release();

  if (!FindCertBySubject(result.get(), issuer)) {
    for (const std::string& server : ldapServers_) {
      if (logger_ != nullptr) logger_->Log("LookupCert: Send query to '%s' for '%s'", server.c_str(), issuer.c_str());
      RunCertQuery(server, issuer, result.get());
      if (cancelled_.load() || FindCertBySubject(result.get(), issuer)) break;
    }
  }
  return result.release();
}

bool CPathManager::FindCertBySubject(STACK_OF(X509) * stack, const std::string& text) {
  ICryptoApi* api = Crypto();
  const int count = stack != nullptr ? api->stack_X509_num(stack) : 0;
  for (int i = 0; i < count; ++i) {
    X509* x509 = api->stack_X509_value(stack, i);
    if (x509 == nullptr || NameText(api->X509_get_subject_name(x509)) != text) continue;
    if (!NVX::Cert(x509).IsExpired()) return true;
  }
  return false;
}

bool CPathManager::IsKnownCertificate(const NVX::Cert& cert) const {
  ICryptoApi* api = Crypto();
  if (cert.GetX509() == nullptr || untrustedCerts_ == nullptr) return false;
  const int count = api->stack_X509_num(untrustedCerts_.get());
  for (int i = 0; i < count; ++i) {
    if (api->X509_cmp(api->stack_X509_value(untrustedCerts_.get(), i), cert.GetX509()) == 0) return true;
  }
  return false;
}

int CPathManager::AddNewCertificates(X509_STORE_CTX* ctx, STACK_OF(X509) * certs, bool crlSigners) {
  ICryptoApi* api = Crypto();
  const int available = certs != nullptr ? api->stack_X509_num(certs) : 0;
  if (available <= 0) return 0;
  if (untrustedCerts_ == nullptr) untrustedCerts_.reset(api->stack_X509_new_null());
  int added = 0;
  for (int i = available - 1; i >= 0; --i) {
    const NVX::Cert cert(api->stack_X509_value(certs, i));
    if (!IsCertificateAllowed(cert) || IsKnownCertificate(cert)) continue;
    X509Ptr copy(api->X509_dup(cert.GetX509()));
    if (copy == nullptr || untrustedCerts_ == nullptr || api->stack_X509_push(untrustedCerts_.get(), copy.get()) <= 0) {
      continue;
    }
    if (cacheDisabled_ == 0) pendingDownloads_.push_back({ShareX509(copy.get()), crlSigners});
    copy.release();
    ++added;
  }
  if (logger_ != nullptr) logger_->Log("Obtained %d new certificate(s)", added);
  if (added > 0) {
    // The cached issuers of what came join the set as well.
    std::vector<const X509_NAME*> issuers;
    for (int i = 0; i < available; ++i) {
      if (X509* cert = api->stack_X509_value(certs, i)) issuers.push_back(api->X509_get_issuer_name(cert));
    }
    PullCachedIssuers(std::move(issuers));
    downloadedNew_ = true;
    // A cached or store CRL whose issuer was unknown may now be judged.
    JudgeUnsettledCrls(ctx);
  }
  return added;
}

void CPathManager::CacheHeldDownloads(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  STACK_OF(X509)* chain = ctx != nullptr ? api->X509_STORE_CTX_get0_chain(ctx) : nullptr;
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  const int crlCount = crls_ != nullptr ? api->stack_X509_CRL_num(crls_.get()) : 0;
  auto onPath = [&](X509* cert) {
    for (int i = 0; i < length; ++i) {
      if (api->X509_cmp(api->stack_X509_value(chain, i), cert) == 0) return true;
    }
    return false;
  };
  // A CRL signer is not on the path: it is kept when its key verifies a
  // judged CRL of its name that the validation holds.
  auto signsHeldCrl = [&](X509* cert) {
    EVP_PKEY* key = api->X509_get0_pubkey(cert);
    for (int i = 0; key != nullptr && i < crlCount; ++i) {
      X509_CRL* crl = api->stack_X509_CRL_value(crls_.get(), i);
      if (crl == nullptr || IsUnsettledCrl(crl) || api->X509_NAME_cmp(api->X509_CRL_get_issuer(crl), api->X509_get_subject_name(cert)) != 0) {
        continue;
      }
      api->ERR_set_mark();
      const bool verifies = api->X509_CRL_verify(crl, key) == 1;
      api->ERR_pop_to_mark();
      if (verifies) return true;
    }
    return false;
  };
  for (const PendingDownload& pending : pendingDownloads_) {
    if (onPath(pending.cert.get()) || (pending.crlSigner && signsHeldCrl(pending.cert.get()))) {
      fileCaches_.Store(NVX::Cert(pending.cert.get()));
    }
  }
}

// --- CRLs ----------------------------------------------------------------------

int32_t CPathManager::RunCrlQuery(const std::string& url, const std::string& dn, STACK_OF(X509_CRL) * out) {
  CrlQuery query(logger_, url.c_str(), dn.empty() ? nullptr : dn.c_str(), static_cast<uint32_t>(dn.size()));
  query.SetTimeout(ldapTimeout_);
  if (RunQuery(query) != RemoteQueryRunner::kObtained) return 0;
  return query.GetResults(out);
}

void CPathManager::GetAllCrls(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (ctx == nullptr) return;
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  // The chain names the issuers: unsettled CRLs are judged by them first,
  // so that a refuted one counts as missing.
  JudgeUnsettledCrls(ctx);
  for (int depth = 0; depth < length; ++depth) {
    const NVX::Cert cert(api->stack_X509_value(chain, depth));
    const DownloadsFor scope(*this, cert.GetX509());
    if (logger_ != nullptr) {
      logger_->Log("GetAllCrls: Chain depth %d, subject: %s", depth, cert.GetSubject(NVX::kNameDisplay).c_str());
    }
    if (depth == untrusted) {
      if (logger_ != nullptr) logger_->Log("%s", "GetAllCrls: Reached trust anchor");
      break;
    }
    X509CrlStackPtr newCrls(api->stack_X509_CRL_new_null());
    if (newCrls == nullptr) break;
    const std::string issuer = cert.GetIssuer(NVX::kNameCompare);
    const std::string crlIssuer = cert.GetCrlIssuer(NVX::kNameCompare);
    if (FindCrlByIssuer(crls_.get(), crlIssuer)) {
      if (logger_ != nullptr) {
        logger_->Log("GetAllCrls: Found valid crl in memory cache issued by %s", crlIssuer.c_str());
      }
      continue;
    }
    if (logger_ != nullptr) {
      logger_->Log("%s", "GetAllCrls: A valid crl from issuer not found in memory cache, do crl lookup");
    }
    int count = LookupCrl(cert, newCrls.get(), ctx);
    if (count > 0) {
      AddNewCrls(ctx, newCrls.get());
    } else if (!FindCrlByIssuer(crls_.get(), issuer)) {
      count = LookupCrlByName(issuer, issuer, newCrls.get());
      if (count > 0) AddNewCrls(ctx, newCrls.get());
    }
  }
}

namespace {

// The freshestCRL points of a certificate or a CRL; null when it has none.
CRL_DIST_POINTSPtr FreshestPoints(X509* cert) {
  return CRL_DIST_POINTSPtr(
      static_cast<CRL_DIST_POINTS*>(Crypto()->X509_get_ext_d2i(cert, NID_freshest_crl, nullptr, nullptr)));
}
CRL_DIST_POINTSPtr FreshestPoints(X509_CRL* crl) {
  return CRL_DIST_POINTSPtr(
      static_cast<CRL_DIST_POINTS*>(Crypto()->X509_CRL_get_ext_d2i(crl, NID_freshest_crl, nullptr, nullptr)));
}

}  // namespace

X509_CRL* CPathManager::NewestCompleteCrl(const X509_NAME* issuer) const {
  ICryptoApi* api = Crypto();
  const int count = crls_ != nullptr ? api->stack_X509_CRL_num(crls_.get()) : 0;
  X509_CRL* newest = nullptr;
  ASN1_INTEGERPtr newestNumber;
  for (int i = 0; i < count; ++i) {
    X509_CRL* crl = api->stack_X509_CRL_value(crls_.get(), i);
    if (crl == nullptr || IsDeltaCrl(crl) || IsUnsettledCrl(crl) ||
        api->X509_NAME_cmp(api->X509_CRL_get_issuer(crl), issuer) != 0) {
      continue;
    }
    ASN1_INTEGERPtr number = CrlNumber(crl);
    const bool newer = newest == nullptr ||
                       (number != nullptr && (newestNumber == nullptr ||
                                              api->ASN1_INTEGER_cmp(number.get(), newestNumber.get()) > 0));
    if (!newer) continue;
    newest = crl;
    newestNumber = std::move(number);
  }
  return newest;
}

void CPathManager::DropSupersededCrls() {
  ICryptoApi* api = Crypto();
  if (crls_ == nullptr) return;
  // OpenSSL takes the first of equally good complete CRLs, and a delta
  // applies only to the complete CRL it is based on: an older complete CRL
  // of the same issuer and scope must not stand in for a newer one.
  for (int i = api->stack_X509_CRL_num(crls_.get()) - 1; i >= 0; --i) {
    X509_CRL* older = api->stack_X509_CRL_value(crls_.get(), i);
    if (older == nullptr || IsDeltaCrl(older)) continue;
    const ASN1_INTEGERPtr olderNumber = CrlNumber(older);
    if (olderNumber == nullptr) continue;
    X509_CRL* newer = nullptr;
    ASN1_INTEGERPtr newerNumber;
    const int count = api->stack_X509_CRL_num(crls_.get());
    for (int j = 0; j < count && newer == nullptr; ++j) {
      X509_CRL* other = api->stack_X509_CRL_value(crls_.get(), j);
      if (other == nullptr || other == older || IsDeltaCrl(other)) continue;
      if (api->X509_NAME_cmp(api->X509_CRL_get_issuer(other), api->X509_CRL_get_issuer(older)) != 0) continue;
      if (!SameCrlScope(other, older)) continue;
      ASN1_INTEGERPtr number = CrlNumber(other);
      // A newer number proves nothing before the signature: only a CRL that
      // a certified certificate of its issuer verified pushes another out
      // (an unsettled one waits for its issuer), and not one of another CA
      // of the same name (a root's other key).
      if (number != nullptr && api->ASN1_INTEGER_cmp(number.get(), olderNumber.get()) > 0 &&
          !IsUnsettledCrl(other) && !SignedUnderOtherAnchors(older, other, preparedStore_.store.get())) {
        newer = other;
        newerNumber = std::move(number);
      }
    }
    if (newer == nullptr) continue;
    if (logger_ != nullptr) {
      const std::string issuer = NVX::X509_NAME_to_str(api->X509_CRL_get_issuer(older), NVX::kNameDisplay);
      logger_->Log("GetAllCrls: Crl number %s issued by %s superseded by crl number %s",
                   NumberText(olderNumber.get()).c_str(), issuer.c_str(), NumberText(newerNumber.get()).c_str());
    }
    std::erase_if(unsettledCrls_, [older](const CachedCrl& cached) { return cached.crl == older; });
    RetireCrl(i);
  }
}

void CPathManager::GetDeltaCrls(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (ctx == nullptr) return;
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  // The chain names the issuers: unsettled CRLs are judged by them first,
  // so that a forged delta can neither pass for the current one nor send
  // the lookup after a newer complete CRL.
  JudgeUnsettledCrls(ctx);
  for (int depth = 0; depth < length && depth < untrusted && !cancelled_.load(); ++depth) {
    X509* x509 = api->stack_X509_value(chain, depth);
    if (x509 == nullptr) continue;
    const DownloadsFor scope(*this, x509);
    X509_CRL* complete = NewestCompleteCrl(api->X509_get_issuer_name(x509));
    if (complete == nullptr) continue;
    // Delta CRLs are published where the certificate's or the complete
    // CRL's freshestCRL extension says; without one none is looked for
    // (nor used by the verification).
    CRL_DIST_POINTSPtr certPoints = FreshestPoints(x509);
    CRL_DIST_POINTSPtr crlPoints = FreshestPoints(complete);
    if (certPoints == nullptr && crlPoints == nullptr) continue;
    // A copy costs a full decode of the certificate: only made for a
    // certificate whose delta CRLs are looked for.
    const NVX::Cert cert(x509);
    const std::string issuer = cert.GetIssuer(NVX::kNameDisplay);

    bool current = false;
    bool stale = false;
    const int held = api->stack_X509_CRL_num(crls_.get());
    for (int i = 0; i < held; ++i) {
      X509_CRL* crl = api->stack_X509_CRL_value(crls_.get(), i);
      if (crl == nullptr || !IsDeltaCrl(crl) || IsUnsettledCrl(crl)) continue;
      switch (JudgeDelta(crl, complete)) {
        case DeltaStanding::kCurrent:
          current = true;
          break;
        case DeltaStanding::kStale:
          if (logger_ != nullptr) {
            const ASN1_INTEGERPtr base = DeltaBaseNumber(crl);
            const ASN1_INTEGERPtr number = CrlNumber(complete);
            logger_->Log("GetAllCrls: Delta crl issued by %s is based on crl number %s, newer than the complete "
                         "crl held (number %s); not used",
                         issuer.c_str(), NumberText(base.get()).c_str(), NumberText(number.get()).c_str());
          }
          stale = true;
          break;
        default:
          break;
      }
    }
    if (current) {
      if (logger_ != nullptr) logger_->Log("GetAllCrls: Found valid delta crl in memory cache issued by %s", issuer.c_str());
      continue;
    }
    X509CrlStackPtr newCrls(api->stack_X509_CRL_new_null());
    if (newCrls == nullptr) break;
    if (stale) {
      // The complete CRL held is older than the one the delta updates: the
      // newer complete CRL is fetched where the certificate names it.
      if (logger_ != nullptr) logger_->Log("GetAllCrls: Fetch the complete crl issued by %s again", issuer.c_str());
      if (LookupCrl(cert, newCrls.get(), ctx) > 0) AddNewCrls(ctx, newCrls.get());
      continue;
    }
    if (logger_ != nullptr) {
      logger_->Log("GetAllCrls: A valid delta crl from %s not found in memory cache, do delta crl lookup",
                   issuer.c_str());
    }
    int count = 0;
    if (certPoints != nullptr) count += LookupCrlPoints(cert, certPoints.get(), true, newCrls.get(), ctx);
    if (count == 0 && crlPoints != nullptr) count += LookupCrlPoints(cert, crlPoints.get(), true, newCrls.get(), ctx);
    if (count > 0) AddNewCrls(ctx, newCrls.get());
  }
}

bool CPathManager::RevokedByHeldCrl(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (ctx == nullptr) return false;
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  // The set's verified CRLs, and the verified ones refused for their age: a
  // revocation never expires.
  std::vector<X509_CRL*> verified;
  const int inSet = crls_ != nullptr ? api->stack_X509_CRL_num(crls_.get()) : 0;
  for (int i = 0; i < inSet; ++i) {
    X509_CRL* crl = api->stack_X509_CRL_value(crls_.get(), i);
    if (crl != nullptr && !IsUnsettledCrl(crl)) verified.push_back(crl);
  }
  for (const X509_CRLPtr& stale : staleCrls_) verified.push_back(stale.get());
  // OpenSSL applies a delta only to the complete CRL it is based on, so a
  // verified delta whose base could not be had (its URL failed, or served
  // an older one) would otherwise leave its revocations unused. Only
  // numbered CRLs take part: the numbers order a revocation and its release.
  for (int depth = 0; depth < length && depth < untrusted; ++depth) {
    X509* cert = api->stack_X509_value(chain, depth);
    if (cert == nullptr) continue;
    // Every verified numbered CRL that says something about the certificate.
    struct Mention {
      X509_CRL* crl;
      ASN1_INTEGERPtr number;
      int state;  // 0 not listed, 1 revoked, 2 removed from the CRL
    };
    std::vector<Mention> mentions;
    for (X509_CRL* crl : verified) {
      // Outside its issuing distribution point's scope a CRL says nothing
      // about the certificate, whatever it lists.
      if (!CrlCoversCertificate(crl, cert)) continue;
      ASN1_INTEGERPtr number = CrlNumber(crl);
      if (number == nullptr) continue;
      X509_REVOKED* entry = nullptr;
      const int state = api->X509_CRL_get0_by_cert(crl, &entry, cert);
      if (state == 0 && (IsDeltaCrl(crl) ||
                         api->X509_NAME_cmp(api->X509_CRL_get_issuer(crl), api->X509_get_issuer_name(cert)) != 0)) {
        continue;  // a delta that does not list it, or another issuer's CRL, says nothing
      }
      mentions.push_back(Mention{crl, std::move(number), state});
    }
    // The newest revocation.
    const Mention* revoking = nullptr;
    for (const Mention& mention : mentions) {
      if (mention.state != 1) continue;
      if (revoking == nullptr || api->ASN1_INTEGER_cmp(mention.number.get(), revoking->number.get()) > 0) {
        revoking = &mention;
      }
    }
    if (revoking == nullptr) continue;
    // Released by a newer verified CRL: a delta that removes the entry, or
    // a complete CRL of the same scope that no longer lists it.
    const bool released = std::any_of(mentions.begin(), mentions.end(), [&](const Mention& later) {
      if (api->ASN1_INTEGER_cmp(later.number.get(), revoking->number.get()) <= 0) return false;
      if (later.state == 2) return true;
      return later.state == 0 && SameCrlScope(later.crl, revoking->crl);
    });
    if (released) continue;
    if (logger_ != nullptr) {
      const NVX::Cert subject(cert);
      const std::string issuer =
          NVX::X509_NAME_to_str(api->X509_CRL_get_issuer(revoking->crl), NVX::kNameDisplay);
      logger_->Log("Certificate %s (serial %s) is revoked by %s number %s issued by %s",
                   subject.GetSubject(NVX::kNameDisplay).c_str(),
                   NumberText(api->X509_get_serialNumber(cert)).c_str(),
                   IsDeltaCrl(revoking->crl) ? "delta crl" : "crl", NumberText(revoking->number.get()).c_str(),
                   issuer.c_str());
    }
    api->X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_REVOKED);
    api->X509_STORE_CTX_set_error_depth(ctx, depth);
    return true;
  }
  return false;
}

int CPathManager::LookupCrl(const NVX::Cert& cert, STACK_OF(X509_CRL) * out, X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  if (cert.GetX509() == nullptr) return 0;
  CRL_DIST_POINTSPtr points(static_cast<CRL_DIST_POINTS*>(
      api->X509_get_ext_d2i(cert.GetX509(), NID_crl_distribution_points, nullptr, nullptr)));
  if (points == nullptr) {
    if (logger_ != nullptr) logger_->Log("%s", "LookupCrl: certificate does not contain CRL Distribution Points");
    return 0;
  }
  return LookupCrlPoints(cert, points.get(), false, out, ctx);
}

int CPathManager::LookupCrlPoints(const NVX::Cert& cert, CRL_DIST_POINTS* points, bool delta,
                                  STACK_OF(X509_CRL) * out, X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  // The same walk serves the cRLDistributionPoints of a certificate and the
  // freshestCRL points (of a certificate or a complete CRL) that name
  // where its delta CRLs are published.
  const char* label = delta ? "Freshest CRL DP" : "CRL DP";
  const int pointCount = api->stack_DIST_POINT_num(points);
  if (logger_ != nullptr) logger_->Log("LookupCrl: Number of %ss: %d", label, pointCount);
  int total = 0;
  X509_NAMEPtr crlIssuerName;
  std::vector<std::string> dns;
  for (int p = 0; p < pointCount; ++p) {
    const DIST_POINT* point = api->stack_DIST_POINT_value(points, p);
    if (point == nullptr) continue;
    const int issuers = point->CRLissuer != nullptr ? api->stack_GENERAL_NAME_num(point->CRLissuer) : 0;
    // A relative name is relative to this point's own CRL issuer; the last
    // one named by any point is the one whose certificate may be fetched.
    bool pointNamedIssuer = false;
    for (int k = 0; k < issuers; ++k) {
      const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(point->CRLissuer, k);
      if (name == nullptr) continue;
      if (name->type == GEN_DIRNAME) {
        crlIssuerName.reset(api->X509_NAME_dup(name->d.directoryName));
        pointNamedIssuer = crlIssuerName != nullptr;
        if (logger_ != nullptr) {
          logger_->Log("LookupCrl: CRL Issuer directory name: %s", NameText(name->d.directoryName).c_str());
        }
      } else if (logger_ != nullptr) {
        logger_->Log("LookupCrl: Unexpected data type for CRL Issuer (%d)", name->type);
      }
    }
    const DIST_POINT_NAME* dpName = point->distpoint;
    if (dpName != nullptr && dpName->type == 0 && dpName->name.fullname != nullptr) {
      const int names = api->stack_GENERAL_NAME_num(dpName->name.fullname);
      if (logger_ != nullptr) logger_->Log("LookupCrl: Number of Full Names: %d", names);
      for (int j = 0; j < names; ++j) {
        const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(dpName->name.fullname, j);
        const std::string url = FetchableUri(name);
        if (!url.empty()) {
          if (logger_ != nullptr) logger_->Log("LookupCrl: URL in %s: %s", label, url.c_str());
          total += RunCrlQuery(url, "", out);
        } else if (name != nullptr && name->type == GEN_DIRNAME) {
          dns.push_back(NameText(name->d.directoryName));
          if (logger_ != nullptr) logger_->Log("LookupCrl: Directory Name in %s: %s", label, dns.back().c_str());
        } else if (logger_ != nullptr) {
          logger_->Log("LookupCrl: Skipping %s full name at index %d, not a URI or DN", label, j);
        }
      }
    } else if (dpName != nullptr && dpName->type == 1 && dpName->name.relativename != nullptr) {
      const std::string rdn = NVX::X509_NAME_ENTRIES_to_str(dpName->name.relativename);
      if (logger_ != nullptr) logger_->Log("LookupCrl: Relative name in %s: %s", label, rdn.c_str());
      const std::string base =
          pointNamedIssuer ? NameText(crlIssuerName.get()) : cert.GetIssuer(NVX::kNameCompare);
      dns.push_back(rdn + "," + base);
    }
    if (!dns.empty()) {
      if (ldapServers_.empty()) {
        if (logger_ != nullptr) {
          logger_->Log("LookupCrl: Cannot lookup CRL. %s contains DNs but no ldap servers are configured.", label);
        }
      } else {
        for (const std::string& dn : dns) {
          // The complete CRL held under the same name does not make a
          // delta lookup needless.
          total += delta ? QueryCrlServers(dn, out) : LookupCrlByName(dn, dn, out);
        }
      }
      dns.clear();
    }
  }
  if (total > 0) LookupCrlIssuer(ctx, out, crlIssuerName.get());
  return total;
}

int32_t CPathManager::QueryCrlServers(const std::string& dn, STACK_OF(X509_CRL) * out) {
  int32_t count = 0;
  for (const std::string& server : ldapServers_) {
    if (logger_ != nullptr) logger_->Log("LookupCrl: Send query to '%s' for '%s'", server.c_str(), dn.c_str());
    count = RunCrlQuery(server, dn, out);
    if (count > 0 || cancelled_.load()) break;
  }
  return count;
}

int32_t CPathManager::LookupCrlByName(const std::string& dn, const std::string& display, STACK_OF(X509_CRL) * out) {
  if (ldapServers_.empty()) return 0;
  if (FindCrlByIssuer(crls_.get(), dn)) {
    if (logger_ != nullptr) logger_->Log("LookupCrl: Found crl in memory cache for %s", display.c_str());
    return 0;
  }
  return QueryCrlServers(dn, out);
}

void CPathManager::LookupCrlIssuer(X509_STORE_CTX* ctx, STACK_OF(X509_CRL) * newCrls, X509_NAME* crlIssuerName) {
  ICryptoApi* api = Crypto();
  if (newCrls == nullptr || ldapServers_.empty()) return;
  const int count = api->stack_X509_CRL_num(newCrls);
  for (int i = 0; i < count; ++i) {
    X509_CRL* crl = api->stack_X509_CRL_value(newCrls, i);
    if (crl == nullptr) continue;
    const X509_NAME* name = crlIssuerName != nullptr ? crlIssuerName : api->X509_CRL_get_issuer(crl);
    if (name == nullptr) continue;
    const std::string text = NameText(name);
    PullCachedIssuers({name});
    if (FindCertBySubject(untrustedCerts_.get(), text)) continue;
    if (ctx != nullptr) {
      X509_OBJECTPtr anchor(api->X509_STORE_CTX_get_obj_by_subject(ctx, X509_LU_X509, name));
      if (anchor != nullptr) continue;
    }
    if (logger_ != nullptr) {
      logger_->Log("%s", "Certificate for crl issuer not found in trust store or memory cache, possible indirect crl");
    }
    for (const std::string& server : ldapServers_) {
      if (logger_ != nullptr) logger_->Log("Query '%s' for cert '%s'", server.c_str(), text.c_str());
      X509StackPtr certs(api->stack_X509_new_null());
      RunCertQuery(server, text, certs.get());
      if (AddNewCertificates(ctx, certs.get(), true) > 0 || cancelled_.load()) break;
    }
  }
}

bool CPathManager::FindCrlByIssuer(STACK_OF(X509_CRL) * stack, const std::string& text) {
  ICryptoApi* api = Crypto();
  const int count = stack != nullptr ? api->stack_X509_CRL_num(stack) : 0;
  for (int i = 0; i < count; ++i) {
    X509_CRL* crl = api->stack_X509_CRL_value(stack, i);
    // A delta CRL alone does not settle revocation: it updates a complete
    // CRL, which must be at hand as well.
    if (crl == nullptr || IsDeltaCrl(crl)) continue;
    if (NameText(api->X509_CRL_get_issuer(crl)) == text) return true;
    const std::string idp = IssuingDistributionPointName(crl);
    if (!idp.empty() && idp == text) return true;
  }
  return false;
}

bool CPathManager::IsKnownCrl(X509_CRL* crl) const {
  ICryptoApi* api = Crypto();
  if (crl == nullptr || crls_ == nullptr) return false;
  const int count = api->stack_X509_CRL_num(crls_.get());
  for (int i = 0; i < count; ++i) {
    if (api->X509_CRL_match(api->stack_X509_CRL_value(crls_.get(), i), crl) == 0) return true;
  }
  return false;
}

int CPathManager::AddNewCrls(X509_STORE_CTX* ctx, STACK_OF(X509_CRL) * crls) {
  ICryptoApi* api = Crypto();
  const int available = crls != nullptr ? api->stack_X509_CRL_num(crls) : 0;
  if (available <= 0) return 0;
  if (crls_ == nullptr) crls_.reset(api->stack_X509_CRL_new_null());
  // The issuer's key is known from the chain being verified, the trust
  // store and the untrusted set (which holds the signers of indirect CRLs
  // that LookupCrlIssuer fetched).
  {
    // Cached certificates of the new CRLs' issuers join the set first.
    std::vector<const X509_NAME*> issuers;
    for (int i = 0; i < available; ++i) {
      if (X509_CRL* crl = api->stack_X509_CRL_value(crls, i)) issuers.push_back(api->X509_CRL_get_issuer(crl));
    }
    PullCachedIssuers(std::move(issuers));
  }
  X509_STORE* store = JudgingStore(ctx);
  STACK_OF(X509)* chain = ctx != nullptr ? api->X509_STORE_CTX_get0_chain(ctx) : nullptr;
  int added = 0;
  for (int i = available - 1; i >= 0; --i) {
    X509_CRL* crl = api->stack_X509_CRL_value(crls, i);
    if (crl == nullptr || IsKnownCrl(crl) || !IsCrlAllowed(crl)) continue;
    const CrlSigner verdict = JudgeCrlSigner(crl, store, chain);
    if (verdict != CrlSigner::kTrusted) {
      if (logger_ != nullptr) {
        const std::string issuer = NVX::X509_NAME_to_str(api->X509_CRL_get_issuer(crl), NVX::kNameDisplay);
        if (verdict == CrlSigner::kNoneKnown) {
          logger_->Log("LookupCrl: Refusing crl issued by %s, no certificate of its issuer is known", issuer.c_str());
        } else {
          logger_->Log("LookupCrl: Refusing crl issued by %s, its signature does not verify with a trusted "
                       "certificate of its issuer",
                       issuer.c_str());
        }
      }
      continue;
    }
    if (IsPastLifeWithoutNextUpdate(crl, crlLife_)) {
      // OpenSSL would take a CRL without nextUpdate at any age: an old one
      // (replayed, say) neither enters the set nor the cache, so that the
      // status counts as unknown; only a revocation it lists still counts.
      if (logger_ != nullptr) {
        const std::string issuer = NVX::X509_NAME_to_str(api->X509_CRL_get_issuer(crl), NVX::kNameDisplay);
        logger_->Log("LookupCrl: Refusing crl issued by %s, it has no nextUpdate and its thisUpdate is more than %u "
                     "second(s) ago",
                     issuer.c_str(), crlLife_);
      }
      if (X509_CRLPtr stale{api->X509_CRL_dup(crl)}) staleCrls_.push_back(std::move(stale));
      continue;
    }
    X509_CRLPtr copy(api->X509_CRL_dup(crl));
    if (copy == nullptr || crls_ == nullptr || api->stack_X509_CRL_push(crls_.get(), copy.get()) <= 0) continue;
    copy.release();
    ++added;
    if (cacheDisabled_ == 0) fileCaches_.Store(NVX::Crl(crl));
  }
  if (logger_ != nullptr) logger_->Log("Obtained %d new crl(s)", added);
  if (added > 0) {
    downloadedNew_ = true;
    DropSupersededCrls();
  }
  return added;
}

}  // namespace pki
