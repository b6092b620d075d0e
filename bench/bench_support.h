// What the validation benchmarks share: the engine they measure, set up the
// way a TLS session with CRL checking sets it up; the floor they are measured
// against (one X509_verify_cert over a store, untrusted set and CRL set built
// once, with the engine's verification flags); the chain, anchors and CRLs
// of the warm-validation benchmarks; and a reporter that prints each
// benchmark's time divided by the floor's, and target ratio lines.
#ifndef PKI_BENCH_BENCH_SUPPORT_H
#define PKI_BENCH_BENCH_SUPPORT_H

#include <benchmark/benchmark.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/config/config_api.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_file.h"
#include "pki/stores/store_lock.h"
#include "pki/stores/store_manager.h"
#include "tests/support/pki_builder.h"

namespace pki_bench {

// Makes `anchors` the only certificates of the own trust store, in one write
// of the trust file (adding them one by one rewrites the file each time).
inline void InstallTrustAnchors(const std::vector<X509*>& anchors) {
  pki::stores::CVProvider* own = pki::GetStoreManager()->OwnStore();
  own->removeAllTrustAnchors();
  if (anchors.empty()) return;
  const std::string path = own->TrustPath();
  pki::stores::StoreLock lock(path);
  pki::stores::StoreContents contents;
  for (X509* anchor : anchors) contents.certificates.emplace_back(X509_dup(anchor));
  pki::stores::WriteStoreFile(path, contents);
}

// An engine over the settings folder `folder`, its session started for TLS
// with CRL checking (unless `useCrls` is false) and the default settings;
// with `anchors`, those become its own trust store first (see
// InstallTrustAnchors), else the trust store stays as it is.
inline std::unique_ptr<pki::CPKI> StartSession(const std::string& folder, const std::vector<X509*>* anchors,
                                               bool useCrls = true) {
  auto engine = std::make_unique<pki::CPKI>(nullptr);
  engine->PrepareFolders(folder.c_str(), nullptr);
  if (anchors != nullptr) InstallTrustAnchors(*anchors);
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

// An engine over the settings folder `folder` with `anchors` as its own
// trust store, its session started for TLS with CRL checking (unless
// `useCrls` is false) and the default settings.
inline std::unique_ptr<pki::CPKI> StartCrlSession(const std::string& folder, const std::vector<X509*>& anchors,
                                                  bool useCrls = true) {
  return StartSession(folder, &anchors, useCrls);
}

// The floor's material, built once: a store with `anchors` and the engine's
// verification flags, the untrusted set and the CRL set. One Floor may verify
// on several threads at once.
class Floor {
 public:
  Floor(const std::vector<X509*>& anchors, X509* target, const std::vector<X509*>& untrusted,
        const std::vector<X509_CRL*>& crls, bool useCrls = true)
      : store_(X509_STORE_new(), X509_STORE_free), untrusted_(sk_X509_new_null()),
        crls_(sk_X509_CRL_new_null()), target_(X509_dup(target), X509_free) {
    X509_VERIFY_PARAM* param = X509_VERIFY_PARAM_new();
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    X509_VERIFY_PARAM_set_depth(param, 10);
    const unsigned long crlFlags = useCrls ? X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL : 0;
    X509_VERIFY_PARAM_set_flags(param, crlFlags | X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN |
                                           X509_V_FLAG_POLICY_CHECK | X509_V_FLAG_EXTENDED_CRL_SUPPORT);
    X509_VERIFY_PARAM_add0_policy(param, OBJ_nid2obj(NID_any_policy));
    X509_STORE_set1_param(store_.get(), param);
    X509_VERIFY_PARAM_free(param);
    // X509_STORE_add_cert sorts the store's objects at every call, which
    // makes thousands of anchors take minutes: they go in together, sorted
    // once (they are distinct).
    X509_STORE_lock(store_.get());
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store_.get());
    for (X509* anchor : anchors) {
      X509_OBJECT* object = X509_OBJECT_new();
      X509_OBJECT_set1_X509(object, anchor);
      sk_X509_OBJECT_push(objects, object);
    }
    sk_X509_OBJECT_sort(objects);
    X509_STORE_unlock(store_.get());
    for (X509* cert : untrusted) sk_X509_push(untrusted_.get(), X509_dup(cert));
    // Up-references, not copies: a copy of a CRL with a million entries
    // costs seconds, and verification only reads it.
    for (X509_CRL* crl : crls) {
      X509_CRL_up_ref(crl);
      sk_X509_CRL_push(crls_.get(), crl);
    }
  }

  // One verification; true when it succeeded.
  bool Verify() const {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store_.get(), target_.get(), untrusted_.get());
    X509_STORE_CTX_set0_crls(ctx, crls_.get());
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    return ok;
  }

