// Attacks on the trust store as a validation builds it: anchors from the own
// trust file and the system store go in in one pass, equal certificates are
// left out after the first, and the certificates that may have signed a CRL
// are found in the store by subject. Same-name anchors under other keys,
// copies with other trust settings, names encoded differently, expired
// copies and thousands of unrelated anchors must change nothing: a forgery
// still fails, a revoked certificate stays revoked and every genuine chain
// still validates.
#include <gtest/gtest.h>

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/crypto/owned.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/ms_provider.h"
#include "pki/stores/store_file.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/file_caches.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::Name;
using pki_test::RevokedSerial;
using pki_test::TestCert;
using pki_test::TestCrl;

constexpr size_t kFillers = 2000;

// A name written with every entry in one ASN.1 string type.
Name Encoded(const std::vector<std::pair<std::string, std::string>>& entries, int stringType) {
  Name name;
  for (const auto& [field, value] : entries) name.Add(field, value, false, stringType);
  return name;
}

// The certificate as a "TRUSTED CERTIFICATE" block with these trust
// settings (purposes as NIDs).
std::string TrustedPem(const TestCert& cert, const std::vector<int>& trusted, const std::vector<int>& rejected) {
  std::unique_ptr<X509, decltype(&X509_free)> copy(X509_dup(cert.x509()), X509_free);
  for (int nid : trusted) X509_add1_trust_object(copy.get(), OBJ_nid2obj(nid));
  for (int nid : rejected) X509_add1_reject_object(copy.get(), OBJ_nid2obj(nid));
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_AUX(out.get(), copy.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

std::string Pem(const std::vector<TestCert>& certs) {
  std::string pem;
  for (const TestCert& cert : certs) pem += cert.ToPem();
  return pem;
}

// `a`, then `b`, then `c`.
std::vector<TestCert> Join(const std::vector<TestCert>& a, const std::vector<TestCert>& b,
                           const std::vector<TestCert>& c = {}) {
  std::vector<TestCert> all(a);
  all.insert(all.end(), b.begin(), b.end());
  all.insert(all.end(), c.begin(), c.end());
  return all;
}

// Unrelated self-signed anchors, all under one key (building thousands of
// keys would only cost time).
const std::vector<TestCert>& Fillers() {
  static const std::vector<TestCert> fillers = [] {
    pki_test::PkiBuilder builder;
    CertSpec recipe = CertSpec::Ca("/O=Filler/CN=Filler");
    recipe.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
    std::vector<TestCert> out;
    for (size_t i = 0; i < kFillers; ++i) {
      recipe.subject = Name("/O=Filler/CN=Unrelated Anchor " + std::to_string(i));
      out.push_back(builder.Root(recipe));
    }
    return out;
  }();
  return fillers;
}

std::vector<TestCert> FirstFillers(size_t count) {
  return std::vector<TestCert>(Fillers().begin(), Fillers().begin() + static_cast<std::ptrdiff_t>(count));
}
std::vector<TestCert> LastFillers(size_t count) {
  return std::vector<TestCert>(Fillers().end() - static_cast<std::ptrdiff_t>(count), Fillers().end());
}

// The engine over an own trust file written here in one go (duplicates and
// order as given) and a system store laid out in temporary folders: the
// bundle (SSL_CERT_FILE), an empty hashed folder (SSL_CERT_DIR) and the
// system-store root with its ROOT/ folder.
class AnchorStoreAttackTest : public EngineTest {
 protected:
  void SetUp() override {
    for (const char* folder : {"ROOT", "CA", "MY"}) std::filesystem::create_directories(system_.File(folder));
    std::filesystem::create_directories(os_.File("certs"));
    pki_test::WriteFile(os_.File("bundle.pem"), std::string());
    setenv("NVX_SYSTEM_STORE", system_.path().c_str(), 1);
    setenv("SSL_CERT_FILE", os_.File("bundle.pem").c_str(), 1);
    setenv("SSL_CERT_DIR", os_.File("certs").c_str(), 1);
  }

  void TearDown() override {
    EngineTest::TearDown();
    unsetenv("NVX_SYSTEM_STORE");
    unsetenv("SSL_CERT_FILE");
    unsetenv("SSL_CERT_DIR");
  }

  std::string OwnTrustPath() {
    Prepare();
    auto* own = dynamic_cast<stores::CVProvider*>(GetStoreManager()->GetCVProvider());
    return own != nullptr ? own->TrustPath() : std::string();
  }

  // Replaces the own trust file with exactly these certificates.
  void WriteOwnTrust(const std::vector<TestCert>& certs) {
    const std::string path = OwnTrustPath();
    ASSERT_FALSE(path.empty());
    stores::StoreContents contents;
    for (const TestCert& cert : certs) contents.certificates.push_back(ShareX509(cert.x509()));
    stores::WriteStoreFile(path, contents);
  }

  // A fresh engine over the given anchors and cached material: the CRL and
  // certificate caches hold exactly `crls` and `cachedCerts`.
  void Arrange(const std::vector<TestCert>& own, const std::string& bundle, const std::string& rootFolder,
               const std::vector<TestCrl>& crls = {}, const std::vector<TestCert>& cachedCerts = {}) {
    pki_.reset();
    FileCaches::ClearMemo();
    std::filesystem::remove_all(settings_.File("cache"));
    std::filesystem::remove_all(system_.File("ROOT"));
    std::filesystem::create_directories(system_.File("ROOT"));
    WriteOwnTrust(own);
    pki_test::WriteFile(os_.File("bundle.pem"), bundle);
    if (!rootFolder.empty()) pki_test::WriteFile(system_.File("ROOT") + "/root.pem", rootFolder);
    for (size_t i = 0; i < crls.size(); ++i) CacheCrl(crls[i], "crl-" + std::to_string(i));
    for (size_t i = 0; i < cachedCerts.size(); ++i) CacheCert(cachedCerts[i], "cert-" + std::to_string(i));
  }

  bool Mentions(const std::string& part) const {
    for (const std::string& message : log_.Messages()) {
      if (message.find(part) != std::string::npos) return true;
    }
    return false;
  }

  pki_test::TempDir os_;
  pki_test::TempDir system_;
};

// Where the anchors of a case lie, in source order (the own file first,
// then the system store's bundle and ROOT/ folder), and what the case's
// validation must answer.
struct Placement {
  const char* what;
  std::vector<TestCert> own;
  std::string bundle, rootFolder;
  uint32_t expected;
};

// What a validation is asked and must answer.
struct Check {
  const char* what;
  const TestCert* leaf;
  std::vector<TestCert> extra;
  uint32_t expected;
};

// A key rollover: three anchors of one subject under three keys, beside a
// root of that subject under a key no anchor holds. Each generation signs
// its own leaves; the forged root's leaves fail however the generations are
// spread over the sources, duplicated or buried among thousands of others,
// with CRLs off and on (each generation's CRL cached, one of them revoking,
// and a forged CRL of the name with a higher number that must neither push
// out the genuine ones nor be kept). The generations' CRLs carry one number,
// or numbers that go on from one generation to the next: a later
// generation's CRL is no newer version of an earlier one's, whose
// certificates only the earlier anchor's key can speak for.
TEST_F(AnchorStoreAttackTest, SameNameAnchorsSignOnlyWithTheirOwnKeys) {
  const Name name("/O=Example/CN=Rollover Root");
  const TestCert g1 = builder_.Root(CertSpec::Ca(name));
  const TestCert g2 = builder_.Root(CertSpec::Ca(name));
  const TestCert g3 = builder_.Root(CertSpec::Ca(name));
  const TestCert forged = builder_.Root(CertSpec::Ca(name));
  const TestCert leaf1 = builder_.Issue(g1, CertSpec::Leaf("/O=Example/CN=one.rollover.example"));
  const TestCert leaf2 = builder_.Issue(g2, CertSpec::Leaf("/O=Example/CN=two.rollover.example"));
  const TestCert leaf3 = builder_.Issue(g3, CertSpec::Leaf("/O=Example/CN=three.rollover.example"));
  const TestCert revoked2 = builder_.Issue(g2, CertSpec::Leaf("/O=Example/CN=revoked.rollover.example"));
  const TestCert forgedLeaf = builder_.Issue(forged, CertSpec::Leaf("/O=Example/CN=two.rollover.example"));
  // Without key identifiers the anchors of the name are told apart by their
  // signatures alone.
  CertSpec noKeyId = CertSpec::Leaf("/O=Example/CN=three.rollover.example");
  noKeyId.keyIdentifiers = false;
  const TestCert forgedLeafNoKeyId = builder_.Issue(forged, noKeyId);
  const TestCert leaf3NoKeyId = builder_.Issue(g3, noKeyId);

  CrlSpec plain;
  const TestCrl crl1 = builder_.IssueCrl(g1, plain);
  CrlSpec revoking;
  revoking.revoked = {RevokedSerial(revoked2.SerialHex())};
  const TestCrl crl2 = builder_.IssueCrl(g2, revoking);
  const TestCrl crl3 = builder_.IssueCrl(g3, plain);
  CrlSpec newer;
  newer.crlNumber = 9;
  newer.revoked = {RevokedSerial(leaf1.SerialHex()), RevokedSerial(leaf3.SerialHex())};
  const TestCrl forgedCrl = builder_.IssueCrl(forged, newer);
  CrlSpec second = revoking;
  second.crlNumber = 2;
  CrlSpec third;
  third.crlNumber = 3;
  const TestCrl crl2Numbered = builder_.IssueCrl(g2, second);
  const TestCrl crl3Numbered = builder_.IssueCrl(g3, third);
  struct CrlSet {
    const char* what;
    bool on;
    std::vector<TestCrl> cached;
  };
  const std::vector<CrlSet> crlSets = {
      {"CRLs off", false, {}},
      {"CRLs on, one number for every generation", true, {forgedCrl, crl1, crl2, crl3}},
      {"CRLs on, numbers going on from generation to generation", true,
       {crl3Numbered, forgedCrl, crl2Numbered, crl1}},
  };

  const std::vector<TestCert>& fillers = Fillers();
  // A leaf that names no key of its issuer gets, of the anchors of its
  // issuer's name, the first one the store holds (OpenSSL picks by name and
  // key type, and checks the signature afterwards): the third generation's
  // leaf without key identifiers validates only where the third generation
  // comes first of its name in source order, as a store filled one anchor at
  // a time has it: that is each placement's expected answer.
  const std::vector<Placement> cases = {
      {"own file: the generations in the middle of 2,000 others",
       Join(FirstFillers(kFillers / 2), {g1, g2, g3}, LastFillers(kFillers / 2)), "", "", 5},
      {"own file: the generations first, the oldest twice", Join({g1, g1, g2, g3}, fillers), "", "", 5},
      {"own file: the generations last, newest first", Join(fillers, {g3, g2, g1}), "", "", 1},
      {"one generation per source, the others in the bundle", {g1}, Pem(Join(fillers, {g2})), Pem({g3}), 5},
      {"every generation in every source, the newest first", {g3, g1, g2}, Pem(Join({g2}, fillers, {g1, g3})),
       Pem({g2, g1, g3}), 1},
      {"bundle only, the generations among 2,000 others",
       {}, Pem(Join(FirstFillers(700), {g2, g3, g1}, LastFillers(kFillers - 700))), "", 5},
  };
  const std::vector<Check> checks = {
      {"first generation's leaf", &leaf1, {}, 1},
      {"second generation's leaf", &leaf2, {}, 1},
      {"third generation's leaf", &leaf3, {}, 1},
      {"forged root's leaf", &forgedLeaf, {}, 5},
      {"forged root's leaf without key identifiers", &forgedLeafNoKeyId, {}, 5},
      {"forged root's leaf sent with the forged root", &forgedLeaf, {forged}, 5},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.what);
    for (const CrlSet& set : crlSets) {
      SCOPED_TRACE(set.what);
      const bool crls = set.on;
      Arrange(c.own, c.bundle, c.rootFolder, set.cached);
      SessionSpec recipe;
      recipe.useCrls = crls ? 1 : 0;
      log_.Clear();
      Start(recipe);
      for (const Check& check : checks) {
        SCOPED_TRACE(check.what);
        EXPECT_EQ(Verify(*check.leaf, check.extra), check.expected) << log_.Dump();
      }
      EXPECT_EQ(Verify(leaf3NoKeyId), c.expected) << log_.Dump();
      // A leaf its genuine issuer revoked.
      EXPECT_EQ(Verify(revoked2), crls ? 5u : 1u) << log_.Dump();
      if (crls) {
        EXPECT_TRUE(Mentions("Discarding cached crl issued by")) << log_.Dump();
        EXPECT_FALSE(Mentions("superseded")) << log_.Dump();
      }
    }
  }
}

// A validation of `leaf` by OpenSSL over a store filled one certificate at a
// time with `anchors`, under the engine's purpose and flags: the answer the
// engine's store must give.
bool OneByOneAccepts(const std::vector<X509*>& anchors, const TestCert& leaf) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  for (X509* anchor : anchors) X509_STORE_add_cert(store.get(), anchor);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.x509(), nullptr) != 1) return false;
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  const bool accepted = X509_verify_cert(ctx.get()) == 1;
  ERR_clear_error();
  return accepted;
}

