// The PKI and the responders the OCSP validation tests share: a root with
// an issuing CA, end entities whose Authority Information Access names a
// real `openssl ocsp` responder, delegated responder certificates of every
// kind, and four responders that answer for them.
#ifndef PKI_TESTS_ONLINE_OCSP_OCSP_MATERIAL_H
#define PKI_TESTS_ONLINE_OCSP_OCSP_MATERIAL_H

#include <memory>
#include <string>
#include <vector>

#include "tests/support/ocsp_responder.h"
#include "tests/support/pki_builder.h"

namespace pki::test {

struct OcspMaterial {
  OcspMaterial();

  // A responder must know a certificate before the certificate can name
  // the responder's port in its AIA. So the responder is started with a
  // stand-in, issued by `issuer` from `recipe` (which fixes the serial number)
  // without AIA, and the real certificate is issued from the same recipe
  // afterwards: same issuer, same serial, the same answer.
  pki_test::TestCert StandIn(const pki_test::TestCert& issuer, const pki_test::CertSpec& recipe);

  pki_test::PkiBuilder builder;
  pki_test::TestCert root;        // the trust anchor
  pki_test::TestCert otherRoot;   // a second root, an anchor only where a test adds it
  pki_test::TestCert ca;          // issued by root; AIA: rootResponder
  pki_test::TestCert rootDelegate;     // root's OCSP signer (OCSPSigning, ocsp-nocheck)
  pki_test::TestCert caDelegate;       // ca's OCSP signer (OCSPSigning, ocsp-nocheck)
  pki_test::TestCert foreignDelegate;  // OCSPSigning, issued by otherRoot
  pki_test::TestCert otherCa;          // issued by root, not an anchor
  pki_test::TestCert strayDelegate;    // OCSPSigning, issued by otherCa
  pki_test::TestCert caSignedNoEku;    // issued by ca without OCSPSigning
  pki_test::TestCert rootSignedNoEku;  // issued by root without OCSPSigning (a server certificate)
  pki_test::TestCert good;        // AIA: caResponder (good), plus a caIssuers entry
  pki_test::TestCert revoked;     // AIA: caResponder (revoked)
  pki_test::TestCert unknown;     // AIA: caResponder (unknown)
  pki_test::TestCert oddAia;      // AIA: a 6-character OCSP entry, caResponder, caIssuers
  pki_test::TestCert plain;       // no AIA; good for every responder of ca
  pki_test::TestCert clientOnly;  // no AIA; clientAuth only, no serverAuth

  std::unique_ptr<OcspResponder> rootResponder;       // for root's certificates, signed by rootDelegate
  std::unique_ptr<OcspResponder> caResponder;         // for ca's, signed by ca
  std::unique_ptr<OcspResponder> delegatedResponder;  // for ca's, signed by caDelegate
  std::unique_ptr<OcspResponder> foreignResponder;    // for ca's, signed by foreignDelegate
};

}  // namespace pki::test

#endif
