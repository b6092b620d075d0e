// The exported PKI_ functions. Almost all of them forward to one operation of
// the process-wide instance, which exists whenever the library is loaded.
#include <cstdlib>
#include <memory>
#include <new>

#include "pki/api/cpki.h"
#include "pki/api/identity_string_parser.h"
#include "pki/files/read_cert_file.h"
#include "pki/pki.h"
#include "pki/validation/outcome.h"

using pki::ProcessInstance;

extern "C" {

// Returns a new instance owned by the caller, or null when the allocation fails (the nothrow form
// of new); the host gives it back with PKI_deletePKI, and it is separate from the process-wide
// instance that the other exports use.
PKI_API IPKI* PKI_newPKI(void* module) {
  return std::unique_ptr<pki::CPKI>(new (std::nothrow) pki::CPKI(module)).release();
}

// Deletes through the IPKI pointer, so CPKI's destructor runs because it overrides IPKI's; a null
// instance is a no-op.
PKI_API void PKI_deletePKI(IPKI* instance) { delete instance; }

// The caller owns the parser and returns it with PKI_FreeIdentityStringParser; null when memory
// cannot be had. It needs no instance or session.
PKI_API IIdentityStringParser* PKI_GetIdentityStringParser(void) {
  return std::unique_ptr<pki::CIdentityStringParser>(new (std::nothrow) pki::CIdentityStringParser()).release();
}

PKI_API void PKI_FreeIdentityStringParser(IIdentityStringParser* parser) {
  // The cast holds only for parsers made by PKI_GetIdentityStringParser; the unique_ptr destroys
  // the parser when the function returns, and a null parser destroys nothing.
  std::unique_ptr<pki::CIdentityStringParser> owned(static_cast<pki::CIdentityStringParser*>(parser));
}

// Like most forwarders below, this dereferences the process-wide instance without a check, so it
// may only be called between the library's load and unload.
PKI_API uint32_t PKI_CreateSession(const PkiSessionParams* params) {
  return ProcessInstance()->CreateSession(params);
}
PKI_API void PKI_DeleteSession(void) { ProcessInstance()->DeleteSession(); }
// The outcome handed out here is released with PKI_FreeOutcome, which frees it directly and does
// not go through the instance.
PKI_API uint32_t PKI_GetLastOutcome(PkiOutcome** outcome) { return ProcessInstance()->GetLastOutcome(outcome); }
PKI_API void PKI_FreeOutcome(PkiOutcome* outcome) { pki::FreeExportedOutcome(outcome); }
PKI_API uint32_t PKI_Verify(const unsigned char* der, uint32_t length, const PkiAsnBufferList* extra) {
  return ProcessInstance()->Verify(der, length, extra);
}
PKI_API uint32_t PKI_VerifySelfSigned(const unsigned char* der, uint32_t length) {
  return ProcessInstance()->VerifySelfSigned(der, length);
}
PKI_API uint32_t PKI_HostnameCheck(const char* host, const unsigned char* der, uint32_t length) {
  return ProcessInstance()->HostnameCheck(host, der, length);
}
PKI_API uint32_t PKI_PurposeCheck(uint32_t purpose, const unsigned char* der, uint32_t length) {
  return ProcessInstance()->PurposeCheck(purpose, der, length);
}
PKI_API uint32_t PKI_SetVerifyPurpose(uint32_t purpose) { return ProcessInstance()->SetVerifyPurpose(purpose); }
PKI_API uint32_t PKI_GetUseSystemStore(void) { return ProcessInstance()->GetUseSystemStore(); }
PKI_API void PKI_SetLogCallback(PkiLogCallback callback, uint64_t context) {
  ProcessInstance()->SetLogCallback(callback, context);
}
PKI_API void PKI_SetSlotEventCallback(PkiSlotEventCallback callback, uint64_t context) {
  ProcessInstance()->SetSlotEventCallback(callback, context);
}
PKI_API PkiStoreManager* PKI_InitializeStoreManager(const char* folder, const char* configText) {
  // The third argument of the instance's operation is unused, so the export passes 0 and keeps a
  // two-argument signature.
  return ProcessInstance()->InitializeStoreManager(folder, configText, 0);
}
PKI_API void PKI_CleanupStoreManager(void) { ProcessInstance()->CleanupStoreManager(); }
PKI_API PkiStoreManager* PKI_GetStoreManager(void) { return ProcessInstance()->GetStoreManager(); }
PKI_API uint32_t PKI_RefreshStoreManagerPkcs11(const char* configText) {
  return ProcessInstance()->RefreshStoreManagerPkcs11(configText);
}
PKI_API uint32_t PKI_RefreshStoreManager(const char* configText) {
  return ProcessInstance()->RefreshStoreManager(configText);
}
PKI_API uint32_t PKI_FindUserCertificate(const char* label, IUserCertificate** out) {
  return ProcessInstance()->FindUserCertificate(label, out);
}
PKI_API void PKI_DeleteUserCertificate(IUserCertificate* cert) { ProcessInstance()->DeleteUserCertificate(cert); }
PKI_API uint32_t PKI_GetUserCertificateList(uint32_t storeFlags, IUserCertificateList** out) {
  return ProcessInstance()->GetUserCertificateList(storeFlags, out);
}
PKI_API void PKI_DeleteUserCertificateList(IUserCertificateList* list) {
  ProcessInstance()->DeleteUserCertificateList(list);
}
PKI_API uint32_t PKI_ViewUserCertificate(void* window, uint32_t storeKind, const unsigned char* hash,
                                         uint32_t hashLength) {
  return ProcessInstance()->ViewUserCertificate(window, storeKind, hash, hashLength);
}
PKI_API uint32_t PKI_ConvertCertInfoToCertIdentity(const PkiCertInfo* info, char* buffer, int32_t size) {
  return ProcessInstance()->ConvertCertInfoToCertIdentity(info, buffer, size);
}
PKI_API uint32_t PKI_StoreMgr_SetStoreFiles(const char* personalPath, const char* trustPath) {
  // The one forwarder that may run before load or after unload.
  pki::CPKI* instance = ProcessInstance();
  // Before load, after unload, or when construction at load failed, the pointer is null and the
  // host gets 25 instead of a crash.
  if (instance == nullptr) return 25;
  return instance->StoreMgr_SetStoreFiles(personalPath, trustPath);
}
PKI_API uint32_t PKI_UseTrustStore(uint32_t flags) { return ProcessInstance()->UseTrustStore(flags); }
PKI_API uint32_t PKI_UsePersonalStore(uint32_t value) { return ProcessInstance()->UsePersonalStore(value); }
PKI_API uint32_t PKI_UseCAStore(uint32_t value) { return ProcessInstance()->UseCAStore(value); }
PKI_API uint32_t PKI_AddToStoreDER(const unsigned char* der, uint32_t length, uint32_t flags) {
  return ProcessInstance()->AddToStoreDER(der, length, flags);
}
PKI_API uint32_t PKI_AddToStoreBase64(const char* const* texts, uint32_t count, uint32_t flags) {
  return ProcessInstance()->AddToStoreBase64(texts, count, flags);
}
PKI_API uint32_t PKI_AddToStoreFromFile(const char* path, uint32_t flags) {
  return ProcessInstance()->AddToStoreFromFile(path, flags);
}
PKI_API uint32_t PKI_GetFIPSGroupPolicy(void) {
  // The status is dropped: the local answers 0 when anything fails.
  uint32_t policy = 0;
  // The instance writes the policy through the pointer; on failure policy keeps its initial 0, so
  // a caller cannot tell "off" from "could not be read".
  ProcessInstance()->GetFIPSGroupPolicy(&policy);
  return policy;
}
PKI_API uint32_t PKI_SetFIPSMode(uint32_t enable) { return ProcessInstance()->SetFIPSMode(enable); }
PKI_API uint32_t PKI_LimitTLSClientAuthAlgs(void) { return ProcessInstance()->LimitTLSClientAuthAlgs(); }

PKI_API uint32_t PKI_ReadCertFile(uint32_t fileType, const char* path, PkiPasswordCallback callback,
                                  void* callerValue, PkiAsnBufferList** privateKeys,
                                  PkiAsnBufferList** identityCerts, PkiAsnBufferList** certs) {
  // Needs no session: the process-wide instance only hears why a file is
  // refused.
  return pki::files::ReadCertFile(fileType, path, callback, callerValue, privateKeys, identityCerts, certs,
                                  {ProcessInstance(), "PKI_ReadCertFile: "});
}

// Frees a whole singly linked list from head to tail; a null head frees nothing.
PKI_API void PKI_AsnBufferList_Clear(PkiAsnBufferList* head) {
  while (head != nullptr) {
    // The next pointer is read before the node is freed, because the node's memory cannot be read
    // after std::free.
    PkiAsnBufferList* next = head->next;
    // Both the payload and the node go to std::free, so each list handed to this function must
    // have been allocated with the malloc family; for example, a list of two nodes takes four
    // frees, data then node for each.
    std::free(head->data);
    std::free(head);
    head = next;
  }
}

}  // extern "C"
