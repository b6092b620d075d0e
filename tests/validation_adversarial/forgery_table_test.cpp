// Forgeries through CPKI::Verify under every combination of the switches
// that lead to acceptance: CRL checking on or off, OCSP on or off, the root
// or the issuing CA as the only trust anchor (a partial chain), and the
// anchor's own CRL (the one covering the certificate right below it) in the
// CRL cache or missing (its distribution point answers 404). Only the
// genuine chain may be accepted, and only when its revocation status is
// settled; the revoked one only when nothing checks revocation.
//
// The CRL of a CA below a root anchor is always in the cache. The CRL that
// covers the CA itself is never available when the CA is the anchor: that
// is the trust anchor's own CRL, which validation does not need.
#include <openssl/x509v3.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/validation/engine_fixture.h"
#include "tests/validation_adversarial/forgery_material.h"

namespace pki::test {
namespace {

using pki_test::TestCert;

constexpr const char* kSkipped = "Skipping certificate path validation (based on configuration settings)";
constexpr const char* kByCrls = "Certificate path validated using CRLs";
constexpr const char* kByOcsp = "Certificate path validated using OCSP";
constexpr const char* kOcspStage = "Validating certificate path using OCSP";
constexpr const char* kOcspFailed = "Failed to validate certificate path with OCSP";

// How a row stands, whatever the switches.
enum class Standing {
  kGenuine,   // valid and not revoked
  kRevoked,   // valid but revoked
  kRejected,  // invalid for a reason revocation checking cannot change
};

struct Row {
  const char* name;
  Standing standing;
  TestCert ForgeryMaterial::*leaf;
  // The CA that the leaf names (or seems to name) as issuer: sent with the
  // leaf, and the trust anchor of the "CA anchor" half of the table.
  TestCert ForgeryMaterial::*ca;
  // kRejected: the line that tells why, with the root and with the CA as
  // the anchor.
  const char* whyUnderRoot = "";
  const char* whyUnderCa = "";
};

constexpr const char* kBadSignature = "Certificate validation error at depth 0: certificate signature failure (7)";

const Row kRows[] = {
    {"Genuine", Standing::kGenuine, &ForgeryMaterial::good, &ForgeryMaterial::ca},
    {"ForgedWithKeyId", Standing::kRejected, &ForgeryMaterial::forgedWithKeyId, &ForgeryMaterial::ca, kBadSignature,
     kBadSignature},
    {"ForgedWithoutKeyId", Standing::kRejected, &ForgeryMaterial::forgedWithoutKeyId, &ForgeryMaterial::ca,
     kBadSignature, kBadSignature},
    // Under the CA as anchor nothing matches the claimed issuer.
    {"ForgedUnderRoot", Standing::kRejected, &ForgeryMaterial::forgedUnderRoot, &ForgeryMaterial::ca, kBadSignature,
     "Path building incomplete at depth 0: unable to get local issuer certificate (20)"},
    {"Expired", Standing::kRejected, &ForgeryMaterial::expired, &ForgeryMaterial::ca,
     "Certificate validation error at depth 0: certificate has expired (10)",
     "Certificate validation error at depth 0: certificate has expired (10)"},
    {"NotYetValid", Standing::kRejected, &ForgeryMaterial::notYetValid, &ForgeryMaterial::ca,
     "Certificate validation error at depth 0: certificate is not yet valid (9)",
     "Certificate validation error at depth 0: certificate is not yet valid (9)"},
    {"IssuerWithoutKeyCertSign", Standing::kRejected, &ForgeryMaterial::noSignCaLeaf, &ForgeryMaterial::noSignCa,
     "Certificate validation error at depth 1: invalid CA certificate (79)",
     "Certificate validation error at depth 1: invalid CA certificate (79)"},
    {"Revoked", Standing::kRevoked, &ForgeryMaterial::revoked, &ForgeryMaterial::ca},
};

struct Switches {
  bool crls;
  bool ocsp;
  bool caAnchor;   // the CA alone is the anchor, else the root
  bool anchorCrl;  // the anchor's CRL is in the cache
};

struct Cell {
  const Row* row;
  Switches on;
};

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

std::string CellName(const Cell& cell) {
  return std::string(cell.row->name) + (cell.on.crls ? " CRLs on" : " CRLs off") +
         (cell.on.ocsp ? ", OCSP on" : ", OCSP off") + (cell.on.caAnchor ? ", CA anchor" : ", root anchor") +
         (cell.on.anchorCrl ? ", anchor's CRL cached" : ", anchor's CRL 404");
}

// The 16 combinations of the switches.
std::vector<Switches> AllSwitches() {
  std::vector<Switches> all;
  for (int bits = 0; bits < 16; ++bits) {
    all.push_back(Switches{(bits & 8) != 0, (bits & 4) != 0, (bits & 2) != 0, (bits & 1) != 0});
  }
  return all;
}

struct Outcome {
  uint32_t result;
  std::string verdict;           // kSkipped, kByCrls or kByOcsp for 1; empty for 5
  std::vector<std::string> why;  // lines that must appear, in this order
  bool asksOcsp;                 // the OCSP stage runs
};

std::string Incomplete(int depth) {
  return "Revocation checking incomplete at depth " + std::to_string(depth) + ": unable to get certificate CRL (3).";
}

// What a sound validator answers. The revocation status is settled by CRLs
// when CRL checking is on and every certificate below the anchor has its
// CRL, that is when the anchor's CRL is there (below a root anchor the CA's
// CRL always is). Otherwise OCSP may settle it, asked about every
// certificate below the anchor.
Outcome Expected(const Cell& cell) {
  const Switches& on = cell.on;
  const bool crlsSettle = on.crls && on.anchorCrl;
  const std::string ocspCount =
      "OCSP: Number of ocsp validated certificates=" + std::string(on.caAnchor ? "1" : "2") + ".";
  switch (cell.row->standing) {
    case Standing::kRejected:
      return {5, "", {on.caAnchor ? cell.row->whyUnderCa : cell.row->whyUnderRoot}, false};
    case Standing::kGenuine:
      if (!on.crls && !on.ocsp) return {1, kSkipped, {kSkipped}, false};
      if (crlsSettle) return {1, kByCrls, {kByCrls}, false};
      if (on.ocsp) return {1, kByOcsp, {kOcspStage, ocspCount, kByOcsp}, true};
      // The missing CRL is the anchor's: for the CA below the root, or for
      // the leaf below the CA.
      return {5, "", {Incomplete(on.caAnchor ? 0 : 1)}, false};
    case Standing::kRevoked: {
      if (!on.crls && !on.ocsp) return {1, kSkipped, {kSkipped}, false};
      const bool leafCrl = !on.caAnchor || on.anchorCrl;
      if (on.crls && leafCrl) {
        return {5, "", {"Certificate validation error at depth 0: certificate revoked (23)"}, false};
      }
      if (on.ocsp) return {5, "", {kOcspStage, "OCSP: Certificate response status: revoked", kOcspFailed}, true};
      return {5, "", {Incomplete(0)}, false};
    }
  }
  return {};
}

// One row per test, its 16 cells in a loop: the PKI and its responders are
// made once per row, each cell gets an engine and a settings folder of its
// own.
class ForgeryTableTest : public EngineTest, public ::testing::WithParamInterface<Row> {
 protected:
  static void SetUpTestSuite() { material_ = std::make_unique<ForgeryMaterial>(); }
  static void TearDownTestSuite() { material_.reset(); }

