// What the validation loop adds to its sets between attempts: certificates
// and CRLs obtained for a failed verification, and the OCSP stage.
//
// The lookups that obtain them (AIA and LDAP for issuers, distribution
// points and LDAP for CRLs, OCSP responders) are not wired to the retrieval
// layer yet: they obtain nothing, so a validation ends after the attempt
// that finds something missing.
#include "nvx/text.h"
#include "pki/validation/path_manager.h"

namespace pki {

STACK_OF(X509) * CPathManager::LookupCert(X509_STORE_CTX* ctx) {
  if (ctx == nullptr) {
    if (logger_ != nullptr) logger_->Log("LookupCert: invalid context");
    return nullptr;
  }
  return nullptr;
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

int CPathManager::AddNewCertificates(X509_STORE_CTX*, STACK_OF(X509) * certs) {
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
    copy.release();
    ++added;
    if (cacheDisabled_ == 0) fileCaches_.Store(cert);
  }
  if (logger_ != nullptr) logger_->Log("Obtained %d new certificate(s)", added);
  if (added > 0) downloadedNew_ = true;
  return added;
}

void CPathManager::GetAllCrls(X509_STORE_CTX*) {}

bool CPathManager::IsKnownCrl(X509_CRL* crl) const {
  ICryptoApi* api = Crypto();
  if (crl == nullptr || crls_ == nullptr) return false;
  const int count = api->stack_X509_CRL_num(crls_.get());
  for (int i = 0; i < count; ++i) {
    if (api->X509_CRL_match(api->stack_X509_CRL_value(crls_.get(), i), crl) == 0) return true;
  }
  return false;
}

int CPathManager::AddNewCrls(X509_STORE_CTX*, STACK_OF(X509_CRL) * crls) {
  ICryptoApi* api = Crypto();
  const int available = crls != nullptr ? api->stack_X509_CRL_num(crls) : 0;
  if (available <= 0) return 0;
  if (crls_ == nullptr) crls_.reset(api->stack_X509_CRL_new_null());
  int added = 0;
  for (int i = available - 1; i >= 0; --i) {
    X509_CRL* crl = api->stack_X509_CRL_value(crls, i);
    if (crl == nullptr || IsKnownCrl(crl)) continue;
    X509_CRLPtr copy(api->X509_CRL_dup(crl));
    if (copy == nullptr || crls_ == nullptr || api->stack_X509_CRL_push(crls_.get(), copy.get()) <= 0) continue;
    copy.release();
    ++added;
    if (cacheDisabled_ == 0) fileCaches_.Store(NVX::Crl(crl));
  }
  if (logger_ != nullptr) logger_->Log("Obtained %d new crl(s)", added);
  if (added > 0) downloadedNew_ = true;
  return added;
}

bool CPathManager::CheckChainWithOcsp(X509_STORE_CTX*) { return false; }

}  // namespace pki
