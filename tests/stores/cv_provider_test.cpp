// The own PKCS#12 store: enumeration, changes, passwords, damaged files,
// file layout and interoperation with the openssl command.
// The public provider header comes first: it must stand on its own.
#include "pki/providers.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "pki/stores/cv_provider.h"
#include "store_fixtures.h"

using pki::stores::AltProvider;
using pki::stores::CVProvider;
using namespace storetest;

namespace {

// Exercises the provider's PKCS#12 store end to end. A fixture builds one provider over a
// temporary folder, with a personal file, a trust file, three certificate list files and store
// flags 0x5A, and helper walks collect subject names through the next... calls. Tests change the
// store through the provider and check the result through walks, through direct parsing of the
// files, through the captured log, through error codes that CodeOf pulls out of ProviderException,
// and through the openssl command in both directions. Further groups cover password callbacks,
// damaged or foreign files, ownership and mode rules (some run unprivileged or need root), signing
// for each hash id, and ValidateParams.
struct Identity {
  EVP_PKEY* key;
  Cert cert;
  Der keyDer;
  Der certDer;
};

Identity MakeIdentity(KeyKind kind, const std::string& cn, long serial) {
  EVP_PKEY* key = SharedKey(kind);
  Cert cert = MakeCert(key, cn, serial);
  Der certDer = CertDer(cert.get());
  return Identity{key, std::move(cert), KeyDer(key), std::move(certDer)};
}

// A password callback that answers from a list and counts the questions.
class ListCallback : public IPKIPasswordCallback {
 public:
  // With answer false every question is declined; otherwise the n-th question gets the n-th
  // answer, and the last answer repeats once the list is used up.
  explicit ListCallback(std::vector<std::string> answers, bool answer = true)
      : answers_(std::move(answers)), answer_(answer) {}
  void LoginStarted(IPKIDlgCancel*) override {}
  void LoginEnded() override {}
  // Records the kind and the offered buffer size of each question before answering. The answer is
  // copied with its terminating zero, and *size is set to its length without that zero.
  uint32_t GetPassword(uint32_t kind, const char*, char* buffer, uint32_t* size) override {
    kinds.push_back(kind);
    sizes.push_back(*size);
    if (!answer_) return 0;
    // std::min pins later questions to the last answer, so {"nope", "secret"} answers nope, then
    // secret, then secret again.
    const std::string& text = answers_[std::min(asked, answers_.size() - 1)];
    ++asked;
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    *size = static_cast<uint32_t>(text.size());
    return 1;
  }
  // asked counts only answered questions, while kinds and sizes record declined questions too.
  size_t asked = 0;
  std::vector<uint32_t> kinds;
  std::vector<uint32_t> sizes;

 private:
  std::vector<std::string> answers_;
  bool answer_;
};

// Returns the code of a ProviderException thrown by body, or 0 when body returns normally; any
// other exception passes through to the test.
uint32_t CodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const ProviderException& e) {
    return e.code();
  }
  return 0;
}

class StoreTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ and log_ exist before the paths and the
  // provider that use them; every test gets its own folder and a provider with list files and
  // flags 0x5A.
  StoreTest()
      : personal_(dir_.File("identity_store.p12")),
        trust_(dir_.File("trust_store.p12")),
        store_(std::make_unique<CVProvider>(&log_, personal_, trust_, dir_.File("list0.p12"),
                                            dir_.File("list1.p12"), dir_.File("list2.p12"), 0x5A)) {}

  // Walks from the first anchor (null cursor) to the end, feeding each reference back as cursor,
  // and returns the common names in walk order.
  std::vector<std::string> TrustSubjects(X509Provider& provider) {
    std::vector<std::string> out;
    std::unique_ptr<CertRef> ref(provider.nextTrustAnchor(nullptr));
    while (ref) {
      out.push_back(ref->getCert().GetSubjectCommonName());
      ref.reset(provider.nextTrustAnchor(ref.get()));
    }
    return out;
  }

  // Same walk over identities, returning the common names of their certificates.
  std::vector<std::string> IdentityNames(X509Provider& provider) {
    std::vector<std::string> out;
    std::unique_ptr<IdentityRef> ref(provider.nextIdentity(nullptr));
    while (ref) {
      out.push_back(ref->getCert().GetSubjectCommonName());
      ref.reset(provider.nextIdentity(ref.get()));
    }
    return out;
  }

  // Makes a fresh certificate on the shared EC key with the given name and serial, and adds it to
  // the trust file (false), not to memory only.
  void AddAnchor(const std::string& cn, long serial) {
    Cert cert = MakeCert(SharedKey(KeyKind::kEcP256), cn, serial);
    Der der = CertDer(cert.get());
    store_->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  }

  // Adds key and certificate in DER form as one identity; an empty password leaves the key
  // openable without a callback.
  void AddIdentity(const Identity& id, const char* password) {
    store_->addIdentity(id.keyDer.data(), static_cast<uint32_t>(id.keyDer.size()), id.certDer.data(),
                        static_cast<uint32_t>(id.certDer.size()), password);
  }

  // Starts a new walk each call, so it always reflects the store as it is now.
  std::unique_ptr<IdentityRef> FirstIdentity() { return std::unique_ptr<IdentityRef>(store_->nextIdentity(nullptr)); }

  TempDir dir_;
  CapturingLogger log_;
  std::string personal_;
  std::string trust_;
  std::unique_ptr<CVProvider> store_;
};

// Fixed input for every signature; kDataLength drops the string's terminating zero.
const unsigned char kData[] = "data to be signed by a store identity";
constexpr uint32_t kDataLength = sizeof(kData) - 1;

}  // namespace

TEST_F(StoreTest, TypesAndNamesAgreeWithReferences) {
  // The alternate provider wraps the store; it reports its own type and name but the same flags as
  // the store it wraps.
  AltProvider alt(&log_, store_.get());
  EXPECT_EQ(1u, store_->getType());
  EXPECT_STREQ("Corvane Certificate Store", store_->getName());
  EXPECT_EQ(3u, alt.getType());
  EXPECT_STREQ("Other Certificate Store", alt.getName());
  EXPECT_EQ(nullptr, store_->reservedLookup());
  EXPECT_EQ(0x5Au, store_->getStoreFlags());
  EXPECT_EQ(0x5Au, alt.getStoreFlags());

  AddAnchor("Anchor", 1);
  Identity id = MakeIdentity(KeyKind::kEcP256, "Me", 2);
  AddIdentity(id, "");
  Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "Alt", 3).get());
  alt.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);

  // Each reference reports the type of the provider that produced it.
  std::unique_ptr<CertRef> anchor(store_->nextTrustAnchor(nullptr));
  std::unique_ptr<IdentityRef> identity(store_->nextIdentity(nullptr));
  std::unique_ptr<CertRef> altAnchor(alt.nextTrustAnchor(nullptr));
  ASSERT_TRUE(anchor && identity && altAnchor);
  EXPECT_EQ(store_->getType(), anchor->getProviderType());
  EXPECT_EQ(store_->getType(), identity->getProviderType());
  EXPECT_EQ(alt.getType(), altAnchor->getProviderType());
}

TEST_F(StoreTest, EmptyStoreEndsEveryWalkAtOnce) {
  EXPECT_EQ(nullptr, store_->nextTrustAnchor(nullptr));
  EXPECT_EQ(nullptr, store_->nextIdentity(nullptr));
  EXPECT_EQ(nullptr, store_->nextCert(0, nullptr));
  EXPECT_EQ(nullptr, store_->findTrustAnchor("CN=x", nullptr));
  EXPECT_EQ(nullptr, store_->nextIntermediate(nullptr));
  EXPECT_EQ(nullptr, store_->nextCrl(nullptr));
  EXPECT_EQ(nullptr, store_->findIntermediate("CN=x", nullptr));
  EXPECT_EQ(nullptr, store_->findCrl("CN=x", nullptr));
  // Every lookup, walk and chain query answers empty on a store with no files.
  EXPECT_EQ(0u, store_->getSystemCertChains(nullptr, 0, nullptr));
  EXPECT_FALSE(Exists(trust_));  // reading never creates a file
}

