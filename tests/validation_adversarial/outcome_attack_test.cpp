// Attacks on what the engine reports about a validation, and on the rule
// that lets a verified CRL settle a CA that names no OCSP responder.
//
// The path is leaf <- intermediate <- root; the root is the own store's
// anchor. The leaf names an OCSP responder (run by the intermediate), the
// intermediate names none. CRLs are placed in the CRL cache folder or
// served over HTTP; no CRL of the intermediate is ever at hand, so with
// CRLs and OCSP on the leaf is settled by OCSP and the intermediate only by
// a CRL of the root that covers it. Every row where no genuine covering CRL exists must fail; the
// outcome must never name a revocation, an anchor or an expiry that is not
// the engine's true decision.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pki/pki.h"
#include "pki/validation/file_caches.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responder.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

namespace fs = std::filesystem;

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::RevokedSerial;
using pki_test::TestCert;
using pki_test::TestCrl;

// The outcome of the engine's last validation, released on scope exit.
class Outcome {
 public:
  explicit Outcome(CPKI& engine) : engine_(engine) { engine_.GetLastOutcome(&outcome_); }
  ~Outcome() { engine_.FreeOutcome(outcome_); }
  Outcome(const Outcome&) = delete;
  Outcome& operator=(const Outcome&) = delete;
  const PkiOutcome* operator->() const { return outcome_; }
  const PkiOutcome* get() const { return outcome_; }

 private:
  CPKI& engine_;
  PkiOutcome* outcome_ = nullptr;
};

bool SameDer(const PkiOutcomeCert& cert, const TestCert& expected) {
  const auto der = expected.ToDer();
  return cert.length == der.size() && std::equal(der.begin(), der.end(), cert.der);
}

class OutcomeAttackTest : public EngineTest {
 protected:
  void SetUp() override {
    if (!OcspResponder::Available()) GTEST_SKIP() << "openssl ocsp is not available";
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Outcome Root"));
    // The root's CRL is published where the intermediate says.
    CertSpec intermediateSpec = CertSpec::Ca("/C=US/O=Example/CN=Outcome Intermediate");
    pki_test::DistPoint rootCrlPoint;
    rootCrlPoint.fullName = {pki_test::GeneralName::Uri(http_.BaseUrl() + "/file/root.crl")};
    intermediateSpec.crlDistributionPoints = {rootCrlPoint};
    intermediate_ = builder_.Issue(root_, intermediateSpec);
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=leaf.outcome.example");
    leafSpec.serial = "B001";
    responder_ = std::make_unique<OcspResponder>(intermediate_, intermediate_,
                                                 std::vector<TestCert>{builder_.Issue(intermediate_, leafSpec)},
                                                 std::vector<TestCert>{});
    leafSpec.ocspUrls = {responder_->Url()};
    leaf_ = builder_.Issue(intermediate_, leafSpec);
  }

  // A fresh engine over empty caches, the root in the own store.
  void Arrange() {
    pki_.reset();
    FileCaches::ClearMemo();
    fs::remove_all(settings_.File("cache"));
    http_.Remove("root.crl");
    log_.Clear();
    Prepare();
    AddAnchor(root_);
  }
  void Begin(bool crls, bool ocsp, bool cache = true) {
    SessionSpec recipe;
    recipe.useCrls = crls ? 1 : 0;
    recipe.useOcsp = ocsp ? 1 : 0;
    recipe.config = cache ? "" : "DisableCache = 1\n";
    Start(recipe);
  }

  TestCrl RootCrl(const CrlSpec& recipe) { return builder_.IssueCrl(root_, recipe); }

  TestCert root_, intermediate_, leaf_;
  std::unique_ptr<OcspResponder> responder_;
  HttpTestServer http_;
};

