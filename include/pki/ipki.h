// libpki: the C++ interfaces that a host sees.
//
// IPKI is the object interface behind the flat PKI_ functions: the process-wide
// instance serves the exports, and PKI_newPKI creates private ones. Operations
// return the status codes of pki.h (1 = success).
#ifndef PKI_IPKI_H
#define PKI_IPKI_H

#include <cstdint>

#include "nvx/bytes.h"
#include "pki/pki.h"

class IdentityRef;
class IPKIDlgCancel;

// Host object through which providers ask for key passwords and token PINs.
// The operations are called in this order during a login that may block.
class IPKIPasswordCallback {
 public:
  // A login that may block in a token dialog starts; `cancel` can end it.
  virtual void LoginStarted(IPKIDlgCancel* cancel) = 0;
  // That login has ended.
  virtual void LoginEnded() = 0;
  // Fills `buffer` with a password: kind 1 is a key password, 2 a token PIN.
  // `size` holds the buffer size on entry and the text length on return.
  // Returns non-zero when the host answered.
  virtual uint32_t GetPassword(uint32_t kind, const char* name, char* buffer, uint32_t* size) = 0;

 protected:
  ~IPKIPasswordCallback() = default;
};

// The argument of IPKI::SignData.
struct PkiSignRequest {
  IdentityRef* identity;
  const unsigned char* data;
  uint32_t length;
  uint32_t hashId;   // hash algorithm id: 1 MD5, 2/3/4/13 SHA-1, 5/6 digest, 7/12 SHA-256, ...
  uint32_t padding;  // 912 selects RSASSA-PSS, anything else PKCS #1 v1.5
  IPKIPasswordCallback* passwordCallback;  // may be null
};

// The library's object interface, in slot order.
class IPKI {
 public:
  explicit IPKI(void* module) : module_(module) {}
  virtual ~IPKI() = default;                                                            // 0
  virtual uint32_t CreateSession(const PkiSessionParams* params) = 0;                   // 1
  virtual void DeleteSession() = 0;                                                     // 2
  virtual uint32_t Verify(const unsigned char* der, uint32_t length,
                          const PkiAsnBufferList* extra) = 0;                           // 3
  virtual uint32_t VerifySelfSigned(const unsigned char* der, uint32_t length) = 0;    // 4
  virtual uint32_t HostnameCheck(const char* host, const unsigned char* der,
                                 uint32_t length) = 0;                                  // 5
  virtual uint32_t PurposeCheck(uint32_t purpose, const unsigned char* der,
                                uint32_t length) = 0;                                   // 6
  virtual void CancelQueries() = 0;                                                     // 7
  virtual uint32_t GetUseSystemStore() = 0;                                             // 8
  virtual NVX::Bytes SignData(const PkiSignRequest* request) = 0;                       // 9
  virtual void SetLogCallback(PkiLogCallback callback, uint64_t context) = 0;           // 10
  virtual void SetSlotEventCallback(PkiSlotEventCallback callback, uint64_t context) = 0;  // 11
  virtual PkiStoreManager* InitializeStoreManager(const char* folder, const char* configText,
                                                  uint32_t unused) = 0;                 // 12
  virtual PkiStoreManager* InitializeUserStoreManager() = 0;                            // 13
  virtual void CleanupStoreManager() = 0;                                               // 14
  virtual PkiStoreManager* GetStoreManager() = 0;                                       // 15
  virtual uint32_t RefreshStoreManagerPkcs11(const char* configText) = 0;               // 16
  virtual uint32_t RefreshStoreManager(const char* configText) = 0;                     // 17
  virtual void* GetCVProvider() = 0;                                                    // 18
  virtual void* GetMSProvider() = 0;                                                    // 19
  virtual void* GetPkcs11Provider(uint32_t index) = 0;                                  // 20
  virtual uint32_t FindUserCertificate(const char* label, IUserCertificate** out) = 0;  // 21
  virtual void DeleteUserCertificate(IUserCertificate* cert) = 0;                       // 22
  virtual uint32_t GetUserCertificateList(uint32_t storeFlags, IUserCertificateList** out) = 0;  // 23
  virtual void DeleteUserCertificateList(IUserCertificateList* list) = 0;               // 24
  virtual uint32_t ViewUserCertificate(void* window, uint32_t storeKind, const unsigned char* hash,
                                       uint32_t hashLength) = 0;                        // 25
  virtual uint32_t ReadConfig(PkiConfig** config, const char* folder, uint32_t* line,
                              uint32_t* column) = 0;                                    // 26
  virtual uint32_t WriteConfig(const PkiConfig* config, const char* folder) = 0;        // 27
  virtual void FreeConfig(PkiConfig* config) = 0;                                       // 28
  virtual uint32_t AddCertsFromFile(const char* path, const char* password) = 0;        // 29
  virtual uint32_t AddIdentitiesFromFile(const char* path, const char* password, char* label,
                                         int32_t size) = 0;                             // 30
  virtual uint32_t ConvertCertInfoToCertIdentity(const PkiCertInfo* info, char* buffer,
                                                 int32_t size) = 0;                     // 31
  virtual uint32_t StoreMgr_SetStoreFiles(const char* personalPath, const char* trustPath) = 0;  // 32
  virtual uint32_t UseTrustStore(uint32_t flags) = 0;                                   // 33
  virtual uint32_t UsePersonalStore(uint32_t value) = 0;                                // 34
  virtual uint32_t UseCAStore(uint32_t value) = 0;                                      // 35
  virtual uint32_t AddToStoreDER(const unsigned char* der, uint32_t length, uint32_t flags) = 0;  // 36
  virtual uint32_t AddToStoreBase64(const char* const* texts, uint32_t count, uint32_t flags) = 0;  // 37
  virtual uint32_t AddToStoreFromFile(const char* path, uint32_t flags) = 0;            // 38
  virtual uint32_t GetFIPSGroupPolicy(uint32_t* out) = 0;                               // 39
  virtual uint32_t SetFIPSMode(uint32_t enable) = 0;                                    // 40
  virtual uint32_t LimitTLSClientAuthAlgs() = 0;                                        // 41
  virtual IIdentityStringParser* GetIdentityStringParser() = 0;                         // 42
  virtual void FreeIdentityStringParser(IIdentityStringParser* parser) = 0;             // 43
  virtual uint32_t ReadConfigString(PkiConfig** config, const char* text, uint32_t* line,
                                    uint32_t* column) = 0;                              // 44
  virtual uint32_t WriteConfigString(const PkiConfig* config, char** text) = 0;         // 45
  virtual void FreeBuffer(void* buffer) = 0;                                            // 46
  virtual uint32_t SetVerifyPurpose(uint32_t purpose) = 0;                              // 47
  // The outcome of this instance's last validation (see PKI_GetLastOutcome).
  virtual uint32_t GetLastOutcome(PkiOutcome** outcome) = 0;                            // 48
  virtual void FreeOutcome(PkiOutcome* outcome) = 0;                                    // 49

  void* GetModule() const { return module_; }

 protected:
  void* module_;
};

#endif
