// The system store: the OS trust store (bundle and hashed folder) and the
// ROOT/, CA/ and MY/ folders of the system-store root, as the provider
// hands them out and as validations, identity listings and signing use them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nvx/text.h"
#include "pki/stores/store_manager.h"
#include "pki/stores/user_certificate.h"
#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::KeyType;
using pki_test::TestCert;

// A root, an intermediate and a server certificate for host.example.
struct Chain {
  TestCert root, intermediate, leaf;
};

Chain MakeChain(pki_test::PkiBuilder& builder, const std::string& tag = "") {
  Chain chain;
  chain.root = builder.Root(CertSpec::Ca("/C=US/O=Example/CN=System Root" + tag));
  chain.intermediate = builder.Issue(chain.root, CertSpec::Ca("/C=US/O=Example/CN=System Intermediate" + tag));
  CertSpec leaf = CertSpec::Leaf("/C=US/O=Example/CN=host.example" + tag);
  leaf.subjectAltNames = {pki_test::GeneralName::Dns("host.example")};
  chain.leaf = builder.Issue(chain.intermediate, leaf);
  return chain;
}

// An identity certificate issued by `issuer`.
TestCert Identity(pki_test::PkiBuilder& builder, const TestCert& issuer, const std::string& name, KeyType keyType,
                  std::vector<int> eku = {NID_client_auth}) {
  CertSpec recipe = CertSpec::Leaf("/C=US/O=Example/CN=" + name);
  recipe.keyType = keyType;
  recipe.extKeyUsage = std::move(eku);
  return builder.Issue(issuer, recipe);
}

// A DSA key with a 160-bit q, the size whose signature id 4 gives as the
// bare r and s.
pki_test::KeyPtr Dsa1024() {
  EVP_PKEY_CTX* paramCtx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  EVP_PKEY_paramgen_init(paramCtx);
  EVP_PKEY_CTX_set_dsa_paramgen_bits(paramCtx, 1024);
  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramCtx, 160);
  EVP_PKEY_paramgen(paramCtx, &params);
  EVP_PKEY_CTX_free(paramCtx);
  EVP_PKEY_CTX* keyCtx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_keygen_init(keyCtx);
  EVP_PKEY_keygen(keyCtx, &key);
  EVP_PKEY_CTX_free(keyCtx);
  EVP_PKEY_free(params);
  return pki_test::KeyPtr(key, EVP_PKEY_free);
}

// --- validation ----------------------------------------------------------------

// The root only in the OS bundle (or only in the hashed folder), the
// intermediate only in CA/: the default settings validate the chain; the
// switch off, an SSH session with its own switch off, and a strict session
// do not look at the system store.
TEST_F(SystemStoreTest, ValidatesThroughTheOsTrustStoreOnlyWhenTheSwitchSaysSo) {
  const Chain chain = MakeChain(builder_);
  Put("CA", "intermediate.pem", chain.intermediate);
  struct Case {
    const char* what;
    bool inBundle;
    SessionSpec session;
    uint32_t expected;
  };
  SessionSpec sslOff, sshOff, sshOn, strict;
  sslOff.config = "SslUseSystemTrusts = 0\n";
  sshOff.isTls = 0;
  sshOff.config = "SshUseSystemTrusts = 0\n";
  sshOn.isTls = 0;
  strict.strict = 1;
  for (const Case& c : {Case{"bundle, defaults", true, {}, 1}, Case{"hashed folder, defaults", false, {}, 1},
                        Case{"SslUseSystemTrusts = 0", true, sslOff, 5}, Case{"SSH, switch off", true, sshOff, 5},
                        Case{"SSH, defaults", true, sshOn, 1}, Case{"strict session", true, strict, 5}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(HashedFolder());
    std::filesystem::create_directories(HashedFolder());
    WriteBundle(c.inBundle ? std::vector<TestCert>{chain.root} : std::vector<TestCert>{});
    if (!c.inBundle) AddHashed(chain.root);
    log_.Clear();
    Start(c.session);
    EXPECT_EQ(Verify(chain.leaf), c.expected) << log_.Dump();
    const bool used = c.expected == 1;
    EXPECT_EQ(log_.Has("Adding 1 trust anchors from the System Trust Store"), used) << log_.Dump();
    EXPECT_EQ(log_.Has("Adding 1 intermediate certs from the Intermediate System Store"), used) << log_.Dump();
    pki_.reset();
  }
}

// The process's open inotify descriptors.
int InotifyDescriptors() {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error).string() == "anon_inode:inotify") ++count;
  }
  return count;
}