TEST_F(StoreTest, ReferenceOutlivesThePreviousOneAndLaterChanges) {
  AddAnchor("A", 1);
  AddAnchor("B", 2);
  AddAnchor("C", 3);

  std::unique_ptr<CertRef> first(store_->nextTrustAnchor(nullptr));
  ASSERT_TRUE(first);
  // The store changes while the walk runs: the walk keeps its snapshot.
  store_->removeTrustAnchor(first.get());
  AddAnchor("D", 4);

  // first still reads A, although A has already been removed from the store.
  std::vector<std::string> walked{first->getCert().GetSubjectCommonName()};
  // Continuing from the removed first follows the snapshot A, B, C that the walk started with, not
  // the changed store.
  std::unique_ptr<CertRef> ref(store_->nextTrustAnchor(first.get()));
  first.reset();  // dropping the previous reference leaves the next usable
  while (ref) {
    walked.push_back(ref->getCert().GetSubjectCommonName());
    ref.reset(store_->nextTrustAnchor(ref.get()));
  }
  // The old walk saw A, B, C, while a fresh walk sees B, C, D after the removal and the add.
  EXPECT_EQ((std::vector<std::string>{"A", "B", "C"}), walked);
  EXPECT_EQ((std::vector<std::string>{"B", "C", "D"}), TrustSubjects(*store_));

  // A reference survives its provider's other walks and the provider's end.
  std::unique_ptr<CertRef> kept(store_->nextTrustAnchor(nullptr));
  // kept was taken after the changes, so it names B, the new first anchor, and it stays readable
  // after its provider is destroyed.
  store_.reset();
  EXPECT_EQ("B", kept->getCert().GetSubjectCommonName());
}

TEST_F(StoreTest, CursorOfAnotherWalkEndsTheSequence) {
  AddAnchor("A", 1);
  Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "L", 9).get());
  store_->addCert(0, der.data(), static_cast<uint32_t>(der.size()));
  // A reference from certificate list 0, a different walk from the trust anchors.
  std::unique_ptr<CertRef> listRef(store_->nextCert(0, nullptr));
  ASSERT_TRUE(listRef);
  // A cursor from another walk, or from another list, is not followed; the walk ends with null
  // instead of raising an error.
  EXPECT_EQ(nullptr, store_->nextTrustAnchor(listRef.get()));
  EXPECT_EQ(nullptr, store_->nextCert(1, listRef.get()));
}

TEST_F(StoreTest, AddingTwiceKeepsOneEntry) {
  // ECDSA signatures differ each time: the very same bytes are added twice.
  Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "Same", 7).get());
  store_->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  store_->addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  EXPECT_EQ(1u, TrustSubjects(*store_).size());

  Identity id = MakeIdentity(KeyKind::kEcP256, "Me", 8);
  AddIdentity(id, "");
  // A second add of the same identity, even with another password, still leaves one entry.
  AddIdentity(id, "other password");
  EXPECT_EQ(1u, IdentityNames(*store_).size());
}

TEST_F(StoreTest, RemovingAnIdentityRenumbersLocalKeyIds) {
  // Three identities, the second shrouded with "pw", get local key ids 1, 2 and 3 in the file.
  for (long i = 1; i <= 3; ++i) AddIdentity(MakeIdentity(KeyKind::kEcP256, "Id" + std::to_string(i), i), i == 2 ? "pw" : "");
  std::vector<std::string> certIds, keyIds;
  ASSERT_TRUE(StoreFileParses(personal_, nullptr, nullptr, &certIds, &keyIds));
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), certIds);
  EXPECT_EQ((std::vector<std::string>{"1", "2", "3"}), keyIds);

  std::unique_ptr<IdentityRef> first = FirstIdentity();
  // After Id1 is removed, the certificate ids and the key ids both shrink to 1 and 2, and the walk
  // lists Id2 and Id3.
  store_->removeIdentity(first.get());
  certIds.clear();
  keyIds.clear();
  ASSERT_TRUE(StoreFileParses(personal_, nullptr, nullptr, &certIds, &keyIds));
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), certIds);
  EXPECT_EQ((std::vector<std::string>{"1", "2"}), keyIds);
  EXPECT_EQ((std::vector<std::string>{"Id2", "Id3"}), IdentityNames(*store_));

  // The key that was shrouded with a password still needs it.
  std::unique_ptr<IdentityRef> second = FirstIdentity();
  // Id2, now first, still needs its password: signing without a callback gives code 20.
  EXPECT_EQ(20u, CodeOf([&] { second->signData(kData, kDataLength, 7, 0, nullptr); }));
}

TEST_F(StoreTest, StoreFileLayoutAndMode) {
  Identity id = MakeIdentity(KeyKind::kRsa2048, "Layout", 1);
  AddIdentity(id, "");
  AddAnchor("Anchor", 2);
  // The trust file holds the anchor; the personal file the identity.
  std::string info;
  // openssl reads the personal file with the empty password; the expected lines pin MAC iteration
  // 1 and 3DES with 2048 iterations for both the certificate safe and the shrouded key.
  ASSERT_EQ(0, RunCommand("openssl pkcs12 -info -noout -passin pass: -in " + personal_, &info)) << info;
  EXPECT_NE(std::string::npos, info.find(", Iteration 1\nMAC length")) << info;
  EXPECT_NE(std::string::npos, info.find("PKCS7 Encrypted data: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048")) << info;
  EXPECT_NE(std::string::npos, info.find("Shrouded Keybag: pbeWithSHA1And3-KeyTripleDES-CBC, Iteration 2048")) << info;
  ASSERT_EQ(0, RunCommand("openssl pkcs12 -info -noout -passin pass: -in " + trust_, &info)) << info;
  // The trust file carries certificate bags and no key bag at all.
  EXPECT_NE(std::string::npos, info.find("Certificate bag")) << info;
  EXPECT_EQ(std::string::npos, info.find("Keybag")) << info;

  struct stat st {};
  ASSERT_EQ(0, stat(personal_.c_str(), &st));
  // Both files are created with mode 0600, readable and writable by their owner alone.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  ASSERT_EQ(0, stat(trust_.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(StoreTest, FindTrustAnchorMatchesEitherRendering) {
  AddAnchor("First", 1);
  AddAnchor("Second", 2);
  // The test certificates' subject is CN followed by O=Store Tests; the display form, with a blank
  // after the comma, matches.
  std::unique_ptr<CertRef> display(store_->findTrustAnchor("CN=Second, O=Store Tests", nullptr));
  ASSERT_TRUE(display);
  EXPECT_EQ("Second", display->getCert().GetSubjectCommonName());
  // The comparison rendering has no blank after the comma.
  std::unique_ptr<CertRef> compare(store_->findTrustAnchor("CN=Second,O=Store Tests", nullptr));
  ASSERT_TRUE(compare);
  EXPECT_EQ("Second", compare->getCert().GetSubjectCommonName());
  // Passing the found reference as cursor continues the search after it; Second occurs once, so
  // the search ends with null.
  EXPECT_EQ(nullptr, store_->findTrustAnchor("CN=Second,O=Store Tests", compare.get()));
  // An empty name or an unknown name finds nothing.
  EXPECT_EQ(nullptr, store_->findTrustAnchor("", nullptr));
  EXPECT_EQ(nullptr, store_->findTrustAnchor("CN=Third", nullptr));
}

TEST_F(StoreTest, MemoryOnlyAnchorJoinsTheWalkButNotTheFile) {
  Der extra = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "Extra", 50).get());
  // true keeps this anchor in memory only: it is listed, but no trust file is created.
  store_->addTrustAnchor(extra.data(), static_cast<uint32_t>(extra.size()), true);
  EXPECT_EQ((std::vector<std::string>{"Extra"}), TrustSubjects(*store_));
  EXPECT_FALSE(Exists(trust_));

  AddAnchor("File", 51);
  // Anchors from the file come first in the walk, memory-only anchors after them.
  EXPECT_EQ((std::vector<std::string>{"File", "Extra"}), TrustSubjects(*store_));
  size_t certs = 0;
  ASSERT_TRUE(StoreFileParses(trust_, &certs));
  EXPECT_EQ(1u, certs);

  // Removing all anchors also clears the memory-only one, and it leaves a trust file with zero
  // certificates instead of deleting the file.
  store_->removeAllTrustAnchors();
  EXPECT_TRUE(TrustSubjects(*store_).empty());
  ASSERT_TRUE(StoreFileParses(trust_, &certs));
  EXPECT_EQ(0u, certs);
}

