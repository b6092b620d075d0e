// Prints the crypto facade's FIPS state, which is "FIPS_ERR" when the
// library did not find its OpenSSL configuration beside itself, and reads
// the certificate file named on the command line through the C API.
#include <cstdio>

#include <pki/crypto_api.h>
#include <pki/pki.h>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cmake_consumer CERTIFICATE\n");
    return 2;
  }
  ICryptoApi* crypto = GetCryptoApi();
  if (crypto == nullptr) {
    std::fprintf(stderr, "GetCryptoApi returned no facade\n");
    return 1;
  }
  PkiAsnBufferList* certs = nullptr;
  const uint32_t status = PKI_ReadCertFile(PKI_CERT_FILE_X509, argv[1], nullptr, nullptr, nullptr, nullptr, &certs);
  const uint32_t bytes = certs != nullptr ? certs->length : 0;
  PKI_AsnBufferList_Clear(certs);
  std::printf("fips=%s status=%u bytes=%u\n", crypto->GetFIPSStateName(), status, bytes);
  return 0;
}
