// Exports whose behaviour comes with later work. Each answers its "nothing
// done" value (0 or null) until its real body replaces it here; the README
// lists them.
#include "pki/pki.h"

extern "C" {

PKI_API IIdentityStringParser* PKI_GetIdentityStringParser(void) { return nullptr; }
PKI_API void PKI_FreeIdentityStringParser(IIdentityStringParser*) {}

}  // extern "C"
