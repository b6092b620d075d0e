// libpki: the certificate-store providers as a host sees them.
//
// Every store the library reads (its own PKCS#12 files, the alternate trust
// store, the system store, PKCS#11 tokens) is a provider that hands out
// trust anchors, intermediates, CRLs and identities one at a time through
// small reference objects.
//
// Enumeration: call a next/find operation with null, then again with the
// reference it returned last, until null comes back. The caller owns every
// reference and may destroy the previous one as soon as it holds the next:
// a reference stays valid after the provider has moved on. References do not
// keep their provider alive; drop them before destroying the provider.
//
// "Not found" is never an exception: it is a null reference. Real failures
// are thrown as ProviderException (a status code of pki.h) or, when a store
// file cannot be locked, as a std::runtime_error.
#ifndef PKI_PROVIDERS_H
#define PKI_PROVIDERS_H

#include <cstdint>
#include <stdexcept>

#include "nvx/bytes.h"
#include "nvx/cert.h"
#include "nvx/crl.h"
#include "pki/ipki.h"

// Provider type codes (X509Provider::getType and the references'
// getProviderType).
enum PkiProviderType : uint32_t {
  PKI_PROVIDER_SYSTEM = 0,     // "Microsoft Certificate Store"
  PKI_PROVIDER_OWN = 1,        // "Corvane Certificate Store"
  PKI_PROVIDER_PKCS11 = 2,     // "PKCS #11 (Smart Card)"
  PKI_PROVIDER_ALTERNATE = 3,  // "Other Certificate Store"
};

// Display name of a provider type code; "" for an unknown code.
inline const char* PkiProviderTypeName(uint32_t type) {
  switch (type) {
    case PKI_PROVIDER_SYSTEM: return "Microsoft Certificate Store";
    case PKI_PROVIDER_OWN: return "Corvane Certificate Store";
    case PKI_PROVIDER_PKCS11: return "PKCS #11 (Smart Card)";
    case PKI_PROVIDER_ALTERNATE: return "Other Certificate Store";
    default: return "";
  }
}

// A provider failure with a status code of pki.h (11 signing failed, 13
// public key unreadable, 15 store unreadable, 16 store not writable, 18 key
// not wrapped, 19 bad certificate, 20 no password callback, 21 unknown hash
// id, 22 no private key, 34 read-only provider or invalid argument).
// what() is always "".
class ProviderException : public std::logic_error {
 public:
  explicit ProviderException(uint32_t code) : std::logic_error(""), code_(code) {}
  uint32_t code() const noexcept { return code_; }

 private:
  uint32_t code_;
};

// Lets a host end a login that blocks in a token dialog (handed to
// IPKIPasswordCallback::LoginStarted).
class IPKIDlgCancel {
 public:
  virtual void CancelDialog() = 0;

 protected:
  ~IPKIDlgCancel() = default;
};

// Reference to one certificate of a provider.
class CertRef {
 public:
  virtual ~CertRef() = default;                       // 0
  virtual NVX::Cert getCert() const = 0;              // 1
  virtual uint32_t getProviderType() const = 0;       // 2
};

// Reference to one CRL of a provider.
class CrlRef {
 public:
  virtual ~CrlRef() = default;                        // 0
  virtual NVX::Crl getCrl() const = 0;                // 1
};

// Reference to one certificate that comes with a usable private key.
class IdentityRef {
 public:
  virtual ~IdentityRef() = default;                   // 0
  virtual NVX::Cert getCert() const = 0;              // 1
  // Signs `data` with the identity's key. hashId: 1 MD5; 2, 3, 4, 13 SHA-1
  // (4: a DSA signature as the bare 20-byte r and s); 5 and 6 the data is a
  // digest already (5 refused for DSA keys, 6 for RSA keys); 7, 12 SHA-256;
  // 8 SHA-384; 9 SHA-512; 11 SHA-224. padding 912 selects RSASSA-PSS with
  // the salt as long as the digest, anything else PKCS #1 v1.5. The callback
  // (may be null) is asked for a key password or PIN. Empty bytes without an
  // exception: the key could not be obtained.
  virtual NVX::Bytes signData(const unsigned char* data, uint32_t length, uint32_t hashId,
                              uint32_t padding, IPKIPasswordCallback* callback) = 0;  // 2
  virtual uint32_t getProviderType() const = 0;       // 3
};

