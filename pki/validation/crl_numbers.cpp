/*
 * Reads the cRLNumber and deltaCRLIndicator integers of CRLs and compares them to place a delta
 * CRL against a complete one. Both reads go through one helper that returns an owned integer, or
 * null, and clears the error queue. JudgeDelta tests in order the issuer, the presence of all
 * three numbers, the base against the complete number, then the delta's own number against it.
 */
#include "pki/validation/crl_numbers.h"

namespace pki {

namespace {

ASN1_INTEGERPtr IntegerExtension(const X509_CRL* crl, int nid) {
  if (crl == nullptr) return nullptr;
  ICryptoApi* api = Crypto();
  int critical = 0;
  // Null for an absent or undecodable extension; critical is filled but not used.
  ASN1_INTEGERPtr number(static_cast<ASN1_INTEGER*>(api->X509_CRL_get_ext_d2i(crl, nid, &critical, nullptr)));
  // A missing extension leaves nothing on the error queue worth keeping.
  api->ERR_clear_error();
  return number;
}

}  // namespace

ASN1_INTEGERPtr CrlNumber(const X509_CRL* crl) { return IntegerExtension(crl, NID_crl_number); }

ASN1_INTEGERPtr DeltaBaseNumber(const X509_CRL* crl) { return IntegerExtension(crl, NID_delta_crl); }

bool IsDeltaCrl(const X509_CRL* crl) {
  // Present but unreadable still marks a delta: such a CRL is never taken
  // for a complete one.
  return crl != nullptr && Crypto()->X509_CRL_get_ext_by_NID(crl, NID_delta_crl, -1) >= 0;
}

std::string NumberText(const ASN1_INTEGER* number) {
  if (number == nullptr) return "none";
  ICryptoApi* api = Crypto();
  BIGNUMPtr bn(api->ASN1_INTEGER_to_BN(number, nullptr));
  // Conversion failures give "unreadable" instead of an empty string.
  if (bn == nullptr) return "unreadable";
  CryptoBuffer<char> text(api->BN_bn2dec(bn.get()));
  return text != nullptr ? std::string(text.get()) : std::string("unreadable");
}

DeltaStanding JudgeDelta(const X509_CRL* delta, const X509_CRL* complete) {
  ICryptoApi* api = Crypto();
  if (delta == nullptr || complete == nullptr) return DeltaStanding::kUnrelated;
  if (api->X509_NAME_cmp(api->X509_CRL_get_issuer(delta), api->X509_CRL_get_issuer(complete)) != 0) {
    return DeltaStanding::kUnrelated;
  }
  const ASN1_INTEGERPtr base = DeltaBaseNumber(delta);
  const ASN1_INTEGERPtr deltaNumber = CrlNumber(delta);
  const ASN1_INTEGERPtr completeNumber = CrlNumber(complete);
  // A missing number on either side makes the pair unrelated, never stale or current.
  if (base == nullptr || deltaNumber == nullptr || completeNumber == nullptr) return DeltaStanding::kUnrelated;
  // Example: base 5 against complete 4 is stale; base 4, delta 6, complete 4 is current; delta 4
  // against complete 4 is superseded.
  if (api->ASN1_INTEGER_cmp(base.get(), completeNumber.get()) > 0) return DeltaStanding::kStale;
  if (api->ASN1_INTEGER_cmp(deltaNumber.get(), completeNumber.get()) <= 0) return DeltaStanding::kSuperseded;
  return DeltaStanding::kCurrent;
}

}  // namespace pki
