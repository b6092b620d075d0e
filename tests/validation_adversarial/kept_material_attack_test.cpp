// Attacks on what the engine keeps between validations: the listing of the
// certificate-cache folder and the anchors of the own trust file (or the
// fact that there is none). Whatever is planted, swapped or removed is seen
// by the next validation, and nothing found in the cache is ever trusted as
// an anchor.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pki/platform/watch_hub.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/store_manager.h"
#include "pki/validation/file_caches.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

class KeptMaterialAttackTest : public EngineTest {};

TEST_F(KeptMaterialAttackTest, ChangesInAKeptCacheFolderAreSeen) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Cache Attack Root"));
  const TestCert intermediate = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Cache Attack Intermediate"));
  const TestCert leaf = builder_.Issue(intermediate, CertSpec::Leaf("/O=Example/CN=cache.example"));
  // The same names under keys of the attacker's.
  const TestCert forgedRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Cache Attack Root"));
  const TestCert forgedIntermediate =
      builder_.Issue(forgedRoot, CertSpec::Ca("/O=Example/CN=Cache Attack Intermediate"));
  const TestCert forgedLeaf = builder_.Issue(forgedIntermediate, CertSpec::Leaf("/O=Example/CN=cache.example"));
  const std::string folder = settings_.File("cache/certs");
  pki_test::TempDir outside;
  const std::string ext = outside.path();
  auto link = [](const std::string& target, const std::string& at) {
    std::filesystem::create_symlink(target, at + ".new");
    std::filesystem::rename(at + ".new", at);
  };
  struct Case {
    const char* what;
    std::function<void()> arrange, attack;
    const TestCert* leaf;  // what the server then sends, alone
  };
  const std::vector<Case> cases = {
      {"forged root and intermediate planted beside the genuine intermediate",
       [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         CacheCert(forgedRoot, "root");
         CacheCert(forgedIntermediate, "other");
       },
       &forgedLeaf},
      {"genuine intermediate replaced atomically by the forged one", [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         forgedIntermediate.WritePem(folder + "/intermediate.new");
         std::filesystem::rename(folder + "/intermediate.new", folder + "/intermediate.cer");
         CacheCert(forgedRoot, "root");
       },
       &leaf},
      {"genuine intermediate removed", [&] { CacheCert(intermediate, "intermediate"); },
       [&] { std::filesystem::remove(folder + "/intermediate.cer"); }, &leaf},
      {"link behind an entry repointed, the folder itself untouched",
       [&] {
         intermediate.WritePem(ext + "/genuine.cer");
         forgedIntermediate.WritePem(ext + "/forged.cer");
         link(ext + "/genuine.cer", ext + "/current");
         std::filesystem::create_directories(folder);
         link(ext + "/current", folder + "/intermediate.cer");
       },
       [&] { link(ext + "/forged.cer", ext + "/current"); }, &leaf},
      {"genuine intermediate rewritten in place with the forged one", [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         std::ofstream out(folder + "/intermediate.cer", std::ios::binary | std::ios::trunc);
         out << forgedIntermediate.ToPem();
       },
       &leaf},
      {"genuine intermediate written over through a hard link outside the folder",
       [&] {
         intermediate.WritePem(ext + "/hard.cer");
         std::filesystem::create_directories(folder);
         std::filesystem::create_hard_link(ext + "/hard.cer", folder + "/intermediate.cer");
       },
       [&] {
         std::ofstream out(ext + "/hard.cer", std::ios::binary | std::ios::trunc);
         out << forgedIntermediate.ToPem();
       },
       &leaf},
      {"a folder on the way to the cache replaced by one holding the forged intermediate",
       [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         std::filesystem::rename(settings_.File("cache"), ext + "/cache.old");
         CacheCert(forgedIntermediate, "intermediate");
       },
       &leaf},
      {"cache folder replaced by another holding the forged intermediate",
       [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         std::filesystem::rename(folder, ext + "/certs.old");
         CacheCert(forgedIntermediate, "intermediate");
         CacheCert(forgedRoot, "root");
       },
       &leaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(settings_.File("cache"));
    std::filesystem::remove_all(ext);
    std::filesystem::create_directories(ext);
    FileCaches::ClearMemo();
    c.arrange();
    AddAnchor(root);
    // A folder is listed again at every load until it has settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    log_.Clear();
    Start();
    ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
    // The folder is watched once it is still in use two seconds on.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
    const uint64_t listings = FileCaches::FolderListings();
    const uint64_t unchanged = FileCaches::UnchangedLoads();
    ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
    ASSERT_EQ(FileCaches::FolderListings(), listings) << "the listing was not kept";
    // Where inotify reports every change, the folder's watches answered:
    // the attack below has to get past them.
    if (IsLocalFileSystem(folder) && IsLocalFileSystem(ext)) {
      ASSERT_GT(FileCaches::UnchangedLoads(), unchanged) << "the watches did not answer";
    }
    c.attack();
    log_.Clear();
    EXPECT_EQ(Verify(*c.leaf), 5u) << log_.Dump();
    pki_.reset();
  }
}

