// Who may speak for a CA's revocations. CRLs reach the engine from the
// system store's CA/ folder, the CRL file cache and downloads; each counts
// only once a certified certificate of its issuer verifies it, and is judged
// again when a download brings that issuer. A forged CRL planted in CA/ must
// neither push out the genuine one nor stand in for a delta; and a genuine
// revocation in hand (a verified delta whose complete CRL cannot be had)
// must never be dropped.
//
// The issuing CA is known only from the leaf's caIssuers URL (so every CRL
// of it is judged before its issuer is known), unless a row puts it in CA/.
// Rows run across OCSP off and on (the responder answers "good" for every
// leaf, as an out-of-date one would), the CRL cache on and off, the system
// store on and off where the row does not need it, and the root in the own
// or the alternate trust store.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/file_caches.h"
#include "tests/support/http_test_server.h"
#include "tests/support/ocsp_responder.h"
#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::RevokedSerial;
using pki_test::TestCert;
using pki_test::TestCrl;

constexpr const char* kRevokedLine = "Certificate validation error at depth 0: certificate revoked (23)";
constexpr const char* kCaName = "/C=US/O=Example/CN=Judgement CA";

struct Switches {
  bool ocsp = false;
  bool cache = true;
  bool systemStore = true;
  bool alternateAnchors = false;  // the root in the alternate store instead of the own one
  std::string Describe() const {
    return std::string("OCSP ") + (ocsp ? "on" : "off") + ", cache " + (cache ? "on" : "off") + ", system store " +
           (systemStore ? "on" : "off") + ", anchor in the " + (alternateAnchors ? "alternate" : "own") + " store";
  }
};

class CrlJudgementAttackTest : public SystemStoreTest {
 protected:
  void SetUp() override {
    SystemStoreTest::SetUp();
    if (!OcspResponder::Available()) GTEST_SKIP() << "openssl ocsp is not available";
    root_ = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Judgement Root"));
    CertSpec caSpec = CertSpec::Ca(kCaName);
    caSpec.serial = "CA01";
    caSpec.crlDistributionPoints = {Point("root.crl")};
    rootResponder_ = std::make_unique<OcspResponder>(root_, root_, std::vector<TestCert>{builder_.Issue(root_, caSpec)},
                                                     std::vector<TestCert>{});
    caSpec.ocspUrls = {rootResponder_->Url()};
    ca_ = builder_.Issue(root_, caSpec);
    // Same name as the CA, another key: the forger's.
    impostor_ = builder_.Root(CertSpec::Ca(kCaName));

    CertSpec goodSpec = LeafSpec("good.example", "A001");
    CertSpec revokedSpec = LeafSpec("revoked.example", "A002");
    // The responder knows the serials before the leaves can name it.
    responder_ = std::make_unique<OcspResponder>(
        ca_, ca_, std::vector<TestCert>{builder_.Issue(ca_, goodSpec), builder_.Issue(ca_, revokedSpec)},
        std::vector<TestCert>{});
    goodSpec.ocspUrls = {responder_->Url()};
    revokedSpec.ocspUrls = {responder_->Url()};
    good_ = builder_.Issue(ca_, goodSpec);
    revoked_ = builder_.Issue(ca_, revokedSpec);

    CrlSpec rootCrl;
    http_.Put("root.crl", builder_.IssueCrl(root_, rootCrl).ToDer());
  }

