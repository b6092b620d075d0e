// Revocation checking with OCSP through CPKI::Verify: real `openssl ocsp`
// responders and the scriptable HTTP server (serving responses made here)
// on 127.0.0.1, responders from the certificate and from the configuration,
// and every way an answer can be refused.
#include <openssl/bn.h>
#include <openssl/ocsp.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/online_ocsp/ocsp_material.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responses.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::kDay;
using pki_test::kHour;
using pki_test::Now;
using pki_test::TestCert;

// Renders each byte as two uppercase hex digits with no separators, e.g. bytes 0x0A 0xFF give
// "0AFF", the form the expected name-hash and key-hash lines use.
std::string Hex(const ASN1_STRING* value) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (int i = 0; i < ASN1_STRING_length(value); ++i) {
    const unsigned char byte = ASN1_STRING_get0_data(value)[i];
    out += digits[byte >> 4];
    out += digits[byte & 15];
  }
  return out;
}

// The lines that describe the certificate ID of `cert` issued by `issuer`.
std::vector<std::string> CertIdLines(const TestCert& cert, const TestCert& issuer) {
  // Computes the SHA-1 CertID for the pair locally, so the expected log lines match the ID the
  // engine reports without hard-coding hashes; the unique_ptr frees it on every return path.
  std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> id(OCSP_cert_to_id(EVP_sha1(), cert.x509(), issuer.x509()),
                                                               &OCSP_CERTID_free);
  ASN1_OCTET_STRING* nameHash = nullptr;
  ASN1_OCTET_STRING* keyHash = nullptr;
  ASN1_OBJECT* algorithm = nullptr;
  ASN1_INTEGER* serial = nullptr;
  // If the ID cannot be built or read, a single "(no ID)" line is returned in place of the four
  // lines.
  if (!id || OCSP_id_get0_info(&nameHash, &algorithm, &keyHash, &serial, id.get()) != 1) return {"(no ID)"};
  // The serial goes through a BIGNUM because BN_bn2hex yields uppercase hex without leading zero
  // bytes; both the BIGNUM and the returned buffer are freed here.
  BIGNUM* number = ASN1_INTEGER_to_BN(serial, nullptr);
  char* serialHex = BN_bn2hex(number);
  const std::string serialText = serialHex;
  OPENSSL_free(serialHex);
  BN_free(number);
  return {"OCSP: Certificate response hash algorithm: sha1", "OCSP: Certificate response name hash: " + Hex(nameHash),
          "OCSP: Certificate response key hash: " + Hex(keyHash),
          "OCSP: Certificate response serial number: " + serialText};
}

// The log line expected once per request sent to `url`.
std::string Sending(const std::string& url) { return "Sending ocsp request to '" + url + "'"; }

class OcspValidationTest : public EngineTest {
 protected:
  // The material issues a whole PKI and starts responders, so it is built once per suite and
  // shared by every test through the static member; TearDownTestSuite releases it.
  static void SetUpTestSuite() { material_ = std::make_unique<OcspMaterial>(); }
  static void TearDownTestSuite() { material_.reset(); }

  // An OCSP session (CRLs off unless asked) with `responders` configured in
  // this order, enabled, and `more` configuration lines.
  void StartOcsp(const std::vector<std::string>& responders, const std::string& more = "", uint32_t useCrls = 0) {
    std::string config;
    if (!responders.empty()) {
      config = "OCSPResponders = ";
      // Every entry gets the prefix "1;", which enables it. For example, {A, B} becomes
      // "OCSPResponders = 1;A,1;B". An empty list writes no OCSPResponders line at all.
      for (size_t i = 0; i < responders.size(); ++i) config += (i > 0 ? "," : "") + std::string("1;") + responders[i];
      config += "\n";
    }
    SessionSpec recipe;
    recipe.useCrls = useCrls;
    recipe.useOcsp = 1;
    recipe.config = config + more;
    Start(recipe);
  }

  // Forwards to EngineTest::Subject so the static helpers and parameterized tests below can use
  // the short name.
  static std::string Subject(const TestCert& cert) { return EngineTest::Subject(cert); }

  const OcspMaterial& m() const { return *material_; }

  static inline std::unique_ptr<OcspMaterial> material_;
};

