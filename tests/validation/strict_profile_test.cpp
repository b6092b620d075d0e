// The strict certificate profile: one row per rule, each a chain whose
// certificates obey every rule but that one. With StrictCertificateChecks
// off the row passes (validation 1, host-name and purpose checks 1); with it
// on it is refused (5, or 0) and the log names why. A chain that obeys every
// rule passes both ways, and a strict session applies the profile without
// the key.
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <functional>

#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::BasicConstraints;
using pki_test::CertSpec;
using pki_test::GeneralName;
using pki_test::TestCert;

constexpr const char* kHost = "host.example";
constexpr const char* kStrictOn = "StrictCertificateChecks = 1\n";

enum class Check { kVerify, kHost, kPurpose };

// What a row changes in the recipes of the intermediate and the leaf.
struct Recipes {
  std::string host = kHost;  // the name the host-name check asks for
  CertSpec intermediate = CertSpec::Ca("/O=Example/CN=Intermediate");
  CertSpec leaf = [] {
    CertSpec recipe = CertSpec::Leaf("/O=Example/CN=host.example");
    recipe.subjectAltNames = {GeneralName::Dns(kHost)};
    return recipe;
  }();
};

struct Row {
  const char* name;
  std::function<void(Recipes&)> change;
  Check check;
  // A fragment of the "Strict certificate checks: " line of the refusal.
  const char* reason;
};

pki_test::KeyPtr Generated(EVP_PKEY* key) { return pki_test::KeyPtr(key, EVP_PKEY_free); }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // What X509_V_FLAG_X509_STRICT refuses.
      {"CaBasicConstraintsNotCritical",
       [](Recipes& r) { r.intermediate.basicConstraints = BasicConstraints{true, -1, false}; }, Check::kVerify,
       "Basic Constraints of CA cert not marked critical"},
      {"MissingKeyIdentifiers", [](Recipes& r) { r.leaf.keyIdentifiers = false; }, Check::kVerify,
       "Key Identifier"},
      {"EmptySubjectWithNonCriticalAltName", [](Recipes& r) { r.leaf.subject = ""; }, Check::kVerify,
       "Subject empty and Subject Alt Name extension not critical"},
      {"KeyCertSignOnEndEntity",
       [](Recipes& r) { r.leaf.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT | KU_KEY_CERT_SIGN; },
       Check::kVerify, "invalid CA certificate at depth 0"},
      // Security level 2.
      {"Rsa1024Key", [](Recipes& r) { r.leaf.key = Generated(EVP_RSA_gen(1024)); }, Check::kVerify, "EE certificate key too weak"},
      {"Ec192Key", [](Recipes& r) { r.leaf.key = Generated(EVP_EC_gen("prime192v1")); }, Check::kVerify,
       "EE certificate key too weak"},
      {"Sha1Signature", [](Recipes& r) { r.leaf.digest = "SHA1"; }, Check::kVerify, "too weak"},
      // Serial numbers.
      {"SerialZero", [](Recipes& r) { r.leaf.serial = "0"; }, Check::kVerify, "serial number is zero"},
      {"SerialNegative", [](Recipes& r) { r.leaf.serial = "-1234"; }, Check::kVerify, "serial number is negative"},
      {"Serial21Octets", [](Recipes& r) { r.leaf.serial = "01" + std::string(40, '7'); }, Check::kVerify,
       "serial number longer than 20 octets"},
      // The TLS server certificate.
      {"ServerCertificateIsCa",
       [](Recipes& r) {
         r.leaf.basicConstraints = BasicConstraints{true, -1, true};
         r.leaf.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN;
       },
       Check::kVerify, "TLS server certificate is a CA"},
      {"ServerCertificateIsCaPurpose",
       [](Recipes& r) {
         r.leaf.basicConstraints = BasicConstraints{true, -1, true};
         r.leaf.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_CERT_SIGN;
       },
       Check::kPurpose, "TLS server certificate is a CA"},
      {"NoSubjectAltName", [](Recipes& r) { r.leaf.subjectAltNames = {}; }, Check::kVerify,
       "TLS server certificate without subjectAltName"},
      {"CommonNameFallback", [](Recipes& r) { r.leaf.subjectAltNames = {}; }, Check::kHost,
       "matches only the common name"},
      {"NoExtendedKeyUsage", [](Recipes& r) { r.leaf.extKeyUsage = {}; }, Check::kVerify,
       "TLS server certificate without extended key usage"},
      {"NoExtendedKeyUsagePurpose", [](Recipes& r) { r.leaf.extKeyUsage = {}; }, Check::kPurpose,
       "TLS server certificate without extended key usage"},
      // Name constraints, wildcards, authority information access.
      {"EmptyPermittedSubtrees",
       [](Recipes& r) { r.intermediate.extraExtensions = {{"nameConstraints", "critical,DER:3002A000"}}; },
       Check::kVerify, "name constraints with empty permitted subtrees"},
      {"EmptyExcludedSubtrees",
       [](Recipes& r) { r.intermediate.extraExtensions = {{"nameConstraints", "critical,DER:3002A100"}}; },
       Check::kVerify, "name constraints with empty excluded subtrees"},
      {"PartialWildcard",
       [](Recipes& r) {
         r.host = "host.example.com";
         r.leaf.subjectAltNames = {GeneralName::Dns("h*.example.com")};
       },
       Check::kHost, "matches only a wildcard that is not the whole leftmost label"},
      {"MalformedAuthorityInformationAccess",
       [](Recipes& r) { r.leaf.extraExtensions = {{"authorityInfoAccess", "DER:3003020101"}}; }, Check::kVerify,
       "malformed authority information access"},
  };
  return rows;
}

