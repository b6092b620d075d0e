// Where the library itself lives on disk.
#ifndef PKI_PLATFORM_MODULE_H
#define PKI_PLATFORM_MODULE_H

#include <string>

namespace pki::platform {

// Handle of the module that holds this code, as dladdr reports it (the base
// address of libpki.so, or of the program when linked statically).
void* OwnModuleHandle();

// Absolute path of that module's file; empty when it cannot be found.
std::string OwnModulePath();

// The folder of OwnModulePath() with a trailing "/"; empty when unknown.
std::string OwnModuleFolder();

}  // namespace pki::platform

#endif
