#include "pki/files/fips_relaxation.h"

#include "pki/crypto/facade.h"

namespace pki::files {

namespace {
constexpr const char* kPreferFips = "?fips=yes";
constexpr const char* kRequireFips = "fips=yes";
}  // namespace

FipsRelaxation::FipsRelaxation() {
  ICryptoApi* api = Crypto();
  // FIPS mode as the facade knows it: switched on through its state machine
  // (default properties "fips=yes"), or the FIPS provider in force by
  // OpenSSL's own configuration.
  if (api->GetFIPSState() == PKI_FIPS_ON || api->IsFIPSEnabled() == 1) {
    relaxed_ = api->SetDefaultProperties(kPreferFips) == 1;
  }
}

FipsRelaxation::~FipsRelaxation() {
  if (relaxed_) Crypto()->SetDefaultProperties(kRequireFips);
}

}  // namespace pki::files
