// Attacks on the issuer, OCSP and download checks:
// - issuers that carry the genuine CA's name, key identifier and public key,
//   certified by a root nobody trusts: their key verifies the leaf, so they
//   pass the download check, yet no path from them reaches a trust anchor.
//   Served, such a certificate must never reach the certificate cache;
//   planted there, it must not hide the genuine CA;
// - OCSP answers of a root's delegate reached through URLs that spell the
//   configured responder differently;
// - a directory that drips entries to hold a validation past its budget.
#include <gtest/gtest.h>

#include <openssl/x509v3.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/support/child_process.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responses.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

struct Mode {
  uint32_t useCrls;
  uint32_t useOcsp;
};

std::string Describe(const Mode& mode) {
  return std::string("CRLs=") + (mode.useCrls ? "on" : "off") + " OCSP=" + (mode.useOcsp ? "on" : "off");
}

class CrossCertifiedKeyAttackTest : public EngineTest {
 protected:
  void SetUp() override {
    const std::string subject = "/O=Example/CN=Round Issuing CA";
    root_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Round Root"));
    CertSpec issuerSpec = CertSpec::Ca(subject);
    issuerSpec.crlDistributionPoints = {Point("root.crl")};
    issuerSpec.ocspUrls = {issuerOcsp_.BaseUrl() + "/ocsp"};
    issuer_ = builder_.Issue(root_, issuerSpec);
    CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=round.example");
    leafSpec.caIssuersUrls = {http_.BaseUrl() + "/file/issuer.cer"};
    leafSpec.crlDistributionPoints = {Point("issuer.crl")};
    leafSpec.ocspUrls = {leafOcsp_.BaseUrl() + "/ocsp"};
    leaf_ = builder_.Issue(issuer_, leafSpec);

    // The genuine CA's public key (and so its key identifier) under its
    // name, certified by a root of the genuine root's name and by one of
    // another name; neither root is trusted.
    CertSpec sameKey = CertSpec::Ca(subject);
    sameKey.key = issuer_.sharedKey();
    sameKeyRootName_ = builder_.Issue(builder_.Root(CertSpec::Ca("/O=Example/CN=Round Root")), sameKey);
    sameKeyOtherRoot_ = builder_.Issue(builder_.Root(CertSpec::Ca("/O=Elsewhere/CN=Elsewhere Root")), sameKey);

    http_.Put("root.crl", builder_.IssueCrl(root_, {}).ToDer());
    http_.Put("issuer.crl", builder_.IssueCrl(issuer_, {}).ToDer());
    leafOcsp_.Put("ocsp-response", MakeOcspResponse(leaf_, issuer_, issuer_));
    issuerOcsp_.Put("ocsp-response", MakeOcspResponse(issuer_, root_, root_));
  }

  pki_test::DistPoint Point(const std::string& file) {
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(http_.BaseUrl() + "/file/" + file)};
    return point;
  }

  static SessionSpec Recipe(const Mode& mode) {
    SessionSpec recipe;
    recipe.useCrls = mode.useCrls;
    recipe.useOcsp = mode.useOcsp;
    return recipe;
  }

  void Fresh(const Mode& mode, const TestCert& served) {
    pki_.reset();
    std::filesystem::remove_all(settings_.File("cache"));
    FileCaches::ClearMemo();
    Serve(served);
    AddAnchor(root_);
    Start(Recipe(mode));
    log_.Clear();
  }

  void Serve(const TestCert& served) { http_.Put("issuer.cer", served.ToDer()); }

  std::vector<std::string> CachedFiles() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(settings_.File("cache/certs"), error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  HttpTestServer http_;
  HttpTestServer leafOcsp_;
  HttpTestServer issuerOcsp_;
  TestCert root_, issuer_, leaf_, sameKeyRootName_, sameKeyOtherRoot_;
};

// The served certificate verifies the leaf but leads to no anchor: the
// validation fails, nothing is cached, and once the genuine CA is served the
// next validation of this engine and one of another engine pass.
TEST_F(CrossCertifiedKeyAttackTest, SameKeyUnderAnUntrustedRootIsNeverCached) {
  struct Case {
    const char* what;
    const TestCert* served;
  };
  const std::vector<Case> cases = {
      {"certified by a root of the trusted root's name", &sameKeyRootName_},
      {"certified by a root of another name", &sameKeyOtherRoot_},
  };
  for (uint32_t crls : {0u, 1u}) {
    for (uint32_t ocsp : {0u, 1u}) {
      const Mode mode{crls, ocsp};
      for (const Case& c : cases) {
        SCOPED_TRACE(Describe(mode) + ": " + c.what);
        Fresh(mode, *c.served);
        EXPECT_EQ(Verify(leaf_), 5u) << log_.Dump();
        EXPECT_TRUE(CachedFiles().empty()) << log_.Dump();

        Serve(issuer_);
        log_.Clear();
        EXPECT_EQ(Verify(leaf_), 1u) << log_.Dump();
        EXPECT_EQ(CachedFiles().size(), 1u);
        LogCapture otherLog;
        std::unique_ptr<CPKI> other = StartAnother(otherLog, Recipe(mode));
        EXPECT_EQ(Verify(*other, leaf_), 1u) << otherLog.Dump();
      }
    }
  }
}