TEST_F(StoreTest, BytesThatAreNoCertificateAreIgnored) {
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x01};
  // Bytes that do not parse as a certificate are dropped without an exception, and no trust file
  // or list file is created.
  store_->addTrustAnchor(junk, sizeof(junk), false);
  store_->addCert(0, junk, sizeof(junk));
  EXPECT_FALSE(Exists(trust_));
  EXPECT_FALSE(Exists(dir_.File("list0.p12")));
  Identity id = MakeIdentity(KeyKind::kEcP256, "Me", 1);
  // For identities, bad certificate bytes give 19 and bad key bytes give 34; neither reaches the
  // personal file.
  EXPECT_EQ(19u, CodeOf([&] {
              store_->addIdentity(id.keyDer.data(), static_cast<uint32_t>(id.keyDer.size()), junk, sizeof(junk), "");
            }));
  EXPECT_EQ(34u, CodeOf([&] {
              store_->addIdentity(junk, sizeof(junk), id.certDer.data(), static_cast<uint32_t>(id.certDer.size()), "");
            }));
  EXPECT_FALSE(Exists(personal_));
}

TEST_F(StoreTest, AlternateStoreIsReadOnlyAndKeepsAnchorsInMemory) {
  AddAnchor("OnDisk", 1);
  // Made after OnDisk was added, yet its trust list starts empty, so it does not read the trust
  // file.
  AltProvider alt(&log_, store_.get());
  EXPECT_TRUE(alt.IsReadOnly());
  EXPECT_EQ(0u, alt.GetAddFlags());
  EXPECT_TRUE(TrustSubjects(alt).empty());  // its trust list is not the file

  Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "InMemory", 2).get());
  // The same bytes added twice keep one entry, as in the file store.
  alt.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  alt.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  // Add flags are stored and read back unchanged.
  alt.SetAddFlags(4);
  EXPECT_EQ(4u, alt.GetAddFlags());
  EXPECT_EQ((std::vector<std::string>{"InMemory"}), TrustSubjects(alt));
  EXPECT_EQ((std::vector<std::string>{"OnDisk"}), TrustSubjects(*store_));

  // Every change beyond trust anchors is refused with 34: certificate lists, identities, removals
  // and password changes.
  EXPECT_EQ(34u, CodeOf([&] { alt.addCert(0, der.data(), static_cast<uint32_t>(der.size())); }));
  Identity id = MakeIdentity(KeyKind::kEcP256, "Me", 3);
  EXPECT_EQ(34u, CodeOf([&] {
              alt.addIdentity(id.keyDer.data(), static_cast<uint32_t>(id.keyDer.size()), id.certDer.data(),
                              static_cast<uint32_t>(id.certDer.size()), "");
            }));
  EXPECT_FALSE(Exists(personal_));
  EXPECT_EQ(34u, CodeOf([&] { alt.removeIdentity(nullptr); }));
  EXPECT_EQ(34u, CodeOf([&] { alt.removeCert(0, nullptr); }));
  EXPECT_EQ(34u, alt.changeIdentityPassword(nullptr, "", ""));

  std::unique_ptr<CertRef> ref(alt.nextTrustAnchor(nullptr));
  // Removing and clearing act on its memory list alone; the file store still lists OnDisk
  // afterwards.
  alt.removeTrustAnchor(ref.get());
  EXPECT_TRUE(TrustSubjects(alt).empty());
  alt.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
  alt.ClearTrustAnchors();
  EXPECT_TRUE(TrustSubjects(alt).empty());
  EXPECT_EQ((std::vector<std::string>{"OnDisk"}), TrustSubjects(*store_));
}

TEST_F(StoreTest, CertificateListsAndTheirPresence) {
  // 0 while no list has content; it reports 2 after list 2 gets a certificate, and 1 once list 1
  // has one as well.
  EXPECT_EQ(0u, store_->getStoreFilesPresent());
  Der a = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "ListTwo", 1).get());
  Der b = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "ListOne", 2).get());
  store_->addCert(2, a.data(), static_cast<uint32_t>(a.size()));
  EXPECT_EQ(2u, store_->getStoreFilesPresent());
  store_->addCert(1, b.data(), static_cast<uint32_t>(b.size()));
  EXPECT_EQ(1u, store_->getStoreFilesPresent());

  std::unique_ptr<CertRef> ref(store_->nextCert(2, nullptr));
  ASSERT_TRUE(ref);
  EXPECT_EQ("ListTwo", ref->getCert().GetSubjectCommonName());
  // List 2 holds exactly one certificate, so the walk ends after it.
  EXPECT_EQ(nullptr, store_->nextCert(2, ref.get()));
  // There is no list 3: walking it gives null and adding to it gives 34.
  EXPECT_EQ(nullptr, store_->nextCert(3, nullptr));
  EXPECT_EQ(34u, CodeOf([&] { store_->addCert(3, a.data(), static_cast<uint32_t>(a.size())); }));

  // Removing through a reference from list 2 empties that list and leaves the trust anchors alone.
  store_->removeCert(2, ref.get());
  EXPECT_EQ(nullptr, store_->nextCert(2, nullptr));
  EXPECT_TRUE(TrustSubjects(*store_).empty());  // lists are not the trust store

  // Once the store files were set, lists 1 and 2 take no more certificates.
  ASSERT_EQ(1u, store_->setStoreFiles(personal_.c_str(), trust_.c_str()));
  // After setStoreFiles, an add to list 2 is dropped without an error, while list 0 still takes
  // the same certificate.
  store_->addCert(2, a.data(), static_cast<uint32_t>(a.size()));
  EXPECT_EQ(nullptr, store_->nextCert(2, nullptr));
  store_->addCert(0, a.data(), static_cast<uint32_t>(a.size()));
  EXPECT_NE(nullptr, std::unique_ptr<CertRef>(store_->nextCert(0, nullptr)));
}

TEST_F(StoreTest, SetStoreFilesMovesAndLogs) {
  // A null or an empty path is refused with 34 before anything changes.
  EXPECT_EQ(34u, store_->setStoreFiles(nullptr, trust_.c_str()));
  EXPECT_EQ(34u, store_->setStoreFiles(personal_.c_str(), ""));

  const std::string newPersonal = dir_.File("moved_identity.p12");
  const std::string newTrust = dir_.File("moved_trust.p12");
  // Success returns 1, logs both new paths and writes both new files at once, although they hold
  // nothing yet.
  EXPECT_EQ(1u, store_->setStoreFiles(newPersonal.c_str(), newTrust.c_str()));
  EXPECT_TRUE(log_.Has("PKI: Corvane Store: Personal store file to load/save: \"" + newPersonal + "\""));
  EXPECT_TRUE(log_.Has("PKI: Corvane Store: Trust store file to load/save: \"" + newTrust + "\""));
  EXPECT_TRUE(StoreFileParses(newPersonal));
  EXPECT_TRUE(StoreFileParses(newTrust));
  EXPECT_EQ(newPersonal, store_->PersonalPath());

  // Later writes go to the new trust file, and the old trust path is never created.
  AddAnchor("Moved", 1);
  size_t certs = 0;
  ASSERT_TRUE(StoreFileParses(newTrust, &certs));
  EXPECT_EQ(1u, certs);
  EXPECT_FALSE(Exists(trust_));
}

// --- passwords ---------------------------------------------------------------

