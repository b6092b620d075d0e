// What the validation benchmarks share: the engine they measure, set up the
// way a TLS session with CRL checking sets it up; the floor they are measured
// against (one X509_verify_cert over a store, untrusted set and CRL set built
// once, with the engine's verification flags); and a reporter that prints
// each benchmark's time divided by the floor's.
#ifndef PKI_BENCH_BENCH_SUPPORT_H
#define PKI_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/config/config_api.h"
#include "pki/stores/store_manager.h"

namespace pki_bench {

// An engine over the settings folder `folder` with `anchors` added to its own
// trust store, its session started for TLS with CRL checking (unless
// `useCrls` is false) and the default settings.
inline std::unique_ptr<pki::CPKI> StartCrlSession(const std::string& folder, const std::vector<X509*>& anchors,
                                                  bool useCrls = true) {
  auto engine = std::make_unique<pki::CPKI>(nullptr);
  engine->PrepareFolders(folder.c_str(), nullptr);
  pki::StoreManager* manager = pki::GetStoreManager().get();
  for (X509* anchor : anchors) {
    unsigned char* der = nullptr;
    const int length = i2d_X509(anchor, &der);
    if (length > 0) manager->GetCVProvider()->addTrustAnchor(der, static_cast<uint32_t>(length), false);
    OPENSSL_free(der);
  }
  PkiConfig* config = nullptr;
  uint32_t line = 0, column = 0;
  pki::config::ReadConfigString(&config, "", &line, &column);
  PkiSessionParams params{};
  params.isTls = 1;
  params.useCrls = useCrls ? 1 : 0;
  params.settingsFolder = folder.c_str();
  engine->Initialize(&params, config);
  pki::config::FreeConfig(config);
  return engine;
}

// Runs the floor: `target` verified against `anchors`, with `untrusted` and
// `crls` at hand, CRL checking on (unless `useCrls` is false).
inline void RunFloorVerify(benchmark::State& state, const std::vector<X509*>& anchors, X509* target,
                           const std::vector<X509*>& untrusted, const std::vector<X509_CRL*>& crls,
                           bool useCrls = true) {
  X509_STORE* store = X509_STORE_new();
  X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set_depth(param, 10);
  const unsigned long crlFlags = useCrls ? X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL : 0;
  X509_VERIFY_PARAM_set_flags(param, crlFlags | X509_V_FLAG_TRUSTED_FIRST |
                                         X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_POLICY_CHECK |
                                         X509_V_FLAG_EXTENDED_CRL_SUPPORT);
  X509_VERIFY_PARAM_add0_policy(param, OBJ_nid2obj(NID_any_policy));
  X509_STORE_set1_param(store, param);
  X509_VERIFY_PARAM_free(param);
  for (X509* anchor : anchors) X509_STORE_add_cert(store, anchor);
  STACK_OF(X509)* untrustedStack = sk_X509_new_null();
  for (X509* cert : untrusted) sk_X509_push(untrustedStack, X509_dup(cert));
  STACK_OF(X509_CRL)* crlStack = sk_X509_CRL_new_null();
  for (X509_CRL* crl : crls) sk_X509_CRL_push(crlStack, X509_CRL_dup(crl));
  X509* copy = X509_dup(target);
  for (auto _ : state) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, copy, untrustedStack);
    X509_STORE_CTX_set0_crls(ctx, crlStack);
    if (X509_verify_cert(ctx) != 1) state.SkipWithError("floor verification failed");
    X509_STORE_CTX_free(ctx);
  }
  X509_free(copy);
  sk_X509_CRL_pop_free(crlStack, X509_CRL_free);
  sk_X509_pop_free(untrustedStack, X509_free);
  X509_STORE_free(store);
}

// Prints the usual table and then, for each of `measured`, its times (real
// and CPU) divided by those of `floor`, from the means when repetitions are
// asked for.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string floor, std::vector<std::string> measured)
      : floor_(std::move(floor)), measured_(std::move(measured)) {}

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
    const auto floor = times_.find(floor_);
    if (floor == times_.end() || floor->second.first <= 0 || floor->second.second <= 0) return;
    for (const std::string& name : measured_) {
      const auto found = times_.find(name);
      if (found == times_.end()) continue;
      std::printf("ratio %s/floor: real %.2f, cpu %.2f\n", name.c_str(), found->second.first / floor->second.first,
                  found->second.second / floor->second.second);
    }
  }

 private:
  std::string floor_;
  std::vector<std::string> measured_;
  std::map<std::string, std::pair<double, double>> times_;
};

// Runs the benchmarks with the ratio reporter.
inline int RunWithRatios(int argc, char** argv, const std::string& floor, const std::vector<std::string>& measured) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(floor, measured);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace pki_bench

#endif  // PKI_BENCH_BENCH_SUPPORT_H
