// Filling the alternate trust store (AddToStoreDER, AddToStoreBase64,
// AddToStoreFromFile), the own store from files (AddCertsFromFile,
// AddIdentitiesFromFile) and finding an identity to show
// (ViewUserCertificate), over real stores in a temporary settings folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/stores/cv_provider.h"
#include "pki/stores/identity_label.h"
#include "pki/stores/store_manager.h"
#include "session_fixtures.h"
#include "tests/support/log_capture.h"
#include "tests/support/pki_builder.h"

namespace {

using sessiontest::AnchorPrints;
using sessiontest::CountAnchors;
using sessiontest::Print;

// Isolation runs during static initialisation, before any fixture resolves folders under HOME or
// TMPDIR.
const bool kIsolated = (sessiontest::IsolateHome(), true);

// Holds both bits 0x200 and 0x4; the flag table shows each alone is refused with 34, while any
// value holding both, even all bits, is accepted.
constexpr uint32_t kFlags = 0x204;

class StoreOperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test starts with an instance that has neither a session nor a store manager; the three
    // roots are separate self-signed CAs compared later by fingerprint.
    pki_ = NewInstance();
    rootA_ = builder_.Root(pki_test::CertSpec::Ca("/O=Example/CN=Root A"));
    rootB_ = builder_.Root(pki_test::CertSpec::Ca("/O=Example/CN=Root B"));
    rootC_ = builder_.Root(pki_test::CertSpec::Ca("/O=Example/CN=Root C"));
  }
  void TearDown() override {
    // The loop below then releases every store manager reference still left, such as one taken by
    // CleanupStoreManager-less paths, so the next test again starts with none.
    others_.clear();
    pki_.reset();
    while (pki::GetStoreManager() != nullptr) pki::CleanupStoreManager();
  }

  std::unique_ptr<pki::CPKI> NewInstance() {
    auto instance = std::make_unique<pki::CPKI>(nullptr);
    // All instances log into the same capture, so lines of extra instances also appear in log_.
    instance->SetLogCallback(&pki::test::LogCapture::Callback, log_.Context());
    return instance;
  }

  // Returns CreateSession's status: 1 when the session opens or is re-entered, 8 when the
  // configuration text does not read.
  uint32_t Open(pki::CPKI& instance, const char* text = "") {
    PkiSessionParams params{};
    params.isTls = 1;
    params.settingsFolder = dir_.path().c_str();
    params.configText = text;
    return instance.CreateSession(&params);
  }

  uint32_t AddDer(const pki_test::TestCert& cert, uint32_t flags = kFlags) {
    const pki_test::Der der = cert.ToDer();
    return pki_->AddToStoreDER(der.data(), static_cast<uint32_t>(der.size()), flags);
  }

  // The store manager's alternate store (after a session handed it over).
  pki::AltProvider* Alternate() {
    pki::StoreManager* manager = pki::GetStoreManager().get();
    // Null both without a store manager and when no session was handed an alternate store.
    return manager != nullptr ? manager->SharedAlternateStore().get() : nullptr;
  }

  pki_test::TempDir dir_;
  pki_test::PkiBuilder builder_;
  pki_test::TestCert rootA_, rootB_, rootC_;
  pki::test::LogCapture log_;
  std::unique_ptr<pki::CPKI> pki_;
  std::vector<std::unique_ptr<pki::CPKI>> others_;
};

// --- the alternate trust store ----------------------------------------------

struct FlagCase {
  // Passed unchanged to all three add calls of a row.
  uint32_t flags;
  // The status each of the three calls must return.
  uint32_t status;
};

class AddFlagsTest : public StoreOperationsTest, public ::testing::WithParamInterface<FlagCase> {};

// Runs before any session: with accepted flags DER, Base64 and file adds all return 1 even though
// no store manager exists, and the same refusal code comes from each.
TEST_P(AddFlagsTest, BothFlagBitsAreRequired) {
  const pki_test::Der der = rootA_.ToDer();
  const std::string path = dir_.File("root.crt");
  rootA_.WritePem(path);
  const std::string pem = rootA_.ToPem();
  const char* texts[] = {pem.c_str()};
  const uint32_t flags = GetParam().flags;
  EXPECT_EQ(pki_->AddToStoreDER(der.data(), static_cast<uint32_t>(der.size()), flags), GetParam().status);
  EXPECT_EQ(pki_->AddToStoreBase64(texts, 1, flags), GetParam().status);
  EXPECT_EQ(pki_->AddToStoreFromFile(path.c_str(), flags), GetParam().status);
}

