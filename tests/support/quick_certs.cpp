/*
 * Builds throwaway OpenSSL objects for tests. Each certificate or CRL gets a fresh P-256 key, is
 * signed with SHA-256 and is returned as DER or PEM. The Free deleter lets unique_ptr release each
 * OpenSSL type with its matching free call, so temporaries are released on return and on throw.
 * Encode turns any object that has an i2d function into a byte vector, and ToPem and ToHex
 * re-encode those bytes as text.
 */
#include "tests/support/quick_certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

namespace pki::test {

namespace {

// One overloaded deleter for every OpenSSL type used here; unique_ptr picks the overload by
// pointer type.
struct Free {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_CRL* p) const { X509_CRL_free(p); }
  void operator()(BIO* p) const { BIO_free(p); }
  void operator()(X509_NAME* p) const { X509_NAME_free(p); }
  void operator()(ASN1_TIME* p) const { ASN1_TIME_free(p); }
};

std::unique_ptr<EVP_PKEY, Free> NewKey() {
  // EVP_EC_gen returns null on failure, which is turned into an exception here.
  std::unique_ptr<EVP_PKEY, Free> key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

std::unique_ptr<X509_NAME, Free> Name(const std::string& commonName) {
  std::unique_ptr<X509_NAME, Free> name(X509_NAME_new());
  // A length of -1 takes the length from the string's terminator; loc -1 with set 0 appends the
  // entry as a new RDN.
  X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1, 0);
  return name;
}

template <class T, class F>
Der Encode(T* object, F i2d) {
  // With a null output pointer, i2d allocates the buffer itself; the bytes are copied into the
  // vector and the buffer is released with OPENSSL_free.
  unsigned char* out = nullptr;
  const int n = i2d(object, &out);
  if (n <= 0) throw std::runtime_error("DER encoding failed");
  Der der(out, out + n);
  OPENSSL_free(out);
  return der;
}

}  // namespace

namespace {

std::unique_ptr<X509, Free> SelfSigned(EVP_PKEY* key, const std::string& commonName) {
  std::unique_ptr<X509, Free> cert(X509_new());
  // Version value 2 means X.509 v3, since the field is zero-based.
  X509_set_version(cert.get(), 2);
  // Every certificate gets serial 1; they differ only in key and name.
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  // Valid from one hour ago to 365 days ahead, so a check made right away falls inside the window.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  auto name = Name(commonName);
  X509_set_subject_name(cert.get(), name.get());
  // Subject and issuer are the same name, which makes the certificate self-signed.
  X509_set_issuer_name(cert.get(), name.get());
  X509_set_pubkey(cert.get(), key);
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  return cert;
}

}  // namespace

Der MakeCertificate(const std::string& commonName) {
  auto key = NewKey();
  auto cert = SelfSigned(key.get(), commonName);
  // The key is freed on return; only the certificate's DER is kept.
  return Encode(cert.get(), i2d_X509);
}

std::string MakeServerPem(const std::string& commonName) {
  auto key = NewKey();
  auto cert = SelfSigned(key.get(), commonName);
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), cert.get());
  // The certificate comes first, then the private key with no cipher, both in one memory buffer.
  PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  // BIO_get_mem_data points into the BIO's own buffer, so the text is copied before the BIO is
  // freed.
  return std::string(data, static_cast<size_t>(n));
}

Der MakeCrl(const std::string& issuerName) {
  auto key = NewKey();
  std::unique_ptr<X509_CRL, Free> crl(X509_CRL_new());
  // Version value 1 means a v2 CRL; no revoked entries are added, so the list stays empty.
  X509_CRL_set_version(crl.get(), 1);
  auto name = Name(issuerName);
  X509_CRL_set_issuer_name(crl.get(), name.get());
  // X509_gmtime_adj with a null target allocates a new time owned here; the set1 calls below take
  // their own copies.
  std::unique_ptr<ASN1_TIME, Free> now(X509_gmtime_adj(nullptr, 0));
  std::unique_ptr<ASN1_TIME, Free> next(X509_gmtime_adj(nullptr, 3600L * 24));
  X509_CRL_set1_lastUpdate(crl.get(), now.get());
  X509_CRL_set1_nextUpdate(crl.get(), next.get());
  // The CRL is signed with a fresh key that is not returned.
  if (X509_CRL_sign(crl.get(), key.get(), EVP_sha256()) <= 0) throw std::runtime_error("signing failed");
  return Encode(crl.get(), i2d_X509_CRL);
}

std::string ToPem(const Der& der, const std::string& label) {
  std::unique_ptr<BIO, Free> bio(BIO_new(BIO_s_mem()));
  // An empty header string writes a PEM block with no header lines.
  PEM_write_bio(bio.get(), label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string ToHex(const Der& der) {
  // Each byte gives two digits, high nibble first: 0x3A gives "3A".
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : der) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace pki::test
