// An OCSP responder for one test: `openssl ocsp -index ... -port 0` with a
// generated index file, answering for the certificates of one CA and
// signing with that CA or with a delegated responder certificate. Started on
// a free port, ready once it has answered a first request, stopped by its
// pid with the object.
#ifndef PKI_TESTS_SUPPORT_OCSP_RESPONDER_H
#define PKI_TESTS_SUPPORT_OCSP_RESPONDER_H

#include <openssl/x509.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/pki_builder.h"
#include "tests/support/scratch_dir.h"

namespace pki::test {

class OcspResponder {
 public:
  // Answers for certificates issued by `ca`: those in `good` as good, those
  // in `revoked` as revoked (an hour ago, with `revocationReason` such as
  // "keyCompromise" when given), every other serial as unknown. `signer` signs the responses: `ca` itself, or a certificate
  // `ca` issued for OCSP signing. The answers' nextUpdate lies
  // `nextUpdateMinutes` after their thisUpdate (0: they carry none). Throws
  // std::runtime_error when the responder cannot be started or does not
  // answer.
  OcspResponder(const pki_test::TestCert& ca, const pki_test::TestCert& signer,
                const std::vector<pki_test::TestCert>& good, const std::vector<pki_test::TestCert>& revoked,
                int nextUpdateMinutes = 60, const std::string& revocationReason = "");
  ~OcspResponder() = default;
  OcspResponder(const OcspResponder&) = delete;
  OcspResponder& operator=(const OcspResponder&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

  static bool Available();

 private:
  ScratchDir dir_;
  ChildProcess process_;
  int port_ = 0;
};

// A DER OCSP request for `cert` issued by `issuer` (SHA-1 certificate ID),
// with a random nonce when `nonce` is set.
std::vector<unsigned char> MakeOcspRequest(X509* cert, X509* issuer, bool nonce = false);

// Sends `request` to 127.0.0.1:port as an HTTP/1.0 POST and returns the whole
// answer (status line, headers and body); empty when nothing came within
// `timeoutSeconds`.
std::string PostRaw(int port, const std::vector<unsigned char>& request, int timeoutSeconds);

}  // namespace pki::test

#endif
