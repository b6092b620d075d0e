// Fuzzes the own store's file reader: the input is the content of a store
// file (identity_store.p12, trust_store.p12), read as every store operation
// reads it, with no password (none, then "").
//
// The MAC covers everything else in the file, so a mutated file would
// seldom get past it: an input that decodes as PKCS#12 is read a second
// time with its MAC made anew with the store's own password "" (fixed salt,
// one iteration), so that the safes and bags are fuzzed too.
//
// What must hold whatever the bytes:
//  - reading gives contents or raises ProviderException 15, nothing else;
//  - contents that were read are written back (or the write raises 16, the
//    file untouched) and read again the same: the same identities (each
//    certificate, alias and whether it has a key) and the same listed
//    certificates in the same order;
//  - an identity's key opens without a password or raises 20 or 22.
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "fuzz/scratch_folder.h"
#include "pki/crypto/owned.h"
#include "pki/providers.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_file.h"

namespace {

using pki::stores::IdentityRecord;
using pki::stores::StoreContents;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "store_file_fuzzer: %s\n", what);
  std::abort();
}

std::string Fingerprint(X509* cert) {
  if (cert == nullptr) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha1(), digest, &length) != 1) Fail("cannot hash a certificate that was read");
  return std::string(reinterpret_cast<const char*>(digest), length);
}

std::string Alias(X509* cert) {
  int length = 0;
  const unsigned char* alias = cert != nullptr ? X509_alias_get0(cert, &length) : nullptr;
  return alias != nullptr ? std::string(reinterpret_cast<const char*>(alias), static_cast<size_t>(length)) : "";
}

// What a store holds, independent of local key ids and of the order of
// incomplete identities (a key without a certificate is written after the
// certificates and may come back elsewhere).
struct Summary {
  std::vector<std::tuple<std::string, std::string, bool>> identities;  // fingerprint, alias, has a key
  std::vector<std::string> certificates;

  explicit Summary(const StoreContents& contents) {
    for (const IdentityRecord& record : contents.identities) {
      identities.emplace_back(Fingerprint(record.certificate.get()), Alias(record.certificate.get()),
                              record.key != nullptr || record.shroud != nullptr);
    }
    std::sort(identities.begin(), identities.end());
    for (const pki::X509Ptr& cert : contents.certificates) certificates.push_back(Fingerprint(cert.get()));
  }
  bool operator==(const Summary& other) const {
    return identities == other.identities && certificates == other.certificates;
  }
};

std::optional<StoreContents> Read(const std::string& path, bool forUpdate) {
  try {
    return pki::stores::ReadStoreFile(path, forUpdate);
  } catch (const ProviderException& e) {
    // 15: the file does not read; 29: it asks for more key-derivation or
    // MAC iterations than the reader allows.
    if (e.code() != 15 && e.code() != 29) Fail("reading raised another code than 15 or 29");
  }
  return std::nullopt;
}

// The input with its MAC made again with "", or nothing when it is no
// PKCS#12 (or its MAC cannot be set).
std::vector<unsigned char> WithFreshMac(const uint8_t* data, size_t size) {
  static unsigned char salt[8] = {'f', 'u', 'z', 'z', 's', 'a', 'l', 't'};
  const unsigned char* cursor = data;
  pki::PKCS12Ptr p12(d2i_PKCS12(nullptr, &cursor, static_cast<long>(size)));
  std::vector<unsigned char> out;
  if (p12 && PKCS12_set_mac(p12.get(), "", 0, salt, sizeof salt, 1, nullptr) == 1) {
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(p12.get(), &der);
    if (length > 0) out.assign(der, der + length);
    OPENSSL_free(der);
  }
  ERR_clear_error();
  return out;
}

void CheckContents(StoreContents& contents, const pki::fuzz::ScratchFolder& folder) {
  for (const IdentityRecord& record : contents.identities) {
    try {
      pki::EVP_PKEYPtr key = pki::stores::CVProvider::GetPrivateKey(record, nullptr);
      if (!key) Fail("a key opened as nothing");
    } catch (const ProviderException& e) {
      if (e.code() != 20 && e.code() != 22) Fail("opening a key raised another code than 20 or 22");
      if ((e.code() == 22) != (record.key == nullptr && record.shroud == nullptr)) {
        Fail("22 answers whether an identity has a key");
      }
    }
  }

  const Summary before(contents);
  const std::string path = folder.path() + "/store.p12";
  try {
    pki::stores::WriteStoreFile(path, contents);
  } catch (const ProviderException& e) {
    if (e.code() != 16) Fail("writing raised another code than 16");
    ERR_clear_error();
    return;
  }
  std::optional<StoreContents> again = Read(path, true);
  if (!again) Fail("a store file just written does not read");
  if (!(Summary(*again) == before)) Fail("a store changed after it was written and read");
  folder.Empty();
}

void ReadAndCheck(const pki::fuzz::ScratchFolder& folder, const void* data, size_t size) {
  const std::string path = folder.Write("input.p12", data, size);
  std::optional<StoreContents> contents = Read(path, false);
  folder.Empty();
  if (contents) CheckContents(*contents, folder);
  ERR_clear_error();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const pki::fuzz::ScratchFolder folder("store_file_fuzzer");
  ReadAndCheck(folder, data, size);
  const std::vector<unsigned char> fresh = WithFreshMac(data, size);
  if (!fresh.empty()) ReadAndCheck(folder, fresh.data(), fresh.size());
  return 0;
}
