/*
 * Builds test certificates and CRLs with OpenSSL from the plain spec structs, turning each spec
 * field into the matching ASN.1 object or extension. PkiBuilder::Build and IssueCrl drive the
 * work: they pick a key (distinct per builder through NextKey and the process-wide PooledKey), set
 * names, serial, times and public key, add extensions through the helpers in the anonymous
 * namespace, sign, and return a copy parsed back from DER. Unique identifiers, which OpenSSL
 * cannot set, are spliced into the signed DER by WithUniqueIds and the result is signed again.
 * OpenSSL failures go through Check and Fail, which throw std::runtime_error carrying the step
 * name and the first queued OpenSSL error.
 */
#include "tests/support/pki_builder.h"

#include <openssl/bn.h>
#include <openssl/conf.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>

namespace pki_test {

namespace {

// Carries the free function as a template argument, so a unique_ptr using it stores only the
// pointer and needs no deleter object passed at construction.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
// A unique_ptr that releases the OpenSSL object with its matching free function; the aliases below
// fix the pairing once per type.
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

using BioPtr = Owned<BIO, BIO_free_all>;
using BnPtr = Owned<BIGNUM, BN_free>;
using NamePtr = Owned<X509_NAME, X509_NAME_free>;
using TimePtr = Owned<ASN1_TIME, ASN1_TIME_free>;
using IntegerPtr = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using GeneralNamePtr = Owned<GENERAL_NAME, GENERAL_NAME_free>;
using GeneralNamesPtr = Owned<GENERAL_NAMES, GENERAL_NAMES_free>;
using DistPointNamePtr = Owned<DIST_POINT_NAME, DIST_POINT_NAME_free>;
using PkeyCtxPtr = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Reports only the oldest queued OpenSSL error, then clears the whole queue so the next failure
// does not pick up stale entries. The result looks like "pki_builder: serial: <OpenSSL text>", or
// just the step when the queue is empty.
[[noreturn]] void Fail(const std::string& step) {
  std::string message = "pki_builder: " + step;
  const unsigned long error = ERR_get_error();
  if (error != 0) {
    char text[256];
    ERR_error_string_n(error, text, sizeof(text));
    message += ": ";
    message += text;
  }
  ERR_clear_error();
  throw std::runtime_error(message);
}

// Pointer form: OpenSSL constructors and lookups signal failure with null; on success the same
// pointer is returned so calls can be wrapped inline.
template <class T>
T* Check(T* value, const char* step) {
  if (value == nullptr) Fail(step);
  return value;
}

// Integer form: OpenSSL setters return 1 on success and 0 or a negative value on failure, and
// stack pushes return the new count, so any value above zero passes.
void Check(int result, const char* step) {
  if (result <= 0) Fail(step);
}

// Takes ownership of a freshly generated key; the last KeyPtr holder frees it, which lets pooled
// keys be shared by many TestCerts.
KeyPtr Share(EVP_PKEY* key) { return KeyPtr(key, EVP_PKEY_free); }

// --- keys --------------------------------------------------------------------

EVP_PKEY* DsaParameters() {
  // Parameter generation is the slow part of DSA: once per process.
  static EVP_PKEY* parameters = [] {
    // Generates 2048-bit p with a 256-bit q. The static is initialized once even under concurrent
    // calls (C++ function-local static rule) and is never freed, so every DSA key in the process
    // shares these domain parameters.
    PkeyCtxPtr ctx(Check(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr), "DSA context"));
    Check(EVP_PKEY_paramgen_init(ctx.get()), "DSA paramgen init");
    Check(EVP_PKEY_CTX_set_dsa_paramgen_bits(ctx.get(), 2048), "DSA bits");
    Check(EVP_PKEY_CTX_set_dsa_paramgen_q_bits(ctx.get(), 256), "DSA q bits");
    EVP_PKEY* generated = nullptr;
    // The generated parameters are owned by the static above, not by ctx, which is freed when the
    // lambda returns.
    Check(EVP_PKEY_paramgen(ctx.get(), &generated), "DSA paramgen");
    return generated;
  }();
  return parameters;
}

// RSA and EC keys come from the one-shot EVP_PKEY_Q_keygen; DSA needs a context seeded with the
// shared parameters. The caller owns the returned key.
EVP_PKEY* Generate(KeyType type) {
  switch (type) {
    case KeyType::kRsa2048:
      return Check(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048)), "RSA 2048 key");
    case KeyType::kRsa3072:
      return Check(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(3072)), "RSA 3072 key");
    case KeyType::kEcP256:
      return Check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC P-256 key");
    case KeyType::kEcP384:
      return Check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384"), "EC P-384 key");
    // The key context takes its domain parameters from DsaParameters(), so all DSA keys can be
    // verified against one another's parameters, which is what CertSpec::omitKeyParameters relies
    // on.
    case KeyType::kDsa: {
      PkeyCtxPtr ctx(Check(EVP_PKEY_CTX_new_from_pkey(nullptr, DsaParameters(), nullptr), "DSA key context"));
      Check(EVP_PKEY_keygen_init(ctx.get()), "DSA keygen init");
      EVP_PKEY* key = nullptr;
      Check(EVP_PKEY_keygen(ctx.get(), &key), "DSA key");
      return key;
    }
  }
  // Reached only for a KeyType value outside the listed enumerators.
  Fail("unknown key type");
}

// --- ASN.1 values ------------------------------------------------------------

ASN1_INTEGER* SerialFromHex(const std::string& hex) {
  BIGNUM* raw = nullptr;
  // BN_hex2bn returns the number of hex digits it consumed and 0 when none; a leading "-" gives a
  // negative serial. It allocates raw only on success, so ownership passes to bn afterwards.
  if (BN_hex2bn(&raw, hex.c_str()) == 0) Fail("serial '" + hex + "' is not hexadecimal");
  BnPtr bn(raw);
  return Check(BN_to_ASN1_INTEGER(bn.get(), nullptr), "serial");
}

