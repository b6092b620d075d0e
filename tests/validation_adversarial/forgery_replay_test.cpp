// Two attacks replayed through `pkitool verify`, as a user would run it:
//  - a CA held alone as trust anchor, its genuine CRL in the CRL cache, CRL
//    checking on: a leaf that names the CA as issuer but is signed by another
//    key (no authority key identifier), and an expired leaf the CA really
//    issued;
//  - the root as anchor, CRLs and OCSP on: a leaf that names the root as
//    issuer, signed by another key, whose distribution point cannot be
//    reached and whose AIA names the root's real responder, which answers
//    good for the serial number it borrowed.
// Beside them the genuine leaf in the first set-up, which must pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/validation_adversarial/forgery_material.h"

namespace pki::test {
namespace {

using pki_test::TestCert;
using pki_test::TestCrl;

struct ReplayCase {
  const char* name;
  TestCert ForgeryMaterial::*cert;
  TestCert ForgeryMaterial::*anchor;
  bool cacheCaCrl;
  std::vector<std::string> switches;
  int exitCode;  // 0 valid, 1 not valid
  std::vector<std::string> lines;
};

void PrintTo(const ReplayCase& c, std::ostream* out) { *out << c.name; }

class ForgeryReplayTest : public ::testing::TestWithParam<ReplayCase> {
 protected:
  static void SetUpTestSuite() {
    material_ = std::make_unique<ForgeryMaterial>();
    ForgeryMaterial& m = *material_;
    // The root's forgery again, with a distribution point where nothing
    // listens.
    pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/C=US/O=Example/CN=forged-root.example");
    recipe.serial = m.ca.SerialHex();
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri("http://127.0.0.1:9/root.crl")};
    recipe.crlDistributionPoints = {point};
    recipe.ocspUrls = {m.rootResponder->Url()};
    m.forgedUnderRoot = Resign(m.builder.Issue(m.root, recipe), pki_test::FreshKey(pki_test::KeyType::kEcP256).get());
  }
  static void TearDownTestSuite() { material_.reset(); }

  // Runs pkitool verify over a fresh settings folder with a home of its own.
  ProcessResult Run(const ReplayCase& c) {
    const ForgeryMaterial& m = *material_;
    const std::string settings = dir_.File("settings");
    std::filesystem::create_directories(settings);
    if (c.cacheCaCrl) {
      std::filesystem::create_directories(settings + "/cache/crls");
      m.caCrl.WritePem(settings + "/cache/crls/issuing-ca.crl");
    }
    (m.*c.cert).WriteDer(dir_.File("cert.der"));
    (m.*c.anchor).WritePem(dir_.File("anchor.pem"));
    std::filesystem::create_directories(dir_.File("home/tmp"));
    const std::map<std::string, std::string> env = {{"HOME", dir_.File("home")},
                                                    {"XDG_CONFIG_HOME", dir_.File("home/config")},
                                                    {"XDG_STATE_HOME", dir_.File("home/state")},
                                                    {"XDG_DATA_HOME", dir_.File("home/data")},
                                                    {"XDG_CACHE_HOME", dir_.File("home/cache")},
                                                    {"TMPDIR", dir_.File("home/tmp")},
                                                    {"NVX_POLICY_FILE", dir_.File("home/no-policy.reg")}};
    std::vector<std::string> argv = {BinaryDir() + "/pkitool",
                                     "verify",
                                     dir_.File("cert.der"),
                                     "--trust",
                                     dir_.File("anchor.pem"),
                                     "--settings",
                                     settings};
    argv.insert(argv.end(), c.switches.begin(), c.switches.end());
    return RunProcess(argv, env);
  }

  static inline std::unique_ptr<ForgeryMaterial> material_;
  pki_test::TempDir dir_;
};

TEST_P(ForgeryReplayTest, VerdictAndReason) {
  const ReplayCase& c = GetParam();
  const ProcessResult result = Run(c);
  ASSERT_EQ(result.exitCode, c.exitCode) << result.output << result.errors;
  // The narration on stderr, the verdict on stdout.
  for (const std::string& line : c.lines) {
    EXPECT_NE(result.errors.find("PKI: " + line + "\n"), std::string::npos) << line << "\n" << result.errors;
  }
  const bool valid = c.exitCode == 0;
  EXPECT_EQ(result.output.rfind("Verdict: valid (", 0) == 0, valid) << result.output;
  if (!valid) {
    EXPECT_EQ(result.errors.find("PKI: Certificate path validated using"), std::string::npos) << result.errors;
    EXPECT_EQ(result.errors.find("PKI: Validating certificate path using OCSP"), std::string::npos) << result.errors;
    EXPECT_EQ(result.output.rfind("Verdict: not valid: the certificate path does not validate: ", 0), 0u)
        << result.output;
    EXPECT_NE(result.output.find(" (status 5) (certificate "), std::string::npos) << result.output;
  }
}

constexpr const char* kCrlCached = "Crl file cache loaded with 1 crls";
constexpr const char* kBadSignature = "Certificate validation error at depth 0: certificate signature failure (7)";

INSTANTIATE_TEST_SUITE_P(
    Attacks, ForgeryReplayTest,
    ::testing::Values(ReplayCase{"GenuineLeafUnderCaAnchor",
                                 &ForgeryMaterial::good,
                                 &ForgeryMaterial::ca,
                                 true,
                                 {"--crl"},
                                 0,
                                 {kCrlCached, "Certificate path validated using CRLs"}},
                      ReplayCase{"ForgedLeafWithoutKeyIdUnderCaAnchor",
                                 &ForgeryMaterial::forgedWithoutKeyId,
                                 &ForgeryMaterial::ca,
                                 true,
                                 {"--crl"},
                                 1,
                                 {kCrlCached, kBadSignature}},
                      ReplayCase{"ExpiredLeafUnderCaAnchor",
                                 &ForgeryMaterial::expired,
                                 &ForgeryMaterial::ca,
                                 true,
                                 {"--crl"},
                                 1,
                                 {kCrlCached, "Certificate validation error at depth 0: certificate has expired (10)"}},
                      ReplayCase{"ForgedLeafUnderRootWithUnreachableCrlAndGoodOcsp",
                                 &ForgeryMaterial::forgedUnderRoot,
                                 &ForgeryMaterial::root,
                                 false,
                                 {"--crl", "--ocsp"},
                                 1,
                                 {"Build and validate certificate path (CRLs=yes, OCSP=yes)...", kBadSignature}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pki::test
