// The own store under concurrent writers: processes and threads that change
// one store at the same time, and writers killed in the middle of a write.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <set>
#include <thread>

#include "pki/stores/cv_provider.h"
#include "store_fixtures.h"

using pki::stores::CVProvider;
using namespace storetest;

namespace {

// Stresses the provider's file store with concurrent writers. Forked processes or threads each add
// their own slice of one shared set of certificates to the same personal or trust file. Afterwards
// the file must parse and hold exactly the union, checked both by count and by fingerprint set.
// The last test sends SIGKILL to a child at a random moment while it adds and removes anchors, and
// the file must still parse after each kill, so no reader ever sees a half-written store. The
// certificates are made in the parent before any fork, so every child indexes the same vector.
constexpr int kProcesses = 8;
// Each child adds this many entries, so every multi-process test writes 8 × 50 = 400 distinct
// certificates to one file.
constexpr int kPerProcess = 50;

// Certificates in DER form plus the set of their fingerprints; the set is what the tests compare
// against after reading the store back.
struct Material {
  std::vector<Der> certs;
  std::set<std::string> fingerprints;
};

// Distinct certificates over one key (distinct fingerprints is what counts).
Material MakeMaterial(int count, const std::string& prefix) {
  Material m;
  for (int i = 0; i < count; ++i) {
    // Every certificate uses the same key; the name suffix i and the serial 1000 + i make each
    // one, and so its fingerprint, distinct.
    Cert cert = MakeCert(SharedKey(KeyKind::kEcP256), prefix + std::to_string(i), 1000 + i);
    m.fingerprints.insert(Fingerprint(cert.get()));
    m.certs.push_back(CertDer(cert.get()));
  }
  return m;
}

// Forks `kProcesses` children that each run body(index); true when all
// exited with 0.
bool RunChildren(const std::function<void(int)>& body) {
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    // The child runs body and leaves through _exit, so it never returns into the parent's test
    // code; a thrown exception becomes exit code 1.
    const pid_t pid = fork();
    if (pid == 0) {
      int code = 0;
      try {
        body(p);
      } catch (...) {
        code = 1;
      }
      _exit(code);
    }
    children.push_back(pid);
  }
  bool ok = true;
  for (pid_t pid : children) {
    int status = 0;
    // ok stays on the right of the && so that every remaining child is still reaped after one has
    // failed.
    ok = waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && ok;
  }
  return ok;
}

}  // namespace

TEST(StoreStress, EightProcessesAddIdentitiesToOneStore) {
  TempDir dir;
  const std::string personal = dir.File("identity_store.p12");
  const Material m = MakeMaterial(kProcesses * kPerProcess, "Process identity ");
  const Der key = KeyDer(SharedKey(KeyKind::kEcP256));

  // Child p adds indexes p*50 to p*50+49, so the slices never overlap; i = 0, 10, 20, 30 and 40
  // use password "pw", so shrouded and empty-password keys mix in one file.
  ASSERT_TRUE(RunChildren([&](int p) {
    // Each child opens its own provider on the same paths, so the store itself must serialise the
    // processes' read-modify-write cycles.
    CVProvider store(nullptr, personal, dir.File("trust_store.p12"), "", "", "", 0);
    for (int i = 0; i < kPerProcess; ++i) {
      const Der& cert = m.certs[static_cast<size_t>(p * kPerProcess + i)];
      store.addIdentity(key.data(), static_cast<uint32_t>(key.size()), cert.data(), static_cast<uint32_t>(cert.size()),
                        i % 10 == 0 ? "pw" : "");
    }
  }));

  // Each identity brings one certificate and one key, so both counts must be 400; a write lost to
  // a racing writer would show up here.
  size_t certs = 0, keys = 0;
  ASSERT_TRUE(StoreFileParses(personal, &certs, &keys));
  EXPECT_EQ(m.certs.size(), certs);
  EXPECT_EQ(m.certs.size(), keys);
  CVProvider store(nullptr, personal, dir.File("trust_store.p12"), "", "", "", 0);
  std::set<std::string> found;
  // Walks every identity, passing the previous reference as cursor, to collect the fingerprints
  // actually stored.
  std::unique_ptr<IdentityRef> ref(store.nextIdentity(nullptr));
  while (ref) {
    found.insert(Fingerprint(ref->getCert().GetX509()));
    ref.reset(store.nextIdentity(ref.get()));
  }
  EXPECT_EQ(m.fingerprints, found);
}