  const ForgeryMaterial& m() const { return *material_; }

  // Drops the engine and empties the settings folder (trust store and
  // caches), as for a user who has never run a validation.
  void StartOver() {
    pki_.reset();
    FileCaches::ClearMemo();
    log_.Clear();
    for (const auto& entry : std::filesystem::directory_iterator(settings_.path())) {
      std::filesystem::remove_all(entry.path());
    }
  }

  void Check(const Cell& cell) {
    const Switches& on = cell.on;
    const TestCert& ca = m().*(cell.row->ca);
    AddAnchor(on.caAnchor ? ca : m().root);
    if (!on.caAnchor || on.anchorCrl) {
      CacheCrl(m().caCrl, "issuing-ca");
      CacheCrl(m().noSignCaCrl, "signing-only-ca");
    }
    if (!on.caAnchor && on.anchorCrl) CacheCrl(m().rootCrl, "root");
    SessionSpec recipe;
    recipe.useCrls = on.crls ? 1 : 0;
    recipe.useOcsp = on.ocsp ? 1 : 0;
    Start(recipe);

    const Outcome expected = Expected(cell);
    EXPECT_EQ(Verify(m().*(cell.row->leaf), {ca}), expected.result) << log_.Dump();
    EXPECT_TRUE(LogsInOrder(expected.why));
    for (const char* verdict : {kSkipped, kByCrls, kByOcsp}) {
      EXPECT_EQ(log_.Has(verdict), expected.verdict == verdict) << verdict;
    }
    EXPECT_EQ(log_.Has(kOcspStage), expected.asksOcsp);
  }

  static inline std::unique_ptr<ForgeryMaterial> material_;
};

TEST_P(ForgeryTableTest, OnlyTheGenuineSettledChainIsAccepted) {
  for (const Switches& on : AllSwitches()) {
    const Cell cell{&GetParam(), on};
    SCOPED_TRACE(CellName(cell));
    StartOver();
    Check(cell);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ForgeryTableTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// The material is what the table takes it for: the forgeries carry the
// names, key identifiers and serial numbers of genuine certificates but fail
// their issuers' keys, and the CA without keyCertSign is no CA for OpenSSL.
TEST(ForgeryMaterialTest, ForgeriesImitateGenuineCertificates) {
  const ForgeryMaterial m;
  struct Forgery {
    const char* name;
    const TestCert* cert;
    const TestCert* claimed;  // the issuer it names
    const TestCert* twin;     // the genuine certificate whose serial it bears
    bool keyId;
  };
  for (const Forgery& forgery : {Forgery{"with key id", &m.forgedWithKeyId, &m.ca, &m.good, true},
                                 Forgery{"without key id", &m.forgedWithoutKeyId, &m.ca, &m.good, false},
                                 Forgery{"under root", &m.forgedUnderRoot, &m.root, &m.ca, true}}) {
    SCOPED_TRACE(forgery.name);
    X509* cert = forgery.cert->x509();
    X509* claimed = forgery.claimed->x509();
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(claimed)), 0);
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(claimed)), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(X509_get0_serialNumber(cert), X509_get0_serialNumber(forgery.twin->x509())), 0);
    const ASN1_OCTET_STRING* keyId = X509_get0_authority_key_id(cert);
    if (forgery.keyId) {
      ASSERT_NE(keyId, nullptr);
      EXPECT_EQ(ASN1_OCTET_STRING_cmp(keyId, X509_get0_subject_key_id(claimed)), 0);
    } else {
      EXPECT_EQ(keyId, nullptr);
    }
  }
  EXPECT_EQ(X509_check_ca(m.noSignCa.x509()), 0);
  EXPECT_EQ(X509_verify(m.noSignCaLeaf.x509(), X509_get0_pubkey(m.noSignCa.x509())), 1);
}

}  // namespace
}  // namespace pki::test
