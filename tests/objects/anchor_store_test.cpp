// Filling a certificate store with trust anchors in one pass: the store must
// end up holding what X509_STORE_add_cert, called once per anchor, would have
// left in it, and answer lookups by subject the same way.
#include "pki/objects/anchor_store.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/support/pki_builder.h"

namespace {

using pki_test::CertSpec;
using pki_test::Der;
using pki_test::Name;
using pki_test::PkiBuilder;
using pki_test::TestCert;

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

StorePtr NewStore() { return StorePtr(X509_STORE_new(), X509_STORE_free); }

// A second, separate object decoded from the same bytes.
CertPtr Copy(const TestCert& cert) {
  const Der der = cert.ToDer();
  const unsigned char* cursor = der.data();
  return CertPtr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())), X509_free);
}

std::string DerOf(X509* cert) {
  unsigned char* out = nullptr;
  const int length = i2d_X509(cert, &out);
  std::string bytes(reinterpret_cast<const char*>(out), length > 0 ? length : 0);
  OPENSSL_free(out);
  return bytes;
}

// Every certificate the store holds, as encodings, in store order.
std::vector<std::string> Held(X509_STORE* store) {
  std::vector<std::string> held;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) held.push_back(DerOf(cert));
  }
  return held;
}

// The certificates OpenSSL's own lookup finds for a subject, as encodings.
std::multiset<std::string> LookedUp(X509_STORE* store, X509_NAME* subject) {
  std::multiset<std::string> found;
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(ctx.get(), store, nullptr, nullptr) != 1) return found;
  STACK_OF(X509)* certs = X509_STORE_CTX_get1_certs(ctx.get(), subject);
  for (int i = 0; i < sk_X509_num(certs); ++i) found.insert(DerOf(sk_X509_value(certs, i)));
  sk_X509_pop_free(certs, X509_free);
  return found;
}

std::multiset<std::string> BySubject(X509_STORE* store, const X509_NAME* subject) {
  std::multiset<std::string> found;
  for (X509* cert : pki::StoreCertificatesBySubject(store, subject)) found.insert(DerOf(cert));
  return found;
}

struct Fixture {
  PkiBuilder builder;
  TestCert rootA = builder.Root(CertSpec::Ca("/O=Anchor Store/CN=Root A"));
  TestCert rootB = builder.Root(CertSpec::Ca("/O=Anchor Store/CN=Root B"));
  // The same subject as root A under another key: a key rollover.
  TestCert rootA2 = builder.Root(CertSpec::Ca("/O=Anchor Store/CN=Root A"));
  TestCert leafA2 = builder.Issue(rootA2, CertSpec::Leaf("/O=Anchor Store/CN=a2.example"));
  // Root A's name, signed by a key no anchor holds.
  TestCert impostor = builder.Root(CertSpec::Ca("/O=Anchor Store/CN=Root A"));
  TestCert forgedLeaf = builder.Issue(impostor, CertSpec::Leaf("/O=Anchor Store/CN=a.example"));
  // The same without key identifiers, so that the anchors of that name are
  // tried by name alone.
  TestCert forgedLeafNoKeyId = [this] {
    CertSpec recipe = CertSpec::Leaf("/O=Anchor Store/CN=a.example");
    recipe.keyIdentifiers = false;
    return builder.Issue(impostor, recipe);
  }();
};

Fixture& Pki() {
  static Fixture fixture;
  return fixture;
}

