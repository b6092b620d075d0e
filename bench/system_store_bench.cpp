// PKI_Verify of a three-certificate chain (the server sends its
// intermediate) whose root is one of the system store's trust anchors: the
// machine's real OS bundle and hashed folder, plus a test root added to a
// copy of the bundle. Warm: the store's files were read by an earlier
// validation and are unchanged. Beside it the floor: one X509_verify_cert
// over a store built once with the same anchors.
//
// Run: build with -DPKI_BUILD_BENCH=ON, then ./system_store_bench. The last
// line prints the ratio of the warm validation's CPU time to the floor's.
#include <benchmark/benchmark.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pki/api/cpki.h"
#include "pki/stores/ms_provider.h"
#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

// The certificates of a PEM file.
std::vector<std::shared_ptr<X509>> ReadPemCerts(const std::string& path) {
  std::vector<std::shared_ptr<X509>> certs;
  BIO* bio = BIO_new_file(path.c_str(), "r");
  if (bio == nullptr) return certs;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) certs.emplace_back(cert, X509_free);
  ERR_clear_error();
  BIO_free(bio);
  return certs;
}

struct Fixture {
  pki_test::TempDir settings, system;
  pki_test::PkiBuilder builder;
  TestCert root, intermediate, leaf;
  std::vector<std::shared_ptr<X509>> anchors;  // the OS bundle's and the test root
  std::unique_ptr<pki::CPKI> engine;
  pki_test::Der leafDer, intermediateDer;
  PkiAsnBufferList extra{};

  Fixture() {
    // The machine's trust store as OpenSSL locates it by default.
    const std::vector<std::string> osBundle = pki::stores::MSProvider::TrustBundleFiles();
    if (osBundle.empty()) throw std::runtime_error("no OS trust bundle");
    anchors = ReadPemCerts(osBundle[0]);
    root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=Bench System Root"));
    intermediate = builder.Issue(root, CertSpec::Ca("/C=US/O=Example/CN=Bench Intermediate"));
    leaf = builder.Issue(intermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
    std::shared_ptr<X509> rootCopy(X509_dup(root.x509()), X509_free);
    anchors.push_back(rootCopy);

    std::string bundle;
    for (const auto& anchor : anchors) {
      BIO* out = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(out, anchor.get());
      char* data = nullptr;
      const long length = BIO_get_mem_data(out, &data);
      bundle.append(data, static_cast<size_t>(length));
      BIO_free(out);
    }
    pki_test::WriteFile(system.File("bundle.pem"), bundle);
    for (const char* folder : {"ROOT", "CA", "MY"}) std::filesystem::create_directories(system.File(folder));
    setenv("SSL_CERT_FILE", system.File("bundle.pem").c_str(), 1);
    setenv("NVX_SYSTEM_STORE", system.path().c_str(), 1);
    // SSL_CERT_DIR stays unset: the OS hashed folder is read too.

    engine = pki_bench::StartCrlSession(settings.path(), {}, false);
    leafDer = leaf.ToDer();
    intermediateDer = intermediate.ToDer();
    extra.data = intermediateDer.data();
    extra.length = static_cast<uint32_t>(intermediateDer.size());
    // Files are reused unread only once their last change has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    if (Verify() != 1) throw std::runtime_error("the benchmark chain does not validate");
  }

  uint32_t Verify() { return engine->Verify(leafDer.data(), static_cast<uint32_t>(leafDer.size()), &extra); }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

void BM_EngineVerifySystemStore(benchmark::State& state) {
  Fixture& f = Shared();
  for (auto _ : state) {
    if (f.Verify() != 1) state.SkipWithError("validation failed");
  }
}

void BM_FloorVerify(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<X509*> anchors;
  for (const auto& anchor : f.anchors) anchors.push_back(anchor.get());
  pki_bench::RunFloorVerify(state, anchors, f.leaf.x509(), {f.intermediate.x509()}, {}, false);
}

// The system store's share of a warm validation: proving its files
// unchanged and handing out the anchors and intermediates.
void BM_SystemStoreWarmCheck(benchmark::State& state) {
  Shared();
  auto* system = dynamic_cast<pki::stores::MSProvider*>(pki::GetStoreManager()->GetMSProvider());
  if (system == nullptr) {
    state.SkipWithError("no system store");
    return;
  }
  for (auto _ : state) {
    std::vector<pki::X509Ptr> anchors;
    system->ShareTrustAnchors(anchors);
    std::unique_ptr<CertRef> intermediate(system->nextIntermediate(nullptr));
    benchmark::DoNotOptimize(anchors.data());
  }
}

BENCHMARK(BM_FloorVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineVerifySystemStore)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SystemStoreWarmCheck)->Unit(benchmark::kMicrosecond);

// The ratio table, then the target line: the warm validation's CPU time
// over the floor's (means when repetitions are asked for).
class TargetReporter : public pki_bench::RatioReporter {
 public:
  TargetReporter() : RatioReporter("BM_FloorVerify", {"BM_EngineVerifySystemStore", "BM_SystemStoreWarmCheck"}) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type != Run::RT_Iteration && !mean) continue;
      const std::string name = run.run_name.function_name;
      if (mean || cpu_.find(name) == cpu_.end()) cpu_[name] = run.GetAdjustedCPUTime();
    }
    RatioReporter::ReportRuns(runs);
  }

  void Finalize() override {
    RatioReporter::Finalize();
    const auto floor = cpu_.find("BM_FloorVerify");
    const auto engine = cpu_.find("BM_EngineVerifySystemStore");
    if (floor == cpu_.end() || engine == cpu_.end() || floor->second <= 0) return;
    std::printf("ratio: warm PKI_Verify system store vs floor = %.2fx (target <= 1.30x)\n",
                engine->second / floor->second);
  }

 private:
  std::map<std::string, double> cpu_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