  // Verifies once per iteration of `state`.
  void Run(benchmark::State& state) const {
    for (auto _ : state) {
      if (!Verify()) state.SkipWithError("floor verification failed");
    }
  }

 private:
  struct FreeCerts {
    void operator()(STACK_OF(X509) * certs) const { sk_X509_pop_free(certs, X509_free); }
  };
  struct FreeCrls {
    void operator()(STACK_OF(X509_CRL) * crls) const { sk_X509_CRL_pop_free(crls, X509_CRL_free); }
  };
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store_;
  std::unique_ptr<STACK_OF(X509), FreeCerts> untrusted_;
  std::unique_ptr<STACK_OF(X509_CRL), FreeCrls> crls_;
  std::unique_ptr<X509, decltype(&X509_free)> target_;
};

// Runs the floor: `target` verified against `anchors`, with `untrusted` and
// `crls` at hand, CRL checking on (unless `useCrls` is false).
inline void RunFloorVerify(benchmark::State& state, const std::vector<X509*>& anchors, X509* target,
                           const std::vector<X509*>& untrusted, const std::vector<X509_CRL*>& crls,
                           bool useCrls = true) {
  Floor(anchors, target, untrusted, crls, useCrls).Run(state);
}

namespace detail {

inline void AppendDer(std::string& out, unsigned char tag, const std::string& body) {
  out += static_cast<char>(tag);
  const size_t length = body.size();
  if (length < 0x80) {
    out += static_cast<char>(length);
  } else {
    std::string bytes;
    for (size_t rest = length; rest != 0; rest >>= 8) bytes.insert(bytes.begin(), static_cast<char>(rest & 0xFF));
    out += static_cast<char>(0x80 | bytes.size());
    out += bytes;
  }
  out += body;
}

inline std::string Der(unsigned char tag, const std::string& body) {
  std::string out;
  AppendDer(out, tag, body);
  return out;
}

// The extent of the DER element at `at`: its header and content lengths.
struct Element {
  size_t header = 0, content = 0;
  size_t size() const { return header + content; }
};

inline Element ReadElement(const std::string& der, size_t at) {
  if (at + 2 > der.size()) throw std::runtime_error("truncated DER");
  Element element;
  const auto first = static_cast<unsigned char>(der[at + 1]);
  if (first < 0x80) {
    element.header = 2;
    element.content = first;
  } else {
    const size_t count = first & 0x7F;
    element.header = 2 + count;
    if (at + element.header > der.size()) throw std::runtime_error("truncated DER");
    for (size_t i = 0; i < count; ++i) {
      element.content = element.content << 8 | static_cast<unsigned char>(der[at + 2 + i]);
    }
  }
  if (at + element.size() > der.size()) throw std::runtime_error("truncated DER");
  return element;
}

}  // namespace detail

