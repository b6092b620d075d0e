// Attacks on the personal store's kept read and kept keys: the store file is
// changed behind the provider's back in ways that try to keep its identity
// (device, inode, size, times) or to make a passing failure look like an
// empty store, and kept keys are followed to the point where they are freed.
// The one change the file's identity cannot show (a rewrite through a
// shared mapping whose pages are already dirty) is a known limit of that
// rule: its row is skipped unless PKI_RUN_HOLES is set.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pki/stores/cv_provider.h"
#include "pki/stores/identity_label.h"
#include "pki/stores/store_manager.h"
#include "pki/stores/user_certificate.h"
#include "store_memo_support.h"

using pki::stores::CVProvider;
using namespace storetest;

namespace {

constexpr const char* kPadding = "a friendly name that makes the file larger than its replacement";

bool RunHoles() { return std::getenv("PKI_RUN_HOLES") != nullptr; }

// The bytes of a store holding `pairs`, padded with zeros to `size` (a
// PKCS#12 reader stops at the end of its structure).
std::string StoreBytes(const std::string& scratch, const std::vector<const Pair*>& pairs, size_t size) {
  WriteStore(scratch, pairs);
  std::string bytes = ReadFile(scratch);
  unlink(scratch.c_str());
  if (bytes.size() < size) bytes.resize(size, '\0');
  return bytes;
}

// A provider on `path` that has kept the read of the settled file and
// Alice's key (the same key object on two calls).
struct Primed {
  Primed(const TempDir& dir, const std::string& path, const Pair& alice)
      : store(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0) {
    ref = Find(store, alice.cert.get());
    if (ref == nullptr) return;
    signedOnce = SignsFor(*ref, alice.key.get());
    kept = store.getPrivateKey(ref.get(), nullptr);
    keptTwice = kept != nullptr && kept.get() == store.getPrivateKey(ref.get(), nullptr).get();
  }
  CVProvider store;
  std::unique_ptr<IdentityRef> ref;
  bool signedOnce = false;
  pki::EVP_PKEYPtr kept;
  bool keptTwice = false;
};

#define ASSERT_PRIMED(primed)          \
  ASSERT_NE(nullptr, (primed).ref);    \
  ASSERT_TRUE((primed).signedOnce);    \
  ASSERT_TRUE((primed).keptTwice)

// Every identity the provider lists now signs with the key of the
// certificate it shows.
void ExpectEverySignatureMatchesItsCertificate(CVProvider& store) {
  std::unique_ptr<IdentityRef> ref(store.nextIdentity(nullptr));
  while (ref != nullptr) {
    const NVX::Cert cert = ref->getCert();
    EXPECT_TRUE(SignsFor(*ref, X509_get0_pubkey(cert.GetX509()))) << cert.GetSubjectCommonName();
    std::unique_ptr<IdentityRef> next(store.nextIdentity(ref.get()));
    ref = std::move(next);
  }
}

// --- changes behind the provider's back --------------------------------------------------------

struct Change {
  const char* name;
  // Makes `path` (a symlink for `viaSymlink`) hold something else; `bob`
  // is an identity of its own, `replacement` is "Alice" with another key.
  std::function<void(const TempDir& dir, const std::string& path, const Pair& bob, const Pair& replacement)> change;
  bool viaSymlink;
  bool aliceRemains;
  bool bobPresent;
  bool replacementPresent;
  // The new content is no store: reading it is an error (15), never an
  // empty store.
  bool unreadable = false;
};

// Another process adds Bob through a provider of its own.
void AddBobInAnotherProcess(const TempDir& dir, const std::string& path, const Pair& bob, const Pair&) {
  const pid_t child = fork();
  if (child == 0) {
    int code = 1;
    try {
      CVProvider other(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
      const Der key = KeyDer(bob.key.get());
      const Der cert = CertDer(bob.cert.get());
      other.addIdentity(key.data(), static_cast<uint32_t>(key.size()), cert.data(), static_cast<uint32_t>(cert.size()),
                        "");
      code = 0;
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

void ReplaceByDirectory(const TempDir&, const std::string& path, const Pair&, const Pair&) {
  ASSERT_EQ(0, unlink(path.c_str()));
  ASSERT_EQ(0, mkdir(path.c_str(), 0700));
}

// Overwrites the file's bytes in place and sets its times back.
void OverwriteKeepingSizeAndTimes(const std::string& path, std::string bytes) {
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  ASSERT_LE(bytes.size(), static_cast<size_t>(before.st_size));
  bytes.resize(static_cast<size_t>(before.st_size), '\0');
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), 0));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, futimens(fd, times));
  close(fd);
}

void GarbageOfTheSameSize(const TempDir&, const std::string& path, const Pair&, const Pair&) {
  OverwriteKeepingSizeAndTimes(path, std::string(16, '\x30'));
}

// A valid store structure cut short: the same size, the tail zeroed.
void TruncatedStructure(const TempDir&, const std::string& path, const Pair&, const Pair&) {
  const std::string bytes = ReadFile(path);
  OverwriteKeepingSizeAndTimes(path, bytes.substr(0, bytes.size() / 2));
}

void HugeGarbage(const TempDir& dir, const std::string& path, const Pair&, const Pair&) {
  const std::string next = dir.File("huge.next");
  std::string bytes(64u << 20, '\xff');
  bytes[0] = '\x30';
  bytes[1] = '\x84';  // a SEQUENCE that claims far more than the file holds
  WriteFile(next, bytes);
  ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
}

// The symlink is pointed at another store that settled long before.
void RepointSymlink(const TempDir& dir, const std::string& path, const Pair&, const Pair& replacement) {
  const std::string target = dir.File("other-target.p12");
  WriteStore(target, {&replacement});
  Settle({target});
  const std::string next = path + ".link";
  ASSERT_EQ(0, symlink(target.c_str(), next.c_str()));
  ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
}

// The symlink's target itself is replaced by rename.
void ReplaceSymlinkTarget(const TempDir& dir, const std::string&, const Pair&, const Pair& replacement) {
  const std::string target = dir.File("target.p12");
  const std::string next = target + ".next";
  WriteStore(next, {&replacement});
  ASSERT_EQ(0, rename(next.c_str(), target.c_str()));
}

// The file is deleted and a store of the same size is created under the
// name (its inode number is often the freed one) with the old times.
void RecreateWithOldTimes(const TempDir& dir, const std::string& path, const Pair&, const Pair& replacement) {
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  const std::string bytes = StoreBytes(dir.File("scratch.p12"), {&replacement}, static_cast<size_t>(before.st_size));
  ASSERT_EQ(0, unlink(path.c_str()));
  WriteFile(path, bytes);
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), times, 0));
}