// Passing null makes OpenSSL allocate a new ASN1_TIME; UTCTime is used for years up to 2049 and
// GeneralizedTime after, following the usual X.509 rule.
ASN1_TIME* TimeAt(std::time_t when) { return Check(ASN1_TIME_set(nullptr, when), "time"); }

// Copies the bytes as given, without re-encoding, into a string of the requested ASN.1 type; on
// failure the half-built string is freed before throwing.
ASN1_STRING* StringOf(int type, const std::string& value) {
  ASN1_STRING* string = Check(ASN1_STRING_type_new(type), "string");
  if (ASN1_STRING_set(string, value.data(), static_cast<int>(value.size())) != 1) {
    ASN1_STRING_free(string);
    Fail("string value");
  }
  return string;
}

// Each branch hands its value to the GENERAL_NAME with a set0 call, so ownership moves into
// `general`, which frees everything if a later step throws.
GENERAL_NAME* ToGeneralName(const GeneralName& name) {
  GeneralNamePtr general(Check(GENERAL_NAME_new(), "general name"));
  switch (name.kind) {
    case GeneralName::Kind::kDns:
      GENERAL_NAME_set0_value(general.get(), GEN_DNS, StringOf(V_ASN1_IA5STRING, name.value));
      break;
    case GeneralName::Kind::kEmail:
      GENERAL_NAME_set0_value(general.get(), GEN_EMAIL, StringOf(V_ASN1_IA5STRING, name.value));
      break;
    case GeneralName::Kind::kUri:
      GENERAL_NAME_set0_value(general.get(), GEN_URI, StringOf(V_ASN1_IA5STRING, name.value));
      break;
    case GeneralName::Kind::kIp: {
      ASN1_OCTET_STRING* address = a2i_IPADDRESS(name.value.c_str());
      if (address == nullptr) Fail("IP address '" + name.value + "'");
      GENERAL_NAME_set0_value(general.get(), GEN_IPADD, address);
      break;
    }
    case GeneralName::Kind::kDirectory:
      GENERAL_NAME_set0_value(general.get(), GEN_DIRNAME, name.directory.ToX509());
      break;
    case GeneralName::Kind::kOtherName: {
      // The identifier must be in numeric dotted form (the 1 flag rejects short and long names).
      // oid and value are freed by hand on failure because the GENERAL_NAME does not own them
      // until set0_othername succeeds.
      ASN1_OBJECT* oid = OBJ_txt2obj(name.oid.c_str(), 1);
      if (oid == nullptr) Fail("otherName identifier '" + name.oid + "'");
      ASN1_TYPE* value = ASN1_TYPE_new();
      if (value == nullptr) {
        ASN1_OBJECT_free(oid);
        Fail("otherName value");
      }
      // The otherName value is wrapped as an ASN1_TYPE of `stringType`, so the same string can be
      // encoded as UTF8String or any other type a test wants to check.
      ASN1_TYPE_set(value, name.stringType, StringOf(name.stringType, name.value));
      if (GENERAL_NAME_set0_othername(general.get(), oid, value) != 1) {
        ASN1_OBJECT_free(oid);
        ASN1_TYPE_free(value);
        Fail("otherName");
      }
      break;
    }
  }
  // Ownership passes to the caller.
  return general.release();
}

// Builds the SEQUENCE in the order given; an empty vector gives an empty stack. The caller owns
// the result.
GENERAL_NAMES* ToGeneralNames(const std::vector<GeneralName>& names) {
  GeneralNamesPtr list(Check(sk_GENERAL_NAME_new_null(), "general names"));
  for (const GeneralName& name : names) {
    GeneralNamePtr general(ToGeneralName(name));
    // On push failure `general` still owns the name and frees it; it is released only after the
    // stack has taken it.
    Check(sk_GENERAL_NAME_push(list.get(), general.get()), "general names push");
    general.release();
  }
  return list.release();
}

// A DistributionPointName from a full name or a relative name; null when
// both are empty.
DIST_POINT_NAME* ToDistPointName(const std::vector<GeneralName>& fullName, const Name& relativeName) {
  // Null leaves the optional distributionPoint field absent, so a point made only of a cRLIssuer
  // encodes without it.
  if (fullName.empty() && relativeName.empty()) return nullptr;
  if (!fullName.empty() && !relativeName.empty()) Fail("a distribution point has a full or a relative name, not both");
  DistPointNamePtr name(Check(DIST_POINT_NAME_new(), "distribution point name"));
  if (!fullName.empty()) {
    // Type 0 selects the fullName CHOICE arm and type 1 the nameRelativeToCRLIssuer arm, matching
    // the union member set on the next line.
    name->type = 0;
    name->name.fullname = ToGeneralNames(fullName);
  } else {
    name->type = 1;
    name->name.relativename = relativeName.ToEntries();
  }
  return name.release();
}

using DistPointsPtr = Owned<CRL_DIST_POINTS, CRL_DIST_POINTS_free>;

// The points of a cRLDistributionPoints or freshestCRL extension.
DistPointsPtr ToDistPoints(const std::vector<DistPoint>& specs) {
  // Shared by certificate cRLDistributionPoints and freshestCRL and by the CRL's own freshestCRL;
  // each DistPoint becomes one DIST_POINT pushed in spec order.
  DistPointsPtr points(Check(sk_DIST_POINT_new_null(), "distribution points"));
  for (const DistPoint& wanted : specs) {
    DIST_POINT* point = Check(DIST_POINT_new(), "distribution point");
    point->distpoint = ToDistPointName(wanted.fullName, wanted.relativeName);
    // cRLIssuer is written only when the spec lists names; an empty vector leaves the field
    // absent.
    if (!wanted.crlIssuer.empty()) point->CRLissuer = ToGeneralNames(wanted.crlIssuer);
    Check(sk_DIST_POINT_push(points.get(), point), "distribution point push");
  }
  return points;
}