// A CRL of `issuer` revoking `count` serial numbers from `firstSerial` on,
// each an hour ago. The builder's per-entry objects make a list of a million
// entries slow, so the entries are written as DER directly into the body of
// an empty CRL the builder made (keeping its dates and extensions), which is
// then signed again with the issuer's key.
inline pki_test::TestCrl IssueLargeCrl(pki_test::PkiBuilder& builder, const pki_test::TestCert& issuer,
                                       uint64_t firstSerial, size_t count) {
  using detail::Der;
  const pki_test::Der emptyDer = builder.IssueCrl(issuer, pki_test::CrlSpec{}).ToDer();
  const std::string empty(emptyDer.begin(), emptyDer.end());
  const detail::Element outer = detail::ReadElement(empty, 0);
  const size_t tbsAt = outer.header;
  const detail::Element tbs = detail::ReadElement(empty, tbsAt);
  const std::string algorithm = empty.substr(tbsAt + tbs.size(), detail::ReadElement(empty, tbsAt + tbs.size()).size());

  std::string revokedAt;
  {
    char text[16];
    const std::time_t when = std::time(nullptr) - 3600;
    struct tm parts {};
    gmtime_r(&when, &parts);
    std::strftime(text, sizeof text, "%y%m%d%H%M%SZ", &parts);
    revokedAt = Der(V_ASN1_UTCTIME, text);
  }
  std::string entries;
  entries.reserve(count * 24);
  std::string serial, entry;
  for (size_t i = 0; i < count; ++i) {
    serial.clear();
    for (uint64_t rest = firstSerial + i; rest != 0; rest >>= 8) {
      serial.insert(serial.begin(), static_cast<char>(rest & 0xFF));
    }
    if (serial.empty() || (static_cast<unsigned char>(serial[0]) & 0x80) != 0) serial.insert(serial.begin(), '\0');
    entry = Der(V_ASN1_INTEGER, serial);
    entry += revokedAt;
    detail::AppendDer(entries, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, entry);
  }

  // The list goes after the dates, before the [0] extensions.
  std::string body;
  bool placed = false;
  for (size_t at = tbsAt + tbs.header; at < tbsAt + tbs.size();) {
    const size_t size = detail::ReadElement(empty, at).size();
    if (static_cast<unsigned char>(empty[at]) == 0xA0) {
      detail::AppendDer(body, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, entries);
      placed = true;
    }
    body += empty.substr(at, size);
    at += size;
  }
  if (!placed) detail::AppendDer(body, V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, entries);
  const std::string signedPart = Der(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, body);

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t length = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(signedPart.data());
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, issuer.key()) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &length, data, signedPart.size()) != 1) {
    throw std::runtime_error("cannot sign the large CRL");
  }
  std::string signature(length + 1, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data() + 1), &length, data,
                     signedPart.size()) != 1) {
    throw std::runtime_error("cannot sign the large CRL");
  }
  signature.resize(length + 1);
  const std::string crlDer =
      Der(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, signedPart + algorithm + Der(V_ASN1_BIT_STRING, signature));
  const auto* in = reinterpret_cast<const unsigned char*>(crlDer.data());
  X509_CRL* crl = d2i_X509_CRL(nullptr, &in, static_cast<long>(crlDer.size()));
  if (crl == nullptr) throw std::runtime_error("the large CRL does not decode");
  return pki_test::TestCrl(std::shared_ptr<X509_CRL>(crl, X509_CRL_free));
}

// What a warm-validation benchmark validates: `anchors` self-signed roots in
// the own trust store, of which the first issued an intermediate that issued
// the leaf; a CRL of `revokedPerCrl` entries from the root and from the
// intermediate in the CRL file cache. With `cachedCertificates`, the
// certificate file cache holds the intermediate among that many certificates
// and the leaf is validated alone; else the intermediate comes with it.
struct ChainOptions {
  int anchors = 100;
  size_t revokedPerCrl = 10000;
  int cachedCertificates = 0;
  int engines = 1;  // instances over the same settings folder
  bool operator==(const ChainOptions&) const = default;
};

