// Helpers over general names shared by the certificate and CRL objects.
#ifndef PKI_OBJECTS_GENERAL_NAMES_H
#define PKI_OBJECTS_GENERAL_NAMES_H

#include <openssl/x509v3.h>

#include <cstdint>
#include <string>

namespace pki {

// The first general name of `names` printed with `flags` when it is a
// directoryName; "" when the list is empty or its first name is of another
// kind. Later names are not looked at.
std::string FirstDirectoryName(const GENERAL_NAMES* names, uint32_t flags);

}  // namespace pki

#endif
