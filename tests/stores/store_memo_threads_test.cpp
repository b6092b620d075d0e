// Threads that find and sign with one provider's identities while the store
// file is replaced under them: every signature is made with the key of the
// certificate the same reference shows, kept key or not.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <stdio.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "pki/stores/cv_provider.h"
#include "store_memo_support.h"

using pki::stores::CVProvider;
using namespace storetest;

TEST(StoreMemoThreads, SignaturesMatchTheirCertificateWhileTheFileIsReplaced) {
  TempDir dir;
  const std::string path = dir.File("identity_store.p12");
  const Pair first = MakePair("Signer", 1);
  const Pair second = MakePair("Signer", 1);
  WriteStore(dir.File("first.p12"), {&first});
  WriteStore(dir.File("second.p12"), {&second});
  WriteStore(path, {&first});
  Settle({path, dir.File("first.p12"), dir.File("second.p12")});
  CVProvider store(nullptr, path, dir.File("trust_store.p12"), "", "", "", 0);

  std::atomic<bool> done{false};
  std::atomic<int> signatures{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> signers;
  for (int t = 0; t < 4; ++t) {
    signers.emplace_back([&, t] {
      while (!done.load()) {
        // Half the threads enumerate, half find by the key of either file.
        std::unique_ptr<IdentityRef> ref;
        if (t % 2 == 0) {
          ref.reset(store.nextIdentity(nullptr));
        } else {
          ref = Find(store, (signatures.load() % 2 == 0 ? first : second).cert.get());
        }
        if (ref == nullptr) continue;
        const NVX::Cert cert = ref->getCert();
        if (!SignsFor(*ref, X509_get0_pubkey(cert.GetX509()))) mismatches++;
        signatures++;
      }
    });
  }

  // The file changes between settled stretches, in which reads and keys
  // are kept: a copy by rename, then back.
  auto replaceWith = [&](const std::string& source) {
    const std::string next = path + ".next";
    std::filesystem::copy_file(source, next, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(0, rename(next.c_str(), path.c_str()));
  };
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  replaceWith(dir.File("second.p12"));
  Settle({path});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  replaceWith(dir.File("first.p12"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  done = true;
  for (std::thread& signer : signers) signer.join();

  EXPECT_GT(signatures.load(), 0);
  EXPECT_EQ(0, mismatches.load());
}