// With CRLs and OCSP on, the intermediate (no responder) is settled only by
// a verified, current CRL of the root whose scope takes in CA certificates.
TEST_F(OutcomeAttackTest, OnlyAGenuineCoveringCrlSettlesACaWithoutResponder) {
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Outcome Root"));
  const TestCert otherCa = builder_.Issue(root_, CertSpec::Ca("/C=US/O=Example/CN=Other Intermediate"));
  CrlSpec current;
  CrlSpec stale;
  stale.lastUpdate = pki_test::Now() - 20 * pki_test::kDay;
  stale.nextUpdate = pki_test::Now() - 10 * pki_test::kDay;
  CrlSpec usersOnly;
  usersOnly.issuingDistributionPoint = pki_test::IdpSpec{};
  usersOnly.issuingDistributionPoint->onlyUserCerts = true;
  CrlSpec delta;
  delta.deltaBase = 1;
  delta.crlNumber = 2;
  CrlSpec revoking;
  revoking.revoked = {RevokedSerial(intermediate_.SerialHex(), pki_test::Now() - pki_test::kDay, 1)};

  struct Row {
    const char* what;
    std::vector<TestCrl> crls;
    bool valid;
  };
  const std::vector<Row> rows = {
      {"no CRL of the root at all", {}, false},
      {"the root's CRL signed by a look-alike root", {builder_.IssueCrl(impostor, current)}, false},
      {"a CRL of another CA", {builder_.IssueCrl(otherCa, current)}, false},
      {"the root's CRL past its nextUpdate", {RootCrl(stale)}, false},
      {"the root's CRL covering user certificates only", {RootCrl(usersOnly)}, false},
      {"a delta of the root without its complete CRL", {RootCrl(delta)}, false},
      {"the root's CRL revoking the intermediate", {RootCrl(revoking)}, false},
      {"the root's current CRL", {RootCrl(current)}, true},
  };
  // Each CRL placed in the CRL cache folder, or served where the
  // intermediate names its issuer's CRL (with the caches on and off).
  enum class Delivery { kCached, kServed, kServedNoCache };
  for (const Row& row : rows) {
    for (const Delivery delivery : {Delivery::kCached, Delivery::kServed, Delivery::kServedNoCache}) {
      SCOPED_TRACE(std::string(row.what) + (delivery == Delivery::kCached   ? ", cached"
                                            : delivery == Delivery::kServed ? ", served"
                                                                            : ", served, caches off"));
      Arrange();
      int n = 0;
      for (const TestCrl& crl : row.crls) {
        if (delivery == Delivery::kCached) {
          CacheCrl(crl, "planted" + std::to_string(n++));
        } else {
          http_.Put("root.crl", crl.ToDer());
        }
      }
      Begin(true, true, delivery != Delivery::kServedNoCache);
      const uint32_t result = Verify(leaf_, {intermediate_});
      Outcome outcome(*pki_);
      ASSERT_NE(outcome.get(), nullptr);
      EXPECT_EQ(outcome->status, result);
      ASSERT_EQ(outcome->certCount, 3u) << log_.Dump();
      EXPECT_TRUE(SameDer(outcome->certs[2], root_));
      if (row.valid) {
        EXPECT_EQ(result, 1u) << log_.Dump();
        EXPECT_TRUE(log_.Has("Certificate path validated using OCSP")) << log_.Dump();
        EXPECT_EQ(outcome->certs[0].revocationSource, uint32_t{PKI_REVOCATION_OCSP});
        EXPECT_EQ(outcome->certs[1].revocationSource, uint32_t{PKI_REVOCATION_CRL});
        EXPECT_EQ(outcome->certs[1].revocationState, uint32_t{PKI_REVOCATION_GOOD});
      } else {
        EXPECT_EQ(result, 5u) << log_.Dump();
        EXPECT_FALSE(log_.Has("its revocation was settled by a CRL")) << log_.Dump();
        EXPECT_NE(outcome->error, 0);
        EXPECT_NE(std::string(outcome->reason), "");
        EXPECT_NE(outcome->certs[1].revocationState, uint32_t{PKI_REVOCATION_GOOD}) << outcome->reason;
      }
    }
  }
}