TEST_F(StoreTest, PasswordProtectedKeyAsksTheCallback) {
  // The identity is stored under password "secret", so opening its key needs a callback.
  Identity id = MakeIdentity(KeyKind::kEcP256, "Locked", 1);
  AddIdentity(id, "secret");
  std::unique_ptr<IdentityRef> ref = FirstIdentity();
  ASSERT_TRUE(ref);

  // Without a callback, a shrouded key opens neither for signing nor for getPrivateKey: both give
  // code 20.
  EXPECT_EQ(20u, CodeOf([&] { ref->signData(kData, kDataLength, 7, 0, nullptr); }));
  EXPECT_EQ(20u, CodeOf([&] { store_->getPrivateKey(ref.get(), nullptr); }));
  ListCallback right({"secret"});
  // With the right answer, the returned key equals the one that was stored.
  pki::EVP_PKEYPtr key = store_->getPrivateKey(ref.get(), &right);
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(1, EVP_PKEY_eq(key.get(), id.key));

  ListCallback wrong({"nope", "still wrong", "again"});
  // Wrong answers end in an empty signature, not an exception; the provider asks three times, each
  // with kind 1 and a 128-byte buffer.
  EXPECT_EQ(0u, ref->signData(kData, kDataLength, 7, 0, &wrong).Len());
  EXPECT_EQ(3u, wrong.asked);
  EXPECT_EQ((std::vector<uint32_t>{1, 1, 1}), wrong.kinds);
  EXPECT_EQ((std::vector<uint32_t>{128, 128, 128}), wrong.sizes);

  ListCallback silent({}, false);
  // A callback that declines is asked once, and the signature comes back empty.
  EXPECT_EQ(0u, ref->signData(kData, kDataLength, 7, 0, &silent).Len());
  EXPECT_EQ(1u, silent.kinds.size());

  ListCallback secondTry({"nope", "secret"});
  // A wrong first answer is followed by a second question, and the right second answer gives a
  // signature that verifies with SHA-256 (hash id 7).
  NVX::Bytes sig = ref->signData(kData, kDataLength, 7, 0, &secondTry);
  EXPECT_EQ(2u, secondTry.asked);
  ASSERT_GT(sig.Len(), 0u);
  EXPECT_TRUE(VerifySignature(id.key, EVP_sha256(), kData, kDataLength, sig.GetData(), sig.Len(), false));
  // The password must never appear in any log line.
  for (const std::string& line : log_.Lines()) EXPECT_EQ(std::string::npos, line.find("secret")) << line;
}

TEST_F(StoreTest, ChangeIdentityPassword) {
  Identity id = MakeIdentity(KeyKind::kEcP256, "Change", 1);
  AddIdentity(id, "old");
  std::unique_ptr<IdentityRef> ref = FirstIdentity();
  const std::string before = ReadFile(personal_);

  // A wrong or an empty old password gives 32 and leaves the file byte for byte as it was.
  EXPECT_EQ(32u, store_->changeIdentityPassword(ref.get(), "wrong", "new"));
  EXPECT_EQ(32u, store_->changeIdentityPassword(ref.get(), "", "new"));
  EXPECT_EQ(before, ReadFile(personal_));  // nothing written, nothing lost

  EXPECT_EQ(1u, store_->changeIdentityPassword(ref.get(), "old", "new"));
  // A fresh reference after the change: the old password no longer opens the key, the new one
  // does.
  std::unique_ptr<IdentityRef> fresh = FirstIdentity();
  ListCallback oldPassword({"old"});
  EXPECT_EQ(0u, fresh->signData(kData, kDataLength, 7, 0, &oldPassword).Len());
  ListCallback newPassword({"new"});
  EXPECT_GT(fresh->signData(kData, kDataLength, 7, 0, &newPassword).Len(), 0u);

  // To the empty password: no callback needed any more.
  EXPECT_EQ(1u, store_->changeIdentityPassword(fresh.get(), "new", ""));
  EXPECT_GT(FirstIdentity()->signData(kData, kDataLength, 7, 0, nullptr).Len(), 0u);
  // From the empty password, a non-empty old password is wrong.
  EXPECT_EQ(32u, store_->changeIdentityPassword(fresh.get(), "x", "y"));
  EXPECT_EQ(1u, store_->changeIdentityPassword(fresh.get(), "", "again"));
  // With a non-empty password again, signing without a callback gives 20.
  EXPECT_EQ(20u, CodeOf([&] { FirstIdentity()->signData(kData, kDataLength, 7, 0, nullptr); }));

  // An identity that is not in the store: nothing to do.
  store_->removeIdentity(fresh.get());
  // For an identity that is no longer in the store, the call still returns 1 and adds nothing
  // back.
  EXPECT_EQ(1u, store_->changeIdentityPassword(fresh.get(), "again", "z"));
  EXPECT_EQ(nullptr, store_->nextIdentity(nullptr));
}

TEST_F(StoreTest, UnshroudedKeyFromAnotherWriter) {
  // openssl writes a plain keyBag with -keypbe NONE.
  Identity id = MakeIdentity(KeyKind::kEcP256, "Plain", 1);
  WriteFile(dir_.File("c.pem"), CertPem(id.cert.get()));
  WriteFile(dir_.File("k.pem"), KeyPem(id.key));
  std::string out;
  // With -keypbe NONE the key sits in the file unencrypted, so it signs without a callback.
  ASSERT_EQ(0, RunCommand("openssl pkcs12 -export -in " + dir_.File("c.pem") + " -inkey " + dir_.File("k.pem") +
                       " -keypbe NONE -passout pass: -out " + personal_,
                   &out))
      << out;
  std::unique_ptr<IdentityRef> ref = FirstIdentity();
  ASSERT_TRUE(ref);
  EXPECT_GT(ref->signData(kData, kDataLength, 7, 0, nullptr).Len(), 0u);
  // An unshrouded key counts as having the empty password: only "" is accepted as its old
  // password.
  EXPECT_EQ(32u, store_->changeIdentityPassword(ref.get(), "not empty", "new"));
  EXPECT_EQ(1u, store_->changeIdentityPassword(ref.get(), "", "new"));
  ListCallback answer({"new"});
  EXPECT_GT(FirstIdentity()->signData(kData, kDataLength, 7, 0, &answer).Len(), 0u);
}

// --- damaged and foreign files -----------------------------------------------

// A store file that is there but does not parse holds data that a write
// would lose: reading it is an error, and nothing is written over it. Only a
// missing (or empty) file is an empty store.
TEST_F(StoreTest, DamagedFileIsAnErrorAndIsNeverWrittenOver) {
  // Each case turns the store's own file bytes, or the identity, into the bytes written over the
  // store files.
  struct Damage {
    const char* name;
    std::function<std::string(const std::string& whole, const Identity& id)> contents;
  };
  const std::vector<Damage> damages = {
      {"truncated by one byte",
       [](const std::string& whole, const Identity&) { return whole.substr(0, whole.size() - 1); }},
      {"first byte changed",
       [](const std::string& whole, const Identity&) {
         std::string changed = whole;
         // Changes the lowest bit of the first byte, so the file no longer starts as a valid
         // store.
         changed[0] = static_cast<char>(changed[0] ^ 0x01);
         return changed;
       }},
      {"a PEM certificate and key",
       [](const std::string&, const Identity& id) { return CertPem(id.cert.get()) + KeyPem(id.key); }},
      {"text", [](const std::string&, const Identity&) { return std::string("this is not a PKCS#12 file\n"); }},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    TempDir dir;
    CapturingLogger log;
    const std::string personal = dir.File("identity_store.p12");
    const std::string trust = dir.File("trust_store.p12");
    // A fresh folder, logger and provider for each case, so one case's files cannot affect the
    // next.
    CVProvider store(&log, personal, trust, "", "", "", 0);
    Identity first = MakeIdentity(KeyKind::kEcP256, "First", 1);
    store.addIdentity(first.keyDer.data(), static_cast<uint32_t>(first.keyDer.size()), first.certDer.data(),
                      static_cast<uint32_t>(first.certDer.size()), "");
    for (long i = 2; i <= 4; ++i) {
      Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "Anchor" + std::to_string(i), i).get());
      store.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
    }
    // The real store contents are written first and then damaged, so there is data a careless
    // write would destroy.
    const std::string damagedPersonal = damage.contents(ReadFile(personal), first);
    const std::string damagedTrust = damage.contents(ReadFile(trust), first);
    WriteFile(personal, damagedPersonal);
    WriteFile(trust, damagedTrust);

    Identity second = MakeIdentity(KeyKind::kEcP256, "Second", 5);
    Der anchor = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "New", 6).get());
    // Listing and adding against damaged files both give 15 instead of treating the files as an
    // empty store.
    EXPECT_EQ(15u, CodeOf([&] { store.nextTrustAnchor(nullptr); })) << "listing is an error";
    EXPECT_EQ(15u, CodeOf([&] { store.nextIdentity(nullptr); }));
    EXPECT_EQ(15u, CodeOf([&] { store.addTrustAnchor(anchor.data(), static_cast<uint32_t>(anchor.size()), false); }));
    EXPECT_EQ(15u, CodeOf([&] {
                store.addIdentity(second.keyDer.data(), static_cast<uint32_t>(second.keyDer.size()),
                                  second.certDer.data(), static_cast<uint32_t>(second.certDer.size()), "");
              }));
    // The damaged bytes stay exactly as written, so nothing of the old store is lost.
    EXPECT_EQ(damagedPersonal, ReadFile(personal));
    EXPECT_EQ(damagedTrust, ReadFile(trust));
    for (const std::string& path : {personal, trust}) {
      // Each damaged path gets its own log line naming the path.
      EXPECT_TRUE(log.Has("PKI: Corvane Store: Store file \"" + path +
                          "\" cannot be read: it is damaged or not a PKCS#12 store"))
          << path;
    }

    // Taking such files as the store's files writes nothing over them.
    CVProvider other(&log, dir.File("none1.p12"), dir.File("none2.p12"), "", "", "", 0);
    // Taking damaged files through setStoreFiles also gives 15 and leaves them as they were.
    EXPECT_EQ(15u, CodeOf([&] { other.setStoreFiles(personal.c_str(), trust.c_str()); }));
    EXPECT_EQ(damagedPersonal, ReadFile(personal));
    EXPECT_EQ(damagedTrust, ReadFile(trust));
  }
}

