// Forgeries and broken stores against the system store: only a chain whose
// root is a genuine, current trust anchor of the OS trust store or ROOT/
// passes, and only when the session lets the system store take part.
#include <gtest/gtest.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/system_store/system_store_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

// One byte more than the store reads of one file.
size_t kHugeBytes() { return static_cast<size_t>(stores::kMaxSourceFileBytes) + 1; }

struct Pki {
  TestCert root, intermediate, leaf;
};

class SystemStoreAdversarialTest : public SystemStoreTest {
 protected:
  Pki Make() {
    Pki pki;
    pki.root = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
    pki.intermediate = builder_.Issue(pki.root, CertSpec::Ca("/C=US/O=Example/CN=Adversarial Intermediate"));
    pki.leaf = builder_.Issue(pki.intermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
    return pki;
  }
  // Starts a session on files that have settled and validates until what
  // was read is kept (see Settle): a further validation reads nothing.
  void StartKept(bool watched, const TestCert& leaf) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    log_.Clear();
    Start();
    ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
    Settle(watched, leaf);
    const uint64_t reads = System()->SourceReads();
    ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
    ASSERT_EQ(System()->SourceReads(), reads);
  }
  // A folder is kept by its files' identities right after its first read,
  // and by watches once it is still in use two seconds on: `watched` waits
  // for the second and validates once more so that the watches are set.
  void Settle(bool watched, const TestCert& leaf) {
    if (!watched) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
  }
};

// The two ways a folder read earlier is kept.
constexpr bool kKeptModes[] = {false, true};
const char* KeptMode(bool watched) { return watched ? "kept by watches" : "kept by identities"; }

// The certificate as a "TRUSTED CERTIFICATE" block (defined below).
std::string TrustedPem(const TestCert& cert, const std::vector<int>& trusted, const std::vector<int>& rejected);

TEST_F(SystemStoreAdversarialTest, OnlyTheGenuineCasePasses) {
  const Pki pki = Make();
  // The same names as the genuine root and intermediate, other keys.
  const TestCert impostorRoot = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
  const TestCert forgedIntermediate =
      builder_.Issue(impostorRoot, CertSpec::Ca("/C=US/O=Example/CN=Adversarial Intermediate"));
  const TestCert forgedLeaf = builder_.Issue(forgedIntermediate, CertSpec::Leaf("/C=US/O=Example/CN=host.example"));
  CertSpec expiredSpec = CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root");
  expiredSpec.notBefore = pki_test::Now() - 400 * pki_test::kDay;
  expiredSpec.notAfter = pki_test::Now() - pki_test::kDay;
  expiredSpec.key = pki.root.sharedKey();  // the genuine key, an expired certificate
  const TestCert expiredRoot = builder_.Root(expiredSpec);

  struct Case {
    const char* what;
    std::function<void()> arrange;
    const TestCert* leaf;
    std::vector<TestCert> sent;  // what the server sends besides the leaf
    SessionSpec session;
    uint32_t expected;
  };
  SessionSpec switchOff, strict;
  switchOff.config = "SslUseSystemTrusts = 0\n";
  strict.strict = 1;
  const std::string huge(kHugeBytes(), 'A');
  const std::vector<Case> cases = {
      {"genuine: root in the bundle, intermediate in CA/", [&] { WriteBundle({pki.root}); }, &pki.leaf, {}, {}, 1},
      {"genuine: root in ROOT/", [&] { Put("ROOT", "root.pem", pki.root); }, &pki.leaf, {}, {}, 1},
      {"root in CA/ only", [&] { Put("CA", "root.pem", pki.root); }, &pki.leaf, {}, {}, 5},
      {"root in MY/ only", [&] { Put("MY", "root.pem", pki.root, true); }, &pki.leaf, {}, {}, 5},
      {"root in CA/ only, trusted for serverAuth",
       [&] { pki_test::WriteFile(Folder("CA") + "/root.pem", TrustedPem(pki.root, {NID_server_auth}, {})); },
       &pki.leaf, {}, {}, 5},
      {"expired root in ROOT/", [&] { Put("ROOT", "root.pem", expiredRoot); }, &pki.leaf, {}, {}, 5},
      {"leaf under an impostor with the root's name", [&] { WriteBundle({pki.root}); }, &forgedLeaf,
       {forgedIntermediate}, {}, 5},
      {"impostor root sent by the server", [&] { WriteBundle({pki.root}); }, &forgedLeaf,
       {forgedIntermediate, impostorRoot}, {}, 5},
      {"SslUseSystemTrusts = 0", [&] { WriteBundle({pki.root}); }, &pki.leaf, {}, switchOff, 5},
      {"strict session", [&] { WriteBundle({pki.root}); }, &pki.leaf, {}, strict, 5},
      {"garbage bundle",
       [&] {
         pki_test::WriteFile(Bundle(), "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n\x01\x02garbage");
       },
       &pki.leaf, {}, {}, 5},
      {"bundle is a folder",
       [&] {
         std::filesystem::remove(Bundle());
         std::filesystem::create_directories(Bundle());
       },
       &pki.leaf, {}, {}, 5},
      {"bundle is a dangling link",
       [&] {
         std::filesystem::remove(Bundle());
         std::filesystem::create_symlink(os_.File("missing.pem"), Bundle());
       },
       &pki.leaf, {}, {}, 5},
      {"huge bundle holding the root",
       [&] { pki_test::WriteFile(Bundle(), huge + "\n" + pki.root.ToPem()); }, &pki.leaf, {}, {}, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* folder : {"ROOT", "CA", "MY"}) {
      std::filesystem::remove_all(Folder(folder));
      std::filesystem::create_directories(Folder(folder));
    }
    std::filesystem::remove_all(Bundle());
    WriteBundle({});
    Put("CA", "intermediate.pem", pki.intermediate);
    c.arrange();
    log_.Clear();
    Start(c.session);
    EXPECT_EQ(Verify(*c.leaf, c.sent), c.expected) << log_.Dump();
    pki_.reset();
  }
}

