#include "pki/stores/store_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pki/base/logger.h"
#include "pki/files/pkcs12_limits.h"
#include "pki/platform/file_trust.h"
#include "pki/platform/leftover_files.h"
#include "pki/platform/replace_file.h"
#include "pki/providers.h"

namespace pki::stores {

namespace {

using SafeBagStack = PKCS12_SAFEBAGStackPtr;

[[noreturn]] void Fail(uint32_t code) { throw ProviderException(code); }

// A store file that asks for more key-derivation work than a reader grants
// (pkcs12_limits.h) is refused as a whole, before anything is verified or
// decrypted: an empty store in its place would be written back over it.
void RefuseExcessiveWork(const std::optional<std::string>& excess, const std::string& path, const Logger* logger) {
  if (!excess) return;
  if (logger != nullptr) logger->Log("Corvane Store: Store file \"%s\" refused: %s", path.c_str(), excess->c_str());
  Fail(29);
}

// A store file that is there but cannot be taken as it is: the reason goes
// to the log, and ProviderException 15 keeps any write from replacing it.
[[noreturn]] void Unreadable(const std::string& path, const char* what, const char* reason, const Logger* logger) {
  if (logger != nullptr) logger->Log("Corvane Store: Store file \"%s\" %s: %s", path.c_str(), what, reason);
  Fail(15);
}

// The octet string of a bag's localKeyID attribute, or "" without one.
std::string LocalKeyId(const PKCS12_SAFEBAG* bag) {
  const ASN1_TYPE* attribute = Crypto()->GetSafeBagAttribute(bag, NID_localKeyID);
  if (attribute == nullptr || attribute->type != V_ASN1_OCTET_STRING) return {};
  const ASN1_STRING* value = attribute->value.octet_string;
  const int length = Crypto()->ASN1_STRING_length(value);
  if (length <= 0) return {};
  return std::string(reinterpret_cast<const char*>(Crypto()->ASN1_STRING_get0_data(value)),
                     static_cast<size_t>(length));
}

// Collects the bags of one safe into `out`, identities matched by local key id.
class BagCollector {
 public:
  BagCollector(StoreContents& out, const std::string& path, const Logger* logger)
      : out_(out), path_(path), logger_(logger) {}

  void Collect(const STACK_OF(PKCS12_SAFEBAG)* bags) {
    ICryptoApi* c = Crypto();
    for (int i = 0; i < c->stack_PKCS12_SAFEBAG_num(bags); ++i) {
      const PKCS12_SAFEBAG* bag = c->stack_PKCS12_SAFEBAG_value(bags, i);
      switch (c->PKCS12_SAFEBAG_get_nid(bag)) {
        case NID_keyBag: KeyBag(bag); break;
        case NID_pkcs8ShroudedKeyBag: ShroudedKeyBag(bag); break;
        case NID_certBag: CertBag(bag); break;
        case NID_safeContentsBag: Collect(c->PKCS12_SAFEBAG_get0_safes(bag)); break;
        default: break;  // CRL bags and others: this store keeps no CRLs
      }
    }
  }

 private:
  IdentityRecord& Record(const std::string& id) {
    auto found = index_.find(id);
    if (found != index_.end()) return out_.identities[found->second];
    index_.emplace(id, out_.identities.size());
    out_.identities.push_back(IdentityRecord{id, nullptr, nullptr, nullptr});
    return out_.identities.back();
  }

  void KeyBag(const PKCS12_SAFEBAG* bag) {
    const std::string id = LocalKeyId(bag);
    if (id.empty()) return;
    const PKCS8_PRIV_KEY_INFO* p8 = Crypto()->PKCS12_SAFEBAG_get0_p8inf(bag);
    EVP_PKEYPtr key(p8 != nullptr ? Crypto()->EVP_PKCS82PKEY(p8) : nullptr);
    if (key == nullptr) return;
    Record(id).key = std::move(key);
  }