class StrictProfileTest : public EngineTest {
 protected:
  void SetUp() override { root_ = builder_.Root(CertSpec::Ca("/O=Example/CN=Root")); }

  // Builds the chain of `recipes` under the root.
  void Build(const Recipes& recipes) {
    host_ = recipes.host;
    intermediate_ = builder_.Issue(root_, recipes.intermediate);
    leaf_ = builder_.Issue(intermediate_, recipes.leaf);
  }

  // The row's check on an engine set up with `config`.
  uint32_t Run(Check check, const std::string& config, LogCapture& log, uint32_t strictSession = 0) {
    SessionSpec recipe;
    recipe.config = config;
    recipe.strict = strictSession;
    std::unique_ptr<CPKI> engine = StartAnother(log, recipe);
    const pki_test::Der der = leaf_.ToDer();
    switch (check) {
      case Check::kVerify:
        return Verify(*engine, leaf_, {intermediate_});
      case Check::kHost:
        return engine->HostnameCheck(host_.c_str(), der.data(), static_cast<uint32_t>(der.size()));
      case Check::kPurpose:
        return engine->PurposeCheck(1, der.data(), static_cast<uint32_t>(der.size()));
    }
    return 0;
  }

  static std::vector<std::string> StrictLines(const LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& message : log.Messages()) {
      if (message.rfind("Strict certificate checks: ", 0) == 0) lines.push_back(message);
    }
    return lines;
  }

  TestCert root_, intermediate_, leaf_;
  std::string host_;
};

class StrictProfileRowTest : public StrictProfileTest, public ::testing::WithParamInterface<Row> {};

TEST_P(StrictProfileRowTest, RefusedOnlyWithTheKeyOn) {
  const Row& row = GetParam();
  Recipes recipes;
  row.change(recipes);
  Build(recipes);
  AddAnchor(root_);
  Prepare();

  LogCapture off;
  EXPECT_EQ(Run(row.check, "", off), 1u) << off.Dump();
  EXPECT_TRUE(StrictLines(off).empty()) << off.Dump();

  LogCapture on;
  const uint32_t refused = row.check == Check::kVerify ? 5u : 0u;
  EXPECT_EQ(Run(row.check, kStrictOn, on), refused) << on.Dump();
  const std::vector<std::string> lines = StrictLines(on);
  ASSERT_FALSE(lines.empty()) << on.Dump();
  EXPECT_NE(lines.front().find(row.reason), std::string::npos) << lines.front();
}

