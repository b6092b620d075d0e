// libpki: the crypto facade.
//
// ICryptoApi is the one table through which libpki and the other libraries of
// the suite reach OpenSSL, so that all of them share one OpenSSL set-up, one
// FIPS state and one allocator. GetCryptoApi() returns the process-wide object.
//
// The operations are listed once, in slot order, in crypto_ops.inc. Most
// forward unchanged to the OpenSSL function of the same name; where OpenSSL
// takes an ENGINE the operation has no such parameter and passes null. The
// typed stack operations are named stack_<ELEMENT>_<operation>; their num
// operation answers 0 for a null stack.
#ifndef PKI_CRYPTO_API_H
#define PKI_CRYPTO_API_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <openssl/bn.h>
#include <openssl/des.h>
#include <openssl/dh.h>
#include <openssl/dsa.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/http.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "pki/pki.h"

// An identity record of the own PKCS#12 store; each member is owned and the
// stack operation sk_PKI_STORE_IDENTITY_pop_free releases all four.
struct PkiStoreIdentity {
  ASN1_STRING* localKeyId;
  EVP_PKEY* privateKey;
  PKCS12_SAFEBAG* keyBag;
  X509* certificate;
};

// FIPS states of the facade (GetFIPSState / GetFIPSStateName).
enum PkiFipsState : uint32_t {
  PKI_FIPS_NOTSET = 0,
  PKI_FIPS_OFF = 1,
  PKI_FIPS_ON = 2,
  PKI_FIPS_ERR = 3,
};

class ICryptoApi {
 public:
  // Lets a parameter of function-pointer or array-pointer type be written
  // as one type in the operation list.
  template <class T>
  using pki_fn = T;

#define PKI_CRYPTO_FORWARD(slot, ret, name, params, target, args) virtual ret name params = 0;
#define PKI_CRYPTO_OWN(slot, ret, name, params) virtual ret name params = 0;
#include "pki/crypto_ops.inc"
#undef PKI_CRYPTO_FORWARD
#undef PKI_CRYPTO_OWN

 protected:
  // The facade lives for the whole process and is never deleted through
  // this interface.
  ~ICryptoApi() = default;
};

#endif
