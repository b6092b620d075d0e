// The facade's d2i_X509 keeps the certificates it decoded last: the same
// bytes give the same parsed object again, any other bytes never do.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pki/crypto/facade.h"
#include "pki/crypto/recent_certificates.h"
#include "tests/support/pki_builder.h"

namespace {

using pki::RecentCertificates;
using pki_test::CertSpec;
using pki_test::Der;

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Decodes through the facade; `consumed` receives how far the cursor moved.
X509Ptr Decode(const Der& der, size_t& consumed, size_t length = 0) {
  const unsigned char* cursor = der.data();
  X509Ptr cert(pki::Crypto()->d2i_X509(nullptr, &cursor, static_cast<long>(length != 0 ? length : der.size())));
  consumed = static_cast<size_t>(cursor - der.data());
  return cert;
}

X509Ptr Decode(const Der& der) {
  size_t consumed = 0;
  return Decode(der, consumed);
}

std::string Subject(X509* cert) {
  char text[256] = {};
  X509_NAME_oneline(X509_get_subject_name(cert), text, sizeof text);
  return text;
}

class RecentCertificatesTest : public ::testing::Test {
 protected:
  // A certificate no other test decoded before: the recent ones are shared
  // by the whole process.
  Der NewCertificate(const std::string& name) {
    return builder_.Root(CertSpec::Ca("/O=Recent/CN=" + name + " " + std::to_string(++count_))).ToDer();
  }

  pki_test::PkiBuilder builder_;
  int count_ = 0;
};

TEST_F(RecentCertificatesTest, TheSameBytesGiveTheSameObject) {
  const Der der = NewCertificate("Same");
  size_t first = 0, second = 0;
  X509Ptr a = Decode(der, first);
  X509Ptr b = Decode(der, second);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(first, der.size());
  EXPECT_EQ(second, der.size());
  // Each caller holds its own reference: the object outlives the first free.
  a.reset();
  EXPECT_EQ(Subject(b.get()).find("/O=Recent/CN=Same"), 0u);
}

// Bytes that differ anywhere (a forged signature, another serial) are
// decoded on their own, never answered with the certificate they resemble.
TEST_F(RecentCertificatesTest, OtherBytesAreDecodedOnTheirOwn) {
  const Der der = NewCertificate("Original");
  X509Ptr original = Decode(der);
  ASSERT_NE(original, nullptr);
  for (const size_t at : {der.size() - 1, der.size() / 2, size_t{20}}) {
    Der changed = der;
    changed[at] ^= 0x01;
    X509Ptr other = Decode(changed);
    if (other == nullptr) continue;  // the change broke the encoding
    EXPECT_NE(other.get(), original.get()) << "byte " << at;
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(other.get(), &encoded);
    ASSERT_GT(length, 0);
    EXPECT_EQ(Der(encoded, encoded + length), changed) << "byte " << at;
    OPENSSL_free(encoded);
  }
}

// What follows a certificate in the buffer is left for the caller, whether
// the certificate is decoded or found; a buffer shorter than the
// certificate it starts gives nothing.
TEST_F(RecentCertificatesTest, TheCursorStopsAtTheCertificatesEnd) {
  const Der der = NewCertificate("Trailing");
  Der withTail = der;
  withTail.insert(withTail.end(), {0x30, 0x03, 0x02, 0x01, 0x05});
  for (int round = 0; round < 2; ++round) {
    size_t consumed = 0;
    X509Ptr cert = Decode(withTail, consumed);
    ASSERT_NE(cert, nullptr) << "round " << round;
    EXPECT_EQ(consumed, der.size()) << "round " << round;
  }
  size_t consumed = 0;
  EXPECT_EQ(Decode(der, consumed, der.size() - 1), nullptr);
  EXPECT_EQ(RecentCertificates::CertificateSize(der.data(), static_cast<long>(der.size() - 1)), 0u);
}

TEST_F(RecentCertificatesTest, DecodingIntoAnExistingObjectKeepsThatObject) {
  const Der der = NewCertificate("Existing");
  X509Ptr recent = Decode(der);
  ASSERT_NE(recent, nullptr);
  X509* existing = X509_new();
  const unsigned char* cursor = der.data();
  X509* result = pki::Crypto()->d2i_X509(&existing, &cursor, static_cast<long>(der.size()));
  X509Ptr owned(existing);
  EXPECT_EQ(result, existing);
  EXPECT_NE(result, recent.get());
  EXPECT_EQ(X509_cmp(result, recent.get()), 0);
}

// Changing the crypto settings drops what was decoded under the old ones.
TEST_F(RecentCertificatesTest, NewCryptoSettingsDropTheRecentCertificates) {
  const Der der = NewCertificate("Settings");
  X509Ptr before = Decode(der);
  ASSERT_EQ(pki::Crypto()->SetDefaultProperties(nullptr), 1);
  X509Ptr after = Decode(der);
  ASSERT_NE(after, nullptr);
  EXPECT_NE(before.get(), after.get());
  EXPECT_EQ(X509_cmp(before.get(), after.get()), 0);
}

TEST_F(RecentCertificatesTest, OnlyTheLastFewAreKept) {
  const Der oldest = NewCertificate("Oldest");
  X509Ptr first = Decode(oldest);
  for (size_t i = 0; i < RecentCertificates::kEntries; ++i) Decode(NewCertificate("Newer"));
  X509Ptr again = Decode(oldest);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(first.get(), again.get());
}

TEST(RecentCertificatesSizeTest, OnlyDefiniteLengthSequencesWithinTheBufferAreKept) {
  struct Case {
    const char* name;
    std::vector<unsigned char> bytes;
    size_t size;
  };
  const std::vector<Case> cases = {
      {"short form", {0x30, 0x02, 0x05, 0x00}, 4},
      {"long form", {0x30, 0x81, 0x01, 0x00}, 4},
      {"indefinite length", {0x30, 0x80, 0x00, 0x00}, 0},
      {"not a sequence", {0x31, 0x02, 0x05, 0x00}, 0},
      {"longer than the buffer", {0x30, 0x05, 0x05, 0x00}, 0},
      {"length bytes cut off", {0x30, 0x82, 0x01}, 0},
      {"one byte", {0x30}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RecentCertificates::CertificateSize(c.bytes.data(), static_cast<long>(c.bytes.size())), c.size)
        << c.name;
  }
  // A sequence over the kept size is left to OpenSSL alone.
  for (const size_t content : {RecentCertificates::kMaxSize - 5, RecentCertificates::kMaxSize - 4}) {
    std::vector<unsigned char> big(5 + content, 0);
    big[0] = 0x30;
    big[1] = 0x83;
    big[2] = static_cast<unsigned char>(content >> 16);
    big[3] = static_cast<unsigned char>(content >> 8);
    big[4] = static_cast<unsigned char>(content);
    const size_t expected = big.size() <= RecentCertificates::kMaxSize ? big.size() : 0;
    EXPECT_EQ(RecentCertificates::CertificateSize(big.data(), static_cast<long>(big.size())), expected) << content;
  }
}

// Threads decoding a few certificates at once each get an object of the
// bytes they gave.
TEST_F(RecentCertificatesTest, ThreadsGetTheCertificateTheyDecoded) {
  std::vector<Der> ders;
  std::vector<std::string> subjects;
  for (int i = 0; i < 4; ++i) {
    ders.push_back(NewCertificate("Thread"));
    subjects.push_back(Subject(Decode(ders.back()).get()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const size_t which = static_cast<size_t>(t + i) % ders.size();
        X509Ptr cert = Decode(ders[which]);
        if (cert == nullptr || Subject(cert.get()) != subjects[which]) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