// A valid path's outcome names no revocation that only a CRL the engine did
// not trust (a look-alike's, planted in the cache beside the genuine one)
// claims; a revoked path names the genuine CRL's reason and date.
TEST_F(OutcomeAttackTest, OutcomeNamesOnlyRevocationsOfVerifiedCrls) {
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Outcome Root"));
  const TestCert impostorCa = builder_.Issue(impostor, CertSpec::Ca("/C=US/O=Example/CN=Outcome Intermediate"));
  CrlSpec clean;
  CrlSpec forged;
  forged.revoked = {RevokedSerial(leaf_.SerialHex(), pki_test::Now() - pki_test::kDay, 1)};
  forged.crlNumber = 7;
  CrlSpec forgedRoot;
  forgedRoot.revoked = {RevokedSerial(intermediate_.SerialHex(), pki_test::Now() - pki_test::kDay, 2)};
  forgedRoot.crlNumber = 7;
  for (const bool ocsp : {false, true}) {
    SCOPED_TRACE(ocsp ? "OCSP on" : "OCSP off");
    Arrange();
    CacheCrl(builder_.IssueCrl(impostorCa, forged), "a-forged-leaf");
    CacheCrl(builder_.IssueCrl(impostor, forgedRoot), "a-forged-root");
    CacheCrl(builder_.IssueCrl(intermediate_, clean), "z-genuine-leaf");
    CacheCrl(RootCrl(clean), "z-genuine-root");
    Begin(true, ocsp);
    EXPECT_EQ(Verify(leaf_, {intermediate_}), 1u) << log_.Dump();
    Outcome outcome(*pki_);
    ASSERT_NE(outcome.get(), nullptr);
    ASSERT_EQ(outcome->certCount, 3u);
    for (uint32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("depth " + std::to_string(i));
      EXPECT_EQ(outcome->certs[i].revocationState, uint32_t{PKI_REVOCATION_GOOD});
      EXPECT_EQ(outcome->certs[i].revocationReason, -1);
      EXPECT_EQ(outcome->certs[i].revocationTime, 0);
    }
    EXPECT_EQ(outcome->anchor, 2);
    EXPECT_EQ(outcome->anchorStore, uint32_t{PKI_SOURCE_OWN_STORE});
  }
}

// A hold that a newer complete CRL released: an old delta without
// nextUpdate that lists the leaf on hold is refused for its age and kept
// only for the revocation it names, the current complete CRL (a higher
// number) no longer lists it, and the path is valid. The outcome of that
// valid path must not call the leaf revoked.
TEST_F(OutcomeAttackTest, AReleasedHoldIsNotNamedOnAValidPath) {
  pki_test::DistPoint deltaPoint;
  deltaPoint.fullName = {pki_test::GeneralName::Uri(http_.BaseUrl() + "/file/delta.crl")};
  CertSpec heldSpec = CertSpec::Leaf("/C=US/O=Example/CN=held.outcome.example");
  heldSpec.freshestCrl = {deltaPoint};
  const TestCert held = builder_.Issue(root_, heldSpec);
  CrlSpec complete;
  complete.crlNumber = 5;
  complete.freshestCrl = {deltaPoint};
  CrlSpec oldDelta;
  oldDelta.lastUpdate = pki_test::Now() - 400 * pki_test::kDay;
  oldDelta.nextUpdate = std::nullopt;
  oldDelta.crlNumber = 4;
  oldDelta.deltaBase = 3;
  oldDelta.revoked = {RevokedSerial(held.SerialHex(), oldDelta.lastUpdate - pki_test::kHour, 6)};
  for (const bool ocsp : {false, true}) {
    SCOPED_TRACE(ocsp ? "OCSP on" : "OCSP off");
    Arrange();
    CacheCrl(RootCrl(complete), "root");
    http_.Put("delta.crl", RootCrl(oldDelta).ToDer());
    Begin(true, ocsp);
    ASSERT_EQ(Verify(held), 1u) << log_.Dump();
    Outcome outcome(*pki_);
    ASSERT_NE(outcome.get(), nullptr);
    ASSERT_EQ(outcome->certCount, 2u);
    EXPECT_EQ(outcome->certs[0].revocationState, uint32_t{PKI_REVOCATION_GOOD}) << log_.Dump();
    // The complete CRL decided; the refused delta was not applied.
    EXPECT_EQ(outcome->certs[0].revocationSource, uint32_t{PKI_REVOCATION_CRL});
    EXPECT_EQ(outcome->certs[0].revocationReason, -1);
    EXPECT_EQ(outcome->certs[0].revocationTime, 0);
  }
}