class ChainFixture {
 public:
  explicit ChainFixture(const ChainOptions& options) : options_(options) {
    using pki_test::CertSpec;
    const pki_test::TestCert first = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Root 0"));
    anchors_.push_back(first);
    // The other roots share one key: their number, not their keys, is what
    // is measured.
    for (int i = 1; i < options.anchors; ++i) {
      CertSpec recipe = CertSpec::Ca("/C=US/O=Example/CN=Root " + std::to_string(i));
      recipe.key = first.sharedKey();
      anchors_.push_back(builder_.Root(recipe));
    }
    intermediate_ = builder_.Issue(first, CertSpec::Ca("/C=US/O=Example/CN=Intermediate"));
    leaf_ = builder_.Issue(intermediate_, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
    rootCrl_ = IssueLargeCrl(builder_, first, 0x10000000, options.revokedPerCrl);
    intermediateCrl_ = IssueLargeCrl(builder_, intermediate_, 0x20000000, options.revokedPerCrl);

    std::filesystem::create_directories(settings_.File("cache/crls"));
    rootCrl_.WriteDer(settings_.File("cache/crls/root.crl"));
    intermediateCrl_.WriteDer(settings_.File("cache/crls/intermediate.crl"));
    if (options.cachedCertificates > 0) {
      std::filesystem::create_directories(settings_.File("cache/certs"));
      intermediate_.WritePem(settings_.File("cache/certs/intermediate.cer"));
      for (int i = 1; i < options.cachedCertificates; ++i) {
        CertSpec recipe = CertSpec::Ca("/C=US/O=Example/CN=Cached " + std::to_string(i));
        recipe.key = first.sharedKey();
        const pki_test::TestCert cached = builder_.Issue(first, recipe);
        cached.WritePem(settings_.File("cache/certs/cached-" + std::to_string(i) + ".cer"));
        cached_.push_back(cached);
      }
    }
    std::vector<X509*> anchorCerts;
    for (const pki_test::TestCert& anchor : anchors_) anchorCerts.push_back(anchor.x509());
    engines_.push_back(StartCrlSession(settings_.path(), anchorCerts));
    for (int i = 1; i < options.engines; ++i) engines_.push_back(StartSession(settings_.path(), nullptr));

    leafDer_ = leaf_.ToDer();
    intermediateDer_ = intermediate_.ToDer();
    if (options.cachedCertificates == 0) {
      extra_.data = intermediateDer_.data();
      extra_.length = static_cast<uint32_t>(intermediateDer_.size());
    }
    std::vector<X509*> untrusted{intermediate_.x509()};
    for (const pki_test::TestCert& cached : cached_) untrusted.push_back(cached.x509());
    floor_ = std::make_unique<Floor>(anchorCerts, leaf_.x509(), untrusted,
                                     std::vector<X509_CRL*>{rootCrl_.crl(), intermediateCrl_.crl()});
    // Files are reused unread only once their last change has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    // The first validation of an instance reads and sets up everything
    // (cold); its time is shown beside the warm ones measured.
    const auto coldStart = std::chrono::steady_clock::now();
    for (int i = 0; i < options.engines; ++i) {
      if (Verify(i) != 1) throw std::runtime_error("the benchmark chain does not validate");
    }
    const std::chrono::duration<double> cold = std::chrono::steady_clock::now() - coldStart;
    std::fprintf(stderr, "chain: %d anchors, %zu entries per CRL, %d cached certificates, %d instances: "
                 "first validations %.3f s (real)\n", options.anchors, options.revokedPerCrl,
                 options.cachedCertificates, options.engines, cold.count());
    if (!floor_->Verify()) throw std::runtime_error("the benchmark chain does not validate in the floor");
  }

  const ChainOptions& options() const { return options_; }
  const Floor& floor() const { return *floor_; }

  // One validation by instance `engine`; its result (1: valid).
  uint32_t Verify(int engine = 0) {
    return engines_[engine]->Verify(leafDer_.data(), static_cast<uint32_t>(leafDer_.size()),
                                    extra_.data != nullptr ? &extra_ : nullptr);
  }

  // Validates once per iteration of `state` with instance `engine`.
  void Run(benchmark::State& state, int engine = 0) {
    for (auto _ : state) {
      if (Verify(engine) != 1) state.SkipWithError("validation failed");
    }
  }

 private:
  ChainOptions options_;
  pki_test::TempDir settings_;
  pki_test::PkiBuilder builder_;
  std::vector<pki_test::TestCert> anchors_, cached_;
  pki_test::TestCert intermediate_, leaf_;
  pki_test::TestCrl rootCrl_, intermediateCrl_;
  std::vector<std::unique_ptr<pki::CPKI>> engines_;
  std::unique_ptr<Floor> floor_;
  pki_test::Der leafDer_, intermediateDer_;
  PkiAsnBufferList extra_{};
};

// A ratio printed as a target line, "ratio: <name> = <x>x (target <= <t>x)":
// the time of benchmark `measured` divided by that of `floor` (CPU time, or
// real time with `realTime`), itself divided by the same ratio of
// `baseMeasured` over `baseFloor` when those are given (how a ratio grew).
// Benchmarks are named as the reporter keys them: the function name, then
// "/" and the arguments, then "/threads:N" for multi-threaded runs.
struct RatioTarget {
  RatioTarget(std::string name_, double target_, std::string measured_, std::string floor_, bool realTime_ = false)
      : name(std::move(name_)), target(target_), measured(std::move(measured_)), floor(std::move(floor_)),
        realTime(realTime_) {}