// Both untrusted certificates are checked through their own AIA: good through caResponder, whose
// answers ca signs, and ca through rootResponder, whose answers rootDelegate signs. The root,
// being the anchor, is skipped.
TEST_F(OcspValidationTest, GoodAnswersForEveryUntrustedCertificateValidateThePath) {
  AddAnchor(m().root);
  StartOcsp({});
  ASSERT_EQ(Verify(m().good, {m().ca}), 1u) << log_.Dump();

  const std::string caUrl = m().caResponder->Url();
  const std::string rootUrl = m().rootResponder->Url();
  // The log for good reports 2 AIA entries because its AIA holds one OCSP URL and one caIssuers
  // URL; only the OCSP URL is reported as a responder.
  std::vector<std::string> expected = {
      "Build and validate certificate path (CRLs=no, OCSP=yes)...",
      "Certificate path built",
      "Validating certificate path using OCSP",
      "OCSP: 2 untrusted certificate(s) in path",
      "OCSP: Verifying certificate at depth 0.",
      "OCSP: Get OCSP status for '" + Subject(m().good) + "'",
      "OCSP: Found AIA extension with 2 entries, checking for OCSP Responders",
      "OCSP: Found OCSP Responder: " + caUrl,
      Sending(caUrl),
      "OCSP: OCSP response status: successful",
      "OCSP: Basic Response signer subject: " + Subject(m().ca),
      "OCSP: Basic Response signer issuer: " + Subject(m().root),
      "OCSP: Certificate response status: good"};
  // The CertID lines follow the good status line, and are rebuilt from the same certificate pair
  // the request names.
  for (const std::string& line : CertIdLines(m().good, m().ca)) expected.push_back(line);
  for (const std::string& line :
       {std::string("OCSP: OCSP basic response verified and signer authorized"),
        std::string("OCSP: Verifying certificate at depth 1."), "OCSP: Get OCSP status for '" + Subject(m().ca) + "'",
        std::string("OCSP: Found AIA extension with 1 entries, checking for OCSP Responders"),
        "OCSP: Found OCSP Responder: " + rootUrl, Sending(rootUrl),
        "OCSP: Basic Response signer subject: " + Subject(m().rootDelegate),
        std::string("OCSP: Certificate response status: good")}) {
    expected.push_back(line);
  }
  for (const std::string& line : CertIdLines(m().ca, m().root)) expected.push_back(line);
  expected.push_back("OCSP: OCSP basic response verified and signer authorized");
  expected.push_back("OCSP: Number of ocsp validated certificates=2.");
  expected.push_back("Certificate path validated using OCSP");
  EXPECT_TRUE(LogsInOrder(expected));

  // The times of the answer, and no configured responder to mention.
  bool thisUpdate = false;
  // The "this update" and "next update" prefixes are 40 characters long, so a size above 41 needs
  // at least two characters of time text. The "produced at" prefix is 34 characters, so above 34
  // needs at least one.
  bool nextUpdate = false;
  bool producedAt = false;
  // rfind(prefix, 0) == 0 is a starts-with test, so only lines that begin with the prefix count.
  for (const std::string& message : log_.Messages()) {
    thisUpdate |= message.rfind("OCSP: Certificate response this update: ", 0) == 0 && message.size() > 41;
    nextUpdate |= message.rfind("OCSP: Certificate response next update: ", 0) == 0 && message.size() > 41;
    producedAt |= message.rfind("OCSP: Basic Response produced at: ", 0) == 0 && message.size() > 34;
  }
  EXPECT_TRUE(thisUpdate && nextUpdate && producedAt) << log_.Dump();
  // No responders are configured, so the log must never mention falling back to them.
  EXPECT_TRUE(LogsNone("OCSP: Using configured ocsp responders if needed"));
  EXPECT_TRUE(LogsNone("OCSP: Error"));
  // The trust anchor is never asked about.
  EXPECT_TRUE(LogsNone("OCSP: Get OCSP status for '" + Subject(m().root) + "'"));
}

// revoked names caResponder in its AIA, which answers revoked. delegatedResponder has revoked on
// its good list, yet it must never be asked. 5u is the failing result and 1u the passing one
// throughout this file.
TEST_F(OcspValidationTest, RevokedAnswerIsFinalEvenWhenAnotherResponderWouldSayGood) {
  AddAnchor(m().root);
  StartOcsp({m().delegatedResponder->Url()});
  EXPECT_EQ(Verify(m().revoked, {m().ca}), 5u);
  // The expected order shows the fallback notice before the AIA responder's request: configured
  // responders are only a fallback.
  EXPECT_TRUE(LogsInOrder({"Validating certificate path using OCSP", "OCSP: Verifying certificate at depth 0.",
                           "OCSP: Using configured ocsp responders if needed", Sending(m().caResponder->Url()),
                           "OCSP: Certificate response status: revoked",
                           "OCSP: OCSP basic response verified and signer authorized",
                           "OCSP: Number of ocsp validated certificates=0.",
                           "Failed to validate certificate path with OCSP"}));
  // The revoked answer ends the search, so no request goes to the configured responder.
  EXPECT_FALSE(log_.Has(Sending(m().delegatedResponder->Url()))) << log_.Dump();
  // The first failure ends the walk up the chain.
  EXPECT_TRUE(LogsNone("OCSP: Verifying certificate at depth 1."));
}

// With no configured responders, the unknown answer from the AIA responder leaves nothing else to
// ask, so the path fails.
TEST_F(OcspValidationTest, UnknownFromTheOnlyResponderFails) {
  AddAnchor(m().root);
  StartOcsp({});
  EXPECT_EQ(Verify(m().unknown, {m().ca}), 5u);
  EXPECT_TRUE(LogsInOrder({Sending(m().caResponder->Url()), "OCSP: Certificate response status: unknown",
                           "OCSP: Number of ocsp validated certificates=0.",
                           "Failed to validate certificate path with OCSP"}));
}

// unknown is on delegatedResponder's good list, so after the AIA responder answers unknown the
// configured one is asked and validates the path.
TEST_F(OcspValidationTest, UnknownMovesOnToTheConfiguredResponders) {
  AddAnchor(m().root);
  const std::string delegated = m().delegatedResponder->Url();
  StartOcsp({delegated});
  EXPECT_EQ(Verify(m().unknown, {m().ca}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"OCSP: Verifying certificate at depth 0.",
                           "OCSP: Found OCSP Responder: " + m().caResponder->Url(),
                           "OCSP: Using configured ocsp responders if needed", Sending(m().caResponder->Url()),
                           "OCSP: Certificate response status: unknown", Sending(delegated),
                           "OCSP: Basic Response signer subject: " + Subject(m().caDelegate),
                           "OCSP: Certificate response status: good",
                           "OCSP: OCSP basic response verified and signer authorized",
                           "OCSP: Verifying certificate at depth 1.", "Certificate path validated using OCSP"}));
}

