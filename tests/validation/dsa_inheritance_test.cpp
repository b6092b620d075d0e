// DSA keys without domain parameters inherit them from the issuer's DSA key.
// A chain whose keys inherit the parameters they were made with validates;
// one whose key was made with other parameters than the ones it inherits
// does not verify what it signed and is refused.
#include <openssl/dsa.h>
#include <openssl/evp.h>

#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::KeyType;
using pki_test::TestCert;

// A DSA key made with parameters of its own (not the builder's).
pki_test::KeyPtr KeyWithOtherParameters() {
  EVP_PKEY_CTX* paramCtx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  if (paramCtx == nullptr || EVP_PKEY_paramgen_init(paramCtx) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx, 2048) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx, 256) != 1 || EVP_PKEY_paramgen(paramCtx, &params) != 1) {
    EVP_PKEY_CTX_free(paramCtx);
    throw std::runtime_error("DSA parameters");
  }
  EVP_PKEY_CTX_free(paramCtx);
  EVP_PKEY_CTX* keyCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
  EVP_PKEY* key = nullptr;
  const bool ok = keyCtx != nullptr && EVP_PKEY_keygen_init(keyCtx) == 1 && EVP_PKEY_keygen(keyCtx, &key) == 1;
  EVP_PKEY_CTX_free(keyCtx);
  EVP_PKEY_free(params);
  if (!ok) throw std::runtime_error("DSA key");
  return pki_test::KeyPtr(key, EVP_PKEY_free);
}

struct Row {
  const char* name;
  bool intermediateOmits;    // the intermediate's key carries no parameters
  bool leafOmits;            // the leaf's key carries no parameters
  bool otherParameters;      // the intermediate's key was made with other parameters
  bool forged;               // the intermediate is signed by another key under the root's name
  uint32_t expected;
};

class DsaInheritanceTest : public EngineTest, public ::testing::WithParamInterface<Row> {};

TEST_P(DsaInheritanceTest, ParametersComeFromTheIssuer) {
  const Row& row = GetParam();
  CertSpec rootSpec = CertSpec::Ca("/O=Example/CN=DSA Root");
  rootSpec.keyType = KeyType::kDsa;
  const TestCert root = builder_.Root(rootSpec);
  CertSpec intermediateSpec = CertSpec::Ca("/O=Example/CN=DSA Intermediate");
  intermediateSpec.keyType = KeyType::kDsa;
  intermediateSpec.omitKeyParameters = row.intermediateOmits;
  if (row.otherParameters) intermediateSpec.key = KeyWithOtherParameters();
  const TestCert impostor = builder_.Root(rootSpec);  // same name as the root, another key
  const TestCert intermediate = builder_.Issue(row.forged ? impostor : root, intermediateSpec);
  CertSpec leafSpec = CertSpec::Leaf("/O=Example/CN=host.example");
  leafSpec.keyType = KeyType::kDsa;
  leafSpec.omitKeyParameters = row.leafOmits;
  leafSpec.digest = "SHA256";
  const TestCert leaf = builder_.Issue(intermediate, leafSpec);
  AddAnchor(root);
  Start();
  EXPECT_EQ(Verify(leaf, {intermediate}), row.expected) << log_.Dump();
  const std::string inheritsFromRoot =
      "DSA key of CN=DSA Intermediate, O=Example inherits the domain parameters of CN=DSA Root, O=Example";
  const std::string leafInherits =
      "DSA key of CN=host.example, O=Example inherits the domain parameters of CN=DSA Intermediate, O=Example";
  EXPECT_EQ(log_.Has(inheritsFromRoot), row.intermediateOmits && !row.forged) << log_.Dump();
  EXPECT_EQ(log_.Has(leafInherits), row.leafOmits) << log_.Dump();
  if (row.expected == 1) {
    EXPECT_TRUE(log_.Has("Certificate path built")) << log_.Dump();
  } else if (!row.forged) {
    EXPECT_TRUE(log_.Has("Certificate validation error at depth 0: certificate signature failure (7)"))
        << log_.Dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Chains, DsaInheritanceTest,
    ::testing::Values(Row{"LeafInherits", false, true, false, false, 1},
                      Row{"IntermediateInherits", true, false, false, false, 1},
                      Row{"BothInherit", true, true, false, false, 1},
                      Row{"IntermediateInheritsOtherParameters", true, false, true, false, 5},
                      Row{"IntermediateSignedByAnotherKey", true, false, false, true, 5}),
    [](const ::testing::TestParamInfo<Row>& info) { return info.param.name; });

}  // namespace
}  // namespace pki::test
