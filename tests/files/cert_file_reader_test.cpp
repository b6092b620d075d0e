// The certificate file readers, through PKI_ReadCertFile and the reader by
// file extension, on files made at test time.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "pki/crypto/facade.h"
#include "pki/files/read_cert_file.h"
#include "pki/pki.h"
#include "tests/files/cert_fixtures.h"
#include "tests/support/process.h"

namespace {

using pki::test::BufferList;
using pki::test::Cert;
using pki::test::CertParams;
using pki::test::Key;
using pki::test::MakeCert;
using pki::test::MakeEcKey;
using pki::test::MakeRsaKey;
using pki::test::RunProcess;
using pki::test::TempDir;
using pki::test::ToDer;
using pki::test::ToPem;
using pki::test::WriteFile;

constexpr uint32_t kPkcs12 = PKI_CERT_FILE_PKCS12;
constexpr uint32_t kPkcs7 = PKI_CERT_FILE_PKCS7;
constexpr uint32_t kX509 = PKI_CERT_FILE_X509;

// The password callback has no context: what it answers and how often it
// was asked live here.
struct CallbackRecord {
  int calls = 0;
  uint32_t lastSize = 0;
  std::string answer;
  bool fillWhole = false;  // fill all bytes, with no terminator
};
CallbackRecord g_callback;

void PasswordCallback(char* buffer, uint32_t size) {
  ++g_callback.calls;
  g_callback.lastSize = size;
  if (g_callback.fillWhole) {
    std::memset(buffer, 'x', size);
    return;
  }
  std::strncpy(buffer, g_callback.answer.c_str(), size - 1);
}

// Answers "secret" and records nothing, for callers on several threads.
void SecretCallback(char* buffer, uint32_t size) { std::strncpy(buffer, "secret", size - 1); }

// A CA, an end-entity certificate issued by it and the end-entity's key.
struct SmallPki {
  Key caKey = MakeEcKey();
  Cert ca = MakeCert(CertParams{"Test CA", 2, true, nullptr, nullptr}, caKey.get());
  Key leafKey = MakeEcKey();
  Cert leaf = MakeCert(CertParams{"Test Leaf", 2, false, ca.get(), caKey.get()}, leafKey.get());
};

class CertFileReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { g_callback = CallbackRecord{}; }

  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    WriteFile(path, content);
    return path;
  }

  // `openssl pkcs12 -export` of the leaf with its key and the CA as a
  // further certificate, with the given password and options.
  std::string ExportPkcs12(const std::string& name, const std::string& password,
                           const std::vector<std::string>& options, EVP_PKEY* key = nullptr, X509* cert = nullptr) {
    Write("leaf.pem", ToPem(cert != nullptr ? cert : pki_.leaf.get()));
    Write("leaf.key", pki::test::KeyToPem(key != nullptr ? key : pki_.leafKey.get()));
    Write("ca.pem", ToPem(pki_.ca.get()));
    std::vector<std::string> argv = {"openssl", "pkcs12", "-export", "-in", dir_.File("leaf.pem"),
                                     "-inkey", dir_.File("leaf.key"), "-certfile", dir_.File("ca.pem"),
                                     "-out", dir_.File(name), "-passout", "pass:" + password};
    argv.insert(argv.end(), options.begin(), options.end());
    // The library points OPENSSL_MODULES at its own folder; the command
    // finds its providers in OpenSSL's.
    const auto result = RunProcess(argv, {{"OPENSSL_MODULES", ""}});
    EXPECT_EQ(result.exitCode, 0) << result.errors;
    return dir_.File(name);
  }

  TempDir dir_;
  SmallPki pki_;
};

// --- PKCS#12 -----------------------------------------------------------------

struct Pkcs12Variant {
  const char* name;
  std::vector<std::string> options;
  bool rsa;
};

class Pkcs12VariantTest : public CertFileReaderTest, public ::testing::WithParamInterface<Pkcs12Variant> {};

