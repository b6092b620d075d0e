// Conversions of ASN.1 times for the certificate and CRL objects.
#ifndef PKI_OBJECTS_SYSTEM_TIME_H
#define PKI_OBJECTS_SYSTEM_TIME_H

#include <openssl/asn1.h>

#include <cstdint>
#include <optional>

#include "pki/pki.h"

namespace pki {

// Fills `out` (UTC, milliseconds 0) from an ASN.1 time. False, and `out`
// untouched, when the time is null or cannot be converted.
bool AsnTimeToSystemTime(const ASN1_TIME* time, PkiSystemTime& out);

// Seconds since the epoch of an ASN.1 time; nullopt when the time is null
// or cannot be converted.
std::optional<int64_t> EpochSeconds(const ASN1_TIME* time);

// Whether the current time is later than `time`, in whole seconds as
// certificates and CRLs state their times: the second of `time` itself is
// not past. Sets `converted` to false (and answers false) when the time is
// null or cannot be converted.
bool IsAsnTimePast(const ASN1_TIME* time, bool& converted);

// Whether `now` (seconds since the epoch) lies within notBefore..notAfter,
// both seconds included; false when either time is null or unreadable.
bool IsWithinValidity(const ASN1_TIME* notBefore, const ASN1_TIME* notAfter, int64_t now);

// The current time in whole seconds since the epoch.
int64_t NowSeconds();

}  // namespace pki

#endif
