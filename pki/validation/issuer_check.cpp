// Which certificate may stand as the issuer of another while a path is
// built, and which downloaded issuers are kept.
//
// OpenSSL picks the first candidate whose subject matches the issuer name
// and whose subjectKeyIdentifier does not contradict the authority key
// identifier, and never tries another one once it has chosen: a certificate
// that copies a CA's name and key identifier with a key of its own would
// hide the genuine CA from every later validation. So a candidate that the
// name check accepts must also have the key that verifies the signature of
// the certificate below it, unless no other candidate has: then it is
// accepted as before, and the verification reports the bad signature.
//
// A downloaded issuer joins the untrusted set and the file cache only when
// it verifies the certificate that named it (or another certificate of the
// same download that does), so nothing a server makes up is ever kept.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <string>
#include <vector>

#include "nvx/text.h"
#include "pki/validation/path_manager.h"

namespace pki {

namespace {

// OpenSSL's own issuer test: names, key identifiers and the key's algorithm.
// The key usage of the issuer is judged later with the chain, as OpenSSL's
// default does it.
bool NameAndKeyIdFit(X509* x, X509* issuer) {
  const int result = Crypto()->X509_check_issued(issuer, x);
  return result == X509_V_OK || result == X509_V_ERR_KEYUSAGE_NO_CERTSIGN ||
         result == X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE;
}

// The SHA-256 fingerprint: the memo of verified pairs must not mistake a
// look-alike for a certificate it once verified.
std::string Fingerprint(X509* x509) {
  ICryptoApi* api = Crypto();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (api->X509_digest(x509, api->EVP_sha256(), digest, &length) != 1) return std::string();
  return std::string(reinterpret_cast<const char*>(digest), length);
}

CPathManager* EngineOf(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  auto* engine = static_cast<CPathManager*>(api->X509_STORE_CTX_get_ex_data(ctx, CPathManager::kEngineIndex));
  X509_STORE_CTX* parent = api->X509_STORE_CTX_get0_parent_ctx(ctx);
  if (engine == nullptr && parent != nullptr) {
    engine = static_cast<CPathManager*>(api->X509_STORE_CTX_get_ex_data(parent, CPathManager::kEngineIndex));
  }
  return engine;
}

bool PlainKeyVerifies(X509* issuer, X509* x) {
  ICryptoApi* api = Crypto();
  EVP_PKEY* key = api->X509_get0_pubkey(issuer);
  if (key == nullptr) return false;
  // A failed check leaves nothing in the error queue: it is no error of the
  // validation.
  api->ERR_set_mark();
  const bool verifies = api->X509_verify(x, key) == 1;
  api->ERR_pop_to_mark();
  return verifies;
}

// Whether a candidate issuer of `x` other than `rejected`, in the context's
// untrusted set or store, passes the name test and `verifies` `x`.
template <class Verifies>
bool OtherIssuerVerifies(X509_STORE_CTX* ctx, X509* x, X509* rejected, Verifies verifies) {
  ICryptoApi* api = Crypto();
  auto fits = [&](X509* candidate) {
    return candidate != nullptr && candidate != rejected && candidate != x && NameAndKeyIdFit(x, candidate) &&
           verifies(candidate, x);
  };
  STACK_OF(X509)* untrusted = api->X509_STORE_CTX_get0_untrusted(ctx);
  for (int i = 0; untrusted != nullptr && i < api->stack_X509_num(untrusted); ++i) {
    if (fits(api->stack_X509_value(untrusted, i))) return true;
  }
  X509StackPtr stored(api->X509_STORE_CTX_get1_certs(ctx, api->X509_get_issuer_name(x)));
  for (int i = 0; stored != nullptr && i < api->stack_X509_num(stored.get()); ++i) {
    if (fits(api->stack_X509_value(stored.get(), i))) return true;
  }
  return false;
}

}  // namespace

X509* CPathManager::SignedOriginal(X509* x) const {
  for (const DsaStandIn& entry : dsaStandIns_) {
    if (entry.standIn.get() == x) return entry.original.get();
  }
  return x;
}

bool CPathManager::KeyVerifies(X509* issuer, X509* x) {
  ICryptoApi* api = Crypto();
  X509* signedCert = SignedOriginal(x);
  if (api->X509_get0_pubkey(issuer) == nullptr || signedCert == nullptr) return false;
  const std::string pair = Fingerprint(signedCert) + Fingerprint(issuer);
  if (pair.size() == 2 * SHA256_DIGEST_LENGTH) {
    if (const auto found = verifiedPairs_.find(pair); found != verifiedPairs_.end()) return found->second;
  }
  const bool verifies = PlainKeyVerifies(issuer, signedCert);
  if (pair.size() == 2 * SHA256_DIGEST_LENGTH) {
    if (verifiedPairs_.size() >= kMaxVerifiedPairs) verifiedPairs_.clear();
    verifiedPairs_.emplace(pair, verifies);
  }
  return verifies;
}

void CPathManager::MarkDeadEnd(X509* issuer) {
  const std::string fingerprint = issuer != nullptr ? Fingerprint(issuer) : std::string();
  if (!fingerprint.empty()) deadEnds_.insert(fingerprint);
}

bool CPathManager::IsDeadEnd(X509* issuer) const {
  return !deadEnds_.empty() && deadEnds_.count(Fingerprint(issuer)) != 0;
}

int CPathManager::CheckIssued(X509_STORE_CTX* ctx, X509* x, X509* issuer) {
  if (ctx == nullptr || x == nullptr || issuer == nullptr || !NameAndKeyIdFit(x, issuer)) return 0;
  // Whether a certificate is self-issued is a matter of its names alone.
  if (x == issuer) return 1;
  // Contexts of other checks (an OCSP signer's path, a CRL signer's) share
  // the store but carry no engine: their certificates are verified as they
  // are.
  CPathManager* engine = EngineOf(ctx);
  auto verifies = [engine](X509* candidate, X509* child) {
    return engine != nullptr ? engine->KeyVerifies(candidate, child) : PlainKeyVerifies(candidate, child);
  };
  if (verifies(issuer, x)) {
    // A dead end of an earlier attempt is passed over while another
    // candidate's key verifies as well.
    if (engine != nullptr && engine->IsDeadEnd(issuer) && OtherIssuerVerifies(ctx, x, issuer, verifies)) return 0;
    return 1;
  }
  // A look-alike gives way to the issuer whose key signed; alone it is
  // taken, so that the verification names the bad signature.
  return OtherIssuerVerifies(ctx, x, issuer, verifies) ? 0 : 1;
}

bool CPathManager::PointAtLowestUnsignedCert(X509_STORE_CTX* ctx) {
  ICryptoApi* api = Crypto();
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  const int length = chain != nullptr ? api->stack_X509_num(chain) : 0;
  // Only an issuer taken from the untrusted set or the store below the
  // anchor can give way to another one.
  const int untrusted = api->X509_STORE_CTX_get_num_untrusted(ctx);
  for (int i = 0; i + 1 < length && i < untrusted; ++i) {
    X509* cert = api->stack_X509_value(chain, i);
    if (KeyVerifies(api->stack_X509_value(chain, i + 1), cert)) continue;
    api->X509_STORE_CTX_set_current_cert(ctx, cert);
    return true;
  }
  return false;
}

void CPathManager::DropUnverifiedIssuers(X509_STORE_CTX* ctx, STACK_OF(X509) * certs) {
  ICryptoApi* api = Crypto();
  X509* child = ctx != nullptr ? api->X509_STORE_CTX_get_current_cert(ctx) : nullptr;
  const int count = certs != nullptr ? api->stack_X509_num(certs) : 0;
  if (count <= 0) return;
  // The certificates whose issuer is wanted: the one that named the
  // download, then each download its key verified (a bundle may carry the
  // issuer's own issuer).
  std::vector<X509*> verified;
  if (child != nullptr) verified.push_back(child);
  std::vector<bool> kept(static_cast<size_t>(count), false);
  for (bool grew = true; grew;) {
    grew = false;
    for (int i = 0; i < count; ++i) {
      X509* candidate = api->stack_X509_value(certs, i);
      if (kept[static_cast<size_t>(i)] || candidate == nullptr) continue;
      for (size_t k = 0; k < verified.size(); ++k) {
        X509* below = verified[k];
        if (below == candidate || !NameAndKeyIdFit(below, candidate) || !KeyVerifies(candidate, below)) continue;
        kept[static_cast<size_t>(i)] = true;
        verified.push_back(candidate);
        grew = true;
        break;
      }
    }
  }
  for (int i = count - 1; i >= 0; --i) {
    if (kept[static_cast<size_t>(i)]) continue;
    X509Ptr dropped(api->stack_X509_delete(certs, i));
    if (logger_ != nullptr && dropped != nullptr) {
      const std::string subject = NVX::X509_NAME_to_str(api->X509_get_subject_name(dropped.get()), NVX::kNameDisplay);
      logger_->Log("Dropping downloaded certificate, its key does not verify the certificate that named it: %s",
                   subject.c_str());
    }
  }
}

}  // namespace pki