// Files written by old and new tools: RC2-40 and 3DES (which need OpenSSL's
// legacy provider), PBES2 with AES, and unencrypted bags. Each opens with
// the password from the callback, asked exactly once.
TEST_P(Pkcs12VariantTest, OpensWithThePasswordFromTheCallback) {
  const Pkcs12Variant& variant = GetParam();
  Key rsaKey;
  Cert rsaLeaf;
  if (variant.rsa) {
    rsaKey = MakeRsaKey();
    rsaLeaf = MakeCert(CertParams{"RSA Leaf", 2, false, pki_.ca.get(), pki_.caKey.get()}, rsaKey.get());
  }
  X509* leaf = variant.rsa ? rsaLeaf.get() : pki_.leaf.get();
  const std::string path = ExportPkcs12("file.p12", "secret", variant.options, rsaKey.get(), rsaLeaf.get());
  g_callback.answer = "secret";

  BufferList keys, ids, certs;
  ASSERT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 1u);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_EQ(g_callback.lastSize, 128u);
  ASSERT_EQ(keys.Items().size(), 1u);
  EXPECT_TRUE(pki::test::KeyMatches(keys.Items()[0], leaf));
  EXPECT_EQ(ids.Items(), std::vector<std::string>{ToDer(leaf)});
  EXPECT_EQ(certs.Items(), std::vector<std::string>{ToDer(pki_.ca.get())});
}

INSTANTIATE_TEST_SUITE_P(
    OldAndNewFiles, Pkcs12VariantTest,
    ::testing::Values(
        Pkcs12Variant{"Legacy", {"-legacy"}, false},
        Pkcs12Variant{"Rc2Forty", {"-legacy", "-certpbe", "PBE-SHA1-RC2-40", "-keypbe", "PBE-SHA1-RC2-40"}, false},
        Pkcs12Variant{"TripleDes", {"-certpbe", "PBE-SHA1-3DES", "-keypbe", "PBE-SHA1-3DES", "-macalg", "sha1"}, true},
        Pkcs12Variant{"Pbes2Aes256", {"-certpbe", "AES-256-CBC", "-keypbe", "AES-256-CBC"}, true},
        Pkcs12Variant{"Pbes2Aes128Sha512Mac", {"-certpbe", "AES-128-CBC", "-keypbe", "AES-128-CBC", "-macalg", "sha512"}, false},
        Pkcs12Variant{"Unencrypted", {"-certpbe", "NONE", "-keypbe", "NONE"}, false}),
    [](const ::testing::TestParamInfo<Pkcs12Variant>& info) { return std::string(info.param.name); });

// OpenSSL's legacy provider is activated by the first file that needs it,
// not when the library starts. Checked in a fresh process (the test is run
// again alone), as an earlier test here may already have read such a file.
TEST_F(CertFileReaderTest, LegacyProviderIsActivatedByTheFirstFileThatNeedsIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto check = [this] {
    // A modern file first: the library is started, and needs no legacy
    // algorithm for it.
    const std::string modern =
        ExportPkcs12("modern.p12", "secret", {"-certpbe", "AES-256-CBC", "-keypbe", "AES-256-CBC"});
    const std::string old = ExportPkcs12("old.p12", "secret", {"-legacy"});
    g_callback.answer = "secret";
    BufferList keys, ids, certs;
    if (PKI_ReadCertFile(kPkcs12, modern.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs) != 1u) _exit(1);
    if (OSSL_PROVIDER_available(nullptr, "default") != 1) _exit(2);
    if (OSSL_PROVIDER_available(nullptr, "legacy") != 0) _exit(3);
    BufferList oldKeys, oldIds, oldCerts;
    if (PKI_ReadCertFile(kPkcs12, old.c_str(), &PasswordCallback, nullptr, &oldKeys, &oldIds, &oldCerts) != 1u) {
      _exit(4);
    }
    if (oldKeys.Items().size() != 1u || !pki::test::KeyMatches(oldKeys.Items()[0], pki_.leaf.get())) _exit(5);
    _exit(OSSL_PROVIDER_available(nullptr, "legacy") == 1 ? 0 : 6);
  };
  EXPECT_EXIT(check(), ::testing::ExitedWithCode(0), "");
}

