// Exports whose behaviour comes with later work. Each answers its "nothing
// done" value (0 or null) until its real body replaces it here; the README
// lists them.
#include "pki/pki.h"

extern "C" {

PKI_API int32_t PKI_GetTempDir(char*, uint32_t) { return 0; }
PKI_API uint32_t PKI_IsWriteable(const char*) { return 0; }
PKI_API uint32_t PKI_ReadCertFile(uint32_t, const char*, PkiPasswordCallback, void*, PkiAsnBufferList**,
                                  PkiAsnBufferList**, PkiAsnBufferList**) {
  return 0;
}
PKI_API IIdentityStringParser* PKI_GetIdentityStringParser(void) { return nullptr; }
PKI_API void PKI_FreeIdentityStringParser(IIdentityStringParser*) {}

}  // extern "C"
