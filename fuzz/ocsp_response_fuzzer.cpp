// Fuzzes the handling of OCSP answers: the input is the DER OCSPResponse
// that every responder gives, judged by OcspValidator::CheckChain for a
// fixed, verified chain (leaf, CA, root; only the root is trusted), so both
// the leaf (issued by the CA) and the CA (issued by the root) are asked for.
//
// Two validators look at each answer:
//  - without nonces, validity window checked (5 minutes' tolerance, no
//    maximum age), one configured responder after the certificates' own: an
//    accepted chain must hold a good status for both certificates, signed
//    by a key this fuzzer made or by a certificate such a key issued for
//    OCSP signing. The fuzzer cannot forge a signature, so anything else
//    accepted is a forgery let through.
//  - with nonces: a canned answer cannot echo the random nonce of the
//    request, so it must never be accepted.
//
// The root and CA keys are fixed so that seeds made once keep matching the
// certificate IDs and signatures. With OCSP_FUZZER_WRITE_CHAIN=DIR the
// fuzzer writes the chain and the two keys as PEM into DIR and exits;
// fuzz/make_ocsp_response_seeds.sh makes the seed answers from them.
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pki/base/logger.h"
#include "pki/crypto/owned.h"
#include "pki/retrieval/query_runner.h"
#include "pki/validation/ocsp_validator.h"

namespace {

using pki::EVP_PKEYPtr;
using pki::X509Ptr;

// Test keys of this fuzzer only (EC P-256).
constexpr const char* kRootKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgGTpw4NUZxXVHZADe\n"
    "qlkBtR6NMSdJJKbKGetJFPCCU9GhRANCAATNAoOdut5feLCRNUn4EKmnrSXaA5CP\n"
    "jw1K1GZH+dobwEMZDubx7YXu5EGyn/DarjRTNdWOF8CrwHSABhIlo0t8\n"
    "-----END PRIVATE KEY-----\n";
constexpr const char* kCaKey =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgbVAeo+i+rH813yqm\n"
    "ZhBJls8s99+ikbdDBYtStDpgMaOhRANCAAT1UYYLnErKnfouudtNKC8PxFRLTaxS\n"
    "QLibhsS7UgdCIPYiLMHyOIPDD3vR2PGK2g79Ap+1yrwKfIYNjTcbNkFG\n"
    "-----END PRIVATE KEY-----\n";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "ocsp_response_fuzzer: %s\n", what);
  std::abort();
}

EVP_PKEYPtr ReadKey(const char* pem) {
  pki::BIOPtr bio(BIO_new_mem_buf(pem, -1));
  EVP_PKEYPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) Fail("cannot read a fixed key");
  return key;
}

EVP_PKEYPtr NewKey() {
  EVP_PKEYPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("cannot make a key");
  return key;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* extension = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (extension == nullptr || X509_add_ext(cert, extension, -1) != 1) Fail("cannot add an extension");
  X509_EXTENSION_free(extension);
}

// A certificate for `commonName` with `key`, issued by `issuer` (itself
// when null) and signed with `issuerKey`; valid 2020 to 2099.
X509Ptr MakeCert(const char* commonName, long serial, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509Ptr cert(X509_new());
  if (!cert) Fail("cannot make a certificate");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("US"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Fuzz PKI"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                             0);
  X509* signer = issuer != nullptr ? issuer : cert.get();
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial) != 1 ||
      X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) != 1 ||
      ASN1_TIME_set_string(X509_getm_notBefore(cert.get()), "20200101000000Z") != 1 ||
      ASN1_TIME_set_string(X509_getm_notAfter(cert.get()), "20991231235959Z") != 1 ||
      X509_set_pubkey(cert.get(), key) != 1) {
    Fail("cannot fill a certificate");
  }
  AddExtension(cert.get(), signer, NID_basic_constraints, ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
  AddExtension(cert.get(), signer, NID_key_usage, ca ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature");
  AddExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
  if (issuer != nullptr) {
    AddExtension(cert.get(), signer, NID_authority_key_identifier, "keyid");
    // The validator asks this address's responder first, then the
    // configured one; the fuzzer answers for both.
    AddExtension(cert.get(), signer, NID_info_access, "OCSP;URI:http://127.0.0.1:9/ocsp");
  }
  if (X509_sign(cert.get(), issuerKey, EVP_sha256()) <= 0) Fail("cannot sign a certificate");
  return cert;
}

struct Chain {
  EVP_PKEYPtr rootKey = ReadKey(kRootKey);
  EVP_PKEYPtr caKey = ReadKey(kCaKey);
  EVP_PKEYPtr leafKey = NewKey();
  X509Ptr root = MakeCert("Fuzz Root", 1, rootKey.get(), nullptr, rootKey.get(), true);
  X509Ptr ca = MakeCert("Fuzz CA", 0x1000, caKey.get(), root.get(), rootKey.get(), true);
  X509Ptr leaf = MakeCert("leaf.fuzz.test", 0x2000, leafKey.get(), ca.get(), caKey.get(), false);
};

void WritePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  pki::BIOPtr bio(BIO_new_file(path.c_str(), "w"));
  const bool ok = bio && (cert == nullptr || PEM_write_bio_X509(bio.get(), cert) == 1) &&
                  (key == nullptr || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                                              nullptr) == 1);
  if (!ok) Fail("cannot write the chain");
}

