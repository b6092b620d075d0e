// The personal store's kept read and kept keys: a read is reused only while
// the file keeps its identity, a key only when it opened without the host's
// password. Every row changes the file behind the provider's back in
// another way and checks that the next call answers from the new file.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <memory>

#include "pki/stores/cv_provider.h"
#include "store_memo_support.h"

using pki::stores::CVProvider;
using namespace storetest;

namespace {

// A password callback that answers from a list and counts the questions.
class CountingCallback : public IPKIPasswordCallback {
 public:
  explicit CountingCallback(std::string answer) : answer_(std::move(answer)) {}
  void LoginStarted(IPKIDlgCancel*) override {}
  void LoginEnded() override {}
  uint32_t GetPassword(uint32_t, const char*, char* buffer, uint32_t* size) override {
    ++asked;
    std::memcpy(buffer, answer_.c_str(), answer_.size() + 1);
    *size = static_cast<uint32_t>(answer_.size());
    return 1;
  }
  size_t asked = 0;

 private:
  std::string answer_;
};

uint32_t CodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProviderException& e) {
    return e.code();
  }
  return 0;
}

// --- changes behind the provider's back ------------------------------------------------

// One store that starts with identity "Alice" (key A) and is changed by
// `change` after the provider has kept its read and Alice's key.
struct Row {
  const char* name;
  // Changes the file at `path`; `replacement` is "Alice" with key B.
  std::function<void(const std::string& path, const Pair& replacement)> change;
  bool aliceRemains;  // the file still holds Alice with key A
  bool replacementPresent;  // the file now holds Alice with key B
};

void RewriteInPlaceKeepingSizeAndTimes(const std::string& path, const Pair& replacement) {
  struct stat before {};
  ASSERT_EQ(0, stat(path.c_str(), &before));
  const std::string scratch = path + ".scratch";
  WriteStore(scratch, {&replacement});
  std::string bytes = ReadFile(scratch);
  unlink(scratch.c_str());
  // The original carries an alias and is the larger; a PKCS#12 reader stops
  // at the end of its structure, so the padding is never looked at.
  ASSERT_LE(bytes.size(), static_cast<size_t>(before.st_size));
  bytes.resize(static_cast<size_t>(before.st_size), '\0');
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(static_cast<ssize_t>(bytes.size()), pwrite(fd, bytes.data(), bytes.size(), 0));
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(0, futimens(fd, times));  // what `touch -d` does
  close(fd);
  struct stat after {};
  ASSERT_EQ(0, stat(path.c_str(), &after));
  ASSERT_EQ(before.st_ino, after.st_ino);
  ASSERT_EQ(before.st_size, after.st_size);
  ASSERT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
  ASSERT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
}

void ReplaceByRename(const std::string& path, const Pair& replacement) {
  const std::string next = path + ".next";
  WriteStore(next, {&replacement});
  ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
}

