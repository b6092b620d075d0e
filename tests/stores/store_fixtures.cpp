/*
 * Test helpers for certificate stores: they make OpenSSL keys and self-signed certificates, encode
 * them as DER, PEM and SHA-1 fingerprints, and handle temporary directories, files and shell
 * commands. They can also capture log lines, run code in a forked child as kNobody, check
 * signatures, and parse a PKCS#12 file to count its bags. Keys come either fresh from GenerateKey
 * or from the process-wide cache in SharedKey, and most other helpers take the raw EVP_PKEY or
 * X509 they return.
 */
#include "store_fixtures.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

namespace storetest {

namespace {

[[noreturn]] void Die(const char* what) { throw std::runtime_error(what); }

constexpr uid_t kNobody = 65534;

}  // namespace

// DSA kinds first generate domain parameters, with a 1024-bit p and 160-bit q or a 2048-bit p and
// 256-bit q, and then a key from those parameters; RSA and EC keys are made in one call. Any
// failure throws through Die.
Key GenerateKey(KeyKind kind) {
  EVP_PKEY* key = nullptr;
  switch (kind) {
    case KeyKind::kRsa2048: key = EVP_RSA_gen(2048); break;
    case KeyKind::kRsa1024: key = EVP_RSA_gen(1024); break;
    case KeyKind::kEcP256: key = EVP_EC_gen("P-256"); break;
    case KeyKind::kDsa1024:
    case KeyKind::kDsa2048: {
      EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
      EVP_PKEY* params = nullptr;
      if (pctx == nullptr || EVP_PKEY_paramgen_init(pctx) <= 0 ||
          EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, kind == KeyKind::kDsa1024 ? 1024 : 2048) <= 0 ||
          EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, kind == KeyKind::kDsa1024 ? 160 : 256) <= 0 ||
          EVP_PKEY_paramgen(pctx, &params) <= 0) {
        Die("DSA parameters");
      }
      EVP_PKEY_CTX_free(pctx);
      EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
      if (kctx == nullptr || EVP_PKEY_keygen_init(kctx) <= 0 || EVP_PKEY_keygen(kctx, &key) <= 0) Die("DSA key");
      EVP_PKEY_CTX_free(kctx);
      EVP_PKEY_free(params);
      break;
    }
  }
  if (key == nullptr) Die("key generation");
  return Key(key);
}

// Each kind is generated once per process and cached under the mutex, so tests can share slow
// keys. The returned pointer is still owned by the map.
EVP_PKEY* SharedKey(KeyKind kind) {
  static std::mutex mutex;
  static std::map<KeyKind, Key> keys;
  std::lock_guard<std::mutex> guard(mutex);
  // operator[] inserts an empty slot the first time a kind is asked for, which the null check then
  // fills.
  auto& slot = keys[kind];
  if (slot == nullptr) slot = GenerateKey(kind);
  return slot.get();
}

// Builds a self-signed certificate: the issuer is set to the subject name, and the validity runs
// from one hour in the past to 365 days ahead.
Cert MakeCert(EVP_PKEY* key, const std::string& cn, long serial) {
  X509* cert = X509_new();
  // The value 2 encodes X.509 version 3.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Store Tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
  X509_set_pubkey(cert, key);
  // DSA 1024 keys cannot sign with SHA-256 under every policy; SHA-256 is fine here.
  if (X509_sign(cert, key, EVP_sha256()) <= 0) Die("certificate signature");
  return Cert(cert);
}

Der CertDer(const X509* cert) {
  unsigned char* out = nullptr;
  // With out null, i2d_X509 allocates the buffer, which is copied into Der and then released with
  // OPENSSL_free.
  const int length = i2d_X509(cert, &out);
  if (length <= 0) Die("i2d_X509");
  Der der(out, out + length);
  OPENSSL_free(out);
  return der;
}

// Encodes the private key as a PKCS#8 PrivateKeyInfo in DER.
Der KeyDer(const EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* out = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (length <= 0) Die("i2d_PKCS8_PRIV_KEY_INFO");
  Der der(out, out + length);
  OPENSSL_free(out);
  return der;
}