  std::string Url(const std::string& file) const { return http_.BaseUrl() + "/file/" + file; }
  pki_test::DistPoint Point(const std::string& file) const {
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(Url(file))};
    return point;
  }
  // A leaf of the CA: its issuer at ca.cer, its complete CRL at ca.crl, its
  // deltas at ca-delta.crl.
  CertSpec LeafSpec(const std::string& host, const std::string& serial) const {
    CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=" + host);
    recipe.serial = serial;
    recipe.caIssuersUrls = {Url("ca.cer")};
    recipe.crlDistributionPoints = {Point("ca.crl")};
    recipe.freshestCrl = {Point("ca-delta.crl")};
    return recipe;
  }

  // Complete CRLs and deltas of the CA (or of the forger, in its name).
  TestCrl Complete(long number, const std::vector<RevokedSerial>& revoked, bool forged = false) {
    CrlSpec recipe;
    recipe.crlNumber = number;
    recipe.revoked = revoked;
    return builder_.IssueCrl(forged ? impostor_ : ca_, recipe);
  }
  TestCrl Delta(long base, long number, const std::vector<RevokedSerial>& revoked, bool forged = false) {
    CrlSpec recipe;
    recipe.crlNumber = number;
    recipe.deltaBase = base;
    recipe.revoked = revoked;
    return builder_.IssueCrl(forged ? impostor_ : ca_, recipe);
  }
  RevokedSerial Revoked(const TestCert& cert) const { return RevokedSerial(cert.SerialHex()); }
  RevokedSerial Hold(const TestCert& cert) const {
    return RevokedSerial(cert.SerialHex(), pki_test::Now() - 2 * pki_test::kHour, CRL_REASON_CERTIFICATE_HOLD);
  }
  RevokedSerial OffHold(const TestCert& cert) const {
    return RevokedSerial(cert.SerialHex(), pki_test::Now() - pki_test::kHour, CRL_REASON_REMOVE_FROM_CRL);
  }

  // A fresh engine over empty caches, an empty CA/ and the HTTP files of
  // one row; the CA's certificate is served, the CRL files as given.
  void Arrange(const Switches& switches) {
    pki_.reset();
    FileCaches::ClearMemo();
    std::filesystem::remove_all(settings_.File("cache"));
    std::filesystem::remove_all(Folder("CA"));
    std::filesystem::create_directories(Folder("CA"));
    for (const char* file : {"ca.crl", "ca-delta.crl"}) http_.Remove(file);
    http_.Put("ca.cer", ca_.ToDer());
    log_.Clear();
    switches_ = switches;
    Prepare();
    StoreManager* manager = GetStoreManager().get();
    ASSERT_NE(manager, nullptr);
    if (switches.alternateAnchors) {
      auto alternate = std::make_unique<AltProvider>(nullptr, manager->OwnStore());
      alternate->SetAddFlags(0x204);
      const pki_test::Der der = root_.ToDer();
      alternate->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
      manager->SetAlternateStore(std::move(alternate));
    } else {
      manager->SetAlternateStore(nullptr);
      AddAnchor(root_);
    }
  }
  void Begin() {
    SessionSpec recipe;
    recipe.useCrls = 1;
    recipe.useOcsp = switches_.ocsp ? 1 : 0;
    recipe.config = std::string("SslUseSystemTrusts = ") + (switches_.systemStore ? "1" : "0") + "\n" +
                    (switches_.cache ? "" : "DisableCache = 1\n");
    Start(recipe);
  }
  // Whether the root came from the store the switches name.
  ::testing::AssertionResult AnchorFromTheChosenStore() const {
    const char* line = switches_.alternateAnchors ? "Adding 1 trust anchors from the Alternate Trust Store"
                                                  : "Adding 1 trust anchors from the Corvane Trust Store";
    if (log_.Has(line)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "missing \"" << line << "\"\n" << log_.Dump();
  }
  void InStore(const std::string& name, const TestCrl& crl) { crl.WritePem(Folder("CA") + "/" + name); }
  // Where a CRL held before the validation lives under these switches: the
  // cache when it is on, else CA/ when the system store takes part; false
  // when neither can hold it.
  bool HeldBefore(const std::string& name, const TestCrl& crl) {
    if (switches_.cache) {
      CacheCrl(crl, name);
      return true;
    }
    if (switches_.systemStore) {
      InStore(name + ".crl", crl);
      return true;
    }
    return false;
  }

  static std::vector<Switches> AllSwitches(bool needSystemStore) {
    std::vector<Switches> all;
    for (bool ocsp : {false, true}) {
      for (bool cache : {true, false}) {
        for (bool systemStore : {true, false}) {
          if (needSystemStore && !systemStore) continue;
          for (bool alternateAnchors : {false, true}) all.push_back(Switches{ocsp, cache, systemStore, alternateAnchors});
        }
      }
    }
    return all;
  }

  std::string CaSubject() const { return Subject(ca_); }

  TestCert root_, ca_, impostor_, good_, revoked_;
  std::unique_ptr<OcspResponder> rootResponder_, responder_;
  HttpTestServer http_;
  Switches switches_;
};

