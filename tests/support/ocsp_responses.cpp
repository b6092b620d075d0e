/*
 * Builds DER OCSP responses directly with OpenSSL from an OcspAnswerSpec, holding each
 * intermediate object in an Owned pointer so that a thrown error frees what was built. Check turns
 * a null pointer, or a result other than 1, into std::runtime_error naming the step, and Encode
 * serializes the final OCSP_RESPONSE. MakeOcspResponse signs a basic response with one status
 * entry; MakeOcspErrorResponse wraps a response status alone.
 */
#include "tests/support/ocsp_responses.h"

#include <memory>
#include <stdexcept>
#include <string>

namespace pki::test {

namespace {

// With the free function in the type, Owned needs no deleter at construction and can start empty,
// as nextUpdate does.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// sk_X509_free frees the stack only; the pushed certificates stay owned by their TestCert.
void StackFree(STACK_OF(X509) * stack) { sk_X509_free(stack); }

template <typename T>
T* Check(T* value, const char* step) {
  if (value == nullptr) throw std::runtime_error(std::string("OCSP response: ") + step + " failed");
  return value;
}

void Check(int ok, const char* step) {
  if (ok != 1) throw std::runtime_error(std::string("OCSP response: ") + step + " failed");
}

std::vector<unsigned char> Encode(OCSP_RESPONSE* response) {
  unsigned char* der = nullptr;
  const int length = i2d_OCSP_RESPONSE(response, &der);
  if (length <= 0) throw std::runtime_error("OCSP response: encoding failed");
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::vector<unsigned char> MakeOcspResponse(const pki_test::TestCert& cert, const pki_test::TestCert& issuer,
                                            const pki_test::TestCert& signer, const OcspAnswerSpec& recipe) {
  Owned<OCSP_BASICRESP, OCSP_BASICRESP_free> basic(Check(OCSP_BASICRESP_new(), "OCSP_BASICRESP_new"));
  Owned<OCSP_CERTID, OCSP_CERTID_free> id(Check(OCSP_cert_to_id(EVP_sha1(), cert.x509(), issuer.x509()), "cert ID"));
  Owned<ASN1_TIME, ASN1_TIME_free> thisUpdate(Check(ASN1_GENERALIZEDTIME_set(nullptr, recipe.thisUpdate), "thisUpdate"));
  Owned<ASN1_TIME, ASN1_TIME_free> nextUpdate;
  // nextUpdate stays null when the recipe has none, and the status entry then carries no
  // nextUpdate.
  if (recipe.nextUpdate) nextUpdate.reset(Check(ASN1_GENERALIZEDTIME_set(nullptr, *recipe.nextUpdate), "nextUpdate"));
  // The revocation time is always built but is passed on only for a revoked status.
  Owned<ASN1_TIME, ASN1_TIME_free> revokedAt(Check(ASN1_GENERALIZEDTIME_set(nullptr, recipe.revokedAt), "revocation time"));
  // OCSP_REVOKED_STATUS_NOSTATUS gives a revoked entry no reason code.
  Check(OCSP_basic_add1_status(basic.get(), id.get(), recipe.status, OCSP_REVOKED_STATUS_NOSTATUS,
                               recipe.status == V_OCSP_CERTSTATUS_REVOKED ? revokedAt.get() : nullptr,
                               thisUpdate.get(), nextUpdate.get()),
        "OCSP_basic_add1_status");

  Owned<STACK_OF(X509), StackFree> extra(Check(sk_X509_new_null(), "certificate stack"));
  // sk_X509_push returns the new count, so any positive value is mapped to 1 for Check.
  for (const pki_test::TestCert& c : recipe.extraCerts) Check(sk_X509_push(extra.get(), c.x509()) > 0 ? 1 : 0, "push");
  // With flags 0, OCSP_basic_sign places the signer and the extra certificates in the response.
  const unsigned long flags = recipe.includeSigner ? 0 : OCSP_NOCERTS;
  Check(OCSP_basic_sign(basic.get(), signer.x509(), signer.key(), Check(EVP_get_digestbyname(recipe.digest.c_str()), "digest"), extra.get(), flags),
        "OCSP_basic_sign");
  if (!recipe.includeSigner) {
    // OCSP_NOCERTS leaves out the extra certificates too; add them back.
    for (const pki_test::TestCert& c : recipe.extraCerts) Check(OCSP_basic_add1_cert(basic.get(), c.x509()), "add cert");
  }
  Owned<OCSP_RESPONSE, OCSP_RESPONSE_free> response(
      Check(OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic.get()), "OCSP_response_create"));
  return Encode(response.get());
}

std::vector<unsigned char> MakeOcspErrorResponse(int responseStatus) {
  // Without a basic response the result holds the status alone, such as
  // OCSP_RESPONSE_STATUS_TRYLATER.
  Owned<OCSP_RESPONSE, OCSP_RESPONSE_free> response(
      Check(OCSP_response_create(responseStatus, nullptr), "OCSP_response_create"));
  return Encode(response.get());
}

}  // namespace pki::test
