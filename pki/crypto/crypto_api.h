// CCryptoApi: the process-wide implementation of the crypto facade.
#ifndef PKI_CRYPTO_CRYPTO_API_H
#define PKI_CRYPTO_CRYPTO_API_H

#include <string>

#include "pki/crypto_api.h"

namespace pki {

class CCryptoApi final : public ICryptoApi {
 public:
  // Sets up OpenSSL: environment, "nvx_openssl.cnf" from the library's
  // folder, and FIPS when the group policy demands it.
  CCryptoApi();
  CCryptoApi(const CCryptoApi&) = delete;
  CCryptoApi& operator=(const CCryptoApi&) = delete;

#define PKI_CRYPTO_FORWARD(slot, ret, name, params, target, args) ret name params override;
#define PKI_CRYPTO_OWN(slot, ret, name, params) ret name params override;
#include "pki/crypto_ops.inc"
#undef PKI_CRYPTO_FORWARD
#undef PKI_CRYPTO_OWN

 private:
  // The property query of the FIPS-aware constructors: "fips=yes" in
  // state FIPS_ON, none otherwise.
  const char* FipsProperties() const;

  uint32_t fipsState_ = PKI_FIPS_NOTSET;
  char* fileVersion_ = nullptr;  // from CRYPTO_zalloc, cached once obtained
};

}  // namespace pki

#endif
