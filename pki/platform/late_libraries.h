// Libraries that libpki loads when it first needs them, not when it is
// loaded itself: the transfer libraries (libcurl for HTTP, libldap for LDAP),
// loaded by the first download, and libp11-kit, loaded when a PKCS#11 entry
// names a registered module. A process that only validates from what it
// holds never maps them, nor the TLS, Kerberos and SASL libraries they bring
// along.
//
// The library's code calls their functions by their usual names; inside
// libpki those names are small forwarders to the functions found in the
// loaded library. Before a successful load a forwarder answers its
// function's failure value (an error code or null).
#ifndef PKI_PLATFORM_LATE_LIBRARIES_H
#define PKI_PLATFORM_LATE_LIBRARIES_H

#include <string>

#include "pki/base/logger.h"

namespace pki {

enum class LateLibrary { kCurl, kLdap, kP11Kit };

// Loads the library once per process and answers whether it is usable.
// Every call while the library cannot be loaded logs why (a successful load
// is silent: it changes nothing in what a validation does). Thread-safe; a
// loaded library is never unloaded.
bool LoadLateLibrary(LateLibrary library, const Logger* logger);
// Called on the loading thread after a late library was loaded (at most a
// few times per process). A loaded library may register exit handlers of
// its own, which run before every handler registered earlier: the hook lets
// the library register its exit handling again, after them.
void SetLateLoadHook(void (*hook)());

// The file name the library is loaded by (its SONAME).
std::string LateLibraryFile(LateLibrary library);

// For tests that must see a library that cannot be loaded: the file name to
// load instead. Takes effect only before the library was first loaded.
void SetLateLibraryFileForTesting(LateLibrary library, const std::string& file);

}  // namespace pki

#endif