// --- unique identifiers --------------------------------------------------------
//
// OpenSSL has no setter for the unique identifiers, so they are spliced into
// the DER of the TBSCertificate and the certificate is parsed and signed again:
//   TBSCertificate ::= SEQUENCE {
//     version [0] EXPLICIT Version DEFAULT v1, serialNumber, signature, issuer,
//     validity, subject, subjectPublicKeyInfo,
//     issuerUniqueID  [1] IMPLICIT UniqueIdentifier OPTIONAL,
//     subjectUniqueID [2] IMPLICIT UniqueIdentifier OPTIONAL,
//     extensions      [3] EXPLICIT Extensions OPTIONAL }

// The length of the TLV at `der[offset]` (header and contents).
size_t TlvSize(const Der& der, size_t offset, size_t* headerSize = nullptr) {
  // Every TLV needs at least a tag byte and a first length byte.
  if (offset + 2 > der.size()) Fail("DER truncated");
  // Short form: a first length byte below 0x80 is the length itself, as in 30 45, which gives 0x45
  // = 69 content bytes and a total of 71.
  size_t length = der[offset + 1];
  size_t header = 2;
  // Long form: the low 7 bits count the length octets that follow. For 30 82 01 2C, octets = 2,
  // length = 0x012C = 300, header = 4, result 304.
  if (length & 0x80) {
    const size_t octets = length & 0x7F;
    // Zero length octets would mean indefinite length, which DER forbids; more than four would
    // overflow the size arithmetic for any certificate this code makes.
    if (octets == 0 || octets > 4 || offset + 2 + octets > der.size()) Fail("DER length");
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | der[offset + 2 + i];
    header += octets;
  }
  if (headerSize != nullptr) *headerSize = header;
  // The stated length must fit in the buffer, so callers can step from TLV to TLV without further
  // bounds checks.
  if (offset + header + length > der.size()) Fail("DER truncated");
  return header + length;
}

// Encodes a TLV with a minimal DER length, the inverse of TlvSize.
Der Tlv(uint8_t tag, const Der& contents) {
  Der out{tag};
  const size_t length = contents.size();
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    Der octets;
    // Builds the length big-endian, one byte at a time from the low end; 300 gives 01 2C, so the
    // header becomes tag, 82, 01, 2C.
    for (size_t rest = length; rest != 0; rest >>= 8) octets.insert(octets.begin(), static_cast<uint8_t>(rest));
    out.push_back(static_cast<uint8_t>(0x80 | octets.size()));
    out.insert(out.end(), octets.begin(), octets.end());
  }
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

// A UniqueIdentifier is a BIT STRING; with IMPLICIT tagging only the tag changes, so the contents
// are the unused-bits byte 0 followed by the bytes of `bits`.
Der UniqueId(uint8_t tag, const Der& bits) {
  Der contents{0x00};  // no unused bits
  contents.insert(contents.end(), bits.begin(), bits.end());
  return Tlv(tag, contents);
}

// Expects a signed certificate and returns a new one whose TBSCertificate holds the requested
// identifiers; the old signature is carried over unchanged, so the caller must sign the result
// again.
X509* WithUniqueIds(X509* cert, const CertSpec& recipe) {
  unsigned char* raw = nullptr;
  const int size = i2d_X509(cert, &raw);
  Check(size, "encode certificate");
  Der der(raw, raw + size);
  OPENSSL_free(raw);

  size_t header = 0;
  // Only the header length of the outer Certificate SEQUENCE is needed here: the TBSCertificate
  // starts right after it.
  TlvSize(der, 0, &header);
  const size_t tbsStart = header;
  size_t tbsHeader = 0;
  const size_t tbsSize = TlvSize(der, tbsStart, &tbsHeader);
  // Walk to the end of subjectPublicKeyInfo.
  size_t cursor = tbsStart + tbsHeader;
  // A v1 certificate has no [0] version field, so the walk skips six fields; with version present
  // (tag A0) it skips seven, ending after subjectPublicKeyInfo where the identifiers belong.
  const int fieldsBeforeUids = der[cursor] == 0xA0 ? 7 : 6;
  for (int i = 0; i < fieldsBeforeUids; ++i) cursor += TlvSize(der, cursor);

  // New TBS contents: everything up to subjectPublicKeyInfo, then issuerUniqueID (tag 81) and
  // subjectUniqueID (tag 82) in the order the grammar above requires.
  Der tbs(der.begin() + static_cast<long>(tbsStart + tbsHeader), der.begin() + static_cast<long>(cursor));
  if (recipe.issuerUid) {
    const Der field = UniqueId(0x81, *recipe.issuerUid);
    tbs.insert(tbs.end(), field.begin(), field.end());
  }
  if (recipe.subjectUid) {
    const Der field = UniqueId(0x82, *recipe.subjectUid);
    tbs.insert(tbs.end(), field.begin(), field.end());
  }
  // Whatever followed subjectPublicKeyInfo, in practice the [3] extensions, is appended after the
  // identifiers.
  tbs.insert(tbs.end(), der.begin() + static_cast<long>(cursor),
             der.begin() + static_cast<long>(tbsStart + tbsSize));

  // Rewraps TBS in a SEQUENCE with a freshly computed length, then appends the old
  // signatureAlgorithm and signature and wraps the whole as the Certificate SEQUENCE.
  Der body = Tlv(0x30, tbs);
  body.insert(body.end(), der.begin() + static_cast<long>(tbsStart + tbsSize), der.end());
  const Der rebuilt = Tlv(0x30, body);
  const unsigned char* cursorIn = rebuilt.data();
  // Parsing gives an X509 whose internal TBS matches the spliced bytes, so the following X509_sign
  // covers the identifiers.
  return Check(d2i_X509(nullptr, &cursorIn, static_cast<long>(rebuilt.size())), "parse certificate with unique identifiers");
}

// --- extensions ----------------------------------------------------------------

void AddExtension(X509* cert, int nid, void* value, bool critical, const char* step) {
  // X509V3_ADD_REPLACE replaces an extension of the same NID if present instead of adding a
  // duplicate; the value is encoded from a copy, so the caller keeps ownership of `value`.
  Check(X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_REPLACE), step);
}

// Builds an extension from OpenSSL configuration text, such as "hash" or "keyid:always", using the
// subject and issuer set in ctx.
void AddConfExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* extension = Check(X509V3_EXT_conf_nid(nullptr, ctx, nid, value), "extension from text");
  const int added = X509_add_ext(cert, extension, -1);
  X509_EXTENSION_free(extension);
  Check(added, "add extension");
}

