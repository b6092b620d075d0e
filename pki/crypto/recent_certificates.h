// The certificates the process decoded last, kept parsed: decoding a
// certificate costs far more than comparing its bytes (OpenSSL looks up a
// decoder for the public key each time), and a validation meets the same
// few certificates again and again (the tool reading its input, the chain
// given with every PKI_Verify, the host-name check).
//
// An entry is found only by the exact bytes it was decoded from, and only
// while the crypto settings it was decoded under are in force (Forget()
// drops every entry and every decode then under way). Whoever finds an entry
// gets a new reference to the shared object: the library only reads the
// certificates it decodes.
#ifndef PKI_CRYPTO_RECENT_CERTIFICATES_H
#define PKI_CRYPTO_RECENT_CERTIFICATES_H

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>
#include <vector>

namespace pki {

class RecentCertificates {
 public:
  // How many certificates are kept, and the largest one kept.
  static constexpr size_t kEntries = 16;
  static constexpr size_t kMaxSize = 64 * 1024;

  // The size of the definite-length DER SEQUENCE at `der` when it lies
  // within `length` bytes (and is not over kMaxSize); 0 otherwise.
  static size_t CertificateSize(const unsigned char* der, long length);

  // A new reference to the certificate decoded from exactly these bytes,
  // or null. `generation` receives the value Remember() needs.
  X509* Find(const unsigned char* der, size_t size, uint64_t& generation);
  // Keeps a reference to `cert`, decoded from these bytes, unless Forget()
  // ran since the Find() that gave `generation`.
  void Remember(const unsigned char* der, size_t size, X509* cert, uint64_t generation);
  // Drops every entry (the crypto settings changed).
  void Forget();

  RecentCertificates() = default;
  ~RecentCertificates();
  RecentCertificates(const RecentCertificates&) = delete;
  RecentCertificates& operator=(const RecentCertificates&) = delete;

 private:
  struct Entry {
    size_t hash = 0;
    std::vector<unsigned char> der;
    X509* cert = nullptr;
  };
  static size_t Hash(const unsigned char* der, size_t size);

  std::mutex mutex_;
  std::list<Entry> entries_;  // most recently used first
  uint64_t generation_ = 0;
};

}  // namespace pki

#endif
