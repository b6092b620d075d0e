// PKCS#12 (RFC 7292) reading:
//
//   PFX ::= SEQUENCE { version INTEGER, authSafe ContentInfo, macData MacData OPTIONAL }
//   AuthenticatedSafe ::= SEQUENCE OF ContentInfo  -- data or encryptedData
//   SafeContents ::= SEQUENCE OF SafeBag
//   SafeBag ::= SEQUENCE { bagId OBJECT IDENTIFIER, bagValue [0] EXPLICIT ANY,
//                          bagAttributes SET OF PKCS12Attribute OPTIONAL }
//
// Bags that carry a localKeyID attribute pair a private key (keyBag or
// pkcs8ShroudedKeyBag) with its certificate (certBag); certificates without
// one are the file's other certificates.
#include <cstring>
#include <vector>

#include "pki/base/logger.h"
#include "pki/crypto/facade.h"
#include "pki/crypto/fips_relaxation.h"
#include "pki/files/buffer_list.h"
#include "pki/files/cert_file_reader.h"
#include "pki/files/pkcs12_limits.h"

namespace pki::CertFileReader {

namespace {

// A password as OpenSSL's PKCS#12 functions take it. No password (null) and
// the empty text "" differ: the first derives keys from no bytes at all, the
// second from the BMPString terminator alone.
struct Password {
  const char* text;
  int length;
};
constexpr Password kNoPassword{nullptr, 0};
constexpr Password kEmptyPassword{"", 0};

// One identity: the bags that share a localKeyID.
struct Identity {
  std::vector<unsigned char> localKeyId;
  EVP_PKEYPtr key;         // from a keyBag
  X509_SIGPtr shroudedKey;  // from a pkcs8ShroudedKeyBag, still encrypted
  X509Ptr cert;
};

struct Contents {
  std::vector<Identity> identities;  // in the order their first bag appeared
  std::vector<X509Ptr> others;       // certificates without a localKeyID
};

// The localKeyID attribute of a bag; false when it has none.
bool LocalKeyId(const PKCS12_SAFEBAG* bag, std::vector<unsigned char>& out) {
  ICryptoApi* api = Crypto();
  const ASN1_TYPE* attribute = api->GetSafeBagAttribute(bag, NID_localKeyID);
  if (attribute == nullptr || api->ASN1_TYPE_get(attribute) != V_ASN1_OCTET_STRING) return false;
  const ASN1_OCTET_STRING* id = attribute->value.octet_string;
  const unsigned char* data = api->ASN1_STRING_get0_data(id);
  const int length = api->ASN1_STRING_length(id);
  out.assign(data, data + (length > 0 ? length : 0));
  return true;
}

Identity& IdentityFor(Contents& contents, const std::vector<unsigned char>& localKeyId) {
  for (Identity& identity : contents.identities) {
    if (identity.localKeyId == localKeyId) return identity;
  }
  contents.identities.push_back(Identity{localKeyId, nullptr, nullptr, nullptr});
  return contents.identities.back();
}

// Sorts the bags of one SafeContents into `contents`, descending into
// safeContentsBags. Bags of other kinds (CRLs, secrets) are passed over.
void CollectBags(const STACK_OF(PKCS12_SAFEBAG) * bags, Contents& contents) {
  ICryptoApi* api = Crypto();
  const int count = api->stack_PKCS12_SAFEBAG_num(bags);
  for (int i = 0; i < count; ++i) {
    const PKCS12_SAFEBAG* bag = api->stack_PKCS12_SAFEBAG_value(bags, i);
    std::vector<unsigned char> localKeyId;
    switch (api->PKCS12_SAFEBAG_get_nid(bag)) {
      case NID_keyBag:
        if (LocalKeyId(bag, localKeyId)) {
          EVP_PKEYPtr key(api->EVP_PKCS82PKEY(api->PKCS12_SAFEBAG_get0_p8inf(bag)));
          if (key) IdentityFor(contents, localKeyId).key = std::move(key);
        }
        break;
      case NID_pkcs8ShroudedKeyBag:
        if (LocalKeyId(bag, localKeyId)) {
          X509_SIGPtr shrouded(api->GetSafeBagPkcs8(bag));
          if (shrouded) IdentityFor(contents, localKeyId).shroudedKey = std::move(shrouded);
        }
        break;
      case NID_certBag: {
        if (api->PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) break;
        X509Ptr cert(api->PKCS12_SAFEBAG_get1_cert(bag));
        if (!cert) break;
        if (LocalKeyId(bag, localKeyId)) {
          IdentityFor(contents, localKeyId).cert = std::move(cert);
        } else {
          contents.others.push_back(std::move(cert));
        }
        break;
      }
      case NID_safeContentsBag:
        CollectBags(api->PKCS12_SAFEBAG_get0_safes(bag), contents);
        break;
      default:
        break;
    }
  }
}

// Unpacks every authenticated safe: plain data directly, encrypted data
// with `password`. False when a safe does not unpack.
bool Unpack(const PKCS12* p12, Password password, Contents& contents) {
  ICryptoApi* api = Crypto();
  PKCS7StackPtr safes(api->PKCS12_unpack_authsafes(p12));
  if (!safes) return false;
  const int count = api->stack_PKCS7_num(safes.get());
  for (int i = 0; i < count; ++i) {
    PKCS7* safe = api->stack_PKCS7_value(safes.get(), i);
    PKCS12_SAFEBAGStackPtr bags;
    switch (api->OBJ_obj2nid(safe->type)) {
      case NID_pkcs7_data:
        bags.reset(api->PKCS12_unpack_p7data(safe));
        break;
      case NID_pkcs7_encrypted:
        bags.reset(api->PKCS12_unpack_p7encdata(safe, password.text, password.length));
        break;
      default:
        continue;  // enveloped safes carry nothing this reader returns
    }
    if (!bags) return false;
    CollectBags(bags.get(), contents);
  }
  return true;
}

EVP_PKEYPtr DecryptKey(const X509_SIG* shrouded, Password password) {
  ICryptoApi* api = Crypto();
  PKCS8_PRIV_KEY_INFOPtr info(api->PKCS8_decrypt(shrouded, password.text, password.length));
  if (!info) return nullptr;
  return EVP_PKEYPtr(api->EVP_PKCS82PKEY(info.get()));
}

bool IsVersion3(const X509* cert) { return Crypto()->X509_get_version(cert) == 2; }

}  // namespace

PKCS12FileReader::PKCS12FileReader(const char* path, PkiPasswordCallback callback, void* callerValue,
                                   PkiAsnBufferList** privateKeys, PkiAsnBufferList** identityCerts,
                                   PkiAsnBufferList** certs)
    : FileReader(path),
      callback_(callback),
      callerValue_(callerValue),
      privateKeys_(privateKeys),
      identityCerts_(identityCerts),
      certs_(certs) {}

PKCS12FileReader::~PKCS12FileReader() { Crypto()->OPENSSL_cleanse(password_, sizeof password_); }

void PKCS12FileReader::SetPassword(const char* password) {
  Crypto()->OPENSSL_cleanse(password_, sizeof password_);
  if (password == nullptr) return;
  std::strncpy(password_, password, kPasswordSize - 1);
  password_[kPasswordSize - 1] = '\0';
}

bool PKCS12FileReader::PasswordToTry() {
  if (password_[0] == '\0' && callback_ != nullptr && !asked_) {
    asked_ = true;
    callback_(password_, kPasswordSize);
    password_[kPasswordSize - 1] = '\0';  // whatever the callback left there
  }
  return password_[0] != '\0';
}

uint32_t PKCS12FileReader::Refuse(const std::string& reason) const {
  if (log_.logger != nullptr) {
    log_.logger->Log("%sPKCS#12 file \"%s\" refused: %s", log_.area, path_.c_str(), reason.c_str());
  }
  return PKI_STATUS_PARSE_FAILED;
}

uint32_t PKCS12FileReader::Read() {
  if (privateKeys_ == nullptr && identityCerts_ == nullptr && certs_ == nullptr) {
    return PKI_STATUS_NO_OUTPUT_LIST;
  }
  FipsRelaxation relaxation;
  // What failed is told by the status; nothing is left on the thread's
  // OpenSSL error queue for the caller to misread later.
  ICryptoApi* api = Crypto();
  api->ERR_clear_error();
  const uint32_t status = ReadContents();
  api->ERR_clear_error();
  return status;
}

uint32_t PKCS12FileReader::ReadContents() {
  ICryptoApi* api = Crypto();
  if (!bio_) return PKI_STATUS_FILE_NOT_OPENED;
  PKCS12Ptr p12(api->d2i_PKCS12_bio(bio_.get(), nullptr));
  if (!p12) return PKI_STATUS_PARSE_FAILED;
  // Each password tried below costs one key derivation of the file's own
  // choosing: its work is bounded before the first one.
  if (const auto excess = files::FindExcessiveWork(p12.get())) return Refuse(*excess);

  // The MAC tells which password the file was written with.
  const auto bufferPassword = [this] {
    return Password{password_, static_cast<int>(strnlen(password_, kPasswordSize - 1))};
  };
  Password password = kNoPassword;
  if (api->PKCS12_verify_mac(p12.get(), kNoPassword.text, kNoPassword.length) == 1) {
    password = kNoPassword;
  } else if (api->PKCS12_verify_mac(p12.get(), kEmptyPassword.text, kEmptyPassword.length) == 1) {
    password = kEmptyPassword;
  } else if (PasswordToTry() &&
             api->PKCS12_verify_mac(p12.get(), password_, bufferPassword().length) == 1) {
    password = bufferPassword();
  } else {
    return PKI_STATUS_WRONG_PASSWORD;
  }

  Contents contents;
  if (!Unpack(p12.get(), password, contents)) return PKI_STATUS_PARSE_FAILED;
  // The shrouded keys of an encrypted safe are seen only now; none is
  // decrypted before all of them are checked.
  for (const Identity& identity : contents.identities) {
    if (const auto excess = files::FindExcessiveWork(identity.shroudedKey.get())) return Refuse(*excess);
  }

  if (privateKeys_ != nullptr && identityCerts_ != nullptr) {
    for (Identity& identity : contents.identities) {
      if (!identity.cert) continue;  // a key without its certificate is no identity
      if (!IsVersion3(identity.cert.get())) return PKI_STATUS_CERT_NOT_ACCEPTABLE;
      if (!identity.key && identity.shroudedKey) {
        for (Password attempt : {kNoPassword, kEmptyPassword}) {
          identity.key = DecryptKey(identity.shroudedKey.get(), attempt);
          if (identity.key) break;
        }
        if (!identity.key && PasswordToTry()) {
          identity.key = DecryptKey(identity.shroudedKey.get(), bufferPassword());
        }
      }
      if (!identity.key) return PKI_STATUS_WRONG_PASSWORD;
      uint32_t status = files::AppendPrivateKey(privateKeys_, identity.key.get());
      if (status == PKI_STATUS_OK) status = files::AppendCertificate(identityCerts_, identity.cert.get());
      if (status != PKI_STATUS_OK) return status;
    }
  }

  if (certs_ != nullptr) {
    for (const X509Ptr& cert : contents.others) {
      if (!IsVersion3(cert.get())) return PKI_STATUS_CERT_NOT_ACCEPTABLE;
      const uint32_t status = files::AppendCertificate(certs_, cert.get());
      if (status != PKI_STATUS_OK) return status;
    }
  }
  return PKI_STATUS_OK;
}

}  // namespace pki::CertFileReader