// True when the certificate carries a subjectKeyIdentifier; used to decide whether an
// authorityKeyIdentifier can be derived from it.
bool HasSubjectKeyId(const X509* cert) { return X509_get_ext_by_NID(cert, NID_subject_key_identifier, -1) >= 0; }

// Adds extensions in a fixed order: typed extensions first, then key identifiers, then
// extraExtensions. For a root, Build passes the certificate itself as issuerCert, so its
// authorityKeyIdentifier matches the subjectKeyIdentifier added just before.
void AddExtensions(X509* cert, X509* issuerCert, const CertSpec& recipe) {
  if (recipe.basicConstraints) {
    Owned<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(Check(BASIC_CONSTRAINTS_new(), "basic constraints"));
    // 0xFF is DER TRUE; 0 leaves cA at its DEFAULT FALSE so it is omitted from the encoding.
    bc->ca = recipe.basicConstraints->ca ? 0xFF : 0;
    if (recipe.basicConstraints->pathLen >= 0) {
      bc->pathlen = Check(ASN1_INTEGER_new(), "path length");
      ASN1_INTEGER_set(bc->pathlen, recipe.basicConstraints->pathLen);
    }
    AddExtension(cert, NID_basic_constraints, bc.get(), recipe.basicConstraints->critical, "basic constraints");
  }
  if (recipe.keyUsage) {
    Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free> bits(Check(ASN1_BIT_STRING_new(), "key usage"));
    // KU_ bits: 0x80 is bit 0 (digitalSignature) ... 0x01 bit 7, 0x8000 bit 8.
    for (int bit = 0; bit < 9; ++bit) {
      // Maps the KU_ mask to KeyUsage bit numbers, per the comment above; a mask of 0x86 sets bits
      // 0, 5 and 6.
      const uint32_t mask = bit < 8 ? (0x80u >> bit) : 0x8000u;
      if (*recipe.keyUsage & mask) ASN1_BIT_STRING_set_bit(bits.get(), bit, 1);
    }
    AddExtension(cert, NID_key_usage, bits.get(), recipe.keyUsageCritical, "key usage");
  }
  if (!recipe.extKeyUsage.empty()) {
    Owned<EXTENDED_KEY_USAGE, EXTENDED_KEY_USAGE_free> eku(Check(sk_ASN1_OBJECT_new_null(), "extended key usage"));
    for (const int nid : recipe.extKeyUsage) {
      // Each NID is duplicated so the stack owns its own objects and EXTENDED_KEY_USAGE_free can
      // free them all; an unknown NID throws at the lookup.
      Check(sk_ASN1_OBJECT_push(eku.get(), OBJ_dup(Check(OBJ_nid2obj(nid), "usage identifier"))), "usage push");
    }
    AddExtension(cert, NID_ext_key_usage, eku.get(), false, "extended key usage");
  }
  if (!recipe.subjectAltNames.empty()) {
    GeneralNamesPtr names(ToGeneralNames(recipe.subjectAltNames));
    AddExtension(cert, NID_subject_alt_name, names.get(), false, "subject alternative name");
  }
  if (!recipe.issuerAltNames.empty()) {
    GeneralNamesPtr names(ToGeneralNames(recipe.issuerAltNames));
    AddExtension(cert, NID_issuer_alt_name, names.get(), false, "issuer alternative name");
  }
  if (!recipe.caIssuersUrls.empty() || !recipe.ocspUrls.empty()) {
    Owned<AUTHORITY_INFO_ACCESS, AUTHORITY_INFO_ACCESS_free> aia(Check(sk_ACCESS_DESCRIPTION_new_null(), "AIA"));
    // ACCESS_DESCRIPTION_new fills method and location with defaults, which are freed before being
    // replaced so nothing leaks.
    auto add = [&](int method, const std::string& url) {
      ACCESS_DESCRIPTION* description = Check(ACCESS_DESCRIPTION_new(), "access description");
      ASN1_OBJECT_free(description->method);
      description->method = OBJ_nid2obj(method);
      GENERAL_NAME_free(description->location);
      description->location = ToGeneralName(GeneralName::Uri(url));
      Check(sk_ACCESS_DESCRIPTION_push(aia.get(), description), "AIA push");
    };
    // OCSP entries are written before caIssuers entries, each group in spec order.
    for (const std::string& url : recipe.ocspUrls) add(NID_ad_OCSP, url);
    for (const std::string& url : recipe.caIssuersUrls) add(NID_ad_ca_issuers, url);
    AddExtension(cert, NID_info_access, aia.get(), false, "authority information access");
  }
  if (!recipe.crlDistributionPoints.empty()) {
    auto points = ToDistPoints(recipe.crlDistributionPoints);
    AddExtension(cert, NID_crl_distribution_points, points.get(), false, "CRL distribution points");
  }
  if (!recipe.freshestCrl.empty()) {
    auto points = ToDistPoints(recipe.freshestCrl);
    AddExtension(cert, NID_freshest_crl, points.get(), false, "freshest CRL");
  }

  // The context carries issuer and subject so "hash" and "keyid" can compute identifiers from
  // their public keys.
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuerCert, cert, nullptr, nullptr, 0);
  // Some extensions (certificatePolicies, ...) insist on a configuration
  // database, even an empty one.
  Owned<CONF, NCONF_free> database(Check(NCONF_new(nullptr), "configuration database"));
  // The database is attached before any text-based extension is created and lives until the end of
  // the function, after every use of ctx.
  X509V3_set_nconf(&ctx, database.get());
  if (recipe.keyIdentifiers) {
    AddConfExtension(cert, &ctx, NID_subject_key_identifier, "hash");
    // An issuer without a subjectKeyIdentifier (a version 1 root, say) gives
    // no authorityKeyIdentifier.
    if (HasSubjectKeyId(issuerCert)) AddConfExtension(cert, &ctx, NID_authority_key_identifier, "keyid:always");
  }
  for (const auto& [name, value] : recipe.extraExtensions) {
    // The extension is found by short or long name, for example "certificatePolicies", and its
    // value is parsed in OpenSSL configuration syntax; they are appended after all built-in ones.
    X509_EXTENSION* extension = X509V3_EXT_nconf(database.get(), &ctx, name.c_str(), value.c_str());
    if (extension == nullptr) Fail("extension " + name + "=" + value);
    const int added = X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
    Check(added, "add extension");
  }
}

