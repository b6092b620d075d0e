/*
 * Loads identity inputs for pkitool: a PEM, DER or PKCS#12 file (or standard input for "-") is
 * read whole into key-byte buffers that are cleansed when replaced or destroyed, classified by its
 * content, and turned into pairs of a DER certificate and a DER private key. ReadIdentities drives
 * the flow: it tries PEM certificates, then one DER certificate, then hands the path to the
 * PKCS#12 reader. For the first two it finds the private key in --key or in the PEM file and keeps
 * the certificate whose public key matches it. Passwords come lazily from a PasswordSource,
 * fetched at most once and shared by the PEM, PKCS#8 and PKCS#12 callbacks. Results carry exit
 * code 2 for bad input and 1 for a password that did not open the input.
 */
#include "cert_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <openssl/crypto.h>

#include "pki/crypto_api.h"
#include "pki/pki.h"
#include "tool_support.h"

namespace pkitool {

namespace {

// Files larger than this are no certificate or key files.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// The OpenSSL objects here are made through this API table, so the deleters below free them
// through it too.
ICryptoApi* Api() { return GetCryptoApi(); }

struct BioFree {
  void operator()(BIO* bio) const { Api()->BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* x509) const { Api()->X509_free(x509); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { Api()->EVP_PKEY_free(key); }
};
struct SigFree {
  void operator()(X509_SIG* sig) const { Api()->X509_SIG_free(sig); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { Api()->PKCS8_PRIV_KEY_INFO_free(info); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using SigPtr = std::unique_ptr<X509_SIG, SigFree>;
using P8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free>;

// Exit code 2: the input itself is wrong (unreadable, wrong format, no key).
InputResult Bad(std::string error) { return InputResult{2, std::move(error)}; }
// Exit code 1: the password given did not open the input, or the library failed with an unexpected
// status.
InputResult Failed(std::string error) { return InputResult{1, std::move(error)}; }

// The whole file, read straight into `out` (no stream buffer keeps a copy
// of a key file's bytes).
// Standard input, which may hold a key: read into one buffer that is
// cleansed once copied.
InputResult ReadStandardInput(KeyBytes& out) {
  std::vector<unsigned char> buffer;
  unsigned char chunk[4096];
  for (;;) {
    const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
    // An interrupted read is retried and not treated as an error.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      OPENSSL_cleanse(buffer.data(), buffer.size());
      return Bad(std::string("standard input: ") + std::strerror(errno));
    }
    if (n == 0) break;
    // The cap is checked before appending: with 100 bytes left below 16 MiB, a 4096-byte chunk is
    // refused whole.
    if (buffer.size() + static_cast<size_t>(n) > static_cast<size_t>(kMaxFileSize)) {
      OPENSSL_cleanse(buffer.data(), buffer.size());
      OPENSSL_cleanse(chunk, sizeof chunk);
      return Bad("standard input: too large for a certificate or key file");
    }
    // Reserved ahead so that a growing buffer leaves no copies behind.
    if (buffer.capacity() < buffer.size() + static_cast<size_t>(n)) {
      std::vector<unsigned char> larger;
      // On the first chunk the buffer is still empty, so the full cap is reserved before any byte
      // is stored and nothing is copied; the size check above keeps every later append within that
      // capacity, so no later reallocation leaves an uncleansed copy.
      larger.reserve(static_cast<size_t>(kMaxFileSize));
      larger.assign(buffer.begin(), buffer.end());
      OPENSSL_cleanse(buffer.data(), buffer.size());
      buffer.swap(larger);
    }
    buffer.insert(buffer.end(), chunk, chunk + n);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  // `out` takes its own copy, and the working buffer is wiped before the vector frees it.
  out.Assign(buffer.data(), buffer.size());
  OPENSSL_cleanse(buffer.data(), buffer.size());
  return {};
}

// "-" means standard input; otherwise only regular files up to kMaxFileSize are read, straight
// into `out`. On a short read `out` is emptied and cleansed and the result is exit code 2; the
// descriptor is closed on every path after a successful open.
InputResult ReadWholeFile(const std::string& path, KeyBytes& out) {
  if (path == "-") return ReadStandardInput(out);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Bad(path + ": " + std::strerror(errno));
  struct stat info {};
  InputResult result;
  // An fstat failure and a non-regular file (directory, FIFO, device) get the same message.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    result = Bad(path + ": not a file");
  } else if (info.st_size > kMaxFileSize) {
    result = Bad(path + ": too large for a certificate or key file");
  } else {
    unsigned char* data = out.Allocate(static_cast<size_t>(info.st_size));
    size_t done = 0;
    // Loops until st_size bytes have arrived; end of file or an error ends the loop early, and the
    // size check below turns that into a failure.
    while (done < static_cast<size_t>(info.st_size)) {
      const ssize_t n = read(fd, data + done, static_cast<size_t>(info.st_size) - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (done != static_cast<size_t>(info.st_size)) {
      out.Allocate(0);
      result = Bad(path + ": cannot be read");
    }
  }
  close(fd);
  return result;
}

// The marker may appear anywhere, so text before the first block is allowed; sizeof minus one
// leaves out the terminating NUL. Binary data that happens to contain these bytes is also taken as
// PEM.
bool IsPem(const KeyBytes& bytes) {
  static const char kMarker[] = "-----BEGIN ";
  const auto* begin = reinterpret_cast<const char*>(bytes.data());
  const auto* end = begin + bytes.size();
  return std::search(begin, end, kMarker, kMarker + sizeof(kMarker) - 1) != end;
}

BioPtr MemoryBio(const KeyBytes& bytes) {
  // The memory BIO reads the bytes in place, so `bytes` must outlive it; the int cast stays in
  // range because inputs are capped at 16 MiB.
  return BioPtr(Api()->BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// One DER certificate that fills all of `bytes`.
X509Ptr DerCertificate(const KeyBytes& bytes) {
  const unsigned char* cursor = bytes.data();
  X509Ptr cert(Api()->d2i_X509(nullptr, &cursor, static_cast<long>(bytes.size())));
  // d2i_X509 advances `cursor` past what it decoded; bytes left after the certificate mean the
  // file is something else (such as PKCS#12), so the certificate is dropped.
  if (cert && cursor != bytes.data() + bytes.size()) cert.reset();
  // Clearing the queue keeps a failed parse from showing up in later error reports.
  Api()->ERR_clear_error();
  return cert;
}

std::vector<X509Ptr> PemCertificates(const KeyBytes& bytes) {
  std::vector<X509Ptr> certs;
  BioPtr bio = MemoryBio(bytes);
  if (!bio) return certs;
  // PEM_read_bio_X509 passes over blocks of other kinds (keys) on its way.
  while (X509* cert = Api()->PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) certs.emplace_back(cert);
  // Reaching the end of the data leaves an error on the queue, cleared here.
  Api()->ERR_clear_error();
  return certs;
}

ByteVector CertDer(X509* cert) {
  // The first call only measures; the second writes through `cursor`. An empty result tells the
  // caller that encoding failed.
  const int length = Api()->i2d_X509(cert, nullptr);
  if (length <= 0) return {};
  ByteVector der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  Api()->i2d_X509(cert, &cursor);
  return der;
}

// Same two-call encoding, into a temporary buffer that is wiped whether or not the second call
// wrote the expected length; `out` changes only on success.
bool KeyDer(EVP_PKEY* key, KeyBytes& out) {
  const int length = Api()->i2d_PrivateKey(key, nullptr);
  if (length <= 0) return false;
  ByteVector der(static_cast<size_t>(length));
  unsigned char* cursor = der.data();
  const bool ok = Api()->i2d_PrivateKey(key, &cursor) == length;
  if (ok) out.Assign(der.data(), der.size());
  Api()->OPENSSL_cleanse(der.data(), der.size());
  return ok;
}

// OpenSSL's PEM password callback over a PasswordSource.
int PemPassword(char* buffer, int size, int, void* userData) {
  auto* source = static_cast<PasswordSource*>(userData);
  const Password* password = source->Get();
  if (password == nullptr || size <= 0) return -1;
  const size_t length = std::min(password->size(), static_cast<size_t>(size));
  std::memcpy(buffer, password->c_str(), length);
  return static_cast<int>(length);
}

// The private key of a PEM or DER key file (or of a PEM file that also
// holds certificates). Encrypted keys (PEM, or DER PKCS#8) take the
// password of `passwords`.
InputResult ReadKey(const std::string& path, const KeyBytes& bytes, PasswordSource& passwords, KeyPtr& key) {
  ICryptoApi* api = Api();
  api->ERR_clear_error();
  // PEM input goes through one reader that handles both plain and encrypted key blocks and skips
  // certificate blocks.
  if (IsPem(bytes)) {
    BioPtr bio = MemoryBio(bytes);
    if (bio) key.reset(api->PEM_read_bio_PrivateKey(bio.get(), nullptr, &PemPassword, &passwords));
  } else {
    const unsigned char* cursor = bytes.data();
    // For DER, an unencrypted key of any type is tried first; failing that, the bytes are parsed
    // again from the start as encrypted PKCS#8, and only then is the password asked for.
    key.reset(api->d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(bytes.size())));
    if (!key) {
      cursor = bytes.data();
      SigPtr encrypted(api->d2i_X509_SIG(nullptr, &cursor, static_cast<long>(bytes.size())));
      if (encrypted) {
        const Password* password = passwords.Get();
        if (password != nullptr) {
          P8Ptr info(api->PKCS8_decrypt(encrypted.get(), password->c_str(), static_cast<int>(password->size())));
          if (info) key.reset(api->EVP_PKCS82PKEY(info.get()));
        }
      }
    }
  }
  api->ERR_clear_error();
  // Outcome order: a key wins; else a failure to get a password is bad input; else, if a password
  // was fetched, it is reported as wrong (exit 1); else there was no key at all.
  if (key) return {};
  if (!passwords.Error().empty()) return Bad(path + ": the key is encrypted: " + passwords.Error());
  if (passwords.Asked()) return Failed(path + ": wrong password (the key cannot be decrypted)");
  return Bad(path + ": no private key found");
}

// The one place where PKCS#12 files are read: the library's reader, which
// tries no password and "" itself and asks the callback only when neither
// opens the file.
PasswordSource* pkcs12Passwords = nullptr;

// The PKCS#12 callback takes no user data, so it reaches the source through pkcs12Passwords, which
// ReadPkcs12 sets only around its library call; with no source or no password the buffer is left
// untouched. The copy is cut to size - 1 bytes so the NUL always fits: size 5 and "secret" give
// "secr".
void Pkcs12Password(char* buffer, uint32_t size) {
  if (pkcs12Passwords == nullptr || size == 0) return;
  const Password* password = pkcs12Passwords->Get();
  if (password == nullptr) return;
  const size_t length = std::min(password->size(), static_cast<size_t>(size - 1));
  std::memcpy(buffer, password->c_str(), length);
  buffer[length] = '\0';
}

struct BufferListFree {
  void operator()(PkiAsnBufferList* list) const {
    // Key lists hold secrets: cleanse before the library frees them.
    for (PkiAsnBufferList* node = list; node != nullptr; node = node->next) {
      if (node->data != nullptr) Api()->OPENSSL_cleanse(node->data, node->length);
    }
    PKI_AsnBufferList_Clear(list);
  }
};
using BufferList = std::unique_ptr<PkiAsnBufferList, BufferListFree>;

InputResult ReadPkcs12(const std::string& path, PasswordSource& passwords, std::vector<IdentityInput>& identities,
                       size_t& otherCerts) {
  PkiAsnBufferList* rawKeys = nullptr;
  PkiAsnBufferList* rawCerts = nullptr;
  PkiAsnBufferList* rawOthers = nullptr;
  // Set just before and cleared just after the call, so the callback never sees a source from
  // another read.
  pkcs12Passwords = &passwords;
  const uint32_t status =
      PKI_ReadCertFile(PKI_CERT_FILE_PKCS12, path.c_str(), &Pkcs12Password, nullptr, &rawKeys, &rawCerts, &rawOthers);
  pkcs12Passwords = nullptr;
  // Wrapping all three lists at once means every return below cleanses and frees them, whatever
  // the status.
  BufferList keys(rawKeys), certs(rawCerts), others(rawOthers);
  switch (status) {
    case PKI_STATUS_OK:
      break;
    case PKI_STATUS_WRONG_PASSWORD:
      // A password that could not be had counts as bad input (2); a password that was had but
      // failed is exit 1.
      if (!passwords.Error().empty()) return Bad(path + ": the file needs a password: " + passwords.Error());
      return Failed(path + ": wrong password (the password does not open the PKCS#12 file)");
    case PKI_STATUS_FILE_NOT_OPENED:
      return Bad(path + ": the file cannot be opened");
    case PKI_STATUS_PARSE_FAILED:
      return Bad(path +
                 ": not a PKCS#12, PEM or DER file (or a PKCS#12 file whose key derivation asks for more than "
                 "10000000 iterations)");
    case PKI_STATUS_CERT_NOT_ACCEPTABLE:
      return Bad(path + ": a certificate of the file is not an X.509 version 3 certificate");
    default:
      return Failed(path + ": cannot be read (status " + std::to_string(status) + ")");
  }
  const PkiAsnBufferList* key = keys.get();
  const PkiAsnBufferList* cert = certs.get();
  // Keys and certificates are paired by position and the walk stops at the shorter list: 2 keys
  // and 3 certificates give 2 identities, and the third certificate is neither kept nor counted.
  for (; key != nullptr && cert != nullptr; key = key->next, cert = cert->next) {
    IdentityInput identity;
    identity.key.Assign(key->data, key->length);
    identity.certificate.assign(cert->data, cert->data + cert->length);
    identities.push_back(std::move(identity));
  }
  // Only the third list is counted; `otherCerts` is added to, not reset, here.
  for (const PkiAsnBufferList* other = others.get(); other != nullptr; other = other->next) ++otherCerts;
  if (identities.empty()) return Bad(path + ": the PKCS#12 file holds no certificate with its private key");
  return {};
}

}  // namespace

KeyBytes::~KeyBytes() { Cleanse(); }

// The old key is wiped before the other's buffer is taken over; self-assignment changes nothing.
KeyBytes& KeyBytes::operator=(KeyBytes&& other) noexcept {
  if (this != &other) {
    Cleanse();
    bytes_ = std::move(other.bytes_);
  }
  return *this;
}

void KeyBytes::Assign(const unsigned char* data, size_t size) {
  Cleanse();
  bytes_.assign(data, data + size);
}

// Resizing after the clear zero-fills the new bytes; Allocate(0) thus cleanses and empties.
unsigned char* KeyBytes::Allocate(size_t size) {
  Cleanse();
  bytes_.resize(size);
  return bytes_.data();
}

// Called before every replacement and from the destructor, so a key's bytes never outlive their
// use unwiped.
void KeyBytes::Cleanse() {
  if (!bytes_.empty()) Api()->OPENSSL_cleanse(bytes_.data(), bytes_.size());
  bytes_.clear();
}

// Without a password file nothing happens, so the terminal prompt waits until a reader needs a
// password.
bool PasswordSource::Load(std::string& error) {
  if (!file_) return true;
  Fetch();
  error = error_;
  return ok_;
}

// Only the first call reads the file or prompts; its result and error are kept, so a failed prompt
// is not retried and a loaded file is not read twice.
bool PasswordSource::Fetch() {
  if (!asked_) {
    asked_ = true;
    ok_ = file_ ? password_.ReadFile(*file_, error_) : password_.Prompt(prompt_, error_);
  }
  return ok_;
}

const Password* PasswordSource::Get() {
  // Set even when the fetch fails; Used() pairs it with ok_.
  used_ = true;
  return Fetch() ? &password_ : nullptr;
}

InputResult ReadIdentities(const std::string& path, const std::optional<std::string>& keyPath,
                           PasswordSource& passwords, std::vector<IdentityInput>& identities, size_t& otherCerts) {
  // Reset here because ReadPkcs12 only adds to it.
  otherCerts = 0;
  KeyBytes bytes;  // the file may hold a key
  if (InputResult read = ReadWholeFile(path, bytes); read.exitCode != 0) return read;

  std::vector<X509Ptr> certs;
  // Detection order: any PEM marker, then a DER certificate that fills the input, and only then
  // PKCS#12, which the library reads again from `path`.
  if (IsPem(bytes)) {
    certs = PemCertificates(bytes);
    if (certs.empty()) return Bad(path + ": no certificate in the PEM file");
  } else if (X509Ptr cert = DerCertificate(bytes)) {
    certs.push_back(std::move(cert));
  } else {
    if (keyPath) return Bad(path + ": not a PEM or DER certificate (--key goes with those only)");
    return ReadPkcs12(path, passwords, identities, otherCerts);
  }

  KeyPtr key;
  if (keyPath) {
    KeyBytes keyBytes;
    if (InputResult read = ReadWholeFile(*keyPath, keyBytes); read.exitCode != 0) return read;
    if (InputResult read = ReadKey(*keyPath, keyBytes, passwords, key); read.exitCode != 0) return read;
  } else if (!IsPem(bytes)) {
    return Bad(path + ": a DER certificate needs its private key: use --key FILE");
  } else if (InputResult read = ReadKey(path, bytes, passwords, key); read.exitCode != 0) {
    // Matches ReadKey's exact message, so the two texts must change together.
    if (read.error == path + ": no private key found") {
      read.error = path + ": no private key in the file: use --key FILE";
    }
    return read;
  }

  // The identity is the certificate that the key belongs to.
  ICryptoApi* api = Api();
  X509* match = nullptr;
  // The first certificate whose public key equals the private key is taken; a certificate without
  // a decodable public key is passed over.
  for (const X509Ptr& cert : certs) {
    const EVP_PKEY* publicKey = api->X509_get0_pubkey(cert.get());
    if (match == nullptr && publicKey != nullptr && api->EVP_PKEY_eq(publicKey, key.get()) == 1) match = cert.get();
  }
  api->ERR_clear_error();
  if (match == nullptr) return Bad(path + ": the private key does not belong to the certificate");
  IdentityInput identity;
  identity.certificate = CertDer(match);
  if (identity.certificate.empty() || !KeyDer(key.get(), identity.key)) {
    api->ERR_clear_error();
    return Bad(path + ": the certificate or key cannot be encoded");
  }
  identities.push_back(std::move(identity));
  // `certs` is not empty here, so this cannot wrap: a PEM file with a leaf and two CA certificates
  // gives 2.
  otherCerts = certs.size() - 1;
  return {};
}

InputResult ReadCertificates(const std::string& path, std::vector<ByteVector>& certificates) {
  // Every PEM block must decode, or none is taken: a corrupt block in the
  // middle of a bundle would otherwise hide the certificates after it.
  std::string error;
  // The support reader's message becomes an exit code 2 result.
  if (!support::ReadCertificates(path, certificates, error)) return Bad(error);
  return {};
}

}  // namespace pkitool