  void ShroudedKeyBag(const PKCS12_SAFEBAG* bag) {
    const std::string id = LocalKeyId(bag);
    if (id.empty()) return;
    X509_SIGPtr shroud(Crypto()->GetSafeBagPkcs8(bag));
    if (shroud == nullptr) return;
    RefuseExcessiveWork(files::FindExcessiveWork(shroud.get()), path_, logger_);
    Record(id).shroud = std::move(shroud);
  }

  void CertBag(const PKCS12_SAFEBAG* bag) {
    ICryptoApi* c = Crypto();
    if (c->PKCS12_SAFEBAG_get_bag_nid(bag) != NID_x509Certificate) return;
    X509Ptr cert(c->PKCS12_SAFEBAG_get1_cert(bag));
    if (cert == nullptr) return;
    const std::string id = LocalKeyId(bag);
    const ASN1_TYPE* name = c->GetSafeBagAttribute(bag, NID_friendlyName);
    if (name != nullptr && name->type == V_ASN1_BMPSTRING) {
      unsigned char* utf8 = nullptr;
      const int length = c->ASN1_STRING_to_UTF8(&utf8, name->value.bmpstring);
      if (length >= 0) c->X509_alias_set1(cert.get(), utf8, length);
      c->CRYPTO_free(utf8);
    }
    if (id.empty()) {
      out_.certificates.push_back(std::move(cert));
      return;
    }
    c->X509_keyid_set1(cert.get(), reinterpret_cast<const unsigned char*>(id.data()),
                       static_cast<int>(id.size()));
    Record(id).certificate = std::move(cert);
  }

  StoreContents& out_;
  const std::string& path_;
  const Logger* logger_;
  std::map<std::string, size_t> index_;
};


}  // namespace

StoreContents ReadStoreFile(const std::string& path, bool forUpdate, const Logger* logger, const char* password) {
  ICryptoApi* c = Crypto();
  StoreContents contents;
  FipsRelaxation relax;

  // One descriptor, opened without waiting (a FIFO put in the store's place
  // must not hang the reader) and checked to be a regular file before it is
  // read. Only a missing file is an empty store: a file that is there but
  // cannot be read, or does not parse, holds data that a write would lose.
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    if (error == ENOENT || error == ENOTDIR) {
      // A new file goes into this folder: it must be one nobody else can
      // write, or the file could be replaced behind the store's back.
      if (forUpdate) {
        if (const std::string reason = platform::UntrustedFolderReason(path); !reason.empty()) {
          Unreadable(path, "refused", reason.c_str(), logger);
        }
      }
      return contents;
    }
    Unreadable(path, "cannot be read", std::strerror(error), logger);
  }
  struct stat info {};
  FILE* file = nullptr;
  if (fstat(fd, &info) != 0) {
    const int error = errno;
    close(fd);
    Unreadable(path, "cannot be read", std::strerror(error), logger);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    Unreadable(path, "cannot be read", "not a regular file", logger);
  }
  if (const std::string reason = platform::UntrustedFileReason(path, info); !reason.empty()) {
    close(fd);
    Unreadable(path, "refused", reason.c_str(), logger);
  }
  if ((file = fdopen(fd, "rb")) == nullptr) {
    const int error = errno;
    close(fd);
    Unreadable(path, "cannot be read", std::strerror(error), logger);
  }
  // The stream is closed here, after the BIO that reads it is gone (the
  // owner is declared first, so it is destroyed last).
  struct CloseFile {
    void operator()(FILE* stream) const { fclose(stream); }
  };
  const std::unique_ptr<FILE, CloseFile> stream(file);
  // An empty file holds nothing that a write could lose.
  if (info.st_size == 0) return contents;
  BIOPtr bio(c->BIO_new_fp(file, BIO_NOCLOSE));
  if (bio == nullptr) Fail(15);