INSTANTIATE_TEST_SUITE_P(Rules, StrictProfileRowTest, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

// Every rule kept, including a serial number of exactly 20 octets and a
// wildcard that is the whole leftmost label.
TEST_F(StrictProfileTest, ChainObeyingEveryRulePassesBothWays) {
  Recipes recipes;
  recipes.leaf.serial = "7F" + std::string(38, '1');
  recipes.leaf.subjectAltNames = {GeneralName::Dns("*.example"), GeneralName::Dns(kHost)};
  recipes.intermediate.extraExtensions = {{"nameConstraints", "critical,permitted;DNS:example"}};
  recipes.leaf.caIssuersUrls = {"http://127.0.0.1:1/intermediate.cer"};
  Build(recipes);
  AddAnchor(root_);
  Prepare();
  for (const char* config : {"", kStrictOn}) {
    SCOPED_TRACE(config);
    for (const Check check : {Check::kVerify, Check::kHost, Check::kPurpose}) {
      LogCapture log;
      EXPECT_EQ(Run(check, config, log), 1u) << log.Dump();
      EXPECT_TRUE(StrictLines(log).empty()) << log.Dump();
    }
  }
}

// Without a configuration text the key is read from pki_config of the
// settings folder, as a session reads its settings.
TEST_F(StrictProfileTest, KeyInTheSettingsFileTurnsTheProfileOn) {
  Recipes recipes;
  recipes.leaf.subjectAltNames = {};
  Build(recipes);
  AddAnchor(root_);
  Prepare();
  LogCapture off;
  EXPECT_EQ(Run(Check::kVerify, "", off), 1u) << off.Dump();
  pki_test::WriteFile(settings_.File("pki_config"), std::string("# profile\r\n") + kStrictOn);
  LogCapture on;
  EXPECT_EQ(Run(Check::kVerify, "", on), 5u) << on.Dump();
  EXPECT_TRUE(on.Has("Strict certificate checks: TLS server certificate without subjectAltName at depth 0"))
      << on.Dump();
}

// OpenSSL's server purpose and the library's purpose check refuse a server
// certificate whose only extended key usage is anyExtendedKeyUsage with the
// profile off already; with it on the purpose check names the rule.
TEST_F(StrictProfileTest, OnlyAnyExtendedKeyUsageIsRefusedBothWays) {
  Recipes recipes;
  recipes.leaf.extKeyUsage = {NID_anyExtendedKeyUsage};
  Build(recipes);
  AddAnchor(root_);
  Prepare();
  for (const char* config : {"", kStrictOn}) {
    SCOPED_TRACE(config);
    LogCapture verify;
    EXPECT_EQ(Run(Check::kVerify, config, verify), 5u) << verify.Dump();
    EXPECT_TRUE(verify.Has("Certificate validation error at depth 0: unsuitable certificate purpose (26)"))
        << verify.Dump();
    LogCapture purpose;
    EXPECT_EQ(Run(Check::kPurpose, config, purpose), 0u) << purpose.Dump();
  }
  LogCapture purpose;
  Run(Check::kPurpose, kStrictOn, purpose);
  EXPECT_TRUE(purpose.Has("Strict certificate checks: TLS server certificate with only anyExtendedKeyUsage"))
      << purpose.Dump();
}

// A strict session (which checks CRLs) applies the profile whatever the
// setting says.
TEST_F(StrictProfileTest, StrictSessionAppliesTheProfile) {
  Recipes recipes;
  recipes.leaf.subjectAltNames = {};
  Build(recipes);
  AddAnchor(root_);
  CacheCrl(builder_.IssueCrl(root_, pki_test::CrlSpec()), "root");
  CacheCrl(builder_.IssueCrl(intermediate_, pki_test::CrlSpec()), "intermediate");
  Prepare();
  LogCapture log;
  EXPECT_EQ(Run(Check::kVerify, "", log, 1), 5u) << log.Dump();
  EXPECT_TRUE(log.Has("Strict certificate checks: TLS server certificate without subjectAltName at depth 0"))
      << log.Dump();
}

}  // namespace
}  // namespace pki::test
