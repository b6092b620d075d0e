// Own-store benchmarks, each beside its floor:
//   - signData of an own-store identity (key kept under no password) beside a
//     bare OpenSSL sign with the same key, RSA 2048 and EC P-256; and the
//     part of signData that opens the stored key;
//   - listing the user certificates of a store of 10, 100 and 1,000
//     identities (PKI_GetUserCertificateList) beside copying the same
//     certificates from memory, and the store file read alone;
//   - finding an identity by its label (PKI_FindUserCertificate) at the
//     start and at the end of the store, beside the same search over
//     certificates already in memory;
//   - decoding the 1,000 certificates with d2i_X509, the floor of listing.
// Store files are measured once they have settled (their last change a
// clock tick in the past), as a store is between the rare changes to it:
// only then can the store prove that a file is unchanged and reuse its read.
// Compare the pairs within one run; absolute times mean little. At the end,
// one "ratio:" line per target (CPU time, medians when repetitions are
// asked for; finding is measured against 1 ms).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nvx/cert.h"
#include "pki/base/file_identity.h"
#include "pki/pki.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/identity_label.h"
#include "pki/stores/store_file.h"
#include "pki/user_certificates.h"
#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;
using pki_test::KeyType;
using pki_test::PkiBuilder;
using pki_test::TestCert;

constexpr uint32_t kHashSha256 = 7;
constexpr size_t kLargestStore = 1000;

const std::vector<unsigned char>& SignedData() {
  static const std::vector<unsigned char> data(1024, 0x5A);
  return data;
}

// Waits until the last change of `path` lies far enough in the past for
// its identity to prove that it is unchanged (pki/base/file_identity.h).
void WaitUntilSettled(const std::string& path) {
  for (;;) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::optional<pki::FileIdentity> identity = pki::IdentifyFile(path);
    if (!identity.has_value() || pki::IsSettled(*identity, now)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<unsigned char> KeyDer(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);
  if (length <= 0) throw std::runtime_error("i2d_PrivateKey");
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_clear_free(der, static_cast<size_t>(length));
  return out;
}

// --- signing ---------------------------------------------------------------------

// One own store with one identity per key type, made on first use.
struct SignFixture {
  pki_test::TempDir dir;
  TestCert cert;
  std::unique_ptr<pki::stores::CVProvider> store;
  std::unique_ptr<IdentityRef> identity;
};

SignFixture& SignSetup(KeyType type) {
  static std::map<KeyType, std::unique_ptr<SignFixture>> fixtures;
  std::unique_ptr<SignFixture>& fixture = fixtures[type];
  if (fixture) return *fixture;
  fixture = std::make_unique<SignFixture>();
  PkiBuilder pki;
  CertSpec recipe = CertSpec::Leaf("/O=Bench/CN=Signer");
  recipe.keyType = type;
  fixture->cert = pki.Root(recipe);
  const pki_test::Der certDer = fixture->cert.ToDer();
  const std::vector<unsigned char> keyDer = KeyDer(fixture->cert.key());
  fixture->store = std::make_unique<pki::stores::CVProvider>(
      nullptr, fixture->dir.File("identity_store.p12"), fixture->dir.File("trust_store.p12"), "", "", "", 0);
  fixture->store->addIdentity(keyDer.data(), static_cast<uint32_t>(keyDer.size()), certDer.data(),
                              static_cast<uint32_t>(certDer.size()), "");
  WaitUntilSettled(fixture->dir.File("identity_store.p12"));
  fixture->identity.reset(fixture->store->nextIdentity(nullptr));
  if (!fixture->identity) throw std::runtime_error("the identity is not in the store");
  return *fixture;
}

void BM_SignData(benchmark::State& state, KeyType type) {
  SignFixture& fixture = SignSetup(type);
  const std::vector<unsigned char>& data = SignedData();
  for (auto _ : state) {
    NVX::Bytes signature =
        fixture.identity->signData(data.data(), static_cast<uint32_t>(data.size()), kHashSha256, 0, nullptr);
    if (signature.Len() == 0) {
      state.SkipWithError("signData gave no signature");
      break;
    }
    benchmark::DoNotOptimize(signature.GetData());
  }
}

// The floor: SHA-256 and a signature with the key already in memory, with
// a fresh context per signature as signData makes one.
void BM_BareSign(benchmark::State& state, KeyType type) {
  SignFixture& fixture = SignSetup(type);
  EVP_PKEY* key = fixture.cert.key();
  const std::vector<unsigned char>& data = SignedData();
  std::vector<unsigned char> signature(static_cast<size_t>(EVP_PKEY_get_size(key)));
  for (auto _ : state) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = signature.size();
    const bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                    EVP_DigestSign(context, signature.data(), &length, data.data(), data.size()) == 1;
    EVP_MD_CTX_free(context);
    if (!ok) {
      state.SkipWithError("EVP_DigestSign failed");
      break;
    }
    benchmark::DoNotOptimize(signature.data());
  }
}