// The answer every responder gives: the current input.
const uint8_t* g_data = nullptr;
size_t g_size = 0;

class CannedValidator : public pki::OcspValidator {
 public:
  using OcspValidator::OcspValidator;

 protected:
  pki::OCSP_RESPONSEPtr FetchResponse(const std::string&, const std::vector<unsigned char>&) override {
    const unsigned char* cursor = g_data;
    return pki::OCSP_RESPONSEPtr(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(g_size)));
  }
};

// Formats every line, as a host's callback makes the library do, and drops it.
void DropLine(const char*, uint64_t) {}

struct Setup {
  Chain chain;
  pki::X509_STOREPtr store{X509_STORE_new()};
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  pki::X509_STORE_CTXPtr context{X509_STORE_CTX_new()};
  pki::Logger logger;
  pki::RemoteQueryRunner runner;
  CannedValidator plain{{"http://127.0.0.1:9/configured"}, false, 300, -1, &runner, &logger};
  CannedValidator withNonce{{}, true, -1, -1, &runner, &logger};

  Setup() {
    logger.SetCallback(&DropLine, 0);
    if (!store || untrusted == nullptr || !context || X509_STORE_add_cert(store.get(), chain.root.get()) != 1 ||
        sk_X509_push(untrusted, chain.ca.get()) <= 0 ||
        X509_STORE_CTX_init(context.get(), store.get(), chain.leaf.get(), untrusted) != 1 ||
        X509_verify_cert(context.get()) != 1) {
      Fail("the fixed chain does not verify");
    }
  }
};

Setup& Instance() {
  static Setup* setup = new Setup;  // lives until exit, as the fuzzer does
  return *setup;
}

// Whether `signer`, the signer of an accepted answer, may speak for
// certificates issued by `issuerKey`'s owner: that key itself, or a
// certificate it signed for OCSP signing.
bool Speaks(X509* signer, EVP_PKEY* issuerKey) {
  if (EVP_PKEY_eq(X509_get0_pubkey(signer), issuerKey) == 1) return true;
  return X509_verify(signer, issuerKey) == 1 && (X509_get_extension_flags(signer) & EXFLAG_XKUSAGE) != 0 &&
         (X509_get_extended_key_usage(signer) & XKU_OCSP_SIGN) != 0;
}

bool GoodStatusFor(OCSP_BASICRESP* basic, X509* cert, X509* issuer) {
  OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), cert, issuer);
  int status = -1;
  const bool found =
      id != nullptr && OCSP_resp_find_status(basic, id, &status, nullptr, nullptr, nullptr, nullptr) == 1;
  OCSP_CERTID_free(id);
  return found && status == V_OCSP_CERTSTATUS_GOOD;
}

// An accepted answer, checked again from scratch.
void CheckAccepted(Setup& setup) {
  const unsigned char* cursor = g_data;
  pki::OCSP_RESPONSEPtr response(d2i_OCSP_RESPONSE(nullptr, &cursor, static_cast<long>(g_size)));
  pki::OCSP_BASICRESPPtr basic(response ? OCSP_response_get1_basic(response.get()) : nullptr);
  if (!basic) Fail("accepted an answer without a basic response");
  X509* signer = nullptr;
  if (OCSP_resp_get0_signer(basic.get(), &signer, setup.untrusted) != 1 || signer == nullptr) {
    Fail("accepted an answer without a known signer");
  }
  // The signature alone (no chain, no authority checks).
  if (OCSP_basic_verify(basic.get(), setup.untrusted, setup.store.get(), OCSP_NOVERIFY | OCSP_NOCHECKS) != 1) {
    Fail("accepted an answer whose signature does not verify");
  }
  const Chain& chain = setup.chain;
  const bool forLeaf = Speaks(signer, chain.caKey.get()) || Speaks(signer, chain.rootKey.get());
  const bool forCa = Speaks(signer, chain.rootKey.get());
  // The leaf's answer may come from a delegate of a trust anchor; the CA's
  // only from the root or its delegate.
  if (!forLeaf || !forCa) Fail("accepted an answer from a signer without authority");
  if (!GoodStatusFor(basic.get(), chain.leaf.get(), chain.ca.get()) ||
      !GoodStatusFor(basic.get(), chain.ca.get(), chain.root.get())) {
    Fail("accepted an answer without a good status for every certificate");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (const char* dir = std::getenv("OCSP_FUZZER_WRITE_CHAIN"); dir != nullptr && *dir != '\0') {
    const Chain& chain = Instance().chain;
    const std::string base(dir);
    WritePem(base + "/root.pem", chain.root.get(), nullptr);
    WritePem(base + "/root.key", nullptr, chain.rootKey.get());
    WritePem(base + "/ca.pem", chain.ca.get(), nullptr);
    WritePem(base + "/ca.key", nullptr, chain.caKey.get());
    WritePem(base + "/leaf.pem", chain.leaf.get(), nullptr);
    std::exit(0);
  }
  Instance();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Setup& setup = Instance();
  g_data = data;
  g_size = size;
  if (setup.plain.CheckChain(setup.context.get())) CheckAccepted(setup);
  if (setup.withNonce.CheckChain(setup.context.get())) Fail("accepted an answer that cannot echo the nonce");
  ERR_clear_error();
  return 0;
}