// Forged CRLs planted in CA/ while the CA is not known yet: none of them may
// push out, stand in for or hide the genuine CRLs. The genuine rows pass.
TEST_F(CrlJudgementAttackTest, StoreCrlsCountOnlyOnceTheirIssuerVerifiesThem) {
  const std::string ignored = "Ignoring store crl issued by " + CaSubject() +
                              ", its signature does not verify with a trusted certificate of its issuer";
  struct Row {
    const char* what;
    std::function<void()> arrange;
    bool caInStore;      // the CA known from CA/ from the start
    bool forgedIgnored;  // the forged CRL's line is expected
  };
  const std::vector<Row> rows = {
      {"forged complete CRL numbered above the genuine one, both in CA/",
       [&] {
         InStore("genuine.crl", Complete(1, {Revoked(revoked_)}));
         InStore("forged.crl", Complete(9, {}, true));
       },
       false, true},
      {"the same with the CA in CA/",
       [&] {
         InStore("genuine.crl", Complete(1, {Revoked(revoked_)}));
         InStore("forged.crl", Complete(9, {}, true));
       },
       true, true},
      {"forged delta based on CRL 99 in CA/; the genuine delta revokes",
       [&] {
         InStore("genuine.crl", Complete(1, {}));
         InStore("forged-delta.crl", Delta(99, 100, {}, true));
         http_.Put("ca-delta.crl", Delta(1, 2, {Revoked(revoked_)}).ToDer());
       },
       false, true},
      {"forged complete CRL alone in CA/; the genuine one is at the distribution point",
       [&] {
         InStore("forged.crl", Complete(9, {}, true));
         http_.Put("ca.crl", Complete(1, {Revoked(revoked_)}).ToDer());
       },
       false, true},
      {"forged delta in CA/ that revokes the good leaf",
       [&] {
         InStore("genuine.crl", Complete(1, {Revoked(revoked_)}));
         InStore("forged-delta.crl", Delta(1, 2, {Revoked(good_)}, true));
       },
       false, true},
      {"genuine CRL in CA/, nothing at the distribution point",
       [&] { InStore("genuine.crl", Complete(1, {Revoked(revoked_)})); }, false, false},
  };
  for (const Row& row : rows) {
    for (const Switches& switches : AllSwitches(true)) {
      for (const TestCert* leaf : {&good_, &revoked_}) {
        const bool expectRevoked = leaf == &revoked_;
        SCOPED_TRACE(std::string(row.what) + "; " + switches.Describe() + "; " +
                     (expectRevoked ? "revoked leaf" : "good leaf"));
        Arrange(switches);
        row.arrange();
        if (row.caInStore) Put("CA", "ca.pem", ca_);
        Begin();
        EXPECT_EQ(Verify(*leaf), expectRevoked ? 5u : 1u) << log_.Dump();
        EXPECT_TRUE(AnchorFromTheChosenStore());
        if (expectRevoked) {
          EXPECT_TRUE(log_.Has(kRevokedLine)) << log_.Dump();
        } else {
          EXPECT_TRUE(log_.Has("Certificate path validated using CRLs")) << log_.Dump();
        }
        EXPECT_EQ(log_.Has(ignored), row.forgedIgnored) << log_.Dump();
        // Judged only once the CA's certificate came.
        if (row.forgedIgnored && !row.caInStore) {
          EXPECT_TRUE(LogsInOrder({"Obtained 1 new certificate(s)", ignored})) << log_.Dump();
        }
        EXPECT_FALSE(log_.Has("GetAllCrls: Crl number 1 issued by " + CaSubject() + " superseded by crl number 9"))
            << log_.Dump();
        // The store's file is the system's: it stays.
        if (row.forgedIgnored) {
          EXPECT_TRUE(std::filesystem::exists(Folder("CA") + "/forged.crl") ||
                      std::filesystem::exists(Folder("CA") + "/forged-delta.crl"));
        }
      }
    }
  }
}