// A bundle replaced between two validations by one without the root: the
// second validation fails.
TEST_F(SystemStoreAdversarialTest, ARootRemovedFromTheBundleIsNoLongerTrusted) {
  const Pki pki = Make();
  Put("CA", "intermediate.pem", pki.intermediate);
  WriteBundle({pki.root});
  Start();
  ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
  WriteBundle({});
  EXPECT_EQ(Verify(pki.leaf), 5u) << log_.Dump();
  EXPECT_TRUE(log_.Has("Adding 0 trust anchors from the System Trust Store")) << log_.Dump();
}

// A bundle too large to be a trust store is not read, and says so.
TEST_F(SystemStoreAdversarialTest, AHugeBundleIsRefusedWithItsLine) {
  const Pki pki = Make();
  pki_test::WriteFile(Bundle(), std::string(kHugeBytes(), '\n') + pki.root.ToPem());
  LogCapture storeLog;
  stores::MSProvider system("MY", "CA", "ROOT", false, storeLog.logger());
  EXPECT_EQ(AnchorSubjects(system), std::vector<std::string>{});
  EXPECT_TRUE(storeLog.Has("Microsoft Store: " + Bundle() + " is larger than 16777216 bytes and is not read"))
      << storeLog.Dump();
}

// The certificate as a "TRUSTED CERTIFICATE" block with these trust
// settings (purposes as NIDs).
std::string TrustedPem(const TestCert& cert, const std::vector<int>& trusted, const std::vector<int>& rejected) {
  std::unique_ptr<X509, decltype(&X509_free)> copy(X509_dup(cert.x509()), X509_free);
  for (int nid : trusted) X509_add1_trust_object(copy.get(), OBJ_nid2obj(nid));
  for (int nid : rejected) X509_add1_reject_object(copy.get(), OBJ_nid2obj(nid));
  BIO* out = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_AUX(out, copy.get());
  char* data = nullptr;
  const long length = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(length));
  BIO_free(out);
  return pem;
}

// Whether some logged message contains `part`.
bool Mentions(const LogCapture& log, const std::string& part) {
  for (const std::string& message : log.Messages()) {
    if (message.find(part) != std::string::npos) return true;
  }
  return false;
}

