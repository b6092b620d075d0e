// A SoftHSM2 token in a folder of its own, filled with the PKCS#11 tools
// (p11tool) the way an administrator fills a real token.
#ifndef PKI_TESTS_PKCS11_SOFTHSM_TOKEN_H
#define PKI_TESTS_PKCS11_SOFTHSM_TOKEN_H

#include <cstdint>
#include <string>

#include "tests/support/pki_builder.h"

namespace pki::test {

// The SoftHSM2 module as a path, and its p11-kit registration name.
extern const char* const kSoftHsmModule;
extern const char* const kSoftHsmName;

class SoftHsmToken {
 public:
  static constexpr const char* kPin = "0000";
  static constexpr const char* kSoPin = "12345678";

  // Creates the token and points SOFTHSM2_CONF of this process at it (the
  // module reads it when it is initialised).
  explicit SoftHsmToken(const std::string& label = "pki-test");
  ~SoftHsmToken();
  SoftHsmToken(const SoftHsmToken&) = delete;
  SoftHsmToken& operator=(const SoftHsmToken&) = delete;

  uint32_t Slot() const { return slot_; }
  // A certificate with its private key under the CKA_ID `idHex`.
  void AddIdentity(const pki_test::TestCert& cert, const std::string& idHex, const std::string& label);
  // A certificate alone; `trusted` marks it CKA_TRUSTED (a security officer
  // login, as tokens require).
  void AddCert(const pki_test::TestCert& cert, const std::string& label, bool trusted);
  // A PKCS11Providers item for this token.
  std::string ConfigItem(const std::string& module) const;

 private:
  void Tool(const std::vector<std::string>& arguments, bool soLogin);

  std::string label_;
  pki_test::TempDir folder_;
  std::string conf_;
  std::string previousConf_;
  bool hadConf_ = false;
  uint32_t slot_ = 0;
  int files_ = 0;
};

// A DSA key with a 160-bit q (1024-bit p): its signatures fit the bare
// 20-byte r and s form.
pki_test::KeyPtr Dsa1024Key();

}  // namespace pki::test

#endif