TEST_F(CertFileReaderTest, FileWithEmptyPasswordOpensWithoutCallback) {
  const std::string path = ExportPkcs12("empty.p12", "", {});
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 1u);
  EXPECT_EQ(g_callback.calls, 0);
  EXPECT_EQ(keys.Items().size(), 1u);
  EXPECT_EQ(ids.Items().size(), 1u);
  EXPECT_EQ(certs.Items().size(), 1u);
}

// A MAC made with no password at all (not even the empty text) opens too.
TEST_F(CertFileReaderTest, FileWithoutAnyPasswordOpensWithoutCallback) {
  const std::string path = Write("none.p12", pki::test::BuildPkcs12({{pki_.leafKey.get(), pki_.leaf.get(), nullptr, "1"}},
                                                                     {pki_.ca.get()}, nullptr, nullptr));
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 1u);
  EXPECT_EQ(g_callback.calls, 0);
  ASSERT_EQ(keys.Items().size(), 1u);
  EXPECT_TRUE(pki::test::KeyMatches(keys.Items()[0], pki_.leaf.get()));
  EXPECT_EQ(certs.Items(), std::vector<std::string>{ToDer(pki_.ca.get())});
}

TEST_F(CertFileReaderTest, WrongPasswordIsAskedOnceAndGives30) {
  const std::string path = ExportPkcs12("file.p12", "secret", {});
  g_callback.answer = "guess";
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 30u);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_EQ(keys.get(), nullptr);
}

TEST_F(CertFileReaderTest, PasswordFileWithoutCallbackGives30) {
  const std::string path = ExportPkcs12("file.p12", "secret", {});
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), nullptr, nullptr, &keys, &ids, &certs), 30u);
}

// A callback that fills the whole buffer without a terminator is cut at
// 127 characters and nothing is read past the buffer.
TEST_F(CertFileReaderTest, CallbackWithoutTerminatorIsCut) {
  const std::string path = ExportPkcs12("file.p12", std::string(127, 'x'), {});
  g_callback.fillWhole = true;
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 1u);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_EQ(keys.Items().size(), 1u);
}

// The store's own layout: MAC and certificates with "", the key shrouded
// with the user's password. The callback is asked once, for the key.
TEST_F(CertFileReaderTest, KeyWithItsOwnPasswordAsksForIt) {
  const std::string path = Write("store.p12", pki::test::BuildPkcs12({{pki_.leafKey.get(), pki_.leaf.get(), "key pass", "1"}},
                                                                      {}, "", ""));
  g_callback.answer = "key pass";
  BufferList keys, ids, certs;
  ASSERT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 1u);
  EXPECT_EQ(g_callback.calls, 1);
  ASSERT_EQ(keys.Items().size(), 1u);
  EXPECT_TRUE(pki::test::KeyMatches(keys.Items()[0], pki_.leaf.get()));
  EXPECT_EQ(certs.get(), nullptr);

  g_callback = CallbackRecord{};
  g_callback.answer = "wrong";
  BufferList keys2, ids2;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys2, &ids2, nullptr), 30u);
  EXPECT_EQ(g_callback.calls, 1);
  EXPECT_EQ(keys2.get(), nullptr);
}

// Keys and identity certificates come in two lists of equal order; keys
// stored in the clear and shrouded keys both come out.
TEST_F(CertFileReaderTest, SeveralIdentitiesKeepTheirOrder) {
  Key key2 = MakeRsaKey();
  Cert leaf2 = MakeCert(CertParams{"Second", 2, false, pki_.ca.get(), pki_.caKey.get()}, key2.get());
  Key key3 = MakeEcKey();
  Cert leaf3 = MakeCert(CertParams{"Third", 2, false, pki_.ca.get(), pki_.caKey.get()}, key3.get());
  const std::string path = Write(
      "three.p12", pki::test::BuildPkcs12({{pki_.leafKey.get(), pki_.leaf.get(), "pw", "a"},
                                           {key2.get(), leaf2.get(), nullptr, "b"},
                                           {key3.get(), leaf3.get(), "pw", "c"}},
                                          {pki_.ca.get()}, "pw", "pw"));
  g_callback.answer = "pw";
  BufferList keys, ids, certs;
  ASSERT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 1u);
  EXPECT_EQ(g_callback.calls, 1);
  const std::vector<X509*> expected = {pki_.leaf.get(), leaf2.get(), leaf3.get()};
  ASSERT_EQ(keys.Items().size(), 3u);
  ASSERT_EQ(ids.Items().size(), 3u);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(ids.Items()[i], ToDer(expected[i])) << i;
    EXPECT_TRUE(pki::test::KeyMatches(keys.Items()[i], expected[i])) << i;
  }
  EXPECT_EQ(certs.Items(), std::vector<std::string>{ToDer(pki_.ca.get())});
}

