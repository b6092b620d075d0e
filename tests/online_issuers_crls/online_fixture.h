// The validation engine with real download peers: a three-level test PKI
// under O=Example (so that every CA name lives below the LDAP test server's
// suffix), the scriptable HTTP server, helpers for LDIF entries, and the
// expected names of files in the certificate and CRL caches.
#ifndef PKI_TESTS_ONLINE_ISSUERS_CRLS_ONLINE_FIXTURE_H
#define PKI_TESTS_ONLINE_ISSUERS_CRLS_ONLINE_FIXTURE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/support/http_test_server.h"
#include "tests/support/slapd_server.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {

class OnlineTest : public EngineTest {
 protected:
  void SetUp() override {
    root_ = builder_.Root(pki_test::CertSpec::Ca("/O=Example/CN=Root"));
    intermediate_ = builder_.Issue(root_, pki_test::CertSpec::Ca("/O=Example/CN=Intermediate"));
  }

  // A leaf of the intermediate with AIA caIssuers URLs and CRL distribution
  // points as given.
  pki_test::TestCert Leaf(const std::vector<std::string>& caIssuers, const std::vector<pki_test::DistPoint>& dps,
                          const std::string& cn = "host.example") {
    pki_test::CertSpec recipe = pki_test::CertSpec::Leaf("/O=Example/CN=" + cn);
    recipe.caIssuersUrls = caIssuers;
    recipe.crlDistributionPoints = dps;
    return builder_.Issue(intermediate_, recipe);
  }

  static pki_test::DistPoint UriPoint(const std::string& url) {
    pki_test::DistPoint point;
    point.fullName = {pki_test::GeneralName::Uri(url)};
    return point;
  }

  // Indirect CRLs: a certificate that signs CRLs and nothing else, a
  // distribution point at `url` that names `signer` as its CRL issuer, and
  // the recipe of the indirect CRL served there.
  static pki_test::CertSpec CrlSignerSpec(const pki_test::Name& name) {
    pki_test::CertSpec recipe = pki_test::CertSpec::Leaf(name);
    recipe.keyUsage = KU_CRL_SIGN | KU_DIGITAL_SIGNATURE;
    recipe.extKeyUsage = {};
    return recipe;
  }
  static pki_test::DistPoint IndirectPoint(const std::string& url, const pki_test::Name& signer) {
    pki_test::DistPoint point = UriPoint(url);
    point.crlIssuer = {pki_test::GeneralName::Directory(signer)};
    return point;
  }
  static pki_test::CrlSpec IndirectCrlSpec(const std::string& url) {
    pki_test::CrlSpec recipe;
    pki_test::IdpSpec idp;
    idp.fullName = {pki_test::GeneralName::Uri(url)};
    idp.indirectCrl = true;
    recipe.issuingDistributionPoint = idp;
    return recipe;
  }

  // An authorityInfoAccess value whose one caIssuers entry is a directory
  // name, for CertSpec::extraExtensions (the builder's own AIA field takes
  // URLs only).
  static std::pair<std::string, std::string> AiaDirectoryName(const pki_test::Name& name) {
    AUTHORITY_INFO_ACCESS* aia = sk_ACCESS_DESCRIPTION_new_null();
    ACCESS_DESCRIPTION* entry = ACCESS_DESCRIPTION_new();
    ASN1_OBJECT_free(entry->method);
    entry->method = OBJ_nid2obj(NID_ad_ca_issuers);
    GENERAL_NAME_free(entry->location);
    entry->location = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(entry->location, GEN_DIRNAME, name.ToX509());
    sk_ACCESS_DESCRIPTION_push(aia, entry);
    unsigned char* der = nullptr;
    const int length = i2d_AUTHORITY_INFO_ACCESS(aia, &der);
    AUTHORITY_INFO_ACCESS_free(aia);
    std::string hex;
    char two[3];
    for (int i = 0; i < length; ++i) {
      std::snprintf(two, sizeof two, "%02X", der[i]);
      hex += two;
    }
    OPENSSL_free(der);
    return {"authorityInfoAccess", "DER:" + hex};
  }

  std::string CertCacheDir() const { return settings_.File("cache/certs"); }
  std::string CrlCacheDir() const { return settings_.File("cache/crls"); }