// plain has no AIA, so only the configured delegatedResponder is asked. Its signer caDelegate is
// issued by ca with OCSPSigning, which the test expects to be authorized. The count of 2 includes
// ca, checked through its own AIA.
TEST_F(OcspValidationTest, DelegatedResponderOfTheCaIsAuthorized) {
  AddAnchor(m().root);
  StartOcsp({m().delegatedResponder->Url()});
  EXPECT_EQ(Verify(m().plain, {m().ca}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"OCSP: Get OCSP status for '" + Subject(m().plain) + "'",
                           "OCSP: Using configured ocsp responders if needed",
                           Sending(m().delegatedResponder->Url()),
                           "OCSP: Basic Response signer subject: " + Subject(m().caDelegate),
                           "OCSP: Basic Response signer issuer: " + Subject(m().ca),
                           "OCSP: Certificate response status: good",
                           "OCSP: OCSP basic response verified and signer authorized",
                           "OCSP: Number of ocsp validated certificates=2."}));
  // A certificate without AIA has only the configured responders.
  EXPECT_FALSE(log_.Has("OCSP: Found AIA extension with 0 entries, checking for OCSP Responders"));
  EXPECT_TRUE(LogsNone("OCSP: OCSP responder cert not authorized"));
}

// A configured responder certified by another trust anchor than the one the
// checked path ends in answers for none of that path's certificates.
TEST_F(OcspValidationTest, ResponderIssuedByAnotherTrustAnchorIsNoTrustedDelegate) {
  // Both roots are anchors, so foreignDelegate's chain itself verifies. The answer is still
  // refused because its signer was not issued by ca, the issuer of the checked certificate.
  AddAnchor(m().root);
  AddAnchor(m().otherRoot);
  StartOcsp({m().foreignResponder->Url()});
  EXPECT_EQ(Verify(m().plain, {m().ca}), 5u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({Sending(m().foreignResponder->Url()),
                           "OCSP: Basic Response signer subject: " + Subject(m().foreignDelegate),
                           "OCSP: Basic Response signer issuer: " + Subject(m().otherRoot),
                           "OCSP: Certificate response status: good",
                           "OCSP: OCSP responder cert not authorized, check for responder in trust store.",
                           "OCSP: Error: Failed to authorize OCSP responder",
                           "OCSP: Number of ocsp validated certificates=0.",
                           "Failed to validate certificate path with OCSP"}));
  // The trust store holds otherRoot, but not foreignDelegate itself, so it is not accepted as a
  // trusted delegate.
  EXPECT_FALSE(log_.Has("OCSP: OCSP responder cert is a trusted delegate"));
}

// Without otherRoot as an anchor, the signer's chain cannot be verified, and the test expects
// error 101 rather than the authorization failure of the previous test.
TEST_F(OcspValidationTest, ResponderFromAnUntrustedRootIsRefused) {
  AddAnchor(m().root);  // the delegate's root is no anchor here
  StartOcsp({m().foreignResponder->Url(), m().delegatedResponder->Url()});
  // The first responder gave a definite good status, so its failed verification is final and the
  // second responder is never reached.
  EXPECT_EQ(Verify(m().plain, {m().ca}), 5u);
  EXPECT_TRUE(LogsInOrder({Sending(m().foreignResponder->Url()), "OCSP: Certificate response status: good",
                           "OCSP: Error: Failed to verify OCSP basic response, error (101) certificate verify error",
                           "Failed to validate certificate path with OCSP"}));
  // The responder gave a status: the search ends there.
  EXPECT_FALSE(log_.Has(Sending(m().delegatedResponder->Url())));
}

// good is itself an anchor here, and Verify gets no chain, so the path is the leaf alone and
// trusted.
TEST_F(OcspValidationTest, LeafThatIsItselfATrustAnchorNeedsNoRequest) {
  AddAnchor(m().root);
  AddAnchor(m().good);
  StartOcsp({m().delegatedResponder->Url()});
  // Without its issuer at hand the chain ends at the leaf itself.
  EXPECT_EQ(Verify(m().good), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"  0 " + Subject(m().good) + " (trusted)", "Certificate path built",
                           "Validating certificate path using OCSP", "Certificate path validated using OCSP"}));
  // A path with no untrusted certificate passes the OCSP stage without logging a single OCSP line
  // or sending a request.
  EXPECT_TRUE(LogsNone("OCSP: "));
  EXPECT_TRUE(LogsNone("Sending ocsp request"));
}

// plain has no AIA and no responder is configured, so no request is sent and the certificate stays
// unvalidated.
TEST_F(OcspValidationTest, WithoutAnyResponderThePathFails) {
  AddAnchor(m().root);
  StartOcsp({});
  EXPECT_EQ(Verify(m().plain, {m().ca}), 5u);
  EXPECT_TRUE(LogsInOrder({"OCSP: 2 untrusted certificate(s) in path", "OCSP: Verifying certificate at depth 0.",
                           "OCSP: Get OCSP status for '" + Subject(m().plain) + "'",
                           "OCSP: Number of ocsp validated certificates=0.",
                           "Failed to validate certificate path with OCSP"}));
  EXPECT_TRUE(LogsNone("OCSP: Found AIA extension"));
  EXPECT_TRUE(LogsNone("OCSP: Using configured ocsp responders if needed"));
  EXPECT_TRUE(LogsNone("Sending ocsp request"));
}

// Built by hand because StartOcsp always writes the enabling "1;" prefix; "0;" disables the entry,
// so no fallback is logged and nothing is sent.
TEST_F(OcspValidationTest, DisabledConfiguredResponderIsNeverAsked) {
  AddAnchor(m().root);
  SessionSpec recipe;
  recipe.useOcsp = 1;
  recipe.config = "OCSPResponders = 0;" + m().delegatedResponder->Url() + "\n";
  Start(recipe);
  EXPECT_EQ(Verify(m().plain, {m().ca}), 5u);
  EXPECT_TRUE(LogsNone("OCSP: Using configured ocsp responders if needed"));
  EXPECT_TRUE(LogsNone("Sending ocsp request"));
}