TEST_F(CertFileReaderTest, IdentitiesOnlyWhenBothListsAreGiven) {
  const std::string path = ExportPkcs12("empty.p12", "", {});
  BufferList keys, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), nullptr, nullptr, &keys, nullptr, &certs), 1u);
  EXPECT_EQ(keys.get(), nullptr);
  EXPECT_EQ(certs.Items(), std::vector<std::string>{ToDer(pki_.ca.get())});

  BufferList keys2, ids2;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), nullptr, nullptr, &keys2, &ids2, nullptr), 1u);
  EXPECT_EQ(keys2.Items().size(), 1u);
  EXPECT_EQ(ids2.Items(), std::vector<std::string>{ToDer(pki_.leaf.get())});
}

TEST_F(CertFileReaderTest, Pkcs12Failures) {
  const std::string p12 = ExportPkcs12("empty.p12", "", {});
  const std::string notP12 = Write("cert.p12", ToDer(pki_.ca.get()));
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, p12.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 27u);
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, dir_.File("missing.p12").c_str(), nullptr, nullptr, &keys, &ids, &certs), 28u);
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, nullptr, nullptr, nullptr, &keys, &ids, &certs), 28u);
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, notP12.c_str(), nullptr, nullptr, &keys, &ids, &certs), 29u);
  EXPECT_EQ(keys.get(), nullptr);
  EXPECT_EQ(certs.get(), nullptr);
  EXPECT_EQ(ERR_peek_error(), 0u) << "the reader leaves no errors queued";
}

// Certificates encrypted with another password than the MAC's: the MAC
// opens, the safe does not decrypt.
TEST_F(CertFileReaderTest, SafeThatDoesNotDecryptGives29) {
  const std::string path = Write("mixed.p12", pki::test::BuildPkcs12({{pki_.leafKey.get(), pki_.leaf.get(), nullptr, "1"}},
                                                                      {pki_.ca.get()}, "other", ""));
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 29u);
  EXPECT_EQ(g_callback.calls, 0);
  EXPECT_EQ(keys.get(), nullptr);
}

// A certificate marked as an identity (localKeyID) whose key is missing
// has no key that any password opens; with nothing to decrypt there is no
// password to ask for.
TEST_F(CertFileReaderTest, IdentityWithoutKeyGives30) {
  const std::string path = Write("keyless.p12", pki::test::BuildPkcs12({{nullptr, pki_.leaf.get(), nullptr, "1"}},
                                                                        {}, "", ""));
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs), 30u);
  EXPECT_EQ(g_callback.calls, 0);
  EXPECT_EQ(ids.get(), nullptr);
  // Asked only for the other certificates, the file reads.
  BufferList certsOnly;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, path.c_str(), nullptr, nullptr, nullptr, nullptr, &certsOnly), 1u);
}

TEST_F(CertFileReaderTest, VersionOneCertificatesInPkcs12AreRefused) {
  Key v1Key = MakeEcKey();
  Cert v1 = MakeCert(CertParams{"Old", 0, false, nullptr, nullptr}, v1Key.get());
  const std::string asIdentity = Write("v1id.p12", pki::test::BuildPkcs12({{v1Key.get(), v1.get(), nullptr, "1"}}, {}, "", ""));
  const std::string asOther = Write("v1other.p12", pki::test::BuildPkcs12({}, {pki_.ca.get(), v1.get()}, "", ""));
  BufferList keys, ids, certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, asIdentity.c_str(), nullptr, nullptr, &keys, &ids, &certs), 31u);
  EXPECT_EQ(keys.get(), nullptr);
  BufferList certs2;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs12, asOther.c_str(), nullptr, nullptr, nullptr, nullptr, &certs2), 31u);
  // What came before the refused certificate stays in the list.
  EXPECT_EQ(certs2.Items(), std::vector<std::string>{ToDer(pki_.ca.get())});
}