// A verified revocation in hand sticks, whatever else is missing; a forged
// one never counts, and only a verified delta takes a leaf off hold.
TEST_F(CrlJudgementAttackTest, AVerifiedRevocationIsNeverDropped) {
  struct Row {
    const char* what;
    // Arranges the row; false when the switches cannot hold what it needs.
    std::function<bool()> arrange;
    const TestCert* leaf;
    uint32_t expected;
    std::string line;  // expected in the log
    // With OCSP on, when that changes the verdict.
    uint32_t expectedWithOcsp = 0;
    std::string lineWithOcsp;
  };
  const std::string byDelta3 = "Certificate " + Subject(revoked_) + " (serial 40962) is revoked by delta crl number 3 "
                               "issued by " + CaSubject();
  const std::string byDelta2 = "Certificate " + Subject(revoked_) + " (serial 40962) is revoked by delta crl number 2 "
                               "issued by " + CaSubject();
  const std::vector<Row> rows = {
      {"verified delta revokes, the complete CRL's URL fails",
       [&] {
         http_.Put("ca-delta.crl", Delta(2, 3, {Revoked(revoked_)}).ToDer());
         return HeldBefore("complete", Complete(1, {}));
       },
       &revoked_, 5, byDelta3, 0, ""},
      {"verified delta revokes, the complete CRL served is stale",
       [&] {
         http_.Put("ca.crl", Complete(1, {}).ToDer());
         http_.Put("ca-delta.crl", Delta(2, 3, {Revoked(revoked_)}).ToDer());
         return true;
       },
       &revoked_, 5, byDelta3, 0, ""},
      {"verified delta held revokes, no complete CRL anywhere",
       [&] { return HeldBefore("delta", Delta(1, 2, {Revoked(revoked_)})); }, &revoked_, 5, byDelta2, 0, ""},
      {"the same delta, the good leaf", [&] { return HeldBefore("delta", Delta(1, 2, {Revoked(revoked_)})); }, &good_,
       5, "Revocation checking incomplete at depth 0: unable to get certificate CRL (3).", 1,
       "Certificate path validated using OCSP"},
      {"forged delta at the delta point revokes the good leaf",
       [&] {
         http_.Put("ca.crl", Complete(1, {}).ToDer());
         http_.Put("ca-delta.crl", Delta(1, 2, {Revoked(good_)}, true).ToDer());
         return true;
       },
       &good_, 1, "Certificate path validated using CRLs", 0, ""},
      {"forged delta based on a newer CRL revokes the good leaf",
       [&] {
         http_.Put("ca.crl", Complete(1, {}).ToDer());
         http_.Put("ca-delta.crl", Delta(2, 3, {Revoked(good_)}, true).ToDer());
         return true;
       },
       &good_, 1, "Certificate path validated using CRLs", 0, ""},
      {"genuine delta takes the leaf off hold",
       [&] {
         http_.Put("ca.crl", Complete(1, {Hold(good_)}).ToDer());
         http_.Put("ca-delta.crl", Delta(1, 2, {OffHold(good_)}).ToDer());
         return true;
       },
       &good_, 1, "Certificate path validated using CRLs", 0, ""},
      {"forged delta takes the leaf off hold",
       [&] {
         http_.Put("ca.crl", Complete(1, {Hold(good_)}).ToDer());
         http_.Put("ca-delta.crl", Delta(1, 2, {OffHold(good_)}, true).ToDer());
         return true;
       },
       &good_, 5, kRevokedLine, 0, ""},
  };
  for (const Switches& switches : AllSwitches(false)) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + "; " + switches.Describe());
      Arrange(switches);
      if (!row.arrange()) continue;
      Begin();
      const bool byOcsp = switches.ocsp && row.expectedWithOcsp != 0;
      const uint32_t expected = byOcsp ? row.expectedWithOcsp : row.expected;
      const std::string line = byOcsp ? row.lineWithOcsp : row.line;
      EXPECT_EQ(Verify(*row.leaf), expected) << log_.Dump();
      EXPECT_TRUE(AnchorFromTheChosenStore());
      if (!line.empty()) {
        EXPECT_TRUE(log_.Has(line)) << log_.Dump();
      }
      if (expected == 5 && row.leaf == &revoked_) {
        EXPECT_TRUE(log_.Has(kRevokedLine)) << log_.Dump();
        EXPECT_FALSE(log_.Has("Validating certificate path using OCSP")) << log_.Dump();
      }
      if (row.leaf == &good_) {
        EXPECT_TRUE(LogsNone("Certificate " + Subject(good_) + " (serial 40961) is revoked"));
      }
    }
  }
}

}  // namespace
}  // namespace pki::test
