#include "pki/crypto/fips_relaxation.h"

#include <mutex>

#include "pki/crypto/facade.h"

namespace pki {

namespace {

constexpr const char* kPreferFips = "?fips=yes";
constexpr const char* kRequireFips = "fips=yes";

// The default properties belong to the whole process: while any reader
// still works the relaxation stays, and the last one to finish restores
// "fips=yes". Without the count, one thread would switch FIPS back on in
// the middle of another thread's read.
std::mutex g_mutex;
int g_readers = 0;

}  // namespace

FipsRelaxation::FipsRelaxation() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_readers > 0) {
    ++g_readers;
    relaxed_ = true;
    return;
  }
  ICryptoApi* api = Crypto();
  // FIPS mode as the facade knows it: switched on through its state machine
  // (default properties "fips=yes"), or the FIPS provider in force by
  // OpenSSL's own configuration.
  if ((api->GetFIPSState() == PKI_FIPS_ON || api->IsFIPSEnabled() == 1) &&
      api->SetDefaultProperties(kPreferFips) == 1) {
    g_readers = 1;
    relaxed_ = true;
  }
}

FipsRelaxation::~FipsRelaxation() {
  if (!relaxed_) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (--g_readers == 0) Crypto()->SetDefaultProperties(kRequireFips);
}

}  // namespace pki