TEST_F(StoreTest, MissingOrEmptyFileIsAnEmptyStore) {
  EXPECT_EQ(nullptr, store_->nextTrustAnchor(nullptr));
  EXPECT_EQ(nullptr, store_->nextIdentity(nullptr));
  // A zero-length file reads as empty, like a missing one, and a later add writes a valid store
  // over it.
  WriteFile(trust_, "");
  EXPECT_EQ(nullptr, store_->nextTrustAnchor(nullptr));
  AddAnchor("New", 1);
  EXPECT_EQ((std::vector<std::string>{"New"}), TrustSubjects(*store_));
  // Neither a missing file nor an empty one logs anything.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(StoreTest, FileWithAnotherPasswordIsRefusedAndKept) {
  Identity id = MakeIdentity(KeyKind::kEcP256, "Foreign", 1);
  WriteFile(dir_.File("c.pem"), CertPem(id.cert.get()));
  WriteFile(dir_.File("k.pem"), KeyPem(id.key));
  std::string out;
  // A file whose MAC and encryption use the password "other", which the store cannot open.
  ASSERT_EQ(0, RunCommand("openssl pkcs12 -export -in " + dir_.File("c.pem") + " -inkey " + dir_.File("k.pem") +
                       " -passout pass:other -out " + personal_,
                   &out))
      << out;
  const std::string before = ReadFile(personal_);
  EXPECT_EQ(15u, CodeOf([&] { store_->nextIdentity(nullptr); }));
  Identity mine = MakeIdentity(KeyKind::kEcP256, "Mine", 2);
  EXPECT_EQ(15u, CodeOf([&] { AddIdentity(mine, ""); }));
  // Both refused calls left the foreign file byte for byte unchanged.
  EXPECT_EQ(before, ReadFile(personal_));
}

TEST_F(StoreTest, UnreadableFileIsNotOverwritten) {
  AddAnchor("Kept", 1);
  // The folder goes to the unprivileged user, and mode 0 takes that user's read access to the
  // trust file.
  GiveToUnprivileged(dir_.Path());
  ASSERT_EQ(0, chmod(trust_.c_str(), 0));
  // The lambda's int is the result: 1 or 2 mean listing did not fail with 15; otherwise it is the
  // add's exception code, or 0 when no exception was thrown.
  const int code = RunUnprivileged([&] {
    CVProvider other(nullptr, personal_, trust_, "", "", "", 0);
    // Unreadable is an error, not an empty store.
    try {
      other.nextTrustAnchor(nullptr);
      return 1;
    } catch (const ProviderException& e) {
      if (e.code() != 15) return 2;
    }
    Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "Lost?", 2).get());
    try {
      other.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
    } catch (const ProviderException& e) {
      return static_cast<int>(e.code());
    }
    return 0;
  });
  // The add after the failed read must fail with 15 too, instead of writing a new store over the
  // unreadable one.
  EXPECT_EQ(15, code);
  ASSERT_EQ(0, chmod(trust_.c_str(), 0600));
  // Once readable again, the file still holds the original anchor.
  EXPECT_EQ((std::vector<std::string>{"Kept"}), TrustSubjects(*store_));
}

// Store files others could have written are refused, as OpenSSH refuses its
// own files: writable by group or others, owned by another user than the
// reader or root, or in a folder others can write. Run as nobody, with the
// files arranged by root.
TEST(StoreFileTrust, FilesOthersCouldWriteAreRefused) {
  // Skipped unless running as root, since the cases chown files and folders to other users.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to arrange other users' files";
  constexpr uid_t kOther = 4321;
  struct Case {
    const char* name;
    std::function<void(const std::string& folder, const std::string& file)> arrange;
    bool asRoot;    // read by root instead of nobody
    // True when listing and adding must both fail with 15 and log the expected line.
    bool refused;
    // Empty for the folder cases; their line names the folder and is built below.
    std::string line;  // the log line after the path, for a refused file
  };
  // mode(bits) makes an arrange step that only chmods the file.
  auto mode = [](mode_t bits) {
    return [bits](const std::string&, const std::string& file) { ASSERT_EQ(0, chmod(file.c_str(), bits)); };
  };
  const std::vector<Case> cases = {
      {"the reader's own file", [](const std::string&, const std::string&) {}, false, false, ""},
      {"writable by others", mode(0646), false, true, "refused: it is writable by group or others (mode 0646)"},
      {"writable by group", mode(0620), false, true, "refused: it is writable by group or others (mode 0620)"},
      {"owned by another user",
       [&](const std::string&, const std::string& file) {
         ASSERT_EQ(0, chown(file.c_str(), kOther, kOther));
         ASSERT_EQ(0, chmod(file.c_str(), 0644));
       },
       false, true, "refused: it is owned by uid 4321, not by this user or root"},
      {"owned by root, readable",
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(0, chown(file.c_str(), 0, 0));
         ASSERT_EQ(0, chmod(file.c_str(), 0644));
       },
       false, false, ""},
      {"unreadable",
       [](const std::string&, const std::string& file) {
         ASSERT_EQ(0, chown(file.c_str(), 0, 0));
         ASSERT_EQ(0, chmod(file.c_str(), 0600));
       },
       false, true, "cannot be read: Permission denied"},
      {"folder writable by others",
       [](const std::string& folder, const std::string&) { ASSERT_EQ(0, chmod(folder.c_str(), 0777)); }, false, true,
       ""},
      {"folder writable by others, sticky",
       [](const std::string& folder, const std::string&) { ASSERT_EQ(0, chmod(folder.c_str(), 01777)); }, false, false,
       ""},
      {"folder of another user",
       [&](const std::string& folder, const std::string&) {
         ASSERT_EQ(0, chown(folder.c_str(), kOther, kOther));
         ASSERT_EQ(0, chmod(folder.c_str(), 0755));
       },
       false, true, ""},
      // Root working in a user's folder takes that user's files.
      {"root reading the folder owner's file", [](const std::string&, const std::string&) {}, true, false, ""},
      {"root reading another user's file in the folder",
       [&](const std::string&, const std::string& file) { ASSERT_EQ(0, chown(file.c_str(), kOther, kOther)); }, true,
       true, "refused: it is owned by uid 4321, not by this user or root"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string folder = dir.File("settings");
    // The folder starts as 0700, so each case changes only the folder's mode or owner, or the
    // file's.
    ASSERT_EQ(0, mkdir(folder.c_str(), 0700));
    const std::string trust = folder + "/trust_store.p12";
    {
      // Written by root before any arranging, so every case starts from a valid store that holds
      // Kept.
      CVProvider writer(nullptr, "", trust, "", "", "", 0);
      Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "Kept", 1).get());
      writer.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
    }
    // The temporary parent becomes 0755 so the unprivileged reader can reach the folder.
    ASSERT_EQ(0, chmod(dir.Path().c_str(), 0755));
    GiveToUnprivileged(folder);
    c.arrange(folder, trust);
    const std::string before = ReadFile(trust);
    std::string line = c.line;
    // Folder cases take their line from the folder's owner: uid 4321 selects the owner line,
    // otherwise the mode 0777 line.
    if (line.empty() && c.refused) {
      struct stat info {};
      ASSERT_EQ(0, stat(folder.c_str(), &info));
      line = info.st_uid == kOther
                 ? "refused: its folder \"" + folder + "\" is owned by uid 4321, not by this user or root"
                 : "refused: its folder \"" + folder + "\" is writable by group or others (mode 0777)";
    }
    const std::string expected = "PKI: Corvane Store: Store file \"" + trust + "\" " + line;
    // Bits of the result: 1 listing refused with 15, 2 adding refused with
    // 15, 4 the anchor listed, 8 the expected log line.
    auto body = [&] {
      CapturingLogger log;
      CVProvider store(&log, "", trust, "", "", "", 0);
      int result = 0;
      try {
        std::unique_ptr<CertRef> first(store.nextTrustAnchor(nullptr));
        if (first != nullptr && first->getCert().GetSubjectCommonName() == "Kept") result |= 4;
      } catch (const ProviderException& e) {
        if (e.code() == 15) result |= 1;
      }
      if (c.refused) {
        Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "New", 2).get());
        try {
          store.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
        } catch (const ProviderException& e) {
          if (e.code() == 15) result |= 2;
        }
      }
      if (log.Has(expected)) result |= 8;
      return result;
    };
    // Cases marked asRoot run in this root process; the rest run through RunUnprivileged.
    const int result = c.asRoot ? body() : RunUnprivileged(body);
    if (c.refused) {
      // A refused file gives exactly 1 | 2 | 8; an accepted file gives exactly 4, the anchor
      // listed with no error and no matching log line.
      EXPECT_EQ(1 | 2 | 8, result) << expected;
    } else {
      EXPECT_EQ(4, result);
    }
    // The file is never changed, whether it was refused or accepted.
    EXPECT_EQ(before, ReadFile(trust));
  }
}

