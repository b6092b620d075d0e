// Test material shared by the query tests: a small PKI made with the PKI
// builder, and helpers to read what a query handed out.
#ifndef PKI_TESTS_QUERIES_QUERY_MATERIAL_H
#define PKI_TESTS_QUERIES_QUERY_MATERIAL_H

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"

namespace pki::test {

using Bytes = std::vector<unsigned char>;

// A CA with two end entities and a CRL, and a second CA with its own CRL.
struct QueryPki {
  QueryPki() {
    ca = builder.Root(pki_test::CertSpec::Ca("/C=US/O=Example/CN=Example CA"));
    other = builder.Root(pki_test::CertSpec::Ca("/C=US/O=Example/CN=Other CA"));
    alice = builder.Issue(ca, pki_test::CertSpec::Leaf("/C=US/O=Example/CN=Alice"));
    bob = builder.Issue(ca, pki_test::CertSpec::Leaf("/C=US/O=Example/CN=Bob"));
    pki_test::CrlSpec crlSpec;
    crlSpec.revoked = {{bob.SerialHex()}};
    crl = builder.IssueCrl(ca, crlSpec);
    otherCrl = builder.IssueCrl(other, pki_test::CrlSpec{});
  }

  pki_test::PkiBuilder builder;
  pki_test::TestCert ca, other, alice, bob;
  pki_test::TestCrl crl, otherCrl;
};

inline Bytes AsBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
inline std::string AsText(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// A PKCS#7 SignedData that carries only certificates (a "certs-only"
// bundle, as .p7c files are).
inline Bytes Pkcs7Bundle(const std::vector<X509*>& certs) {
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), &PKCS7_free);
  if (!p7 || PKCS7_set_type(p7.get(), NID_pkcs7_signed) != 1 ||
      PKCS7_content_new(p7.get(), NID_pkcs7_data) != 1)
    throw std::runtime_error("cannot build PKCS#7");
  for (X509* cert : certs) {
    if (PKCS7_add_certificate(p7.get(), cert) != 1) throw std::runtime_error("cannot add to PKCS#7");
  }
  unsigned char* der = nullptr;
  const int length = i2d_PKCS7(p7.get(), &der);
  if (length <= 0) throw std::runtime_error("cannot encode PKCS#7");
  Bytes out(der, der + length);
  OPENSSL_free(der);
  return out;
}

struct X509StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_pop_free(s, X509_free); }
};
using X509Stack = std::unique_ptr<STACK_OF(X509), X509StackFree>;
struct CrlStackFree {
  void operator()(STACK_OF(X509_CRL) * s) const { sk_X509_CRL_pop_free(s, X509_CRL_free); }
};
using CrlStack = std::unique_ptr<STACK_OF(X509_CRL), CrlStackFree>;

inline Bytes Encode(X509* cert) {
  unsigned char* der = nullptr;
  const int length = i2d_X509(cert, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}
inline Bytes Encode(X509_CRL* crl) {
  unsigned char* der = nullptr;
  const int length = i2d_X509_CRL(crl, &der);
  Bytes out(der, der + (length > 0 ? length : 0));
  OPENSSL_free(der);
  return out;
}

// The encodings of a stack's members, in order.
inline std::vector<Bytes> Encodings(STACK_OF(X509) * stack) {
  std::vector<Bytes> out;
  for (int i = 0; i < sk_X509_num(stack); ++i) out.push_back(Encode(sk_X509_value(stack, i)));
  return out;
}
inline std::vector<Bytes> Encodings(STACK_OF(X509_CRL) * stack) {
  std::vector<Bytes> out;
  for (int i = 0; i < sk_X509_CRL_num(stack); ++i) out.push_back(Encode(sk_X509_CRL_value(stack, i)));
  return out;
}

}  // namespace pki::test

#endif
