// A small builder for test PKIs: roots, intermediates, leaves and CRLs made
// at test time with OpenSSL, with exactly the names, keys, validity and
// extensions a test asks for.
//
//   pki_test::PkiBuilder pki;
//   pki_test::TestCert root = pki.Root(pki_test::CertSpec::Ca("/C=US/O=Example/CN=Root"));
//   pki_test::CertSpec leafSpec = pki_test::CertSpec::Leaf("/C=US/O=Example/CN=host");
//   leafSpec.subjectAltNames = {pki_test::GeneralName::Dns("host.example")};
//   pki_test::TestCert leaf = pki.Issue(root, leafSpec);
//   pki_test::CrlSpec crlSpec;
//   crlSpec.revoked = {{leaf.SerialHex()}};
//   pki_test::TestCrl crl = pki.IssueCrl(root, crlSpec);
//   leaf.WriteDer(dir.File("leaf.der"));
//
// Keys come from a process-wide pool (key generation, RSA above all, is
// slow): within one PkiBuilder every certificate gets a key of its own,
// while different builders reuse the same pooled keys. A name that does not
// parse throws std::invalid_argument; every other failure throws
// std::runtime_error naming the step that failed.
#ifndef PKI_TESTS_SUPPORT_PKI_BUILDER_H
#define PKI_TESTS_SUPPORT_PKI_BUILDER_H

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/process.h"

