/*
 * Builds the PKI that the forgery tests validate against: a root, two CAs under it, leaves of the
 * issuing CA and of the CA without keyCertSign, a CRL from each CA, and three OCSP responders, all
 * from one shared builder. Construction runs top-down. Each responder is created from copies of
 * its certificates issued without OCSP URLs, and only after that are the final certificates issued
 * naming the responder's URL. The forgeries come last: each is issued by a genuine CA and then
 * re-signed by `Resign`.
 */
#include "tests/validation_adversarial/forgery_material.h"

#include <openssl/x509v3.h>

#include <stdexcept>
#include <vector>

namespace pki::test {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::DistPoint;
using pki_test::GeneralName;
using pki_test::kDay;
using pki_test::Now;
using pki_test::TestCert;

namespace {

// The recipe is taken by value, so the caller's spec is untouched; any existing distribution
// points are replaced by a single URI point.
CertSpec WithSerialAndCrl(CertSpec recipe, const char* serial, const std::string& crlUrl) {
  recipe.serial = serial;
  DistPoint point;
  point.fullName = {GeneralName::Uri(crlUrl)};
  recipe.crlDistributionPoints = {point};
  return recipe;
}

}  // namespace

// The duplicate is owned by the shared_ptr with X509_free. It keeps the original's shared key, so
// only the signature differs. A failed duplicate or signing throws runtime_error instead of
// returning a half-made certificate.
TestCert Resign(const TestCert& cert, EVP_PKEY* key) {
  std::shared_ptr<X509> copy(X509_dup(cert.x509()), &X509_free);
  // X509_sign marks the copy as changed, so the encoding is made anew.
  if (copy == nullptr || X509_sign(copy.get(), key, EVP_sha256()) <= 0) {
    throw std::runtime_error("cannot re-sign the certificate");
  }
  return TestCert(copy, cert.sharedKey());
}

ForgeryMaterial::ForgeryMaterial() {
  // A responder must know a certificate's serial number before the
  // certificate can name the responder's port: each responder starts with
  // stand-ins issued from the same recipes without AIA (same issuer, same
  // serial, so the same answer), and the real certificates follow.
  auto standIn = [this](const TestCert& issuer, CertSpec recipe) {
    // Clearing the URLs on this by-value recipe leaves the serial and issuer as the final
    // certificate will have them.
    recipe.ocspUrls.clear();
    return builder.Issue(issuer, recipe);
  };

  root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Example Root"));
  CertSpec caSpec = WithSerialAndCrl(CertSpec::Ca("/C=US/O=Example/CN=Example Issuing CA"), "CA01", CrlUrl("root"));
  CertSpec noSignSpec =
      WithSerialAndCrl(CertSpec::Ca("/C=US/O=Example/CN=Example Signing Only CA"), "CA02", CrlUrl("root"));
  // keyCertSign is left out here, while CRL signing stays allowed.
  noSignSpec.keyUsage = KU_DIGITAL_SIGNATURE | KU_CRL_SIGN;
  rootResponder = std::make_unique<OcspResponder>(
      root, root, std::vector<TestCert>{standIn(root, caSpec), standIn(root, noSignSpec)}, std::vector<TestCert>{});
  caSpec.ocspUrls = {rootResponder->Url()};
  noSignSpec.ocspUrls = {rootResponder->Url()};
  ca = builder.Issue(root, caSpec);
  noSignCa = builder.Issue(root, noSignSpec);

  const std::string caCrlUrl = CrlUrl("ca");
  CertSpec goodSpec = WithSerialAndCrl(CertSpec::Leaf("/C=US/O=Example/CN=good.example"), "A001", caCrlUrl);
  CertSpec expiredSpec = WithSerialAndCrl(CertSpec::Leaf("/C=US/O=Example/CN=expired.example"), "A002", caCrlUrl);
  // Valid from 30 days ago until one day ago, so the leaf is already expired.
  expiredSpec.notBefore = Now() - 30 * kDay;
  expiredSpec.notAfter = Now() - kDay;
  CertSpec notYetSpec = WithSerialAndCrl(CertSpec::Leaf("/C=US/O=Example/CN=future.example"), "A003", caCrlUrl);
  notYetSpec.notBefore = Now() + kDay;
  CertSpec revokedSpec = WithSerialAndCrl(CertSpec::Leaf("/C=US/O=Example/CN=revoked.example"), "A004", caCrlUrl);
  caResponder = std::make_unique<OcspResponder>(
      ca, ca, std::vector<TestCert>{standIn(ca, goodSpec), standIn(ca, expiredSpec), standIn(ca, notYetSpec)},
      std::vector<TestCert>{standIn(ca, revokedSpec)});
  for (CertSpec* recipe : {&goodSpec, &expiredSpec, &notYetSpec, &revokedSpec}) {
    recipe->ocspUrls = {caResponder->Url()};
  }
  good = builder.Issue(ca, goodSpec);
  expired = builder.Issue(ca, expiredSpec);
  notYetValid = builder.Issue(ca, notYetSpec);
  revoked = builder.Issue(ca, revokedSpec);

  CertSpec noSignLeafSpec =
      WithSerialAndCrl(CertSpec::Leaf("/C=US/O=Example/CN=nosign.example"), "B001", CrlUrl("nosign"));
  noSignCaResponder = std::make_unique<OcspResponder>(
      noSignCa, noSignCa, std::vector<TestCert>{standIn(noSignCa, noSignLeafSpec)}, std::vector<TestCert>{});
  noSignLeafSpec.ocspUrls = {noSignCaResponder->Url()};
  noSignCaLeaf = builder.Issue(noSignCa, noSignLeafSpec);

  rootCrl = builder.IssueCrl(root, CrlSpec());
  CrlSpec caCrlSpec;
  caCrlSpec.revoked = {{revoked.SerialHex()}};
  caCrl = builder.IssueCrl(ca, caCrlSpec);
  noSignCaCrl = builder.IssueCrl(noSignCa, CrlSpec());

  // The forgeries: issued by the real CAs (so that every field is what a
  // certificate of theirs holds), then signed by the forger's key.
  const pki_test::KeyPtr forger = pki_test::FreshKey(pki_test::KeyType::kEcP256);
  // This copy is made after the responder URL was set, so it carries A001, caResponder's URL and
  // the CA's distribution point.
  CertSpec forgedSpec = goodSpec;
  forgedSpec.subject = "/C=US/O=Example/CN=forged.example";
  forgedWithKeyId = Resign(builder.Issue(ca, forgedSpec), forger.get());
  forgedSpec.keyIdentifiers = false;
  forgedWithoutKeyId = Resign(builder.Issue(ca, forgedSpec), forger.get());
  CertSpec underRootSpec =
      WithSerialAndCrl(CertSpec::Leaf("/C=US/O=Example/CN=forged-root.example"), "CA01", CrlUrl("root"));
  underRootSpec.ocspUrls = {rootResponder->Url()};
  forgedUnderRoot = Resign(builder.Issue(root, underRootSpec), forger.get());
}

}  // namespace pki::test