// A fresh object parsed from the DER of `object`.
template <class T, int (*Encode)(const T*, unsigned char**), T* (*Decode)(T**, const unsigned char**, long)>
T* Reparse(const T* object, const std::string& what) {
  // Round-trips the object through DER so the result is what any parser of the encoded bytes would
  // see, with caches built from the final signed encoding.
  unsigned char* encoded = nullptr;
  const int size = Encode(object, &encoded);
  if (size <= 0) Fail("encode " + what);
  const unsigned char* cursor = encoded;
  T* parsed = Decode(nullptr, &cursor, size);
  OPENSSL_free(encoded);
  if (parsed == nullptr) Fail("parse " + what);
  return parsed;
}

// Looks the digest up by name, such as "SHA256"; an unknown name throws.
const EVP_MD* Digest(const std::string& name) {
  return Check(EVP_get_digestbyname(name.c_str()), "digest");
}

// Writes the object through the given PEM writer into a memory BIO and copies out the text.
std::string ToPemText(int (*write)(BIO*, const void*), const void* object) {
  BioPtr bio(Check(BIO_new(BIO_s_mem()), "memory stream"));
  Check(write(bio.get(), object), "PEM");
  char* data = nullptr;
  // The pointer refers to the BIO's own buffer, so the bytes are copied into the string before bio
  // is freed at return.
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(length));
}

}  // namespace

// --- keys and times ------------------------------------------------------------

KeyPtr PooledKey(KeyType type, size_t index) {
  // Function-local statics: the pool outlives every builder, and the mutex serializes both lookups
  // and key generation.
  static std::mutex mutex;
  static std::map<KeyType, std::vector<KeyPtr>> pool;
  std::lock_guard<std::mutex> lock(mutex);
  // Keys are generated in order up to `index`, so asking for index 3 first also creates indices 0
  // to 2; each index then always returns the same key.
  std::vector<KeyPtr>& keys = pool[type];
  while (keys.size() <= index) keys.push_back(Share(Generate(type)));
  // Returns another shared reference; the pool keeps its own, so the key is never freed while the
  // process runs.
  return keys[index];
}

// Not stored anywhere, so each call costs a full key generation.
KeyPtr FreshKey(KeyType type) { return Share(Generate(type)); }

std::time_t Now() { return std::time(nullptr); }

// Fills a struct tm and lets timegm read it as UTC, ignoring the local time zone. Out-of-range
// fields are normalized, so month 13 of 2024 gives January 2025.
std::time_t UtcTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return timegm(&tm);
}

// --- names ---------------------------------------------------------------------

Name::Name(const char* text) : Name(std::string(text)) {}

// Parses entries of the form field=value separated by "/" (new RDN) or "+" (same RDN as the
// previous entry). "/O=Example/CN=a+UID=b" yields O, CN, and UID joined to CN's RDN.
Name::Name(const std::string& text) {
  if (text.empty()) return;
  if (text[0] != '/') throw std::invalid_argument("pki_builder: a name starts with '/': " + text);
  size_t i = 1;
  bool sameRdn = false;
  // The bound includes text.size() so a trailing separator starts one more, empty, entry which the
  // check below rejects: "/CN=a/" throws.
  while (i <= text.size()) {
    std::string field;
    std::string value;
    std::string* target = &field;
    char separator = '\0';
    for (; i < text.size(); ++i) {
      const char c = text[i];
      // A backslash takes the next character literally, so "\/" and "\+" stay in a value and "\="
      // stays in a field; a final lone backslash is kept as is.
      if (c == '\\' && i + 1 < text.size()) {
        *target += text[++i];
      } else if (c == '=' && target == &field) {
        // Only the first "=" splits field from value; later ones belong to the value, so "CN=a=b"
        // has value "a=b".
        target = &value;
      } else if (c == '/' || c == '+') {
        separator = c;
        break;
      } else {
        *target += c;
      }
    }
    // Rejects an entry with no field name or no "=" at all, for example "/CN" or "/=x".
    if (field.empty() || target != &value) throw std::invalid_argument("pki_builder: bad name " + text);
    Add(field, value, sameRdn);
    // The separator that ended this entry decides how the next entry is joined.
    sameRdn = separator == '+';
    ++i;
    if (separator == '\0') break;
  }
}

Name& Name::Add(const std::string& field, const std::string& value, bool sameRdn, int stringType) {
  // The first entry can never join a previous RDN, so its sameRdn is forced false.
  entries_.push_back({field, value, sameRdn && !entries_.empty(), stringType});
  return *this;
}

X509_NAME* Name::ToX509() const {
  NamePtr name(Check(X509_NAME_new(), "name"));
  for (const Entry& entry : entries_) {
    const int added =
        X509_NAME_add_entry_by_txt(name.get(), entry.field.c_str(), entry.stringType,
                                   reinterpret_cast<const unsigned char*>(entry.value.data()),
                                   static_cast<int>(entry.value.size()), -1, entry.sameRdn ? -1 : 0);
    if (added != 1) Fail("name entry " + entry.field + "=" + entry.value);
  }
  return name.release();
}

// Builds the name through ToX509 so field names and string types are validated the same way, then
// copies each entry into a new stack the caller owns.
STACK_OF(X509_NAME_ENTRY) * Name::ToEntries() const {
  NamePtr name(ToX509());
  STACK_OF(X509_NAME_ENTRY)* entries = Check(sk_X509_NAME_ENTRY_new_null(), "name entries");
  for (int i = 0; i < X509_NAME_entry_count(name.get()); ++i) {
    X509_NAME_ENTRY* copy = X509_NAME_ENTRY_dup(X509_NAME_get_entry(name.get(), i));
    // On failure the copy and every entry already pushed are freed before throwing, so nothing is
    // left to the caller.
    if (copy == nullptr || sk_X509_NAME_ENTRY_push(entries, copy) == 0) {
      X509_NAME_ENTRY_free(copy);
      sk_X509_NAME_ENTRY_pop_free(entries, X509_NAME_ENTRY_free);
      Fail("name entry copy");
    }
  }
  return entries;
}