  c->ERR_clear_error();
  PKCS12Ptr p12(c->d2i_PKCS12_bio(bio.get(), nullptr));
  if (p12 == nullptr) {
    c->ERR_clear_error();
    if (std::ferror(file) != 0) Unreadable(path, "cannot be read", "input/output error", logger);
    Unreadable(path, "cannot be read", "it is damaged or not a PKCS#12 store", logger);
  }
  RefuseExcessiveWork(files::FindExcessiveWork(p12.get()), path, logger);

  const char* macPassword = nullptr;
  if (password != nullptr && *password != '\0') {
    if (c->PKCS12_verify_mac(p12.get(), password, -1) != 1) Fail(15);
    macPassword = password;
  } else if (c->PKCS12_verify_mac(p12.get(), nullptr, 0) == 1) {
    macPassword = nullptr;
  } else if (c->PKCS12_verify_mac(p12.get(), "", 0) == 1) {
    macPassword = "";
  } else {
    c->ERR_clear_error();
    Unreadable(path, "cannot be read", "its MAC does not verify (damaged, or under a password)", logger);
  }
  const int macPasswordLength = macPassword == nullptr ? 0 : static_cast<int>(std::strlen(macPassword));

  PKCS7StackPtr safes(c->PKCS12_unpack_authsafes(p12.get()));
  if (safes == nullptr) Fail(15);
  BagCollector collector(contents, path, logger);
  for (int i = 0; i < c->stack_PKCS7_num(safes.get()); ++i) {
    PKCS7* safe = c->stack_PKCS7_value(safes.get(), i);
    SafeBagStack bags;
    switch (c->GetPkcs7TypeNid(safe)) {
      case NID_pkcs7_data: bags.reset(c->PKCS12_unpack_p7data(safe)); break;
      case NID_pkcs7_encrypted:
        bags.reset(c->PKCS12_unpack_p7encdata(safe, macPassword, macPasswordLength));
        break;
      default: continue;  // enveloped safes need a recipient key: not ours
    }
    // A safe that cannot be opened would otherwise be lost by the next write.
    if (bags == nullptr) {
      c->ERR_clear_error();
      Unreadable(path, "cannot be read", "an encrypted part cannot be opened", logger);
    }
    collector.Collect(bags.get());
  }
  return contents;
}

X509_SIGPtr ShroudKey(const EVP_PKEY* key, const char* password) {
  ICryptoApi* c = Crypto();
  PKCS8_PRIV_KEY_INFOPtr p8(c->EVP_PKEY2PKCS8(key));
  if (p8 == nullptr) return nullptr;
  const int length = password == nullptr ? 0 : static_cast<int>(std::strlen(password));
  return X509_SIGPtr(c->PKCS8_encrypt(kStorePbeNid, nullptr, password == nullptr ? "" : password,
                                      length, nullptr, 0, kStorePbeIterations, p8.get()));
}

