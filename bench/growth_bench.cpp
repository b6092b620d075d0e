// How warm validation scales with what the engine holds: PKI_Verify of a
// three-certificate chain with CRL checking (the chain of validation_bench)
// as one quantity grows, each point beside its floor, one X509_verify_cert
// over a store built once with the same anchors, certificates and CRLs:
//   - anchors in the own trust store: 100, 1,000, 10,000;
//   - entries of the CRL of each CA in the CRL file cache: 10,000, 100,000,
//     1,000,000;
//   - files in the certificate file cache, which holds the intermediate (the
//     leaf comes alone; the floor gets the same certificates as its
//     untrusted set): 100, 10,000;
//   - instances over the same settings folder, each validating on a thread
//     of its own: 1, 2, 4 (the floor on as many threads over one store; real
//     time, since the work of all threads counts).
// Every point not named otherwise has 100 anchors, 10,000 entries per CRL,
// the intermediate sent with the leaf, and one thread.
//
// The rule: each point's time is at most 1.30 times its floor's (CPU time;
// real time for threads), and the curve does not rise faster than the
// floor's: the ratio at the largest point of a quantity is at most 1.20 times
// the ratio at its smallest point. One target line per point and per curve.
//
// Run: ./growth_bench. Each fixture is built once (the two CRLs of a million
// entries in a few seconds) and dropped before the next one is built.
#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"

namespace {

using pki_bench::ChainFixture;
using pki_bench::ChainOptions;
using pki_bench::RatioTarget;

constexpr int kMaxThreads = 4;
constexpr double kPointTarget = 1.30;
constexpr double kCurveTarget = 1.20;

// The fixture of the point being measured; the previous one goes first, so
// that only one set of large CRLs is held at a time.
ChainFixture& Use(const ChainOptions& options) {
  static std::mutex mutex;
  static std::unique_ptr<ChainFixture> current;
  std::lock_guard<std::mutex> guard(mutex);
  if (current == nullptr || !(current->options() == options)) {
    current.reset();
    current = std::make_unique<ChainFixture>(options);
  }
  return *current;
}

std::vector<RatioTarget> Register() {
  const ChainOptions base;
  ChainOptions threaded = base;
  threaded.engines = kMaxThreads;
  std::vector<RatioTarget> targets;
  // `key` names the quantity in benchmark names, `quantity` in ratio lines.
  auto add = [&](const std::string& key, const std::string& quantity, const std::string& value,
                 ChainOptions options, int threads) {
    const std::string point = key + ":" + value;
    const std::string suffix = threads > 1 ? "/threads:" + std::to_string(threads) : "";
    auto floor = benchmark::RegisterBenchmark(("BM_Floor/" + point).c_str(), [options](benchmark::State& state) {
      Use(options).floor().Run(state);
    });
    auto engine = benchmark::RegisterBenchmark(("BM_Engine/" + point).c_str(), [options](benchmark::State& state) {
      Use(options).Run(state, state.thread_index());
    });
    for (benchmark::internal::Benchmark* each : {floor, engine}) {
      each->Unit(benchmark::kMicrosecond);
      if (threads > 0) each->Threads(threads)->UseRealTime();
    }
    targets.push_back(RatioTarget{"growth " + quantity + " " + value, kPointTarget, "BM_Engine/" + point + suffix,
                                  "BM_Floor/" + point + suffix, threads > 0});
    return targets.back();
  };
  auto curve = [&](const std::string& quantity, const RatioTarget& smallest, const RatioTarget& largest,
                   const std::string& span) {
    RatioTarget target = largest;
    target.name = "growth " + quantity + " curve " + span;
    target.target = kCurveTarget;
    target.baseMeasured = smallest.measured;
    target.baseFloor = smallest.floor;
    targets.push_back(target);
  };

  const RatioTarget anchors100 = add("anchors", "anchors", "100", base, 0);
  ChainOptions options = base;
  options.anchors = 1000;
  add("anchors", "anchors", "1000", options, 0);
  options.anchors = 10000;
  curve("anchors", anchors100, add("anchors", "anchors", "10000", options, 0), "10000 vs 100");

  const RatioTarget crl10k = add("crl", "CRL entries", "10000", base, 0);
  options = base;
  options.revokedPerCrl = 100000;
  add("crl", "CRL entries", "100000", options, 0);
  options.revokedPerCrl = 1000000;
  curve("CRL entries", crl10k, add("crl", "CRL entries", "1000000", options, 0), "1000000 vs 10000");

  options = base;
  options.cachedCertificates = 100;
  const RatioTarget cache100 = add("cache", "cache files", "100", options, 0);
  options.cachedCertificates = 10000;
  curve("cache files", cache100, add("cache", "cache files", "10000", options, 0), "10000 vs 100");

  const RatioTarget threads1 = add("threads", "threads", "1", threaded, 1);
  add("threads", "threads", "2", threaded, 2);
  curve("threads", threads1, add("threads", "threads", "4", threaded, kMaxThreads), "4 vs 1");
  return targets;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<RatioTarget> targets = Register();
  return pki_bench::RunWithRatios(argc, argv, "", {}, targets);
}
