/*
 * Keeps the reader's path (empty for null) and opens a read-only binary file BIO on it.
 */
#include "pki/crypto/facade.h"
#include "pki/files/cert_file_reader.h"

namespace pki::CertFileReader {

FileReader::FileReader(const char* path) : path_(path != nullptr ? path : "") {
  // A null or empty path leaves bio_ null, which the PKCS#12 reader answers with status 28.
  if (path != nullptr && *path != '\0') bio_.reset(Crypto()->BIO_new_file(path, "rb"));
}

FileReader::~FileReader() = default;

}  // namespace pki::CertFileReader