  // The names of the files of a folder, sorted (none when it is missing).
  static std::vector<std::string> Files(const std::string& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir, ec)) {
      if (!entry.is_directory()) names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // The cache file name of a certificate or CRL: the values of `name`, most
  // specific first, separated by "_" (the commas between them become "_"
  // like the other characters a file name must not hold), "_", the first
  // eight upper-case hexadecimal digits of the SHA-1 fingerprint, and the
  // extension.
  static std::string CacheName(const X509_NAME* name, const unsigned char* sha1, const char* extension) {
    std::string text;
    for (int i = X509_NAME_entry_count(name) - 1; i >= 0; --i) {
      const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
      if (!text.empty()) text += ",";
      text.append(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                  static_cast<size_t>(ASN1_STRING_length(value)));
    }
    for (char& c : text) {
      if (std::string("+,<>:\"/\\|?*%").find(c) != std::string::npos) c = '_';
    }
    char hex[9];
    std::snprintf(hex, sizeof hex, "%02X%02X%02X%02X", sha1[0], sha1[1], sha1[2], sha1[3]);
    return text + "_" + hex + extension;
  }
  static std::string CacheName(const pki_test::TestCert& cert) {
    unsigned char md[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    X509_digest(cert.x509(), EVP_sha1(), md, &length);
    return CacheName(X509_get_subject_name(cert.x509()), md, ".cer");
  }
  static std::string CacheName(const pki_test::TestCrl& crl) {
    unsigned char md[SHA_DIGEST_LENGTH];
    unsigned int length = 0;
    X509_CRL_digest(crl.crl(), EVP_sha1(), md, &length);
    // A delta CRL's name carries "_delta" before the fingerprint.
    if (X509_CRL_get_ext_by_NID(crl.crl(), NID_delta_crl, -1) >= 0) {
      const std::string plain = CacheName(X509_CRL_get_issuer(crl.crl()), md, ".crl");
      return plain.substr(0, plain.size() - 13) + "_delta" + plain.substr(plain.size() - 13);
    }
    return CacheName(X509_CRL_get_issuer(crl.crl()), md, ".crl");
  }

  static std::string Text(const pki_test::Der& der) { return std::string(der.begin(), der.end()); }
  static std::string ReadText(const std::string& path) { return Text(pki_test::ReadFile(path)); }

  // An LDIF entry below o=Example ("cn=<cn>,o=Example", or deeper with
  // `parent`) holding a CA certificate and/or a CRL.
  static std::string CaEntry(const std::string& cn, const pki_test::TestCert* cert, const pki_test::TestCrl* crl,
                             const std::string& parent = "o=Example") {
    std::string entry = "dn: cn=" + cn + "," + parent + "\nobjectClass: organizationalRole\nobjectClass: pkiCA\ncn: " +
                        cn + "\n";
    if (cert != nullptr) entry += "cACertificate;binary:: " + Base64(Text(cert->ToDer())) + "\n";
    if (crl != nullptr) entry += "certificateRevocationList;binary:: " + Base64(Text(crl->ToDer())) + "\n";
    return entry + "\n";
  }
  // A distribution point entry that holds only a CRL.
  static std::string CrlPointEntry(const std::string& cn, const pki_test::TestCrl& crl, const std::string& parent) {
    return "dn: cn=" + cn + "," + parent + "\nobjectClass: cRLDistributionPoint\ncn: " + cn +
           "\ncertificateRevocationList;binary:: " + Base64(Text(crl.ToDer())) + "\n\n";
  }
  // A user entry that holds a certificate in userCertificate.
  static std::string UserEntry(const std::string& cn, const pki_test::TestCert& cert) {
    return "dn: cn=" + cn + ",o=Example\nobjectClass: person\nobjectClass: strongAuthenticationUser\ncn: " + cn +
           "\nsn: " + cn + "\nuserCertificate;binary:: " + Base64(Text(cert.ToDer())) + "\n\n";
  }

  // How many requests the server got for `path`.
  static size_t Asked(const HttpTestServer& server, const std::string& path) {
    size_t count = 0;
    for (const std::string& request : server.Requests()) {
      if (request.rfind("GET " + path + "\t", 0) == 0 || request == "GET " + path) ++count;
    }
    return count;
  }

  // True when some message starts with `prefix`.
  ::testing::AssertionResult LogsStartingWith(const std::string& prefix) const {
    for (const std::string& message : log_.Messages()) {
      if (message.rfind(prefix, 0) == 0) return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "no line starts with \"" << prefix << "\"\nlog:\n" << log_.Dump();
  }

  // A loopback port that nothing listens on (bound once, then released).
  static uint32_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    uint32_t port = 0;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
  }

  // Drops the engine and starts a new one over the same settings folder, as
  // the next process would.
  void Restart(const SessionSpec& recipe) {
    pki_.reset();
    FileCaches::ClearMemo();
    log_.Clear();
    Start(recipe);
  }

  pki_test::TestCert root_, intermediate_;
};

}  // namespace pki::test

#endif