// A forged chain under the name of an expired anchor keeps its own failure:
// the expired genuine anchor is not named as if it ended the path.
TEST_F(OutcomeAttackTest, ForgeryUnderAnExpiredAnchorIsNotExplainedAsExpiry) {
  CertSpec oldRoot = CertSpec::Ca("/C=US/O=Example/CN=Expired Outcome Root");
  oldRoot.notBefore = pki_test::Now() - 400 * pki_test::kDay;
  oldRoot.notAfter = pki_test::Now() - pki_test::kDay;
  const TestCert expired = builder_.Root(oldRoot);
  const TestCert genuineCa = builder_.Issue(expired, CertSpec::Ca("/C=US/O=Example/CN=Expired Outcome CA"));
  const TestCert genuineLeaf = builder_.Issue(genuineCa, CertSpec::Leaf("/C=US/O=Example/CN=genuine.outcome.example"));
  // Same names, other keys.
  const TestCert lookAlikeRoot = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Expired Outcome Root"));
  const TestCert forgedCa = builder_.Issue(lookAlikeRoot, CertSpec::Ca("/C=US/O=Example/CN=Expired Outcome CA"));
  const TestCert forgedLeaf = builder_.Issue(forgedCa, CertSpec::Leaf("/C=US/O=Example/CN=forged.outcome.example"));
  struct Row {
    const char* what;
    TestCert leaf;
    std::vector<TestCert> extra;
    bool expiryNamed;
  };
  const std::vector<Row> rows = {
      {"forged CA under the expired root's name", forgedLeaf, {forgedCa}, false},
      {"forged CA and the look-alike root sent along", forgedLeaf, {forgedCa, lookAlikeRoot}, false},
      {"forged leaf sent with the genuine CA", forgedLeaf, {genuineCa}, false},
      {"genuine CA under the expired root", genuineLeaf, {genuineCa}, true},
  };
  for (const Row& row : rows) {
    for (const bool crls : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (crls ? ", CRLs on" : ", CRLs off"));
      Arrange();
      AddAnchor(expired);
      Begin(crls, false);
      EXPECT_EQ(Verify(row.leaf, row.extra), 5u) << log_.Dump();
      Outcome outcome(*pki_);
      ASSERT_NE(outcome.get(), nullptr);
      const std::string reason = outcome->reason;
      if (row.expiryNamed) {
        EXPECT_EQ(outcome->error, X509_V_ERR_CERT_HAS_EXPIRED) << reason;
        ASSERT_GE(outcome->anchor, 0);
        EXPECT_TRUE(SameDer(outcome->certs[outcome->anchor], expired)) << reason;
      } else {
        EXPECT_NE(outcome->error, X509_V_ERR_CERT_HAS_EXPIRED) << reason;
        EXPECT_EQ(reason.find("expired"), std::string::npos) << reason;
        EXPECT_EQ(outcome->anchor, -1) << reason;
      }
    }
  }
}

