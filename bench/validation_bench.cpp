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

#include "pki/api/cpki.h"
#include "pki/config/config_api.h"
#include "pki/stores/store_manager.h"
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

    engine = std::make_unique<pki::CPKI>(nullptr);
    engine->PrepareFolders(settings.path().c_str(), nullptr);
    pki::StoreManager* manager = pki::GetStoreManager();
    for (const TestCert& anchor : anchors) {
      const pki_test::Der der = anchor.ToDer();
      manager->GetCVProvider()->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
    }
    std::filesystem::create_directories(settings.File("cache/crls"));
    rootCrl.WritePem(settings.File("cache/crls/root.crl"));
    intermediateCrl.WritePem(settings.File("cache/crls/intermediate.crl"));

    PkiConfig* config = nullptr;
    uint32_t line = 0, column = 0;
    pki::config::ReadConfigString(&config, "", &line, &column);
    PkiSessionParams params{};
    params.isTls = 1;
    params.useCrls = 1;
    params.settingsFolder = settings.path().c_str();
    engine->Initialize(&params, config);
    pki::config::FreeConfig(config);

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
  X509_STORE* store = X509_STORE_new();
  X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_depth(param, 10);
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL | X509_V_FLAG_TRUSTED_FIRST |
                                         X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_POLICY_CHECK |
                                         X509_V_FLAG_EXTENDED_CRL_SUPPORT);
  X509_VERIFY_PARAM_add0_policy(param, OBJ_nid2obj(NID_any_policy));
  X509_STORE_set1_param(store, param);
  X509_VERIFY_PARAM_free(param);
  for (const TestCert& anchor : f.anchors) X509_STORE_add_cert(store, anchor.x509());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, X509_dup(f.intermediate.x509()));
  STACK_OF(X509_CRL)* crls = sk_X509_CRL_new_null();
  sk_X509_CRL_push(crls, X509_CRL_dup(f.rootCrl.crl()));
  sk_X509_CRL_push(crls, X509_CRL_dup(f.intermediateCrl.crl()));
  X509* target = X509_dup(f.leaf.x509());
  for (auto _ : state) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, target, untrusted);
    X509_STORE_CTX_set0_crls(ctx, crls);
    if (X509_verify_cert(ctx) != 1) state.SkipWithError("floor verification failed");
    X509_STORE_CTX_free(ctx);
  }
  X509_free(target);
  sk_X509_CRL_pop_free(crls, X509_CRL_free);
  sk_X509_pop_free(untrusted, X509_free);
  X509_STORE_free(store);
}

BENCHMARK(BM_FloorVerify)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_EngineVerify)->Unit(benchmark::kMicrosecond);

// Prints the usual table and then the ratios of the two benchmarks' times
// (real and CPU), from the means when repetitions are asked for.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type != Run::RT_Iteration && !mean) continue;
      const std::string name = run.run_name.function_name;
      if (mean || times_.find(name) == times_.end()) {
        times_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = times_.find("BM_FloorVerify");
    const auto engine = times_.find("BM_EngineVerify");
    if (floor != times_.end() && engine != times_.end() && floor->second.first > 0 && floor->second.second > 0) {
      std::printf("ratio engine/floor: real %.2f, cpu %.2f\n", engine->second.first / floor->second.first,
                  engine->second.second / floor->second.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
