#include "pki/validation/crl_scope.h"

#include <openssl/x509v3.h>

#include <string>

#include "nvx/text.h"
#include "pki/crypto/owned.h"
#include "pki/objects/general_names.h"

namespace pki {

namespace {

// A distribution point name as its names: a full name is a list of general
// names; a name relative to an issuer is that issuer's name with the
// relative part in front, as directory-name text.
struct PointName {
  const GENERAL_NAMES* full = nullptr;
  std::string relative;
};

PointName NameOf(const DIST_POINT_NAME* name, const X509_NAME* base) {
  PointName out;
  if (name == nullptr) return out;
  if (name->type == 0) {
    out.full = name->name.fullname;
  } else if (name->type == 1 && base != nullptr) {
    const std::string part = NVX::X509_NAME_ENTRIES_to_str(name->name.relativename);
    if (!part.empty()) out.relative = part + "," + NVX::X509_NAME_to_str(base, NVX::kNameCompare);
  }
  return out;
}

bool HasDirectoryName(const GENERAL_NAMES* names, const std::string& text) {
  ICryptoApi* api = Crypto();
  for (int i = 0; i < api->stack_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(names, i);
    if (name != nullptr && name->type == GEN_DIRNAME &&
        NVX::X509_NAME_to_str(name->d.directoryName, NVX::kNameCompare) == text) {
      return true;
    }
  }
  return false;
}

bool NamesMatch(const PointName& a, const PointName& b) {
  ICryptoApi* api = Crypto();
  if (!a.relative.empty() && !b.relative.empty()) return a.relative == b.relative;
  if (!a.relative.empty()) return HasDirectoryName(b.full, a.relative);
  if (!b.relative.empty()) return HasDirectoryName(a.full, b.relative);
  for (int i = 0; i < api->stack_GENERAL_NAME_num(a.full); ++i) {
    for (int j = 0; j < api->stack_GENERAL_NAME_num(b.full); ++j) {
      if (api->GENERAL_NAME_cmp(api->stack_GENERAL_NAME_value(a.full, i), api->stack_GENERAL_NAME_value(b.full, j)) ==
          0) {
        return true;
      }
    }
  }
  return false;
}

// Whether a distribution point's cRLIssuer names `issuer`.
bool NamesCrlIssuer(const DIST_POINT* point, const X509_NAME* issuer) {
  ICryptoApi* api = Crypto();
  for (int i = 0; i < api->stack_GENERAL_NAME_num(point->CRLissuer); ++i) {
    const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(point->CRLissuer, i);
    if (name != nullptr && name->type == GEN_DIRNAME && api->X509_NAME_cmp(name->d.directoryName, issuer) == 0) {
      return true;
    }
  }
  return false;
}

// The directory name a relative distribution point name of the certificate
// extends: the first cRLIssuer directory name, else the certificate's issuer.
const X509_NAME* RelativeBase(const DIST_POINT* point, X509* cert) {
  ICryptoApi* api = Crypto();
  for (int i = 0; i < api->stack_GENERAL_NAME_num(point->CRLissuer); ++i) {
    const GENERAL_NAME* name = api->stack_GENERAL_NAME_value(point->CRLissuer, i);
    if (name != nullptr && name->type == GEN_DIRNAME) return name->d.directoryName;
  }
  return api->X509_get_issuer_name(cert);
}

}  // namespace

bool CrlCoversCertificate(X509_CRL* crl, X509* cert) {
  ICryptoApi* api = Crypto();
  if (crl == nullptr || cert == nullptr) return false;
  int found = -1;
  ISSUING_DIST_POINTPtr idp(static_cast<ISSUING_DIST_POINT*>(
      api->X509_CRL_get_ext_d2i(crl, NID_issuing_distribution_point, &found, nullptr)));
  // Present but not decodable, or present twice: its scope is unknown.
  if (idp == nullptr && found != -1) return false;
  if (idp != nullptr) {
    if (idp->onlyattr > 0) return false;
    const bool isCa = (api->X509_get_extension_flags(cert) & EXFLAG_CA) != 0;
    if (isCa && idp->onlyuser > 0) return false;
    if (!isCa && idp->onlyCA > 0) return false;
  }
  const X509_NAME* crlIssuer = api->X509_CRL_get_issuer(crl);
  const bool direct = api->X509_NAME_cmp(crlIssuer, api->X509_get_issuer_name(cert)) == 0;
  const bool indirect = idp != nullptr && idp->indirectCRL > 0;
  if (!direct && !indirect) return false;
  const PointName published = idp != nullptr ? NameOf(idp->distpoint, crlIssuer) : PointName();
  const bool named = idp != nullptr && idp->distpoint != nullptr;

  CRL_DIST_POINTSPtr points(
      static_cast<CRL_DIST_POINTS*>(api->X509_get_ext_d2i(cert, NID_crl_distribution_points, nullptr, nullptr)));
  const int count = points != nullptr ? api->stack_DIST_POINT_num(points.get()) : 0;
  for (int i = 0; i < count; ++i) {
    const DIST_POINT* point = api->stack_DIST_POINT_value(points.get(), i);
    if (point == nullptr) continue;
    // The point's CRLs come from its cRLIssuer, else from the certificate's
    // issuer.
    const bool issuerFits = point->CRLissuer != nullptr ? NamesCrlIssuer(point, crlIssuer) : direct;
    if (!issuerFits) continue;
    // A point without a name takes any CRL of its issuer.
    if (!named || point->distpoint == nullptr) return true;
    if (NamesMatch(published, NameOf(point->distpoint, RelativeBase(point, cert)))) return true;
  }
  // Without a distribution point of its own, the certificate is covered by
  // its issuer's CRLs that were not published for a named point.
  return !named && direct;
}

bool SameCrlScope(X509_CRL* first, X509_CRL* second) {
  ICryptoApi* api = Crypto();
  if (first == nullptr || second == nullptr) return false;
  int foundFirst = -1, foundSecond = -1;
  ISSUING_DIST_POINTPtr a(static_cast<ISSUING_DIST_POINT*>(
      api->X509_CRL_get_ext_d2i(first, NID_issuing_distribution_point, &foundFirst, nullptr)));
  ISSUING_DIST_POINTPtr b(static_cast<ISSUING_DIST_POINT*>(
      api->X509_CRL_get_ext_d2i(second, NID_issuing_distribution_point, &foundSecond, nullptr)));
  if ((a == nullptr && foundFirst != -1) || (b == nullptr && foundSecond != -1)) return false;
  if (a == nullptr || b == nullptr) return a == nullptr && b == nullptr;
  auto set = [](int flag) { return flag > 0; };
  if (set(a->onlyuser) != set(b->onlyuser) || set(a->onlyCA) != set(b->onlyCA) ||
      set(a->onlyattr) != set(b->onlyattr) || set(a->indirectCRL) != set(b->indirectCRL)) {
    return false;
  }
  if ((a->onlysomereasons == nullptr) != (b->onlysomereasons == nullptr)) return false;
  if (a->onlysomereasons != nullptr && api->ASN1_STRING_cmp(a->onlysomereasons, b->onlysomereasons) != 0) return false;
  return IssuingDistributionPointName(first) == IssuingDistributionPointName(second);
}

}  // namespace pki
