#include "pki/validation/crl_life.h"

#include <algorithm>
#include <optional>

#include "pki/crypto/owned.h"
#include "pki/objects/system_time.h"

namespace pki {

uint32_t CrlLifeWithoutNextUpdate(uint32_t configured) {
  return std::min(configured, kMaxCrlLifeWithoutNextUpdate);
}

namespace {

// True for a CRL without a readable nextUpdate that is past its life;
// `nextUpdate` receives its nextUpdate when it has a readable one.
bool PastLife(const X509_CRL* crl, uint32_t life, int64_t now, std::optional<int64_t>& nextUpdate) {
  ICryptoApi* api = Crypto();
  nextUpdate = EpochSeconds(api->X509_CRL_get0_nextUpdate(crl));
  if (nextUpdate) return false;
  const std::optional<int64_t> thisUpdate = EpochSeconds(api->X509_CRL_get0_lastUpdate(crl));
  if (!thisUpdate) return true;
  return now - *thisUpdate > static_cast<int64_t>(std::min(life, kMaxCrlLifeWithoutNextUpdate));
}

}  // namespace

bool IsCrlStale(const X509_CRL* crl, uint32_t lifeWithoutNextUpdate, int64_t now) {
  if (crl == nullptr) return false;
  std::optional<int64_t> nextUpdate;
  if (PastLife(crl, lifeWithoutNextUpdate, now, nextUpdate)) return true;
  // The second of nextUpdate itself is not past (as NVX::Crl::IsExpired).
  return nextUpdate && now > *nextUpdate;
}

bool IsCrlStale(const X509_CRL* crl, uint32_t lifeWithoutNextUpdate) {
  return IsCrlStale(crl, lifeWithoutNextUpdate, NowSeconds());
}

bool IsPastLifeWithoutNextUpdate(const X509_CRL* crl, uint32_t lifeWithoutNextUpdate) {
  if (crl == nullptr) return false;
  std::optional<int64_t> nextUpdate;
  return PastLife(crl, lifeWithoutNextUpdate, NowSeconds(), nextUpdate);
}

}  // namespace pki