// A bundle rewritten between two validations is seen by the second one;
// while nothing changes, nothing is read again.
TEST_F(SystemStoreTest, ReadsTheFilesAgainOnlyWhenTheyChange) {
  const Chain chain = MakeChain(builder_);
  const Chain other = MakeChain(builder_, " B");
  Put("CA", "intermediate.pem", chain.intermediate);
  WriteBundle({chain.root, other.root});
  // Only a file that had settled before it was read is remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  Start();
  // Validations right after the first read keep what it read by the
  // files' identities, without watching anything: a process that
  // validates once opens no inotify descriptor at all.
  const int descriptors = InotifyDescriptors();
  ASSERT_EQ(Verify(chain.leaf), 1u) << log_.Dump();
  uint64_t reads = System()->SourceReads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify(chain.leaf), 1u);
  EXPECT_EQ(System()->SourceReads(), reads);
  EXPECT_EQ(InotifyDescriptors(), descriptors);
  // Still in use two seconds on, the folders are read once more, watched.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  ASSERT_EQ(Verify(chain.leaf), 1u) << log_.Dump();
  EXPECT_GT(System()->SourceReads(), reads);
  EXPECT_GT(InotifyDescriptors(), descriptors);
  reads = System()->SourceReads();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Verify(chain.leaf), 1u);
  EXPECT_EQ(System()->SourceReads(), reads);

  WriteBundle({other.root});
  EXPECT_EQ(Verify(chain.leaf), 5u) << log_.Dump();
  EXPECT_GT(System()->SourceReads(), reads);
  // A folder changed in place: the intermediate rewritten without its content.
  WriteBundle({chain.root});
  EXPECT_EQ(Verify(chain.leaf), 1u) << log_.Dump();
  pki_test::WriteFile(Folder("CA") + "/intermediate.pem", "");
  EXPECT_EQ(Verify(chain.leaf), 5u) << log_.Dump();
  // The server may still send it.
  EXPECT_EQ(Verify(chain.leaf, {chain.intermediate}), 1u) << log_.Dump();
}

// A system-store root that does not exist yet is watched from above: the
// folders made later, and a root put into them, count at the next validation.
TEST_F(SystemStoreTest, ASystemStoreRootMadeLaterIsSeen) {
  const Chain chain = MakeChain(builder_);
  const std::string root = system_.File("later/system");
  setenv("NVX_SYSTEM_STORE", root.c_str(), 1);
  Start();
  EXPECT_EQ(Verify(chain.leaf, {chain.intermediate}), 5u) << log_.Dump();
  EXPECT_EQ(Verify(chain.leaf, {chain.intermediate}), 5u) << log_.Dump();
  std::filesystem::create_directories(root + "/ROOT");
  chain.root.WritePem(root + "/ROOT/root.pem");
  EXPECT_EQ(Verify(chain.leaf, {chain.intermediate}), 1u) << log_.Dump();
  std::filesystem::remove(root + "/ROOT/root.pem");
  EXPECT_EQ(Verify(chain.leaf, {chain.intermediate}), 5u) << log_.Dump();
}

// --- trust anchors and lookups -----------------------------------------------------