const Change kChanges[] = {
    {"another identity added by another process", AddBobInAnotherProcess, false, true, true, false},
    {"replaced by a directory", ReplaceByDirectory, false, false, false, false, true},
    {"garbage of the same size with the old times", GarbageOfTheSameSize, false, false, false, false, true},
    {"structure cut short, same size, old times", TruncatedStructure, false, false, false, false, true},
    {"replaced by 64 MiB of garbage", HugeGarbage, false, false, false, false, true},
    {"symlink pointed at another settled store", RepointSymlink, true, false, false, true},
    {"symlink target replaced", ReplaceSymlinkTarget, true, false, false, true},
    {"deleted and created again with the old times", RecreateWithOldTimes, false, false, false, true},
};

}  // namespace

TEST(StoreMemoAttack, EveryChangeBehindTheProvidersBackIsSeen) {
  const Pair alice = MakePair("Alice", 1);
  const Pair bob = MakePair("Bob", 2);
  const Pair replacement = MakePair("Alice", 1);
  for (const Change& row : kChanges) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.File("identity_store.p12");
    if (row.viaSymlink) {
      WriteStore(dir.File("target.p12"), {&alice}, kPadding);
      ASSERT_EQ(0, symlink(dir.File("target.p12").c_str(), path.c_str()));
    } else {
      WriteStore(path, {&alice}, kPadding);
    }
    Settle({path});
    Primed primed(dir, path, alice);
    ASSERT_PRIMED(primed);

    row.change(dir, path, bob, replacement);
    if (::testing::Test::HasFatalFailure()) return;

    if (row.unreadable) {
      uint32_t code = 0;
      try {
        std::unique_ptr<IdentityRef>(primed.store.nextIdentity(nullptr));
      } catch (const ProviderException& e) {
        code = e.code();
      }
      EXPECT_EQ(15u, code);
    } else {
      EXPECT_EQ(row.aliceRemains, Find(primed.store, alice.cert.get()) != nullptr);
      EXPECT_EQ(row.bobPresent, Find(primed.store, bob.cert.get()) != nullptr);
      EXPECT_EQ(row.replacementPresent, Find(primed.store, replacement.cert.get()) != nullptr);
      const bool any = row.aliceRemains || row.bobPresent || row.replacementPresent;
      EXPECT_EQ(any, std::unique_ptr<IdentityRef>(primed.store.nextIdentity(nullptr)) != nullptr);
      ExpectEverySignatureMatchesItsCertificate(primed.store);
    }
    // The key kept for the old file is not handed out again, not even to
    // the reference made from the old read.
    pki::EVP_PKEYPtr again = primed.store.getPrivateKey(primed.ref.get(), nullptr);
    ASSERT_NE(nullptr, again);
    EXPECT_NE(primed.kept.get(), again.get());
    EXPECT_EQ(1, EVP_PKEY_eq(again.get(), alice.key.get()));

    // Once it settles, the new state is kept in turn and still answers
    // the same.
    if (row.aliceRemains || row.replacementPresent) {
      Settle({path});
      EXPECT_EQ(row.aliceRemains, Find(primed.store, alice.cert.get()) != nullptr);
      EXPECT_EQ(row.replacementPresent, Find(primed.store, replacement.cert.get()) != nullptr);
      ExpectEverySignatureMatchesItsCertificate(primed.store);
    }
  }
}