std::string HashedName(const TestCert& cert) {
  char name[32];
  std::snprintf(name, sizeof(name), "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(cert.x509()), nullptr, nullptr, nullptr));
  return name;
}

// Trust settings travel with a root: a purpose rejected (or left out of the
// purposes trusted) in any source of the system store refuses the root for
// that purpose, whatever the other sources say.
TEST_F(SystemStoreAdversarialTest, TrustSettingsOfEverySourceApply) {
  const Pki pki = Make();
  const std::string plain = pki.root.ToPem();
  const std::string serverRejected = TrustedPem(pki.root, {}, {NID_server_auth});
  const std::string clientRejected = TrustedPem(pki.root, {}, {NID_client_auth});
  const std::string emailOnly = TrustedPem(pki.root, {NID_email_protect}, {});
  const std::string serverTrusted = TrustedPem(pki.root, {NID_server_auth}, {});
  const std::string anyRejected = TrustedPem(pki.root, {}, {NID_anyExtendedKeyUsage});
  const std::string anyTrusted = TrustedPem(pki.root, {NID_anyExtendedKeyUsage}, {});
  struct Case {
    const char* what;
    std::string bundle, hashed, root;  // empty: the root is not there
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"plain root in ROOT/", "", "", plain, 1},
      {"root trusted for serverAuth in ROOT/", "", "", serverTrusted, 1},
      {"root rejected for clientAuth only in ROOT/", "", "", clientRejected, 1},
      {"root rejected for serverAuth in ROOT/", "", "", serverRejected, 5},
      {"root rejected for serverAuth in the bundle", serverRejected, "", "", 5},
      {"root rejected for serverAuth in the hashed folder", "", serverRejected, "", 5},
      {"root trusted for emailProtection only in ROOT/", "", "", emailOnly, 5},
      {"plain in the bundle, rejected in ROOT/", plain, "", serverRejected, 5},
      {"rejected in the bundle, plain in ROOT/", serverRejected, "", plain, 5},
      {"plain in the bundle, rejected in the hashed folder", plain, serverRejected, "", 5},
      {"plain in the bundle, emailProtection only in the hashed folder", plain, emailOnly, "", 5},
      {"plain in the bundle, rejected for clientAuth in ROOT/", plain, "", clientRejected, 1},
      {"plain in the bundle, rejected for anyExtendedKeyUsage in ROOT/", plain, "", anyRejected, 5},
      {"root trusted for anyExtendedKeyUsage in ROOT/", "", "", anyTrusted, 1},
      {"trusted for serverAuth in the bundle, emailProtection only in ROOT/", serverTrusted, "", emailOnly, 5},
      {"trusted for serverAuth in the bundle, rejected for clientAuth in ROOT/", serverTrusted, "", clientRejected, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& folder : {Folder("ROOT"), Folder("CA"), HashedFolder()}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    pki_test::WriteFile(Bundle(), c.bundle);
    if (!c.hashed.empty()) pki_test::WriteFile(HashedFolder() + "/" + HashedName(pki.root), c.hashed);
    if (!c.root.empty()) pki_test::WriteFile(Folder("ROOT") + "/root.pem", c.root);
    Put("CA", "intermediate.pem", pki.intermediate);
    log_.Clear();
    Start();
    EXPECT_EQ(Verify(pki.leaf), c.expected) << log_.Dump();
    if (c.expected != 1) {
      EXPECT_TRUE(Mentions(log_, "certificate rejected (28)")) << log_.Dump();
    }
    pki_.reset();
  }
}

// A folder's parsed entries are kept only while every step to every target
// is unchanged: links and folders on the way, and the target file itself
// however it is written.
TEST_F(SystemStoreAdversarialTest, ChangesBehindAFolderEntryAreSeen) {
  const Pki pki = Make();
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
  pki_test::TempDir outside;
  const std::string ext = outside.path();
  auto link = [](const std::string& target, const std::string& at) {
    // Replaced atomically, as tools repoint links.
    std::filesystem::create_symlink(target, at + ".new");
    std::filesystem::rename(at + ".new", at);
  };
  struct Case {
    const char* what;
    std::function<void()> arrange, change;
  };
  const std::vector<Case> cases = {
      {"a folder link above the target repointed",
       [&] {
         std::filesystem::create_directories(ext + "/a");
         std::filesystem::create_directories(ext + "/b");
         pki.root.WritePem(ext + "/a/root.pem");
         impostor.WritePem(ext + "/b/root.pem");
         link(ext + "/a", ext + "/current");
         link(ext + "/current/root.pem", Folder("ROOT") + "/root.pem");
       },
       [&] { link(ext + "/b", ext + "/current"); }},
      {"a relative link to a link in another folder repointed",
       [&] {
         std::filesystem::create_directories(ext + "/links");
         pki.root.WritePem(ext + "/genuine.pem");
         impostor.WritePem(ext + "/impostor.pem");
         link("../genuine.pem", ext + "/links/root.pem");
         link(ext + "/links/root.pem", Folder("ROOT") + "/root.pem");
       },
       [&] { link("../impostor.pem", ext + "/links/root.pem"); }},
      {"a write through a hard link elsewhere",
       [&] {
         std::filesystem::create_directories(ext + "/store");
         pki.root.WritePem(ext + "/store/root.pem");
         std::filesystem::create_hard_link(ext + "/store/root.pem", Folder("ROOT") + "/root.pem");
       },
       [&] {
         std::ofstream out(ext + "/store/root.pem", std::ios::binary | std::ios::trunc);
         out << impostor.ToPem();
       }},
      {"a folder above the target replaced",
       [&] {
         std::filesystem::create_directories(ext + "/deep/a");
         pki.root.WritePem(ext + "/deep/a/root.pem");
         link(ext + "/deep/a/root.pem", Folder("ROOT") + "/root.pem");
       },
       [&] {
         std::filesystem::rename(ext + "/deep", ext + "/old");
         std::filesystem::create_directories(ext + "/deep/a");
         impostor.WritePem(ext + "/deep/a/root.pem");
       }},
  };
  // The (empty) bundle is reused unread once its last change has settled.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  for (const bool watched : kKeptModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(KeptMode(watched));
      for (const std::string& folder : {Folder("ROOT"), Folder("CA"), ext}) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
      }
      Put("CA", "intermediate.pem", pki.intermediate);
      c.arrange();
      ASSERT_NO_FATAL_FAILURE(StartKept(watched, pki.leaf));
      c.change();
      log_.Clear();
      EXPECT_EQ(Verify(pki.leaf), 5u) << log_.Dump();
      pki_.reset();
    }
  }
}