  std::string name;
  double target = 0;
  std::string measured, floor;
  bool realTime = false;
  std::string baseMeasured, baseFloor;
};

// Prints the usual table and then, for each of `measured`, its times (real
// and CPU) divided by those of `floor`, from the means when repetitions are
// asked for; then one line per target.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter(std::string floor, std::vector<std::string> measured, std::vector<RatioTarget> targets = {})
      : floor_(std::move(floor)), measured_(std::move(measured)), targets_(std::move(targets)) {}

  static std::string Key(const Run& run) {
    std::string key = run.run_name.function_name;
    if (!run.run_name.args.empty()) key += "/" + run.run_name.args;
    if (!run.run_name.threads.empty() && run.threads > 1) key += "/" + run.run_name.threads;
    return key;
  }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type != Run::RT_Iteration && !mean) continue;
      const std::string name = Key(run);
      if (mean || times_.find(name) == times_.end()) {
        times_[name] = {run.GetAdjustedRealTime(), run.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto floor = times_.find(floor_);
    if (floor != times_.end() && floor->second.first > 0 && floor->second.second > 0) {
      for (const std::string& name : measured_) {
        const auto found = times_.find(name);
        if (found == times_.end()) continue;
        std::printf("ratio %s/floor: real %.2f, cpu %.2f\n", name.c_str(), found->second.first / floor->second.first,
                    found->second.second / floor->second.second);
      }
    }
    for (const RatioTarget& target : targets_) {
      double value = Ratio(target.measured, target.floor, target.realTime);
      if (value > 0 && !target.baseMeasured.empty()) {
        const double base = Ratio(target.baseMeasured, target.baseFloor, target.realTime);
        value = base > 0 ? value / base : -1;
      }
      if (value > 0) std::printf("ratio: %s = %.2fx (target <= %.2fx)\n", target.name.c_str(), value, target.target);
    }
  }

 private:
  // measured / floor, or -1 when either is missing.
  double Ratio(const std::string& measured, const std::string& floor, bool realTime) const {
    const auto m = times_.find(measured), f = times_.find(floor);
    if (m == times_.end() || f == times_.end()) return -1;
    const double mt = realTime ? m->second.first : m->second.second;
    const double ft = realTime ? f->second.first : f->second.second;
    return mt > 0 && ft > 0 ? mt / ft : -1;
  }

  std::string floor_;
  std::vector<std::string> measured_;
  std::vector<RatioTarget> targets_;
  std::map<std::string, std::pair<double, double>> times_;
};

// Runs the benchmarks with the ratio reporter.
inline int RunWithRatios(int argc, char** argv, const std::string& floor, const std::vector<std::string>& measured,
                         const std::vector<RatioTarget>& targets = {}) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter(floor, measured, targets);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace pki_bench

#endif  // PKI_BENCH_BENCH_SUPPORT_H