// A read that failed for a passing reason (no file descriptor left) must
// not be kept as "the store is empty": the file never changed, so nothing
// would ever make the provider read it again.
TEST(StoreMemoAttack, AReadThatFailedForLackOfDescriptorsIsNotKept) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer build also checks dynamic types, and that check probes
  // memory through a pipe: with every descriptor taken, the exception the
  // failed read throws is reported as an object of no type. The plain build
  // runs this test.
  GTEST_SKIP() << "needs free descriptors for the sanitizer's own checks";
#endif
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair alice = MakePair("Alice", 1);
  WriteStore(path, {&alice});
  Settle({path});
  CVProvider store(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
  {
    // The same calls on another store first: the sanitizers' checks need
    // descriptors the first time they meet a type, and none are left below.
    WriteStore(dir.File("warm-up.p12"), {&alice});
    Settle({dir.File("warm-up.p12")});
    CVProvider warmUp(nullptr, dir.File("warm-up.p12"), dir.File("trust_store.p12"), "", "", "", 0);
    std::unique_ptr<IdentityRef>(warmUp.nextIdentity(nullptr));
    ASSERT_NE(nullptr, Find(warmUp, alice.cert.get()));
  }

  struct rlimit saved {};
  ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
  struct rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
  std::vector<int> held;
  for (;;) {
    const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    held.push_back(fd);
  }
  const int exhausted = errno;
  bool threw = false;
  try {
    std::unique_ptr<IdentityRef>(store.nextIdentity(nullptr));
  } catch (const ProviderException&) {
    threw = true;  // an error is a fine answer here
  }
  for (int fd : held) close(fd);
  ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
  ASSERT_EQ(EMFILE, exhausted);
  (void)threw;

  std::unique_ptr<IdentityRef> found = Find(store, alice.cert.get());
  ASSERT_NE(nullptr, found);
  EXPECT_TRUE(SignsFor(*found, alice.key.get()));
}