// The first three rows contain 0x200 and 0x4 together; the last four lack one or both, 0x20200
// included despite its extra bit.
INSTANTIATE_TEST_SUITE_P(Flags, AddFlagsTest,
                         ::testing::Values(FlagCase{0x204, 1}, FlagCase{0x20204, 1}, FlagCase{0xFFFFFFFF, 1},
                                           FlagCase{0x4, 34}, FlagCase{0x200, 34}, FlagCase{0x0, 34},
                                           FlagCase{0x20200, 34}));

TEST_F(StoreOperationsTest, DerBeforeASessionIsHandedToTheSession) {
  ASSERT_EQ(AddDer(rootA_), 1u);
  // The add before a session builds a store held by the instance, not by a store manager.
  EXPECT_EQ(pki::GetStoreManager().get(), nullptr);  // made without a store manager
  ASSERT_EQ(Open(*pki_), 1u);
  pki::AltProvider* alternate = Alternate();
  ASSERT_NE(alternate, nullptr);
  // Opening the session hands the instance's store to the store manager, which reports type 3 and
  // the flags of the last add.
  EXPECT_EQ(alternate->getType(), 3u);
  EXPECT_EQ(alternate->GetAddFlags(), kFlags);
  EXPECT_EQ(AnchorPrints(alternate), std::vector<std::string>{Print(rootA_.x509())});

  // In the session the same store is filled; each DER call replaces the list.
  ASSERT_EQ(AddDer(rootB_, 0x20204), 1u);
  // A DER add replaces the list: root A is gone, only root B remains, and the new flags 0x20204
  // are recorded.
  EXPECT_EQ(AnchorPrints(alternate), std::vector<std::string>{Print(rootB_.x509())});
  EXPECT_EQ(alternate->GetAddFlags(), 0x20204u);

  // No bytes: nothing changes.
  EXPECT_EQ(pki_->AddToStoreDER(nullptr, 10, kFlags), 1u);
  // A null pointer with length 10 and real bytes with length 0 are both treated as no input:
  // status 1, list and flags kept.
  const pki_test::Der der = rootC_.ToDer();
  EXPECT_EQ(pki_->AddToStoreDER(der.data(), 0, kFlags), 1u);
  EXPECT_EQ(AnchorPrints(alternate), std::vector<std::string>{Print(rootB_.x509())});
  EXPECT_EQ(alternate->GetAddFlags(), 0x20204u);

  // Bytes that are no certificate empty the list and add nothing.
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x00};
  // Bytes that do not parse as a certificate still return 1 but leave the list empty, since the
  // replace happens before parsing finds nothing.
  EXPECT_EQ(pki_->AddToStoreDER(junk, sizeof junk, kFlags), 1u);
  EXPECT_EQ(CountAnchors(alternate), 0u);
}

// Opening a session without an earlier add creates no alternate store, so every add kind answers
// 34 and none creates one.
TEST_F(StoreOperationsTest, InASessionWithoutAnAlternateStoreNothingCanBeAdded) {
  ASSERT_EQ(Open(*pki_), 1u);
  ASSERT_EQ(Alternate(), nullptr);
  const std::string path = dir_.File("root.crt");
  rootA_.WritePem(path);
  const std::string pem = rootA_.ToPem();
  const char* texts[] = {pem.c_str()};
  EXPECT_EQ(AddDer(rootA_), 34u);
  EXPECT_EQ(pki_->AddToStoreFromFile(path.c_str(), kFlags), 34u);
  EXPECT_EQ(pki_->AddToStoreBase64(texts, 1, kFlags), 34u);
  EXPECT_EQ(Alternate(), nullptr);
}