// --- general names ---------------------------------------------------------------

GeneralName GeneralName::Dns(std::string name) { return {Kind::kDns, std::move(name), {}, {}, V_ASN1_UTF8STRING}; }
// Each factory fills the aggregate in member order: kind, value, directory, oid, stringType.
GeneralName GeneralName::Ip(std::string address) { return {Kind::kIp, std::move(address), {}, {}, V_ASN1_UTF8STRING}; }
GeneralName GeneralName::Email(std::string address) {
  return {Kind::kEmail, std::move(address), {}, {}, V_ASN1_UTF8STRING};
}
GeneralName GeneralName::Uri(std::string uri) { return {Kind::kUri, std::move(uri), {}, {}, V_ASN1_UTF8STRING}; }
GeneralName GeneralName::Directory(Name name) { return {Kind::kDirectory, {}, std::move(name), {}, V_ASN1_UTF8STRING}; }
// The value is stored in `value` and the identifier in `oid`, the reverse of the parameter order.
GeneralName GeneralName::OtherName(std::string oid, std::string value, int stringType) {
  return {Kind::kOtherName, std::move(value), {}, std::move(oid), stringType};
}
// Builds an otherName with a fixed identifier; only the string type varies.
GeneralName GeneralName::Upn(std::string upn, int stringType) {
  return OtherName("1.3.6.1.4.1.311.20.2.3", std::move(upn), stringType);
}

// --- certificates ----------------------------------------------------------------

CertSpec CertSpec::Ca(Name subject, int pathLen) {
  // Starts from CertSpec defaults and sets a critical basicConstraints with cA TRUE and the given
  // pathLen, where -1 writes no pathLenConstraint.
  CertSpec recipe;
  recipe.subject = std::move(subject);
  recipe.basicConstraints = BasicConstraints{true, pathLen, true};
  recipe.keyUsage = KU_KEY_CERT_SIGN | KU_CRL_SIGN | KU_DIGITAL_SIGNATURE;
  return recipe;
}

// No basicConstraints is set, so the certificate carries none.
CertSpec CertSpec::Leaf(Name subject) {
  CertSpec recipe;
  recipe.subject = std::move(subject);
  recipe.keyUsage = KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT;
  recipe.extKeyUsage = {NID_server_auth, NID_client_auth};
  return recipe;
}

// i2d_X509 allocates the buffer itself when given a null pointer; it is copied into the vector and
// freed.
Der TestCert::ToDer() const {
  unsigned char* raw = nullptr;
  const int size = i2d_X509(x509(), &raw);
  Check(size, "encode certificate");
  Der der(raw, raw + size);
  OPENSSL_free(raw);
  return der;
}

// PEM_write_bio_X509 takes a non-const pointer, hence the cast back from the generic const void*
// that ToPemText passes along.
std::string TestCert::ToPem() const {
  return ToPemText([](BIO* bio, const void* x) { return PEM_write_bio_X509(bio, static_cast<X509*>(const_cast<void*>(x))); },
                   x509());
}

