#include "tests/validation_adversarial/attack_material.h"

#include <openssl/x509v3.h>

#include <stdexcept>

namespace pki::test {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::DistPoint;
using pki_test::GeneralName;
using pki_test::kDay;
using pki_test::kHour;
using pki_test::Now;
using pki_test::TestCert;
using pki_test::TestCrl;

namespace {

// Takes the spec by value and replaces any distribution points it had with exactly one point
// holding the single URI crlUrl, so each certificate is checked against one CRL location only.
CertSpec Recipe(CertSpec recipe, const char* serial, const std::string& crlUrl) {
  recipe.serial = serial;
  DistPoint point;
  point.fullName = {GeneralName::Uri(crlUrl)};
  recipe.crlDistributionPoints = {point};
  return recipe;
}

// `crl` with every entry marked as a certificate of `issuer` (the
// certificateIssuer entry extension of an indirect CRL), signed again with
// `key` and read back so that OpenSSL sees the entries as it would a CRL
// from the wire.
TestCrl WithCertificateIssuer(const TestCrl& crl, const TestCert& issuer, EVP_PKEY* key) {
  // Works on a duplicate so that the TestCrl passed in keeps its own entries and signature.
  std::shared_ptr<X509_CRL> copy(X509_CRL_dup(crl.crl()), &X509_CRL_free);
  if (copy == nullptr) throw std::runtime_error("cannot copy the CRL");
  STACK_OF(X509_REVOKED)* entries = X509_CRL_get_REVOKED(copy.get());
  // Marks each revoked entry with a critical certificateIssuer holding issuer's subject as a
  // directory name; a CRL with no entries skips the loop and is only re-signed.
  for (int i = 0; i < sk_X509_REVOKED_num(entries); ++i) {
    GENERAL_NAMES* names = GENERAL_NAMES_new();
    GENERAL_NAME* name = GENERAL_NAME_new();
    // The GENERAL_NAME takes ownership of the duplicated subject, and freeing names after the add
    // releases it, since add1 stores its own encoding.
    GENERAL_NAME_set0_value(name, GEN_DIRNAME, X509_NAME_dup(X509_get_subject_name(issuer.x509())));
    sk_GENERAL_NAME_push(names, name);
    const int added = X509_REVOKED_add1_ext_i2d(sk_X509_REVOKED_value(entries, i), NID_certificate_issuer, names, 1, 0);
    GENERAL_NAMES_free(names);
    if (added != 1) throw std::runtime_error("cannot add certificateIssuer");
  }
  // Changing the entries invalidates the old signature, so the CRL is signed again with key before
  // it is encoded.
  if (X509_CRL_sign(copy.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign the CRL");
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(copy.get(), &der);
  // d2i advances the pointer it is given, so a separate cursor is passed and der stays at the
  // start of the buffer for OPENSSL_free.
  const unsigned char* cursor = der;
  std::shared_ptr<X509_CRL> parsed(d2i_X509_CRL(nullptr, &cursor, length), &X509_CRL_free);
  OPENSSL_free(der);
  if (parsed == nullptr) throw std::runtime_error("cannot read the CRL back");
  return TestCrl(parsed);
}

}  // namespace

// base is declared before the copied members, so it is fully built before root, ca and the rest
// are copied from it here.
AttackMaterial::AttackMaterial()
    : root(base.root),
      ca(base.ca),
      good(base.good),
      revoked(base.revoked),
      forgedWithKeyId(base.forgedWithKeyId),
      caCrl(base.caCrl) {
  pki_test::PkiBuilder& builder = base.builder;
  // This one key signs every forged item below: forgedCa, the forged CRLs, forgedSigner,
  // forgedDelegate, forgerCa, the namesakes, lookAlikeCa and manyForgedCaCrls.
  const pki_test::KeyPtr forger = pki_test::FreshKey(pki_test::KeyType::kEcP256);
  // Stand-ins tell a responder the serial numbers before the certificates
  // can name it (see ForgeryMaterial).
  auto standIn = [&builder](const TestCert& issuer, CertSpec recipe) {
    // The recipe arrives by value, so clearing its OCSP URLs here leaves the caller's spec
    // untouched for the real issuance.
    recipe.ocspUrls.clear();
    return builder.Issue(issuer, recipe);
  };
  // Each responder answers for issuer's certificates, signed by signer, "good" for the serials in
  // good and "revoked" for those in revoked; the returned one-URL vector is meant for a spec's
  // ocspUrls.
  auto respond = [this](const TestCert& issuer, const TestCert& signer, std::vector<TestCert> good,
                        std::vector<TestCert> revoked) {
    responders.push_back(std::make_unique<OcspResponder>(issuer, signer, good, revoked));
    return std::vector<std::string>{responders.back()->Url()};
  };

  // Root-level CAs.
  CertSpec pathLenSpec = Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example Path Length CA", 0), "CA10", base.CrlUrl("root"));
  // A critical nameConstraints extension that permits only DNS names under allowed.example, which
  // ncLeafOk meets and ncLeafBad does not.
  CertSpec ncSpec = Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example Constrained CA"), "CA11", base.CrlUrl("root"));
  ncSpec.extraExtensions = {{"nameConstraints", "critical,permitted;DNS:allowed.example"}};
  CertSpec revokedCaSpec = Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example Revoked CA"), "CA12", base.CrlUrl("root"));
  CertSpec noCrlSignCaSpec =
      Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example CA Without cRLSign"), "CA13", base.CrlUrl("root"));
  // The key usage is replaced outright, so this CA keeps certificate signing and digital signature
  // but has no cRLSign.
  noCrlSignCaSpec.keyUsage = KU_KEY_CERT_SIGN | KU_DIGITAL_SIGNATURE;
  CertSpec clientCaSpec = Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example Client CA"), "CA14", base.CrlUrl("root"));
  clientCaSpec.extKeyUsage = {NID_client_auth};
  CertSpec expiredCaSpec = Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example Expired CA"), "CA15", base.CrlUrl("root"));
  expiredCaSpec.notBefore = Now() - 30 * kDay;
  expiredCaSpec.notAfter = Now() - kDay;
  CertSpec futureCaSpec = Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example Future CA"), "CA16", base.CrlUrl("root"));
  futureCaSpec.notBefore = Now() + kDay;
  // The root answers for its own CAs: six of them "good", and revokedCa "revoked", which agrees
  // with rootCrl further down.
  const std::vector<std::string> rootOcsp =
      respond(root, root,
              {standIn(root, pathLenSpec), standIn(root, ncSpec), standIn(root, noCrlSignCaSpec),
               standIn(root, clientCaSpec), standIn(root, expiredCaSpec), standIn(root, futureCaSpec)},
              {standIn(root, revokedCaSpec)});
  // The URL is known only now that the responder exists, so all seven specs receive it before any
  // real CA certificate is issued from them.
  for (CertSpec* recipe :
       {&pathLenSpec, &ncSpec, &revokedCaSpec, &noCrlSignCaSpec, &clientCaSpec, &expiredCaSpec, &futureCaSpec}) {
    recipe->ocspUrls = rootOcsp;
  }
  // Below the CAs whose own certificate is unfit: the run stops before any
  // responder would be asked about these leaves.
  auto leafOf = [&](const TestCert& issuer, const char* subject, const char* serial) {
    return builder.Issue(issuer, Recipe(CertSpec::Leaf(subject), serial, base.CrlUrl("unfit")));
  };
  // These three CAs are issued from specs that already carry rootOcsp.
  clientCa = builder.Issue(root, clientCaSpec);
  expiredCa = builder.Issue(root, expiredCaSpec);
  futureCa = builder.Issue(root, futureCaSpec);
  clientCaLeaf = leafOf(clientCa, "/C=US/O=Example/CN=under-client-ca.example", "B201");
  expiredCaLeaf = leafOf(expiredCa, "/C=US/O=Example/CN=under-expired-ca.example", "B202");
  futureCaLeaf = leafOf(futureCa, "/C=US/O=Example/CN=under-future-ca.example", "B203");
  forgedCa = Resign(ca, forger.get());
  pathLenCa = builder.Issue(root, pathLenSpec);
  ncCa = builder.Issue(root, ncSpec);
  revokedCa = builder.Issue(root, revokedCaSpec);
  noCrlSignCa = builder.Issue(root, noCrlSignCaSpec);
  CertSpec noCrlSignCaLeafSpec =
      Recipe(CertSpec::Leaf("/C=US/O=Example/CN=under-no-crlsign.example"), "B101", base.CrlUrl("no-crlsign"));
  noCrlSignCaLeafSpec.ocspUrls = respond(noCrlSignCa, noCrlSignCa, {}, {standIn(noCrlSignCa, noCrlSignCaLeafSpec)});
  noCrlSignCaLeaf = builder.Issue(noCrlSignCa, noCrlSignCaLeafSpec);
  // This CRL comes from a CA without cRLSign and revokes nothing, so it disagrees with the
  // responder's "revoked" answer for noCrlSignCaLeaf.
  noCrlSignCaCrl = builder.IssueCrl(noCrlSignCa, CrlSpec());

  // pathLenCa has pathLenConstraint 0, so this sub CA adds one CA level more than the constraint
  // allows for any leaf below it.
  CertSpec subCaSpec = Recipe(CertSpec::Ca("/C=US/O=Example/CN=Example Sub CA"), "C001", base.CrlUrl("pathlen"));
  CertSpec pathLenOkSpec = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=pathlen-ok.example"), "C002", base.CrlUrl("pathlen"));
  const std::vector<std::string> pathLenOcsp =
      respond(pathLenCa, pathLenCa, {standIn(pathLenCa, subCaSpec), standIn(pathLenCa, pathLenOkSpec)}, {});
  subCaSpec.ocspUrls = pathLenOcsp;
  pathLenOkSpec.ocspUrls = pathLenOcsp;
  subCa = builder.Issue(pathLenCa, subCaSpec);
  pathLenOkLeaf = builder.Issue(pathLenCa, pathLenOkSpec);
  CertSpec pathLenLeafSpec = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=too-deep.example"), "D001", base.CrlUrl("sub"));
  pathLenLeafSpec.ocspUrls = respond(subCa, subCa, {standIn(subCa, pathLenLeafSpec)}, {});
  pathLenLeaf = builder.Issue(subCa, pathLenLeafSpec);

  CertSpec ncOkSpec = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=www.allowed.example"), "E001", base.CrlUrl("nc"));
  ncOkSpec.subjectAltNames = {GeneralName::Dns("www.allowed.example")};
  CertSpec ncBadSpec = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=www.evil.example"), "E002", base.CrlUrl("nc"));
  ncBadSpec.subjectAltNames = {GeneralName::Dns("www.evil.example")};
  const std::vector<std::string> ncOcsp = respond(ncCa, ncCa, {standIn(ncCa, ncOkSpec), standIn(ncCa, ncBadSpec)}, {});
  ncOkSpec.ocspUrls = ncOcsp;
  ncBadSpec.ocspUrls = ncOcsp;
  ncLeafOk = builder.Issue(ncCa, ncOkSpec);
  ncLeafBad = builder.Issue(ncCa, ncBadSpec);

  CertSpec revokedCaLeafSpec =
      Recipe(CertSpec::Leaf("/C=US/O=Example/CN=under-revoked.example"), "F001", base.CrlUrl("revoked-ca"));
  revokedCaLeafSpec.ocspUrls = respond(revokedCa, revokedCa, {standIn(revokedCa, revokedCaLeafSpec)}, {});
  revokedCaLeaf = builder.Issue(revokedCa, revokedCaLeafSpec);

  // Each of these CAs gets an empty CRL, so a CRL lookup for them finds nothing revoked.
  pathLenCaCrl = builder.IssueCrl(pathLenCa, CrlSpec());
  subCaCrl = builder.IssueCrl(subCa, CrlSpec());
  ncCaCrl = builder.IssueCrl(ncCa, CrlSpec());
  revokedCaCrl = builder.IssueCrl(revokedCa, CrlSpec());

  // Leaves of ca and CRLs for ca.
  const std::vector<std::string> caOcsp = {base.caResponder->Url()};
  CertSpec clientSpec = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=client-only.example"), "A001", base.CrlUrl("ca"));
  clientSpec.extKeyUsage = {NID_client_auth};
  clientSpec.ocspUrls = caOcsp;
  clientOnlyLeaf = builder.Issue(ca, clientSpec);
  CrlSpec revokingGood;
  // Each inner brace is one revoked entry holding a serial in hex; here the entry is good's
  // serial.
  revokingGood.revoked = {{base.good.SerialHex()}};
  caCrlRevokingGood = builder.IssueCrl(ca, revokingGood);
  // The issuer is a copy of ca's certificate paired with the forger key, so the CRL carries ca's
  // name under a signature that ca's key did not make.
  forgedCaCrl = TestCrl(builder.IssueCrl(TestCert(std::shared_ptr<X509>(X509_dup(ca.x509()), &X509_free), forger),
                                         CrlSpec()));
  CrlSpec expiredSpec;
  // The validity window ended a day ago.
  expiredSpec.lastUpdate = Now() - 10 * kDay;
  expiredSpec.nextUpdate = Now() - kDay;
  expiredCaCrl = builder.IssueCrl(ca, expiredSpec);
  forgedRootCrl = builder.IssueCrl(TestCert(std::shared_ptr<X509>(X509_dup(root.x509()), &X509_free), forger),
                                   CrlSpec());

  CrlSpec userOnly;
  pki_test::IdpSpec userOnlyIdp;
  // The issuing distribution point restricts the CRL to end-entity certificates.
  userOnlyIdp.onlyUserCerts = true;
  userOnly.issuingDistributionPoint = userOnlyIdp;
  userOnlyRootCrl = builder.IssueCrl(root, userOnly);

  // Indirect CRL signers, their CRLs and their leaves.
  auto signerSpec = [&](const char* name, const char* serial) {
    // Signers are leaves of the root with digital signature and cRLSign, and their extended key
    // usage is cleared.
    CertSpec recipe = Recipe(CertSpec::Leaf(name), serial, base.CrlUrl("root"));
    recipe.keyUsage = KU_DIGITAL_SIGNATURE | KU_CRL_SIGN;
    recipe.extKeyUsage.clear();
    return recipe;
  };
  const char* signerName = "/C=US/O=Example/CN=Example CRL Signer";
  const char* noSignName = "/C=US/O=Example/CN=Example Signer Without cRLSign";
  const char* forgedName = "/C=US/O=Example/CN=Example Forged Signer";
  const char* revokedName = "/C=US/O=Example/CN=Example Revoked Signer";
  signer = builder.Issue(root, signerSpec(signerName, "CB01"));
  CertSpec noSignRecipe = signerSpec(noSignName, "CB02");
  // Overwrites the signer key usage, dropping cRLSign.
  noSignRecipe.keyUsage = KU_DIGITAL_SIGNATURE;
  noCrlSignSigner = builder.Issue(root, noSignRecipe);
  // Issued genuinely by the root, then re-signed with the forger key.
  forgedSigner = Resign(builder.Issue(root, signerSpec(forgedName, "CB03")), forger.get());
  revokedSigner = builder.Issue(root, signerSpec(revokedName, "CB04"));

  // A leaf of ca whose distribution point names `name` as its CRL issuer,
  // and that issuer's indirect CRL for the point (revoking A004 when asked).
  auto indirect = [&](const TestCert& by, const char* name, const char* tag, const char* serial, const char* subject,
                      TestCrl* crl, bool revokeA004) {
    // For example, tag "signer" gives the point CrlUrl("indirect-signer"), and the CRL is later
    // published under "indirect-signer.crl" at that point.
    const std::string url = base.CrlUrl(std::string("indirect-") + tag);
    CertSpec recipe = Recipe(CertSpec::Leaf(subject), serial, url);
    // The directory name in cRLIssuer must match the signer's subject, which is why the same name
    // strings are passed to both signerSpec and here.
    recipe.crlDistributionPoints[0].crlIssuer = {GeneralName::Directory(pki_test::Name(name))};
    recipe.ocspUrls = caOcsp;
    pki_test::IdpSpec idp;
    idp.fullName = {GeneralName::Uri(url)};
    idp.indirectCrl = true;
    CrlSpec crlSpec;
    crlSpec.issuingDistributionPoint = idp;
    if (revokeA004) crlSpec.revoked = {{"A004"}};
    // When crl is null, no CRL is made and the leaf relies on one written by an earlier call with
    // the same tag.
    if (crl != nullptr) *crl = WithCertificateIssuer(builder.IssueCrl(by, crlSpec), ca, by.key());
    return builder.Issue(ca, recipe);
  };
  indirectRevokedLeaf =
      indirect(signer, signerName, "signer", "A004", "/C=US/O=Example/CN=indirect-revoked.example", &indirectCrl, true);
  // This call passes nullptr, so it shares the point and indirectCrl that the call above produced,
  // where A001 is absent and A004 is revoked.
  indirectGoodLeaf = indirect(signer, signerName, "signer", "A001", "/C=US/O=Example/CN=indirect-good.example",
                              nullptr, false);
  noCrlSignLeaf = indirect(noCrlSignSigner, noSignName, "nosign", "A004", "/C=US/O=Example/CN=indirect-nosign.example",
                           &noCrlSignCrl, false);
  forgedSignerLeaf = indirect(forgedSigner, forgedName, "forged", "A004", "/C=US/O=Example/CN=indirect-forged.example",
                              &forgedSignerCrl, false);
  revokedSignerLeaf = indirect(revokedSigner, revokedName, "revoked", "A004",
                               "/C=US/O=Example/CN=indirect-revoked-signer.example", &revokedSignerCrl, false);

  // Both CAs have to be issued already, because their serials are read here.
  CrlSpec rootCrlSpec;
  rootCrlSpec.revoked = {{revokedCa.SerialHex()}, {revokedSigner.SerialHex()}};
  rootCrl = builder.IssueCrl(root, rootCrlSpec);

  // Delegated responders of ca. The delegates' distribution point has a CRL
  // of its own (scoped to it), which revokes revokedDelegate.
  const std::string delegateUrl = base.CrlUrl("delegates");
  // Delegates get only digital signature and the OCSPSigning extended key usage, with a
  // distribution point of their own.
  auto delegateSpec = [&](const char* name, const char* serial) {
    CertSpec recipe = Recipe(CertSpec::Leaf(name), serial, delegateUrl);
    recipe.keyUsage = KU_DIGITAL_SIGNATURE;
    recipe.extKeyUsage = {NID_OCSP_sign};
    return recipe;
  };
  // Valid from thirty days ago until yesterday, so the delegate has already expired.
  CertSpec expiredRecipe = delegateSpec("/C=US/O=Example/CN=Example Expired Responder", "AD01");
  expiredRecipe.notBefore = Now() - 30 * kDay;
  expiredRecipe.notAfter = Now() - kDay;
  expiredDelegate = builder.Issue(ca, expiredRecipe);
  // A server certificate of ca, which may not sign OCSP answers.
  serverSigner = builder.Issue(ca, Recipe(CertSpec::Leaf("/C=US/O=Example/CN=server-signer.example"), "AD04",
                                          base.CrlUrl("ca")));
  // A delegate issued by ca and then re-signed with the forger key.
  forgedDelegate =
      Resign(builder.Issue(ca, delegateSpec("/C=US/O=Example/CN=Example Forged Responder", "AD02")), forger.get());
  revokedDelegate = builder.Issue(ca, delegateSpec("/C=US/O=Example/CN=Example Revoked Responder", "AD03"));
  CrlSpec delegateCrlSpec;
  pki_test::IdpSpec delegateIdp;
  // Scoping the CRL to delegateUrl ties it to the delegates' point and not to ca's general one.
  delegateIdp.fullName = {GeneralName::Uri(delegateUrl)};
  delegateCrlSpec.issuingDistributionPoint = delegateIdp;
  delegateCrlSpec.revoked = {{revokedDelegate.SerialHex()}};
  delegateCrl = builder.IssueCrl(ca, delegateCrlSpec);
  auto vouchedFor = [&](const TestCert& delegate, const char* subject) {
    CertSpec recipe = Recipe(CertSpec::Leaf(subject), "A004", base.CrlUrl("ca"));
    recipe.ocspUrls = respond(ca, delegate, {standIn(ca, recipe)}, {});
    return builder.Issue(ca, recipe);
  };
  expiredDelegateLeaf = vouchedFor(expiredDelegate, "/C=US/O=Example/CN=expired-responder.example");
  forgedDelegateLeaf = vouchedFor(forgedDelegate, "/C=US/O=Example/CN=forged-responder.example");
  revokedDelegateLeaf = vouchedFor(revokedDelegate, "/C=US/O=Example/CN=revoked-responder.example");
  serverSignedLeaf = vouchedFor(serverSigner, "/C=US/O=Example/CN=server-signed-answer.example");

  // The forger's CA: ca's name and serial, the forger's key; its responder
  // signs with that key.
  CertSpec forgerCaSpec = CertSpec::Ca("/C=US/O=Example/CN=Example Issuing CA");
  // The forger key paired with serial CA01, so the self-signed certificate below copies ca's
  // identity but not its key.
  forgerCaSpec.key = forger;
  forgerCaSpec.serial = "CA01";
  forgerCa = builder.Root(forgerCaSpec);
  CertSpec forgerLeafSpec = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=forger.example"), "A001", base.CrlUrl("ca"));
  forgerLeafSpec.ocspUrls = respond(forgerCa, forgerCa, {standIn(forgerCa, forgerLeafSpec)}, {});
  forgerLeaf = builder.Issue(forgerCa, forgerLeafSpec);
  // forgerCa's own CRL revokes nothing.
  forgerCaCrl = builder.IssueCrl(forgerCa, CrlSpec());

  // Twelve CRLs of the root, each different, for the rotating point.
  const std::string rotatingUrl = base.http.BaseUrl() + "/sequence/rotating.crl";
  // Each CRL gets its own number and lastUpdate; for i = 3, crlNumber is 103 and lastUpdate is
  // Now() - kHour - 3. They are stored as rotating.crl.0 through rotating.crl.11 behind the
  // /sequence/rotating.crl URL.
  for (int i = 0; i < 12; ++i) {
    CrlSpec recipe;
    recipe.crlNumber = 100 + i;
    recipe.lastUpdate = Now() - kHour - i;
    base.http.Put("rotating.crl." + std::to_string(i), builder.IssueCrl(root, recipe).ToDer());
  }
  CertSpec rotating = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=rotating.example"), "A004", rotatingUrl);
  rotating.ocspUrls = caOcsp;
  rotatingRevokedLeaf = builder.Issue(ca, rotating);
  // The same recipe is reused, and only the serial changes, to make the second leaf.
  rotating.serial = "A001";
  rotatingGoodLeaf = builder.Issue(ca, rotating);

  // The end-entity certificate has the forger key and no key usage extension, and the CRL it signs
  // is issued under that certificate's name with the forger key.
  auto namesake = [&](const TestCert& by, const char* serial, TestCrl* crl) {
    CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=Example Issuing CA");
    recipe.key = forger;
    recipe.serial = serial;
    recipe.keyUsage.reset();
    TestCert cert = builder.Issue(by, recipe);
    *crl = builder.IssueCrl(TestCert(std::shared_ptr<X509>(X509_dup(cert.x509()), &X509_free), forger), CrlSpec());
    return cert;
  };
  namesakeByCa = namesake(ca, "A0F1", &namesakeByCaCrl);
  namesakeBySibling = namesake(pathLenCa, "C0F1", &namesakeBySiblingCrl);

  // CRLs that the HTTP server hands out at the distribution points of
  // leaves made for them, and the indirect ones at their own points.
  auto served = [&](const char* point, const TestCrl& crl, const char* serial, const char* subject) {
    // The CRL is published as point + ".crl", the file behind CrlUrl(point) that the leaf's
    // distribution point names.
    base.http.Put(std::string(point) + ".crl", crl.ToDer());
    CertSpec recipe = Recipe(CertSpec::Leaf(subject), serial, base.CrlUrl(point));
    recipe.ocspUrls = caOcsp;
    return builder.Issue(ca, recipe);
  };
  servedRevokedLeaf = served("served-genuine", caCrl, "A004", "/C=US/O=Example/CN=served-revoked.example");
  // This leaf uses the same point as the one above, and the second Put writes the same bytes.
  servedGoodLeaf = served("served-genuine", caCrl, "A001", "/C=US/O=Example/CN=served-good.example");
  servedForgedLeaf = served("served-forged", forgedCaCrl, "A004", "/C=US/O=Example/CN=served-forged.example");
  servedExpiredLeaf = served("served-expired", expiredCaCrl, "A004", "/C=US/O=Example/CN=served-expired.example");
  servedNamesakeLeaf = served("served-namesake", namesakeByCaCrl, "A004", "/C=US/O=Example/CN=served-namesake.example");
  // The indirect CRLs are published under the names that indirect() built from each tag.
  base.http.Put("indirect-signer.crl", indirectCrl.ToDer());
  base.http.Put("indirect-nosign.crl", noCrlSignCrl.ToDer());
  base.http.Put("indirect-forged.crl", forgedSignerCrl.ToDer());
  base.http.Put("indirect-revoked.crl", revokedSignerCrl.ToDer());

  CertSpec lookAlikeSpec = CertSpec::Ca("/C=US/O=Example/CN=Example Issuing CA");
  lookAlikeSpec.key = forger;
  lookAlikeSpec.serial = "CA01";
  // The issuer is a copy of the root paired with the forger key, so lookAlikeCa claims the root's
  // signature but the root never made it.
  lookAlikeCa = builder.Issue(TestCert(std::shared_ptr<X509>(X509_dup(root.x509()), &X509_free), forger),
                              lookAlikeSpec);
  // The genuine ca is served as the caIssuers download for aiaServedForgedLeaf.
  base.http.Put("ca-issuer.cer", ca.ToDer());
  CertSpec aiaSpec = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=served-forged-aia.example"), "A004",
                            base.CrlUrl("served-forged"));
  aiaSpec.ocspUrls = caOcsp;
  aiaSpec.caIssuersUrls = {base.http.BaseUrl() + "/file/ca-issuer.cer"};
  aiaServedForgedLeaf = builder.Issue(ca, aiaSpec);
  // ca's certificate paired with the forger key, used to sign the 200 CRLs numbered 1000 through
  // 1199.
  const TestCert forgerAsCa(std::shared_ptr<X509>(X509_dup(ca.x509()), &X509_free), forger);
  for (int i = 0; i < 200; ++i) {
    CrlSpec recipe;
    recipe.crlNumber = 1000 + i;
    manyForgedCaCrls.push_back(builder.IssueCrl(forgerAsCa, recipe));
  }

  // Twelve certificates in ca's name and the root's signature, each with a
  // key of its own (none of them ca's), for an issuer URL.
  for (int i = 0; i < 12; ++i) {
    // Each impostor gets a fresh key and a genuine signature from the root, so no two of the
    // twelve share a key.
    CertSpec impostor = CertSpec::Ca("/C=US/O=Example/CN=Example Issuing CA");
    impostor.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
    base.http.Put("impostor.cer." + std::to_string(i), builder.Issue(root, impostor).ToDer());
  }
  CertSpec fetching = Recipe(CertSpec::Leaf("/C=US/O=Example/CN=fetching.example"), "A001", base.CrlUrl("ca"));
  fetching.ocspUrls = caOcsp;
  // The /sequence/ prefix makes each fetch of this URL bring the next impostor certificate.
  fetching.caIssuersUrls = {base.http.BaseUrl() + "/sequence/impostor.cer"};
  endlessIssuersLeaf = builder.Issue(ca, fetching);
}

}  // namespace pki::test
