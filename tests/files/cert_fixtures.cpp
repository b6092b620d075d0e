/*
 * Builds OpenSSL keys, certificates and encoded certificate files for tests, and turns results
 * back into comparable strings. MakeEcKey and MakeRsaKey give owned keys, and MakeCert signs with
 * them. ToDer, ToPem, KeyToPem, Pkcs7Der and BuildPkcs12 serialize what was made, while FromDer,
 * ListItems and KeyMatches inspect what a reader returns. Each checked OpenSSL failure throws
 * std::runtime_error with a "fixture: " prefix. MakeCert keeps one serial counter shared by every
 * call in the process.
 */
#include "tests/files/cert_fixtures.h"

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/pkcs7.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace pki::test {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("fixture: ") + what);
}

// The BIO keeps ownership of its memory, so the text is copied out before the caller frees the
// BIO.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(length));
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  // Setting both issuer and subject in the context lets values such as "hash" be computed from the
  // subject's key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  Check(ext != nullptr, "extension");
  // X509_add_ext stores its own copy of the extension, so the local one is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

}  // namespace

Key MakeEcKey() {
  Key key(EVP_EC_gen("P-256"));
  Check(key != nullptr, "EC key");
  return key;
}

Key MakeRsaKey(int bits) {
  Key key(EVP_RSA_gen(static_cast<unsigned int>(bits)));
  Check(key != nullptr, "RSA key");
  return key;
}

Cert MakeCert(const CertParams& params, EVP_PKEY* key) {
  // The first certificate gets serial 1001 and each later one the next number, so certificates
  // made in one run differ in serial.
  static long serial = 1000;
  Cert cert(X509_new());
  Check(cert != nullptr, "X509_new");
  X509_set_version(cert.get(), params.version);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(params.commonName.c_str()), -1, -1, 0);
  // With no issuer, the certificate names itself as issuer and is signed with its own key.
  X509* issuer = params.issuer != nullptr ? params.issuer : cert.get();
  EVP_PKEY* signer = params.issuerKey != nullptr ? params.issuerKey : key;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer));
  // Validity runs from one hour before now to 365 days after.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
  X509_set_pubkey(cert.get(), key);
  // Only a raw version of 2, which is v3, carries extensions; a v1 certificate gets none.
  if (params.version == 2) {
    AddExtension(cert.get(), issuer, NID_basic_constraints, params.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    AddExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
  }
  Check(X509_sign(cert.get(), signer, EVP_sha256()) > 0, "X509_sign");
  return cert;
}

std::string ToDer(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Check(length > 0, "i2d_X509");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string ToPem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string out = BioText(bio);
  BIO_free(bio);
  return out;
}

std::string KeyToPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string out = BioText(bio);
  BIO_free(bio);
  return out;
}

// A parse failure yields an empty Cert rather than an exception.
Cert FromDer(const unsigned char* der, uint32_t length) {
  const unsigned char* cursor = der;
  return Cert(d2i_X509(nullptr, &cursor, length));
}

std::string Pkcs7Der(const std::vector<X509*>& certs) {
  PKCS7* p7 = PKCS7_new();
  // SignedData with empty data content and no signers, so the structure carries certificates only.
  Check(PKCS7_set_type(p7, NID_pkcs7_signed) == 1, "PKCS7_set_type");
  Check(PKCS7_content_new(p7, NID_pkcs7_data) == 1, "PKCS7_content_new");
  for (X509* cert : certs) Check(PKCS7_add_certificate(p7, cert) == 1, "PKCS7_add_certificate");
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7, &der);
  PKCS7_free(p7);
  Check(length > 0, "i2d_PKCS7");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::string BuildPkcs12(const std::vector<P12Identity>& identities, const std::vector<X509*>& others,
                        const char* safePassword, const char* macPassword) {
  // The same PBE encrypts the certificate safe and any password-protected key.
  const int pbe = NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* keyBags = nullptr;
  for (const P12Identity& identity : identities) {
    PKCS12_SAFEBAG* bag = PKCS12_add_cert(&certBags, identity.cert);
    Check(bag != nullptr, "PKCS12_add_cert");
    // The same id bytes go on a certificate's bag and its key's bag, which is what pairs them.
    auto* id = reinterpret_cast<unsigned char*>(const_cast<char*>(identity.localKeyId.data()));
    PKCS12_add_localkeyid(bag, id, static_cast<int>(identity.localKeyId.size()));
    if (identity.key == nullptr) continue;
    // A null keyPassword gives PBE nid -1, storing a plain keyBag; otherwise the key is shrouded
    // with 2048 iterations.
    bag = PKCS12_add_key(&keyBags, identity.key, 0, 2048, identity.keyPassword != nullptr ? pbe : -1,
                         identity.keyPassword);
    Check(bag != nullptr, "PKCS12_add_key");
    PKCS12_add_localkeyid(bag, id, static_cast<int>(identity.localKeyId.size()));
  }
  for (X509* cert : others) Check(PKCS12_add_cert(&certBags, cert) != nullptr, "PKCS12_add_cert");

  STACK_OF(PKCS7)* safes = nullptr;
  // An empty bag stack adds no safe, so a file without keys has no key safe.
  if (certBags != nullptr) {
    Check(PKCS12_add_safe(&safes, certBags, pbe, 2048, safePassword) == 1, "PKCS12_add_safe certs");
  }
  if (keyBags != nullptr) Check(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1, "PKCS12_add_safe keys");
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  Check(p12 != nullptr, "PKCS12_add_safes");
  // A length of -1 makes OpenSSL take the password's string length; a null password uses length 0.
  const int macLength = macPassword != nullptr ? -1 : 0;
  Check(PKCS12_set_mac(p12, macPassword, macLength, nullptr, 0, 2048, nullptr) == 1, "PKCS12_set_mac");
  std::string out = Pkcs12Der(p12);
  PKCS12_free(p12);
  // The safes and bag stacks stay owned here and are freed only after the DER has been written.
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  return out;
}

std::string Pkcs12Der(PKCS12* p12) {
  unsigned char* der = nullptr;
  const int length = i2d_PKCS12(p12, &der);
  Check(length > 0, "i2d_PKCS12");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(length));
  OPENSSL_free(der);
  return out;
}

std::vector<std::string> ListItems(const PkiAsnBufferList* list) {
  std::vector<std::string> items;
  // Walks the list through next until it reaches null; an empty list gives an empty vector.
  for (; list != nullptr; list = list->next) {
    items.emplace_back(reinterpret_cast<const char*>(list->data), list->length);
  }
  return items;
}

bool KeyMatches(const std::string& keyDer, X509* cert) {
  const auto* cursor = reinterpret_cast<const unsigned char*>(keyDer.data());
  // d2i_AutoPrivateKey works out the key type. A parse failure or a key of another certificate
  // gives false.
  Key key(d2i_AutoPrivateKey(nullptr, &cursor, static_cast<long>(keyDer.size())));
  return key != nullptr && X509_check_private_key(cert, key.get()) == 1;
}

}  // namespace pki::test