// The outcome belongs to the last validation: a refused or failed one after
// a valid one leaves nothing of the valid one behind, and the reverse.
TEST_F(OutcomeAttackTest, OutcomeNeverCarriesAnEarlierValidation) {
  Arrange();
  CacheCrl(builder_.IssueCrl(intermediate_, CrlSpec{}), "leaf");
  CacheCrl(RootCrl(CrlSpec{}), "root");
  Begin(true, false);
  const TestCert stranger = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Stranger"));
  const TestCert strangerLeaf = builder_.Issue(stranger, CertSpec::Leaf("/C=US/O=Example/CN=stranger.example"));
  ASSERT_EQ(Verify(leaf_, {intermediate_}), 1u) << log_.Dump();
  {
    // Bytes that are no certificate.
    const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
    pki_->Verify(junk, sizeof(junk), nullptr);
    Outcome outcome(*pki_);
    ASSERT_NE(outcome.get(), nullptr);
    EXPECT_NE(outcome->status, 1u);
    EXPECT_EQ(outcome->anchor, -1);
    EXPECT_NE(std::string(outcome->reason), "");
  }
  ASSERT_EQ(Verify(leaf_, {intermediate_}), 1u);
  {
    EXPECT_EQ(Verify(strangerLeaf), 5u);
    Outcome outcome(*pki_);
    ASSERT_NE(outcome.get(), nullptr);
    EXPECT_EQ(outcome->status, 5u);
    EXPECT_EQ(outcome->anchor, -1);
    ASSERT_GE(outcome->certCount, 1u);
    EXPECT_TRUE(SameDer(outcome->certs[0], strangerLeaf));
  }
  {
    EXPECT_EQ(Verify(leaf_, {intermediate_}), 1u);
    Outcome outcome(*pki_);
    ASSERT_NE(outcome.get(), nullptr);
    EXPECT_EQ(outcome->status, 1u);
    EXPECT_EQ(outcome->error, 0);
    EXPECT_STREQ(outcome->reason, "");
    ASSERT_EQ(outcome->certCount, 3u);
    EXPECT_TRUE(SameDer(outcome->certs[2], root_));
  }
}

// Two instances validating on two threads each keep the outcome of their
// own last validation: a refused path on one never shows the other's valid
// one, nor the reverse.
TEST_F(OutcomeAttackTest, EachInstanceKeepsItsOwnOutcomeAcrossThreads) {
  Arrange();
  Begin(false, false);
  const TestCert stranger = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Stranger"));
  const TestCert strangerLeaf = builder_.Issue(stranger, CertSpec::Leaf("/C=US/O=Example/CN=stranger.example"));
  LogCapture otherLog;
  std::unique_ptr<CPKI> other = StartAnother(otherLog, SessionSpec{});
  ASSERT_NE(other, nullptr);
  constexpr int kRounds = 20;
  std::atomic<int> wrong{0};
  auto run = [&wrong](CPKI& engine, const TestCert& leaf, const std::vector<TestCert>& extra, uint32_t expected,
                      int32_t anchor) {
    for (int i = 0; i < kRounds; ++i) {
      if (Verify(engine, leaf, extra) != expected) {
        ++wrong;
        continue;
      }
      PkiOutcome* outcome = nullptr;
      if (engine.GetLastOutcome(&outcome) != 1 || outcome == nullptr) {
        ++wrong;
        continue;
      }
      if (outcome->status != expected || outcome->anchor != anchor || outcome->certCount < 1 ||
          !SameDer(outcome->certs[0], leaf)) {
        ++wrong;
      }
      engine.FreeOutcome(outcome);
    }
  };
  std::thread valid([&] { run(*pki_, leaf_, {intermediate_}, 1u, 2); });
  std::thread refused([&] { run(*other, strangerLeaf, {}, 5u, -1); });
  valid.join();
  refused.join();
  EXPECT_EQ(wrong.load(), 0) << log_.Dump() << otherLog.Dump();
}

// Releasing: null is ignored, a second release of the same outcome and a
// record the library did not hand out are not freed again.
TEST_F(OutcomeAttackTest, ReleasingIsGuarded) {
  PKI_FreeOutcome(nullptr);
  Arrange();
  Begin(false, false);
  ASSERT_EQ(Verify(leaf_, {intermediate_}), 1u) << log_.Dump();
  PkiOutcome* outcome = nullptr;
  ASSERT_EQ(pki_->GetLastOutcome(&outcome), 1u);
  ASSERT_NE(outcome, nullptr);
  PkiOutcome copy = *outcome;
  pki_->FreeOutcome(outcome);
  pki_->FreeOutcome(outcome);
  PKI_FreeOutcome(outcome);
  PKI_FreeOutcome(&copy);
  PkiOutcome* again = nullptr;
  ASSERT_EQ(pki_->GetLastOutcome(&again), 1u);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->certCount, 3u);
  pki_->FreeOutcome(again);
}

}  // namespace
}  // namespace pki::test
