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

// Whether the current time is later than `time`. Sets `converted` to false
// (and answers false) when the time is null or cannot be converted.
bool IsAsnTimePast(const ASN1_TIME* time, bool& converted);

}  // namespace pki

#endif
