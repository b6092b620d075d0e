// Attacks on the certificate-cache folder while its listing is kept between
// validations: whatever is planted, swapped or removed there is seen by the
// next validation, and nothing found there is ever trusted as an anchor.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "pki/validation/file_caches.h"
#include "tests/validation/engine_fixture.h"

namespace pki::test {
namespace {

using pki_test::CertSpec;
using pki_test::TestCert;

class CacheFolderAttackTest : public EngineTest {};

TEST_F(CacheFolderAttackTest, ChangesInAKeptCacheFolderAreSeen) {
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
  // Swaps `at` for a symbolic link in one rename: the link is made under a temporary name and
  // moved over `at`, so `at` is never absent while the engine looks.
  auto link = [](const std::string& target, const std::string& at) {
    std::filesystem::create_symlink(target, at + ".new");
    std::filesystem::rename(at + ".new", at);
  };
  // `arrange` fills the folder before the engine starts; `attack` changes it between the kept
  // validations and the final one.
  struct Case {
    const char* what;
    std::function<void()> arrange, attack;
    const TestCert* leaf;  // what the server then sends, alone
  };
  const std::vector<Case> cases = {
      {"forged root and intermediate planted beside the genuine intermediate",
       [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         // The forged leaf arrives alone, so it can only validate through the planted forged
         // intermediate; the planted forged root must never count as an anchor.
         CacheCert(forgedRoot, "root");
         CacheCert(forgedIntermediate, "other");
       },
       &forgedLeaf},
      {"genuine intermediate replaced atomically by the forged one", [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         // Written under a temporary name and renamed over the genuine file, so the entry's name
         // never disappears from the folder.
         forgedIntermediate.WritePem(folder + "/intermediate.new");
         std::filesystem::rename(folder + "/intermediate.new", folder + "/intermediate.cer");
         CacheCert(forgedRoot, "root");
       },
       &leaf},
      {"genuine intermediate removed", [&] { CacheCert(intermediate, "intermediate"); },
       [&] { std::filesystem::remove(folder + "/intermediate.cer"); }, &leaf},
      {"link behind an entry repointed, the folder itself untouched",
       [&] {
         // Both targets live outside the cache: the folder entry points at ext/current, which
         // points at the genuine file. The attack repoints only ext/current, leaving the folder
         // entry itself unchanged.
         intermediate.WritePem(ext + "/genuine.cer");
         forgedIntermediate.WritePem(ext + "/forged.cer");
         link(ext + "/genuine.cer", ext + "/current");
         std::filesystem::create_directories(folder);
         link(ext + "/current", folder + "/intermediate.cer");
       },
       [&] { link(ext + "/forged.cer", ext + "/current"); }, &leaf},
      {"cache folder replaced by another holding the forged intermediate",
       [&] { CacheCert(intermediate, "intermediate"); },
       [&] {
         // The whole folder is moved out, and CacheCert then builds a new folder of the same name
         // holding the forgeries.
         std::filesystem::rename(folder, ext + "/certs.old");
         CacheCert(forgedIntermediate, "intermediate");
         CacheCert(forgedRoot, "root");
       },
       &leaf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no cache folder, an empty outside folder and no remembered listing, so
    // nothing from an earlier case carries over.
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
    // Listings so far; the second validation must not raise the count, which proves the attack
    // meets a kept listing.
    const uint64_t listings = FileCaches::FolderListings();
    ASSERT_EQ(Verify(leaf), 1u) << log_.Dump();
    ASSERT_EQ(FileCaches::FolderListings(), listings) << "the listing was not kept";
    c.attack();
    log_.Clear();
    // 5 means not trusted: the kept listing must not hide the change.
    EXPECT_EQ(Verify(*c.leaf), 5u) << log_.Dump();
    // Drops the engine so the next case starts a new one.
    pki_.reset();
  }
}

}  // namespace
}  // namespace pki::test