TEST(AnchorStoreTest, HoldsWhatAddingOneByOneHolds) {
  Fixture& pki = Pki();
  CertPtr copyOfA = Copy(pki.rootA);
  ASSERT_NE(copyOfA, nullptr);
  struct Case {
    const char* what;
    std::vector<X509*> anchors;
    size_t added;
  };
  const std::vector<Case> cases = {
      {"distinct anchors", {pki.rootA.x509(), pki.rootB.x509()}, 2},
      {"the same object twice", {pki.rootA.x509(), pki.rootB.x509(), pki.rootA.x509()}, 2},
      {"equal encodings in separate objects", {pki.rootA.x509(), copyOfA.get()}, 1},
      {"one subject under two keys", {pki.rootA.x509(), pki.rootA2.x509()}, 2},
      {"null entries", {nullptr, pki.rootB.x509(), nullptr}, 1},
      {"nothing", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorePtr onePass = NewStore();
    StorePtr oneByOne = NewStore();
    EXPECT_EQ(pki::AddTrustAnchors(onePass.get(), c.anchors), c.added);
    for (X509* cert : c.anchors) {
      if (cert != nullptr) X509_STORE_add_cert(oneByOne.get(), cert);
    }
    ERR_clear_error();
    std::vector<std::string> expected = Held(oneByOne.get());
    std::vector<std::string> held = Held(onePass.get());
    std::sort(expected.begin(), expected.end());
    std::sort(held.begin(), held.end());
    EXPECT_EQ(held, expected);
  }
}

TEST(AnchorStoreTest, AnAnchorAlreadyInTheStoreIsNotAddedAgain) {
  Fixture& pki = Pki();
  StorePtr store = NewStore();
  ASSERT_EQ(X509_STORE_add_cert(store.get(), pki.rootA.x509()), 1);
  CertPtr copyOfA = Copy(pki.rootA);
  EXPECT_EQ(pki::AddTrustAnchors(store.get(), {copyOfA.get(), pki.rootB.x509()}), 1u);
  EXPECT_EQ(Held(store.get()).size(), 2u);
  // And the store is still sorted for OpenSSL's own additions and lookups.
  EXPECT_EQ(X509_STORE_add_cert(store.get(), pki.rootB.x509()), 1);
  EXPECT_EQ(Held(store.get()).size(), 2u);
}

// Of equal certificates the first one met is kept, and with it its trust
// settings: a copy that rejects server authentication placed first makes
// the anchor refuse a server chain, placed second it changes nothing.
TEST(AnchorStoreTest, TheFirstOfEqualAnchorsKeepsItsTrustSettings) {
  Fixture& pki = Pki();
  TestCert leaf = pki.builder.Issue(pki.rootB, CertSpec::Leaf("/O=Anchor Store/CN=b.example"));
  CertPtr rejecting = Copy(pki.rootB);
  ASSERT_EQ(X509_add1_reject_object(rejecting.get(), OBJ_nid2obj(NID_server_auth)), 1);
  CertPtr plain = Copy(pki.rootB);
  struct Case {
    const char* what;
    std::vector<X509*> anchors;
    int result;
  };
  const std::vector<Case> cases = {
      {"rejecting copy first", {rejecting.get(), plain.get()}, X509_V_ERR_CERT_REJECTED},
      {"plain copy first", {plain.get(), rejecting.get()}, X509_V_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    StorePtr store = NewStore();
    ASSERT_EQ(pki::AddTrustAnchors(store.get(), c.anchors), 1u);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), leaf.x509(), nullptr), 1);
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_verify_cert(ctx.get());
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), c.result);
  }
}

