// DSA keys whose subjectPublicKeyInfo carries no domain parameters inherit
// those of their issuer's DSA key. OpenSSL 3 does not decode such a key at
// all, so neither the certificate's issuer nor anything it signed can be
// verified.
//
// Before a verification the engine gives every such certificate (the one
// validated and those of the untrusted set) a stand-in: a copy whose key is
// the same public value with the parameters of the issuer whose signature
// on the original verifies. The stand-in's own signature no longer matches
// its bytes; the verify callback accepts that one failure only after
// verifying the original with the key of the issuer the chain was built
// with. Whatever the stand-in's key signed is verified by OpenSSL as usual:
// a key made with other parameters than the ones it inherits fails there.
#include <string>
#include <vector>

#include "nvx/text.h"
#include "pki/validation/path_manager.h"

namespace pki {

namespace {

// The DSA algorithm identifier without parameters, and with NULL ones.
const std::string kDsaWithoutParameters("\x30\x09\x06\x07\x2A\x86\x48\xCE\x38\x04\x01", 11);
const std::string kDsaWithNullParameters("\x30\x0B\x06\x07\x2A\x86\x48\xCE\x38\x04\x01\x05\x00", 13);

// The length of the DER element at `offset` (header and contents); 0 when
// it does not fit in `der`.
size_t ElementSize(const std::string& der, size_t offset) {
  if (offset + 2 > der.size()) return 0;
  const auto first = static_cast<unsigned char>(der[offset + 1]);
  size_t header = 2;
  size_t length = first;
  if (first & 0x80) {
    const size_t octets = first & 0x7F;
    if (octets == 0 || octets > 4 || offset + 2 + octets > der.size()) return 0;
    length = 0;
    for (size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<unsigned char>(der[offset + 2 + i]);
    header += octets;
  }
  if (length > der.size() - offset - header) return 0;
  return header + length;
}

std::string Sequence(const std::string& content) {
  std::string header("\x30", 1);
  if (content.size() < 0x80) {
    header += static_cast<char>(content.size());
  } else {
    std::string octets;
    for (size_t n = content.size(); n > 0; n >>= 8) octets.insert(octets.begin(), static_cast<char>(n & 0xFF));
    header += static_cast<char>(0x80 | octets.size());
    header += octets;
  }
  return header + content;
}

// The certificate's subjectPublicKeyInfo as DER, split into its algorithm
// identifier and its key bits; false when it cannot be had.
bool SplitKeyInfo(X509* x509, std::string& algorithm, std::string& bits) {
  ICryptoApi* api = Crypto();
  unsigned char* raw = nullptr;
  const int size = api->i2d_X509_PUBKEY(api->X509_get_X509_PUBKEY(x509), &raw);
  const CryptoBuffer<unsigned char> owned(raw);
  if (size <= 0 || raw == nullptr) return false;
  const std::string der(reinterpret_cast<const char*>(raw), static_cast<size_t>(size));
  const size_t outer = ElementSize(der, 0);
  if (outer != der.size() || der[0] != 0x30) return false;
  const auto lengthOctet = static_cast<unsigned char>(der[1]);
  const size_t start = (lengthOctet & 0x80) != 0 ? 2 + (lengthOctet & 0x7F) : 2;
  const size_t first = ElementSize(der, start);
  if (first == 0) return false;
  const size_t second = ElementSize(der, start + first);
  if (second == 0 || start + first + second != der.size()) return false;
  algorithm = der.substr(start, first);
  bits = der.substr(start + first, second);
  return true;
}

// Whether the certificate's key is a DSA key without domain parameters.
bool LacksDsaParameters(X509* x509) {
  std::string algorithm, bits;
  if (x509 == nullptr || !SplitKeyInfo(x509, algorithm, bits)) return false;
  return algorithm == kDsaWithoutParameters || algorithm == kDsaWithNullParameters;
}

}  // namespace

void CPathManager::PrepareDsaInheritance(X509Ptr& target) {
  ICryptoApi* api = Crypto();
  dsaStandIns_.clear();
  // The certificates that may sign one: the untrusted set and the anchors.
  auto findIssuer = [&](X509* cert) -> X509* {
    const X509_NAME* issuerName = api->X509_get_issuer_name(cert);
    auto fits = [&](X509* candidate) {
      if (candidate == nullptr || candidate == cert) return false;
      if (api->X509_NAME_cmp(api->X509_get_subject_name(candidate), issuerName) != 0) return false;
      EVP_PKEY* key = api->X509_get0_pubkey(candidate);
      return key != nullptr && api->EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA && api->X509_verify(cert, key) == 1;
    };
    const int count = untrustedCerts_ != nullptr ? api->stack_X509_num(untrustedCerts_.get()) : 0;
    for (int i = 0; i < count; ++i) {
      if (X509* candidate = api->stack_X509_value(untrustedCerts_.get(), i); fits(candidate)) return candidate;
    }
    for (const X509Ptr& anchor : preparedStore_.anchors) {
      if (fits(anchor.get())) return anchor.get();
    }
    return nullptr;
  };
  // A stand-in of `cert` whose key has the parameters of `issuer`.
  auto standIn = [&](X509* cert, X509* issuer) -> X509Ptr {
    std::string issuerAlgorithm, issuerBits, algorithm, bits;
    if (!SplitKeyInfo(issuer, issuerAlgorithm, issuerBits) || !SplitKeyInfo(cert, algorithm, bits)) return nullptr;
    const std::string keyInfo = Sequence(issuerAlgorithm + bits);
    const auto* cursor = reinterpret_cast<const unsigned char*>(keyInfo.data());
    EVP_PKEYPtr key(api->d2i_PUBKEY(nullptr, &cursor, static_cast<long>(keyInfo.size())));
    X509Ptr copy(api->X509_dup(cert));
    if (key == nullptr || copy == nullptr || api->X509_set_pubkey(copy.get(), key.get()) != 1) return nullptr;
    return copy;
  };

  // Rounds: a stand-in may be the issuer that the next one inherits from.
  for (int round = 0; round < kMaxDepth; ++round) {
    bool madeAny = false;
    std::vector<X509*> candidates;
    if (target != nullptr) candidates.push_back(target.get());
    const int count = untrustedCerts_ != nullptr ? api->stack_X509_num(untrustedCerts_.get()) : 0;
    for (int i = 0; i < count; ++i) candidates.push_back(api->stack_X509_value(untrustedCerts_.get(), i));
    for (X509* cert : candidates) {
      if (!LacksDsaParameters(cert)) continue;
      X509* issuer = findIssuer(cert);
      if (issuer == nullptr || LacksDsaParameters(issuer)) continue;
      X509Ptr copy = standIn(cert, issuer);
      if (copy == nullptr) continue;
      if (logger_ != nullptr) {
        const std::string subject = NVX::X509_NAME_to_str(api->X509_get_subject_name(cert), NVX::kNameDisplay);
        const std::string from = NVX::X509_NAME_to_str(api->X509_get_subject_name(issuer), NVX::kNameDisplay);
        logger_->Log("DSA key of %s inherits the domain parameters of %s", subject.c_str(), from.c_str());
      }
      X509Ptr original = ShareX509(cert);
      if (target != nullptr && cert == target.get()) {
        target = ShareX509(copy.get());
      } else {
        for (int i = 0; i < api->stack_X509_num(untrustedCerts_.get()); ++i) {
          if (api->stack_X509_value(untrustedCerts_.get(), i) != cert) continue;
          X509Ptr old(api->stack_X509_delete(untrustedCerts_.get(), i));
          X509Ptr shared = ShareX509(copy.get());
          if (shared != nullptr && api->stack_X509_push(untrustedCerts_.get(), shared.get()) > 0) shared.release();
          break;
        }
      }
      dsaStandIns_.push_back({std::move(copy), std::move(original)});
      madeAny = true;
    }
    if (!madeAny) break;
  }
  api->ERR_clear_error();
}

bool CPathManager::IsVerifiedStandIn(X509_STORE_CTX* ctx) const {
  ICryptoApi* api = Crypto();
  X509* current = api->X509_STORE_CTX_get_current_cert(ctx);
  const int depth = api->X509_STORE_CTX_get_error_depth(ctx);
  STACK_OF(X509)* chain = api->X509_STORE_CTX_get0_chain(ctx);
  X509* issuer = chain != nullptr ? api->stack_X509_value(chain, depth + 1) : nullptr;
  if (issuer == nullptr) return false;
  for (const DsaStandIn& entry : dsaStandIns_) {
    if (entry.standIn.get() != current) continue;
    EVP_PKEY* key = api->X509_get0_pubkey(issuer);
    return key != nullptr && api->X509_verify(entry.original.get(), key) == 1;
  }
  return false;
}

}  // namespace pki