TEST(StoreStress, EightProcessesAddTrustAnchorsToOneStore) {
  TempDir dir;
  const std::string trust = dir.File("trust_store.p12");
  const Material m = MakeMaterial(kProcesses * kPerProcess, "Process anchor ");

  // Same slicing as above, with trust anchors; false writes each anchor to the file rather than
  // keeping it in memory only.
  ASSERT_TRUE(RunChildren([&](int p) {
    CVProvider store(nullptr, dir.File("identity_store.p12"), trust, "", "", "", 0);
    for (int i = 0; i < kPerProcess; ++i) {
      const Der& cert = m.certs[static_cast<size_t>(p * kPerProcess + i)];
      store.addTrustAnchor(cert.data(), static_cast<uint32_t>(cert.size()), false);
    }
  }));

  size_t certs = 0;
  ASSERT_TRUE(StoreFileParses(trust, &certs));
  EXPECT_EQ(m.certs.size(), certs);
  CVProvider store(nullptr, dir.File("identity_store.p12"), trust, "", "", "", 0);
  std::set<std::string> found;
  std::unique_ptr<CertRef> ref(store.nextTrustAnchor(nullptr));
  while (ref) {
    found.insert(Fingerprint(ref->getCert().GetX509()));
    ref.reset(store.nextTrustAnchor(ref.get()));
  }
  EXPECT_EQ(m.fingerprints, found);
}

TEST(StoreStress, ThreadsOfOneProcessShareOneProvider) {
  TempDir dir;
  const std::string trust = dir.File("trust_store.p12");
  constexpr int kThreads = 4;
  constexpr int kPerThread = 25;
  const Material m = MakeMaterial(kThreads * kPerThread, "Thread anchor ");
  // One provider object is shared by all four threads, unlike the separate providers of the
  // process tests.
  CVProvider store(nullptr, dir.File("identity_store.p12"), trust, "", "", "", 0);

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const Der& cert = m.certs[static_cast<size_t>(t * kPerThread + i)];
        store.addTrustAnchor(cert.data(), static_cast<uint32_t>(cert.size()), false);
        // Walks run beside the writers on their own snapshots.
        std::unique_ptr<CertRef> ref(store.nextTrustAnchor(nullptr));
        while (ref) ref.reset(store.nextTrustAnchor(ref.get()));
      }
    });
  }
  // All 4 × 25 = 100 anchors must have reached the file once every thread has joined.
  for (std::thread& t : threads) t.join();
  size_t certs = 0;
  ASSERT_TRUE(StoreFileParses(trust, &certs));
  EXPECT_EQ(m.certs.size(), certs);
}

TEST(StoreStress, KilledWriterLeavesOldOrNewFile) {
  TempDir dir;
  const std::string trust = dir.File("trust_store.p12");
  const Material m = MakeMaterial(40, "Killed writer ");
  // A fixed seed makes the kill delays, 20 to 99 ms, the same from run to run.
  std::mt19937 random(12345);

  int checked = 0;
  for (int round = 0; round < 25; ++round) {
    const pid_t pid = fork();
    if (pid == 0) {
      CVProvider store(nullptr, dir.File("identity_store.p12"), trust, "", "", "", 0);
      // Loops forever, cycling through the 40 certificates; the parent's SIGKILL is the only way
      // it ends.
      for (size_t i = 0;; ++i) {
        const Der& cert = m.certs[i % m.certs.size()];
        store.addTrustAnchor(cert.data(), static_cast<uint32_t>(cert.size()), false);
        // Every third pass removes the current first anchor, so the file shrinks as well as grows
        // while the child is being killed.
        if (i % 3 == 2) {
          std::unique_ptr<CertRef> first(store.nextTrustAnchor(nullptr));
          store.removeTrustAnchor(first.get());
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    // The file may be absent when the child dies before its first write; that round checks
    // nothing.
    if (!Exists(trust)) continue;  // killed before its first write
    ASSERT_TRUE(StoreFileParses(trust)) << "round " << round;
    ++checked;
  }
  // At least one of the 25 rounds must have found a file, or the test proved nothing.
  EXPECT_GT(checked, 0);
  // The last file is still a working store.
  CVProvider store(nullptr, dir.File("identity_store.p12"), trust, "", "", "", 0);
  // Writing over the file left by the last killed writer must still work and leave a parsable
  // store.
  store.addTrustAnchor(m.certs[0].data(), static_cast<uint32_t>(m.certs[0].size()), false);
  EXPECT_TRUE(StoreFileParses(trust));
}