// Of a cache full of unrelated certificates, the issuers of the path join
// the check, however many levels up they are reached and whether the path
// starts at the server's own certificates or from the cache; a forged
// certificate of an issuer's name among them is still refused.
TEST_F(KeptMaterialAttackTest, CachedIssuersAreFoundAmongManyOthersAndForgeriesStillFail) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Deep Root"));
  const TestCert upper = builder_.Issue(root, CertSpec::Ca("/O=Example/CN=Deep Upper"));
  const TestCert lower = builder_.Issue(upper, CertSpec::Ca("/O=Example/CN=Deep Lower"));
  const TestCert leaf = builder_.Issue(lower, CertSpec::Leaf("/O=Example/CN=deep.example"));
  const TestCert forgedRoot = builder_.Root(CertSpec::Ca("/O=Example/CN=Deep Root"));
  const TestCert forgedUpper = builder_.Issue(forgedRoot, CertSpec::Ca("/O=Example/CN=Deep Upper"));
  const TestCert forgedLower = builder_.Issue(forgedUpper, CertSpec::Ca("/O=Example/CN=Deep Lower"));
  const TestCert forgedLeaf = builder_.Issue(forgedLower, CertSpec::Leaf("/O=Example/CN=deep.example"));
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    CacheCert(builder_.Root(CertSpec::Ca("/O=Example/CN=Unrelated " + n)), "unrelated" + n);
  }
  CacheCert(upper, "upper");
  AddAnchor(root);
  struct Case {
    const char* what;
    std::function<void()> arrange;
    const TestCert* leaf;
    std::vector<TestCert> extra;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"the lower intermediate sent, its issuer cached", [] {}, &leaf, {lower}, 1},
      {"both intermediates cached, the leaf sent alone", [&] { CacheCert(lower, "lower"); }, &leaf, {}, 1},
      {"forged intermediates cached beside the genuine ones, the forged leaf sent",
       [&] {
         CacheCert(forgedUpper, "forged-upper");
         CacheCert(forgedLower, "forged-lower");
       },
       &forgedLeaf, {}, 5},
      {"the forged lower intermediate sent with the forged leaf", [] {}, &forgedLeaf, {forgedLower}, 5},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    log_.Clear();
    EXPECT_EQ(Verify(*c.leaf, c.extra), c.expected) << log_.Dump();
  }
}

// The own trust file written, removed and replaced by someone else between
// validations (another process, a backup restore): every step is seen by
// the next validation, including a file that was missing at first.
TEST_F(KeptMaterialAttackTest, OwnTrustFileChangesAreSeen) {
  const TestCert root = builder_.Root(CertSpec::Ca("/O=Example/CN=Own Trust Root"));
  const TestCert leaf = builder_.Issue(root, CertSpec::Leaf("/O=Example/CN=own.example"));
  const TestCert impostor = builder_.Root(CertSpec::Ca("/O=Example/CN=Own Trust Root"));
  Prepare();
  auto* own = dynamic_cast<stores::CVProvider*>(GetStoreManager()->GetCVProvider());
  ASSERT_NE(own, nullptr);
  const std::string path = own->TrustPath();
  ASSERT_FALSE(path.empty());
  // The files the library itself writes, one trusting the genuine root and
  // one trusting the impostor.
  AddAnchor(root);
  const pki_test::Der genuineFile = pki_test::ReadFile(path);
  std::filesystem::remove(path);
  AddAnchor(impostor);
  const pki_test::Der impostorFile = pki_test::ReadFile(path);
  std::filesystem::remove(path);
  ASSERT_NE(genuineFile, impostorFile);
  auto replace = [&](const pki_test::Der& content) {
    pki_test::WriteFile(path + ".new", content);
    std::filesystem::rename(path + ".new", path);
  };
  auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(2100)); };
  struct Step {
    const char* what;
    std::function<void()> change;
    uint32_t expected;
    bool kept;  // answered from what the previous validation kept
  };
  const std::vector<Step> steps = {
      {"missing", [] {}, 5, false},
      {"still missing", [] {}, 5, true},
      {"created", [&] { replace(genuineFile); }, 1, false},
      {"unchanged, settled", settle, 1, false},
      {"unchanged again", [] {}, 1, true},
      {"removed", [&] { std::filesystem::remove(path); }, 5, false},
      {"created trusting the impostor", [&] { replace(impostorFile); }, 5, false},
      {"replaced by the genuine one", [&] { replace(genuineFile); }, 1, false},
      {"rewritten in place with the impostor, modification time put back",
       [&] {
         settle();
         ASSERT_EQ(Verify(leaf), 1u);
         const auto modified = std::filesystem::last_write_time(path);
         std::ofstream out(path, std::ios::binary | std::ios::trunc);
         out.write(reinterpret_cast<const char*>(impostorFile.data()),
                   static_cast<std::streamsize>(impostorFile.size()));
         out.close();
         std::filesystem::last_write_time(path, modified);
       },
       5, false},
      {"a folder in its place",
       [&] {
         std::filesystem::remove(path);
         std::filesystem::create_directories(path);
       },
       5, false},
      {"the genuine file back",
       [&] {
         std::filesystem::remove(path);
         replace(genuineFile);
       },
       1, false},
  };
  Start();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    log_.Clear();
    const uint64_t hits = pki_->OwnTrustMemoHits();
    EXPECT_EQ(Verify(leaf), step.expected) << log_.Dump();
    EXPECT_EQ(pki_->OwnTrustMemoHits() > hits, step.kept);
  }
}

}  // namespace
}  // namespace pki::test
