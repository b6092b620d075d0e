// The PKI of the revocation attack table, on top of the forgery material
// (its root, issuing CA, responders and HTTP server): CAs with path-length
// and name constraints, a CA its root revoked, indirect CRL signers good and
// bad, delegated OCSP responders good and bad, a forger's own CA with its own
// responder, and a distribution point that hands out a different CRL at
// every request.
//
// Every end entity that should be revoked bears serial A004 of the issuing
// CA, for which its responder answers "revoked"; every one that the attacker
// wants accepted bears A001, for which it answers "good".
#ifndef PKI_TESTS_VALIDATION_ADVERSARIAL_ATTACK_MATERIAL_H
#define PKI_TESTS_VALIDATION_ADVERSARIAL_ATTACK_MATERIAL_H

#include <memory>
#include <string>
#include <vector>

#include "tests/validation_adversarial/forgery_material.h"

namespace pki::test {

struct AttackMaterial {
  AttackMaterial();

  ForgeryMaterial base;
  // Copies of base's, so that a table can point at every certificate alike.
  pki_test::TestCert root, ca, good, revoked, forgedWithKeyId;
  pki_test::TestCrl caCrl;  // by ca; revokes A004

  // Root-level CAs, answered for by rootResponder.
  pki_test::TestCert pathLenCa;   // pathLenConstraint 0
  pki_test::TestCert subCa;       // by pathLenCa: one CA too many
  pki_test::TestCert ncCa;        // permits only DNS names under allowed.example
  pki_test::TestCert revokedCa;   // revoked in rootCrl
  pki_test::TestCert noCrlSignCa;  // keyCertSign without cRLSign
  pki_test::TestCert noCrlSignCaLeaf;  // by noCrlSignCa; its responder answers "revoked"
  pki_test::TestCrl noCrlSignCaCrl;    // by noCrlSignCa; revokes nothing
  // Leaves of root-level CAs that are unfit themselves: extended key usage
  // clientAuth only, expired, not yet valid.
  pki_test::TestCert clientCa, expiredCa, futureCa;
  pki_test::TestCert clientCaLeaf, expiredCaLeaf, futureCaLeaf;
  // ca with the forger's signature (ca's name, key and serial).
  pki_test::TestCert forgedCa;
  pki_test::TestCrl rootCrl;      // by root; revokes revokedCa and revokedSigner
  pki_test::TestCrl pathLenCaCrl, subCaCrl, ncCaCrl, revokedCaCrl;  // revoke nothing

  pki_test::TestCert pathLenLeaf;      // by subCa
  pki_test::TestCert pathLenOkLeaf;    // by pathLenCa directly
  pki_test::TestCert ncLeafOk;         // SAN www.allowed.example
  pki_test::TestCert ncLeafBad;        // SAN www.evil.example
  pki_test::TestCert revokedCaLeaf;    // by revokedCa

  // By ca, serial A001, extended key usage clientAuth only.
  pki_test::TestCert clientOnlyLeaf;
  pki_test::TestCrl caCrlRevokingGood;  // by ca; revokes A001
  pki_test::TestCrl forgedCaCrl;        // ca's name, the forger's key; revokes nothing
  pki_test::TestCrl expiredCaCrl;       // by ca, expired yesterday; revokes nothing
  pki_test::TestCrl forgedRootCrl;      // root's name, the forger's key; revokes nothing
  pki_test::TestCrl userOnlyRootCrl;    // by root, onlyContainsUserCerts: not for a CA

  // Indirect CRLs: each leaf (by ca) names its signer as cRLIssuer of its
  // distribution point; each signer is a certificate of the root and signs
  // an indirect CRL that covers ca's certificates.
  pki_test::TestCert signer;             // genuine, cRLSign
  pki_test::TestCert noCrlSignSigner;    // key usage without cRLSign
  pki_test::TestCert forgedSigner;       // the forger's signature
  pki_test::TestCert revokedSigner;      // revoked in rootCrl
  pki_test::TestCrl indirectCrl;         // by signer; revokes A004
  pki_test::TestCrl noCrlSignCrl;        // by noCrlSignSigner; revokes nothing
  pki_test::TestCrl forgedSignerCrl;     // by forgedSigner's key; revokes nothing
  pki_test::TestCrl revokedSignerCrl;    // by revokedSigner; revokes nothing
  pki_test::TestCert indirectGoodLeaf;      // A001, signer
  pki_test::TestCert indirectRevokedLeaf;   // A004, signer
  pki_test::TestCert noCrlSignLeaf;         // A004, noCrlSignSigner
  pki_test::TestCert forgedSignerLeaf;      // A004, forgedSigner
  pki_test::TestCert revokedSignerLeaf;     // A004, revokedSigner

  // Delegated responders of ca (OCSPSigning), each answering "good" for
  // A004, and a leaf A004 naming each in its AIA.
  pki_test::TestCert expiredDelegate;
  pki_test::TestCert forgedDelegate;
  pki_test::TestCert revokedDelegate;  // revoked in delegateCrl
  pki_test::TestCrl delegateCrl;       // by ca, scoped to the delegates' own distribution point
  pki_test::TestCert serverSigner;  // by ca, serverAuth and clientAuth only; its answer says "good" too
  pki_test::TestCert expiredDelegateLeaf, forgedDelegateLeaf, revokedDelegateLeaf, serverSignedLeaf;

  // A self-signed CA of the forger's with ca's name, and a leaf of it with serial A001
  // whose AIA names the forger's responder, which answers good.
  pki_test::TestCert forgerCa;
  pki_test::TestCert forgerLeaf;
  pki_test::TestCrl forgerCaCrl;  // by forgerCa (ca's name, the forger's key identifier); revokes nothing

  // Serial A004 and A001 of ca whose distribution point is /sequence/rotating.crl:
  // every request brings a new CRL of the root's, none of which covers them.
  pki_test::TestCert rotatingRevokedLeaf;
  pki_test::TestCert rotatingGoodLeaf;
  // Serial A001 of ca whose caIssuers URL is /sequence/impostor.cer: every
  // request brings another certificate in ca's name with another key.
  pki_test::TestCert endlessIssuersLeaf;

  // Leaves of ca whose distribution point serves caCrl (A004 revoked, A001
  // good), forgedCaCrl and expiredCaCrl. The indirect CRLs are served at
  // their points too.
  pki_test::TestCert servedRevokedLeaf, servedGoodLeaf, servedForgedLeaf, servedExpiredLeaf;

  // Look-alikes of ca for forgedCaCrl: a certificate in ca's name with the
  // forger's key under a forged signature of the root's, and a leaf (A004)
  // whose distribution point serves forgedCaCrl and whose caIssuers URL
  // serves ca, so that the CRL's issuer is known only after that download.
  pki_test::TestCert lookAlikeCa;
  pki_test::TestCert aiaServedForgedLeaf;
  // Many CRLs in ca's name signed with the forger's key, each different.
  std::vector<pki_test::TestCrl> manyForgedCaCrls;
  // End-entity certificates in ca's name with the forger's key and no key
  // usage, which ca and a sibling CA under the root (pathLenCa) issued by
  // mistake, and a CRL in ca's name that each key signs; neither revokes
  // anything.
  pki_test::TestCert namesakeByCa, namesakeBySibling;
  pki_test::TestCrl namesakeByCaCrl, namesakeBySiblingCrl;
  // A004 of ca whose distribution point serves namesakeByCaCrl.
  pki_test::TestCert servedNamesakeLeaf;

  std::vector<std::unique_ptr<OcspResponder>> responders;
};

}  // namespace pki::test

#endif