TEST_F(StoreOperationsTest, InASessionWithoutAStoreManagerNothingIsDone) {
  // A configuration that does not read leaves the session open without the
  // engine set up; the store manager can then be released.
  ASSERT_EQ(Open(*pki_, "not a setting\n"), 8u);
  // The session stays open after the syntax error; once the store manager is released the three
  // adds return 0, unlike 34 in an open session without an alternate store and 1 before any
  // session.
  pki_->CleanupStoreManager();
  ASSERT_EQ(pki::GetStoreManager().get(), nullptr);
  const std::string path = dir_.File("root.crt");
  rootA_.WritePem(path);
  const std::string pem = rootA_.ToPem();
  const char* texts[] = {pem.c_str()};
  EXPECT_EQ(AddDer(rootA_), 0u);
  EXPECT_EQ(pki_->AddToStoreFromFile(path.c_str(), kFlags), 0u);
  EXPECT_EQ(pki_->AddToStoreBase64(texts, 1, kFlags), 0u);
}

TEST_F(StoreOperationsTest, AnotherInstanceInASessionFillsTheSameStore) {
  ASSERT_EQ(AddDer(rootA_), 1u);
  ASSERT_EQ(Open(*pki_), 1u);
  others_.push_back(NewInstance());
  pki::CPKI& other = *others_.back();
  ASSERT_EQ(Open(other), 1u);
  const pki_test::Der der = rootB_.ToDer();
  // The second instance fills the store the first one handed over, so its add replaces root A with
  // root B.
  ASSERT_EQ(other.AddToStoreDER(der.data(), static_cast<uint32_t>(der.size()), kFlags), 1u);
  EXPECT_EQ(AnchorPrints(Alternate()), std::vector<std::string>{Print(rootB_.x509())});
}

TEST_F(StoreOperationsTest, TheStoreOutlivesTheInstanceThatMadeIt) {
  ASSERT_EQ(AddDer(rootA_), 1u);
  ASSERT_EQ(Open(*pki_), 1u);
  others_.push_back(NewInstance());
  pki::CPKI& other = *others_.back();
  ASSERT_EQ(Open(other), 1u);
  // The maker is destroyed; the other instance's session still holds the store manager and with it
  // the alternate store.
  pki_.reset();
  ASSERT_NE(pki::GetStoreManager().get(), nullptr);  // the other instance keeps it
  EXPECT_EQ(AnchorPrints(Alternate()), std::vector<std::string>{Print(rootA_.x509())});
  // The other instance goes on filling it.
  const pki_test::Der der = rootB_.ToDer();
  ASSERT_EQ(other.AddToStoreDER(der.data(), static_cast<uint32_t>(der.size()), kFlags), 1u);
  EXPECT_EQ(AnchorPrints(Alternate()), std::vector<std::string>{Print(rootB_.x509())});
}

TEST_F(StoreOperationsTest, TheStoreOutlivesTheStoreManager) {
  ASSERT_EQ(AddDer(rootA_), 1u);
  ASSERT_EQ(Open(*pki_), 1u);
  // DeleteSession releases the store manager; the instance keeps its own alternate store, which
  // the add below fills outside a session.
  pki_->DeleteSession();
  ASSERT_EQ(pki::GetStoreManager().get(), nullptr);
  // The instance still holds its store: it is filled and handed over again.
  ASSERT_EQ(AddDer(rootB_), 1u);
  // Reopening hands the same store over again, now holding only root B.
  ASSERT_EQ(Open(*pki_), 1u);
  EXPECT_EQ(AnchorPrints(Alternate()), std::vector<std::string>{Print(rootB_.x509())});
}