// Anchors come from the bundle, the hashed folder and ROOT/, each root once;
// an expired one is not handed out unless IncludeExpiredCerts is set, but is
// still found by subject.
TEST_F(SystemStoreTest, TrustAnchorsAndSubjectLookup) {
  const TestCert bundled = builder_.Root(CertSpec::Ca("/O=Example/CN=Bundled"));
  const TestCert hashed = builder_.Root(CertSpec::Ca("/O=Example/CN=Hashed"));
  const TestCert doe = builder_.Root(CertSpec::Ca("/O=Example/CN=Doe\\, John"));
  CertSpec expiredSpec = CertSpec::Ca("/O=Example/CN=Expired");
  expiredSpec.notBefore = pki_test::Now() - 30 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
  const TestCert expired = builder_.Root(expiredSpec);
  WriteBundle({bundled, hashed});
  AddHashed(hashed);
  Put("ROOT", "doe.pem", doe);
  Put("ROOT", "expired.pem", expired);

  stores::MSProvider* system = System();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(system->getType(), 0u);
  EXPECT_STREQ(system->getName(), "Microsoft Certificate Store");
  EXPECT_EQ(AnchorSubjects(*system),
            (std::vector<std::string>{"CN=Bundled, O=Example", "CN=Hashed, O=Example", "CN=\"Doe, John\", O=Example"}));

  struct Lookup {
    const char* text;
    const char* found;  // subject of the certificate found, null: none
  };
  for (const Lookup& l : {Lookup{"CN=Doe\\, John, O=Example", "CN=\"Doe, John\", O=Example"},
                          Lookup{"CN=\"Doe, John\", O=Example", "CN=\"Doe, John\", O=Example"},
                          Lookup{"CN=Expired, O=Example", "CN=Expired, O=Example"},
                          Lookup{"cn=hashed,  o=EXAMPLE", "CN=Hashed, O=Example"},
                          Lookup{"O=Example, CN=Hashed", nullptr},  // the order counts
                          Lookup{"CN=Doe, O=Example", nullptr},
                          Lookup{"CN=Doe\\, John", nullptr},
                          Lookup{"not a name", nullptr},
                          Lookup{"", nullptr}}) {
    SCOPED_TRACE(l.text);
    std::unique_ptr<CertRef> ref(system->findTrustAnchor(l.text, nullptr));
    if (l.found == nullptr) {
      EXPECT_EQ(ref, nullptr);
      continue;
    }
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->getCert().GetSubject(NVX::kNameDisplay), l.found);
    EXPECT_EQ(ref->getProviderType(), 0u);
    // The next one with the same subject: none.
    EXPECT_EQ(std::unique_ptr<CertRef>(system->findTrustAnchor(l.text, ref.get())), nullptr);
  }
  // Roots are not intermediates.
  EXPECT_EQ(std::unique_ptr<CertRef>(system->findIntermediate("CN=Hashed, O=Example", nullptr)), nullptr);
}

// The clock in whole seconds, read as the library reads it.
int64_t ClockSeconds() {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<int64_t>(now.tv_sec);
}

