/* libpki: the flat C interface.
 *
 * Every function returns an unsigned 32-bit status in which 1 means success
 * (see the PKI_STATUS_ constants), unless its comment says otherwise. Texts are
 * UTF-8. Memory the library hands out is released through the library
 * (PKI_FreeConfig, PKI_FreeConfigString, PKI_AsnBufferList_Clear,
 * PKI_DeleteUserCertificate, PKI_DeleteUserCertificateList, PKI_FreeOutcome).
 *
 * This header compiles as C11 and as C++. */
#ifndef PKI_PKI_H
#define PKI_PKI_H

#include <stdint.h>

#include "pki/export.h"

#ifdef __cplusplus
class IPKI;
class PkiStoreManager;
class IUserCertificate;
class IUserCertificateList;
class IIdentityStringParser;
class ICryptoApi;
extern "C" {
#else
typedef struct IPKI IPKI;
typedef struct PkiStoreManager PkiStoreManager;
typedef struct IUserCertificate IUserCertificate;
typedef struct IUserCertificateList IUserCertificateList;
typedef struct IIdentityStringParser IIdentityStringParser;
typedef struct ICryptoApi ICryptoApi;
#endif

/* Status codes shared by every PKI_ function, IPKI operation and provider. */
enum {
  PKI_STATUS_NO = 0,                   /* no, or nothing done */
  PKI_STATUS_OK = 1,                   /* success, or yes */
  PKI_STATUS_NOT_VALID = 5,            /* certificate or path did not validate */
  PKI_STATUS_CONFIG_NOT_WRITABLE = 7,  /* configuration file cannot be written */
  PKI_STATUS_CONFIG_SYNTAX = 8,        /* configuration text has a syntax error */
  PKI_STATUS_STORE_UNAVAILABLE = 10,   /* store manager or own store not available */
  PKI_STATUS_SIGN_FAILED = 11,         /* signing failed or refused */
  PKI_STATUS_SYSTEM_SIGN_FAILED = 12,  /* system-store signing failed */
  PKI_STATUS_PUBKEY_UNREADABLE = 13,   /* public key unreadable */
  PKI_STATUS_STORE_UNREADABLE = 15,    /* store file unreadable */
  PKI_STATUS_STORE_NOT_WRITABLE = 16,  /* store file not writable */
  PKI_STATUS_KEY_NOT_WRAPPED = 18,     /* private key could not be wrapped */
  PKI_STATUS_BAD_CERTIFICATE = 19,     /* certificate cannot be decoded */
  PKI_STATUS_NO_PASSWORD_CALLBACK = 20,
  PKI_STATUS_UNKNOWN_HASH = 21,
  PKI_STATUS_NO_PRIVATE_KEY = 22,
  PKI_STATUS_NO_STORE_MANAGER = 25,    /* no store manager, or no instance */
  PKI_STATUS_UNKNOWN_FILE_TYPE = 26,
  PKI_STATUS_NO_OUTPUT_LIST = 27,
  PKI_STATUS_FILE_NOT_OPENED = 28,
  PKI_STATUS_PARSE_FAILED = 29,
  PKI_STATUS_WRONG_PASSWORD = 30,      /* no password opens the PKCS#12 data */
  PKI_STATUS_CERT_NOT_ACCEPTABLE = 31,
  PKI_STATUS_WRONG_OLD_PASSWORD = 32,
  PKI_STATUS_OLD_VERSION = 33,         /* v1/v2 certificate refused in a strict session */
  PKI_STATUS_INVALID_ARGUMENT = 34,    /* invalid argument or read-only store */
  PKI_STATUS_NO_MATCH = 35,
  PKI_STATUS_OUT_OF_MEMORY = 37
};

/* Host callbacks. The line passed to the log callback is valid only during
 * the call; the callback may run on any of the library's threads. */
typedef void (*PkiLogCallback)(const char* line, uint64_t context);
typedef void (*PkiSlotEventCallback)(uint32_t slotId, uint32_t event, uint64_t context);
/* Fills a 128-byte buffer with a password. */
typedef void (*PkiPasswordCallback)(char* buffer, uint32_t size);

/* A singly linked list of DER buffers. Lists the library builds are released
 * with PKI_AsnBufferList_Clear; a list the host builds stays the host's. */
typedef struct PkiAsnBufferList {
  unsigned char* data;
  uint32_t length;
  struct PkiAsnBufferList* next;
} PkiAsnBufferList;

/* The session block of PKI_CreateSession. */
typedef struct PkiSessionParams {
  uint32_t isTls, useCrls, useOcsp;
  const char* settingsFolder;
  uint32_t strict;
  const char* configText;
  const char* personalStorePath;
  const char* trustStorePath;
} PkiSessionParams;

typedef struct PkiPkcs11Entry {
  char* modulePath;
  char* entryText;
  uint32_t enabled;
  uint32_t slotId;
} PkiPkcs11Entry;

typedef struct PkiOcspResponderEntry {
  char* url;
  uint32_t enabled;
} PkiOcspResponderEntry;

/* The parsed configuration record, one field per configuration key. */
typedef struct PkiConfig {
  char** ldapUrls;
  uint32_t ldapUrlCount, ldapTimeout, sshUseSystemTrusts, sslUseSystemTrusts;
  PkiPkcs11Entry* pkcs11Providers;
  uint32_t pkcs11ProviderCount, pkcs11ConnectOnInsert, pkcs11DisconnectOnRemove, pkcs11DisconnectDelay;
  PkiOcspResponderEntry* ocspResponders;
  uint32_t ocspResponderCount, ocspNonce;
  int32_t ocspErrSec, ocspMaxAge;
  uint32_t allowMd5, allowMd2, includeExpiredCerts, limitTlsClientAuthAlgs, validateTrustAnchors, disableCache;
} PkiConfig;

/* The issuer name as DER and the serial number as big-endian bytes. */
typedef struct PkiCertInfo {
  const unsigned char* issuer;
  uint32_t issuerLength;
  const unsigned char* serial;
  uint32_t serialLength;
} PkiCertInfo;

/* Same fields, same order as the Windows SYSTEMTIME. */
typedef struct PkiSystemTime {
  uint16_t wYear, wMonth, wDayOfWeek, wDay, wHour, wMinute, wSecond, wMilliseconds;
} PkiSystemTime;

/* The outcome of the last validation (PKI_Verify) of an instance: the path
 * the library validated, from the certificate checked up to its trust
 * anchor, what it decided and why. */

/* Where a certificate of the path came from. */
enum {
  PKI_SOURCE_UNKNOWN = 0,
  PKI_SOURCE_GIVEN = 1,           /* the certificate checked, or the host's extra certificates */
  PKI_SOURCE_OWN_STORE = 2,       /* the own store (trust or intermediate certificates) */
  PKI_SOURCE_ALTERNATE_STORE = 3, /* the alternate (per-run) store */
  PKI_SOURCE_SYSTEM_STORE = 4,    /* the system store */
  PKI_SOURCE_TOKEN = 5,           /* a PKCS#11 token */
  PKI_SOURCE_CACHE = 6,           /* the certificate cache (an earlier download) */
  PKI_SOURCE_DOWNLOAD = 7         /* downloaded during this validation */
};
/* How a certificate of the path fared. */
enum {
  PKI_CERT_UNVERIFIED = 0, /* not reached, or the path failed below it */
  PKI_CERT_VERIFIED = 1,   /* its signature, dates and extensions passed */
  PKI_CERT_TRUSTED = 2,    /* the trust anchor, valid today */
  PKI_CERT_FAILED = 3      /* the error is at its depth */
};
/* How the revocation of a certificate was checked ... */
enum {
  PKI_REVOCATION_NONE = 0,
  PKI_REVOCATION_CRL = 1,
  PKI_REVOCATION_DELTA_CRL = 2,
  PKI_REVOCATION_OCSP = 3
};
/* ... and what that found. */
enum {
  PKI_REVOCATION_NOT_CHECKED = 0,
  PKI_REVOCATION_GOOD = 1,
  PKI_REVOCATION_REVOKED = 2,
  PKI_REVOCATION_NO_RESPONDER = 3, /* no OCSP responder named for it */
  PKI_REVOCATION_UNREACHABLE = 4,  /* no OCSP responder named answered */
  PKI_REVOCATION_UNSETTLED = 5     /* answers came, none settled it */
};

typedef struct PkiOutcomeCert {
  const unsigned char* der; /* the certificate as validated */
  uint32_t length;
  uint32_t source;           /* PKI_SOURCE_ */
  uint32_t status;           /* PKI_CERT_ */
  uint32_t revocationSource; /* PKI_REVOCATION_NONE, _CRL, _DELTA_CRL, _OCSP */
  uint32_t revocationState;  /* PKI_REVOCATION_NOT_CHECKED ... _UNSETTLED */
  int32_t revocationReason;  /* CRLReason code of a revocation; -1 when not given */
  int64_t revocationTime;    /* revocation date, seconds since 1970 UTC; 0 when not given */
} PkiOutcomeCert;

typedef struct PkiOutcome {
  uint32_t size;              /* sizeof(PkiOutcome) of the library that filled it */
  uint32_t status;            /* what PKI_Verify returned; 0 when nothing was validated yet */
  uint32_t certCount;
  const PkiOutcomeCert* certs; /* certs[0] is the certificate checked */
  int32_t anchor;             /* index of the trust anchor in certs; -1 when the path reached none */
  uint32_t anchorStore;       /* PKI_SOURCE_ of that anchor */
  int32_t error;              /* OpenSSL's X509_V_ERR_ code of the failure; 0 when valid */
  int32_t errorDepth;         /* index in certs of the certificate it concerns; -1 when none */
  const char* errorText;      /* OpenSSL's text for the error; "" when valid */
  const char* reason;         /* why the path failed, naming the certificate (and the date
                                 of an expiry or a revocation); "" when valid */
  void* internal;             /* the library's own */
} PkiOutcome;

PKI_API IPKI* PKI_newPKI(void* module);
PKI_API void PKI_deletePKI(IPKI* pki);
PKI_API uint32_t PKI_CreateSession(const PkiSessionParams* params);
PKI_API void PKI_DeleteSession(void);
PKI_API uint32_t PKI_Verify(const unsigned char* der, uint32_t length, const PkiAsnBufferList* extra);
PKI_API uint32_t PKI_VerifySelfSigned(const unsigned char* der, uint32_t length);
PKI_API uint32_t PKI_HostnameCheck(const char* host, const unsigned char* der, uint32_t length);
PKI_API uint32_t PKI_PurposeCheck(uint32_t purpose, const unsigned char* der, uint32_t length);
/* The use PKI_Verify checks the whole path for, with the purpose ids of
 * PKI_PurposeCheck: 1 or 3 TLS server (the default), 2 TLS client. It holds
 * for every later PKI_Verify of the instance, across sessions. Returns 1; 34
 * for any other id (the purpose is left as it was). */
PKI_API uint32_t PKI_SetVerifyPurpose(uint32_t purpose);
PKI_API uint32_t PKI_GetUseSystemStore(void);
PKI_API void PKI_SetLogCallback(PkiLogCallback callback, uint64_t context);
PKI_API void PKI_SetSlotEventCallback(PkiSlotEventCallback callback, uint64_t context);
PKI_API PkiStoreManager* PKI_InitializeStoreManager(const char* folder, const char* configText);
PKI_API void PKI_CleanupStoreManager(void);
PKI_API PkiStoreManager* PKI_GetStoreManager(void);
PKI_API uint32_t PKI_RefreshStoreManagerPkcs11(const char* configText);
PKI_API uint32_t PKI_RefreshStoreManager(const char* configText);
PKI_API uint32_t PKI_FindUserCertificate(const char* label, IUserCertificate** out);
PKI_API void PKI_DeleteUserCertificate(IUserCertificate* cert);
PKI_API uint32_t PKI_GetUserCertificateList(uint32_t storeFlags, IUserCertificateList** out);
PKI_API void PKI_DeleteUserCertificateList(IUserCertificateList* list);
PKI_API uint32_t PKI_ViewUserCertificate(void* window, uint32_t storeKind, const unsigned char* hash, uint32_t hashLength);
PKI_API uint32_t PKI_ConvertCertInfoToCertIdentity(const PkiCertInfo* info, char* buffer, int32_t size);
PKI_API uint32_t PKI_StoreMgr_SetStoreFiles(const char* personalPath, const char* trustPath);
PKI_API uint32_t PKI_UseTrustStore(uint32_t flags);
PKI_API uint32_t PKI_UsePersonalStore(uint32_t value);
PKI_API uint32_t PKI_UseCAStore(uint32_t value);
PKI_API uint32_t PKI_AddToStoreDER(const unsigned char* der, uint32_t length, uint32_t flags);
PKI_API uint32_t PKI_AddToStoreBase64(const char* const* texts, uint32_t count, uint32_t flags);
PKI_API uint32_t PKI_AddToStoreFromFile(const char* path, uint32_t flags);
PKI_API uint32_t PKI_GetFIPSGroupPolicy(void);
PKI_API uint32_t PKI_SetFIPSMode(uint32_t enable);
PKI_API uint32_t PKI_LimitTLSClientAuthAlgs(void);
/* Configuration (pki_config in a settings folder, or the same text in memory).
 * The readers return 1, or 8 when a line has a syntax error: *line is then the
 * 1-based number of the first bad line and *column its error position + 1
 * (both 0 otherwise). The record is returned in both cases (good lines'
 * values, defaults elsewhere) and is released with PKI_FreeConfig. A null or
 * empty folder names the user's configuration folder. PKI_WriteConfig keeps
 * the file's comments, unknown keys and layout, replaces the file atomically
 * and returns 1, or 7 when the folder or the file cannot be written (the old
 * file is then unchanged). PKI_WriteConfigString returns 1 and a text that
 * PKI_FreeConfigString releases. Both writers return 34 for a record whose
 * texts hold CR, LF or "#", which the format cannot store. */
PKI_API uint32_t PKI_ReadConfig(PkiConfig** config, const char* folder, uint32_t* line, uint32_t* column);
PKI_API uint32_t PKI_ReadConfigString(PkiConfig** config, const char* text, uint32_t* line, uint32_t* column);
PKI_API uint32_t PKI_WriteConfig(const PkiConfig* config, const char* folder);
PKI_API uint32_t PKI_WriteConfigString(const PkiConfig* config, char** text);
PKI_API void PKI_FreeConfig(PkiConfig* config);
PKI_API void PKI_FreeConfigString(char* text);
/* Settings of pki_config that are not fields of PkiConfig (the record keeps
 * its size for hosts built against older headers): StrictCertificateChecks.
 * PKI_ReadConfigSetting gives the key's value as the writer formats it (its
 * default when the file does not set it) in a text that PKI_FreeConfigString
 * releases. PKI_WriteConfigSetting sets one such key the way PKI_WriteConfig
 * writes the record (the default value removes the key's line). Both return
 * 1; 34 for a null argument, another key or (writing) a value that is no
 * number; 7 when the file cannot be read or written; 37 when memory runs out. */
PKI_API uint32_t PKI_ReadConfigSetting(const char* folder, const char* key, char** value);
PKI_API uint32_t PKI_WriteConfigSetting(const char* folder, const char* key, const char* value);
/* The temporary folder ($TMPDIR, else /tmp) with a trailing "/", extended by
 * "Security/" when the buffer has room for it and that folder is the user's
 * own. Never writes past `size` bytes; a buffer too small for the temporary
 * folder gives 0 and an empty text. Returns the length of the text. */
PKI_API int32_t PKI_GetTempDir(char* buffer, uint32_t size);
/* 1 when the effective user may write to the file or folder, else 0. */
PKI_API uint32_t PKI_IsWriteable(const char* path);
/* File types of PKI_ReadCertFile. */
enum {
  PKI_CERT_FILE_PKCS12 = 1, /* private keys, their certificates, other certificates */
  PKI_CERT_FILE_PKCS7 = 2,  /* the CA certificates of a PKCS#7 bundle (DER) */
  PKI_CERT_FILE_X509 = 3    /* one X.509 v3 certificate, DER or PEM */
};
/* Reads a certificate file into DER buffer lists (appended at the end, in
 * file order) that the caller releases with PKI_AsnBufferList_Clear whatever
 * the status. PKCS#12 files are opened with no password or "" where they
 * allow it; otherwise `callback` is asked once for the password. Keys and
 * their certificates come only when both lists are given, in equal order.
 * Status: 1 success, 26 unknown file type, 27 no output list, 28 file cannot
 * be opened, 29 content does not parse (also a PKCS#12 file whose MAC or key
 * encryption asks for more than 10000000 iterations; the process-wide log
 * callback hears why), 30 no password opens the PKCS#12 data,
 * 31 a certificate is not version 3 (or, PKCS#7, not a CA: the others are
 * still returned), 37 out of memory. */
PKI_API uint32_t PKI_ReadCertFile(uint32_t fileType, const char* path, PkiPasswordCallback callback, void* callerValue,
                                  PkiAsnBufferList** privateKeys, PkiAsnBufferList** identityCerts,
                                  PkiAsnBufferList** certs);
PKI_API void PKI_AsnBufferList_Clear(PkiAsnBufferList* head);
PKI_API IIdentityStringParser* PKI_GetIdentityStringParser(void);
PKI_API void PKI_FreeIdentityStringParser(IIdentityStringParser* parser);
PKI_API ICryptoApi* GetCryptoApi(void);
/* A copy of the outcome of the process-wide instance's last validation in
 * *outcome (IPKI::GetLastOutcome for another instance), released with
 * PKI_FreeOutcome. Each instance keeps the outcome of its own last
 * validation; a validation in progress reads as status 0. Returns 1; 34 for
 * a null argument; 37 when memory runs out. */
PKI_API uint32_t PKI_GetLastOutcome(PkiOutcome** outcome);
PKI_API void PKI_FreeOutcome(PkiOutcome* outcome);

#ifdef __cplusplus
}
#endif

#endif