// The part of signData that opens the stored key: the PKCS#8 shroud
// (pbeWithSHA1And3-KeyTripleDES-CBC, 2048 iterations) tried with no
// password, then with "".
void BM_OpenStoredKey(benchmark::State& state, KeyType type) {
  SignFixture& fixture = SignSetup(type);
  const auto* ref = static_cast<pki::stores::CVProvider::CVIdentityRef*>(fixture.identity.get());
  for (auto _ : state) {
    pki::EVP_PKEYPtr key = pki::stores::CVProvider::GetPrivateKey(ref->Record(), nullptr);
    if (!key) {
      state.SkipWithError("the stored key did not open");
      break;
    }
    benchmark::DoNotOptimize(key.get());
  }
}

// One decryption of the stored shroud with the password it was written
// with (""), for comparison with BM_OpenStoredKey, which first tries no
// password at all.
void BM_DecryptShroudOnce(benchmark::State& state, KeyType type) {
  SignFixture& fixture = SignSetup(type);
  const auto* ref = static_cast<pki::stores::CVProvider::CVIdentityRef*>(fixture.identity.get());
  const X509_SIG* shroud = ref->Record().shroud.get();
  if (shroud == nullptr) {
    state.SkipWithError("the stored key has no shroud");
    return;
  }
  for (auto _ : state) {
    PKCS8_PRIV_KEY_INFO* info = PKCS8_decrypt(shroud, "", 0);
    if (info == nullptr) {
      state.SkipWithError("the shroud did not open with \"\"");
      break;
    }
    PKCS8_PRIV_KEY_INFO_free(info);
  }
}

BENCHMARK_CAPTURE(BM_SignData, rsa2048, KeyType::kRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSign, rsa2048, KeyType::kRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenStoredKey, rsa2048, KeyType::kRsa2048)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_SignData, ecP256, KeyType::kEcP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_BareSign, ecP256, KeyType::kEcP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_OpenStoredKey, ecP256, KeyType::kEcP256)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_DecryptShroudOnce, ecP256, KeyType::kEcP256)->Unit(benchmark::kMicrosecond);

// --- listing and finding -----------------------------------------------------------

// Store files that hold the first 10, 100 and 1,000 of one set of
// identities (EC P-256, each with a key of its own), written once by the
// store's own writer. A library instance resolves its settings folder once,
// so every benchmark uses the one settings folder and first copies the
// store file of its size into it.
struct ListFixture {
  pki_test::TempDir dir;
  std::vector<TestCert> certs;
  std::vector<NVX::Cert> inMemory;
  std::vector<std::string> labels;
  std::vector<NVX::Bytes> keyHashes;
  std::vector<pki_test::Der> ders;
  mutable size_t inUse = 0;

  std::string Store(size_t size) const { return dir.File("identity_store-" + std::to_string(size) + ".p12"); }
  std::string Folder() const { return dir.File("settings"); }
  // Makes the settings folder's identity store the one of `size` identities
  // (copied only when it is another) and waits until it has settled.
  void Use(size_t size) const {
    const std::string target = Folder() + "/identity_store.p12";
    if (inUse != size) {
      std::filesystem::copy_file(Store(size), target, std::filesystem::copy_options::overwrite_existing);
      inUse = size;
    }
    WaitUntilSettled(target);
  }
};