// A program that writes the store through a shared mapping changes its
// bytes without a page fault once the page is dirty: neither mtime nor
// ctime moves, yet the file holds another key.
TEST(StoreMemoAttack, ARewriteThroughASharedMappingIsSeen) {
  if (!RunHoles()) {
    GTEST_SKIP() << "Known limit: a store rewritten through a MAP_SHARED mapping whose pages were already dirty keeps "
                    "device, inode, size, mtime and ctime; the kept read and key of the old file are used";
  }
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair alice = MakePair("Alice", 1);
  const Pair replacement = MakePair("Alice", 1);
  WriteStore(path, {&alice}, kPadding);
  struct stat info {};
  ASSERT_EQ(0, stat(path.c_str(), &info));
  const size_t size = static_cast<size_t>(info.st_size);
  const std::string bytes = StoreBytes(dir.File("scratch.p12"), {&replacement}, size);
  ASSERT_EQ(size, bytes.size());

  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  ASSERT_NE(MAP_FAILED, mapped);
  auto* page = static_cast<volatile unsigned char*>(mapped);
  const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  for (size_t i = 0; i < size; i += pageSize) page[i] = page[i];  // the write fault happens now
  Settle({path});

  Primed primed(dir, path, alice);
  ASSERT_PRIMED(primed);
  const auto before = pki::IdentifyFile(path);
  std::copy(bytes.begin(), bytes.end(), static_cast<unsigned char*>(mapped));
  const auto after = pki::IdentifyFile(path);
  munmap(mapped, size);
  SCOPED_TRACE(before == after ? "the file kept its identity" : "the file's identity changed");

  EXPECT_EQ(nullptr, Find(primed.store, alice.cert.get()));
  std::unique_ptr<IdentityRef> now = Find(primed.store, replacement.cert.get());
  ASSERT_NE(nullptr, now);
  EXPECT_TRUE(SignsFor(*now, replacement.key.get()));
}