// A certificate is valid from the second of its notBefore through the
// second of its notAfter: a root issued this second and one that ends this
// second are handed out by the system store, kept by a validation's trust
// anchor filter and by the certificate file cache, and pass as valid
// self-signed certificates. The library reads the clock itself, so an
// attempt counts only when the clock shows the same second before the
// certificates are made and after the last check.
TEST_F(SystemStoreTest, ValidityIncludesTheSecondsOfBothEnds) {
  Start();
  const std::string cache = settings_.File("cache/certs");
  bool checked = false;
  for (int attempt = 0; attempt < 50 && !checked; ++attempt) {
    const std::string starting = "Starts Now " + std::to_string(attempt);
    const std::string ending = "Ends Now " + std::to_string(attempt);
    const int64_t now = ClockSeconds();
    CertSpec startsSpec = CertSpec::Ca("/O=Example/CN=" + starting);
    startsSpec.notBefore = static_cast<std::time_t>(now);
    CertSpec endsSpec = CertSpec::Ca("/O=Example/CN=" + ending);
    endsSpec.notBefore = static_cast<std::time_t>(now) - pki_test::kDay;
    endsSpec.notAfter = static_cast<std::time_t>(now);
    const TestCert starts = builder_.Root(startsSpec);
    const TestCert ends = builder_.Root(endsSpec);
    WriteBundle({starts, ends});
    std::filesystem::remove_all(cache);
    CacheCert(ends, "ends-" + std::to_string(attempt));
    // In the own store too: its anchors meet only the validation's filter.
    AddAnchor(ends);
    log_.Clear();

    const std::vector<std::string> anchors = AnchorSubjects(*System());
    const uint32_t verified = Verify(starts);
    const pki_test::Der startsDer = starts.ToDer();
    const pki_test::Der endsDer = ends.ToDer();
    const uint32_t startsSelfSigned = pki_->VerifySelfSigned(startsDer.data(), static_cast<uint32_t>(startsDer.size()));
    const uint32_t endsSelfSigned = pki_->VerifySelfSigned(endsDer.data(), static_cast<uint32_t>(endsDer.size()));
    if (ClockSeconds() != now) continue;
    checked = true;
    EXPECT_EQ(anchors, (std::vector<std::string>{"CN=" + starting + ", O=Example", "CN=" + ending + ", O=Example"}));
    EXPECT_EQ(verified, 1u) << log_.Dump();
    EXPECT_TRUE(LogsNone("Excluding trust anchor, expired or not yet valid: CN=" + ending + ",")) << log_.Dump();
    EXPECT_TRUE(LogsNone("Excluding trust anchor, expired or not yet valid: CN=" + starting + ",")) << log_.Dump();
    EXPECT_TRUE(log_.Has("Certificate file cache loaded with 1 certificates")) << log_.Dump();
    EXPECT_EQ(startsSelfSigned, 1u);
    EXPECT_EQ(endsSelfSigned, 1u);
  }
  ASSERT_TRUE(checked) << "no attempt stayed within one second";

  // A second later the one that ended is out.
  CertSpec endedSpec = CertSpec::Ca("/O=Example/CN=Ended");
  endedSpec.notBefore = pki_test::Now() - pki_test::kDay;
  endedSpec.notAfter = static_cast<std::time_t>(ClockSeconds()) - 1;
  WriteBundle({builder_.Root(endedSpec)});
  EXPECT_EQ(AnchorSubjects(*System()), std::vector<std::string>{});
}

TEST_F(SystemStoreTest, IncludeExpiredCertsHandsOutExpiredAnchors) {
  CertSpec expiredSpec = CertSpec::Ca("/O=Example/CN=Expired");
  expiredSpec.notBefore = pki_test::Now() - 30 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
  WriteBundle({builder_.Root(expiredSpec)});
  pki_test::WriteFile(settings_.File("pki_config"), "IncludeExpiredCerts = 1\n");
  ASSERT_NE(System(), nullptr);
  EXPECT_EQ(AnchorSubjects(*System()), std::vector<std::string>{"CN=Expired, O=Example"});
}

// CRLs of CA/: one that does not load is skipped with its line; findCrl
// matches the issuer in either rendering.
TEST_F(SystemStoreTest, CrlsOfTheIntermediateFolder) {
  const Chain chain = MakeChain(builder_);
  const pki_test::TestCrl crl = builder_.IssueCrl(chain.intermediate, {});
  pki_test::WriteFile(Folder("CA") + "/broken.crl", "-----BEGIN X509 CRL-----\nMIIBAgMEBQ==\n-----END X509 CRL-----\n");
  crl.WritePem(Folder("CA") + "/good.crl");
  Put("CA", "intermediate.pem", chain.intermediate);
  stores::MSProvider* system = System();
  ASSERT_NE(system, nullptr);
  LogCapture storeLog;
  stores::MSProvider withLog("MY", "CA", "ROOT", false, storeLog.logger());

  std::unique_ptr<CrlRef> first(withLog.nextCrl(nullptr));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::unique_ptr<CrlRef>(withLog.nextCrl(first.get())), nullptr);
  bool logged = false;
  for (const std::string& line : storeLog.Messages()) {
    logged = logged || (line.rfind("Microsoft Store: ", 0) == 0 &&
                        line.find(" in MS Store CRL version 0, issuer: ") != std::string::npos);
  }
  EXPECT_TRUE(logged) << storeLog.Dump();

  const std::string display = NVX::X509_NAME_to_str(X509_get_subject_name(chain.intermediate.x509()), NVX::kNameDisplay);
  const std::string compare = NVX::X509_NAME_to_str(X509_get_subject_name(chain.intermediate.x509()), NVX::kNameCompare);
  for (const std::string& issuer : {display, compare}) {
    std::unique_ptr<CrlRef> found(system->findCrl(issuer.c_str(), nullptr));
    ASSERT_NE(found, nullptr) << issuer;
    EXPECT_EQ(found->getCrl().GetIssuer(NVX::kNameDisplay), display);
  }
  EXPECT_EQ(std::unique_ptr<CrlRef>(system->findCrl("CN=Nobody", nullptr)), nullptr);
  // The intermediate is one; the walk skips nothing else.
  std::unique_ptr<CertRef> intermediate(system->nextIntermediate(nullptr));
  ASSERT_NE(intermediate, nullptr);
  EXPECT_EQ(intermediate->getCert().GetSubject(NVX::kNameDisplay), display);
  EXPECT_EQ(std::unique_ptr<CertRef>(system->nextIntermediate(intermediate.get())), nullptr);
}