// Another process removes Alice through a provider of its own.
void RemoveInAnotherProcess(const std::string& path, const Pair&) {
  const pid_t child = fork();
  if (child == 0) {
    int code = 1;
    try {
      CVProvider other(nullptr, path, path + ".trust", "", "", "", 0);
      std::unique_ptr<IdentityRef> ref(other.nextIdentity(nullptr));
      if (ref != nullptr) {
        other.removeIdentity(ref.get());
        code = 0;
      }
    } catch (...) {
    }
    _exit(code);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// A direct write of an empty store, no provider involved.
void EmptyByDirectWrite(const std::string& path, const Pair&) { WriteStore(path, {}); }

// Only the times move: the same bytes must still be read again.
void TouchToNow(const std::string& path, const Pair&) { ASSERT_EQ(0, utimensat(AT_FDCWD, path.c_str(), nullptr, 0)); }

const Row kRows[] = {
    {"rewritten in place with the same size and restored times", RewriteInPlaceKeepingSizeAndTimes, false, true},
    {"replaced by rename", ReplaceByRename, false, true},
    {"identity removed by another process", RemoveInAnotherProcess, false, false},
    {"emptied by a direct write", EmptyByDirectWrite, false, false},
    {"touched", TouchToNow, true, false},
};

}  // namespace

TEST(StoreMemo, EveryChangeBehindTheProvidersBackIsSeen) {
  constexpr size_t kCount = sizeof(kRows) / sizeof(kRows[0]);
  TempDir dir;
  const Pair alice = MakePair("Alice", 1);
  const Pair replacement = MakePair("Alice", 1);
  std::vector<std::string> paths;
  for (size_t i = 0; i < kCount; ++i) {
    paths.push_back(dir.File("identity_store-" + std::to_string(i) + ".p12"));
    WriteStore(paths.back(), {&alice}, "a friendly name that makes the file larger");
  }
  Settle(paths);

  for (size_t i = 0; i < kCount; ++i) {
    const Row& row = kRows[i];
    SCOPED_TRACE(row.name);
    CVProvider store(nullptr, paths[i], dir.File("trust_store.p12"), "", "", "", 0);

    // The read and Alice's key are kept: the same snapshot twice, the same
    // key object twice.
    std::unique_ptr<IdentityRef> first(store.nextIdentity(nullptr));
    ASSERT_NE(nullptr, first);
    ASSERT_TRUE(SignsFor(*first, alice.key.get()));
    std::unique_ptr<IdentityRef> again = Find(store, alice.cert.get());
    ASSERT_NE(nullptr, again);
    ASSERT_EQ(Own(first).SharedSnapshot(), Own(again).SharedSnapshot());
    pki::EVP_PKEYPtr keptKey = store.getPrivateKey(again.get(), nullptr);
    ASSERT_NE(nullptr, keptKey);
    ASSERT_EQ(keptKey.get(), store.getPrivateKey(first.get(), nullptr).get());

    row.change(paths[i], replacement);
    if (::testing::Test::HasFatalFailure()) return;

    std::unique_ptr<IdentityRef> now(store.nextIdentity(nullptr));
    if (now != nullptr) {
      EXPECT_NE(Own(now).SharedSnapshot(), Own(first).SharedSnapshot());
    }
    std::unique_ptr<IdentityRef> byOldKey = Find(store, alice.cert.get());
    std::unique_ptr<IdentityRef> byNewKey = Find(store, replacement.cert.get());
    EXPECT_EQ(row.aliceRemains, byOldKey != nullptr);
    EXPECT_EQ(row.replacementPresent, byNewKey != nullptr);
    EXPECT_EQ(row.aliceRemains || row.replacementPresent, now != nullptr);
    if (now != nullptr) {
      EXPECT_EQ("Alice", now->getCert().GetSubjectCommonName());
      // Signed with the key the file holds now, never a key kept before.
      EVP_PKEY* expected = row.replacementPresent ? replacement.key.get() : alice.key.get();
      EVP_PKEY* stale = row.replacementPresent ? alice.key.get() : replacement.key.get();
      const NVX::Bytes signature = now->signData(kData, kDataLength, kSha256, 0, nullptr);
      EXPECT_TRUE(VerifySignature(expected, EVP_sha256(), kData, kDataLength, signature.GetData(), signature.Len(), false));
      EXPECT_FALSE(VerifySignature(stale, EVP_sha256(), kData, kDataLength, signature.GetData(), signature.Len(), false));
      EXPECT_EQ(1, EVP_PKEY_eq(X509_get0_pubkey(now->getCert().GetX509()), expected));
    }
    // The reference taken before the change keeps its own snapshot, but no
    // longer the key kept for the old file.
    pki::EVP_PKEYPtr oldKey = store.getPrivateKey(first.get(), nullptr);
    ASSERT_NE(nullptr, oldKey);
    EXPECT_NE(keptKey.get(), oldKey.get());
    EXPECT_EQ(1, EVP_PKEY_eq(oldKey.get(), alice.key.get()));
  }
}

TEST(StoreMemo, WritesOfThisProcessAreSeenAtOnce) {
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair alice = MakePair("Alice", 1);
  const Pair bob = MakePair("Bob", 2);
  WriteStore(path, {&alice});
  Settle({path});
  CVProvider store(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
  CVProvider sibling(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
  std::unique_ptr<IdentityRef> kept(store.nextIdentity(nullptr));
  ASSERT_NE(nullptr, kept);
  ASSERT_NE(nullptr, std::unique_ptr<IdentityRef>(sibling.nextIdentity(nullptr)));

  // Added through this provider: seen by it and by the sibling.
  const Der bobKey = KeyDer(bob.key.get());
  const Der bobCert = CertDer(bob.cert.get());
  store.addIdentity(bobKey.data(), static_cast<uint32_t>(bobKey.size()), bobCert.data(),
                    static_cast<uint32_t>(bobCert.size()), "");
  EXPECT_NE(nullptr, Find(store, bob.cert.get()));
  EXPECT_NE(nullptr, Find(sibling, bob.cert.get()));

  // Removed through the sibling: gone for both.
  std::unique_ptr<IdentityRef> aliceRef = Find(sibling, alice.cert.get());
  ASSERT_NE(nullptr, aliceRef);
  sibling.removeIdentity(aliceRef.get());
  EXPECT_EQ(nullptr, Find(store, alice.cert.get()));
  EXPECT_EQ(nullptr, Find(sibling, alice.cert.get()));

  // Bob's key, kept while it opened without a password, is not used once
  // this process has given it one.
  Settle({path});
  std::unique_ptr<IdentityRef> bobRef = Find(store, bob.cert.get());
  ASSERT_NE(nullptr, bobRef);
  ASSERT_TRUE(SignsFor(*bobRef, bob.key.get()));
  ASSERT_NE(nullptr, store.getPrivateKey(bobRef.get(), nullptr));
  ASSERT_EQ(1u, store.changeIdentityPassword(bobRef.get(), "", "typed by the host"));
  std::unique_ptr<IdentityRef> lockedBob = Find(store, bob.cert.get());
  ASSERT_NE(nullptr, lockedBob);
  EXPECT_EQ(20u, CodeOf([&] { lockedBob->signData(kData, kDataLength, kSha256, 0, nullptr); }));
  std::unique_ptr<IdentityRef> siblingBob = Find(sibling, bob.cert.get());
  ASSERT_NE(nullptr, siblingBob);
  EXPECT_EQ(20u, CodeOf([&] { siblingBob->signData(kData, kDataLength, kSha256, 0, nullptr); }));
}

// --- which keys are kept -------------------------------------------------------------------

TEST(StoreMemo, OnlyKeysOpenedWithoutTheHostsPasswordAreKept) {
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair open = MakePair("Open", 1);
  const Pair empty = MakePair("Empty", 2);
  const Pair locked = MakePair("Locked", 3);
  {
    CVProvider writer(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);
    for (const auto& [pair, password] : {std::pair{&open, static_cast<const char*>(nullptr)},
                                         std::pair{&empty, ""}, std::pair{&locked, "secret"}}) {
      const Der key = KeyDer(pair->key.get());
      const Der cert = CertDer(pair->cert.get());
      writer.addIdentity(key.data(), static_cast<uint32_t>(key.size()), cert.data(), static_cast<uint32_t>(cert.size()),
                         password);
    }
  }
  CVProvider store(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);

  // A file changed within the last clock tick is no proof of anything: no
  // key is kept from it.
  std::unique_ptr<IdentityRef> fresh = Find(store, open.cert.get());
  ASSERT_NE(nullptr, fresh);
  {
    pki::EVP_PKEYPtr once = store.getPrivateKey(fresh.get(), nullptr);
    pki::EVP_PKEYPtr twice = store.getPrivateKey(fresh.get(), nullptr);
    ASSERT_NE(nullptr, once);
    EXPECT_NE(once.get(), twice.get());
  }

  Settle({path});
  for (const Pair* pair : {&open, &empty}) {
    SCOPED_TRACE(pair == &open ? "stored without a password" : "stored with the empty password");
    std::unique_ptr<IdentityRef> first = Find(store, pair->cert.get());
    std::unique_ptr<IdentityRef> second = Find(store, pair->cert.get());
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(SignsFor(*first, pair->key.get()));
    pki::EVP_PKEYPtr key = store.getPrivateKey(second.get(), nullptr);
    ASSERT_NE(nullptr, key);
    EXPECT_EQ(key.get(), store.getPrivateKey(first.get(), nullptr).get());
    EXPECT_EQ(1, EVP_PKEY_eq(key.get(), pair->key.get()));
  }

  // The password the host typed opens the key once; the next use asks
  // again, and without a callback it is refused as before.
  std::unique_ptr<IdentityRef> locked1 = Find(store, locked.cert.get());
  ASSERT_NE(nullptr, locked1);
  CountingCallback host("secret");
  const NVX::Bytes signature = locked1->signData(kData, kDataLength, kSha256, 0, &host);
  EXPECT_TRUE(VerifySignature(locked.key.get(), EVP_sha256(), kData, kDataLength, signature.GetData(), signature.Len(),
                              false));
  EXPECT_EQ(1u, host.asked);
  std::unique_ptr<IdentityRef> locked2 = Find(store, locked.cert.get());
  ASSERT_EQ(Own(locked1).SharedSnapshot(), Own(locked2).SharedSnapshot());
  EXPECT_EQ(20u, CodeOf([&] { locked2->signData(kData, kDataLength, kSha256, 0, nullptr); }));
  EXPECT_EQ(20u, CodeOf([&] { locked1->signData(kData, kDataLength, kSha256, 0, nullptr); }));
  CountingCallback again("secret");
  EXPECT_NE(0u, locked2->signData(kData, kDataLength, kSha256, 0, &again).Len());
  EXPECT_EQ(1u, again.asked);
}
