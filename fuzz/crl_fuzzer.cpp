// Fuzzes CRL handling: NVX::Crl made from the input as DER, with every
// accessor and its copies, and the CRL file cache reading the input as one
// cache file (its PEM CRL blocks, else one DER CRL), storing what it read
// and purging what expired.
//
// What must hold whatever the bytes:
//  - an empty object answers "", null and false; a parsed one has a
//    40-digit upper-case fingerprint that its copies share;
//  - an unreadable nextUpdate never counts as expired;
//  - an issuing-distribution-point name comes only from such an extension,
//    and a relative one ends with the CRL's issuer;
//  - a CRL the cache stores is read back unchanged;
//  - the purge deletes the file exactly when the CRLs it holds have expired.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "nvx/crl.h"
#include "nvx/text.h"
#include "pki/base/logger.h"
#include "pki/crypto/owned.h"
#include "pki/validation/file_caches.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "crl_fuzzer: %s\n", what);
  std::abort();
}

// Counts the cache's "Expired CRL in cache" lines.
int g_expiredLines = 0;
void CountLine(const char* line, uint64_t) {
  if (std::string(line).find("Expired CRL in cache") != std::string::npos) ++g_expiredLines;
}

// Expired, or without nextUpdate and past the default life.
bool IsStale(const NVX::Crl& crl) {
  return pki::IsCrlStale(crl.GetCrl(), pki::kDefaultCrlLifeWithoutNextUpdate);
}

bool IsUpperHex(const std::string& text) {
  return text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

void CheckAccessors(const NVX::Crl& crl) {
  const bool empty = crl.GetCrl() == nullptr;
  const std::string digest = crl.GetDigest();
  const std::string issuer = crl.GetIssuer(NVX::kNameCompare);
  if (empty) {
    PkiSystemTime time{};
    if (!digest.empty() || !issuer.empty() || crl.GetIssuerX509Name() != nullptr || !crl.GetIdpName().empty() ||
        crl.GetNextUpdate(time) || crl.IsExpired()) {
      Fail("an empty CRL answers something");
    }
    return;
  }
  if (digest.size() != 40 || !IsUpperHex(digest)) Fail("a fingerprint is not 40 upper-case digits");
  if (crl.GetIssuerX509Name() == nullptr) Fail("a parsed CRL has no issuer name");
  (void)crl.GetIssuer(NVX::kNameDisplay);
  (void)crl.GetIssuer(NVX::kNameValues);
  (void)crl.GetIssuer(0);

  PkiSystemTime time{};
  time.wMonth = 0xFFFF;
  const bool dated = crl.GetNextUpdate(time);
  if (!dated && (time.wMonth != 0xFFFF || crl.IsExpired())) Fail("an unreadable nextUpdate was used");
  if (dated && (time.wMonth < 1 || time.wMonth > 12 || time.wDay < 1 || time.wDay > 31 || time.wHour > 23 ||
                time.wMinute > 59 || time.wSecond > 60 || time.wDayOfWeek > 6 || time.wMilliseconds != 0)) {
    Fail("nextUpdate converted out of range");
  }

  const std::string idp = crl.GetIdpName();
  if (!idp.empty()) {
    pki::ISSUING_DIST_POINTPtr point(static_cast<ISSUING_DIST_POINT*>(
        X509_CRL_get_ext_d2i(crl.GetCrl(), NID_issuing_distribution_point, nullptr, nullptr)));
    if (!point || point->distpoint == nullptr) Fail("a distribution point name without the extension");
    if (point->distpoint->type == 1 && (idp.size() < issuer.size() + 1 ||
                                        idp.compare(idp.size() - issuer.size() - 1, std::string::npos,
                                                    "," + issuer) != 0)) {
      Fail("a relative distribution point name does not end with the issuer");
    }
  }

  NVX::Crl copy(crl);
  NVX::Crl assigned;
  assigned = copy;
  NVX::Crl moved(std::move(copy));
  if (moved.GetDigest() != digest || assigned.GetDigest() != digest || NVX::Crl(crl.GetCrl()).GetDigest() != digest) {
    Fail("a copy differs from its original");
  }
}

// A PEM CRL whose nextUpdate passed long ago.
std::string ExpiredCrlPem() {
  pki::EVP_PKEYPtr key(EVP_EC_gen("P-256"));
  pki::X509_CRLPtr crl(X509_CRL_new());
  pki::X509_NAMEPtr name(X509_NAME_new());
  ASN1_TIME* last = ASN1_TIME_new();
  ASN1_TIME* next = ASN1_TIME_new();
  const bool ok = key && crl && name && last != nullptr && next != nullptr &&
                  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_ASC,
                                             reinterpret_cast<const unsigned char*>("Expired"), -1, -1, 0) == 1 &&
                  X509_CRL_set_issuer_name(crl.get(), name.get()) == 1 &&
                  ASN1_TIME_set_string(last, "20000101000000Z") == 1 &&
                  ASN1_TIME_set_string(next, "20010101000000Z") == 1 &&
                  X509_CRL_set1_lastUpdate(crl.get(), last) == 1 && X509_CRL_set1_nextUpdate(crl.get(), next) == 1 &&
                  X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) > 0;
  ASN1_TIME_free(last);
  ASN1_TIME_free(next);
  pki::BIOPtr bio(BIO_new(BIO_s_mem()));
  if (!ok || !bio || PEM_write_bio_X509_CRL(bio.get(), crl.get()) != 1) Fail("cannot make an expired CRL");
  char* text = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &text);
  return std::string(text, static_cast<size_t>(length));
}

