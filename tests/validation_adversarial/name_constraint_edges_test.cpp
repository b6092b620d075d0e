// DNS names that a CA's name constraints must bind although they are not
// written as the host they match: a wildcard that can stand for a host in an
// excluded subtree, a name or a subtree written with a trailing dot, a common
// name that the host check reads as a DNS name. Each row is a full
// validation under a constrained intermediate followed by the host check,
// in the default and the strict profile; the rows beside the attacks show
// what stays accepted.
#include <openssl/x509_vfy.h>

#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::GeneralName;
using pki_test::TestCert;

struct EdgeCase {
  const char* name;
  const char* constraints;  // nameConstraints of the intermediate; "" for none
  const char* commonName;
  std::vector<GeneralName> altNames;
  const char* host;
  uint32_t valid;            // Verify
  uint32_t hostMatch;        // HostnameCheck, default profile
  uint32_t hostMatchStrict;  // HostnameCheck, strict profile (no partial wildcards, never the common name)
  const char* line;          // the refusal's log line; null when OpenSSL refuses or nothing is refused
};

bool LogsNameConstraintRefusal(const LogCapture& log) {
  for (const std::string& message : log.Messages()) {
    if (message.rfind("Name constraints: ", 0) == 0) return true;
  }
  return false;
}

class NameConstraintEdgeTest : public EngineTest, public ::testing::WithParamInterface<EdgeCase> {};

TEST_P(NameConstraintEdgeTest, NamesAreJudgedAsTheHostsTheyMatch) {
  const EdgeCase& row = GetParam();
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Root"));
  CertSpec intermediateSpec = CertSpec::Ca("/O=Example/CN=Constrained Intermediate");
  if (*row.constraints != '\0') intermediateSpec.extraExtensions = {{"nameConstraints", row.constraints}};
  const TestCert intermediate = builder_.Issue(root, intermediateSpec);
  CertSpec leafSpec = CertSpec::Leaf(std::string("/O=Example/CN=") + row.commonName);
  leafSpec.subjectAltNames = row.altNames;
  const TestCert leaf = builder_.Issue(intermediate, leafSpec);
  AddAnchor(root);
  Prepare();
  const pki_test::Der der = leaf.ToDer();
  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict profile" : "default profile");
    SessionSpec session;
    session.config = strict ? "StrictCertificateChecks = 1\n" : "";
    LogCapture log;
    std::unique_ptr<CPKI> engine = StartAnother(log, session);
    EXPECT_EQ(Verify(*engine, leaf, {intermediate}), row.valid) << log.Dump();
    if (row.line != nullptr) {
      EXPECT_TRUE(log.Has(row.line)) << log.Dump();
    } else {
      EXPECT_FALSE(LogsNameConstraintRefusal(log)) << log.Dump();
    }
    log.Clear();
    EXPECT_EQ(engine->HostnameCheck(row.host, der.data(), static_cast<uint32_t>(der.size())),
              strict ? row.hostMatchStrict : row.hostMatch)
        << log.Dump();
  }
}

constexpr const char* kExcludedVictim = "critical,excluded;DNS:victim.corp.example";
constexpr const char* kWildcardLine =
    "Name constraints: DNS name '*.corp.example' at depth 0 can stand for a name in the excluded subtree "
    "'victim.corp.example' of the CA at depth 1";