// No cipher or password is passed, so the key is written in clear.
std::string TestCert::KeyPem() const {
  return ToPemText(
      [](BIO* bio, const void* key) {
        return PEM_write_bio_PrivateKey(bio, static_cast<const EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
      },
      key());
}

// BN_bn2hex gives upper-case digits without leading zeros, with "-" for a negative serial; the
// serial 0x1001 gives "1001", as used in RevokedSerial.
std::string TestCert::SerialHex() const {
  BnPtr bn(Check(ASN1_INTEGER_to_BN(X509_get0_serialNumber(x509()), nullptr), "serial"));
  char* hex = Check(BN_bn2hex(bn.get()), "serial text");
  std::string text(hex);
  OPENSSL_free(hex);
  return text;
}

// Each writer encodes first, then truncates and writes the file, throwing if the write fails.
void TestCert::WriteDer(const std::string& path) const { WriteFile(path, ToDer()); }
void TestCert::WritePem(const std::string& path) const { WriteFile(path, ToPem()); }
void TestCert::WriteKeyPem(const std::string& path) const { WriteFile(path, KeyPem()); }

// A null issuer makes Build self-sign and use the subject as issuer name.
TestCert PkiBuilder::Root(const CertSpec& recipe) { return Build(nullptr, recipe); }

TestCert PkiBuilder::Issue(const TestCert& issuer, const CertSpec& recipe) {
  // A default-constructed TestCert has neither certificate nor key and cannot sign.
  if (issuer.x509() == nullptr || issuer.key() == nullptr) Fail("issuer without certificate or key");
  return Build(&issuer, recipe);
}

// Each builder counts keys per type from 0, so its certificates get distinct pooled keys, while a
// second builder gets the same keys in the same order.
KeyPtr PkiBuilder::NextKey(KeyType type) { return PooledKey(type, keysUsed_[type]++); }

TestCert PkiBuilder::Build(const TestCert* issuer, const CertSpec& recipe) {
  // An explicit key overrides the pool and keyType is then ignored.
  KeyPtr key = recipe.key ? recipe.key : NextKey(recipe.keyType);
  Owned<X509, X509_free> cert(Check(X509_new(), "certificate"));
  // The encoded version field is zero-based: version 3 is written as 2, and 1 as 0.
  Check(X509_set_version(cert.get(), recipe.version - 1), "version");

  std::string serialHex = recipe.serial;
  // Without an explicit serial the builder's counter supplies one, formatted as hex: the first
  // certificate gets "1001", the next "1002". An explicit serial does not advance the counter.
  if (serialHex.empty()) {
    char text[32];
    std::snprintf(text, sizeof(text), "%llX", static_cast<unsigned long long>(nextSerial_++));
    serialHex = text;
  }
  IntegerPtr serial(SerialFromHex(serialHex));
  Check(X509_set_serialNumber(cert.get(), serial.get()), "serial");

  NamePtr subject(recipe.subject.ToX509());
  Check(X509_set_subject_name(cert.get(), subject.get()), "subject");
  // Issuer name precedence: an explicit issuerName, then the issuer's subject, then for a root its
  // own subject.
  if (recipe.issuerName) {
    NamePtr issuerName(recipe.issuerName->ToX509());
    Check(X509_set_issuer_name(cert.get(), issuerName.get()), "issuer");
  } else if (issuer != nullptr) {
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer->x509())), "issuer");
  } else {
    Check(X509_set_issuer_name(cert.get(), subject.get()), "issuer");
  }

  TimePtr notBefore(TimeAt(recipe.notBefore));
  TimePtr notAfter(TimeAt(recipe.notAfter));
  Check(X509_set1_notBefore(cert.get(), notBefore.get()), "notBefore");
  Check(X509_set1_notAfter(cert.get(), notAfter.get()), "notAfter");
  Check(X509_set_pubkey(cert.get(), key.get()), "public key");
  // Rewrites the subjectPublicKeyInfo with the algorithm identifier but no parameters
  // (V_ASN1_UNDEF), keeping the key bits.
  if (recipe.omitKeyParameters) {
    X509_PUBKEY* spki = X509_get_X509_PUBKEY(cert.get());
    const unsigned char* bits = nullptr;
    int length = 0;
    X509_ALGOR* algorithm = nullptr;
    Check(X509_PUBKEY_get0_param(nullptr, &bits, &length, &algorithm, spki), "public key bits");
    // The bits point into the SPKI that set0_param is about to replace, and set0 takes ownership,
    // so a separate copy is passed.
    auto* copy = static_cast<unsigned char*>(Check(OPENSSL_memdup(bits, static_cast<size_t>(length)), "key copy"));
    ASN1_OBJECT* type = OBJ_dup(algorithm->algorithm);
    // On failure copy and type still belong to this code, so they are freed here.
    if (X509_PUBKEY_set0_param(spki, type, V_ASN1_UNDEF, nullptr, copy, length) != 1) {
      OPENSSL_free(copy);
      ASN1_OBJECT_free(type);
      Fail("public key without parameters");
    }
  }

  // Only version 3 certificates get extensions; a root passes itself as issuer for the key
  // identifiers.
  if (recipe.version >= 3) AddExtensions(cert.get(), issuer != nullptr ? issuer->x509() : cert.get(), recipe);

  // A root signs with its own key, anything else with the issuer's; the chosen digest is also used
  // for a second signing.
  EVP_PKEY* signingKey = issuer != nullptr ? issuer->key() : key.get();
  const EVP_MD* digest = Digest(recipe.digest);
  Check(X509_sign(cert.get(), signingKey, digest), "sign certificate");
  // The first signature is needed so the certificate encodes completely before splicing; the
  // second covers the spliced TBS.
  if (recipe.issuerUid || recipe.subjectUid) {
    cert.reset(WithUniqueIds(cert.get(), recipe));
    Check(X509_sign(cert.get(), signingKey, digest), "sign certificate with unique identifiers");
  }
  // What tests get is the certificate as any reader parses it, not the
  // object built here (whose cached extension data predate the signature).
  X509* parsed = Reparse<X509, i2d_X509, d2i_X509>(cert.get(), "certificate");
  // The TestCert shares ownership of both the parsed certificate and the subject key.
  return TestCert(std::shared_ptr<X509>(parsed, X509_free), key);
}

// --- CRLs --------------------------------------------------------------------------

