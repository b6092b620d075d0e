// How long the engine uses a CRL. A CRL with a nextUpdate is current until
// that time. A CRL without one (RFC 5280 requires conforming CAs to set it,
// so it is either very old or from a CA that does not) gets a bounded life
// counted from its thisUpdate (CrlMaxAgeWithoutNextUpdate): past it, or
// without a readable thisUpdate, it is stale like an expired CRL, so that a
// replayed old CRL cannot stand in for the current one.
#ifndef PKI_VALIDATION_CRL_LIFE_H
#define PKI_VALIDATION_CRL_LIFE_H

#include <openssl/x509.h>

#include <cstdint>

namespace pki {

// The default life of a CRL without nextUpdate, and the largest one taken.
inline constexpr uint32_t kDefaultCrlLifeWithoutNextUpdate = 86400;   // one day
inline constexpr uint32_t kMaxCrlLifeWithoutNextUpdate = 31622400;    // 366 days

// The life the engine gives a CRL without nextUpdate for the configured
// value: a value above the largest gives the largest; 0 stays 0 (such a CRL
// is never used).
uint32_t CrlLifeWithoutNextUpdate(uint32_t configured);

// Whether `crl` is no longer to be used at `now` (seconds since the epoch):
// past its readable nextUpdate; or, without a readable nextUpdate, when its
// thisUpdate is unreadable or more than `lifeWithoutNextUpdate` seconds
// before `now`.
bool IsCrlStale(const X509_CRL* crl, uint32_t lifeWithoutNextUpdate, int64_t now);
// The same at the current time.
bool IsCrlStale(const X509_CRL* crl, uint32_t lifeWithoutNextUpdate);
// Whether `crl` has no readable nextUpdate and is stale by the life alone.
bool IsPastLifeWithoutNextUpdate(const X509_CRL* crl, uint32_t lifeWithoutNextUpdate);

}  // namespace pki

#endif
