// Reading the files that pkitool puts into the stores: identities
// (PKCS#12, or a PEM or DER certificate with its private key) and trusted
// certificates (PEM with one or more certificates, or one DER certificate).
#ifndef PKITOOL_CERT_INPUT_H
#define PKITOOL_CERT_INPUT_H

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "password.h"

namespace pkitool {

using ByteVector = std::vector<unsigned char>;

// Bytes of a private key; cleansed when the object goes.
class KeyBytes {
 public:
  KeyBytes() = default;
  ~KeyBytes();
  KeyBytes(KeyBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  KeyBytes& operator=(KeyBytes&& other) noexcept;
  KeyBytes(const KeyBytes&) = delete;
  KeyBytes& operator=(const KeyBytes&) = delete;

  void Assign(const unsigned char* data, size_t size);
  // `size` zero bytes to be filled by the caller.
  unsigned char* Allocate(size_t size);
  const unsigned char* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }

 private:
  void Cleanse();
  ByteVector bytes_;
};

// A password that is asked for only when a file needs one: read from the
// --password-file, else asked on the terminal.
class PasswordSource {
 public:
  PasswordSource(std::optional<std::string> file, std::string prompt)
      : file_(std::move(file)), prompt_(std::move(prompt)) {}

  // Reads the password file now, when there is one, so that a bad file is
  // reported even when no password turns out to be needed. False, with the
  // reason in `error`, when it cannot be read.
  bool Load(std::string& error);
  // The password, fetched on first use; null when it cannot be had (the
  // reason is then in Error()).
  const Password* Get();
  bool Asked() const { return asked_; }
  // Whether a reader took the password to open the input (Load alone does
  // not count): the input came protected by it.
  bool Used() const { return used_ && ok_; }
  const Password& Value() const { return password_; }
  // Why no password could be had; empty when one was.
  const std::string& Error() const { return error_; }

 private:
  std::optional<std::string> file_;
  std::string prompt_;
  Password password_;
  bool Fetch();

  bool asked_ = false;
  bool used_ = false;
  bool ok_ = false;
  std::string error_;
};

struct IdentityInput {
  KeyBytes key;  // DER
  ByteVector certificate;  // DER
};

// The outcome of reading a file; `exitCode` is 0 when it was read, 1 when
// it could not be opened with the password given, 2 when the input is bad.
struct InputResult {
  int exitCode = 0;
  std::string error;
};

// Reads the identities of `path`: every identity of a PKCS#12 file, or the
// certificate of a PEM or DER file whose public key matches the private key
// (from `keyPath` when given, else from the PEM file itself). `otherCerts`
// counts the certificates of the file that came without a key.
InputResult ReadIdentities(const std::string& path, const std::optional<std::string>& keyPath,
                           PasswordSource& passwords, std::vector<IdentityInput>& identities, size_t& otherCerts);

// Reads every certificate of a PEM file, or the one certificate of a DER
// file, as DER.
InputResult ReadCertificates(const std::string& path, std::vector<ByteVector>& certificates);

}  // namespace pkitool

#endif
