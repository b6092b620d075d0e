// PKCS#12 files that ask for more key-derivation work than a reader grants:
// each is refused with 29 and a log line by PKI_ReadCertFile and by the own
// store's file reader, before any MAC is verified or anything decrypted.
// The files are made at test time with a normal count of 2048 and then
// rewritten with the hostile count in one place.
#include <gtest/gtest.h>
#include <openssl/asn1t.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "pki/pki.h"
#include "pki/providers.h"
#include "pki/stores/store_file.h"
#include "tests/files/cert_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/process.h"

namespace {

using pki::test::BufferList;
using pki::test::Cert;
using pki::test::CertParams;
using pki::test::Key;
using pki::test::LogCapture;
using pki::test::MakeCert;
using pki::test::MakeEcKey;

constexpr int kNormalCount = 2048;
constexpr char kPassword[] = "";  // as the own store writes its files

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test file: ") + what);
}

// An INTEGER holding `value`, which may lie beyond 64 bits: "2^70" style
// values are given as a decimal text.
void SetInteger(ASN1_INTEGER* target, const std::string& decimal) {
  BIGNUM* number = nullptr;
  Check(BN_dec2bn(&number, decimal.c_str()) > 0, "BN_dec2bn");
  Check(BN_to_ASN1_INTEGER(number, target) != nullptr, "BN_to_ASN1_INTEGER");
  BN_free(number);
}

// Decodes the SEQUENCE parameter of `algorithm` as `Type`, lets `change`
// rewrite it and encodes it back in place.
template <typename Type>
void RewriteParameter(X509_ALGOR* algorithm, const ASN1_ITEM* item, const std::function<void(Type*)>& change) {
  auto* params = static_cast<Type*>(ASN1_TYPE_unpack_sequence(item, algorithm->parameter));
  Check(params != nullptr, "ASN1_TYPE_unpack_sequence");
  change(params);
  Check(ASN1_TYPE_pack_sequence(item, params, &algorithm->parameter) != nullptr, "ASN1_TYPE_pack_sequence");
  ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(params), item);
}

// Sets the work of a password-based algorithm: the iteration count of PKCS#12
// PBE or of PBES2 with PBKDF2, or the parallelization parameter of PBES2 with
// scrypt.
void SetWork(X509_ALGOR* algorithm, const std::string& count) {
  if (OBJ_obj2nid(algorithm->algorithm) != NID_pbes2) {
    RewriteParameter<PBEPARAM>(algorithm, ASN1_ITEM_rptr(PBEPARAM), [&](PBEPARAM* p) { SetInteger(p->iter, count); });
    return;
  }
  RewriteParameter<PBE2PARAM>(algorithm, ASN1_ITEM_rptr(PBE2PARAM), [&](PBE2PARAM* pbes2) {
    if (OBJ_obj2nid(pbes2->keyfunc->algorithm) == NID_id_scrypt) {
      RewriteParameter<SCRYPT_PARAMS>(pbes2->keyfunc, ASN1_ITEM_rptr(SCRYPT_PARAMS),
                                      [&](SCRYPT_PARAMS* p) { SetInteger(p->parallelizationParameter, count); });
    } else {
      RewriteParameter<PBKDF2PARAM>(pbes2->keyfunc, ASN1_ITEM_rptr(PBKDF2PARAM),
                                    [&](PBKDF2PARAM* p) { SetInteger(p->iter, count); });
    }
  });
}

enum class KeyCipher { kPkcs12TripleDes, kPbkdf2Aes, kScryptAes };
enum class Hostile { kNone, kMac, kSafe, kKey };

struct FileRecipe {
  KeyCipher keyCipher = KeyCipher::kPkcs12TripleDes;
  Hostile where = Hostile::kNone;
  std::string count;  // the hostile count, decimal
};

// A shrouded key as OpenSSL makes it with the chosen algorithm and a normal
// count.
X509_SIG* Shroud(EVP_PKEY* key, KeyCipher cipher) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  Check(p8 != nullptr, "EVP_PKEY2PKCS8");
  X509_SIG* shroud = nullptr;
  switch (cipher) {
    case KeyCipher::kPkcs12TripleDes:
      shroud = PKCS8_encrypt(NID_pbe_WithSHA1And3_Key_TripleDES_CBC, nullptr, kPassword, 0, nullptr, 0, kNormalCount,
                             p8);
      break;
    case KeyCipher::kPbkdf2Aes:
      shroud = PKCS8_encrypt(-1, EVP_aes_256_cbc(), kPassword, 0, nullptr, 0, kNormalCount, p8);
      break;
    case KeyCipher::kScryptAes: {
      X509_ALGOR* pbe = PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, 1024, 8, 1);
      Check(pbe != nullptr, "PKCS5_pbe2_set_scrypt");
      shroud = PKCS8_set0_pbe(kPassword, 0, p8, pbe);
      if (shroud == nullptr) X509_ALGOR_free(pbe);
      break;
    }
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  Check(shroud != nullptr, "shroud");
  return shroud;
}