const ListFixture& ListSetup() {
  static std::unique_ptr<ListFixture> fixture;
  if (fixture) return *fixture;
  fixture = std::make_unique<ListFixture>();
  PkiBuilder pki;
  const TestCert root = pki.Root(CertSpec::Ca("/O=Bench/CN=Bench Root"));
  for (size_t i = 0; i < kLargestStore; ++i) {
    CertSpec recipe = CertSpec::Leaf("/O=Bench/CN=User " + std::to_string(i + 1));
    recipe.keyType = KeyType::kEcP256;
    fixture->certs.push_back(pki.Issue(root, recipe));
    NVX::Cert cert(fixture->certs.back().x509());
    const NVX::Bytes hash = cert.GetPubKeyHash();
    fixture->labels.push_back(
        pki::BuildIdentityLabel(PKI_PROVIDER_OWN, cert.GetSubjectSimpleName(), hash.GetData(), hash.Len()));
    fixture->keyHashes.push_back(hash);
    fixture->inMemory.push_back(cert);
    fixture->ders.push_back(fixture->certs.back().ToDer());
  }
  std::filesystem::create_directories(fixture->Folder());
  for (size_t size : {size_t{10}, size_t{100}, kLargestStore}) {
    pki::stores::StoreContents contents;
    for (size_t i = 0; i < size; ++i) {
      const TestCert& cert = fixture->certs[i];
      EVP_PKEY_up_ref(cert.key());
      X509_up_ref(cert.x509());
      contents.identities.push_back(
          pki::stores::IdentityRecord{std::string(), pki::EVP_PKEYPtr(cert.key()), nullptr, pki::X509Ptr(cert.x509())});
    }
    pki::stores::WriteStoreFile(fixture->Store(size), contents);
  }
  return *fixture;
}

// The process's store manager over one folder for the length of a
// benchmark.
class StoreManagerScope {
 public:
  explicit StoreManagerScope(const std::string& folder) : manager_(PKI_InitializeStoreManager(folder.c_str(), nullptr)) {}
  ~StoreManagerScope() {
    if (manager_ != nullptr) PKI_CleanupStoreManager();
  }
  bool ok() const { return manager_ != nullptr; }
  // The one read and parse of the unchanged store file that a long-lived
  // store manager pays once (measured apart by BM_ReadStoreFile), so that
  // the loop measures the calls that follow it.
  void ReadOnce() const {
    IUserCertificateList* list = nullptr;
    PKI_GetUserCertificateList(PKI_STORE_OWN, &list);
    PKI_DeleteUserCertificateList(list);
  }

 private:
  PkiStoreManager* manager_;
};

void BM_ListIdentities(benchmark::State& state) {
  const ListFixture& fixture = ListSetup();
  const auto size = static_cast<size_t>(state.range(0));
  fixture.Use(size);
  StoreManagerScope scope(fixture.Folder());
  if (!scope.ok()) {
    state.SkipWithError("no store manager");
    return;
  }
  scope.ReadOnce();
  for (auto _ : state) {
    IUserCertificateList* list = nullptr;
    const uint32_t status = PKI_GetUserCertificateList(PKI_STORE_OWN, &list);
    if (status != PKI_STATUS_OK || list == nullptr || list->GetCount() != size) {
      PKI_DeleteUserCertificateList(list);
      state.SkipWithError("the list is not complete");
      break;
    }
    PKI_DeleteUserCertificateList(list);
  }
  state.counters["identities"] = static_cast<double>(size);
}

// The floor of listing: a copy of each certificate, taken from memory
// instead of from the file.
void BM_ListFromMemory(benchmark::State& state) {
  const ListFixture& fixture = ListSetup();
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    std::vector<NVX::Cert> copies;
    copies.reserve(size);
    for (size_t i = 0; i < size; ++i) copies.emplace_back(fixture.inMemory[i].GetX509());
    benchmark::DoNotOptimize(copies.data());
  }
  state.counters["identities"] = static_cast<double>(size);
}

// What every enumeration pays first: reading and parsing the store file
// (MAC, the encrypted certificate safe, every bag).
void BM_ReadStoreFile(benchmark::State& state) {
  const ListFixture& fixture = ListSetup();
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    pki::stores::StoreContents contents = pki::stores::ReadStoreFile(fixture.Store(size), false);
    if (contents.identities.size() != size) {
      state.SkipWithError("the store did not read completely");
      break;
    }
    benchmark::DoNotOptimize(contents.identities.data());
  }
  state.counters["identities"] = static_cast<double>(size);
}