// --- identities ----------------------------------------------------------------

// MY/ holds a PEM certificate with its key, a PKCS#12 file without
// password, one certificate for servers only, one expired, and one without
// its key: only the first two are identities, listed with "SystemCert:"
// labels that find them again.
TEST_F(SystemStoreTest, IdentitiesOfTheMyFolder) {
  const TestCert ca = builder_.Root(CertSpec::Ca("/O=Example/CN=Identity CA"));
  const TestCert alice = Identity(builder_, ca, "Alice", KeyType::kEcP256);
  const TestCert bob = Identity(builder_, ca, "Bob", KeyType::kRsa2048);
  const TestCert server = Identity(builder_, ca, "Server", KeyType::kEcP256, {NID_server_auth});
  CertSpec expiredSpec = CertSpec::Leaf("/C=US/O=Example/CN=Expired");
  expiredSpec.notBefore = pki_test::Now() - 30 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
  const TestCert expired = builder_.Issue(ca, expiredSpec);
  const TestCert keyless = Identity(builder_, ca, "Keyless", KeyType::kEcP256);
  Put("MY", "a-alice.pem", alice, true);
  PutPkcs12("b-bob.p12", bob);
  Put("MY", "c-server.pem", server, true);
  Put("MY", "d-expired.pem", expired, true);
  Put("MY", "e-keyless.pem", keyless);

  stores::MSProvider* system = System();
  ASSERT_NE(system, nullptr);
  EXPECT_EQ(IdentitySubjects(*system),
            (std::vector<std::string>{"CN=Alice, O=Example, C=US", "CN=Bob, O=Example, C=US"}));
  // Alice, Bob and Keyless were probed; a second walk probes nothing.
  EXPECT_EQ(system->KeyProbes(), 3u);
  IdentitySubjects(*system);
  EXPECT_EQ(system->KeyProbes(), 3u);

  std::unique_ptr<CUserCertificateList> list;
  ASSERT_EQ(GetUserCertificateList(PKI_STORE_SYSTEM, &list), 1u);
  ASSERT_EQ(list->GetCount(), 2u);
  std::vector<std::string> labels;
  for (IUserCertificate* cert = list->GetNext(); cert != nullptr; cert = list->GetNext()) {
    EXPECT_EQ(cert->GetStoreType(), 0u);
    labels.push_back(cert->GetIdentityLabel());
  }
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_EQ(labels[0].rfind("SystemCert:Alice#SHA1_HASH:", 0), 0u) << labels[0];
  for (size_t i = 0; i < labels.size(); ++i) {
    std::unique_ptr<CUserCertificate> found;
    ASSERT_EQ(FindUserCertificate(labels[i].c_str(), &found), 1u) << labels[i];
    EXPECT_EQ(found->GetStoreType(), 0u);
    EXPECT_EQ(found->GetSubjectSimpleName(), i == 0 ? "Alice" : "Bob");
  }
  // The same hash under the own store's prefix is not there.
  const std::string own = "CorvaneCert:" + labels[0].substr(std::strlen("SystemCert:"));
  std::unique_ptr<CUserCertificate> none;
  EXPECT_EQ(FindUserCertificate(own.c_str(), &none), 35u);

  // Issuer and serial number name the identity.
  unsigned char* issuer = nullptr;
  const int issuerLength = i2d_X509_NAME(X509_get_issuer_name(bob.x509()), &issuer);
  BIGNUM* serialBn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(bob.x509()), nullptr);
  std::vector<unsigned char> serial(static_cast<size_t>(BN_num_bytes(serialBn)));
  BN_bn2bin(serialBn, serial.data());
  BN_free(serialBn);
  const PkiCertInfo info{issuer, static_cast<uint32_t>(issuerLength), serial.data(), static_cast<uint32_t>(serial.size())};
  char label[256];
  EXPECT_EQ(pki_->ConvertCertInfoToCertIdentity(&info, label, sizeof(label)), 1u);
  EXPECT_EQ(std::string(label), labels[1]);
  OPENSSL_free(issuer);

  // Found by its hash, then no viewer on this platform.
  const NVX::Bytes hash = NVX::Cert(alice.x509()).GetPubKeyHash();
  EXPECT_EQ(pki_->ViewUserCertificate(nullptr, 0, hash.GetData(), hash.Len()), 0u);
  const NVX::Bytes serverHash = NVX::Cert(server.x509()).GetPubKeyHash();
  EXPECT_EQ(pki_->ViewUserCertificate(nullptr, 0, serverHash.GetData(), serverHash.Len()), 35u);
}

