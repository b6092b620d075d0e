// Single certificates (RFC 5280), DER or PEM:
//
//   Certificate ::= SEQUENCE { tbsCertificate TBSCertificate, signatureAlgorithm, signatureValue }
//   TBSCertificate ::= SEQUENCE { version [0] EXPLICIT Version DEFAULT v1, ... }
//   Version ::= INTEGER { v1(0), v2(1), v3(2) }
#include "pki/crypto/facade.h"
#include "pki/files/buffer_list.h"
#include "pki/files/cert_file_reader.h"
#include "pki/crypto/fips_relaxation.h"

namespace pki::CertFileReader {

namespace {

// Certificates are never encrypted; a PEM block that claims to be gets no
// password instead of OpenSSL's default, which would prompt on the terminal.
int NoPassword(char*, int, int, void*) { return 0; }

}  // namespace

X509FileReader::X509FileReader(const char* path, PkiAsnBufferList** certs) : FileReader(path), certs_(certs) {}

uint32_t X509FileReader::Read() {
  if (certs_ == nullptr) return PKI_STATUS_OK;
  if (!bio_) return PKI_STATUS_FILE_NOT_OPENED;
  ICryptoApi* api = Crypto();
  X509Ptr cert = ReadCertificate();
  uint32_t status = PKI_STATUS_PARSE_FAILED;
  if (cert && api->X509_get_version(cert.get()) != 2) {
    status = PKI_STATUS_CERT_NOT_ACCEPTABLE;
  } else if (cert) {
    status = files::AppendCertificate(certs_, cert.get());
  }
  api->ERR_clear_error();
  return status;
}

X509Ptr DERFileReader::ReadCertificate() { return X509Ptr(Crypto()->d2i_X509_bio(bio_.get(), nullptr)); }

X509Ptr PEMFileReader::ReadCertificate() {
  FipsRelaxation relaxation;
  return X509Ptr(Crypto()->PEM_read_bio_X509(bio_.get(), nullptr, &NoPassword, nullptr));
}

}  // namespace pki::CertFileReader