// A PKCS#12 file in the own store's layout: the certificate in a safe
// encrypted with PKCS#12 PBE, the key shrouded in a plain safe, a MAC, all
// with the empty password. `recipe` names the one count to make hostile.
// The MAC is computed after the change (with a normal count) unless the
// MAC's own count is the hostile one; then it is left as it was.
std::string BuildFile(EVP_PKEY* key, X509* cert, const FileRecipe& recipe) {
  const std::string id = "1";
  auto* idBytes = reinterpret_cast<unsigned char*>(const_cast<char*>(id.data()));
  STACK_OF(PKCS12_SAFEBAG)* certBags = nullptr;
  PKCS12_SAFEBAG* certBag = PKCS12_add_cert(&certBags, cert);
  Check(certBag != nullptr && PKCS12_add_localkeyid(certBag, idBytes, 1) == 1, "cert bag");

  X509_SIG* shroud = Shroud(key, recipe.keyCipher);
  if (recipe.where == Hostile::kKey) {
    X509_ALGOR* algorithm = nullptr;
    X509_SIG_getm(shroud, &algorithm, nullptr);
    SetWork(algorithm, recipe.count);
  }
  STACK_OF(PKCS12_SAFEBAG)* keyBags = sk_PKCS12_SAFEBAG_new_null();
  PKCS12_SAFEBAG* keyBag = PKCS12_SAFEBAG_create0_pkcs8(shroud);
  Check(keyBag != nullptr && PKCS12_add_localkeyid(keyBag, idBytes, 1) == 1, "key bag");
  sk_PKCS12_SAFEBAG_push(keyBags, keyBag);

  STACK_OF(PKCS7)* safes = nullptr;
  Check(PKCS12_add_safe(&safes, certBags, NID_pbe_WithSHA1And3_Key_TripleDES_CBC, kNormalCount, kPassword) == 1,
        "certificate safe");
  Check(PKCS12_add_safe(&safes, keyBags, -1, 0, nullptr) == 1, "key safe");
  if (recipe.where == Hostile::kSafe) SetWork(sk_PKCS7_value(safes, 0)->d.encrypted->enc_data->algorithm, recipe.count);

  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  Check(p12 != nullptr, "PKCS12_add_safes");
  Check(PKCS12_set_mac(p12, kPassword, 0, nullptr, 0, kNormalCount, nullptr) == 1, "PKCS12_set_mac");
  if (recipe.where == Hostile::kMac) {
    // Only the count changes; the MAC stays as computed, so it no longer
    // verifies. The reader must give up before it would find that out.
    const ASN1_INTEGER* iterations = nullptr;
    PKCS12_get0_mac(nullptr, nullptr, nullptr, &iterations, p12);
    Check(iterations != nullptr, "MAC iterations");
    SetInteger(const_cast<ASN1_INTEGER*>(iterations), recipe.count);
  }

  std::string out = pki::test::Pkcs12Der(p12);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(certBags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(keyBags, PKCS12_SAFEBAG_free);
  return out;
}

struct HostileCase {
  const char* name;
  FileRecipe recipe;
  const char* reason;  // what the log line says exceeds the limit
};

const std::vector<HostileCase>& HostileCases() {
  static const std::vector<HostileCase> cases = {
      {"MAC 2^31-1", {KeyCipher::kPkcs12TripleDes, Hostile::kMac, "2147483647"},
       "MAC iteration count 2147483647 exceeds the limit of 10000000"},
      {"MAC one above the limit", {KeyCipher::kPkcs12TripleDes, Hostile::kMac, "10000001"},
       "MAC iteration count 10000001 exceeds the limit of 10000000"},
      // 2^32 + 5 would wrap to 5 in a 32-bit count.
      {"MAC 2^32+5", {KeyCipher::kPkcs12TripleDes, Hostile::kMac, "4294967301"},
       "MAC iteration count 4294967301 exceeds the limit of 10000000"},
      {"MAC beyond 64 bits", {KeyCipher::kPkcs12TripleDes, Hostile::kMac, "1180591620717411303424"},
       "MAC iteration count out of range exceeds the limit of 10000000"},
      {"MAC negative", {KeyCipher::kPkcs12TripleDes, Hostile::kMac, "-1"},
       "MAC iteration count out of range exceeds the limit of 10000000"},
      {"encrypted safe", {KeyCipher::kPkcs12TripleDes, Hostile::kSafe, "2147483647"},
       "safe encryption iteration count 2147483647 exceeds the limit of 10000000"},
      {"PKCS#12 PBE shrouded key", {KeyCipher::kPkcs12TripleDes, Hostile::kKey, "2147483647"},
       "shrouded key iteration count 2147483647 exceeds the limit of 10000000"},
      {"PBKDF2 shrouded key", {KeyCipher::kPbkdf2Aes, Hostile::kKey, "2147483647"},
       "shrouded key iteration count 2147483647 exceeds the limit of 10000000"},
      // N 1024 * r 8 * p 30000: within OpenSSL's scrypt memory limit, and
      // minutes of work.
      {"scrypt shrouded key", {KeyCipher::kScryptAes, Hostile::kKey, "30000"},
       "shrouded key scrypt cost 245760000 exceeds the limit of 10000000"},
  };
  return cases;
}

class Pkcs12LimitsTest : public ::testing::Test {
 protected:
  std::string Write(const FileRecipe& recipe) {
    const std::string path = dir_.File("file.p12");
    pki::test::WriteFile(path, BuildFile(key_.get(), cert_.get(), recipe));
    return path;
  }

  // PKI_ReadCertFile into all three lists; the lines of the process-wide
  // log callback go to `log`.
  uint32_t ReadCertFile(const std::string& path, LogCapture& log, size_t* keys = nullptr) {
    BufferList keyList, certList, otherList;
    PKI_SetLogCallback(&LogCapture::Callback, log.Context());
    const uint32_t status =
        PKI_ReadCertFile(PKI_CERT_FILE_PKCS12, path.c_str(), nullptr, nullptr, &keyList, &certList, &otherList);
    PKI_SetLogCallback(nullptr, 0);
    if (keys != nullptr) *keys = keyList.Items().size();
    return status;
  }

  // The store's reader: the ProviderException's code, or 1.
  uint32_t ReadStoreFile(const std::string& path, const LogCapture& log, size_t* identities = nullptr) {
    try {
      const pki::stores::StoreContents contents = pki::stores::ReadStoreFile(path, true, log.logger());
      if (identities != nullptr) *identities = contents.identities.size();
      return PKI_STATUS_OK;
    } catch (const ProviderException& error) {
      return error.code();
    }
  }

  pki::test::TempDir dir_;
  Key key_ = MakeEcKey();
  Cert cert_ = MakeCert(CertParams{"Limits Test", 2, false, nullptr, nullptr}, key_.get());
};

TEST_F(Pkcs12LimitsTest, NormalCountsRead) {
  for (const KeyCipher cipher : {KeyCipher::kPkcs12TripleDes, KeyCipher::kPbkdf2Aes, KeyCipher::kScryptAes}) {
    SCOPED_TRACE(static_cast<int>(cipher));
    const std::string path = Write(FileRecipe{cipher, Hostile::kNone, ""});
    LogCapture log;
    size_t keys = 0;
    EXPECT_EQ(ReadCertFile(path, log, &keys), PKI_STATUS_OK);
    EXPECT_EQ(keys, 1u);
    size_t identities = 0;
    EXPECT_EQ(ReadStoreFile(path, log, &identities), PKI_STATUS_OK);
    EXPECT_EQ(identities, 1u);
    EXPECT_TRUE(log.Lines().empty()) << log.Dump();
  }
}

TEST_F(Pkcs12LimitsTest, ExcessiveWorkIsRefusedByTheFileReader) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.recipe);
    LogCapture log;
    EXPECT_EQ(ReadCertFile(path, log), PKI_STATUS_PARSE_FAILED);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"PKI_ReadCertFile: PKCS#12 file \"" + path + "\" refused: " + c.reason});
  }
}

TEST_F(Pkcs12LimitsTest, ExcessiveWorkIsRefusedByTheStoreReader) {
  for (const HostileCase& c : HostileCases()) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.recipe);
    LogCapture log;
    EXPECT_EQ(ReadStoreFile(path, log), PKI_STATUS_PARSE_FAILED);
    EXPECT_EQ(log.Messages(),
              std::vector<std::string>{"Corvane Store: Store file \"" + path + "\" refused: " + c.reason});
  }
}

}  // namespace