namespace {
// Copies the memory BIO's contents and frees the BIO, so callers hand over ownership.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(length));
  BIO_free(bio);
  return text;
}
}  // namespace

std::string CertPem(const X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return BioText(bio);
}

std::string KeyPem(const EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

// Gives the lowercase hex SHA-1 digest. Each byte becomes two characters, so 0xA7 yields "a7" and
// a 20-byte digest yields 40 characters.
std::string Fingerprint(const X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  X509_digest(cert, EVP_sha1(), digest, &length);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

TempDir::TempDir() {
  std::string pattern = std::filesystem::temp_directory_path().string() + "/pki-stores-XXXXXX";
  // mkdtemp replaces the XXXXXX suffix in place, which is why the path is read back from the
  // pattern.
  if (mkdtemp(pattern.data()) == nullptr) Die("mkdtemp");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Gives the owner full rights back first, so remove_all can go into a directory a test made
  // read-only. Errors are ignored because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  std::filesystem::remove_all(path_, ignored);
}

void WriteFile(const std::string& path, const std::string& contents) {
  // Truncates any existing file and writes the bytes as they are.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << contents;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

bool Exists(const std::string& path) {
  struct stat info {};
  // Succeeds for any kind of file, directory included.
  return stat(path.c_str(), &info) == 0;
}

int RunCommand(const std::string& command, std::string* output) {
  // Appending 2>&1 merges stderr into the captured output.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) text.append(buffer, n);
  const int status = pclose(pipe);
  if (output != nullptr) *output = text;
  // Returns the command's exit code, or -1 if popen failed or the process did not exit normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Registers the static Callback with this object's address as context, which Callback casts back
// to the logger.
CapturingLogger::CapturingLogger() { SetCallback(&CapturingLogger::Callback, reinterpret_cast<uint64_t>(this)); }

void CapturingLogger::Callback(const char* line, uint64_t context) {
  auto* self = reinterpret_cast<CapturingLogger*>(context);
  // The mutex serializes appends with copies taken by Lines.
  std::lock_guard<std::mutex> guard(self->mutex_);
  self->lines_.emplace_back(line);
}

std::vector<std::string> CapturingLogger::Lines() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return lines_;
}

// Compares against a copy taken from Lines, so the lock is not held while scanning.
bool CapturingLogger::Has(const std::string& line) const {
  for (const std::string& l : Lines()) {
    if (l == line) return true;
  }
  return false;
}

// Runs body in a forked child and returns its exit code; a fork or wait failure, or an abnormal
// exit, gives -1.
int RunUnprivileged(const std::function<int()>& body) {
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    // Ids are dropped only when running as root. The group is set before the user, because after
    // setuid the process can no longer change its group. Exit code 99 marks a failed drop.
    if (geteuid() == 0 && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(99);
    // Stays 98 if body throws.
    int code = 98;
    try {
      code = body();
    } catch (...) {
    }
    // _exit leaves the child without running the parent's atexit handlers or flushing its stdio
    // buffers.
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Only acts when running as root. It chowns the path and, for a directory, every entry beneath it,
// so a RunUnprivileged child can use them.
void GiveToUnprivileged(const std::string& path) {
  if (geteuid() != 0) return;
  if (chown(path.c_str(), kNobody, kNobody) != 0) Die("chown");
  if (std::filesystem::is_directory(path)) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(path)) {
      if (chown(entry.path().c_str(), kNobody, kNobody) != 0) Die("chown");
    }
  }
}

// With md set, the data is hashed first and the digest is verified. With md null, the raw data is
// verified and digestLength keeps its given length.
bool VerifySignature(EVP_PKEY* key, const EVP_MD* md, const unsigned char* data, size_t length,
                     const unsigned char* sig, size_t sigLength, bool pss) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = static_cast<unsigned int>(length);
  const unsigned char* input = data;
  if (md != nullptr) {
    if (EVP_Digest(data, length, digest, &digestLength, md, nullptr) != 1) return false;
    input = digest;
  }
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx) > 0;
  if (ok && md != nullptr) ok = EVP_PKEY_CTX_set_signature_md(ctx, md) > 0;
  if (ok && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx, pss ? RSA_PKCS1_PSS_PADDING : RSA_PKCS1_PADDING) > 0;
    // The PSS salt length equals the digest length, so SHA-256 gives a 32-byte salt.
    if (ok && pss) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, static_cast<int>(digestLength)) > 0;
  }
  ok = ok && EVP_PKEY_verify(ctx, sig, sigLength, input, digestLength) == 1;
  EVP_PKEY_CTX_free(ctx);
  // Clears OpenSSL's error queue so a failed check leaves no errors behind for later calls.
  ERR_clear_error();
  return ok;
}