// Signing with each key type; every signature checked with OpenSSL.
TEST_F(SystemStoreTest, SignsWithEachKeyType) {
  const TestCert ca = builder_.Root(CertSpec::Ca("/O=Example/CN=Identity CA"));
  const TestCert rsa = Identity(builder_, ca, "Rsa", KeyType::kRsa2048);
  const TestCert ec = Identity(builder_, ca, "Ec", KeyType::kEcP256);
  CertSpec dsaSpec = CertSpec::Leaf("/C=US/O=Example/CN=Dsa");
  dsaSpec.key = Dsa1024();
  ASSERT_NE(dsaSpec.key, nullptr);
  dsaSpec.extKeyUsage = {NID_client_auth};
  const TestCert dsa = builder_.Issue(ca, dsaSpec);
  Put("MY", "rsa.pem", rsa, true);
  Put("MY", "ec.pem", ec, true);
  PutPkcs12("dsa.p12", dsa);
  stores::MSProvider* system = System();
  ASSERT_NE(system, nullptr);

  auto identity = [&](const TestCert& cert) {
    std::unique_ptr<IdentityRef> ref(system->nextIdentity(nullptr));
    while (ref != nullptr && X509_cmp(ref->getCert().GetX509(), cert.x509()) != 0) {
      std::unique_ptr<IdentityRef> next(system->nextIdentity(ref.get()));
      ref = std::move(next);
    }
    return ref;
  };
  const std::string data = "data to sign";
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  struct Case {
    const TestCert* cert;
    uint32_t hashId;
    uint32_t padding;
    const EVP_MD* md;
  };
  for (const Case& c : {Case{&rsa, 7, 0, EVP_sha256()}, Case{&rsa, 9, 0, EVP_sha512()},
                        Case{&rsa, 7, 912, EVP_sha256()}, Case{&rsa, 2, 0, EVP_sha1()},
                        Case{&ec, 8, 408, EVP_sha384()}, Case{&ec, 12, 0, EVP_sha256()},
                        Case{&dsa, 3, 0, EVP_sha1()}, Case{&dsa, 7, 0, EVP_sha256()}}) {
    SCOPED_TRACE(std::to_string(c.hashId) + " " + std::to_string(EVP_PKEY_get_base_id(c.cert->key())));
    std::unique_ptr<IdentityRef> ref = identity(*c.cert);
    ASSERT_NE(ref, nullptr);
    NVX::Bytes signature;
    try {
      signature = ref->signData(bytes, static_cast<uint32_t>(data.size()), c.hashId, c.padding, nullptr);
    } catch (const ProviderException& e) {
      FAIL() << "code " << e.code() << log_.Dump();
    }
    ASSERT_GT(signature.Len(), 0u);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(c.cert->x509()), nullptr);
    ASSERT_EQ(EVP_PKEY_verify_init(ctx), 1);
    EVP_PKEY_CTX_set_signature_md(ctx, c.md);
    if (c.padding == 912) {
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, EVP_MD_get_size(c.md));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    EVP_Digest(data.data(), data.size(), digest, &digestLength, c.md, nullptr);
    EXPECT_EQ(EVP_PKEY_verify(ctx, signature.GetData(), signature.Len(), digest, digestLength), 1);
    EVP_PKEY_CTX_free(ctx);
    if (EVP_PKEY_get_base_id(c.cert->key()) == EVP_PKEY_RSA) {
      EXPECT_EQ(signature.Len(), 256u);
    }
  }

  // Hash id 4: the DSA signature as r followed by s, 20 bytes each.
  std::unique_ptr<IdentityRef> dsaRef = identity(dsa);
  ASSERT_NE(dsaRef, nullptr);
  const NVX::Bytes raw = dsaRef->signData(bytes, static_cast<uint32_t>(data.size()), 4, 0, nullptr);
  ASSERT_EQ(raw.Len(), 40u);
  {
    DSA_SIG* sig = DSA_SIG_new();
    DSA_SIG_set0(sig, BN_bin2bn(raw.GetData(), 20, nullptr), BN_bin2bn(raw.GetData() + 20, 20, nullptr));
    unsigned char* der = nullptr;
    const int derLength = i2d_DSA_SIG(sig, &der);
    DSA_SIG_free(sig);
    unsigned char digest[20];
    SHA1(bytes, data.size(), digest);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(dsa.x509()), nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    EXPECT_EQ(EVP_PKEY_verify(ctx, der, static_cast<size_t>(derLength), digest, sizeof(digest)), 1);
    EVP_PKEY_CTX_free(ctx);
    OPENSSL_free(der);
  }

  // Refusals: unmapped hash ids (21), finished digests of the wrong length
  // or for the wrong key (11).
  std::unique_ptr<IdentityRef> rsaRef = identity(rsa);
  std::unique_ptr<IdentityRef> ecRef = identity(ec);
  ASSERT_NE(rsaRef, nullptr);
  ASSERT_NE(ecRef, nullptr);
  const unsigned char md5sha1[36] = {1, 2, 3};
  struct Refusal {
    IdentityRef* ref;
    uint32_t hashId;
    size_t length;
    uint32_t code;
  };
  for (const Refusal& r : {Refusal{rsaRef.get(), 10, 12, 21}, Refusal{rsaRef.get(), 11, 12, 21},
                           Refusal{rsaRef.get(), 0, 12, 21}, Refusal{rsaRef.get(), 5, 35, 11},
                           Refusal{rsaRef.get(), 6, 12, 11}, Refusal{ecRef.get(), 5, 36, 11}}) {
    SCOPED_TRACE(r.hashId);
    try {
      r.ref->signData(md5sha1, static_cast<uint32_t>(r.length), r.hashId, 0, nullptr);
      ADD_FAILURE() << "signed";
    } catch (const ProviderException& e) {
      EXPECT_EQ(e.code(), r.code);
    }
  }
  // Hash id 5: a finished MD5 and SHA-1 pair, signed without an algorithm name.
  const NVX::Bytes pair = rsaRef->signData(md5sha1, 36, 5, 0, nullptr);
  ASSERT_EQ(pair.Len(), 256u);
  std::vector<unsigned char> recovered(256);
  size_t recoveredLength = recovered.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(X509_get0_pubkey(rsa.x509()), nullptr);
  EVP_PKEY_verify_recover_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  ASSERT_EQ(EVP_PKEY_verify_recover(ctx, recovered.data(), &recoveredLength, pair.GetData(), pair.Len()), 1);
  EVP_PKEY_CTX_free(ctx);
  EXPECT_EQ(std::vector<unsigned char>(recovered.begin(), recovered.begin() + static_cast<long>(recoveredLength)),
            std::vector<unsigned char>(md5sha1, md5sha1 + 36));
}

