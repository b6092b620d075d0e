// Exports whose behaviour comes with later work. Each answers its "nothing
// done" value (0 or null) until its real body replaces it here; the README
// lists them.
#include "pki/pki.h"

extern "C" {

PKI_API uint32_t PKI_ReadConfig(PkiConfig**, const char*, uint32_t*, uint32_t*) { return 0; }
PKI_API uint32_t PKI_ReadConfigString(PkiConfig**, const char*, uint32_t*, uint32_t*) { return 0; }
PKI_API uint32_t PKI_WriteConfig(const PkiConfig*, const char*) { return 0; }
PKI_API uint32_t PKI_WriteConfigString(const PkiConfig*, char**) { return 0; }
PKI_API void PKI_FreeConfig(PkiConfig*) {}
PKI_API void PKI_FreeConfigString(char*) {}
PKI_API IIdentityStringParser* PKI_GetIdentityStringParser(void) { return nullptr; }
PKI_API void PKI_FreeIdentityStringParser(IIdentityStringParser*) {}

}  // extern "C"