// The same certificate already in the cache folder (planted there, or kept
// by an older version): the genuine CA sent with the leaf or served through
// the caIssuers URL still makes the leaf valid.
TEST_F(CrossCertifiedKeyAttackTest, PlantedSameKeyCertificateNeverHidesTheGenuineIssuer) {
  for (uint32_t crls : {0u, 1u}) {
    for (const TestCert* planted : {&sameKeyRootName_, &sameKeyOtherRoot_}) {
      SCOPED_TRACE(std::string(crls ? "CRLs on" : "CRLs off") +
                   (planted == &sameKeyRootName_ ? ", root of the trusted root's name" : ", root of another name"));
      const Mode mode{crls, 0};
      Fresh(mode, issuer_);
      CacheCert(*planted, "planted");
      FileCaches::ClearMemo();
      EXPECT_EQ(Verify(leaf_, {issuer_}), 1u) << "sent with the leaf\n" << log_.Dump();
      log_.Clear();
      EXPECT_EQ(Verify(leaf_), 1u) << "served\n" << log_.Dump();
    }
  }
}

// An OCSP answer signed by a delegate of the path's root (certified for
// OCSP signing, not by the leaf's CA) counts only when it came from the
// configured responder URL itself. URLs in the leaf that merely spell the
// configured one differently reach the same server, but were chosen by
// whoever issued the leaf: their answers need the CA's authority.
class ConfiguredResponderUrlTest : public EngineTest {
 protected:
  void SetUp() override {
    root_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Url Root"));
    CertSpec caSpec = CertSpec::Ca("/O=Example/CN=Url Issuing CA");
    caSpec.ocspUrls = {caOcsp_.BaseUrl() + "/ocsp"};
    ca_ = builder_.Issue(root_, caSpec);
    CertSpec delegateSpec = CertSpec::Leaf("/O=Example/CN=Url Root OCSP");
    delegateSpec.keyUsage = KU_DIGITAL_SIGNATURE;
    delegateSpec.extKeyUsage = {NID_OCSP_sign};
    rootDelegate_ = builder_.Issue(root_, delegateSpec);
    caOcsp_.Put("ocsp-response", MakeOcspResponse(ca_, root_, root_));
  }

  TestCert LeafNaming(const std::string& url) {
    CertSpec spec = CertSpec::Leaf("/O=Example/CN=url.example");
    if (!url.empty()) spec.ocspUrls = {url};
    return builder_.Issue(ca_, spec);
  }

  HttpTestServer responder_;
  HttpTestServer caOcsp_;
  TestCert root_, ca_, rootDelegate_;
};

TEST_F(ConfiguredResponderUrlTest, OnlyTheConfiguredUrlItselfMakesTheRootsDelegateCount) {
  const std::string configured = responder_.BaseUrl() + "/ocsp";
  const std::string hostPart = configured.substr(configured.find("://") + 3);
  struct Case {
    std::string what;
    std::string aiaUrl;  // empty: the leaf names no responder
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"leaf without AIA, configured responder", "", 1},
      {"AIA naming the configured URL exactly", configured, 1},
      {"AIA with a trailing slash", configured + "/", 5},
      {"AIA with a query", configured + "?x=1", 5},
      {"AIA with an empty query", configured + "?", 5},
      {"AIA with a fragment", configured + "#f", 5},
      // Not fetched at all: the configured URL gives the answer.
      {"AIA with the scheme in capitals", "HTTP://" + hostPart, 1},
      {"AIA with a doubled slash", responder_.BaseUrl() + "//ocsp", 5},
      {"AIA with a dot segment", responder_.BaseUrl() + "/x/../ocsp", 5},
  };
  AddAnchor(root_);
  for (uint32_t crls : {0u, 1u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (crls ? ", CRLs on" : ", CRLs off"));
      const TestCert leaf = LeafNaming(c.aiaUrl);
      responder_.Put("ocsp-response", MakeOcspResponse(leaf, ca_, rootDelegate_));
      SessionSpec recipe;
      recipe.useCrls = crls;
      recipe.useOcsp = 1;
      recipe.config = "OCSPResponders = 1;" + configured + "\n";
      LogCapture log;
      std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
      EXPECT_EQ(Verify(*engine, leaf, {ca_}), c.expected) << log.Dump();
      EXPECT_EQ(log.Has("OCSP: OCSP responder cert is a trusted delegate"), c.expected == 1u) << log.Dump();
    }
  }
}

// A directory that answers a search with a slow, endless-looking stream of
// small entries, each well within the client's wait slice: neither the
// search's own time-out nor the validation's download budget may be held
// up by it.
TEST_F(EngineTest, DrippingLdapEntriesEndWithinTheDownloadBudget) {
  ChildProcess directory;
  const std::string script = std::string(PKI_SOURCE_DIR) + "/tests/servers/ldap_flood_server.py";
  // 6000 entries, one every 20 ms: the answer would take two minutes.
  ASSERT_TRUE(directory.Start({"/usr/bin/python3", script, "--entries", "6000", "--values", "1", "--value-size", "16",
                               "--interval", "0.02"}));
  const auto line = directory.ReadLine(std::chrono::seconds(20));
  ASSERT_TRUE(line && line->rfind("PORT ", 0) == 0);
  const std::string url = "ldap://127.0.0.1:" + line->substr(5) + "/cn=Drip CA,o=Example";

  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Drip Root"));
  const TestCert ca = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Drip CA"));
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=drip.example");
  leafSpec.caIssuersUrls = {url};
  const TestCert leaf = builder_.Issue(ca, leafSpec);
  AddAnchor(root);
  for (const char* config : {"DownloadTimeBudget = 3\nLdapTimeout = 60\n", "LdapTimeout = 3\n"}) {
    SCOPED_TRACE(config);
    SessionSpec recipe;
    recipe.config = std::string("DisableCache = 1\n") + config;
    LogCapture log;
    std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Verify(*engine, leaf), 5u) << log.Dump();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(40)) << log.Dump();
  }
}

}  // namespace
}  // namespace pki::test
