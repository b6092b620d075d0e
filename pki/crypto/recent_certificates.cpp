/*
 * Keeps a small most-recently-used list of decoded certificates keyed by their DER bytes, guarded
 * by one mutex. Find matches by hash, then length and bytes, moves a hit to the front and hands
 * back an extra reference. Remember adds an entry only if no Forget ran since the matching Find,
 * and evicts the oldest past kEntries. Forget bumps the generation and drops every entry.
 */
#include "pki/crypto/recent_certificates.h"

#include <cstring>
#include <string_view>

namespace pki {

// Reads one DER SEQUENCE header: bytes 30 82 01 F4 give count 2, content 0x01F4 = 500, header 4,
// size 504. The result is 0 when the size exceeds length or kMaxSize.
size_t RecentCertificates::CertificateSize(const unsigned char* der, long length) {
  if (der == nullptr || length < 2 || der[0] != 0x30) return 0;
  size_t header = 2, content = der[1];
  if (content >= 0x80) {
    const size_t count = content & 0x7F;
    // 0x80 is BER's indefinite length; more than three length bytes is over
    // the size kept anyway.
    if (count == 0 || count > 3 || static_cast<size_t>(length) < 2 + count) return 0;
    header += count;
    content = 0;
    for (size_t i = 0; i < count; ++i) content = content << 8 | der[2 + i];
  }
  const size_t size = header + content;
  return size <= static_cast<size_t>(length) && size <= kMaxSize ? size : 0;
}

size_t RecentCertificates::Hash(const unsigned char* der, size_t size) {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(der), size));
}

X509* RecentCertificates::Find(const unsigned char* der, size_t size, uint64_t& generation) {
  const size_t hash = Hash(der, size);
  std::lock_guard<std::mutex> guard(mutex_);
  // Captured under the lock so that Remember can tell whether a Forget ran in between.
  generation = generation_;
  for (auto entry = entries_.begin(); entry != entries_.end(); ++entry) {
    if (entry->hash != hash || entry->der.size() != size || std::memcmp(entry->der.data(), der, size) != 0) continue;
    // The caller owns the extra reference on the returned certificate.
    if (X509_up_ref(entry->cert) != 1) return nullptr;
    entries_.splice(entries_.begin(), entries_, entry);
    return entries_.front().cert;
  }
  return nullptr;
}

void RecentCertificates::Remember(const unsigned char* der, size_t size, X509* cert, uint64_t generation) {
  Entry entry;
  entry.hash = Hash(der, size);
  entry.der.assign(der, der + size);
  std::lock_guard<std::mutex> guard(mutex_);
  if (generation != generation_) return;
  // Another thread may have decoded the same bytes meanwhile.
  for (const Entry& known : entries_) {
    if (known.hash == entry.hash && known.der == entry.der) return;
  }
  if (X509_up_ref(cert) != 1) return;
  entry.cert = cert;
  entries_.push_front(std::move(entry));
  if (entries_.size() > kEntries) {
    X509_free(entries_.back().cert);
    entries_.pop_back();
  }
}

void RecentCertificates::Forget() {
  std::list<Entry> dropped;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++generation_;
    // The entries are freed after the lock is released.
    dropped.swap(entries_);
  }
  for (Entry& entry : dropped) X509_free(entry.cert);
}

RecentCertificates::~RecentCertificates() {
  for (Entry& entry : entries_) X509_free(entry.cert);
}

}  // namespace pki