// Runs in a child process, as FIPS mode cannot be left again: reads a
// PKCS#12 file and a PEM certificate with FIPS mode on. Returns 0 when both
// were read and FIPS mode is in force again afterwards.
int ReadInFipsMode(const std::string& p12Path, const std::string& pemPath) {
  ICryptoApi* api = pki::Crypto();
  if (api->SetFIPSMode(1) != 1) return 2;
  // Proof that the relaxation is needed: without it the MAC cannot even be
  // computed.
  BIO* bio = BIO_new_file(p12Path.c_str(), "rb");
  PKCS12* p12 = d2i_PKCS12_bio(bio, nullptr);
  const int strictMac = PKCS12_verify_mac(p12, "secret", -1);
  PKCS12_free(p12);
  BIO_free(bio);
  if (strictMac == 1) return 3;
  g_callback.answer = "secret";
  BufferList keys, ids, certs, pemCerts;
  if (PKI_ReadCertFile(kPkcs12, p12Path.c_str(), &PasswordCallback, nullptr, &keys, &ids, &certs) != 1) return 4;
  if (keys.Items().size() != 1 || ids.Items().size() != 1 || certs.Items().size() != 1) return 5;
  if (PKI_ReadCertFile(kX509, pemPath.c_str(), nullptr, nullptr, nullptr, nullptr, &pemCerts) != 1) return 6;
  if (EVP_default_properties_is_fips_enabled(nullptr) != 1 || api->GetFIPSState() != PKI_FIPS_ON) return 7;

  // Reads on several threads at once: none of them finds FIPS switched
  // back on under its feet by another one finishing.
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        BufferList threadKeys, threadIds;
        if (PKI_ReadCertFile(kPkcs12, p12Path.c_str(), &SecretCallback, nullptr, &threadKeys, &threadIds,
                             nullptr) != 1) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  if (failures != 0) return 8;
  if (EVP_default_properties_is_fips_enabled(nullptr) != 1) return 9;
  return 0;
}

// In FIPS mode (default properties "fips=yes", and no FIPS provider on this
// machine) files are still read, and FIPS mode is back afterwards.
TEST_F(CertFileReaderTest, FipsModeIsRelaxedWhileReading) {
  const std::string path = ExportPkcs12("file.p12", "secret", {});
  const std::string pem = Write("leaf.crt", ToPem(pki_.leaf.get()));
  EXPECT_EXIT(std::exit(ReadInFipsMode(path, pem)), ::testing::ExitedWithCode(0), "");
}

// --- PKCS#7 ------------------------------------------------------------------

TEST_F(CertFileReaderTest, Pkcs7KeepsCaCertificatesAndReports31ForOthers) {
  Key subKey = MakeEcKey();
  Cert sub = MakeCert(CertParams{"Sub CA", 2, true, pki_.ca.get(), pki_.caKey.get()}, subKey.get());
  const std::string path = Write("bundle.p7b", pki::test::Pkcs7Der({pki_.ca.get(), pki_.leaf.get(), sub.get()}));
  BufferList certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs7, path.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 31u);
  EXPECT_EQ(certs.Items(), (std::vector<std::string>{ToDer(pki_.ca.get()), ToDer(sub.get())}));
}

