// OCSP responses made at test time, for answers that a real responder will
// not give on request: stale or premature validity windows, no nonce echo,
// signers of every kind, answers about some other certificate. Serve them
// with the scriptable HTTP server (Put("ocsp-response", ...), POST /ocsp).
#ifndef PKI_TESTS_SUPPORT_OCSP_RESPONSES_H
#define PKI_TESTS_SUPPORT_OCSP_RESPONSES_H

#include <openssl/ocsp.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"

namespace pki::test {

struct OcspAnswerSpec {
  int status = V_OCSP_CERTSTATUS_GOOD;  // V_OCSP_CERTSTATUS_GOOD, _REVOKED or _UNKNOWN
  std::time_t thisUpdate = pki_test::Now() - pki_test::kHour;
  std::optional<std::time_t> nextUpdate = pki_test::Now() + pki_test::kDay;  // nullopt: none
  std::time_t revokedAt = pki_test::Now() - pki_test::kDay;  // for _REVOKED
  // The signer's certificate travels in the response unless this is false.
  bool includeSigner = true;
  // Further certificates placed in the response (a delegate's issuer, ...).
  std::vector<pki_test::TestCert> extraCerts;
  // The digest of the answer's signature ("MD5" needs an RSA signer).
  std::string digest = "SHA256";
};

// A DER OCSPResponse, status successful, whose basic response holds one
// answer for `cert` issued by `issuer` (SHA-1 certificate ID), signed with
// `signer`'s key (SHA-256 unless the recipe names another digest) and
// naming the signer by name. No nonce. Throws std::runtime_error when
// OpenSSL refuses a step.
std::vector<unsigned char> MakeOcspResponse(const pki_test::TestCert& cert, const pki_test::TestCert& issuer,
                                            const pki_test::TestCert& signer, const OcspAnswerSpec& recipe = {});

// A DER OCSPResponse with an error status (OCSP_RESPONSE_STATUS_TRYLATER,
// ...) and no response bytes.
std::vector<unsigned char> MakeOcspErrorResponse(int responseStatus);

}  // namespace pki::test

#endif