// A new store file is not made in a folder that others can write.
TEST(StoreFileTrust, NoNewFileInAFolderOthersCanWrite) {
  TempDir dir;
  ASSERT_EQ(0, chmod(dir.Path().c_str(), 0777));
  const std::string trust = dir.File("trust_store.p12");
  CapturingLogger log;
  CVProvider store(&log, "", trust, "", "", "", 0);
  EXPECT_EQ(nullptr, store.nextTrustAnchor(nullptr)) << "a missing file is still an empty store";
  Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "New", 1).get());
  // Creating the file there is refused with 15, and the file stays absent.
  EXPECT_EQ(15u, CodeOf([&] { store.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false); }));
  EXPECT_FALSE(Exists(trust));
  // The log names the file and its world-writable folder with the folder's mode.
  EXPECT_TRUE(log.Has("PKI: Corvane Store: Store file \"" + trust + "\" refused: its folder \"" + dir.Path() +
                      "\" is writable by group or others (mode 0777)"));
  ASSERT_EQ(0, chmod(dir.Path().c_str(), 0700));
}

TEST_F(StoreTest, ReadOnlyFolderRaises16AndLosesNothing) {
  AddAnchor("Kept", 1);
  AddIdentity(MakeIdentity(KeyKind::kEcP256, "KeptId", 2), "");
  GiveToUnprivileged(dir_.Path());
  // 0500 lets the unprivileged owner read the existing files but not create new files in the
  // folder.
  ASSERT_EQ(0, chmod(dir_.Path().c_str(), 0500));
  const int code = RunUnprivileged([&] {
    CVProvider other(nullptr, personal_, trust_, "", "", "", 0);
    int result = 0;
    Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "New", 3).get());
    try {
      other.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
    } catch (const ProviderException& e) {
      result = static_cast<int>(e.code());
    }
    Identity id = MakeIdentity(KeyKind::kEcP256, "NewId", 4);
    try {
      other.addIdentity(id.keyDer.data(), static_cast<uint32_t>(id.keyDer.size()), id.certDer.data(),
                        static_cast<uint32_t>(id.certDer.size()), "");
    } catch (const ProviderException& e) {
      // When the identity add fails with a different code from the anchor add, 100 is added so
      // that the mismatch shows in the result.
      if (static_cast<int>(e.code()) != result) result = 100 + static_cast<int>(e.code());
    }
    return result;
  });
  ASSERT_EQ(0, chmod(dir_.Path().c_str(), 0700));
  // Both adds must fail with 16, while the stores keep their contents.
  EXPECT_EQ(16, code);
  EXPECT_EQ((std::vector<std::string>{"Kept"}), TrustSubjects(*store_));
  EXPECT_EQ((std::vector<std::string>{"KeptId"}), IdentityNames(*store_));
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.Path())) ++entries;
  EXPECT_EQ(4u, entries);  // two stores and their lock files, no stray temporary files
}

// --- interoperation with the openssl command ---------------------------------

TEST_F(StoreTest, OpensslReadsOurStore) {
  Identity id = MakeIdentity(KeyKind::kRsa2048, "Exported", 1);
  AddIdentity(id, "");
  std::string out;
  // -nodes writes the key as unencrypted PEM, so it can be read back with no password.
  ASSERT_EQ(0, RunCommand("openssl pkcs12 -in " + personal_ + " -passin pass: -nodes -out " + dir_.File("out.pem"), &out))
      << out;
  BIO* bio = BIO_new_file(dir_.File("out.pem").c_str(), "r");
  ASSERT_NE(nullptr, bio);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(nullptr, key);
  EXPECT_EQ(1, EVP_PKEY_eq(key, id.key));
  EVP_PKEY_free(key);
  // The exported PEM contains the certificate's PEM text unchanged.
  EXPECT_NE(std::string::npos, ReadFile(dir_.File("out.pem")).find(CertPem(id.cert.get())));
}

TEST_F(StoreTest, WeReadWhatOpensslExported) {
  struct Case {
    const char* options;
  };
  // Once with openssl's defaults, and once with 3DES encryption and a SHA-1 MAC spelled out.
  const Case cases[] = {{""}, {"-certpbe PBE-SHA1-3DES -keypbe PBE-SHA1-3DES -macalg sha1"}};
  long serial = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Each round starts with no personal file.
    std::remove(personal_.c_str());
    Identity id = MakeIdentity(KeyKind::kRsa2048, "FromOpenssl", serial++);
    WriteFile(dir_.File("c.pem"), CertPem(id.cert.get()));
    WriteFile(dir_.File("k.pem"), KeyPem(id.key));
    std::string out;
    ASSERT_EQ(0, RunCommand("openssl pkcs12 -export " + std::string(c.options) + " -name 'My Alias' -in " +
                         dir_.File("c.pem") + " -inkey " + dir_.File("k.pem") + " -passout pass: -out " + personal_,
                     &out))
        << out;
    std::unique_ptr<IdentityRef> ref = FirstIdentity();
    ASSERT_TRUE(ref);
    EXPECT_EQ(Fingerprint(id.cert.get()), Fingerprint(ref->getCert().GetX509()));
    // Hash id 8 signs with SHA-384, the digest used to verify it.
    NVX::Bytes sig = ref->signData(kData, kDataLength, 8, 0, nullptr);
    EXPECT_TRUE(VerifySignature(id.key, EVP_sha384(), kData, kDataLength, sig.GetData(), sig.Len(), false));

    // Our rewrite keeps the alias and stays readable for openssl.
    AddIdentity(MakeIdentity(KeyKind::kEcP256, "Second", serial++), "");
    ASSERT_EQ(0, RunCommand("openssl pkcs12 -in " + personal_ + " -passin pass: -nodes -info", &out)) << out;
    // The friendly name written by openssl survives the store's rewrite of the file.
    EXPECT_NE(std::string::npos, out.find("friendlyName: My Alias")) << out;
    EXPECT_EQ((std::vector<std::string>{"FromOpenssl", "Second"}), IdentityNames(*store_));
  }
}