void WriteStoreFile(const std::string& path, StoreContents& contents) {
  ICryptoApi* c = Crypto();
  FipsRelaxation relax;

  SafeBagStack certBags(c->stack_PKCS12_SAFEBAG_new_null());
  SafeBagStack keyBags(c->stack_PKCS12_SAFEBAG_new_null());
  if (certBags == nullptr || keyBags == nullptr) Fail(16);

  auto push = [&](SafeBagStack& stack, PKCS12_SAFEBAGPtr bag) {
    if (bag == nullptr || c->stack_PKCS12_SAFEBAG_push(stack.get(), bag.get()) <= 0) Fail(16);
    bag.release();
  };

  size_t position = 0;
  for (IdentityRecord& record : contents.identities) {
    record.localKeyId = std::to_string(++position);
    auto* id = reinterpret_cast<unsigned char*>(record.localKeyId.data());
    const int idLength = static_cast<int>(record.localKeyId.size());
    // A key whose certificate is missing is kept as it is: it is no
    // identity, but writing must not drop what another program stored.
    if (record.certificate != nullptr) {
      PKCS12_SAFEBAGPtr certBag(c->PKCS12_SAFEBAG_create_cert(record.certificate.get()));
      if (certBag == nullptr || c->PKCS12_add_localkeyid(certBag.get(), id, idLength) != 1) Fail(16);
      int aliasLength = 0;
      const unsigned char* alias = c->X509_alias_get0(record.certificate.get(), &aliasLength);
      if (alias != nullptr && aliasLength > 0 &&
          c->PKCS12_add_friendlyname_utf8(certBag.get(), reinterpret_cast<const char*>(alias), aliasLength) != 1) {
        Fail(16);
      }
      push(certBags, std::move(certBag));
    }

    // The stored shroud goes back unchanged; a key held in the clear gets a
    // fresh one with the empty password.
    X509_SIGPtr shroud;
    if (record.shroud != nullptr) {
      unsigned char* der = nullptr;
      const int length = c->i2d_X509_SIG(record.shroud.get(), &der);
      CryptoBuffer<unsigned char> owned(der);
      const unsigned char* cursor = der;
      if (length > 0) shroud.reset(c->d2i_X509_SIG(nullptr, &cursor, length));
    } else if (record.key != nullptr) {
      shroud = ShroudKey(record.key.get(), "");
    } else {
      continue;  // a certificate without a key bag stays without one
    }
    if (shroud == nullptr) Fail(16);
    PKCS12_SAFEBAGPtr keyBag(c->PKCS12_SAFEBAG_create0_pkcs8(shroud.get()));
    if (keyBag == nullptr) Fail(16);
    shroud.release();
    if (c->PKCS12_add_localkeyid(keyBag.get(), id, idLength) != 1) Fail(16);
    push(keyBags, std::move(keyBag));
  }
  for (const X509Ptr& cert : contents.certificates) {
    push(certBags, PKCS12_SAFEBAGPtr(c->PKCS12_SAFEBAG_create_cert(cert.get())));
  }

  PKCS7StackPtr safes(c->stack_PKCS7_new_null());
  if (safes == nullptr) Fail(16);
  STACK_OF(PKCS7)* safesRaw = safes.get();
  if (c->stack_PKCS12_SAFEBAG_num(certBags.get()) > 0 &&
      c->PKCS12_add_safe(&safesRaw, certBags.get(), kStorePbeNid, kStorePbeIterations, "") != 1) {
    Fail(16);
  }
  if (c->stack_PKCS12_SAFEBAG_num(keyBags.get()) > 0 &&
      c->PKCS12_add_safe(&safesRaw, keyBags.get(), -1, 0, nullptr) != 1) {
    Fail(16);
  }
  PKCS12Ptr p12(c->PKCS12_add_safes(safesRaw, 0));
  if (p12 == nullptr || c->PKCS12_set_mac(p12.get(), "", 0, nullptr, 0, 1, nullptr) != 1) Fail(16);

  BIOPtr memory(c->BIO_new(c->BIO_s_mem()));
  if (memory == nullptr || c->i2d_PKCS12_bio(memory.get(), p12.get()) != 1) Fail(16);
  char* data = nullptr;
  const long length = c->BioGetMemData(memory.get(), &data);
  if (length <= 0 || data == nullptr) Fail(16);
  RemoveLeftoverTemporaries(path);
  // A store with keys is for its owner's eyes only, whatever it was before.
  const bool secret = c->stack_PKCS12_SAFEBAG_num(keyBags.get()) > 0;
  if (!WriteFileAtomically(path, reinterpret_cast<const unsigned char*>(data), static_cast<size_t>(length), secret)) {
    Fail(16);
  }
}

size_t RemoveLeftoverTemporaries(const std::string& path) { return platform::RemoveEarlierTemporaries(path); }

bool WriteFileAtomically(const std::string& path, const unsigned char* data, size_t length, bool secret) {
  return platform::ReplaceFile(path, std::string_view(reinterpret_cast<const char*>(data), length), 0600,
                               secret ? 0700 : 07777);
}

}  // namespace pki::stores