struct Setup {
  pki::Logger logger;
  pki::fuzz::ScratchFolder readFolder{"crl_fuzzer-read"};
  pki::fuzz::ScratchFolder storeFolder{"crl_fuzzer-store"};
  pki::fuzz::ScratchFolder spent{"crl_fuzzer-purge"};
  pki::FileCaches reader{&logger};
  pki::FileCaches writer{&logger};

  Setup() {
    logger.SetCallback(&CountLine, 0);
    reader.Configure("", readFolder.path(), false, "");
    writer.Configure("", storeFolder.path(), false, "");
    // The loader starts a purge thread, once per process, the first time it
    // meets an expired CRL. Spend it here, on a folder of its own, so that it
    // never races with the purges below.
    const std::string pem = ExpiredCrlPem();
    spent.Write("expired.crl", pem.data(), pem.size());
    pki::FileCaches caches(&logger);
    caches.Configure("", spent.path(), false, "");
    std::vector<NVX::Crl> none;
    caches.LoadCrlFileCache(none);
    if (!pki::FileCaches::PurgeThreadStarted()) Fail("the purge thread did not start");
  }
};

Setup& Instance() {
  static Setup setup;
  return setup;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = Instance();

  CheckAccessors(NVX::Crl(data, static_cast<uint32_t>(size)));

  // The input as a cache file.
  const std::string path = setup.readFolder.Write("input.crl", data, size);
  g_expiredLines = 0;
  std::vector<NVX::Crl> loaded;
  setup.reader.LoadCrlFileCache(loaded);
  const int expired = g_expiredLines;
  for (const NVX::Crl& crl : loaded) {
    if (crl.GetCrl() == nullptr) Fail("the cache loaded an empty CRL");
    CheckAccessors(crl);
    (void)pki::FileCaches::CacheName(crl);

    // Stored and read back unchanged.
    if (setup.writer.Store(crl)) {
      std::vector<NVX::Crl> back;
      setup.writer.LoadCrlFileCache(back);
      const bool same = back.size() == 1 && back[0].GetDigest() == crl.GetDigest();
      // (Unless it expired meanwhile: then the loader rightly passes it over.)
      if (!same && !(back.empty() && IsStale(crl))) Fail("a stored CRL did not come back");
    }
    setup.storeFolder.Empty();
  }

  // Expired stays expired: a file of expired CRLs only must go, and a file
  // that went must hold nothing that is still valid. The loader itself
  // deletes a file that holds only a CRL without nextUpdate past its life.
  const bool goneAtLoad = access(path.c_str(), F_OK) != 0;
  const int deleted =
      pki::FileCaches::PurgeExpiredCrlFiles(setup.readFolder.path(), pki::kDefaultCrlLifeWithoutNextUpdate);
  const bool gone = access(path.c_str(), F_OK) != 0;
  if (gone != (goneAtLoad || deleted == 1)) Fail("the purge count does not match the folder");
  if (expired > 0 && loaded.empty() && !gone) Fail("a file of expired CRLs was not purged");
  if (gone) {
    for (const NVX::Crl& crl : loaded) {
      if (!IsStale(crl)) Fail("a file with a valid CRL was purged");
    }
  }
  return 0;
}
