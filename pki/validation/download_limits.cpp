// The limits on one validation's downloads: a time budget for all of them
// together (kept by the runner), no second request for what failed, and a
// share of URLs per certificate, so that a certificate naming hundreds of
// slow locations cannot hold a validation for long.
#include <algorithm>

#include "nvx/text.h"
#include "pki/validation/path_manager.h"

namespace pki {

void CPathManager::SetDownloadBudget(uint32_t seconds) {
  if (seconds == 0) seconds = kDefaultDownloadBudget;
  downloadBudget_ = std::min(seconds, kMaxDownloadBudget);
}

void CPathManager::SetCrlLifeWithoutNextUpdate(uint32_t seconds) {
  crlLife_ = pki::CrlLifeWithoutNextUpdate(seconds);
  fileCaches_.SetCrlLifeWithoutNextUpdate(crlLife_);
}

uint32_t CPathManager::RunQuery(RemoteQuery& query) {
  ICryptoApi* api = Crypto();
  if (cancelled_.load()) return RemoteQueryRunner::kCancelled;
  // A request the runner will not repeat costs the certificate nothing.
  if (downloadsFor_ != nullptr && !queryRunner_.FailedBefore(query)) {
    auto tried = std::find_if(urlsTried_.begin(), urlsTried_.end(), [&](const UrlsTried& entry) {
      return api->X509_cmp(entry.cert.get(), downloadsFor_) == 0;
    });
    if (tried == urlsTried_.end()) {
      urlsTried_.push_back(UrlsTried{ShareX509(downloadsFor_), 0});
      tried = urlsTried_.end() - 1;
    }
    if (tried->count >= kMaxUrlsPerCertificate) {
      if (tried->count++ == kMaxUrlsPerCertificate && logger_ != nullptr) {
        logger_->Log("%d downloads tried for %s: its further locations are not tried in this validation",
                     kMaxUrlsPerCertificate, NVX::Cert(downloadsFor_).GetSubject(NVX::kNameDisplay).c_str());
      }
      return RemoteQueryRunner::kNothingObtained;
    }
    ++tried->count;
  }
  return queryRunner_.Execute(&query);
}

}  // namespace pki