// An identity held by a PKCS#11 token.
class PKCS11IdentityRef : public IdentityRef {
 public:
  virtual uint32_t getSlotId() const = 0;             // 4
  virtual NVX::Bytes decryptData(const unsigned char* data, uint32_t length, uint32_t algorithmId,
                                 IPKIPasswordCallback* callback) = 0;  // 5
};

// The read interface of every provider. `prev` is the reference the same
// operation returned last time, or null to start; null ends the sequence.
class X509Provider {
 public:
  virtual ~X509Provider() = default;                                       // 0
  virtual uint32_t getType() const = 0;                                    // 1
  virtual const char* getName() const = 0;                                 // 2
  // No behaviour in this library: every provider answers null.
  virtual void* reservedLookup() { return nullptr; }                       // 3
  // Next trust anchor / intermediate whose subject equals `subject`.
  virtual CertRef* findTrustAnchor(const char* subject, CertRef* prev) = 0;   // 4
  virtual CertRef* findIntermediate(const char* subject, CertRef* prev) = 0;  // 5
  // Next CRL whose issuer equals `issuer`.
  virtual CrlRef* findCrl(const char* issuer, CrlRef* prev) = 0;           // 6
  virtual IdentityRef* nextIdentity(IdentityRef* prev) = 0;                // 7
  virtual CertRef* nextTrustAnchor(CertRef* prev) = 0;                     // 8
  virtual CertRef* nextIntermediate(CertRef* prev) = 0;                    // 9
  virtual CrlRef* nextCrl(CrlRef* prev) = 0;                               // 10
  // The chains of a certificate as the platform builds them. On success
  // *chain receives an array (new[]) of that many certificates (new), element
  // 0 the certificate asked about; the caller owns all of it. 0 = none.
  virtual uint32_t getSystemCertChains(const unsigned char* der, uint32_t length,
                                       NVX::Cert*** chain) = 0;             // 11
  virtual uint32_t getCertChains(IdentityRef* identity, NVX::Cert*** chain) = 0;  // 12
};

// A provider whose store can be changed. The selector (0, 1 or 2) chooses
// one of the store's three further certificate-list files.
class MutableX509Provider : public X509Provider {
 public:
  // Adds a certificate with its private key (DER, any key type). A non-empty
  // password shrouds the key with it; an empty one stores it with the empty
  // password. Adding the same certificate again changes nothing.
  virtual void addIdentity(const unsigned char* key, uint32_t keyLength, const unsigned char* cert,
                           uint32_t certLength, const char* password) = 0;      // 13
  virtual void addCert(uint32_t selector, const unsigned char* der, uint32_t length) = 0;  // 14
  // memoryOnly: keep the certificate in memory only, as an extra trust anchor.
  virtual void addTrustAnchor(const unsigned char* der, uint32_t length, bool memoryOnly) = 0;  // 15
  virtual void reservedMutation1() {}                                          // 16
  virtual void reservedMutation2() {}                                          // 17
  virtual void removeIdentity(IdentityRef* identity) = 0;                      // 18
  virtual void removeCert(uint32_t selector, CertRef* cert) = 0;               // 19
  virtual void removeTrustAnchor(CertRef* cert) = 0;                           // 20
  virtual void reservedMutation3() {}                                          // 21
  virtual void reservedMutation4() {}                                          // 22
  virtual void removeAllTrustAnchors() = 0;                                    // 23
  // 1 on success (also when the identity is not in the store), 32 when the
  // old password does not open the key.
  virtual uint32_t changeIdentityPassword(IdentityRef* identity, const char* oldPassword,
                                          const char* newPassword) = 0;        // 24
  virtual CertRef* nextCert(uint32_t selector, CertRef* prev) = 0;             // 25
  // 1 when the selector-1 file exists, else 2 when the selector-2 file
  // exists, else 0.
  virtual uint32_t getStoreFilesPresent() = 0;                                 // 26
  virtual uint32_t getStoreFlags() const = 0;                                  // 27
};

// The PKCS#11 token provider's own operations.
class PKCS11X509Provider : public X509Provider {
 public:
  virtual void onSlotEvent(uint32_t slotId) = 0;                                  // 13
  virtual bool matchesReaderSlot(const char* readerName, uint32_t slotId) const = 0;  // 14
  virtual bool isReaderLoaded() const = 0;                                        // 15
  virtual bool isTokenPresent() const = 0;                                        // 16
  virtual uint32_t getSlotId() const = 0;                                         // 17
  // Fills `info` (a CK_INFO block) from C_GetInfo; 0, or 6 when no reader is
  // attached or the module is not loaded.
  virtual uint32_t getReaderInfo(void* info) = 0;                                 // 18
};

#endif
