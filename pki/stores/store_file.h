// The own store's PKCS#12 files: what they hold and how they are read and
// written.
//
// Layout written (readable by `openssl pkcs12` with an empty password):
//   MAC with the empty password "", iteration count 1, OpenSSL's default
//   salt length and digest;
//   safe 1, encrypted with pbeWithSHA1And3-KeyTripleDES-CBC (2048
//   iterations, password ""): a certBag per identity certificate (localKeyID
//   and, when the certificate has an alias, friendlyName), then a certBag per
//   listed certificate (no attributes);
//   safe 2, plain data: a pkcs8ShroudedKeyBag per identity (localKeyID).
// Local key ids are the decimal 1-based position of the identity.
#ifndef PKI_STORES_STORE_FILE_H
#define PKI_STORES_STORE_FILE_H

#include <string>
#include <vector>

#include "pki/crypto/fips_relaxation.h"
#include "pki/crypto/owned.h"

namespace pki {
class Logger;
}

namespace pki::stores {

// Password-based encryption of the store: pbeWithSHA1And3-KeyTripleDES-CBC.
inline constexpr int kStorePbeNid = 146;
inline constexpr int kStorePbeIterations = 2048;

// One identity of the personal store.
struct IdentityRecord {
  std::string localKeyId;  // as read; rewritten as "1", "2", ... on write
  EVP_PKEYPtr key;         // a key held in the clear (unshrouded key bag, new identity)
  X509_SIGPtr shroud;      // the encrypted PKCS#8 key exactly as stored
  X509Ptr certificate;
};

struct StoreContents {
  std::vector<IdentityRecord> identities;
  std::vector<X509Ptr> certificates;  // certBags without a localKeyID
  // False when the contents say nothing about the file and must not be
  // kept. ReadStoreFile raises instead of returning such contents.
  bool complete = true;
};

// Reads a store file. Only a missing (or empty) file gives empty contents.
// Every other file that cannot be taken as it is raises ProviderException
// 15 after the line "Corvane Store: Store file \"<path>\" <what>: <reason>"
// to `logger`, so that no write replaces data that was merely unreadable:
// a file that cannot be opened or read ("cannot be read", with the system's
// reason), one that is not PKCS#12 or is damaged, a MAC that verifies
// neither with the password (null: first no password, then "") and an
// encrypted safe that cannot be opened; and ("refused") a file that others
// could have written (platform/file_trust.h). When `forUpdate` is set, a
// missing file's folder must be one others cannot write. A file whose MAC or
// key encryption asks for more key-derivation work than pkcs12_limits.h
// allows raises 29, after the line
// "Corvane Store: Store file \"<path>\" refused: <reason>".
StoreContents ReadStoreFile(const std::string& path, bool forUpdate, const Logger* logger = nullptr,
                            const char* password = nullptr);

// Writes `contents` in the layout above, atomically (WriteFileAtomically).
// Renumbers the local key ids. Raises ProviderException 16 on any failure;
// the old file is then untouched. The caller holds the file's store lock:
// every writer does, so the temporary files of this store found now were
// left by writers that died, and they are removed first.
void WriteStoreFile(const std::string& path, StoreContents& contents);

// Encrypts a key as a PKCS#8 shroud with the store's algorithm; null on
// failure. `password` may be empty.
X509_SIGPtr ShroudKey(const EVP_PKEY* key, const char* password);

// Replaces `path` with `data` as platform::ReplaceFile does: through a
// temporary file beside the file (the target of a link), fsync and rename.
// A replaced file keeps its owner, group and mode, less what group and others
// had when it holds private keys (`secret`); a new one gets mode 0600 and its
// folder's owner. False on failure (the old file is then untouched).
bool WriteFileAtomically(const std::string& path, const unsigned char* data, size_t length, bool secret = false);

// Removes the temporary files earlier versions' writers left for `path`
// (exactly "<name>.tmp-" and six letters or digits, in the same folder; regular files
// of the effective user only, links never followed). Only for a caller that
// holds the store lock of `path`. Returns how many were removed.
size_t RemoveLeftoverTemporaries(const std::string& path);

}  // namespace pki::stores

#endif
