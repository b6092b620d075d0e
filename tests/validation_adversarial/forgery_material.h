// The PKI that the forgery tables run against: a root, an issuing CA, a
// second CA of the root without keyCertSign, genuine end entities of every
// standing (valid, expired, not yet valid, revoked), and forgeries that
// borrow the CAs' names, key identifiers and serial numbers but carry the
// signature of a key that is not theirs.
//
// Every certificate names a CRL distribution point on the HTTP server, which
// never holds a file there: every distribution point answers 404, and a CRL
// a test wants available goes into the CRL cache instead. Every certificate
// names the OCSP responder of its (claimed) issuer in its AIA; the three
// responders are real `openssl ocsp` processes signing with the CA itself.
#ifndef PKI_TESTS_VALIDATION_ADVERSARIAL_FORGERY_MATERIAL_H
#define PKI_TESTS_VALIDATION_ADVERSARIAL_FORGERY_MATERIAL_H

#include <memory>
#include <string>

#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responder.h"
#include "tests/support/pki_builder.h"

namespace pki::test {

struct ForgeryMaterial {
  ForgeryMaterial();

  pki_test::PkiBuilder builder;
  HttpTestServer http;

  pki_test::TestCert root;        // self-signed; its responder answers for ca and noSignCa
  pki_test::TestCert ca;          // issued by root, serial CA01
  pki_test::TestCert noSignCa;    // issued by root, serial CA02; key usage without keyCertSign
  pki_test::TestCrl rootCrl;      // by root; revokes nothing
  pki_test::TestCrl caCrl;        // by ca; revokes `revoked`
  pki_test::TestCrl noSignCaCrl;  // by noSignCa; revokes nothing

  pki_test::TestCert good;          // by ca, serial A001
  pki_test::TestCert expired;       // by ca, serial A002, expired yesterday
  pki_test::TestCert notYetValid;   // by ca, serial A003, valid from tomorrow
  pki_test::TestCert revoked;       // by ca, serial A004, revoked in caCrl and by the responder
  pki_test::TestCert noSignCaLeaf;  // by noSignCa, serial B001

  // Issuer name, authorityKeyIdentifier, serial (A001), AIA and distribution
  // point of a certificate of ca, signed by another key.
  pki_test::TestCert forgedWithKeyId;
  // The same without authorityKeyIdentifier.
  pki_test::TestCert forgedWithoutKeyId;
  // Claims root as its issuer (root's key identifier, root's responder and
  // distribution point) with ca's serial CA01, for which root's responder
  // answers good; signed by another key.
  pki_test::TestCert forgedUnderRoot;

  std::unique_ptr<OcspResponder> rootResponder;      // good: ca, noSignCa
  std::unique_ptr<OcspResponder> caResponder;        // good: good, expired, notYetValid; revoked: revoked
  std::unique_ptr<OcspResponder> noSignCaResponder;  // good: noSignCaLeaf

  // The distribution point URL of the certificates a CA issues.
  std::string CrlUrl(const std::string& issuer) const { return http.BaseUrl() + "/file/" + issuer + ".crl"; }
};

// `cert` re-signed with `key`: every field as it was, the signature not its
// issuer's.
pki_test::TestCert Resign(const pki_test::TestCert& cert, EVP_PKEY* key);

}  // namespace pki::test

#endif
