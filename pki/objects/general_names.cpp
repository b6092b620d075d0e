/*
 * Turns general names and distribution-point names into text for the certificate and CRL objects.
 * Each function reads its input in place, copies only the text it needs into a std::string, and
 * answers "" for any name kind it does not handle.
 */
#include "pki/objects/general_names.h"

#include "nvx/text.h"
#include "pki/crypto/owned.h"

namespace pki {

std::string FirstDirectoryName(const GENERAL_NAMES* names, uint32_t flags) {
  ICryptoApi* api = Crypto();
  // The count check guards the read of index 0.
  if (api->stack_GENERAL_NAME_num(names) < 1) return {};
  const GENERAL_NAME* first = api->stack_GENERAL_NAME_value(names, 0);
  if (first == nullptr || first->type != GEN_DIRNAME) return {};
  return NVX::X509_NAME_to_str(first->d.directoryName, flags);
}

namespace {

// URIs this short cannot name anything fetchable.
constexpr int kShortestUri = 7;

}  // namespace

std::string FetchableUri(const GENERAL_NAME* name) {
  ICryptoApi* api = Crypto();
  if (name == nullptr || name->type != GEN_URI) return {};
  const ASN1_STRING* uri = name->d.uniformResourceIdentifier;
  const int length = api->ASN1_STRING_length(uri);
  const unsigned char* data = api->ASN1_STRING_get0_data(uri);
  // The URI is copied with its exact length, so it need not be NUL-terminated.
  if (length < kShortestUri || data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
}

// IssuingDistributionPoint ::= SEQUENCE {
//   distributionPoint [0] DistributionPointName OPTIONAL, ... }
std::string IssuingDistributionPointName(const X509_CRL* crl) {
  ICryptoApi* api = Crypto();
  if (crl == nullptr) return {};
  ISSUING_DIST_POINTPtr idp(static_cast<ISSUING_DIST_POINT*>(
      api->X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, nullptr, nullptr)));
  // The decoded extension is freed on return. A CRL without the extension, or without a
  // distributionPoint, gives "".
  if (!idp || idp->distpoint == nullptr) return {};
  const DIST_POINT_NAME* name = idp->distpoint;
  if (name->type == 0) return FirstDirectoryName(name->name.fullname, NVX::kNameCompare);
  if (name->type != 1) return {};
  const std::string relative = NVX::X509_NAME_ENTRIES_to_str(name->name.relativename);
  if (relative.empty()) return {};
  // A relative name CN=P1 on a CRL issued by CN=CA gives the relative text, a comma, then the
  // issuer, both printed with kNameCompare.
  return relative + "," + NVX::X509_NAME_to_str(api->X509_CRL_get_issuer(crl), NVX::kNameCompare);
}

}  // namespace pki