// oddAia has three AIA entries: "http:/" (six characters), caResponder's Url, and a caIssuers URL.
// Only the middle one is reported as a responder and asked, exactly once.
TEST_F(OcspValidationTest, OnlyOcspEntriesOfMoreThanSixCharactersAreResponders) {
  AddAnchor(m().root);
  StartOcsp({});
  EXPECT_EQ(Verify(m().oddAia, {m().ca}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"OCSP: Verifying certificate at depth 0.",
                           "OCSP: Found AIA extension with 3 entries, checking for OCSP Responders",
                           "OCSP: Found OCSP Responder: " + m().caResponder->Url(), Sending(m().caResponder->Url()),
                           "OCSP: Verifying certificate at depth 1."}));
  EXPECT_FALSE(log_.Has("OCSP: Found OCSP Responder: http:/"));
  EXPECT_FALSE(log_.Has("OCSP: Found OCSP Responder: http://127.0.0.1:9/ca.cer"));
  EXPECT_EQ(log_.Count(Sending(m().caResponder->Url())), 1u);
}

// CRLs on: the CRL that covers the issuing CA cannot be had (the CA has no
// distribution point and no directory is configured), so revocation checking
// stays incomplete and OCSP decides.
TEST_F(OcspValidationTest, IncompleteCrlCheckingFallsBackToOcsp) {
  AddAnchor(m().root);
  // The cached CRL from ca covers the leaf at depth 0. Nothing covers ca at depth 1, so CRL
  // checking reports incomplete there, and OCSP then checks both depths.
  CacheCrl(material_->builder.IssueCrl(m().ca, CrlSpec()), "issuing-ca");
  // The third argument turns CRL checking on alongside OCSP.
  StartOcsp({m().delegatedResponder->Url()}, "", 1);
  EXPECT_EQ(Verify(m().plain, {m().ca}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"Build and validate certificate path (CRLs=yes, OCSP=yes)...",
                           "Revocation checking incomplete at depth 1: unable to get certificate CRL (3).",
                           "Validating certificate path using OCSP", "OCSP: 2 untrusted certificate(s) in path",
                           "OCSP: Verifying certificate at depth 0.", Sending(m().delegatedResponder->Url()),
                           "OCSP: OCSP basic response verified and signer authorized",
                           "OCSP: Verifying certificate at depth 1.", Sending(m().rootResponder->Url()),
                           "OCSP: OCSP basic response verified and signer authorized",
                           "OCSP: Number of ocsp validated certificates=2.", "Certificate path validated using OCSP"}));
  EXPECT_TRUE(LogsNone("Certificate path validated using CRLs"));
}