TEST_F(CertFileReaderTest, Pkcs7OfCasOnly) {
  // A self-issued certificate counts as a CA even with cA false.
  Key selfKey = MakeEcKey();
  Cert self = MakeCert(CertParams{"Self", 2, false, nullptr, nullptr}, selfKey.get());
  const std::string path = Write("bundle.p7b", pki::test::Pkcs7Der({self.get(), pki_.ca.get()}));
  BufferList certs;
  EXPECT_EQ(PKI_ReadCertFile(kPkcs7, path.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 1u);
  EXPECT_EQ(certs.Items(), (std::vector<std::string>{ToDer(self.get()), ToDer(pki_.ca.get())}));
}

TEST_F(CertFileReaderTest, Pkcs7EdgeCases) {
  BufferList certs;
  const std::string empty = Write("empty.p7b", pki::test::Pkcs7Der({}));
  EXPECT_EQ(PKI_ReadCertFile(kPkcs7, empty.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 1u);
  const std::string garbage = Write("garbage.p7b", "not a bundle");
  EXPECT_EQ(PKI_ReadCertFile(kPkcs7, garbage.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 29u);
  EXPECT_EQ(PKI_ReadCertFile(kPkcs7, dir_.File("missing.p7b").c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 28u);
  EXPECT_EQ(PKI_ReadCertFile(kPkcs7, empty.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 27u);
  EXPECT_EQ(certs.get(), nullptr);
}

// --- single certificates -------------------------------------------------------

TEST_F(CertFileReaderTest, SingleCertificateInDerOrPem) {
  const std::string der = Write("leaf.cer", ToDer(pki_.leaf.get()));
  const std::string pem = Write("leaf.crt", ToPem(pki_.leaf.get()));
  BufferList certs;
  EXPECT_EQ(PKI_ReadCertFile(kX509, der.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 1u);
  EXPECT_EQ(PKI_ReadCertFile(kX509, pem.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 1u);
  // Both appended, at the end of the list.
  EXPECT_EQ(certs.Items(), (std::vector<std::string>{ToDer(pki_.leaf.get()), ToDer(pki_.leaf.get())}));
}

// PEM: the first certificate of the file, after any other block.
TEST_F(CertFileReaderTest, PemTakesTheFirstCertificate) {
  const std::string path =
      Write("chain.crt", pki::test::KeyToPem(pki_.leafKey.get()) + ToPem(pki_.leaf.get()) + ToPem(pki_.ca.get()));
  BufferList certs;
  EXPECT_EQ(PKI_ReadCertFile(kX509, path.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 1u);
  EXPECT_EQ(certs.Items(), std::vector<std::string>{ToDer(pki_.leaf.get())});
}

// A DER or PEM version 1 certificate is refused with 31.
TEST_F(CertFileReaderTest, VersionOneCertificateIsRefused) {
  Key key = MakeEcKey();
  Cert v1 = MakeCert(CertParams{"Old", 0, false, nullptr, nullptr}, key.get());
  const std::string der = Write("v1.cer", ToDer(v1.get()));
  const std::string pem = Write("v1.crt", ToPem(v1.get()));
  BufferList certs;
  EXPECT_EQ(PKI_ReadCertFile(kX509, der.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 31u);
  EXPECT_EQ(PKI_ReadCertFile(kX509, pem.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 31u);
  EXPECT_EQ(certs.get(), nullptr);
}

TEST_F(CertFileReaderTest, SingleCertificateFailures) {
  const std::string garbage = Write("garbage.cer", "neither DER nor PEM");
  // A PEM block that claims to be encrypted gets no password (and no
  // prompt on the terminal).
  std::string pem = ToPem(pki_.leaf.get());
  pem.insert(pem.find('\n') + 1, "Proc-Type: 4,ENCRYPTED\nDEK-Info: AES-128-CBC,00112233445566778899AABBCCDDEEFF\n\n");
  const std::string encrypted = Write("encrypted.crt", pem);
  BufferList certs;
  EXPECT_EQ(PKI_ReadCertFile(kX509, garbage.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 29u);
  EXPECT_EQ(PKI_ReadCertFile(kX509, encrypted.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 29u);
  EXPECT_EQ(PKI_ReadCertFile(kX509, dir_.File("missing.cer").c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 28u);
  // Without a list there is nothing to do.
  EXPECT_EQ(PKI_ReadCertFile(kX509, garbage.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr), 1u);
  EXPECT_EQ(certs.get(), nullptr);
}

TEST_F(CertFileReaderTest, UnknownFileType) {
  const std::string path = Write("leaf.cer", ToDer(pki_.leaf.get()));
  BufferList certs;
  for (uint32_t type : {0u, 4u, 0xFFFFFFFFu}) {
    EXPECT_EQ(PKI_ReadCertFile(type, path.c_str(), nullptr, nullptr, nullptr, nullptr, &certs), 26u) << type;
  }
  EXPECT_EQ(certs.get(), nullptr);
}

// --- by extension ------------------------------------------------------------------

struct ExtensionCase {
  const char* name;
  const char* file;
  enum Content { kDer, kPem, kPkcs7, kPkcs12 } content;
  uint32_t status;
  size_t keys;  // number of keys expected
  size_t certs;
};

class ReadByExtensionTest : public CertFileReaderTest, public ::testing::WithParamInterface<ExtensionCase> {};

TEST_P(ReadByExtensionTest, ChoosesTheReader) {
  const ExtensionCase& c = GetParam();
  std::string path;
  switch (c.content) {
    case ExtensionCase::kDer: path = Write(c.file, ToDer(pki_.ca.get())); break;
    case ExtensionCase::kPem: path = Write(c.file, ToPem(pki_.ca.get())); break;
    case ExtensionCase::kPkcs7: path = Write(c.file, pki::test::Pkcs7Der({pki_.ca.get()})); break;
    case ExtensionCase::kPkcs12: path = ExportPkcs12(c.file, "secret", {}); break;
  }
  BufferList keys, ids, certs;
  EXPECT_EQ(pki::files::ReadCertFileByExtension(path.c_str(), "secret", &keys, &ids, &certs), c.status);
  EXPECT_EQ(keys.Items().size(), c.keys);
  EXPECT_EQ(ids.Items().size(), c.keys);
  EXPECT_EQ(certs.Items().size(), c.certs);
}

INSTANTIATE_TEST_SUITE_P(
    Extensions, ReadByExtensionTest,
    ::testing::Values(ExtensionCase{"CerDer", "ca.cer", ExtensionCase::kDer, 1, 0, 1},
                      ExtensionCase{"CrtPem", "ca.crt", ExtensionCase::kPem, 1, 0, 1},
                      ExtensionCase{"UpperCaseCrt", "ca.CRT", ExtensionCase::kPem, 1, 0, 1},
                      ExtensionCase{"P7b", "ca.p7b", ExtensionCase::kPkcs7, 1, 0, 1},
                      ExtensionCase{"Spc", "ca.Spc", ExtensionCase::kPkcs7, 1, 0, 1},
                      ExtensionCase{"P12", "id.p12", ExtensionCase::kPkcs12, 1, 1, 1},
                      ExtensionCase{"Pfx", "id.PFX", ExtensionCase::kPkcs12, 1, 1, 1},
                      ExtensionCase{"NoExtension", "identity", ExtensionCase::kPkcs12, 1, 1, 1},
                      ExtensionCase{"OtherExtensionIsPkcs12", "id.bin", ExtensionCase::kPkcs12, 1, 1, 1},
                      ExtensionCase{"DerUnderOtherExtension", "ca.der", ExtensionCase::kDer, 29, 0, 0},
                      ExtensionCase{"PemBundleUnderP7b", "ca.p7b", ExtensionCase::kPem, 29, 0, 0}),
    [](const ::testing::TestParamInfo<ExtensionCase>& info) { return std::string(info.param.name); });

TEST_F(CertFileReaderTest, ByExtensionPasswordIsCutAt127Characters) {
  const std::string password(127, 'p');
  const std::string path = ExportPkcs12("long.pfx", password, {});
  BufferList keys, ids, certs;
  EXPECT_EQ(pki::files::ReadCertFileByExtension(path.c_str(), (password + "ignored").c_str(), &keys, &ids, &certs), 1u);
  EXPECT_EQ(keys.Items().size(), 1u);
  BufferList keys2, ids2;
  EXPECT_EQ(pki::files::ReadCertFileByExtension(path.c_str(), nullptr, &keys2, &ids2, nullptr), 30u);
}

}  // namespace
