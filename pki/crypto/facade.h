// How the library's own code reaches the crypto facade.
#ifndef PKI_CRYPTO_FACADE_H
#define PKI_CRYPTO_FACADE_H

#include "pki/crypto_api.h"

namespace pki {

// The facade, found through the library file's own "GetCryptoApi" export so
// that the library shares the object every other user of that export gets.
// Null only when the facade could not be created.
ICryptoApi* Crypto();

// Records the module from which the facade is loaded (the library's own
// handle, set at load).
void SetFacadeModule(void* module);

}  // namespace pki

#endif
