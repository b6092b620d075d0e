// An OpenLDAP slapd for one test: generated slapd.conf and database in a
// temporary folder, entries loaded from LDIF with slapadd, listening on
// ldap://127.0.0.1:<free port>/, stopped by its pid with the object.
//
// Besides the standard schema the server knows the attribute pkiTestValue
// (octet string) and the auxiliary class pkiTestHolder that carries it, for
// values in text forms that certificate attributes would refuse.
#ifndef PKI_TESTS_SUPPORT_SLAPD_SERVER_H
#define PKI_TESTS_SUPPORT_SLAPD_SERVER_H

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/scratch_dir.h"

namespace pki::test {

class SlapdServer {
 public:
  static constexpr const char* kSuffix = "o=Example";

  // `ldif` holds the entries below o=Example (the suffix entry is added
  // here). `referral`, when not empty, is the server's default referral for
  // names outside o=Example. Throws std::runtime_error when slapd cannot be
  // set up or does not answer.
  explicit SlapdServer(const std::string& ldif, const std::string& referral = "");
  ~SlapdServer() = default;

  int port() const { return port_; }
  std::string Url() const { return "ldap://127.0.0.1:" + std::to_string(port_); }

  static bool Available();

 private:
  ScratchDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// Base64 of bytes, for LDIF "attr:: value" lines.
std::string Base64(const std::string& bytes);

}  // namespace pki::test

#endif
