// PKCS#7 certificate bundles (RFC 2315), DER:
//
//   ContentInfo ::= SEQUENCE { contentType OBJECT IDENTIFIER, content [0] EXPLICIT ANY }
//   SignedData ::= SEQUENCE { version, digestAlgorithms, contentInfo,
//                             certificates [0] IMPLICIT ExtendedCertificatesAndCertificates OPTIONAL,
//                             crls [1] IMPLICIT CertificateRevocationLists OPTIONAL, signerInfos }
//
// Only the certificates of a SignedData are read; other content types hold
// no certificate list.
#include "pki/crypto/facade.h"
#include "pki/files/buffer_list.h"
#include "pki/files/cert_file_reader.h"

namespace pki::CertFileReader {

namespace {

// basicConstraints with cA set, or a self-issued certificate: the same rule
// as NVX::Cert::isCA.
bool IsCa(X509* cert) {
  const uint32_t flags = Crypto()->X509_get_extension_flags(cert);
  return (flags & (EXFLAG_CA | EXFLAG_SI)) != 0;
}

}  // namespace

PKCS7FileReader::PKCS7FileReader(const char* path, PkiAsnBufferList** certs) : FileReader(path), certs_(certs) {}

uint32_t PKCS7FileReader::Read() {
  ICryptoApi* api = Crypto();
  if (certs_ == nullptr) return PKI_STATUS_NO_OUTPUT_LIST;
  if (!bio_) return PKI_STATUS_FILE_NOT_OPENED;
  PKCS7Ptr p7(api->d2i_PKCS7_bio(bio_.get(), nullptr));
  if (!p7) {
    api->ERR_clear_error();
    return PKI_STATUS_PARSE_FAILED;
  }
  if (api->Pkcs7TypeIsSigned(p7.get()) != 1 || p7->d.sign == nullptr) return PKI_STATUS_OK;
  const STACK_OF(X509)* certs = p7->d.sign->cert;

  uint32_t result = PKI_STATUS_OK;
  const int count = api->stack_X509_num(certs);
  for (int i = 0; i < count; ++i) {
    X509* cert = api->stack_X509_value(certs, i);
    if (!IsCa(cert)) {
      result = PKI_STATUS_CERT_NOT_ACCEPTABLE;
      continue;
    }
    const uint32_t status = files::AppendCertificate(certs_, cert);
    if (status != PKI_STATUS_OK) {
      api->ERR_clear_error();
      return status;
    }
  }
  api->ERR_clear_error();
  return result;
}

}  // namespace pki::CertFileReader
