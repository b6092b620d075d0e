// PKI_Verify of a three-certificate chain with CRL checking where the
// intermediate and its CRL must be fetched from a local HTTP server (the
// leaf's authorityInfoAccess and cRLDistributionPoints name them):
//
//   BM_ColdVerify  the file caches hold neither: one certificate and one CRL
//                  are downloaded, then the path is built again.
//   BM_WarmVerify  the same validation once both sit in the file caches.
//   BM_FloorVerify one X509_verify_cert over a store, untrusted set and CRL
//                  set built once with the same objects.
//
// The server is tests/servers/http_server.py on 127.0.0.1. Run: build with
// -DPKI_BUILD_BENCH=ON, then ./online_validation_bench. The last lines print
// the ratios cold / floor and warm / floor.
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
#include "tests/support/http_test_server.h"
#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;
using pki_test::CrlSpec;
using pki_test::DistPoint;
using pki_test::GeneralName;
using pki_test::TestCert;
using pki_test::TestCrl;

struct Fixture {
  pki_test::TempDir settings;
  pki::test::HttpTestServer server;
  pki_test::PkiBuilder builder;
  TestCert root, intermediate, leaf;
  TestCrl rootCrl, intermediateCrl;
  std::unique_ptr<pki::CPKI> engine;
  pki_test::Der leafDer;

  Fixture() {
    root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Bench Root"));
    intermediate = builder.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Bench Intermediate"));
    CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=host.example");
    leafSpec.caIssuersUrls = {server.BaseUrl() + "/file/intermediate.cer"};
    DistPoint point;
    point.fullName = {GeneralName::Uri(server.BaseUrl() + "/file/intermediate.crl")};
    leafSpec.crlDistributionPoints = {point};
    leaf = builder.Issue(intermediate, leafSpec);
    rootCrl = builder.IssueCrl(root, CrlSpec());
    intermediateCrl = builder.IssueCrl(intermediate, CrlSpec());
    server.Put("intermediate.cer", intermediate.ToDer());
    server.Put("intermediate.crl", intermediateCrl.ToDer());

    // The root's CRL is at hand; only the intermediate's has to be fetched.
    std::filesystem::create_directories(settings.File("cache/crls"));
    rootCrl.WritePem(settings.File("cache/crls/root.crl"));
    engine = pki_bench::StartCrlSession(settings.path(), {root.x509()});
    leafDer = leaf.ToDer();
    if (Verify() != 1) throw std::runtime_error("the benchmark chain does not validate");
  }

  // Removes what the downloads left in the file caches.
  void ForgetDownloads() {
    for (const char* folder : {"cache/certs", "cache/crls"}) {
      std::error_code ec;
      for (const auto& entry : std::filesystem::directory_iterator(settings.File(folder), ec)) {
        if (entry.path().filename() != "root.crl") std::filesystem::remove(entry.path(), ec);
      }
    }
  }

  uint32_t Verify() { return engine->Verify(leafDer.data(), static_cast<uint32_t>(leafDer.size()), nullptr); }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_ColdVerify(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    state.PauseTiming();
    f.ForgetDownloads();
    state.ResumeTiming();
    if (f.Verify() != 1) state.SkipWithError("cold validation failed");
  }
}

void BM_WarmVerify(benchmark::State& state) {
  Fixture& f = Shared();
  f.ForgetDownloads();
  if (f.Verify() != 1) state.SkipWithError("validation failed");
  // Cache files are reused unread only once their last change has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  for (auto _ : state) {
    if (f.Verify() != 1) state.SkipWithError("warm validation failed");
  }
}

void BM_FloorVerify(benchmark::State& state) {
  Fixture& f = Shared();
  pki_bench::RunFloorVerify(state, {f.root.x509()}, f.leaf.x509(), {f.intermediate.x509()},
                            {f.rootCrl.crl(), f.intermediateCrl.crl()});
}

BENCHMARK(BM_FloorVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WarmVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ColdVerify)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  return pki_bench::RunWithRatios(argc, argv, "BM_FloorVerify", {"BM_WarmVerify", "BM_ColdVerify"});
}
