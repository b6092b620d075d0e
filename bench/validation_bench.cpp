// PKI_Verify of a three-certificate chain with CRL checking, over an own
// trust store of 100 anchors and a CRL file cache holding one CRL of 10,000
// entries per CA, beside its floor: one X509_verify_cert over a store built
// once with the same anchors, certificates, CRLs and flags.
//
// Run: build with -DPKI_BUILD_BENCH=ON, then ./validation_bench. The last
// lines print the ratio engine / floor; the target line asks for at most
// 1.30 times the floor's CPU time.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"

namespace {

pki_bench::ChainFixture& Shared() {
  static pki_bench::ChainFixture fixture(pki_bench::ChainOptions{});
  return fixture;
}

void BM_EngineVerify(benchmark::State& state) { Shared().Run(state); }

// The floor: the same verification with a store, untrusted set and CRL set
// that already exist.
void BM_FloorVerify(benchmark::State& state) { Shared().floor().Run(state); }

BENCHMARK(BM_FloorVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return pki_bench::RunWithRatios(argc, argv, "BM_FloorVerify", {"BM_EngineVerify"},
                                  {{"warm verify 100 anchors", 1.30, "BM_EngineVerify", "BM_FloorVerify"}});
}
