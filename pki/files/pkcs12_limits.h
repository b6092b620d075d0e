// The bound on the key-derivation work a PKCS#12 file may ask for.
//
// Every key of a PKCS#12 file, the MAC key as well as each encryption key, is
// derived from the password with a work factor that the file itself names:
//
//   MacData ::= SEQUENCE { mac DigestInfo, macSalt OCTET STRING,
//                          iterations INTEGER DEFAULT 1 }
//   PBEParameter ::= SEQUENCE { salt OCTET STRING, iterationCount INTEGER }
//                                      -- PKCS#5 v1.5 and PKCS#12 PBE
//   PBES2-params ::= SEQUENCE { keyDerivationFunc AlgorithmIdentifier,
//                               encryptionScheme AlgorithmIdentifier }
//   PBKDF2-params ::= SEQUENCE { salt ANY, iterationCount INTEGER, ... }
//   scrypt-params ::= SEQUENCE { salt OCTET STRING, costParameter INTEGER,
//                                blockSize INTEGER,
//                                parallelizationParameter INTEGER, ... }
//
// A file that names 2^31-1 iterations keeps a reader busy for minutes, and
// the readers try several passwords. They therefore read these numbers
// first, before any MAC is verified or anything decrypted, and refuse a file
// whose work exceeds kMaxPkcs12Iterations (for scrypt: N * r * p).
#ifndef PKI_FILES_PKCS12_LIMITS_H
#define PKI_FILES_PKCS12_LIMITS_H

#include <cstdint>
#include <optional>
#include <string>

#include "pki/crypto/facade.h"

namespace pki::files {

inline constexpr uint64_t kMaxPkcs12Iterations = 10'000'000;

// Looks at the MAC and at the encryption of every encrypted safe of `p12`
// (all readable without a password). nullopt when all are within the bound;
// else what exceeds it, as "MAC iteration count 2147483647 exceeds the limit
// of 10000000". A count that is negative or does not fit 64 bits exceeds
// the bound too.
std::optional<std::string> FindExcessiveWork(const PKCS12* p12);

// The same for the encryption of one shrouded key (a pkcs8ShroudedKeyBag's
// EncryptedPrivateKeyInfo).
std::optional<std::string> FindExcessiveWork(const X509_SIG* shroudedKey);

}  // namespace pki::files

#endif