// A CRL in CA/ that claims the intermediate's name, with a higher number
// than the genuine one but signed by another key, neither pushes the
// genuine CRL out nor stands in for it.
TEST_F(SystemStoreAdversarialTest, AForgedNewerCrlDoesNotDisplaceTheGenuineOne) {
  const Pki pki = Make();
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Intermediate"));
  pki_test::CrlSpec forgedSpec;
  forgedSpec.crlNumber = 9;
  const pki_test::TestCrl forged = builder_.IssueCrl(impostor, forgedSpec);
  const pki_test::TestCrl rootCrl = builder_.IssueCrl(pki.root, {});
  pki_test::CrlSpec revoking;
  revoking.revoked = {{pki.leaf.SerialHex()}};
  struct Case {
    const char* what;
    bool forgedPresent;
    bool genuineRevokes;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"genuine CRL alone", false, false, 1},
      {"forged newer CRL beside the genuine one", true, false, 1},
      {"forged newer CRL beside a genuine one that revokes the leaf", true, true, 5},
  };
  SessionSpec withCrls;
  withCrls.useCrls = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(Folder("CA"));
    std::filesystem::create_directories(Folder("CA"));
    WriteBundle({pki.root});
    Put("CA", "intermediate.pem", pki.intermediate);
    rootCrl.WritePem(Folder("CA") + "/root.crl");
    builder_.IssueCrl(pki.intermediate, c.genuineRevokes ? revoking : pki_test::CrlSpec{})
        .WritePem(Folder("CA") + "/intermediate.crl");
    if (c.forgedPresent) forged.WritePem(Folder("CA") + "/newer.crl");
    log_.Clear();
    Start(withCrls);
    EXPECT_EQ(Verify(pki.leaf), c.expected) << log_.Dump();
    if (c.genuineRevokes) {
      EXPECT_TRUE(Mentions(log_, "certificate revoked (23)")) << log_.Dump();
    }
    if (c.forgedPresent) {
      EXPECT_TRUE(log_.Has("Ignoring store crl issued by CN=Adversarial Intermediate, O=Example, C=US, its "
                           "signature does not verify with a trusted certificate of its issuer"))
          << log_.Dump();
    }
    EXPECT_FALSE(Mentions(log_, "superseded")) << log_.Dump();
    pki_.reset();
  }
}

}  // namespace
}  // namespace pki::test

