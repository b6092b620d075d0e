// Which certificates a CRL speaks for. A CRL's issuing distribution point
// narrows it to user or CA certificates, leaves attribute certificates to
// others, names the distribution point it was published for, and marks a
// CRL that lists certificates of other issuers (an indirect CRL). Outside
// that scope a CRL decides nothing about a certificate, whatever serial
// numbers it lists.
#ifndef PKI_VALIDATION_CRL_SCOPE_H
#define PKI_VALIDATION_CRL_SCOPE_H

#include <openssl/x509.h>

namespace pki {

// Whether `crl` may decide the revocation of `cert`, by the rules OpenSSL's
// extended CRL support applies when it picks a CRL: the issuing
// distribution point's onlyContainsUserCerts, onlyContainsCACerts and
// onlyContainsAttributeCerts; the CRL's issuer is the certificate's issuer,
// or the CRL is indirect and a distribution point of the certificate names
// the CRL's issuer as its cRLIssuer; and a distribution point name in the
// issuing distribution point matches a name of that distribution point. An
// issuing distribution point that does not decode gives false.
bool CrlCoversCertificate(X509_CRL* crl, X509* cert);

// Whether two CRLs were published for the same scope: the same issuing
// distribution point name, the same only-contains restrictions, the same
// reasons and the same indirect mark (or neither has the extension). A newer
// CRL speaks for what an older one listed only within the same scope.
bool SameCrlScope(X509_CRL* first, X509_CRL* second);

}  // namespace pki

#endif