// --- signing -------------------------------------------------------------------

namespace {

struct SignCase {
  KeyKind kind;
  uint32_t hashId;
  uint32_t padding;
  uint32_t expectedCode;  // 0: signs
};

// The digest used to verify each hash id's signature; ids it does not list, including the
// raw-digest ids 5 and 6, give null.
const EVP_MD* MdOf(uint32_t hashId) {
  switch (hashId) {
    case 1: return EVP_md5();
    case 2: case 3: case 4: case 13: return EVP_sha1();
    case 7: case 12: return EVP_sha256();
    case 8: return EVP_sha384();
    case 9: return EVP_sha512();
    case 11: return EVP_sha224();
    default: return nullptr;
  }
}

// Short key names used in the generated test names.
const char* KindName(KeyKind kind) {
  switch (kind) {
    case KeyKind::kRsa2048: return "RSA";
    case KeyKind::kDsa1024: return "DSA";
    case KeyKind::kEcP256: return "EC";
    default: return "other";
  }
}

}  // namespace

class SigningTest : public StoreTest, public ::testing::WithParamInterface<SignCase> {};

TEST_P(SigningTest, SignsOrRefuses) {
  const SignCase& c = GetParam();
  Identity id = MakeIdentity(c.kind, "Signer", 1);
  AddIdentity(id, "");
  std::unique_ptr<IdentityRef> ref = FirstIdentity();

  // Ids 5 and 6 take a digest computed by the caller.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  const bool raw = c.hashId == 5 || c.hashId == 6;
  // The SHA-256 digest is always computed but is used only as the input for ids 5 and 6.
  EVP_Digest(kData, kDataLength, digest, &digestLength, EVP_sha256(), nullptr);
  const unsigned char* input = raw ? digest : kData;
  const uint32_t inputLength = raw ? digestLength : kDataLength;

  NVX::Bytes sig;
  const uint32_t code = CodeOf([&] { sig = ref->signData(input, inputLength, c.hashId, c.padding, nullptr); });
  ASSERT_EQ(c.expectedCode, code);
  // A case that expects a refusal ends once its code has matched.
  if (code != 0) return;
  ASSERT_GT(sig.Len(), 0u);

  std::vector<unsigned char> der(sig.GetData(), sig.GetData() + sig.Len());
  if (c.hashId == 4) {
    // r and s, 20 bytes each: rebuild the DER form to verify it.
    ASSERT_EQ(40u, sig.Len());
    DSA_SIG* dsaSig = DSA_SIG_new();
    DSA_SIG_set0(dsaSig, BN_bin2bn(sig.GetData(), 20, nullptr), BN_bin2bn(sig.GetData() + 20, 20, nullptr));
    unsigned char* out = nullptr;
    const int length = i2d_DSA_SIG(dsaSig, &out);
    der.assign(out, out + length);
    OPENSSL_free(out);
    DSA_SIG_free(dsaSig);
  }
  // Raw inputs are verified with no digest; padding 912 selects the PSS check, the last argument
  // of VerifySignature.
  EXPECT_TRUE(VerifySignature(id.key, raw ? nullptr : MdOf(c.hashId), input, inputLength, der.data(), der.size(),
                              c.padding == 912));
}

// Test names read like RSA_id7_pss. RSA refuses ids 4 and 6 with 11, DSA refuses 5, EC refuses 4,
// and ids 0, 10 and 14 give 21.
INSTANTIATE_TEST_SUITE_P(
    EveryHashId, SigningTest,
    ::testing::Values(
        SignCase{KeyKind::kRsa2048, 1, 0, 0}, SignCase{KeyKind::kRsa2048, 2, 0, 0}, SignCase{KeyKind::kRsa2048, 3, 0, 0},
        SignCase{KeyKind::kRsa2048, 13, 0, 0}, SignCase{KeyKind::kRsa2048, 7, 0, 0},
        SignCase{KeyKind::kRsa2048, 12, 0, 0}, SignCase{KeyKind::kRsa2048, 8, 0, 0}, SignCase{KeyKind::kRsa2048, 9, 0, 0},
        SignCase{KeyKind::kRsa2048, 11, 0, 0}, SignCase{KeyKind::kRsa2048, 5, 0, 0}, SignCase{KeyKind::kRsa2048, 6, 0, 11},
        SignCase{KeyKind::kRsa2048, 4, 0, 11}, SignCase{KeyKind::kRsa2048, 7, 912, 0},
        SignCase{KeyKind::kRsa2048, 9, 912, 0}, SignCase{KeyKind::kRsa2048, 2, 912, 0},
        SignCase{KeyKind::kRsa2048, 10, 0, 21}, SignCase{KeyKind::kRsa2048, 0, 0, 21},
        SignCase{KeyKind::kDsa1024, 2, 0, 0}, SignCase{KeyKind::kDsa1024, 4, 0, 0}, SignCase{KeyKind::kDsa1024, 13, 0, 0},
        SignCase{KeyKind::kDsa1024, 7, 0, 0}, SignCase{KeyKind::kDsa1024, 11, 0, 0},
        SignCase{KeyKind::kDsa1024, 6, 0, 0}, SignCase{KeyKind::kDsa1024, 5, 0, 11},
        SignCase{KeyKind::kDsa1024, 7, 912, 0}, SignCase{KeyKind::kDsa1024, 14, 0, 21},
        SignCase{KeyKind::kEcP256, 2, 0, 0}, SignCase{KeyKind::kEcP256, 7, 0, 0}, SignCase{KeyKind::kEcP256, 8, 0, 0},
        SignCase{KeyKind::kEcP256, 9, 0, 0}, SignCase{KeyKind::kEcP256, 11, 0, 0}, SignCase{KeyKind::kEcP256, 5, 0, 0},
        SignCase{KeyKind::kEcP256, 6, 0, 0}, SignCase{KeyKind::kEcP256, 4, 0, 11}),
    [](const ::testing::TestParamInfo<SignCase>& info) {
      return std::string(KindName(info.param.kind)) + "_id" + std::to_string(info.param.hashId) +
             (info.param.padding == 912 ? "_pss" : "");
    });

TEST_F(StoreTest, FailedSignatureLogsOpensslReason) {
  Identity id = MakeIdentity(KeyKind::kRsa2048, "Pss", 1);
  AddIdentity(id, "");
  // PSS needs a digest algorithm, which a caller-supplied digest (id 5) lacks.
  unsigned char digest[32] = {1, 2, 3};
  // PSS padding with a caller-supplied digest is refused with 11.
  EXPECT_EQ(11u, CodeOf([&] { FirstIdentity()->signData(digest, sizeof(digest), 5, 912, nullptr); }));
  bool logged = false;
  // Some log line must carry the store's prefix followed by further text; the exact reason text is
  // not pinned.
  for (const std::string& line : log_.Lines()) logged |= line.rfind("PKI: Corvane Store: ", 0) == 0 && line.size() > 20;
  EXPECT_TRUE(logged);
}

namespace {

// A certificate bag, tagged with a localKeyID taken from the given string when one is given.
PKCS12_SAFEBAG* CertBag(X509* cert, const char* keyId) {
  PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_cert(cert);
  if (keyId != nullptr) {
    PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(keyId)),
                          static_cast<int>(std::strlen(keyId)));
  }
  return bag;
}

// A key bag shrouded under the empty password with 2048 iterations and tagged with the given
// localKeyID.
PKCS12_SAFEBAG* KeyBag(EVP_PKEY* key, const char* keyId) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  PKCS12_SAFEBAG* bag = PKCS12_SAFEBAG_create_pkcs8_encrypt(146, "", 0, nullptr, 0, 2048, p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  PKCS12_add_localkeyid(bag, reinterpret_cast<unsigned char*>(const_cast<char*>(keyId)),
                        static_cast<int>(std::strlen(keyId)));
  return bag;
}