// The key cache answers for a certificate seen before even when its key has
// gone since; signing then fails with 12.
TEST_F(SystemStoreTest, AKeyThatWentAwayFailsTheSignature) {
  const TestCert ca = builder_.Root(CertSpec::Ca("/O=Example/CN=Identity CA"));
  const TestCert alice = Identity(builder_, ca, "Alice", KeyType::kEcP256);
  Put("MY", "alice.pem", alice, true);
  LogCapture storeLog;
  stores::MSProvider system("MY", "CA", "ROOT", false, storeLog.logger());
  ASSERT_EQ(IdentitySubjects(system).size(), 1u);
  Put("MY", "alice.pem", alice, false);
  std::unique_ptr<IdentityRef> ref(system.nextIdentity(nullptr));
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(system.KeyProbes(), 1u);
  try {
    ref->signData(reinterpret_cast<const unsigned char*>("x"), 1, 7, 0, nullptr);
    ADD_FAILURE() << "signed";
  } catch (const ProviderException& e) {
    EXPECT_EQ(e.code(), 12u);
  }
  EXPECT_TRUE(storeLog.Has("Microsoft Store: CryptAcquireCertificatePrivateKey: error (0x80090016) Keyset does not exist"))
      << storeLog.Dump();
}

// --- chains ------------------------------------------------------------------------

