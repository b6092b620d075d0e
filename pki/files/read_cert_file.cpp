#include "pki/files/read_cert_file.h"

#include <strings.h>

#include <cstring>

#include "pki/files/cert_file_reader.h"

namespace pki::files {

namespace {

// DER first; PEM only when the file is not a DER certificate at all. A DER
// certificate that is refused (31) keeps that answer instead of the PEM
// reader's "does not parse".
uint32_t ReadSingleCertificate(const char* path, PkiAsnBufferList** certs) {
  const uint32_t status = CertFileReader::DERFileReader(path, certs).Read();
  if (status != PKI_STATUS_PARSE_FAILED) return status;
  return CertFileReader::PEMFileReader(path, certs).Read();
}

bool ExtensionIs(const char* extension, const char* wanted) {
  return extension != nullptr && strcasecmp(extension, wanted) == 0;
}

}  // namespace

uint32_t ReadCertFile(uint32_t fileType, const char* path, PkiPasswordCallback callback, void* callerValue,
                      PkiAsnBufferList** privateKeys, PkiAsnBufferList** identityCerts,
                      PkiAsnBufferList** certs, CertFileReader::ReaderLog log) {
  switch (fileType) {
    case PKI_CERT_FILE_PKCS12: {
      CertFileReader::PKCS12FileReader reader(path, callback, callerValue, privateKeys, identityCerts, certs);
      reader.SetLog(log);
      return reader.Read();
    }
    case PKI_CERT_FILE_PKCS7:
      return CertFileReader::PKCS7FileReader(path, certs).Read();
    case PKI_CERT_FILE_X509:
      return ReadSingleCertificate(path, certs);
    default:
      return PKI_STATUS_UNKNOWN_FILE_TYPE;
  }
}

uint32_t ReadCertFileByExtension(const char* path, const char* password, PkiAsnBufferList** privateKeys,
                                 PkiAsnBufferList** identityCerts, PkiAsnBufferList** certs,
                                 CertFileReader::ReaderLog log) {
  // Paths are UTF-8: no byte of a multi-byte character is a ".", so the
  // last "." byte is the last "." character.
  const char* extension = path != nullptr ? std::strrchr(path, '.') : nullptr;
  if (ExtensionIs(extension, ".cer") || ExtensionIs(extension, ".crt")) {
    return ReadSingleCertificate(path, certs);
  }
  if (ExtensionIs(extension, ".spc") || ExtensionIs(extension, ".p7b")) {
    return CertFileReader::PKCS7FileReader(path, certs).Read();
  }
  CertFileReader::PKCS12FileReader reader(path, nullptr, nullptr, privateKeys, identityCerts, certs);
  reader.SetPassword(password);
  reader.SetLog(log);
  return reader.Read();
}

}  // namespace pki::files