// The same root twice with other trust settings: the system store's copy
// that rejects server authentication (or trusts e-mail protection only) and
// a plain copy, in different sources and orders. The answer is the one a
// store filled one certificate at a time in the order of the sources (own
// file first, then the system store's anchors) gives.
TEST_F(AnchorStoreAttackTest, EqualAnchorsKeepTheTrustSettingsOfTheFirst) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Settings Root"));
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=settings.example"));
  const std::string plain = root.ToPem();
  const std::string serverRejected = TrustedPem(root, {}, {NID_server_auth});
  const std::string emailOnly = TrustedPem(root, {NID_email_protect}, {});
  const std::string clientRejected = TrustedPem(root, {}, {NID_client_auth});
  const std::string fillers = Pem(FirstFillers(500));
  const std::vector<Placement> cases = {
      {"rejected in the bundle only", {}, serverRejected, "", 5},
      {"rejected in the bundle, plain in ROOT/", {}, fillers + serverRejected, plain, 5},
      {"plain in the bundle, rejected in ROOT/", {}, plain + fillers, serverRejected, 5},
      {"e-mail only in ROOT/, plain in the bundle", {}, plain, emailOnly, 5},
      {"rejected for client authentication only, beside a plain copy", {}, clientRejected, plain, 1},
      {"plain in the own file, rejected in the bundle", {root}, serverRejected + fillers, "", 1},
      {"plain twice in the own file among others, rejected in ROOT/", Join({root}, FirstFillers(300), {root}), "",
       serverRejected, 1},
      {"plain in the own file, e-mail only in the bundle and ROOT/", {root}, emailOnly, emailOnly, 1},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.what);
    Arrange(c.own, c.bundle, c.rootFolder);
    log_.Clear();
    Start();
    const uint32_t result = Verify(leaf);
    EXPECT_EQ(result, c.expected) << log_.Dump();
    // The same anchors, as the sources hand them out, added one by one.
    std::vector<X509Ptr> held;
    for (const TestCert& cert : c.own) {
      const pki_test::Der der = cert.ToDer();
      const unsigned char* cursor = der.data();
      held.emplace_back(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    }
    auto* system = dynamic_cast<stores::MSProvider*>(GetStoreManager()->GetMSProvider());
    ASSERT_NE(system, nullptr);
    system->ShareTrustAnchors(held);
    std::vector<X509*> anchors;
    for (const X509Ptr& cert : held) anchors.push_back(cert.get());
    EXPECT_EQ(OneByOneAccepts(anchors, leaf), result == 1);
    pki_.reset();
  }
}