// Arguments: store size, position of the identity sought.
void BM_FindByLabel(benchmark::State& state) {
  const ListFixture& fixture = ListSetup();
  const auto size = static_cast<size_t>(state.range(0));
  const auto position = static_cast<size_t>(state.range(1));
  fixture.Use(size);
  StoreManagerScope scope(fixture.Folder());
  if (!scope.ok()) {
    state.SkipWithError("no store manager");
    return;
  }
  scope.ReadOnce();
  const std::string& label = fixture.labels[position];
  for (auto _ : state) {
    IUserCertificate* cert = nullptr;
    const uint32_t status = PKI_FindUserCertificate(label.c_str(), &cert);
    if (status != PKI_STATUS_OK || cert == nullptr) {
      PKI_DeleteUserCertificate(cert);
      state.SkipWithError("the label was not found");
      break;
    }
    PKI_DeleteUserCertificate(cert);
  }
  state.counters["identities"] = static_cast<double>(size);
}

// The floor of finding: the same walk and key-hash comparison over
// certificates already in memory, and one copy of the match.
void BM_FindInMemory(benchmark::State& state) {
  const ListFixture& fixture = ListSetup();
  const auto size = static_cast<size_t>(state.range(0));
  const auto position = static_cast<size_t>(state.range(1));
  const std::vector<unsigned char> wanted = *pki::LabelKeyHash(fixture.labels[position]);
  for (auto _ : state) {
    bool found = false;
    for (size_t i = 0; i < size && !found; ++i) {
      const NVX::Bytes hash = fixture.inMemory[i].GetPubKeyHash();
      if (hash.Len() == wanted.size() && std::equal(wanted.begin(), wanted.end(), hash.GetData())) {
        NVX::Cert copy(fixture.inMemory[i]);
        benchmark::DoNotOptimize(copy.GetX509());
        found = true;
      }
    }
    if (!found) {
      state.SkipWithError("not found");
      break;
    }
  }
  state.counters["identities"] = static_cast<double>(size);
}

// The floor of listing: decoding each certificate once from DER.
void BM_DecodeCertificates(benchmark::State& state) {
  const ListFixture& fixture = ListSetup();
  const auto size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    for (size_t i = 0; i < size; ++i) {
      const unsigned char* cursor = fixture.ders[i].data();
      X509* cert = d2i_X509(nullptr, &cursor, static_cast<long>(fixture.ders[i].size()));
      if (cert == nullptr) {
        state.SkipWithError("d2i_X509 failed");
        return;
      }
      benchmark::DoNotOptimize(cert);
      X509_free(cert);
    }
  }
  state.counters["identities"] = static_cast<double>(size);
}

BENCHMARK(BM_ListIdentities)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeCertificates)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListFromMemory)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadStoreFile)->Arg(10)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindByLabel)
    ->Args({10, 9})
    ->Args({100, 99})
    ->Args({1000, 0})
    ->Args({1000, 999})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FindInMemory)
    ->Args({10, 9})
    ->Args({100, 99})
    ->Args({1000, 0})
    ->Args({1000, 999})
    ->Unit(benchmark::kMillisecond);

// The usual table, then one "ratio:" line per target from the CPU times:
// medians when there are repetitions, else the single run.
class TargetReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      const std::string name = run.run_name.str();
      // Seconds, whatever unit the benchmark prints in.
      const double seconds = run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      if (median || seconds_.find(name) == seconds_.end()) seconds_[name] = seconds;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    Ratio("store find by label among 1000", "BM_FindByLabel/1000/999", "", 1e-3, 1.0);
    Ratio("store list 1000 vs d2i_X509 floor", "BM_ListIdentities/1000", "BM_DecodeCertificates/1000", 0, 5.0);
    Ratio("store signData RSA-2048 vs bare", "BM_SignData/rsa2048", "BM_BareSign/rsa2048", 0, 1.3);
    Ratio("store signData EC P-256 vs bare", "BM_SignData/ecP256", "BM_BareSign/ecP256", 0, 1.3);
  }

 private:
  // `measured` over `floor`, or over `fixed` seconds when no floor is named.
  void Ratio(const char* label, const std::string& measured, const std::string& floor, double fixed, double target) {
    const auto found = seconds_.find(measured);
    if (found == seconds_.end()) return;
    double base = fixed;
    if (!floor.empty()) {
      const auto floorFound = seconds_.find(floor);
      if (floorFound == seconds_.end()) return;
      base = floorFound->second;
    }
    if (base <= 0) return;
    std::printf("ratio: %s = %.2fx (target <= %.2fx)\n", label, found->second / base, target);
  }

  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TargetReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