namespace pki::test {
namespace {

// Replaces `path` atomically with `content`, as package tools do.
void ReplaceFile(const std::string& path, const std::string& content) {
  pki_test::WriteFile(path + ".new", content);
  std::filesystem::rename(path + ".new", path);
}

// Rewrites the file in place: same inode, new content.
void RewriteInPlace(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// A root file that both the hashed folder and ROOT/ reach. Its first
// replacement keeps the old file (or folder) alive elsewhere; the second
// change, made to the replacement, must still be seen by the next
// validation.
TEST_F(SystemStoreAdversarialTest, ASharedTargetStaysWatchedAfterItIsReplaced) {
  const Pki pki = Make();
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
  pki_test::TempDir outside;
  const std::string ext = outside.path();
  struct Case {
    const char* what;
    std::string target;  // what ROOT/ and the hashed folder link to
    std::function<void()> replace, attack;
  };
  const std::vector<Case> cases = {
      {"target renamed away and written anew, then rewritten in place", ext + "/root.pem",
       [&] {
         std::filesystem::rename(ext + "/root.pem", ext + "/root.old");
         pki.root.WritePem(ext + "/root.pem");
       },
       [&] { RewriteInPlace(ext + "/root.pem", impostor.ToPem()); }},
      {"target with a second hard link replaced atomically, then rewritten in place", ext + "/root.pem",
       [&] {
         std::filesystem::create_hard_link(ext + "/root.pem", ext + "/keep.pem");
         ReplaceFile(ext + "/root.pem", pki.root.ToPem());
       },
       [&] { RewriteInPlace(ext + "/root.pem", impostor.ToPem()); }},
      {"folder of the target replaced, then the target replaced in it", ext + "/dir/root.pem",
       [&] {
         std::filesystem::rename(ext + "/dir", ext + "/dir.old");
         std::filesystem::create_directories(ext + "/dir");
         pki.root.WritePem(ext + "/dir/root.pem");
       },
       [&] { ReplaceFile(ext + "/dir/root.pem", impostor.ToPem()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& folder : {Folder("ROOT"), Folder("CA"), HashedFolder(), ext}) {
      std::filesystem::remove_all(folder);
      std::filesystem::create_directories(folder);
    }
    std::filesystem::create_directories(ext + "/dir");
    Put("CA", "intermediate.pem", pki.intermediate);
    pki.root.WritePem(c.target);
    std::filesystem::create_symlink(c.target, Folder("ROOT") + "/root.pem");
    std::filesystem::create_symlink(c.target, HashedFolder() + "/" + HashedName(pki.root));
    log_.Clear();
    Start();
    ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
    Settle(true, pki.leaf);
    c.replace();
    ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
    c.attack();
    log_.Clear();
    EXPECT_EQ(Verify(pki.leaf), 5u) << log_.Dump();
    pki_.reset();
  }
}

// ROOT/ replaced by a new folder while the hashed folder links to a file
// in it: a rejection put into the new ROOT/ afterwards applies at once.
TEST_F(SystemStoreAdversarialTest, ARejectionAddedToAReplacedRootFolderApplies) {
  const Pki pki = Make();
  Put("CA", "intermediate.pem", pki.intermediate);
  Put("ROOT", "root.pem", pki.root);
  std::filesystem::create_symlink(Folder("ROOT") + "/root.pem", HashedFolder() + "/" + HashedName(pki.root));
  Start();
  ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
  std::filesystem::rename(Folder("ROOT"), Folder("ROOT.old"));
  std::filesystem::create_directories(Folder("ROOT"));
  Put("ROOT", "root.pem", pki.root);
  ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
  // Once the (empty) bundle has settled, the new watches hold: nothing is
  // read again while nothing changes.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
  const uint64_t reads = System()->SourceReads();
  ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
  EXPECT_EQ(System()->SourceReads(), reads);
  pki_test::WriteFile(Folder("ROOT") + "/rejected.pem", TrustedPem(pki.root, {}, {NID_server_auth}));
  log_.Clear();
  EXPECT_EQ(Verify(pki.leaf), 5u) << log_.Dump();
  EXPECT_TRUE(Mentions(log_, "certificate rejected (28)")) << log_.Dump();
}

// The PEM of `cert` padded with newlines to `size` bytes (PEM readers skip
// them), so a replacement keeps the size of what it replaces.
std::string PemOfSize(const TestCert& cert, size_t size) {
  std::string pem = cert.ToPem();
  if (pem.size() < size) pem.append(size - pem.size(), '\n');
  return pem;
}

// Every way of swapping the genuine root for an impostor with the same name
// in the OS trust store or ROOT/ between two validations is seen by the
// second one, however much the replacement looks like the original (same
// size, the modification time put back). The first two validations prove
// that the sources were reused unread.
TEST_F(SystemStoreAdversarialTest, ARootSwappedBetweenValidationsIsSeen) {
  const Pki pki = Make();
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
  const size_t size = std::max(pki.root.ToPem().size(), impostor.ToPem().size());
  const std::string genuinePem = PemOfSize(pki.root, size), impostorPem = PemOfSize(impostor, size);
  pki_test::TempDir outside;
  const std::string ext = outside.path();
  auto link = [](const std::string& target, const std::string& at) {
    std::filesystem::create_symlink(target, at + ".new");
    std::filesystem::rename(at + ".new", at);
  };
  // Rewrites in place and puts the modification time back.
  auto rewrite = [](const std::string& path, const std::string& content) {
    const auto modified = std::filesystem::last_write_time(path);
    RewriteInPlace(path, content);
    std::filesystem::last_write_time(path, modified);
  };
  // A second file with the content and the modification time of `like`.
  auto lookalike = [](const std::string& path, const std::string& content, const std::string& like) {
    pki_test::WriteFile(path, content);
    std::filesystem::last_write_time(path, std::filesystem::last_write_time(like));
  };
  const std::string hashed = HashedFolder() + "/" + HashedName(pki.root);
  struct Case {
    const char* what;
    std::function<void()> arrange, swap;
  };
  const std::vector<Case> cases = {
      {"bundle rewritten in place", [&] { ReplaceFile(Bundle(), genuinePem); },
       [&] { rewrite(Bundle(), impostorPem); }},
      {"bundle link repointed to a lookalike",
       [&] {
         pki_test::WriteFile(ext + "/a.pem", genuinePem);
         lookalike(ext + "/b.pem", impostorPem, ext + "/a.pem");
         link(ext + "/a.pem", Bundle());
       },
       [&] { link(ext + "/b.pem", Bundle()); }},
      {"link in the middle of the bundle's chain repointed",
       [&] {
         pki_test::WriteFile(ext + "/a.pem", genuinePem);
         lookalike(ext + "/b.pem", impostorPem, ext + "/a.pem");
         link(ext + "/a.pem", ext + "/current");
         link(ext + "/current", Bundle());
       },
       [&] { link(ext + "/b.pem", ext + "/current"); }},
      {"bundle written through a hard link elsewhere",
       [&] {
         pki_test::WriteFile(ext + "/a.pem", genuinePem);
         std::filesystem::remove(Bundle());
         std::filesystem::create_hard_link(ext + "/a.pem", Bundle());
       },
       [&] { rewrite(ext + "/a.pem", impostorPem); }},
      {"folder of the bundle replaced by a lookalike",
       [&] {
         std::filesystem::create_directories(ext + "/dir");
         pki_test::WriteFile(ext + "/dir/bundle.pem", genuinePem);
         link(ext + "/dir/bundle.pem", Bundle());
       },
       [&] {
         std::filesystem::rename(ext + "/dir", ext + "/dir.old");
         std::filesystem::create_directories(ext + "/dir");
         lookalike(ext + "/dir/bundle.pem", impostorPem, ext + "/dir.old/bundle.pem");
       }},
      {"hashed entry rewritten in place", [&] { pki_test::WriteFile(hashed, genuinePem); },
       [&] { rewrite(hashed, impostorPem); }},
      {"hashed entry replaced atomically", [&] { pki_test::WriteFile(hashed, genuinePem); },
       [&] { ReplaceFile(hashed, impostorPem); }},
      {"hashed folder replaced by a lookalike", [&] { pki_test::WriteFile(hashed, genuinePem); },
       [&] {
         std::filesystem::rename(HashedFolder(), ext + "/certs.old");
         std::filesystem::create_directories(HashedFolder());
         lookalike(hashed, impostorPem, ext + "/certs.old/" + HashedName(pki.root));
       }},
      {"ROOT/ entry rewritten in place", [&] { pki_test::WriteFile(Folder("ROOT") + "/root.pem", genuinePem); },
       [&] { rewrite(Folder("ROOT") + "/root.pem", impostorPem); }},
      {"ROOT/ a link repointed to another folder",
       [&] {
         std::filesystem::create_directories(ext + "/r1");
         std::filesystem::create_directories(ext + "/r2");
         pki_test::WriteFile(ext + "/r1/root.pem", genuinePem);
         lookalike(ext + "/r2/root.pem", impostorPem, ext + "/r1/root.pem");
         std::filesystem::remove_all(Folder("ROOT"));
         link(ext + "/r1", Folder("ROOT"));
       },
       [&] { link(ext + "/r2", Folder("ROOT")); }},
      {"ROOT/ entry renamed over by the impostor under a hidden name",
       [&] { pki_test::WriteFile(Folder("ROOT") + "/root.pem", genuinePem); },
       [&] {
         pki_test::WriteFile(Folder("ROOT") + "/.swap", impostorPem);
         std::filesystem::rename(Folder("ROOT") + "/.swap", Folder("ROOT") + "/root.pem");
       }},
  };
  for (const bool watched : kKeptModes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(KeptMode(watched));
      for (const std::string& folder : {Folder("ROOT"), Folder("CA"), HashedFolder(), ext}) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
      }
      std::filesystem::remove(Bundle());
      WriteBundle({});
      Put("CA", "intermediate.pem", pki.intermediate);
      c.arrange();
      ASSERT_NO_FATAL_FAILURE(StartKept(watched, pki.leaf));
      c.swap();
      log_.Clear();
      EXPECT_EQ(Verify(pki.leaf), 5u) << log_.Dump();
      pki_.reset();
    }
  }
}

// More events than the kernel queues: the one that mattered is lost, the
// overflow says so, and the next validation reads everything again. The
// noise is made where it counts for no source (beside the root's file, in a
// folder watched only for the root's name).
TEST_F(SystemStoreAdversarialTest, AnOverflowedEventQueueRereadsEverything) {
  const Pki pki = Make();
  const TestCert impostor = builder_.Root(CertSpec::Ca("/C=US/O=Example/CN=Adversarial Root"));
  pki_test::TempDir outside;
  Put("CA", "intermediate.pem", pki.intermediate);
  pki.root.WritePem(outside.File("root.pem"));
  std::filesystem::create_symlink(outside.File("root.pem"), Folder("ROOT") + "/root.pem");
  Start();
  ASSERT_EQ(Verify(pki.leaf), 1u) << log_.Dump();
  Settle(true, pki.leaf);
  const uint64_t reads = System()->SourceReads();
  // Each round makes a creation and a removal event: twice what the queue
  // holds.
  int queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> queued;
  const std::string noise = outside.File("noise");
  for (int i = 0; i < queued; ++i) {
    { std::ofstream touch(noise); }
    std::filesystem::remove(noise);
  }
  // Noise alone, had it fitted, would have been no change.
  RewriteInPlace(outside.File("root.pem"), impostor.ToPem());
  EXPECT_EQ(Verify(pki.leaf), 5u) << log_.Dump();
  EXPECT_GT(System()->SourceReads(), reads);
}

}  // namespace
}  // namespace pki::test
