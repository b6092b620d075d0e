// The numbers that tie a delta CRL to the complete CRL it updates: a
// complete CRL carries its cRLNumber; a delta CRL carries its own cRLNumber
// and, in its critical deltaCRLIndicator, the number of the complete CRL it
// is based on.
#ifndef PKI_VALIDATION_CRL_NUMBERS_H
#define PKI_VALIDATION_CRL_NUMBERS_H

#include <string>

#include "pki/crypto/owned.h"

namespace pki {

// The cRLNumber; null when absent or unreadable.
ASN1_INTEGERPtr CrlNumber(const X509_CRL* crl);
// The base CRL number of a delta CRL; null for a complete CRL.
ASN1_INTEGERPtr DeltaBaseNumber(const X509_CRL* crl);
// Whether the CRL carries a deltaCRLIndicator.
bool IsDeltaCrl(const X509_CRL* crl);
// A number in decimal for log lines ("none" for null).
std::string NumberText(const ASN1_INTEGER* number);

// How a delta CRL stands against a complete CRL of the same issuer:
//   kCurrent    it is based on that CRL or an older one, and is newer;
//   kStale      it is based on a CRL newer than that one (the complete CRL
//               held is out of date);
//   kSuperseded it is not newer than that CRL;
//   kUnrelated  another issuer, or a number is missing.
enum class DeltaStanding { kCurrent, kStale, kSuperseded, kUnrelated };
DeltaStanding JudgeDelta(const X509_CRL* delta, const X509_CRL* complete);

}  // namespace pki

#endif
