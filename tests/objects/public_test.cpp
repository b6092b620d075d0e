// The NVX classes and helpers as a host uses them: linked against libpki.so
// and reached only through its exports.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "nvx/bytes.h"
#include "nvx/cert.h"
#include "nvx/crl.h"
#include "nvx/text.h"
#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;

TEST(NvxExportsTest, CertAndCrlWorkThroughTheLibrary) {
  pki_test::PkiBuilder pki;
  const pki_test::TestCert root = pki.Root(CertSpec::Ca("/C=US/O=Example/CN=Root"));
  CertSpec leafSpec = CertSpec::Leaf("/C=US/O=Example/CN=host");
  leafSpec.subjectAltNames = {pki_test::GeneralName::Email("host@example.com")};
  const pki_test::Der der = pki.Issue(root, leafSpec).ToDer();

  NVX::Cert cert(der.data(), static_cast<uint32_t>(der.size()));
  const NVX::Cert copy = cert;
  EXPECT_EQ(copy.GetSubject(NVX::kNameDisplay), "CN=host, O=Example, C=US");
  EXPECT_EQ(copy.GetSubjectSimpleName(), "host");
  EXPECT_EQ(copy.GetDigest().size(), 40u);
  EXPECT_FALSE(copy.IsExpired());
  EXPECT_FALSE(copy.IsSelfIssued());
  const NVX::Bytes email = copy.GetSubjectAltEmail();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(email.GetData()), email.Len()), "host@example.com");
  const NVX::Bytes encoded = copy.Encode();
  EXPECT_TRUE(encoded == NVX::Bytes(static_cast<uint32_t>(der.size()), der.data()));

  const pki_test::Der crlDer = pki.IssueCrl(root, {}).ToDer();
  const NVX::Crl crl(crlDer.data(), static_cast<uint32_t>(crlDer.size()));
  EXPECT_EQ(crl.GetIssuer(NVX::kNameCompare), "CN=Root,O=Example,C=US");
  EXPECT_FALSE(crl.IsExpired());
  EXPECT_EQ(crl.GetIdpName(), "");
  // The CRL's issuer is the certificate's CRL issuer when no distribution
  // point says otherwise.
  EXPECT_EQ(cert.GetCrlIssuer(NVX::kNameCompare), crl.GetIssuer(NVX::kNameCompare));
}

TEST(NvxExportsTest, TextHelpersWorkThroughTheLibrary) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  EXPECT_EQ(NVX::buf_to_hexstr(bytes, sizeof(bytes)), "0AFF");

  BIO* bio = BIO_new(BIO_s_mem());
  BIO_puts(bio, "a\nb");
  char* text = NVX::BIO_alloc_LPSTR(bio);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "a\n");
  NVX::BIO_free_LPSTR(text);
  BIO_free(bio);

  X509_NAME* name = pki_test::Name("/C=US/O=Example/CN=host").ToX509();
  EXPECT_EQ(NVX::X509_NAME_to_str(name, NVX::kNameValues), "host,Example,US");
  EXPECT_EQ(NVX::X509_NAME_get_cn(name), "host");
  X509_NAME_free(name);
}

TEST(NvxExportsTest, OnlyTheNvxNamesAreExported) {
  void* library = dlopen("libpki.so.1", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr);
  // NVX::buf_to_hexstr(const unsigned char*, unsigned int) and the Crl
  // class's table of virtual operations are part of the interface.
  EXPECT_NE(dlsym(library, "_ZN3NVX13buf_to_hexstrB5cxx11EPKhj"), nullptr);
  EXPECT_NE(dlsym(library, "_ZTVN3NVX3CrlE"), nullptr);
  EXPECT_NE(dlsym(library, "_ZNK3NVX4Cert12IsSelfIssuedEv"), nullptr);
  // The library's internals are not.
  EXPECT_EQ(dlsym(library, "_ZN3pki6CryptoEv"), nullptr);
  EXPECT_EQ(dlsym(library, "_ZN3pki18FirstDirectoryNameEPK21stack_st_GENERAL_NAMEj"), nullptr);
  dlclose(library);
}

}  // namespace
