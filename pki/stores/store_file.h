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
  // False when the file could not be read for a reason other than what it
  // holds (no descriptor left, no access, not a regular file): the empty
  // contents then say nothing about the file and must not be kept.
  bool complete = true;
};

// Reads a store file. A missing file or content that is not PKCS#12 gives
// empty contents. When `forUpdate` is set, a file that exists but cannot be
// opened raises 15, so that a following write cannot replace data that was
// merely unreadable. A MAC that verifies neither with the password (null:
// first no password, then "") nor an encrypted safe that cannot be opened
// raises ProviderException 15. A file whose MAC or key encryption asks for
// more key-derivation work than pkcs12_limits.h allows raises 29, after the
// line "Corvane Store: Store file \"<path>\" refused: <reason>" to `logger`.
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
// A replaced file keeps its owner, group and mode; a new one gets mode 0600
// and its folder's owner. False on failure (the old file is then untouched).
bool WriteFileAtomically(const std::string& path, const unsigned char* data, size_t length);

// Removes the temporary files earlier versions' writers left for `path`
// (exactly "<name>.tmp-" and six letters or digits, in the same folder; regular files
// of the effective user only, links never followed). Only for a caller that
// holds the store lock of `path`. Returns how many were removed.
size_t RemoveLeftoverTemporaries(const std::string& path);

}  // namespace pki::stores

#endif