// Writes the bags as one plain safe with a MAC under `macPassword` (null:
// no password at all).
void WriteP12(const std::string& path, std::vector<PKCS12_SAFEBAG*> list, const char* macPassword) {
  STACK_OF(PKCS12_SAFEBAG)* bags = sk_PKCS12_SAFEBAG_new_null();
  for (PKCS12_SAFEBAG* bag : list) sk_PKCS12_SAFEBAG_push(bags, bag);
  STACK_OF(PKCS7)* safes = nullptr;
  // -1 as the encryption choice puts the bags in one unencrypted safe.
  PKCS12_add_safe(&safes, bags, -1, 0, nullptr);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  // A null password with length 0 gives a MAC under no password; -1 lets OpenSSL take the string's
  // length. The iteration count is 1.
  PKCS12_set_mac(p12, macPassword, macPassword == nullptr ? 0 : -1, nullptr, 0, 1, nullptr);
  BIO* out = BIO_new_file(path.c_str(), "wb");
  i2d_PKCS12_bio(out, p12);
  BIO_free(out);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(bags, PKCS12_SAFEBAG_free);
}

bool MacVerifies(const std::string& path, const char* password) {
  BIO* in = BIO_new_file(path.c_str(), "rb");
  PKCS12* p12 = d2i_PKCS12_bio(in, nullptr);
  BIO_free(in);
  // ERR_clear_error keeps a failed check from leaving errors queued for the next OpenSSL call in
  // the test.
  const bool ok = p12 != nullptr && PKCS12_verify_mac(p12, password, 0) == 1;
  PKCS12_free(p12);
  ERR_clear_error();
  return ok;
}

}  // namespace

TEST_F(StoreTest, MacIsComputedWithTheEmptyPassword) {
  AddAnchor("Mac", 1);
  // The store's MAC uses the empty string, which in PKCS#12 is a different password from none at
  // all.
  EXPECT_TRUE(MacVerifies(trust_, ""));
  EXPECT_FALSE(MacVerifies(trust_, nullptr));
}

TEST_F(StoreTest, MacUnderNoPasswordIsReadToo) {
  Cert cert = MakeCert(SharedKey(KeyKind::kEcP256), "NoPassword", 1);
  WriteP12(trust_, {CertBag(cert.get(), nullptr)}, nullptr);
  ASSERT_TRUE(MacVerifies(trust_, nullptr));
  ASSERT_FALSE(MacVerifies(trust_, ""));
  // A file whose MAC was made under no password is read as well.
  EXPECT_EQ((std::vector<std::string>{"NoPassword"}), TrustSubjects(*store_));
}

TEST_F(StoreTest, KeyWithoutCertificateIsKeptButNotListed) {
  Identity id = MakeIdentity(KeyKind::kEcP256, "Whole", 1);
  // Two key bags: one matches the certificate's id a, the other has no certificate.
  WriteP12(personal_, {CertBag(id.cert.get(), "a"), KeyBag(id.key, "a"), KeyBag(id.key, "orphan")}, "");
  EXPECT_EQ((std::vector<std::string>{"Whole"}), IdentityNames(*store_));
  AddIdentity(MakeIdentity(KeyKind::kEcP256, "Added", 2), "");
  // The orphan key is not listed, but the rewrite keeps it: three keys for two certificates.
  EXPECT_EQ((std::vector<std::string>{"Whole", "Added"}), IdentityNames(*store_));
  size_t certs = 0, keys = 0;
  ASSERT_TRUE(StoreFileParses(personal_, &certs, &keys));
  EXPECT_EQ(2u, certs);
  EXPECT_EQ(3u, keys);
}

TEST_F(StoreTest, EmptiedStoreStaysReadableForOpenssl) {
  AddAnchor("Gone", 1);
  store_->removeAllTrustAnchors();
  std::string out;
  // openssl still reads a store that has no certificates left.
  EXPECT_EQ(0, RunCommand("openssl pkcs12 -info -noout -passin pass: -in " + trust_, &out)) << out;
  EXPECT_TRUE(TrustSubjects(*store_).empty());
}

TEST_F(StoreTest, LockThatCannotBeTakenThrowsItsText) {
  // Its folder does not exist, so the lock for the store file cannot be taken.
  CVProvider lost(&log_, dir_.File("missing/identity_store.p12"), dir_.File("missing/trust_store.p12"), "", "", "", 0);
  Der der = CertDer(MakeCert(SharedKey(KeyKind::kEcP256), "x", 1).get());
  try {
    lost.addTrustAnchor(der.data(), static_cast<uint32_t>(der.size()), false);
    FAIL() << "no exception";
  } catch (const ProviderException&) {
    // A lock failure surfaces as a std::runtime_error with this exact text, not as a
    // ProviderException.
    FAIL() << "a lock failure is no ProviderException";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ("Failed to acquire lock on file mutex", e.what());
  }
}

TEST_F(StoreTest, IdentityWithoutKeyRaises22) {
  // A certificate bag with a localKeyID but no key bag.
  Identity id = MakeIdentity(KeyKind::kEcP256, "NoKey", 1);
  WriteP12(personal_, {CertBag(id.cert.get(), "1")}, "");

  std::unique_ptr<IdentityRef> ref = FirstIdentity();
  ASSERT_TRUE(ref);
  // Listing works from the certificate alone, and signing then fails with 22.
  EXPECT_EQ(22u, CodeOf([&] { ref->signData(kData, kDataLength, 7, 0, nullptr); }));
}

// --- parameter checks ----------------------------------------------------------

TEST(ValidateParams, FipsRules) {
  struct Case {
    KeyKind kind;
    uint32_t hashId;
    uint32_t expectedCode;
    const char* line;
  };
  // Under FIPS, 2048-bit RSA and DSA and P-256 EC keys pass; 1024-bit RSA or DSA keys fail with 11
  // and exactly one log line.
  const Case cases[] = {
      {KeyKind::kRsa2048, 7, 0, nullptr},
      {KeyKind::kRsa2048, 5, 0, nullptr},
      {KeyKind::kEcP256, 9, 0, nullptr},
      {KeyKind::kDsa2048, 7, 0, nullptr},
      {KeyKind::kRsa1024, 7, 11,
       "PKI: Corvane Store: validate_params: RSA key length (1024) not FIPS approved, must be 2048, 3072, 4096 or 8192"},
      {KeyKind::kDsa1024, 8, 11,
       "PKI: Corvane Store: validate_params: DSA key length (1024) not FIPS approved, must be 2048 or 3072"},
  };
  for (const Case& c : cases) {
    CapturingLogger log;
    Cert cert = MakeCert(SharedKey(c.kind), "Fips", 1);
    EXPECT_EQ(c.expectedCode, CodeOf([&] { CVProvider::ValidateParams(&log, cert.get(), c.hashId, true); }));
    if (c.line != nullptr) {
      EXPECT_EQ((std::vector<std::string>{c.line}), log.Lines());
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
    // Outside FIPS mode every size and digest passes.
    EXPECT_EQ(0u, CodeOf([&] { CVProvider::ValidateParams(&log, cert.get(), 1, false); }));
  }
  Cert cert = MakeCert(SharedKey(KeyKind::kRsa2048), "Fips", 1);
  // Under FIPS, ids 1, 2, 3, 4, 6 and 13 are refused with 11 even for a 2048-bit RSA key, with one
  // shared log line.
  for (uint32_t hashId : {1u, 2u, 3u, 4u, 6u, 13u}) {
    CapturingLogger log;
    EXPECT_EQ(11u, CodeOf([&] { CVProvider::ValidateParams(&log, cert.get(), hashId, true); })) << hashId;
    EXPECT_EQ((std::vector<std::string>{"PKI: Corvane Store: validate_params: MD5 and SHA1 signatures are not FIPS approved"}),
              log.Lines());
  }
  CapturingLogger log;
  // A null certificate gives 13 even outside FIPS mode, and logs that the public key could not be
  // read.
  EXPECT_EQ(13u, CodeOf([&] { CVProvider::ValidateParams(&log, nullptr, 7, false); }));
  EXPECT_EQ((std::vector<std::string>{"PKI: Corvane Store: validate_params: error getting identity public key"}),
            log.Lines());
}