TEST_F(SystemStoreTest, ChainsAreBuiltOverRootAndCa) {
  const Chain chain = MakeChain(builder_);
  const TestCert ca = builder_.Root(CertSpec::Ca("/O=Example/CN=Identity CA"));
  const TestCert alice = Identity(builder_, ca, "Alice", KeyType::kEcP256);
  WriteBundle({chain.root, ca});
  Put("MY", "alice.pem", alice, true);
  LogCapture storeLog;
  stores::MSProvider system("MY", "CA", "ROOT", false, storeLog.logger());

  const pki_test::Der leaf = chain.leaf.ToDer();
  NVX::Cert** certs = nullptr;
  // No intermediate in CA/ yet: a partial chain.
  EXPECT_EQ(system.getSystemCertChains(leaf.data(), static_cast<uint32_t>(leaf.size()), &certs), 0u);
  EXPECT_EQ(certs, nullptr);
  EXPECT_TRUE(storeLog.Has("Microsoft Store: getSystemCertChains could not retrieve the complete chain."));

  Put("CA", "intermediate.pem", chain.intermediate);
  ASSERT_EQ(system.getSystemCertChains(leaf.data(), static_cast<uint32_t>(leaf.size()), &certs), 3u);
  const std::unique_ptr<NVX::Cert*[]> owned(certs);
  std::vector<std::unique_ptr<NVX::Cert>> elements;
  for (int i = 0; i < 3; ++i) elements.emplace_back(certs[i]);
  EXPECT_EQ(X509_cmp(elements[0]->GetX509(), chain.leaf.x509()), 0);
  EXPECT_EQ(X509_cmp(elements[1]->GetX509(), chain.intermediate.x509()), 0);
  EXPECT_EQ(X509_cmp(elements[2]->GetX509(), chain.root.x509()), 0);

  EXPECT_EQ(system.getSystemCertChains(nullptr, 0, &certs), 0u);
  EXPECT_TRUE(storeLog.Has("Microsoft Store: getSystemCertChains: Cert reference is NULL."));
  EXPECT_EQ(system.getCertChains(nullptr, &certs), 0u);
  EXPECT_TRUE(storeLog.Has("Microsoft Store: getCertChains: Cert reference is NULL."));

  std::unique_ptr<IdentityRef> identity(system.nextIdentity(nullptr));
  ASSERT_NE(identity, nullptr);
  ASSERT_EQ(system.getCertChains(identity.get(), &certs), 2u);
  const std::unique_ptr<NVX::Cert*[]> identityChain(certs);
  std::unique_ptr<NVX::Cert> first(certs[0]), second(certs[1]);
  EXPECT_EQ(X509_cmp(second->GetX509(), ca.x509()), 0);
}

}  // namespace
}  // namespace pki::test