INSTANTIATE_TEST_SUITE_P(
    Names, NameConstraintEdgeTest,
    ::testing::Values(
        // A wildcard that can stand for an excluded host is excluded, and the
        // certificate with it is refused whatever host it is presented for:
        // it was issued for the excluded host too.
        EdgeCase{"WildcardOverExcludedHost", kExcludedVictim, "x", {GeneralName::Dns("*.corp.example")},
                 "victim.corp.example", 5, 1, 1, kWildcardLine},
        EdgeCase{"WildcardOverExcludedHostForAnotherHost", kExcludedVictim, "x", {GeneralName::Dns("*.corp.example")},
                 "other.corp.example", 5, 1, 1, kWildcardLine},
        EdgeCase{"WildcardAmongOtherNames", kExcludedVictim, "x",
                 {GeneralName::Dns("www.other.example"), GeneralName::Dns("*.CORP.example")}, "www.other.example", 5,
                 1, 1,
                 "Name constraints: DNS name '*.CORP.example' at depth 0 can stand for a name in the excluded "
                 "subtree 'victim.corp.example' of the CA at depth 1"},
        EdgeCase{"PartialWildcardOverExcludedHost", kExcludedVictim, "x", {GeneralName::Dns("v*.corp.example")},
                 "victim.corp.example", 5, 1, 0,
                 "Name constraints: DNS name 'v*.corp.example' at depth 0 can stand for a name in the excluded "
                 "subtree 'victim.corp.example' of the CA at depth 1"},
        // The common name counts as the host's name when no DNS name is
        // there; OpenSSL does not read one with a "*" as a DNS name.
        EdgeCase{"WildcardCommonNameOverExcludedHost", kExcludedVictim, "*.corp.example",
                 {GeneralName::Email("admin@corp.example")}, "victim.corp.example", 5, 1, 0,
                 "Name constraints: common name '*.corp.example' at depth 0 can stand for a name in the excluded "
                 "subtree 'victim.corp.example' of the CA at depth 1"},
        EdgeCase{"WildcardCommonNameOutsidePermitted", "critical,permitted;DNS:other.example", "*.corp.example",
                 {GeneralName::Email("admin@corp.example")}, "victim.corp.example", 5, 1, 0,
                 "Name constraints: common name '*.corp.example' at depth 0 can stand for a name outside the "
                 "permitted subtrees of the CA at depth 1"},
        // One trailing dot ends the same name as none.
        EdgeCase{"TrailingDotNameInExcludedSubtree", "critical,excluded;DNS:victim.example", "x",
                 {GeneralName::Dns("victim.example.")}, "victim.example.", 5, 1, 1,
                 "Name constraints: DNS name 'victim.example.' at depth 0 lies in the excluded subtree "
                 "'victim.example' of the CA at depth 1"},
        EdgeCase{"TrailingDotNameUnderLeadingDotExclusion", "critical,excluded;DNS:.victim.example", "x",
                 {GeneralName::Dns("a.victim.example.")}, "a.victim.example", 5, 1, 1,
                 "Name constraints: DNS name 'a.victim.example.' at depth 0 lies in the excluded subtree "
                 "'.victim.example' of the CA at depth 1"},
        EdgeCase{"ExclusionWrittenWithTrailingDot", "critical,excluded;DNS:victim.example.", "x",
                 {GeneralName::Dns("www.victim.example")}, "www.victim.example", 5, 1, 1,
                 "Name constraints: DNS name 'www.victim.example' at depth 0 lies in the excluded subtree "
                 "'victim.example.' of the CA at depth 1"},
        EdgeCase{"TrailingDotCommonNameInExcludedSubtree", "critical,excluded;DNS:victim.example", "victim.example.",
                 {GeneralName::Email("admin@victim.example")}, "victim.example", 5, 1, 0,
                 "Name constraints: common name 'victim.example.' at depth 0 lies in the excluded subtree "
                 "'victim.example' of the CA at depth 1"},
        // OpenSSL's own comparison already refuses these.
        EdgeCase{"WildcardWhoseBaseIsExcluded", "critical,excluded;DNS:corp.example", "x",
                 {GeneralName::Dns("*.corp.example")}, "www.corp.example", 5, 1, 1, nullptr},
        EdgeCase{"WildcardOverExcludedSubdomains", "critical,excluded;DNS:.victim.corp.example", "x",
                 {GeneralName::Dns("*.victim.corp.example")}, "a.victim.corp.example", 5, 1, 1, nullptr},
        EdgeCase{"WildcardWiderThanPermitted", "critical,permitted;DNS:www.corp.example", "x",
                 {GeneralName::Dns("*.corp.example")}, "www.corp.example", 5, 1, 1, nullptr},
        // Accepted: no excluded host can be matched.
        EdgeCase{"WildcardBesideExcludedHost", "critical,excluded;DNS:victim.other.example", "x",
                 {GeneralName::Dns("*.corp.example")}, "www.corp.example", 1, 1, 1, nullptr},
        EdgeCase{"WildcardOverExcludedSubdomainsOnly", "critical,excluded;DNS:.victim.corp.example", "x",
                 {GeneralName::Dns("*.corp.example")}, "victim.corp.example", 1, 1, 1, nullptr},
        EdgeCase{"PartialWildcardThatCannotMatchExcludedHost", kExcludedVictim, "x",
                 {GeneralName::Dns("w*.corp.example")}, "www.corp.example", 1, 1, 0, nullptr},
        EdgeCase{"WildcardOneLabelAboveExcludedHost", kExcludedVictim, "x",
                 {GeneralName::Dns("*.a.corp.example")}, "www.a.corp.example", 1, 1, 1, nullptr},
        EdgeCase{"WildcardInsidePermitted", "critical,permitted;DNS:corp.example", "x",
                 {GeneralName::Dns("*.corp.example")}, "www.corp.example", 1, 1, 1, nullptr},
        EdgeCase{"WildcardCommonNameInsidePermitted", "critical,permitted;DNS:corp.example", "*.corp.example",
                 {GeneralName::Email("admin@corp.example")}, "www.corp.example", 1, 1, 0, nullptr},
        // Host names with and without one trailing dot match the same names;
        // two trailing dots leave an empty label and match nothing.
        EdgeCase{"HostWithTrailingDot", "", "x", {GeneralName::Dns("www.example")}, "www.example.", 1, 1, 1,
                 nullptr},
        EdgeCase{"NameWithTrailingDot", "", "x", {GeneralName::Dns("www.example.")}, "www.example", 1, 1, 1,
                 nullptr},
        EdgeCase{"WildcardAndHostWithTrailingDot", "", "x", {GeneralName::Dns("*.example.net")}, "www.example.net.",
                 1, 1, 1, nullptr},
        EdgeCase{"HostWithTwoTrailingDots", "", "x", {GeneralName::Dns("www.example")}, "www.example..", 1, 0, 0,
                 nullptr},
        EdgeCase{"NameWithTwoTrailingDots", "", "x", {GeneralName::Dns("www.example..")}, "www.example.", 1, 0, 0,
                 nullptr},
        EdgeCase{"TrailingDotBesideExcludedHost", "critical,excluded;DNS:victim.example", "x",
                 {GeneralName::Dns("www.example.")}, "www.example.", 1, 1, 1, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The constraints of every CA above a certificate bind it: here those of the
// trust anchor two levels up, across an intermediate without any.
TEST_F(EngineTest, ExcludedSubtreeOfTheAnchorBindsTheLeaf) {
  CertSpec rootSpec = CertSpec::Ca("/O=Example/CN=Constrained Root");
  rootSpec.extraExtensions = {{"nameConstraints", "critical,excluded;DNS:victim.corp.example"}};
  const TestCert root = builder_.Root(rootSpec);
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Intermediate"));
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=x");
  leafSpec.subjectAltNames = {GeneralName::Dns("*.corp.example")};
  const TestCert leaf = builder_.Issue(intermediate, leafSpec);
  AddAnchor(root);
  Start();
  EXPECT_EQ(Verify(leaf, {intermediate}), 5u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Name constraints: DNS name '*.corp.example' at depth 0 can stand for a name in the excluded "
                       "subtree 'victim.corp.example' of the CA at depth 2"))
      << log_.Dump();
}

// A host ending in two dots is refused with a line that says why.
TEST_F(EngineTest, HostWithAnEmptyLastLabelMatchesNothing) {
  Start();
  CertSpec recipe = CertSpec::Leaf("/O=Example/CN=www.example.");
  recipe.subjectAltNames = {GeneralName::Dns("www.example.."), GeneralName::Dns("www.example.")};
  const TestCert cert = builder_.Root(recipe);
  const pki_test::Der der = cert.ToDer();
  for (const char* host : {"www.example..", "."}) {
    SCOPED_TRACE(host);
    log_.Clear();
    EXPECT_EQ(pki_->HostnameCheck(host, der.data(), static_cast<uint32_t>(der.size())), 0u) << log_.Dump();
    EXPECT_TRUE(log_.Has(std::string("PKI_HostnameCheck: '") + host +
                         "' ends in an empty label, which no DNS name has"))
        << log_.Dump();
    EXPECT_TRUE(log_.Has("PKI_HostnameCheck: no match found")) << log_.Dump();
  }
}

}  // namespace
}  // namespace pki::test