namespace {

// Returns the raw bytes of the bag's localKeyID, or an empty string when that attribute is missing
// or is not an octet string.
std::string KeyIdOf(PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attribute = PKCS12_get_attr_gen(PKCS12_SAFEBAG_get0_attrs(bag), NID_localKeyID);
  if (attribute == nullptr || attribute->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_OCTET_STRING* value = attribute->value.octet_string;
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(ASN1_STRING_length(value)));
}

}  // namespace

// Accepts a file only if it decodes as PKCS#12 and its MAC checks out. It then counts certificate
// bags and key bags, both plain and shrouded, across all safes and gathers each bag's key id.
bool StoreFileParses(const std::string& path, size_t* certCount, size_t* keyCount,
                     std::vector<std::string>* certKeyIds, std::vector<std::string>* keyKeyIds) {
  BIO* bio = BIO_new_file(path.c_str(), "rb");
  if (bio == nullptr) return false;
  PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
  BIO_free(bio);
  if (p12 == nullptr || PKCS12_verify_mac(p12, "", 0) != 1) {
    PKCS12_free(p12);
    ERR_clear_error();
    return false;
  }
  bool ok = true;
  size_t certs = 0, keys = 0;
  STACK_OF(PKCS7)* safes = PKCS12_unpack_authsafes(p12);
  ok = safes != nullptr;
  for (int i = 0; ok && i < sk_PKCS7_num(safes); ++i) {
    PKCS7* safe = sk_PKCS7_value(safes, i);
    STACK_OF(PKCS12_SAFEBAG)* bags = nullptr;
    const int nid = OBJ_obj2nid(safe->type);
    if (nid == NID_pkcs7_data) bags = PKCS12_unpack_p7data(safe);
    // A safe of any other content type leaves bags null, and the file is then reported as not
    // parsing.
    if (nid == NID_pkcs7_encrypted) bags = PKCS12_unpack_p7encdata(safe, "", 0);
    if (bags == nullptr) {
      ok = false;
      break;
    }
    for (int j = 0; j < sk_PKCS12_SAFEBAG_num(bags); ++j) {
      PKCS12_SAFEBAG* bag = sk_PKCS12_SAFEBAG_value(bags, j);
      const int bagNid = PKCS12_SAFEBAG_get_nid(bag);
      if (bagNid == NID_certBag) {
        ++certs;
        if (certKeyIds != nullptr) certKeyIds->push_back(KeyIdOf(bag));
      } else if (bagNid == NID_pkcs8ShroudedKeyBag || bagNid == NID_keyBag) {
        ++keys;
        if (keyKeyIds != nullptr) keyKeyIds->push_back(KeyIdOf(bag));
      }
    }
    sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
  }
  sk_PKCS7_pop_free(safes, PKCS7_free);
  PKCS12_free(p12);
  ERR_clear_error();
  // The counts are written even when parsing stops early, so they may cover only the safes read
  // before the failure.
  if (certCount != nullptr) *certCount = certs;
  if (keyCount != nullptr) *keyCount = keys;
  return ok;
}

}  // namespace storetest
