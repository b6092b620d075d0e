/*
 * Checks certificates against the strict profile's rules that OpenSSL leaves unchecked, and sorts
 * OpenSSL verify errors by whether the strict settings raised them. StrictCertificateProblem runs
 * the serial, name-constraint and authority-information-access checks in that order and returns
 * the first non-empty reason, so an empty string means all of them passed. StrictServerProblem
 * adds the TLS server rules for an end entity. IsStrictVerifyError is a plain lookup by error code
 * and depth.
 */
#include "pki/validation/strict_checks.h"

#include <openssl/x509v3.h>

#include "pki/crypto/owned.h"

namespace pki {

namespace {

// The longest serial number the profile accepts, in content octets of its
// DER INTEGER.
constexpr int kMaxSerialOctets = 20;

std::string SerialProblem(X509* x509) {
  ICryptoApi* api = Crypto();
  const ASN1_INTEGER* serial = api->X509_get_serialNumber(x509);
  if (serial == nullptr) return "serial number missing";
  BIGNUMPtr value(api->ASN1_INTEGER_to_BN(serial, nullptr));
  if (value == nullptr) return "serial number unreadable";
  if (api->BN_is_zero(value.get()) != 0) return "serial number is zero";
  if (api->BN_is_negative(value.get()) != 0) return "serial number is negative";
  // A positive INTEGER takes one octet more than its magnitude when the top
  // bit of the magnitude is set.
  const int octets = api->BN_num_bits(value.get()) / 8 + 1;
  // Example: a 159-bit serial gives 159/8+1 = 20 octets and passes; a 160-bit one gives 21 and is
  // refused.
  if (octets > kMaxSerialOctets) return "serial number longer than 20 octets";
  return "";
}

std::string NameConstraintsProblem(X509* x509) {
  ICryptoApi* api = Crypto();
  int critical = -1;
  NAME_CONSTRAINTSPtr constraints(
      static_cast<NAME_CONSTRAINTS*>(api->X509_get_ext_d2i(x509, NID_name_constraints, &critical, nullptr)));
  // critical stays -1 only when the extension is absent, which is allowed; a duplicated extension
  // or one that fails to decode leaves the result null and is reported below.
  if (critical == -1) return "";
  if (constraints == nullptr) return "name constraints unreadable";
  const STACK_OF(GENERAL_SUBTREE)* permitted = constraints->permittedSubtrees;
  const STACK_OF(GENERAL_SUBTREE)* excluded = constraints->excludedSubtrees;
  // A subtree list that is present but has no entries is refused, and so is an extension with
  // neither list; either list alone is enough.
  if (permitted != nullptr && api->stack_GENERAL_SUBTREE_num(permitted) == 0) {
    return "name constraints with empty permitted subtrees";
  }
  if (excluded != nullptr && api->stack_GENERAL_SUBTREE_num(excluded) == 0) {
    return "name constraints with empty excluded subtrees";
  }
  if (permitted == nullptr && excluded == nullptr) return "name constraints without subtrees";
  return "";
}

std::string AuthorityInfoAccessProblem(X509* x509) {
  ICryptoApi* api = Crypto();
  int critical = -1;
  AUTHORITY_INFO_ACCESSPtr aia(
      static_cast<AUTHORITY_INFO_ACCESS*>(api->X509_get_ext_d2i(x509, NID_info_access, &critical, nullptr)));
  if (critical == -1) return "";
  if (aia == nullptr) return "malformed authority information access";
  const int count = api->stack_ACCESS_DESCRIPTION_num(aia.get());
  if (count == 0) return "malformed authority information access (no entries)";
  // Each entry needs a location; an OCSP entry must be a URI, every URI must be non-empty, and
  // other methods may use any name type.
  for (int i = 0; i < count; ++i) {
    const ACCESS_DESCRIPTION* entry = api->stack_ACCESS_DESCRIPTION_value(aia.get(), i);
    if (entry == nullptr || entry->location == nullptr) return "malformed authority information access";
    const int method = api->OBJ_obj2nid(entry->method);
    // OCSP responders are reached by URI only.
    if (method == NID_ad_OCSP && entry->location->type != GEN_URI) {
      return "malformed authority information access (OCSP location is no URI)";
    }
    if (entry->location->type == GEN_URI &&
        api->ASN1_STRING_length(entry->location->d.uniformResourceIdentifier) <= 0) {
      return "malformed authority information access (empty URI)";
    }
  }
  return "";
}

}  // namespace

std::string StrictCertificateProblem(X509* x509) {
  if (x509 == nullptr) return "no certificate";
  std::string problem = SerialProblem(x509);
  if (problem.empty()) problem = NameConstraintsProblem(x509);
  if (problem.empty()) problem = AuthorityInfoAccessProblem(x509);
  // Runs whether or not a problem was found, so that errors the decoding calls queued are not seen
  // by a later check of OpenSSL's error queue.
  Crypto()->ERR_clear_error();
  return problem;
}

std::string StrictServerProblem(X509* x509) {
  ICryptoApi* api = Crypto();
  if (x509 == nullptr) return "no certificate";
  if ((api->X509_get_extension_flags(x509) & EXFLAG_CA) != 0) return "TLS server certificate is a CA";
  if (api->X509_get_ext_by_NID(x509, NID_subject_alt_name, -1) < 0) {
    return "TLS server certificate without subjectAltName";
  }
  if (api->X509_get_ext_by_NID(x509, NID_ext_key_usage, -1) < 0) {
    return "TLS server certificate without extended key usage";
  }
  // Only reached once the extension is known to be present, because X509_get_extended_key_usage
  // returns all bits set when it is absent. Equality means anyExtendedKeyUsage is the only usage
  // named.
  if (api->X509_get_extended_key_usage(x509) == XKU_ANYEKU) {
    return "TLS server certificate with only anyExtendedKeyUsage";
  }
  return "";
}

bool IsStrictVerifyError(int error, int depth) {
  // INVALID_CA counts as strict only on the end entity (depth 0); at any higher depth it is an
  // ordinary failure.
  if (error == X509_V_ERR_INVALID_CA) return depth == 0;
  // Every other listed code counts at any depth; unlisted codes are not strict.
  switch (error) {
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
    case X509_V_ERR_CA_BCONS_NOT_CRITICAL:
    case X509_V_ERR_CA_CERT_MISSING_KEY_USAGE:
    case X509_V_ERR_MISSING_AUTHORITY_KEY_IDENTIFIER:
    case X509_V_ERR_MISSING_SUBJECT_KEY_IDENTIFIER:
    case X509_V_ERR_AUTHORITY_KEY_IDENTIFIER_CRITICAL:
    case X509_V_ERR_SUBJECT_KEY_IDENTIFIER_CRITICAL:
    case X509_V_ERR_EMPTY_SUBJECT_ALT_NAME:
    case X509_V_ERR_EMPTY_SUBJECT_SAN_NOT_CRITICAL:
    case X509_V_ERR_KU_KEY_CERT_SIGN_INVALID_FOR_NON_CA:
    case X509_V_ERR_PATHLEN_INVALID_FOR_NON_CA:
    case X509_V_ERR_PATHLEN_WITHOUT_KU_KEY_CERT_SIGN:
    case X509_V_ERR_ISSUER_NAME_EMPTY:
    case X509_V_ERR_SUBJECT_NAME_EMPTY:
    case X509_V_ERR_SIGNATURE_ALGORITHM_MISMATCH:
    case X509_V_ERR_SIGNATURE_ALGORITHM_INCONSISTENCY:
    case X509_V_ERR_EC_KEY_EXPLICIT_PARAMS:
      return true;
    default:
      return false;
  }
}

}  // namespace pki