// Many anchors, several under each of a few names (rollovers), some given
// twice: every subject finds exactly what OpenSSL's own lookup finds in a
// store built one anchor at a time, and chains verify against it only under
// a key it holds.
TEST(AnchorStoreTest, LookupsAndVerificationOverManyAnchors) {
  Fixture& pki = Pki();
  std::vector<TestCert> fillers;
  CertSpec recipe = CertSpec::Ca("/O=Anchor Store/CN=Filler");
  recipe.key = pki.rootB.sharedKey();
  for (int i = 0; i < 600; ++i) {
    // Thirty names, twenty certificates each (serials differ).
    recipe.subject = Name("/O=Anchor Store/CN=Filler " + std::to_string(i % 30));
    fillers.push_back(pki.builder.Root(recipe));
  }
  std::vector<X509*> anchors;
  for (size_t i = 0; i < fillers.size(); ++i) {
    anchors.push_back(fillers[i].x509());
    if (i == 300) anchors.push_back(pki.rootA2.x509());
    if (i % 7 == 0) anchors.push_back(fillers[i / 2].x509());
  }
  anchors.push_back(pki.rootA.x509());

  StorePtr onePass = NewStore();
  StorePtr oneByOne = NewStore();
  pki::AddTrustAnchors(onePass.get(), anchors);
  for (X509* cert : anchors) X509_STORE_add_cert(oneByOne.get(), cert);
  ERR_clear_error();
  EXPECT_EQ(Held(onePass.get()).size(), Held(oneByOne.get()).size());
  for (const X509* cert : {fillers[0].x509(), fillers[29].x509(), pki.rootA.x509(), pki.rootB.x509()}) {
    X509_NAME* subject = X509_get_subject_name(cert);
    EXPECT_EQ(LookedUp(onePass.get(), subject), LookedUp(oneByOne.get(), subject));
    EXPECT_EQ(BySubject(onePass.get(), subject), LookedUp(oneByOne.get(), subject));
  }
  EXPECT_EQ(BySubject(onePass.get(), X509_get_subject_name(fillers[5].x509())).size(), 20u);
  EXPECT_EQ(BySubject(onePass.get(), X509_get_subject_name(pki.rootA.x509())).size(), 2u);

  struct Case {
    const char* what;
    const TestCert* leaf;
    int result;
  };
  const std::vector<Case> cases = {
      {"leaf under the rolled-over key", &pki.leafA2, X509_V_OK},
      {"leaf under a key no anchor holds", &pki.forgedLeaf, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"the same, without key identifiers", &pki.forgedLeafNoKeyId, X509_V_ERR_CERT_SIGNATURE_FAILURE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), onePass.get(), c.leaf->x509(), nullptr), 1);
    X509_verify_cert(ctx.get());
    EXPECT_EQ(X509_STORE_CTX_get_error(ctx.get()), c.result);
  }
}

// Names are compared as OpenSSL compares them: a lookup name in another
// string type, case and spacing finds the anchor; another name finds nothing.
TEST(AnchorStoreTest, LookupBySubjectComparesNamesCanonically) {
  Fixture& pki = Pki();
  PkiBuilder& builder = pki.builder;
  const TestCert printable =
      builder.Root(CertSpec::Ca(Name().Add("O", "Anchor Store", false, V_ASN1_PRINTABLESTRING)
                                    .Add("CN", "Printable Root", false, V_ASN1_PRINTABLESTRING)));
  StorePtr store = NewStore();
  pki::AddTrustAnchors(store.get(), {pki.rootA.x509(), printable.x509(), pki.rootB.x509()});
  struct Case {
    const char* what;
    Name name;
    size_t found;
  };
  const std::vector<Case> cases = {
      {"same encoding", Name().Add("O", "Anchor Store", false, V_ASN1_PRINTABLESTRING)
                            .Add("CN", "Printable Root", false, V_ASN1_PRINTABLESTRING),
       1},
      {"UTF8String, other case and spacing", Name().Add("O", "anchor  STORE").Add("CN", " printable root "), 1},
      {"another name", Name("/O=Anchor Store/CN=Printable Root 2"), 0},
      {"a prefix of the name", Name("/O=Anchor Store"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(c.name.ToX509(), X509_NAME_free);
    EXPECT_EQ(pki::StoreCertificatesBySubject(store.get(), name.get()).size(), c.found);
  }
  EXPECT_TRUE(pki::StoreCertificatesBySubject(nullptr, X509_get_subject_name(pki.rootA.x509())).empty());
  EXPECT_TRUE(pki::StoreCertificatesBySubject(store.get(), nullptr).empty());
}

}  // namespace
