// PKI_Verify of a three-certificate chain with CRL checking, over an own
// trust store of 100 anchors and a CRL file cache holding one CRL of 10,000
// entries per CA, beside its floor: one X509_verify_cert over a store built
// once with the same anchors, certificates, CRLs and flags.
//
// Run: build with -DPKI_BUILD_BENCH=ON, then ./validation_bench. The last
// line prints the ratio engine / floor.
#include <benchmark/benchmark.h>
#include <openssl/x509_vfy.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pki/api/cpki.h"
#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::TestCert;
using pki_test::TestCrl;

constexpr int kAnchors = 100;
constexpr int kRevokedPerCrl = 10000;

// Everything both benchmarks share, made once.
struct Fixture {
  pki_test::TempDir settings;
  pki_test::PkiBuilder builder;
  std::vector<TestCert> anchors;  // anchors[0] is the chain's root
  TestCert intermediate, leaf;
  TestCrl rootCrl, intermediateCrl;
  std::unique_ptr<pki::CPKI> engine;
  pki_test::Der leafDer, intermediateDer;
  PkiAsnBufferList extra{};

  Fixture() {
    for (int i = 0; i < kAnchors; ++i) {
      anchors.push_back(builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Root " + std::to_string(i))));
    }
    intermediate = builder.Issue(anchors[0], CertSpec::Ca("/C=US/O=Example/CN=Intermediate"));
    leaf = builder.Issue(intermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
    rootCrl = builder.IssueCrl(anchors[0], Revoking(0x100000));
    intermediateCrl = builder.IssueCrl(intermediate, Revoking(0x200000));

    std::filesystem::create_directories(settings.File("cache/crls"));
    rootCrl.WritePem(settings.File("cache/crls/root.crl"));
    intermediateCrl.WritePem(settings.File("cache/crls/intermediate.crl"));
    std::vector<X509*> anchorCerts;
    for (const TestCert& anchor : anchors) anchorCerts.push_back(anchor.x509());
    engine = pki_bench::StartCrlSession(settings.path(), anchorCerts);

    leafDer = leaf.ToDer();
    intermediateDer = intermediate.ToDer();
    extra.data = intermediateDer.data();
    extra.length = static_cast<uint32_t>(intermediateDer.size());
    // Files are reused unread only once their last change has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    if (Verify() != 1) throw std::runtime_error("the benchmark chain does not validate");
  }

  static CrlSpec Revoking(uint64_t firstSerial) {
    CrlSpec recipe;
    recipe.revoked.reserve(kRevokedPerCrl);
    char hex[32];
    for (int i = 0; i < kRevokedPerCrl; ++i) {
      std::snprintf(hex, sizeof(hex), "%llX", static_cast<unsigned long long>(firstSerial + i));
      recipe.revoked.emplace_back(hex);
    }
    return recipe;
  }

  uint32_t Verify() { return engine->Verify(leafDer.data(), static_cast<uint32_t>(leafDer.size()), &extra); }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_EngineVerify(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (f.Verify() != 1) state.SkipWithError("validation failed");
  }
}

// The floor: the same verification with a store, untrusted set and CRL set
// that already exist.
void BM_FloorVerify(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<X509*> anchors;
  for (const TestCert& anchor : f.anchors) anchors.push_back(anchor.x509());
  pki_bench::RunFloorVerify(state, anchors, f.leaf.x509(), {f.intermediate.x509()},
                            {f.rootCrl.crl(), f.intermediateCrl.crl()});
}

BENCHMARK(BM_FloorVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return pki_bench::RunWithRatios(argc, argv, "BM_FloorVerify", {"BM_EngineVerify"});
}