// The same with answers signed by the CAs themselves: the responders' own
// paths are not held to CRL checking either.
TEST_F(OcspValidationTest, IncompleteCrlCheckingFallsBackToCaSignedAnswers) {
  // No responders are configured, so both depths are answered through AIA: caResponder signs with
  // ca, and rootResponder signs with rootDelegate.
  AddAnchor(m().root);
  CacheCrl(material_->builder.IssueCrl(m().ca, CrlSpec()), "issuing-ca");
  StartOcsp({}, "", 1);
  EXPECT_EQ(Verify(m().good, {m().ca}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsInOrder({"Revocation checking incomplete at depth 1: unable to get certificate CRL (3).",
                           Sending(m().caResponder->Url()),
                           "OCSP: Basic Response signer subject: " + Subject(m().ca),
                           "OCSP: OCSP basic response verified and signer authorized",
                           "Certificate path validated using OCSP"}));
}

// After an OCSP stage in a CRL session, the next validation on the engine
// checks CRLs again.
TEST_F(OcspValidationTest, NextValidationStillChecksCrls) {
  AddAnchor(m().root);
  CrlSpec listsRevoked;
  // This CRL lists the serial of revoked, so the second Verify must fail on it if CRL checking is
  // still active.
  listsRevoked.revoked = {{m().revoked.SerialHex()}};
  CacheCrl(material_->builder.IssueCrl(m().ca, listsRevoked), "issuing-ca");
  StartOcsp({m().delegatedResponder->Url()}, "", 1);
  // The first run falls back to OCSP because ca's CRL is missing at depth 1.
  ASSERT_EQ(Verify(m().plain, {m().ca}), 1u) << log_.Dump();
  ASSERT_TRUE(log_.Has("Certificate path validated using OCSP"));
  // Cleared so that the checks below see only the second validation's lines.
  log_.Clear();
  EXPECT_EQ(Verify(m().revoked, {m().ca}), 5u);
  // Error 23 comes from CRL checking at depth 0, which shows that the earlier OCSP stage did not
  // leave CRL checking off.
  EXPECT_TRUE(log_.Has("Certificate validation error at depth 0: certificate revoked (23)")) << log_.Dump();
}

// CRL checking is incomplete at depth 1, so OCSP decides, and caResponder's revoked answer for the
// leaf fails the path.
TEST_F(OcspValidationTest, IncompleteCrlCheckingAndARevokedAnswerFail) {
  AddAnchor(m().root);
  // The CA's CRL does not list the certificate; only OCSP knows.
  CacheCrl(material_->builder.IssueCrl(m().ca, CrlSpec()), "issuing-ca");
  StartOcsp({}, "", 1);
  EXPECT_EQ(Verify(m().revoked, {m().ca}), 5u);
  EXPECT_TRUE(LogsInOrder({"Revocation checking incomplete at depth 1: unable to get certificate CRL (3).",
                           "Validating certificate path using OCSP", "OCSP: Certificate response status: revoked",
                           "Failed to validate certificate path with OCSP"}));
}

// The store's purpose is switched for the responder checks; the server
// certificate of the next validation must still be checked for its own.
TEST_F(OcspValidationTest, NextValidationStillChecksTheServerPurpose) {
  AddAnchor(m().root);
  StartOcsp({m().delegatedResponder->Url()});
  ASSERT_EQ(Verify(m().plain, {m().ca}), 1u) << log_.Dump();
  log_.Clear();
  // clientOnly carries only clientAuth, so path validation rejects it with error 26 before any
  // OCSP stage runs.
  EXPECT_EQ(Verify(m().clientOnly, {m().ca}), 5u);
  EXPECT_TRUE(log_.Has("Certificate validation error at depth 0: unsuitable certificate purpose (26)")) << log_.Dump();
  EXPECT_TRUE(LogsNone("Validating certificate path using OCSP"));
}

// ---------------------------------------------------------------------------
// Answers made here, served by the scriptable HTTP server, for `plain`.

class OcspAnswerTest : public OcspValidationTest {
 protected:
  // A fresh server for each test, so the answer stored by one test and the last POST it received
  // never reach another test.
  void SetUp() override { server_ = std::make_unique<HttpTestServer>(); }
  std::string ServerUrl() const { return server_->BaseUrl() + "/ocsp"; }
  // An answer about `plain` signed by the issuing CA unless said otherwise.
  void Serve(const OcspAnswerSpec& recipe = {}) { Serve(recipe, m().ca); }
  void Serve(const OcspAnswerSpec& recipe, const TestCert& signer) {
    // The answer is always about plain with ca as its issuer; only the signer and the recipe vary.
    server_->Put("ocsp-response", MakeOcspResponse(m().plain, m().ca, signer, recipe));
  }

  // The request the server received, decoded.
  std::unique_ptr<OCSP_REQUEST, decltype(&OCSP_REQUEST_free)> LastRequest() const {
    // The body is kept in a local string so the cursor stays valid while d2i parses it. If it does
    // not parse, the returned pointer is null.
    const std::string body = server_->LastPost();
    const unsigned char* cursor = reinterpret_cast<const unsigned char*>(body.data());
    return {d2i_OCSP_REQUEST(nullptr, &cursor, static_cast<long>(body.size())), &OCSP_REQUEST_free};
  }

  std::unique_ptr<HttpTestServer> server_;
};

// Checks the exact request: one single request whose CertID, compared with OCSP_id_cmp (0 when
// equal), matches a locally built SHA-1 ID for plain and ca.
TEST_F(OcspAnswerTest, RequestNamesTheCertificateBySha1IdAndCarriesNoNonceByDefault) {
  Serve();
  AddAnchor(m().root);
  StartOcsp({ServerUrl()});
  EXPECT_EQ(Verify(m().plain, {m().ca}), 1u) << log_.Dump();
  const auto request = LastRequest();
  ASSERT_TRUE(request);
  ASSERT_EQ(OCSP_request_onereq_count(request.get()), 1);
  std::unique_ptr<OCSP_CERTID, decltype(&OCSP_CERTID_free)> expected(
      OCSP_cert_to_id(EVP_sha1(), m().plain.x509(), m().ca.x509()), &OCSP_CERTID_free);
  EXPECT_EQ(OCSP_id_cmp(OCSP_onereq_get0_id(OCSP_request_onereq_get0(request.get(), 0)), expected.get()), 0);
  // OCSP_REQUEST_get_ext_by_NID returns a negative index when the extension is absent, so no nonce
  // was sent.
  EXPECT_LT(OCSP_REQUEST_get_ext_by_NID(request.get(), NID_id_pkix_OCSP_Nonce, -1), 0);
  EXPECT_TRUE(LogsNone("OCSP: Error"));
}

// With OCSPNonce = 1 the request carries a nonce. The default answer echoes none, so it is
// refused, and with only one responder configured the path fails.
TEST_F(OcspAnswerTest, NonceOnPutsANonceInTheRequestAndRefusesAnAnswerWithoutIt) {
  Serve();
  AddAnchor(m().root);
  StartOcsp({ServerUrl()}, "OCSPNonce = 1\n");
  EXPECT_EQ(Verify(m().plain, {m().ca}), 5u);
  const auto request = LastRequest();
  ASSERT_TRUE(request);
  EXPECT_GE(OCSP_REQUEST_get_ext_by_NID(request.get(), NID_id_pkix_OCSP_Nonce, -1), 0);
  EXPECT_TRUE(LogsInOrder({Sending(ServerUrl()), "OCSP: OCSP response status: successful",
                           "OCSP: Error: Nonce check failed", "OCSP: Number of ocsp validated certificates=0.",
                           "Failed to validate certificate path with OCSP"}));
  // The answer was refused before its status was read.
  EXPECT_TRUE(LogsNone("OCSP: Certificate response status:"));
}

// A responder that cannot give a usable answer: the next one is asked, and
// its good answer validates the path.
struct MoveOnCase {
  // Used in test names, so each name must be unique and a valid identifier.
  const char* name;
  // What the first responder serves, and where it is.
  enum class Kind { kBody, kAnswer, kStatus500, kUnreachable } kind;
  std::vector<unsigned char> body;  // kBody
  OcspAnswerSpec answer;            // kAnswer: about `plain` ...
  bool aboutAnotherCertificate;     // ... or about `good`
  // Extra configuration lines passed to StartOcsp.
  std::string config;
  // A line expected between the two requests; an empty string adds no expectation.
  std::string expectedLine;  // empty: none in particular
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const MoveOnCase& c, std::ostream* out) { *out << c.name; }

class OcspMoveOnTest : public OcspAnswerTest, public ::testing::WithParamInterface<MoveOnCase> {};

// The first responder fails in the way the case chooses. The second, caResponder, has plain on its
// good list, so reaching it validates the path.
TEST_P(OcspMoveOnTest, NextResponderIsAsked) {
  const MoveOnCase& c = GetParam();
  std::string first = ServerUrl();
  switch (c.kind) {
    case MoveOnCase::Kind::kBody:
      server_->Put("ocsp-response", c.body);
      break;
    case MoveOnCase::Kind::kAnswer:
      // When aboutAnotherCertificate is set, the answer is about good, so it holds no status for
      // the plain certificate that was asked about.
      server_->Put("ocsp-response", MakeOcspResponse(c.aboutAnotherCertificate ? m().good : m().plain, m().ca,
                                                     m().ca, c.answer));
      break;
    case MoveOnCase::Kind::kStatus500:
      // The server's /status/500 path; the ServerError case expects the HTTP status line in the
      // log.
      first = server_->BaseUrl() + "/status/500";
      break;
    case MoveOnCase::Kind::kUnreachable:
      first = "http://127.0.0.1:9/";  // nothing listens on the discard port
      break;
  }
  AddAnchor(m().root);
  const std::string second = m().caResponder->Url();
  StartOcsp({first, second}, c.config);
  EXPECT_EQ(Verify(m().plain, {m().ca}), 1u) << log_.Dump();
  std::vector<std::string> expected = {"OCSP: Verifying certificate at depth 0.", Sending(first)};
  if (!c.expectedLine.empty()) expected.push_back(c.expectedLine);
  expected.push_back(Sending(second));
  expected.push_back("OCSP: Certificate response status: good");
  expected.push_back("OCSP: OCSP basic response verified and signer authorized");
  expected.push_back("OCSP: Verifying certificate at depth 1.");
  EXPECT_TRUE(LogsInOrder(expected));
}

// An answer about plain with status unknown, which the engine treats as a reason to ask the next
// responder.
OcspAnswerSpec UnknownAnswer() {
  OcspAnswerSpec recipe;
  recipe.status = V_OCSP_CERTSTATUS_UNKNOWN;
  return recipe;
}

// Each case makes the first responder unusable in a different way. The lambda names each generated
// test after its case.
INSTANTIATE_TEST_SUITE_P(
    Failures, OcspMoveOnTest,
    ::testing::Values(
        MoveOnCase{"ServerError", MoveOnCase::Kind::kStatus500, {}, {}, false, "", "HTTP: Status code: 500."},
        MoveOnCase{"Unreachable", MoveOnCase::Kind::kUnreachable, {}, {}, false, "", ""},
        MoveOnCase{"TryLater",
                   MoveOnCase::Kind::kBody,
                   MakeOcspErrorResponse(OCSP_RESPONSE_STATUS_TRYLATER),
                   {},
                   false,
                   "",
                   "OCSP: OCSP response status: trylater"},
        MoveOnCase{"Unauthorized",
                   MoveOnCase::Kind::kBody,
                   MakeOcspErrorResponse(OCSP_RESPONSE_STATUS_UNAUTHORIZED),
                   {},
                   false,
                   "",
                   "OCSP: OCSP response status: unauthorized"},
        MoveOnCase{"NotAnOcspResponse",
                   MoveOnCase::Kind::kBody,
                   std::vector<unsigned char>{'n', 'o', ' ', 'O', 'C', 'S', 'P'},
                   {},
                   false,
                   "",
                   ""},
        MoveOnCase{"UnknownStatus", MoveOnCase::Kind::kAnswer, {}, UnknownAnswer(), false, "",
                   "OCSP: Certificate response status: unknown"},
        MoveOnCase{"AnswerAboutAnotherCertificate", MoveOnCase::Kind::kAnswer, {}, {}, true, "",
                   "OCSP: Error: Failed to find certificate status in response"},
        MoveOnCase{"NonceNotEchoed", MoveOnCase::Kind::kAnswer, {}, {}, false, "OCSPNonce = 1\n",
                   "OCSP: Error: Nonce check failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer with a definite status that is not to be trusted or not timely:
// the validation fails, and no further responder is asked.
struct FinalFailureCase {
  const char* name;
  // Which certificate signs the served answer. kCaWithoutCertificate signs with caDelegate but
  // leaves its certificate out of the answer.
  enum class Signer { kStray, kCaSignedNoEku, kRootSignedNoEku, kCaWithoutCertificate, kCa } signer;
  OcspAnswerSpec answer;
  std::string config;
  std::vector<std::string> expectedLines;
};

void PrintTo(const FinalFailureCase& c, std::ostream* out) { *out << c.name; }

class OcspFinalFailureTest : public OcspAnswerTest, public ::testing::WithParamInterface<FinalFailureCase> {};

// Every case gives a definite status that must then be refused. The second responder,
// delegatedResponder, would answer good, so the fact that it is never asked proves the failure is
// final.
TEST_P(OcspFinalFailureTest, ValidationFailsWithoutAskingFurther) {
  const FinalFailureCase& c = GetParam();
  OcspAnswerSpec answer = c.answer;
  const TestCert* signer = &m().ca;
  switch (c.signer) {
    case FinalFailureCase::Signer::kStray:
      signer = &m().strayDelegate;
      // otherCa goes into the answer so the stray signer's chain can be built up to root; the
      // signer is still not issued by ca.
      answer.extraCerts = {m().otherCa};
      break;
    case FinalFailureCase::Signer::kCaSignedNoEku:
      signer = &m().caSignedNoEku;
      break;
    case FinalFailureCase::Signer::kRootSignedNoEku:
      signer = &m().rootSignedNoEku;
      break;
    case FinalFailureCase::Signer::kCaWithoutCertificate:
      signer = &m().caDelegate;
      answer.includeSigner = false;
      break;
    case FinalFailureCase::Signer::kCa:
      break;
  }
  Serve(answer, *signer);
  AddAnchor(m().root);
  const std::string second = m().delegatedResponder->Url();
  StartOcsp({ServerUrl(), second}, c.config);
  EXPECT_EQ(Verify(m().plain, {m().ca}), 5u);
  std::vector<std::string> expected = {Sending(ServerUrl())};
  for (const std::string& line : c.expectedLines) expected.push_back(line);
  expected.push_back("OCSP: Number of ocsp validated certificates=0.");
  expected.push_back("Failed to validate certificate path with OCSP");
  EXPECT_TRUE(LogsInOrder(expected));
  EXPECT_FALSE(log_.Has(Sending(second))) << log_.Dump();
}

// Sets thisUpdate and nextUpdate in an answer recipe; std::nullopt leaves nextUpdate out of the
// answer.
OcspAnswerSpec Window(std::time_t thisUpdate, std::optional<std::time_t> nextUpdate) {
  OcspAnswerSpec recipe;
  recipe.thisUpdate = thisUpdate;
  recipe.nextUpdate = nextUpdate;
  return recipe;
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OcspFinalFailureTest,
    ::testing::Values(
        FinalFailureCase{"SignerNeitherCaNorDelegateNorTrusted",
                         FinalFailureCase::Signer::kStray,
                         {},
                         "",
                         {"OCSP: Certificate response status: good",
                          "OCSP: OCSP responder cert not authorized, check for responder in trust store.",
                          "OCSP: Error: Failed to authorize OCSP responder"}},
        FinalFailureCase{"SignerIssuedByTheCaWithoutOcspSigning",
                         FinalFailureCase::Signer::kCaSignedNoEku,
                         {},
                         "",
                         {"OCSP: Certificate response status: good",
                          "OCSP: Error: Failed to verify OCSP basic response, error (103) missing ocspsigning usage"}},
        // Issued by a trust anchor, but never certified for OCSP signing: a
        // server certificate must not vouch for other certificates.
        FinalFailureCase{"SignerIssuedByATrustAnchorWithoutOcspSigning",
                         FinalFailureCase::Signer::kRootSignedNoEku,
                         {},
                         "",
                         {"OCSP: Certificate response status: good",
                          "OCSP: OCSP responder cert not authorized, check for responder in trust store.",
                          "OCSP: Error: Failed to authorize OCSP responder"}},
        FinalFailureCase{"SignerCertificateNowhere",
                         FinalFailureCase::Signer::kCaWithoutCertificate,
                         {},
                         "",
                         {"OCSP: Certificate response status: good",
                          "OCSP: Error: Failed to verify OCSP basic response, error (118) signer certificate not found"}},
        FinalFailureCase{"NextUpdatePassedBeyondTheLeeway",
                         FinalFailureCase::Signer::kCa,
                         Window(Now() - 2 * kDay, Now() - kDay),
                         "",
                         {"OCSP: Certificate response status: good",
                          "OCSP: OCSP basic response verified and signer authorized",
                          "OCSP: Error: Response validity check failed"}},
        FinalFailureCase{"NextUpdatePassedWithoutLeeway",
                         FinalFailureCase::Signer::kCa,
                         Window(Now() - 2 * kHour, Now() - 600),
                         "OCSPErrSec = 0\n",
                         {"OCSP: Error: Response validity check failed"}},
        FinalFailureCase{"ThisUpdateInTheFuture",
                         FinalFailureCase::Signer::kCa,
                         Window(Now() + 2 * kHour, Now() + kDay),
                         "",
                         {"OCSP: Error: Response validity check failed"}},
        FinalFailureCase{"OlderThanTheMaximumAge",
                         FinalFailureCase::Signer::kCa,
                         Window(Now() - 2 * kHour, Now() + kDay),
                         "OCSPMaxAge = 600\n",
                         {"OCSP: Error: Response validity check failed"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers from responder certificates that only pretend a trust anchor issued
// them for OCSP signing: the root's name as issuer, OCSPSigning, no key
// identifiers, but signed by a key of the forger's own. Neither may pass as a
// trusted delegate, however OpenSSL's own check of the answer failed.
struct ForgeryCase {
  // Used in test names, so each name must be unique and a valid identifier.
  const char* name;
  enum class Forgery {
    // The forged certificate's RSA-PSS key asks for a salt longer than the
    // key can hold: checking the signature fails inside the provider, whose
    // "invalid salt length" carries the number of OCSP's "root CA not
    // trusted" (112) and comes first in the error queue.
    kKeyThatBreaksTheCheck,
    // The answer is signed by a certificate the root really issued (without
    // OCSPSigning; the forger holds its key, and the chain carries it); the
    // answer itself carries only a forged certificate of the same name.
    kSignerNamesakeInTheAnswer,
  } forgery;
  std::vector<std::string> expectedLines;
};

void PrintTo(const ForgeryCase& c, std::ostream* out) { *out << c.name; }

class OcspForgedDelegateTest : public OcspAnswerTest, public ::testing::WithParamInterface<ForgeryCase> {
 protected:
  // RSA-PSS, 1024 bits, restricted to SHA-256 with at least 21 bytes of salt
  // (a value the key's parameters then spell out: 0xA2 03 02 01 15).
  static pki_test::KeyPtr RestrictedPssKey() {
    // Generates the key through the "RSA-PSS" algorithm name with the parameters described above.
    // It returns null if any step fails, and the test asserts it is not null.
    EVP_PKEY* key = nullptr;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
        EVP_PKEY_CTX_new_from_name(nullptr, "RSA-PSS", nullptr), &EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 1024) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_keygen_md_name(ctx.get(), "SHA256", nullptr) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_keygen_saltlen(ctx.get(), 21) != 1 || EVP_PKEY_keygen(ctx.get(), &key) != 1) {
      return nullptr;
    }
    return pki_test::KeyPtr(key, &EVP_PKEY_free);
  }

  // A responder certificate for `subject` that names the root as its issuer.
  static TestCert Forged(const std::string& subject, pki_test::KeyPtr key) {
    pki_test::PkiBuilder forger;
    CertSpec fakeRoot = CertSpec::Ca("/C=US/O=Example/CN=Example Root");
    fakeRoot.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
    CertSpec recipe = CertSpec::Leaf(subject);
    recipe.keyUsage = KU_DIGITAL_SIGNATURE;
    recipe.extKeyUsage = {NID_OCSP_sign};
    recipe.keyIdentifiers = false;
    recipe.key = std::move(key);
    return forger.Issue(forger.Root(fakeRoot), recipe);
  }
};

TEST_P(OcspForgedDelegateTest, IsNotATrustedDelegate) {
  const ForgeryCase& c = GetParam();
  std::vector<TestCert> chain = {m().ca};
  std::vector<unsigned char> answer;
  // The forged certificate signs the answer about plain and, through the three-argument
  // MakeOcspResponse, is carried in it.
  if (c.forgery == ForgeryCase::Forgery::kKeyThatBreaksTheCheck) {
    const pki_test::KeyPtr key = RestrictedPssKey();
    ASSERT_TRUE(key);
    answer = MakeOcspResponse(m().plain, m().ca, Forged("/C=US/O=Example/CN=Forged OCSP", key));
    // Raise the salt length in the certificate's key (the last copy of the
    // parameters; the answer's signature algorithm holds the first) beyond
    // the 94 bytes a 1024-bit key leaves next to SHA-256.
    const std::vector<unsigned char> salt21 = {0xA2, 0x03, 0x02, 0x01, 0x15};
    // std::find_end returns the last match, which is the certificate's copy of the parameters; the
    // copy in the answer's signature algorithm comes earlier.
    const auto at = std::find_end(answer.begin(), answer.end(), salt21.begin(), salt21.end());
    ASSERT_NE(at, answer.end());
    // Replaces the final byte of the match, the one the comment above gives as 0x15, with 0x7F.
    at[4] = 0x7F;
  } else {
    OcspAnswerSpec recipe;
    // The real signer's certificate is kept out of the answer, which carries only the forged
    // namesake. The real rootSignedNoEku reaches Verify through the chain instead.
    recipe.includeSigner = false;
    recipe.extraCerts = {Forged("/C=US/O=Example/CN=server.example", nullptr)};
    answer = MakeOcspResponse(m().plain, m().ca, m().rootSignedNoEku, recipe);
    chain.push_back(m().rootSignedNoEku);
  }
  server_->Put("ocsp-response", answer);
  AddAnchor(m().root);
  StartOcsp({ServerUrl()});
  EXPECT_EQ(Verify(m().plain, chain), 5u) << log_.Dump();
  std::vector<std::string> expected = {Sending(ServerUrl()), "OCSP: Certificate response status: good"};
  for (const std::string& line : c.expectedLines) expected.push_back(line);
  expected.push_back("Failed to validate certificate path with OCSP");
  EXPECT_TRUE(LogsInOrder(expected));
  // The log must never show the forged certificate accepted as a trusted delegate.
  EXPECT_FALSE(log_.Has("OCSP: OCSP responder cert is a trusted delegate")) << log_.Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OcspForgedDelegateTest,
    ::testing::Values(
        ForgeryCase{"KeyThatBreaksTheSignatureCheck",
                    ForgeryCase::Forgery::kKeyThatBreaksTheCheck,
                    {"OCSP: Error: Failed to verify OCSP basic response, error (112) invalid salt length"}},
        ForgeryCase{"SignerNamesakeInTheAnswer",
                    ForgeryCase::Forgery::kSignerNamesakeInTheAnswer,
                    {"OCSP: OCSP responder cert not authorized, check for responder in trust store.",
                     "OCSP: Error: Failed to authorize OCSP responder"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Answers inside the accepted window, or with the window check switched off.
struct TimelyCase {
  const char* name;
  OcspAnswerSpec answer;
  std::string config;
};

void PrintTo(const TimelyCase& c, std::ostream* out) { *out << c.name; }

class OcspTimelyTest : public OcspAnswerTest, public ::testing::WithParamInterface<TimelyCase> {};

// Each case must pass with no OCSP error, including cases whose times would fail under stricter
// settings.
TEST_P(OcspTimelyTest, AnswerIsAccepted) {
  const TimelyCase& c = GetParam();
  Serve(c.answer);
  AddAnchor(m().root);
  StartOcsp({ServerUrl()}, c.config);
  EXPECT_EQ(Verify(m().plain, {m().ca}), 1u) << log_.Dump();
  EXPECT_TRUE(LogsNone("OCSP: Error"));
  EXPECT_TRUE(LogsInOrder({Sending(ServerUrl()), "OCSP: Certificate response status: good",
                           "OCSP: OCSP basic response verified and signer authorized",
                           "OCSP: Verifying certificate at depth 1.", "Certificate path validated using OCSP"}));
}

INSTANTIATE_TEST_SUITE_P(
    Windows, OcspTimelyTest,
    ::testing::Values(TimelyCase{"StaleWithNegativeLeeway", Window(Now() - 2 * kDay, Now() - kDay), "OCSPErrSec = -1\n"},
                      TimelyCase{"FutureWithNegativeLeeway", Window(Now() + 2 * kHour, Now() + kDay),
                                 "OCSPErrSec = -5\n"},
                      TimelyCase{"NextUpdateJustPassedWithinTheDefaultLeeway",
                                 Window(Now() - 2 * kHour, Now() - 600), ""},
                      TimelyCase{"OldButNoMaximumAgeByDefault", Window(Now() - 10 * kDay, Now() + kDay), ""},
                      TimelyCase{"YoungerThanTheMaximumAge", Window(Now() - 2 * kHour, Now() + kDay),
                                 "OCSPMaxAge = 86400\n"},
                      TimelyCase{"MaximumAgeUncheckedWithNegativeLeeway", Window(Now() - 2 * kHour, Now() + kDay),
                                 "OCSPErrSec = -1\nOCSPMaxAge = 600\n"},
                      TimelyCase{"NoNextUpdate", Window(Now() - kHour, std::nullopt), ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki::test