TestCrl PkiBuilder::IssueCrl(const TestCert& issuer, const CrlSpec& recipe) {
  // A default-constructed TestCert has no certificate or key to sign with.
  if (issuer.x509() == nullptr || issuer.key() == nullptr) Fail("CRL issuer without certificate or key");
  Owned<X509_CRL, X509_CRL_free> crl(Check(X509_CRL_new(), "CRL"));
  // The value 1 marks a v2 CRL, which the extensions below require.
  Check(X509_CRL_set_version(crl.get(), 1), "CRL version");
  if (recipe.issuerName) {
    NamePtr name(recipe.issuerName->ToX509());
    Check(X509_CRL_set_issuer_name(crl.get(), name.get()), "CRL issuer");
  } else {
    Check(X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.x509())), "CRL issuer");
  }
  TimePtr lastUpdate(TimeAt(recipe.lastUpdate));
  Check(X509_CRL_set1_lastUpdate(crl.get(), lastUpdate.get()), "lastUpdate");
  if (recipe.nextUpdate) {
    TimePtr nextUpdate(TimeAt(*recipe.nextUpdate));
    Check(X509_CRL_set1_nextUpdate(crl.get(), nextUpdate.get()), "nextUpdate");
  }

  // Each entry takes its serial, revocation date and optional extensions from the spec; an entry
  // that fails part-way is freed by its Owned holder.
  for (const RevokedSerial& entry : recipe.revoked) {
    Owned<X509_REVOKED, X509_REVOKED_free> revoked(Check(X509_REVOKED_new(), "revoked entry"));
    IntegerPtr serial(SerialFromHex(entry.serial));
    Check(X509_REVOKED_set_serialNumber(revoked.get(), serial.get()), "revoked serial");
    TimePtr when(TimeAt(entry.when));
    Check(X509_REVOKED_set_revocationDate(revoked.get(), when.get()), "revocation date");
    if (entry.reason >= 0) {
      Owned<ASN1_ENUMERATED, ASN1_ENUMERATED_free> reason(Check(ASN1_ENUMERATED_new(), "reason"));
      Check(ASN1_ENUMERATED_set(reason.get(), entry.reason), "reason value");
      // The reason code is added as a non-critical entry extension only when reason is 0 or more.
      Check(X509_REVOKED_add1_ext_i2d(revoked.get(), NID_crl_reason, reason.get(), 0, 0), "reason extension");
    }
    if (!entry.certificateIssuer.empty()) {
      GeneralNamesPtr names(ToGeneralNames(entry.certificateIssuer));
      // certificateIssuer is marked critical (the 1 argument).
      Check(X509_REVOKED_add1_ext_i2d(revoked.get(), NID_certificate_issuer, names.get(), 1, 0),
            "certificate issuer extension");
    }
    // add0 takes ownership only on success, so release happens after the Check.
    Check(X509_CRL_add0_revoked(crl.get(), revoked.get()), "add revoked entry");
    revoked.release();
  }
  // Orders the revoked entries by serial number, whatever their order in the spec.
  Check(X509_CRL_sort(crl.get()), "sort CRL");

  if (recipe.crlNumber) {
    IntegerPtr number(Check(ASN1_INTEGER_new(), "CRL number"));
    Check(ASN1_INTEGER_set(number.get(), *recipe.crlNumber), "CRL number value");
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_crl_number, number.get(), 0, 0), "CRL number extension");
  }
  if (recipe.deltaBase) {
    IntegerPtr base(Check(ASN1_INTEGER_new(), "delta base number"));
    Check(ASN1_INTEGER_set(base.get(), *recipe.deltaBase), "delta base number value");
    // The delta CRL indicator is critical and names the base CRL number.
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_delta_crl, base.get(), 1, 0), "delta CRL indicator");
  }
  if (!recipe.freshestCrl.empty()) {
    auto points = ToDistPoints(recipe.freshestCrl);
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_freshest_crl, points.get(), 0, 0), "CRL freshest CRL");
  }
  // Skipped when the issuer has no subjectKeyIdentifier, since "keyid:always" cannot find a key
  // identifier to copy.
  if (recipe.authorityKeyId && HasSubjectKeyId(issuer.x509())) {
    X509V3_CTX ctx;
    // The CRL is passed as the object, with no subject certificate, so the identifier is taken
    // from the issuer.
    X509V3_set_ctx(&ctx, issuer.x509(), nullptr, nullptr, crl.get(), 0);
    X509_EXTENSION* extension =
        Check(X509V3_EXT_conf_nid(nullptr, &ctx, NID_authority_key_identifier, "keyid:always"), "CRL AKID");
    const int added = X509_CRL_add_ext(crl.get(), extension, -1);
    X509_EXTENSION_free(extension);
    Check(added, "add CRL AKID");
  }
  // Builds a critical issuingDistributionPoint from the spec; an IdpSpec with neither name leaves
  // distributionPoint absent.
  if (recipe.issuingDistributionPoint) {
    const IdpSpec& idpSpec = *recipe.issuingDistributionPoint;
    Owned<ISSUING_DIST_POINT, ISSUING_DIST_POINT_free> idp(Check(ISSUING_DIST_POINT_new(), "IDP"));
    idp->distpoint = ToDistPointName(idpSpec.fullName, idpSpec.relativeName);
    // 0xFF encodes TRUE; 0 leaves the DEFAULT FALSE flag out of the encoding.
    idp->onlyuser = idpSpec.onlyUserCerts ? 0xFF : 0;
    idp->onlyCA = idpSpec.onlyCaCerts ? 0xFF : 0;
    idp->indirectCRL = idpSpec.indirectCrl ? 0xFF : 0;
    idp->onlyattr = idpSpec.onlyAttributeCerts ? 0xFF : 0;
    if (idpSpec.onlySomeReasons) {
      idp->onlysomereasons = Check(ASN1_BIT_STRING_new(), "IDP reasons");
      for (int bit : *idpSpec.onlySomeReasons) {
        Check(ASN1_BIT_STRING_set_bit(idp->onlysomereasons, bit, 1), "IDP reason bit");
      }
    }
    // The extension value is encoded from a copy, so idp is still freed by its holder at the end
    // of this block.
    Check(X509_CRL_add1_ext_i2d(crl.get(), NID_issuing_distribution_point, idp.get(), 1, 0), "IDP extension");
  }

  // Signing comes after every field and extension is set, since the signature covers them all.
  Check(X509_CRL_sign(crl.get(), issuer.key(), Digest(recipe.digest)), "sign CRL");
  // As with certificates, tests get the CRL parsed from its DER rather than the object built here.
  X509_CRL* parsed = Reparse<X509_CRL, i2d_X509_CRL, d2i_X509_CRL>(crl.get(), "CRL");
  return TestCrl(std::shared_ptr<X509_CRL>(parsed, X509_CRL_free));
}

// Same encode-copy-free sequence as TestCert::ToDer, for the CRL.
Der TestCrl::ToDer() const {
  unsigned char* raw = nullptr;
  const int size = i2d_X509_CRL(crl(), &raw);
  Check(size, "encode CRL");
  Der der(raw, raw + size);
  OPENSSL_free(raw);
  return der;
}

// PEM_write_bio_X509_CRL takes a non-const pointer, hence the cast through void*.
std::string TestCrl::ToPem() const {
  return ToPemText(
      [](BIO* bio, const void* c) { return PEM_write_bio_X509_CRL(bio, static_cast<X509_CRL*>(const_cast<void*>(c))); },
      crl());
}

// Encodes, then writes the whole file, replacing any previous contents.
void TestCrl::WriteDer(const std::string& path) const { WriteFile(path, ToDer()); }
void TestCrl::WritePem(const std::string& path) const { WriteFile(path, ToPem()); }

// --- files ---------------------------------------------------------------------------

void WriteFile(const std::string& path, const Der& bytes) {
  // Truncation replaces any existing file; binary mode keeps bytes unchanged on every platform.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state after the write reflects both an open failure and a short write.
  if (!out) throw std::runtime_error("pki_builder: cannot write " + path);
}

void WriteFile(const std::string& path, const std::string& text) {
  // Text is written through the byte overload, so PEM files get the same error handling.
  WriteFile(path, Der(text.begin(), text.end()));
}

// Reads the whole file as raw bytes; an empty file gives an empty vector.
Der ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("pki_builder: cannot read " + path);
  return Der(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace pki_test
