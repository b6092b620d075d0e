// Test material for the store tests: keys and certificates made with OpenSSL
// directly, temporary folders, a capturing logger and a runner for the
// openssl command.
#ifndef PKI_TESTS_STORES_STORE_FIXTURES_H
#define PKI_TESTS_STORES_STORE_FIXTURES_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pki/base/logger.h"

namespace storetest {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
using Der = std::vector<unsigned char>;

enum class KeyKind { kRsa2048, kRsa1024, kDsa1024, kDsa2048, kEcP256 };

// Keys are made once per process and kind (DSA parameters are slow).
EVP_PKEY* SharedKey(KeyKind kind);
Key GenerateKey(KeyKind kind);

// A self-signed certificate for `key` with the subject CN=cn, O=Store Tests
// and the given serial.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, long serial);

Der CertDer(const X509* cert);
Der KeyDer(const EVP_PKEY* key);  // PKCS#8 PrivateKeyInfo
std::string CertPem(const X509* cert);
std::string KeyPem(const EVP_PKEY* key);
std::string Fingerprint(const X509* cert);  // lower-case hex SHA-1

// A fresh folder under the temporary folder, removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& contents);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);

// Runs a shell command; returns its exit status and fills `output` with
// stdout and stderr.
int RunCommand(const std::string& command, std::string* output = nullptr);

// A logger whose lines are kept for inspection.
class CapturingLogger : public pki::Logger {
 public:
  CapturingLogger();
  std::vector<std::string> Lines() const;
  bool Has(const std::string& line) const;

 private:
  static void Callback(const char* line, uint64_t context);
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Runs `body` in a forked child, as user nobody when the test runs as root
// (so that file permissions apply). Returns the child's exit status, or -1.
int RunUnprivileged(const std::function<int()>& body);
// Hands `path` (recursively) to the user RunUnprivileged runs as.
void GiveToUnprivileged(const std::string& path);

// Verifies a signature over `data` with OpenSSL. `md` null: `data` is the
// digest itself. pss: RSASSA-PSS with the salt as long as the digest.
bool VerifySignature(EVP_PKEY* key, const EVP_MD* md, const unsigned char* data, size_t length,
                     const unsigned char* sig, size_t sigLength, bool pss);

// Parses a store file with OpenSSL directly: the MAC must verify with "" and
// every safe must open. Returns false for anything else.
bool StoreFileParses(const std::string& path, size_t* certCount = nullptr, size_t* keyCount = nullptr,
                     std::vector<std::string>* certKeyIds = nullptr, std::vector<std::string>* keyKeyIds = nullptr);

}  // namespace storetest

#endif
