#include "pki/base/immortal.h"
#include "pki/crypto/facade.h"

#include <dlfcn.h>

#include <string>

#include "pki/crypto/crypto_api.h"
#include "pki/platform/module.h"

namespace {

// The loader record: the module the facade is loaded from, the library file
// opened for it, its export, and the facade obtained.
struct LoaderRecord {
  void* module = nullptr;
  void* library = nullptr;
  ICryptoApi* (*getCryptoApi)() = nullptr;
  ICryptoApi* facade = nullptr;
};

LoaderRecord& Loader() {
  static LoaderRecord record;
  return record;
}

}  // namespace

extern "C" PKI_API ICryptoApi* GetCryptoApi(void) {
  // Created on the first call and never destroyed: threads may still reach
  // OpenSSL through it while the process exits.
  static pki::Immortal<pki::CCryptoApi> facade;
  return &facade.Get();
}

namespace pki {

void SetFacadeModule(void* module) { Loader().module = module; }

namespace {
ICryptoApi* LoadFacade() {
  LoaderRecord& record = Loader();
  if (record.getCryptoApi == nullptr) {
    if (record.library == nullptr) {
      // The library's own file, already loaded: RTLD_NOLOAD only finds it.
      const std::string path = platform::OwnModulePath();
      if (!path.empty()) record.library = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
      if (record.library == nullptr) record.library = dlopen("libpki.so.1", RTLD_NOW | RTLD_NOLOAD);
    }
    if (record.library != nullptr) {
      record.getCryptoApi = reinterpret_cast<ICryptoApi* (*)()>(dlsym(record.library, "GetCryptoApi"));
    }
    // Linked statically into a program there is no library file to open:
    // the export is this very function.
    if (record.getCryptoApi == nullptr) record.getCryptoApi = &GetCryptoApi;
  }
  record.facade = record.getCryptoApi();
  return record.facade;
}
}  // namespace

ICryptoApi* Crypto() {
  // The first use may come from several threads at once (worker threads of
  // a host that never opened a session): the loader runs exactly once.
  static ICryptoApi* const facade = LoadFacade();
  return facade;
}

}  // namespace pki
