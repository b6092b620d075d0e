// The certificate file readers: PKCS#12 files (.p12, .pfx), PKCS#7
// certificate bundles (.p7b, .spc) and single X.509 certificates in DER or
// PEM (.cer, .crt). Each reader opens its file when it is made, parses it with
// OpenSSL on Read() and appends what it found, one DER buffer per item and in
// file order, to lists the caller owns and releases with
// PKI_AsnBufferList_Clear. A list is given as the address of its head
// pointer; items go to its end.
//
// Read() returns a status code:
//   1  success
//   27 no output list given (PKCS#12 and PKCS#7)
//   28 the file cannot be opened
//   29 the content does not parse, or a certificate cannot be encoded; also
//      a PKCS#12 file whose key derivation asks for more work than
//      pkcs12_limits.h allows
//   30 the PKCS#12 MAC or a private key does not open with any password tried
//   31 a certificate is not X.509 version 3, or (PKCS#7) one of the bundle is
//      not a CA certificate
//   37 out of memory
// Nothing is thrown. A list may hold the items appended before a failure, so
// callers clear their lists whatever the status.
#ifndef PKI_FILES_CERT_FILE_READER_H
#define PKI_FILES_CERT_FILE_READER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "pki/crypto/owned.h"
#include "pki/pki.h"

namespace pki {
class Logger;
}

namespace pki::CertFileReader {

// Where a reader reports a file it refuses: the logger (null: nowhere) and
// the area prefix of its lines, such as "PKI_ReadCertFile: ".
struct ReaderLog {
  const Logger* logger = nullptr;
  const char* area = "";
};

// The file and a read-only file BIO on it (null when the file cannot be
// opened, or for a null path).
class FileReader {
 public:
  explicit FileReader(const char* path);
  virtual ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

 protected:
  std::string path_;
  BIOPtr bio_;
};

// A PKCS#12 file: private keys with their certificates (identities), and the
// other certificates of the file.
//
// Passwords: the MAC and each shrouded key are tried with no password and
// with the empty text "" first. Only when neither opens them is the password
// buffer used; when it is still empty and a callback was given, the callback
// is asked to fill it (once per reader, whatever it answers). The buffer is
// cleansed when the reader goes.
//
// Before any MAC is verified or anything decrypted, the reader checks the
// key-derivation work that the file asks for (pkcs12_limits.h) and refuses
// a file above the bound with 29 and the log line
// "<area>PKCS#12 file \"<path>\" refused: <what> exceeds the limit of 10000000".
class PKCS12FileReader : public FileReader {
 public:
  static constexpr size_t kPasswordSize = 128;  // 127 characters and the zero

  // `callerValue` is kept beside the callback; the reader does not use it.
  // Any of the three lists may be null: keys and identity certificates are
  // returned only when both of their lists are given, other certificates
  // only when `certs` is given.
  PKCS12FileReader(const char* path, PkiPasswordCallback callback, void* callerValue,
                   PkiAsnBufferList** privateKeys, PkiAsnBufferList** identityCerts,
                   PkiAsnBufferList** certs);
  ~PKCS12FileReader() override;

  // Copies at most 127 characters of `password` (null: none) into the
  // password buffer.
  void SetPassword(const char* password);

  void SetLog(ReaderLog log) { log_ = log; }

  uint32_t Read();

  // The caller value given with the callback.
  void* CallerValue() const { return callerValue_; }

 private:
  uint32_t ReadContents();

  // Fills the password buffer from the callback when it is empty, a callback
  // is there and it was not asked yet. True when the buffer then holds a
  // password to try.
  bool PasswordToTry();

  // Logs why the file is refused and answers 29.
  uint32_t Refuse(const std::string& reason) const;

  PkiPasswordCallback callback_;
  void* callerValue_;
  PkiAsnBufferList** privateKeys_;
  PkiAsnBufferList** identityCerts_;
  PkiAsnBufferList** certs_;
  char password_[kPasswordSize] = {};
  bool asked_ = false;
  ReaderLog log_;
};

// A PKCS#7 bundle (DER). Only CA certificates are returned: a certificate
// that is not a CA is skipped and the status becomes 31, while the others
// are still appended. A bundle without a certificate list gives 1 and
// nothing.
class PKCS7FileReader : public FileReader {
 public:
  PKCS7FileReader(const char* path, PkiAsnBufferList** certs);
  uint32_t Read();

 private:
  PkiAsnBufferList** certs_;
};

// A single X.509 version 3 certificate. Without an output list Read()
// returns 1 at once.
class X509FileReader : public FileReader {
 public:
  X509FileReader(const char* path, PkiAsnBufferList** certs);
  uint32_t Read();

 protected:
  // The certificate of the file, or null when there is none.
  virtual X509Ptr ReadCertificate() = 0;

 private:
  PkiAsnBufferList** certs_;
};

// The whole file decoded as one DER certificate.
class DERFileReader : public X509FileReader {
 public:
  using X509FileReader::X509FileReader;

 protected:
  X509Ptr ReadCertificate() override;
};

// The first PEM certificate of the file.
class PEMFileReader : public X509FileReader {
 public:
  using X509FileReader::X509FileReader;

 protected:
  X509Ptr ReadCertificate() override;
};

}  // namespace pki::CertFileReader

#endif