// A store file replaced by a FIFO with no writer: the read must give up
// rather than wait forever for a writer. Run in a child that an alarm ends.
TEST(StoreMemoAttack, AStoreReplacedByAFifoDoesNotHang) {
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair alice = MakePair("Alice", 1);
  WriteStore(path, {&alice});
  Settle({path});
  const pid_t child = fork();
  if (child == 0) {
    alarm(10);
    int code = 1;
    try {
      CVProvider store(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
      if (Find(store, alice.cert.get()) == nullptr) _exit(2);
      if (unlink(path.c_str()) != 0 || mkfifo(path.c_str(), 0600) != 0) _exit(3);
      code = std::unique_ptr<IdentityRef>(store.nextIdentity(nullptr)) == nullptr ? 0 : 4;
    } catch (const ProviderException&) {
      code = 0;  // an error is a fine answer
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_FALSE(WIFSIGNALED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// --- kept keys are freed --------------------------------------------------------------------------

namespace {

std::atomic<int> gFreed{0};

void CountFree(void*, void* marker, CRYPTO_EX_DATA*, int, long, void*) {
  if (marker != nullptr) gFreed++;
}

int MarkerIndex() {
  static const int index = EVP_PKEY_get_ex_new_index(0, nullptr, nullptr, nullptr, CountFree);
  return index;
}

// Marks the kept key so that its freeing is counted, and lets go of the
// test's own reference.
void Mark(pki::EVP_PKEYPtr key) {
  static int marker = 1;
  ASSERT_NE(nullptr, key);
  ASSERT_EQ(1, EVP_PKEY_set_ex_data(key.get(), MarkerIndex(), &marker));
}

struct DropPath {
  const char* name;
  // Drops whatever keeps the key in `primed` (which may be reset).
  std::function<void(std::unique_ptr<Primed>& primed, const TempDir& dir, const std::string& path, const Pair& bob)>
      drop;
  bool refStillHeld;  // the reference made from the old read lives on
};

void AddThroughTheProvider(std::unique_ptr<Primed>& primed, const TempDir&, const std::string&, const Pair& bob) {
  const Der key = KeyDer(bob.key.get());
  const Der cert = CertDer(bob.cert.get());
  primed->store.addIdentity(key.data(), static_cast<uint32_t>(key.size()), cert.data(),
                            static_cast<uint32_t>(cert.size()), "");
}

void ReplaceBehindTheBackAndRead(std::unique_ptr<Primed>& primed, const TempDir& dir, const std::string& path,
                                 const Pair& bob) {
  const std::string next = dir.File("next.p12");
  WriteStore(next, {&bob});
  ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
  (void)std::unique_ptr<IdentityRef>(primed->store.nextIdentity(nullptr));
}

void SwitchThePersonalFile(std::unique_ptr<Primed>& primed, const TempDir& dir, const std::string&, const Pair& bob) {
  WriteStore(dir.File("other.p12"), {&bob});
  primed->store.setStoreFiles(dir.File("other.p12").c_str(), dir.File("trust_store.p12").c_str());
  (void)std::unique_ptr<IdentityRef>(primed->store.nextIdentity(nullptr));
}

void DeleteTheProviderAndReference(std::unique_ptr<Primed>& primed, const TempDir&, const std::string&, const Pair&) {
  primed.reset();
}

const DropPath kDropPaths[] = {
    {"identity added through the provider", AddThroughTheProvider, true},
    {"file replaced behind the provider's back, then read", ReplaceBehindTheBackAndRead, true},
    {"personal file switched to another", SwitchThePersonalFile, true},
    {"provider and reference deleted", DeleteTheProviderAndReference, false},
};

}  // namespace

TEST(StoreMemoAttack, KeptKeysAreFreedOnEveryDrop) {
  const Pair alice = MakePair("Alice", 1);
  const Pair bob = MakePair("Bob", 2);
  for (const DropPath& row : kDropPaths) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const std::string path = dir.File("identity_store.p12");
    WriteStore(path, {&alice});
    Settle({path});
    auto primed = std::make_unique<Primed>(dir, path, alice);
    ASSERT_PRIMED(*primed);
    EVP_PKEY* keptKey = primed->kept.get();
    Mark(std::move(primed->kept));
    gFreed = 0;

    row.drop(primed, dir, path, bob);
    if (::testing::Test::HasFatalFailure()) return;
    // Only the key of the old read was marked: it is freed although the
    // old reference (and the record it holds) may live on.
    EXPECT_EQ(1, gFreed.load());
    if (row.refStillHeld) {
      ASSERT_NE(nullptr, primed);
      pki::EVP_PKEYPtr reopened = primed->store.getPrivateKey(primed->ref.get(), nullptr);
      ASSERT_NE(nullptr, reopened);
      EXPECT_NE(keptKey, reopened.get());  // may reuse the address only after a free, which was counted
      EXPECT_EQ(1, EVP_PKEY_eq(reopened.get(), alice.key.get()));
    }
  }
}

// The store manager's search by label answers from the file as it is now,
// and its cleanup frees the key its own store kept.
TEST(StoreMemoAttack, LabelSearchFollowsTheFileAndCleanupFreesKeptKeys) {
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair alice = MakePair("Alice", 1);
  const Pair replacement = MakePair("Alice", 1);
  WriteStore(path, {&alice});
  Settle({path});
  pki::StoreSettings settings;
  settings.settingsFolder = dir.Path();
  settings.configText = "";
  pki::Logger logger;
  pki::StoreManager* manager = pki::InitializeStoreManager(settings, &logger).get();
  ASSERT_NE(nullptr, manager);
  ASSERT_EQ(path, manager->OwnStore()->PersonalPath());
  Settle({path});  // in case opening the store wrote it
  auto labelOf = [](const Pair& pair) {
    const auto hash = KeyHash(pair.cert.get());
    return pki::BuildIdentityLabel(PKI_PROVIDER_OWN, "Alice", hash.data(), hash.size());
  };
  auto found = [](const std::string& label, const Pair& pair) {
    std::unique_ptr<pki::CUserCertificate> cert;
    const uint32_t status = pki::FindUserCertificate(label.c_str(), &cert);
    return status == PKI_STATUS_OK && cert != nullptr && X509_cmp(cert->GetCert().GetX509(), pair.cert.get()) == 0;
  };

  ASSERT_TRUE(found(labelOf(alice), alice));
  {
    std::unique_ptr<IdentityRef> ref = Find(*manager->OwnStore(), alice.cert.get());
    ASSERT_NE(nullptr, ref);
    ASSERT_TRUE(SignsFor(*ref, alice.key.get()));
    Mark(manager->OwnStore()->getPrivateKey(ref.get(), nullptr));
  }
  gFreed = 0;
  const std::string next = dir.File("next.p12");
  WriteStore(next, {&replacement});
  ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
  std::unique_ptr<pki::CUserCertificate> none;
  EXPECT_EQ(static_cast<uint32_t>(PKI_STATUS_NO_MATCH), pki::FindUserCertificate(labelOf(alice).c_str(), &none));
  EXPECT_TRUE(found(labelOf(replacement), replacement));
  EXPECT_EQ(1, gFreed.load());

  Settle({path});
  {
    std::unique_ptr<IdentityRef> ref = Find(*manager->OwnStore(), replacement.cert.get());
    ASSERT_NE(nullptr, ref);
    ASSERT_TRUE(SignsFor(*ref, replacement.key.get()));
    Mark(manager->OwnStore()->getPrivateKey(ref.get(), nullptr));
  }
  gFreed = 0;
  while (pki::GetStoreManager() != nullptr) pki::CleanupStoreManager();
  EXPECT_EQ(1, gFreed.load());
}

// --- passwords ---------------------------------------------------------------------------------

namespace {

// Answers the password question with a fixed text, counting the questions.
class Host : public IPKIPasswordCallback {
 public:
  explicit Host(std::string answer) : answer_(std::move(answer)) {}
  void LoginStarted(IPKIDlgCancel*) override {}
  void LoginEnded() override {}
  uint32_t GetPassword(uint32_t, const char*, char* buffer, uint32_t* size) override {
    ++asked;
    answer_.copy(buffer, answer_.size());
    buffer[answer_.size()] = '\0';
    *size = static_cast<uint32_t>(answer_.size());
    return 1;
  }
  int asked = 0;

 private:
  std::string answer_;
};

}  // namespace

// A key that needs a typed password is never kept, whatever the host
// answers: not after a right answer, not when the host answers with the
// empty password, and not after the file changed from an open key to a
// locked one behind the provider's back.
TEST(StoreMemoAttack, AKeyThatNeedsAPasswordIsNeverKept) {
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair alice = MakePair("Alice", 1);
  WriteStore(path, {&alice});
  Settle({path});
  Primed primed(dir, path, alice);
  ASSERT_PRIMED(primed);

  // Another process gives Alice's key a password.
  const pid_t child = fork();
  if (child == 0) {
    int code = 1;
    try {
      CVProvider other(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
      std::unique_ptr<IdentityRef> ref = Find(other, alice.cert.get());
      code = ref != nullptr && other.changeIdentityPassword(ref.get(), "", "typed") == 1 ? 0 : 1;
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  Settle({path});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before the locked file is kept" : "from the kept read of the locked file");
    std::unique_ptr<IdentityRef> locked = Find(primed.store, alice.cert.get());
    ASSERT_NE(nullptr, locked);
    EXPECT_THROW(locked->signData(kData, kDataLength, kSha256, 0, nullptr), ProviderException);
    Host wrongEmpty("");
    EXPECT_EQ(0u, locked->signData(kData, kDataLength, kSha256, 0, &wrongEmpty).Len());
    EXPECT_GT(wrongEmpty.asked, 0);
    Host right("typed");
    for (int use = 0; use < 2; ++use) {
      const NVX::Bytes signature = locked->signData(kData, kDataLength, kSha256, 0, &right);
      EXPECT_TRUE(VerifySignature(alice.key.get(), EVP_sha256(), kData, kDataLength, signature.GetData(),
                                  signature.Len(), false));
    }
    EXPECT_EQ(2, right.asked);  // asked for each signature, never kept
    EXPECT_THROW(locked->signData(kData, kDataLength, kSha256, 0, nullptr), ProviderException);
    EXPECT_EQ(nullptr, primed.store.getPrivateKey(Find(primed.store, alice.cert.get()).get(), &wrongEmpty));
  }
}
