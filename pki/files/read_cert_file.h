// Reading certificates and identities from a file, by explicit type
// (PKI_ReadCertFile) or by the file's extension (the alternate trust store's
// AddToStoreFromFile). The lists are the host's and are released with
// PKI_AsnBufferList_Clear whatever the status; status codes are those of
// cert_file_reader.h.
#ifndef PKI_FILES_READ_CERT_FILE_H
#define PKI_FILES_READ_CERT_FILE_H

#include <cstdint>

#include "pki/files/cert_file_reader.h"
#include "pki/pki.h"

namespace pki::files {

// PKI_CERT_FILE_PKCS12 reads a PKCS#12 file into the three lists (asking
// `callback` for a password when no password and "" do not open it);
// PKI_CERT_FILE_PKCS7 a PKCS#7 bundle into `certs`; PKI_CERT_FILE_X509 one
// certificate into `certs`, as DER and, when the file does not parse as DER,
// as PEM. Any other type gives 26. A PKCS#12 file that is refused is
// reported to `log`.
uint32_t ReadCertFile(uint32_t fileType, const char* path, PkiPasswordCallback callback, void* callerValue,
                      PkiAsnBufferList** privateKeys, PkiAsnBufferList** identityCerts,
                      PkiAsnBufferList** certs, CertFileReader::ReaderLog log = {});

// Chooses the reader by the text from the last "." of the path, compared
// without regard to case: ".cer" and ".crt" a single certificate (DER, or
// PEM when not DER) into `certs`; ".spc" and ".p7b" a PKCS#7 bundle into `certs`; ".p12",
// ".pfx", any other extension or none PKCS#12 into the three lists, with
// `password` (at most 127 characters, null for none) and no callback.
uint32_t ReadCertFileByExtension(const char* path, const char* password, PkiAsnBufferList** privateKeys,
                                 PkiAsnBufferList** identityCerts, PkiAsnBufferList** certs,
                                 CertFileReader::ReaderLog log = {});

}  // namespace pki::files

#endif