namespace pki_test {

using Der = std::vector<uint8_t>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

enum class KeyType { kRsa2048, kRsa3072, kDsa, kEcP256, kEcP384 };

// The index-th pooled key of a type, generated on first use and then kept
// for the life of the process. Thread-safe.
KeyPtr PooledKey(KeyType type, size_t index);
// A key of its own, never pooled.
KeyPtr FreshKey(KeyType type);

constexpr std::time_t kHour = 3600;
constexpr std::time_t kDay = 86400;
std::time_t Now();
// A UTC calendar time.
std::time_t UtcTime(int year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// A distinguished name in encoding order (the first entry is the outermost,
// most general RDN). Written as "/C=US/O=Example/CN=host"; a "+" instead of
// "/" adds the entry to the previous RDN ("/O=Example/CN=a+UID=b"); "\" escapes
// the next character. "" is the empty name.
class Name {
 public:
  Name() = default;
  Name(const char* text);  // NOLINT: implicit on purpose, names read as text
  Name(const std::string& text);  // NOLINT
  // Appends an entry; `sameRdn` joins it to the previous RDN. `stringType`
  // is an MBSTRING_ or V_ASN1_ string type (V_ASN1_PRINTABLESTRING, ...).
  Name& Add(const std::string& field, const std::string& value, bool sameRdn = false,
            int stringType = MBSTRING_UTF8);
  bool empty() const { return entries_.empty(); }
  // A new X509_NAME; the caller frees it.
  X509_NAME* ToX509() const;
  // The entries as one RDN (for a distribution point's relative name); the
  // caller frees the stack with sk_X509_NAME_ENTRY_pop_free.
  STACK_OF(X509_NAME_ENTRY) * ToEntries() const;

 private:
  struct Entry {
    std::string field;
    std::string value;
    bool sameRdn;
    int stringType;
  };
  std::vector<Entry> entries_;
};

// One GeneralName of an alternative-name, distribution-point or access
// extension.
struct GeneralName {
  enum class Kind { kDns, kIp, kEmail, kUri, kDirectory, kOtherName };
  Kind kind = Kind::kDns;
  std::string value;  // text of DNS, IP ("10.0.0.1", "::1"), e-mail, URI, otherName value
  Name directory;     // kDirectory
  std::string oid;    // kOtherName: type identifier
  int stringType = V_ASN1_UTF8STRING;  // kOtherName: ASN.1 type of the value

  static GeneralName Dns(std::string name);
  static GeneralName Ip(std::string address);
  static GeneralName Email(std::string address);
  static GeneralName Uri(std::string uri);
  static GeneralName Directory(Name name);
  static GeneralName OtherName(std::string oid, std::string value, int stringType);
  // Microsoft user principal name (1.3.6.1.4.1.311.20.2.3), by default as
  // the UTF8String it should be.
  static GeneralName Upn(std::string upn, int stringType = V_ASN1_UTF8STRING);
};

// One DistributionPoint: a full name or a name relative to the CRL issuer
// (not both), and an optional cRLIssuer.
struct DistPoint {
  std::vector<GeneralName> fullName;
  Name relativeName;  // all entries form one RDN
  std::vector<GeneralName> crlIssuer;
};

struct BasicConstraints {
  bool ca = true;
  int pathLen = -1;  // -1: no pathLenConstraint
  bool critical = true;
};

struct CertSpec {
  Name subject;
  // The issuer name to write; default: the issuer's subject (own subject for
  // a root).
  std::optional<Name> issuerName;
  // Hexadecimal, "-" allowed; empty: the builder's next serial.
  std::string serial;
  std::time_t notBefore = Now() - kDay;
  std::time_t notAfter = Now() + 365 * kDay;
  KeyType keyType = KeyType::kEcP256;
  KeyPtr key;  // set: use this key instead of a pooled one
  // The subjectPublicKeyInfo without the key's domain parameters (a DSA key
  // that inherits them from its issuer).
  bool omitKeyParameters = false;
  int version = 3;  // 1, 2 or 3; extensions are written only for 3
  std::string digest = "SHA256";

  std::optional<BasicConstraints> basicConstraints;
  std::optional<uint32_t> keyUsage;  // OpenSSL KU_ bits (KU_DIGITAL_SIGNATURE ...)
  bool keyUsageCritical = true;
  std::vector<int> extKeyUsage;  // NIDs (NID_server_auth ...); empty: absent
  std::vector<GeneralName> subjectAltNames;
  std::vector<GeneralName> issuerAltNames;
  std::optional<Der> issuerUid;  // bit string contents; needs version 2 or 3
  std::optional<Der> subjectUid;
  std::vector<std::string> caIssuersUrls;  // authorityInfoAccess
  std::vector<std::string> ocspUrls;
  std::vector<DistPoint> crlDistributionPoints;
  // freshestCRL: where the delta CRLs of the certificate's issuer are.
  std::vector<DistPoint> freshestCrl;
  // subjectKeyIdentifier, and authorityKeyIdentifier when the issuer has a
  // subjectKeyIdentifier.
  bool keyIdentifiers = true;
  // Further extensions in OpenSSL's configuration syntax, for example
  // {"certificatePolicies", "1.2.3.4"}.
  std::vector<std::pair<std::string, std::string>> extraExtensions;

  // A CA: basicConstraints cA (critical), keyCertSign, cRLSign, digitalSignature.
  static CertSpec Ca(Name subject, int pathLen = -1);
  // An end entity: digitalSignature, keyEncipherment, serverAuth, clientAuth.
  static CertSpec Leaf(Name subject);
};

class TestCert {
 public:
  TestCert() = default;
  TestCert(std::shared_ptr<X509> x509, KeyPtr key) : x509_(std::move(x509)), key_(std::move(key)) {}

  X509* x509() const { return x509_.get(); }
  EVP_PKEY* key() const { return key_.get(); }
  const KeyPtr& sharedKey() const { return key_; }
  Der ToDer() const;
  std::string ToPem() const;
  // The private key as unencrypted PKCS#8 PEM.
  std::string KeyPem() const;
  // Upper-case hexadecimal serial number.
  std::string SerialHex() const;
  void WriteDer(const std::string& path) const;
  void WritePem(const std::string& path) const;
  void WriteKeyPem(const std::string& path) const;

 private:
  std::shared_ptr<X509> x509_;
  KeyPtr key_;
};

struct RevokedSerial {
  RevokedSerial(std::string serialHex, std::time_t revokedAt = Now() - kHour, int reasonCode = -1)
      : serial(std::move(serialHex)), when(revokedAt), reason(reasonCode) {}
  std::string serial;  // hexadecimal
  std::time_t when;
  int reason;  // CRL_REASON_ value; -1: no reason code
  // certificateIssuer of an indirect CRL's entry (this entry and those after
  // it); empty: none.
  std::vector<GeneralName> certificateIssuer;
};

// issuingDistributionPoint: a full name or a relative name (or neither).
struct IdpSpec {
  std::vector<GeneralName> fullName;
  Name relativeName;
  bool onlyUserCerts = false;
  bool onlyCaCerts = false;
  bool indirectCrl = false;
  bool onlyAttributeCerts = false;
  // onlySomeReasons as ReasonFlags bits (bit 1 keyCompromise, 2 cACompromise,
  // ...); nullopt: absent.
  std::optional<std::vector<int>> onlySomeReasons;
};

struct CrlSpec {
  std::vector<RevokedSerial> revoked;
  std::time_t lastUpdate = Now() - kHour;
  std::optional<std::time_t> nextUpdate = Now() + 7 * kDay;  // nullopt: none
  std::optional<IdpSpec> issuingDistributionPoint;
  std::optional<long> crlNumber = 1;
  // Set: a delta CRL (critical deltaCRLIndicator) updating the complete CRL
  // of this number.
  std::optional<long> deltaBase;
  // freshestCRL: where the delta CRLs that update this CRL are.
  std::vector<DistPoint> freshestCrl;
  std::optional<Name> issuerName;  // default: the issuer's subject
  bool authorityKeyId = true;  // when the issuer has a subjectKeyIdentifier
  std::string digest = "SHA256";
};

class TestCrl {
 public:
  TestCrl() = default;
  explicit TestCrl(std::shared_ptr<X509_CRL> crl) : crl_(std::move(crl)) {}

  X509_CRL* crl() const { return crl_.get(); }
  Der ToDer() const;
  std::string ToPem() const;
  void WriteDer(const std::string& path) const;
  void WritePem(const std::string& path) const;

 private:
  std::shared_ptr<X509_CRL> crl_;
};

class PkiBuilder {
 public:
  // A certificate signed with its own key.
  TestCert Root(const CertSpec& recipe);
  // A certificate signed by `issuer`'s key with `issuer`'s subject as issuer.
  TestCert Issue(const TestCert& issuer, const CertSpec& recipe);
  // A CRL signed by `issuer`'s key.
  TestCrl IssueCrl(const TestCert& issuer, const CrlSpec& recipe);

 private:
  TestCert Build(const TestCert* issuer, const CertSpec& recipe);
  KeyPtr NextKey(KeyType type);

  std::map<KeyType, size_t> keysUsed_;
  uint64_t nextSerial_ = 0x1001;
};

// A temporary folder removed with everything in it when the object goes.
using TempDir = ::pki::test::TempDir;

void WriteFile(const std::string& path, const Der& bytes);
void WriteFile(const std::string& path, const std::string& text);
Der ReadFile(const std::string& path);

}  // namespace pki_test

#endif