TEST_F(StoreOperationsTest, Base64TakesEachPemTextOrBareBase64) {
  std::string crlf = rootB_.ToPem();
  // Turns each LF into CRLF; after inserting '\r' the '\n' sits at at+1, so the search resumes at
  // at+2 to avoid finding the same newline forever.
  for (size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
  const std::string pemA = "subject=Root A\n" + rootA_.ToPem() + "trailing text\n";
  const pki_test::Der derC = rootC_.ToDer();
  const std::string bareC = pki::Base64Encode(derC.data(), derC.size());
  const std::string spaced = "  " + bareC;  // blanks are not Base64
  const std::string cut = bareC.substr(0, bareC.size() - 4);
  // Seven entries: PEM with text around it and the CRLF PEM are taken; null and empty entries are
  // skipped; junk, Base64 behind blanks and a truncated Base64 add nothing without failing the
  // call.
  const char* texts[] = {pemA.c_str(), nullptr, "", crlf.c_str(), "not base64 at all!", spaced.c_str(), cut.c_str()};
  ASSERT_EQ(pki_->AddToStoreBase64(texts, 7, kFlags), 1u);
  ASSERT_EQ(Open(*pki_), 1u);
  // Only roots A and B, in array order.
  EXPECT_EQ(AnchorPrints(Alternate()), (std::vector<std::string>{Print(rootA_.x509()), Print(rootB_.x509())}));

  const char* bare[] = {bareC.c_str()};
  // Bare Base64 alone is accepted; as with DER, the call replaces the list, so A and B give way to
  // C, and flags 0x205 are taken as given.
  ASSERT_EQ(pki_->AddToStoreBase64(bare, 1, 0x205), 1u);
  EXPECT_EQ(AnchorPrints(Alternate()), std::vector<std::string>{Print(rootC_.x509())});
  EXPECT_EQ(Alternate()->GetAddFlags(), 0x205u);
}

TEST_F(StoreOperationsTest, Base64WithTwoPemTextsHoldsExactlyThoseTwo) {
  // Root C is put in first only to show that the Base64 call below drops it.
  ASSERT_EQ(AddDer(rootC_), 1u);
  const std::string pemA = rootA_.ToPem(), pemB = rootB_.ToPem();
  const char* texts[] = {pemA.c_str(), pemB.c_str()};
  ASSERT_EQ(pki_->AddToStoreBase64(texts, 2, kFlags), 1u);
  ASSERT_EQ(Open(*pki_), 1u);
  EXPECT_EQ(AnchorPrints(Alternate()), (std::vector<std::string>{Print(rootA_.x509()), Print(rootB_.x509())}));

  // An empty array changes nothing, flags included.
  EXPECT_EQ(pki_->AddToStoreBase64(texts, 0, 0x20204), 1u);
  // A count of 0 or a null array returns 1 and does not even record the new flags.
  EXPECT_EQ(pki_->AddToStoreBase64(nullptr, 2, 0x20204), 1u);
  EXPECT_EQ(CountAnchors(Alternate()), 2u);
  EXPECT_EQ(Alternate()->GetAddFlags(), kFlags);
}

TEST_F(StoreOperationsTest, FromFileAddsEveryCertificateOfTheFile) {
  const std::string crt = dir_.File("a.crt"), p7b = dir_.File("bc.p7b");
  rootA_.WritePem(crt);  // a .crt in PEM form
  pki_test::WriteFile(p7b, sessiontest::Pkcs7({rootB_, rootC_}));
  // File adds accumulate across calls instead of replacing: the PEM .crt gives A, the PKCS#7
  // bundle then adds B and C after it.
  ASSERT_EQ(pki_->AddToStoreFromFile(crt.c_str(), kFlags), 1u);
  ASSERT_EQ(pki_->AddToStoreFromFile(p7b.c_str(), kFlags), 1u);
  ASSERT_EQ(Open(*pki_), 1u);
  EXPECT_EQ(AnchorPrints(Alternate()),
            (std::vector<std::string>{Print(rootA_.x509()), Print(rootB_.x509()), Print(rootC_.x509())}));

  // 0x20000 empties the list first.
  ASSERT_EQ(pki_->AddToStoreFromFile(crt.c_str(), 0x20204), 1u);
  // With 0x20000 the list is emptied first, so the .crt leaves only A.
  EXPECT_EQ(AnchorPrints(Alternate()), std::vector<std::string>{Print(rootA_.x509())});

  // A file that cannot be read adds nothing, and still records the flags.
  EXPECT_EQ(pki_->AddToStoreFromFile(dir_.File("missing.crt").c_str(), 0x1204), 1u);
  // Flags are recorded by each call: the missing file stored 0x1204, then this null-path call
  // stored kFlags, which is the value read back below.
  EXPECT_EQ(pki_->AddToStoreFromFile(nullptr, kFlags), 1u);
  EXPECT_EQ(AnchorPrints(Alternate()), std::vector<std::string>{Print(rootA_.x509())});
  EXPECT_EQ(Alternate()->GetAddFlags(), kFlags);
}

// --- the own store from files -------------------------------------------------

TEST_F(StoreOperationsTest, CertsFromFileGoToTheDefaultTrustList) {
  const std::string crt = dir_.File("a.crt");
  rootA_.WriteDer(crt);
  // Without a store manager the call answers 10; in a session a null or empty path gives 34.
  EXPECT_EQ(pki_->AddCertsFromFile(crt.c_str(), nullptr), 10u);  // no store manager yet
  ASSERT_EQ(Open(*pki_), 1u);
  EXPECT_EQ(pki_->AddCertsFromFile(nullptr, nullptr), 34u);
  EXPECT_EQ(pki_->AddCertsFromFile("", nullptr), 34u);

  pki::CVProvider* own = pki::GetStoreManager()->OwnStore();
  // A DER .crt adds one certificate under selector 0 of the own store.
  ASSERT_EQ(pki_->AddCertsFromFile(crt.c_str(), nullptr), 1u);
  EXPECT_EQ(sessiontest::CountCerts(own, 0), 1u);

  // The reader's status comes back: a bundle with an end entity is read
  // without it (31), a missing file not at all (28).
  pki_test::TestCert leaf = builder_.Issue(rootB_, pki_test::CertSpec::Leaf("/O=Example/CN=leaf"));
  const std::string p7b = dir_.File("mixed.p7b");
  pki_test::WriteFile(p7b, sessiontest::Pkcs7({rootB_, leaf}));
  // The bundle holds root B and a leaf it issued: 31 comes back while root B is still added,
  // raising the count to 2 and leaving out the leaf.
  EXPECT_EQ(pki_->AddCertsFromFile(p7b.c_str(), nullptr), 31u);
  EXPECT_EQ(sessiontest::CountCerts(own, 0), 2u);
  // A missing file gives 28 and adds nothing.
  EXPECT_EQ(pki_->AddCertsFromFile(dir_.File("missing.crt").c_str(), nullptr), 28u);
  EXPECT_EQ(sessiontest::CountCerts(own, 0), 2u);
}

class IdentitiesFromFileTest : public StoreOperationsTest {
 protected:
  void SetUp() override {
    StoreOperationsTest::SetUp();
    alice_ = builder_.Issue(rootA_, pki_test::CertSpec::Leaf("/O=Example/CN=alice"));
    bob_ = builder_.Issue(rootA_, pki_test::CertSpec::Leaf("/O=Example/CN=bob"));
    path_ = dir_.File("two.p12");
    // Two identities issued by root A in one PKCS#12 under "file password", alice first; the
    // session is opened here, so every test of this fixture has a store manager.
    pki_test::WriteFile(path_, sessiontest::Pkcs12({alice_, bob_}, "file password"));
    ASSERT_EQ(Open(*pki_), 1u);
    const NVX::Cert cert(alice_.ToDer().data(), static_cast<uint32_t>(alice_.ToDer().size()));
    const NVX::Bytes hash = cert.GetPubKeyHash();
    // The label is built from kind 1, alice's simple name and her public-key hash, the same form
    // AddIdentitiesFromFile writes back for the first identity in the file.
    aliceLabel_ = pki::BuildIdentityLabel(1, "alice", hash.GetData(), hash.Len());
  }

  pki_test::TestCert alice_, bob_;
  std::string path_;
  std::string aliceLabel_;
};

TEST_F(IdentitiesFromFileTest, AddsEveryIdentityUnderTheFilesPassword) {
  char label[256] = {};
  // Both identities are stored, but only the first one's label is written to the buffer.
  ASSERT_EQ(pki_->AddIdentitiesFromFile(path_.c_str(), "file password", label, sizeof label), 1u);
  EXPECT_EQ(std::string(label), aliceLabel_);
  pki::CVProvider* own = pki::GetStoreManager()->OwnStore();
  EXPECT_EQ(sessiontest::CountIdentities(own), 2u);

  // The keys are kept under the password of the file.
  std::unique_ptr<IdentityRef> identity = sessiontest::FirstIdentity(own);
  // Asking for the key with a null password throws: the keys are kept under the file's password
  // rather than under none.
  EXPECT_THROW(pki::CVProvider::GetPrivateKey(dynamic_cast<pki::CVProvider::CVIdentityRef&>(*identity).Record(),
                                              nullptr),
               ProviderException);

  // The label finds the identity.
  IUserCertificate* found = nullptr;
  // The written label finds alice again; the object it hands back is given to
  // DeleteUserCertificate after use.
  ASSERT_EQ(pki_->FindUserCertificate(label, &found), 1u);
  EXPECT_EQ(found->GetSubjectSimpleName(), "alice");
  pki_->DeleteUserCertificate(found);

  // Without a store manager any label, even none, gives 25.
  pki_->DeleteSession();
  // After DeleteSession no store manager remains: lookup answers 25 and sets the out pointer to
  // null, even for a null label.
  ASSERT_EQ(pki::GetStoreManager().get(), nullptr);
  EXPECT_EQ(pki_->FindUserCertificate(label, &found), 25u);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(pki_->FindUserCertificate(nullptr, &found), 25u);
}

TEST_F(IdentitiesFromFileTest, ErrorsAndTheReadersStatus) {
  // Null or empty path gives 34, a wrong file password 30, a missing file 28, and none of them
  // adds an identity; without a store manager the answer is 10.
  EXPECT_EQ(pki_->AddIdentitiesFromFile(nullptr, "x", nullptr, 0), 34u);
  EXPECT_EQ(pki_->AddIdentitiesFromFile("", "x", nullptr, 0), 34u);
  EXPECT_EQ(pki_->AddIdentitiesFromFile(path_.c_str(), "wrong password", nullptr, 0), 30u);
  EXPECT_EQ(pki_->AddIdentitiesFromFile(dir_.File("missing.p12").c_str(), "x", nullptr, 0), 28u);
  EXPECT_EQ(sessiontest::CountIdentities(pki::GetStoreManager()->OwnStore()), 0u);
  pki_->DeleteSession();
  EXPECT_EQ(pki_->AddIdentitiesFromFile(path_.c_str(), "file password", nullptr, 0), 10u);
}

struct LabelCase {
  const char* name;
  // Passed as the buffer size; negative values are tried too.
  int32_t size;
  // Prefilled buffers start with "keep" and its terminator instead of an empty string.
  bool prefilled;
  // Number of label characters expected in the buffer.
  size_t expectedLength;  // SIZE_MAX: the whole label
  // False when the whole 512-byte area must come out unchanged.
  bool touched;
};

class LabelBufferTest : public IdentitiesFromFileTest, public ::testing::WithParamInterface<LabelCase> {};

TEST_P(LabelBufferTest, OnlyTheFirstLabelAndNeverPastTheBuffer) {
  const LabelCase& c = GetParam();
  // The buffer given is `size` bytes; the bytes after it must stay as they are.
  std::vector<char> memory(512, 'x');
  if (c.prefilled) {
    std::memcpy(memory.data(), "keep", 5);
  } else {
    memory[0] = '\0';
  }
  const std::vector<char> before = memory;
  ASSERT_EQ(pki_->AddIdentitiesFromFile(path_.c_str(), "file password", memory.data(), c.size), 1u);
  EXPECT_EQ(sessiontest::CountIdentities(pki::GetStoreManager()->OwnStore()), 2u);
  // A negative size counts as 0, so the whole area is compared.
  const size_t size = static_cast<size_t>(std::max(c.size, 0));
  EXPECT_TRUE(std::equal(memory.begin() + static_cast<long>(size), memory.end(), before.begin() + static_cast<long>(size)));
  if (!c.touched) {
    EXPECT_EQ(memory, before);
    return;
  }
  // SIZE_MAX is capped to the label's length, so the Large row expects the whole label.
  const size_t length = std::min(c.expectedLength, aliceLabel_.size());
  EXPECT_EQ(std::string(memory.data()), aliceLabel_.substr(0, length));
}

// Sizes 0, 1 and -5 leave the buffer alone; 2 writes an empty label; 10 gives 8 characters, size
// minus 2; 300 holds the whole label; a prefilled buffer is not overwritten even at 300.
INSTANTIATE_TEST_SUITE_P(
    Sizes, LabelBufferTest,
    ::testing::Values(LabelCase{"Zero", 0, false, 0, false}, LabelCase{"One", 1, false, 0, false},
                      LabelCase{"Negative", -5, false, 0, false}, LabelCase{"Two", 2, false, 0, true},
                      LabelCase{"Ten", 10, false, 8, true}, LabelCase{"Large", 300, false, SIZE_MAX, true},
                      LabelCase{"Prefilled", 300, true, 0, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(IdentitiesFromFileTest, ExactlyFittingLabelLosesItsLastCharacter) {
  // size - 2 characters: a buffer of length + 1 bytes holds one less.
  std::vector<char> memory(aliceLabel_.size() + 1 + 8, 'x');
  // The buffer starts empty so the label may be written; eight spare 'x' bytes follow it.
  memory[0] = '\0';
  ASSERT_EQ(pki_->AddIdentitiesFromFile(path_.c_str(), "file password", memory.data(),
                                        static_cast<int32_t>(aliceLabel_.size() + 1)),
            1u);
  // Example: a 30-character label with a size of 31 comes back as its first 29 characters.
  EXPECT_EQ(std::string(memory.data()), aliceLabel_.substr(0, aliceLabel_.size() - 1));
  // The byte just past the given size is untouched.
  EXPECT_EQ(memory[aliceLabel_.size() + 1], 'x');
}

// --- showing an identity ----------------------------------------------------

TEST_F(StoreOperationsTest, ViewFindsTheIdentityByItsKeyHash) {
  pki_test::TestCert alice = builder_.Issue(rootA_, pki_test::CertSpec::Leaf("/O=Example/CN=alice"));
  const NVX::Cert cert(alice.ToDer().data(), static_cast<uint32_t>(alice.ToDer().size()));
  const NVX::Bytes hash = cert.GetPubKeyHash();
  // The public-key hash is 20 bytes; without a store manager the lookup answers 35.
  ASSERT_EQ(hash.Len(), 20u);
  EXPECT_EQ(pki_->ViewUserCertificate(nullptr, 1, hash.GetData(), hash.Len()), 35u);  // no store manager

  const std::string path = dir_.File("alice.p12");
  pki_test::WriteFile(path, sessiontest::Pkcs12({alice}, ""));
  ASSERT_EQ(Open(*pki_), 1u);
  // The PKCS#12 file uses an empty password, and the same is passed to read it.
  ASSERT_EQ(pki_->AddIdentitiesFromFile(path.c_str(), "", nullptr, 0), 1u);

  // Found: there is no viewer on this platform, which answers 0.
  EXPECT_EQ(pki_->ViewUserCertificate(nullptr, 1, hash.GetData(), hash.Len()), 0u);
  // Finding the identity still returns 0 on this platform, so the log line is what tells success
  // from the 35 of a miss.
  EXPECT_TRUE(log_.Has("PKI_ViewUserCertificate: no certificate viewer is available."));

  std::vector<unsigned char> other(hash.GetData(), hash.GetData() + hash.Len());
  other[19] ^= 0xFF;
  struct Case {
    uint32_t kind;
    const unsigned char* hash;
    uint32_t length;
  };
  // Each row must miss with 35: a 19-byte prefix, a hash with its last byte flipped, a null hash,
  // and kinds 0, 2 and 3 with the right hash.
  for (const Case& c : {Case{1, hash.GetData(), 19},  // a 19-byte prefix never matches
                        Case{1, other.data(), 20},
                        Case{1, nullptr, 20},
                        Case{0, hash.GetData(), 20},   // not a system-store identity
                        Case{2, hash.GetData(), 20},   // no PKCS#11 token here
                        Case{3, hash.GetData(), 20}}) {  // no such kind
    EXPECT_EQ(pki_->ViewUserCertificate(nullptr, c.kind, c.hash, c.length), 35u) << c.kind << " " << c.length;
  }
}

}  // namespace
