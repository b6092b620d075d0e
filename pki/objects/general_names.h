// Helpers over general names shared by the certificate and CRL objects and
// the validation engine's downloads.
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

// The text of a uniformResourceIdentifier long enough to name something
// fetchable (more than six characters: "ldap:/" is six); "" for any other
// name.
std::string FetchableUri(const GENERAL_NAME* name);

// The name of the CRL's issuing distribution point printed with the
// comparison flags: its first directory name, or its relative name followed
// by the CRL's issuer; "" when it has none. Reads the CRL in place.
std::string IssuingDistributionPointName(const X509_CRL* crl);

}  // namespace pki

#endif