// CRLs of an anchored root, judged by the root found in the store by
// subject: the CRL (and the CA the root issued) name the root in other
// string types, case and spacing than the root's subject, the root lies
// among thousands of anchors, and a forged CRL of the root's name (a higher
// number, signed by a same-name key no anchor holds, the forger's
// certificate cached or sent) tries to take the genuine one's place, to
// un-revoke a revoked intermediate or to revoke a genuine one.
TEST_F(AnchorStoreAttackTest, ForgedCrlsOfAnAnchorsNameChangeNothing) {
  const Name printable = Encoded({{"O", "Example"}, {"CN", "Signer Root"}}, V_ASN1_PRINTABLESTRING);
  const Name utf8Other = Encoded({{"O", " EXAMPLE"}, {"CN", "signer   ROOT "}}, MBSTRING_UTF8);
  const TestCert root = builder_.Root(CertSpec::Ca(printable));
  const TestCert forgedRoot = builder_.Root(CertSpec::Ca(printable));
  // The issuing CA names the root in the other encoding as well: the root
  // is found in the store by the canonical form of its name.
  CertSpec caSpec = CertSpec::Ca("/O=Example/CN=Signer Issuing CA");
  caSpec.issuerName = utf8Other;
  const TestCert ca = builder_.Issue(root, caSpec);
  const TestCert revokedCa = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Signer Revoked CA"));
  const TestCert leaf = builder_.Issue(ca, CertSpec::Leaf("/O=Example/CN=signer.example"));
  const TestCert leafOfRevoked = builder_.Issue(revokedCa, CertSpec::Leaf("/O=Example/CN=revoked.signer.example"));
  const TestCrl caCrl = builder_.IssueCrl(ca, CrlSpec());
  const TestCrl revokedCaCrl = builder_.IssueCrl(revokedCa, CrlSpec());

  CrlSpec rootSpec;
  rootSpec.revoked = {RevokedSerial(revokedCa.SerialHex())};
  rootSpec.issuerName = utf8Other;
  const TestCrl rootCrl = builder_.IssueCrl(root, rootSpec);
  CrlSpec samePrintable = rootSpec;
  samePrintable.issuerName = printable;
  const TestCrl rootCrlPrintable = builder_.IssueCrl(root, samePrintable);
  // Forged: nothing revoked, or the genuine CA revoked; a higher number.
  CrlSpec unrevoke;
  unrevoke.crlNumber = 50;
  unrevoke.issuerName = utf8Other;
  const TestCrl forgedEmpty = builder_.IssueCrl(forgedRoot, unrevoke);
  CrlSpec revokeGenuine = unrevoke;
  revokeGenuine.revoked = {RevokedSerial(ca.SerialHex())};
  revokeGenuine.issuerName = printable;
  const TestCrl forgedRevoking = builder_.IssueCrl(forgedRoot, revokeGenuine);

  struct Case {
    const char* what;
    std::vector<TestCert> own;
    std::string bundle;
    std::vector<TestCrl> crls;
    std::vector<TestCert> cachedCerts;
    std::vector<TestCert> sentWithLeaf;
    bool forgeryPresent;
  };
  const std::vector<Case> cases = {
      {"genuine CRLs, the root's CRL under a differently encoded name", {root}, "", {rootCrl, caCrl, revokedCaCrl},
       {}, {}, false},
      {"genuine CRLs under the root's own encoding, the root last of 2,000", Join(Fillers(), {root}), "",
       {rootCrlPrintable, caCrl, revokedCaCrl}, {}, {}, false},
      {"forged CRL that revokes nothing, with a higher number", {root}, "",
       {forgedEmpty, rootCrl, caCrl, revokedCaCrl}, {}, {}, true},
      {"forged CRL that revokes the genuine CA, the root first of 2,000", Join({root}, Fillers()), "",
       {rootCrl, forgedRevoking, caCrl, revokedCaCrl}, {}, {}, true},
      {"both forged CRLs, the forger's root cached", {root}, "",
       {forgedEmpty, forgedRevoking, rootCrl, caCrl, revokedCaCrl}, {forgedRoot}, {}, true},
      {"both forged CRLs, the forger's root sent by the server", {}, Pem(Join(FirstFillers(900), {root})),
       {forgedRevoking, rootCrl, forgedEmpty, caCrl, revokedCaCrl}, {}, {forgedRoot}, true},
      {"forged CRL, the root in the own file twice and in the bundle", {root, root}, Pem(Join(Fillers(), {root})),
       {forgedEmpty, forgedRevoking, rootCrlPrintable, caCrl, revokedCaCrl}, {}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arrange(c.own, c.bundle, "", c.crls, c.cachedCerts);
    SessionSpec recipe;
    recipe.useCrls = 1;
    log_.Clear();
    Start(recipe);
    EXPECT_EQ(Verify(leaf, Join({ca}, c.sentWithLeaf)), 1u) << log_.Dump();
    EXPECT_EQ(Verify(leafOfRevoked, Join({revokedCa}, c.sentWithLeaf)), 5u) << log_.Dump();
    EXPECT_TRUE(Mentions("certificate revoked (23)")) << log_.Dump();
    EXPECT_EQ(Mentions("Discarding cached crl issued by"), c.forgeryPresent) << log_.Dump();
    EXPECT_FALSE(Mentions("superseded")) << log_.Dump();
    // A second validation, from what the first one kept, answers the same.
    EXPECT_EQ(Verify(leaf, Join({ca}, c.sentWithLeaf)), 1u) << log_.Dump();
    EXPECT_EQ(Verify(leafOfRevoked, Join({revokedCa}, c.sentWithLeaf)), 5u) << log_.Dump();
  }
}

// The other side of CRLs of one name under different keys: a CA whose key
// was renewed under the same anchored root. Its new key's CRL, numbered
// higher, is the newer CRL of the same issuer (a signer on a path to the
// same anchor) and still replaces the old key's CRL, so that what the new
// CRL revokes stays revoked.
TEST_F(AnchorStoreAttackTest, ARenewedCaKeysNewerCrlStillReplacesTheOlder) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Renewal Root"));
  const TestCert oldCa = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Renewed CA"));
  const TestCert newCa = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Renewed CA"));
  const TestCert leaf = builder_.Issue(oldCa, CertSpec::Leaf("/O=Example/CN=renewed.example"));
  CrlSpec first;
  const TestCrl oldCrl = builder_.IssueCrl(oldCa, first);
  CrlSpec second;
  second.crlNumber = 2;
  second.revoked = {RevokedSerial(leaf.SerialHex())};
  const TestCrl newCrl = builder_.IssueCrl(newCa, second);
  const TestCrl rootCrl = builder_.IssueCrl(root, CrlSpec());
  struct Case {
    const char* what;
    std::vector<TestCert> cachedCerts;
    std::vector<TestCert> sent;
  };
  const std::vector<Case> cases = {
      {"the new CA certificate cached, the old one sent", {newCa}, {oldCa}},
      {"both CA certificates cached, the leaf sent alone", {oldCa, newCa}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Arrange(Join({root}, FirstFillers(300)), "", "", {oldCrl, newCrl, rootCrl}, c.cachedCerts);
    SessionSpec recipe;
    recipe.useCrls = 1;
    log_.Clear();
    Start(recipe);
    EXPECT_EQ(Verify(leaf, c.sent), 5u) << log_.Dump();
    EXPECT_TRUE(Mentions("superseded by crl number 2")) << log_.Dump();
  }
}

// Expired and not yet valid copies of a root (the same subject and key)
// among thousands of anchors, duplicated, in either source: only a copy
// valid now makes the chain valid, wherever it lies.
TEST_F(AnchorStoreAttackTest, OnlyAnAnchorValidNowCounts) {
  CertSpec current = CertSpec::Ca("/O=Example/CN=Lifetime Root");
  current.key = pki_test::FreshKey(pki_test::KeyType::kEcP256);
  CertSpec expiredSpec = current;
  expiredSpec.notBefore = pki_test::Now() - 400 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kHour;
  CertSpec futureSpec = current;
  futureSpec.notBefore = pki_test::Now() + pki_test::kDay;
  futureSpec.notAfter = pki_test::Now() + 400 * pki_test::kDay;
  const TestCert root = builder_.Root(current);
  const TestCert expired = builder_.Root(expiredSpec);
  const TestCert future = builder_.Root(futureSpec);
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=lifetime.example"));
  const std::vector<TestCert>& fillers = Fillers();
  const std::vector<Placement> cases = {
      {"only the expired copy, twice, among 2,000", Join({expired}, fillers, {expired}), "", "", 5},
      {"only the not yet valid copy, among 2,000", Join(fillers, {future}), "", "", 5},
      {"expired and not yet valid copies in both sources", {expired, future}, Pem({future, expired}),
       Pem({expired}), 5},
      {"expired copies first, the valid one last of 2,000", Join({expired, expired, future}, fillers, {root}), "",
       "", 1},
      {"the valid one first, expired copies after", Join({root, expired}, fillers, {expired}), "", "", 1},
      {"the valid one twice, first and last", Join({root}, fillers, {root}), "", "", 1},
      {"expired in the own file, the valid one in the bundle", {expired, expired}, Pem(Join(fillers, {root})), "",
       1},
      {"the valid one in ROOT/, expired and future copies everywhere else", {expired, future},
       Pem({future, expired}), Pem({root}), 1},
      {"the valid one in the own file, expired and future in the bundle", {root}, Pem({expired, future, expired}),
       "", 1},
  };
  for (const Placement& c : cases) {
    SCOPED_TRACE(c.what);
    Arrange(c.own, c.bundle, c.rootFolder);
    log_.Clear();
    Start();
    EXPECT_EQ(Verify(leaf), c.expected) << log_.Dump();
    EXPECT_EQ(Verify(leaf, {expired}), c.expected) << log_.Dump();
  }
}

}  // namespace
}  // namespace pki::test
