// DNS names that OpenSSL's name-constraint check compares as plain text but
// that a host check reads otherwise: a wildcard stands for every name with
// another label in its place ("*.corp.example" for "victim.corp.example"),
// and one trailing dot ends the same name as none ("victim.example." is
// "victim.example"). OpenSSL lets such a name past an excluded subtree it
// could name; this check, run over a verified chain, refuses it.
#ifndef PKI_VALIDATION_NAME_CONSTRAINT_EDGES_H
#define PKI_VALIDATION_NAME_CONSTRAINT_EDGES_H

#include <openssl/x509.h>

#include <string>

namespace pki {

struct NameConstraintEdge {
  int error = X509_V_OK;  // X509_V_ERR_EXCLUDED_VIOLATION or X509_V_ERR_PERMITTED_VIOLATION
  std::string problem;    // which name, which subtree, which depths
};

// Judges every DNS name of the chain's certificates (the end entity's
// common name too when it has no DNS alternative name, as the host check
// reads it then) against the DNS subtrees of every CA above it:
// - a name that could stand for a host inside an excluded subtree is
//   excluded, a wildcard for every label it could match;
// - names and subtrees are compared without one trailing dot;
// - a common name with a wildcard or trailing dot, which OpenSSL does not
//   read as a DNS name, must stay inside the permitted subtrees with every
//   name it could stand for.
// Plain names against plain subtrees are OpenSSL's to judge and left out.
// Self-issued CAs are not bound by the constraints above them. Returns the
// first problem found; X509_V_OK when there is none.
NameConstraintEdge FindNameConstraintEdge(STACK_OF(X509) * chain);

}  // namespace pki

#endif
