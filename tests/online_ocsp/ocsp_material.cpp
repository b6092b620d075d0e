/*
 * Builds one shared PKI for the OCSP tests: two roots, an issuing CA, delegated responder
 * certificates, end entities, and four OcspResponder objects that answer for them. The order of
 * steps matters. A responder must be given the certificates it answers for when it is created, but
 * a certificate can carry a responder's Url only once that responder exists. StandIn resolves
 * this: the responder gets a copy without AIA, issued from the same recipe and serial, and the
 * certificate with AIA is issued afterwards.
 */
#include "tests/online_ocsp/ocsp_material.h"

#include <openssl/x509v3.h>

namespace pki::test {

using pki_test::CertSpec;
using pki_test::TestCert;

namespace {

// Builds a leaf recipe limited to digitalSignature and the OCSP signing extended key usage. With
// noCheck it also requests the extra extension named "noCheck".
CertSpec Responder(const char* subject, bool noCheck) {
  CertSpec recipe = CertSpec::Leaf(subject);
  recipe.keyUsage = KU_DIGITAL_SIGNATURE;
  recipe.extKeyUsage = {NID_OCSP_sign};
  if (noCheck) recipe.extraExtensions = {{"noCheck", "yes"}};
  return recipe;
}

CertSpec WithSerial(CertSpec recipe, const char* serial) {
  recipe.serial = serial;
  return recipe;
}

}  // namespace

// Clears both AIA lists on a copy, so the issued certificate names no responder while keeping the
// recipe's subject, serial and issuer.
TestCert OcspMaterial::StandIn(const TestCert& issuer, const CertSpec& recipe) {
  CertSpec copy = recipe;
  copy.ocspUrls.clear();
  copy.caIssuersUrls.clear();
  return builder.Issue(issuer, copy);
}

OcspMaterial::OcspMaterial() {
  root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Example Root"));
  otherRoot = builder.Root(CertSpec::Ca("/C=US/O=Elsewhere/CN=Elsewhere Root"));
  rootDelegate = builder.Issue(root, Responder("/C=US/O=Example/CN=Example Root OCSP", true));

  CertSpec caSpec = WithSerial(CertSpec::Ca("/C=US/O=Example/CN=Example Issuing CA"), "CA01");
  rootResponder = std::make_unique<OcspResponder>(root, rootDelegate, std::vector<TestCert>{StandIn(root, caSpec)},
                                                  std::vector<TestCert>{});
  caSpec.ocspUrls = {rootResponder->Url()};
  // Issued only after rootResponder exists, because caSpec now carries its Url; serial CA01
  // matches the copy rootResponder already holds as good.
  ca = builder.Issue(root, caSpec);

  caDelegate = builder.Issue(ca, Responder("/C=US/O=Example/CN=Example CA OCSP", true));
  foreignDelegate = builder.Issue(otherRoot, Responder("/C=US/O=Elsewhere/CN=Elsewhere OCSP", false));
  otherCa = builder.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Example Other CA"));
  strayDelegate = builder.Issue(otherCa, Responder("/C=US/O=Example/CN=Stray OCSP", false));
  CertSpec noEku = CertSpec::Leaf("/C=US/O=Example/CN=Not An OCSP Signer");
  noEku.extKeyUsage = {};
  caSignedNoEku = builder.Issue(ca, noEku);
  rootSignedNoEku = builder.Issue(root, CertSpec::Leaf("/C=US/O=Example/CN=server.example"));
  plain = builder.Issue(ca, CertSpec::Leaf("/C=US/O=Example/CN=plain.example"));
  CertSpec clientSpec = CertSpec::Leaf("/C=US/O=Example/CN=client.example");
  clientSpec.extKeyUsage = {NID_client_auth};
  clientOnly = builder.Issue(ca, clientSpec);

  CertSpec goodSpec = WithSerial(CertSpec::Leaf("/C=US/O=Example/CN=good.example"), "A001");
  CertSpec revokedSpec = WithSerial(CertSpec::Leaf("/C=US/O=Example/CN=revoked.example"), "A002");
  CertSpec unknownSpec = WithSerial(CertSpec::Leaf("/C=US/O=Example/CN=unknown.example"), "A003");
  CertSpec oddSpec = WithSerial(CertSpec::Leaf("/C=US/O=Example/CN=odd.example"), "A004");
  // Signed by ca itself. The serial of unknown (A003) is on neither list, so this responder
  // answers unknown for it.
  caResponder = std::make_unique<OcspResponder>(
      ca, ca, std::vector<TestCert>{StandIn(ca, goodSpec), StandIn(ca, oddSpec), plain},
      std::vector<TestCert>{StandIn(ca, revokedSpec)});
  const std::string caUrl = caResponder->Url();
  goodSpec.ocspUrls = {caUrl};
  goodSpec.caIssuersUrls = {"http://127.0.0.1:9/ca.cer"};
  good = builder.Issue(ca, goodSpec);
  revokedSpec.ocspUrls = {caUrl};
  revoked = builder.Issue(ca, revokedSpec);
  unknownSpec.ocspUrls = {caUrl};
  unknown = builder.Issue(ca, unknownSpec);
  // The first OCSP entry is six characters long; it serves the test that only longer entries count
  // as responders.
  oddSpec.ocspUrls = {"http:/", caUrl};
  oddSpec.caIssuersUrls = {"http://127.0.0.1:9/ca.cer"};
  oddAia = builder.Issue(ca, oddSpec);

  // Built after the real certificates exist, so it is given them directly, and every one of them
  // is on its good list, revoked included.
  delegatedResponder = std::make_unique<OcspResponder>(
      ca, caDelegate, std::vector<TestCert>{good, revoked, unknown, plain, clientOnly}, std::vector<TestCert>{});
  foreignResponder =
      std::make_unique<OcspResponder>(ca, foreignDelegate, std::vector<TestCert>{plain}, std::vector<TestCert>{});
}

}  // namespace pki::test
