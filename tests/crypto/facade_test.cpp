// The crypto facade's table and the operations that do more than forward.
#include <gtest/gtest.h>
#include <openssl/dsa.h>
#include <openssl/ssl.h>

#include <sys/stat.h>
#include <unistd.h>
#include <openssl/provider.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "pki/crypto/crypto_api.h"
#include "pki/crypto/facade.h"

namespace {

// In the Itanium C++ ABI a pointer to a virtual member function holds one
// plus the byte offset of its entry in the table of virtual functions.
template <class Member>
long SlotOf(Member member) {
  struct Representation {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  } repr{};
  static_assert(sizeof(member) == sizeof(repr));
  std::memcpy(&repr, &member, sizeof repr);
  // On a 64-bit build an entry at byte offset 48 is stored as 49, so (49 - 1) / 8 gives slot 6; a
  // non-virtual member holds a real address instead and would give a meaningless number.
  return static_cast<long>((repr.pointer - 1) / sizeof(void*));
}

// Each expectation pins one sampled operation to its position in ICryptoApi's virtual table, so
// inserting, removing or reordering a declaration before it moves the number and fails here.
TEST(FacadeTableTest, OperationsSitInTheirSlots) {
  EXPECT_EQ(SlotOf(&ICryptoApi::IsFIPSEnabled), 0);
  EXPECT_EQ(SlotOf(&ICryptoApi::GetFIPSGroupPolicy), 5);
  EXPECT_EQ(SlotOf(&ICryptoApi::SSL_get1_peer_certificate), 6);
  EXPECT_EQ(SlotOf(&ICryptoApi::SSL_CTX_set_cert_store_verify_callback), 21);
  EXPECT_EQ(SlotOf(&ICryptoApi::NewTlsClientContext), 30);
  EXPECT_EQ(SlotOf(&ICryptoApi::BioPrintf), 109);
  EXPECT_EQ(SlotOf(&ICryptoApi::X509_new), 128);
  EXPECT_EQ(SlotOf(&ICryptoApi::X509_verify_cert), 182);
  EXPECT_EQ(SlotOf(&ICryptoApi::d2i_AutoPrivateKey), 240);
  EXPECT_EQ(SlotOf(&ICryptoApi::EVP_MD_fetch), 290);
  EXPECT_EQ(SlotOf(&ICryptoApi::CRYPTO_zalloc), 359);
  EXPECT_EQ(SlotOf(&ICryptoApi::EC_GROUP_new_by_curve_name), 456);
  EXPECT_EQ(SlotOf(&ICryptoApi::stack_GENERAL_NAME_num), 473);
  EXPECT_EQ(SlotOf(&ICryptoApi::OSSL_HTTP_parse_url), 498);
  EXPECT_EQ(SlotOf(&ICryptoApi::stack_PKI_STORE_IDENTITY_pop_free), 535);
  EXPECT_EQ(SlotOf(&ICryptoApi::SecureDeleteFile), 545);
  EXPECT_EQ(SlotOf(&ICryptoApi::GetSelf), 549);
  EXPECT_EQ(SlotOf(&ICryptoApi::EVP_CIPHER_CTX_iv_noconst), 592);
}

// The slot numbers written in the operation list run without gaps, so the
// list cannot drift from the table's order.
TEST(FacadeTableTest, ListedSlotNumbersAreConsecutive) {
  // Each entry of the operation list, whether forwarded or implemented by the facade itself,
  // expands to just its slot number and a comma, so the vector holds the numbers in list order.
  const std::vector<int> slots = {
#define PKI_CRYPTO_FORWARD(slot, ret, name, params, target, args) slot,
#define PKI_CRYPTO_OWN(slot, ret, name, params) slot,
#include "pki/crypto_ops.inc"
#undef PKI_CRYPTO_FORWARD
#undef PKI_CRYPTO_OWN
  };
  // The highest slot checked above is 592, so slots 0 through 592 mean at least 593 entries.
  ASSERT_GE(slots.size(), 593u);
  // Requiring each number to equal its index means the list starts at zero with no gap and no
  // duplicate.
  for (size_t i = 0; i < slots.size(); ++i) ASSERT_EQ(slots[i], static_cast<int>(i));
}

// All three ways of reaching the facade, and its own GetSelf, must yield one pointer, and a second
// call must not build a new object.
TEST(FacadeTest, OneObjectForEveryCaller) {
  ICryptoApi* first = GetCryptoApi();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetCryptoApi(), first);
  EXPECT_EQ(pki::Crypto(), first);
  EXPECT_EQ(first->GetSelf(), first);
}

// OpenSSL's own stack count reports -1 for a null stack; the facade's counts report 0 instead.
TEST(FacadeTest, NullStacksCountZero) {
  ICryptoApi* api = pki::Crypto();
  EXPECT_EQ(api->stack_X509_num(nullptr), 0);
  EXPECT_EQ(api->stack_X509_CRL_num(nullptr), 0);
  EXPECT_EQ(api->stack_PKI_STORE_IDENTITY_num(nullptr), 0);
  EXPECT_EQ(api->stack_DIST_POINT_num(nullptr), 0);
  STACK_OF(X509)* stack = api->stack_X509_new_null();
  EXPECT_EQ(api->stack_X509_num(stack), 0);
  // The stack takes the new certificate, and the single pop_free call below is the test's only
  // cleanup for both.
  api->stack_X509_push(stack, api->X509_new());
  EXPECT_EQ(api->stack_X509_num(stack), 1);
  api->stack_X509_pop_free(stack);
}

// Every call here gets a null context and must return a fixed value without dereferencing it: a
// null connection counts as having received shutdown, as not carrying an unknown-certificate
// alert, and the option setter and DER length both give 0.
TEST(FacadeTest, NullContextsAreTolerated) {
  ICryptoApi* api = pki::Crypto();
  EXPECT_EQ(api->X509_STORE_CTX_get0_chain(nullptr), nullptr);
  EXPECT_EQ(api->X509_STORE_CTX_get0_untrusted(nullptr), nullptr);
  api->X509_STORE_CTX_set_error(nullptr, X509_V_ERR_UNSPECIFIED);
  EXPECT_EQ(api->IsShutdownReceived(nullptr), 1);
  EXPECT_EQ(api->IsCertificateUnknownAlert(nullptr), 0);
  EXPECT_EQ(api->SetDontInsertEmptyFragments(nullptr, 1), 0);
  EXPECT_EQ(api->GetSubjectNameDerLength(nullptr), 0);
}

TEST(FacadeTest, SetTlsProtocolVersionPinsMinimumAndMaximum) {
  ICryptoApi* api = pki::Crypto();
  SSL_CTX* ctx = api->NewTlsClientContext(0);
  ASSERT_NE(ctx, nullptr);
  // Success returns 1 and sets the minimum and maximum to the same version, so only that version
  // can be negotiated.
  EXPECT_EQ(api->SetTlsProtocolVersion(ctx, TLS1_2_VERSION), 1);
  EXPECT_EQ(SSL_CTX_get_min_proto_version(ctx), TLS1_2_VERSION);
  EXPECT_EQ(SSL_CTX_get_max_proto_version(ctx), TLS1_2_VERSION);
  // A version the function does not accept yields 0.
  EXPECT_EQ(api->SetTlsProtocolVersion(ctx, 0x7777), 0);
  api->SSL_CTX_free(ctx);
}

// The facade's ex_data calls take no index; reading back through OpenSSL with index 0 shows where
// they store the pointer.
TEST(FacadeTest, ExDataUsesIndexZero) {
  ICryptoApi* api = pki::Crypto();
  SSL_CTX* ctx = api->NewTlsClientContext(0);
  SSL* ssl = api->SSL_new(ctx);
  int marker = 0;
  EXPECT_EQ(api->SSL_set_ex_data(ssl, &marker), 1);
  EXPECT_EQ(SSL_get_ex_data(ssl, 0), &marker);
  EXPECT_EQ(api->SSL_get_ex_data(ssl), &marker);
  EXPECT_EQ(api->SSL_CTX_set_ex_data(ctx, &marker), 1);
  EXPECT_EQ(SSL_CTX_get_ex_data(ctx, 0), &marker);
  api->SSL_free(ssl);
  api->SSL_CTX_free(ctx);
}

TEST(FacadeTest, SessionIdAsUpperCaseHex) {
  ICryptoApi* api = pki::Crypto();
  SSL_SESSION* session = SSL_SESSION_new();
  unsigned char id[32];
  // i % 16 makes the bytes run E0 to EF twice, filling all 32.
  for (int i = 0; i < 32; ++i) id[i] = static_cast<unsigned char>(0xE0 + i % 16);
  ASSERT_EQ(SSL_SESSION_set1_id(session, id, sizeof id), 1);
  char* hex = api->GetSessionIdHex(session);
  ASSERT_NE(hex, nullptr);
  // Each byte becomes two upper-case hex digits, so 32 bytes give 64 characters, in an allocation
  // the caller frees with CRYPTO_free.
  EXPECT_EQ(std::string(hex),
            "E0E1E2E3E4E5E6E7E8E9EAEBECEDEEEFE0E1E2E3E4E5E6E7E8E9EAEBECEDEEEF");
  api->CRYPTO_free(hex);
  // A zero-length id gives an empty string rather than null, and that string must still be freed.
  ASSERT_EQ(SSL_SESSION_set1_id(session, id, 0), 1);
  hex = api->GetSessionIdHex(session);
  EXPECT_STREQ(hex, "");
  api->CRYPTO_free(hex);
  SSL_SESSION_free(session);
}

// Builds the DER encoding of a DSA signature from big-endian r and s; DSA_SIG_set0 hands both
// BIGNUMs to sig, so freeing sig frees them, and i2d_DSA_SIG allocates the buffer because der
// starts null.
std::vector<unsigned char> DsaSignatureDer(const std::vector<unsigned char>& r, const std::vector<unsigned char>& s) {
  DSA_SIG* sig = DSA_SIG_new();
  DSA_SIG_set0(sig, BN_bin2bn(r.data(), static_cast<int>(r.size()), nullptr),
               BN_bin2bn(s.data(), static_cast<int>(s.size()), nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_DSA_SIG(sig, &der);
  std::vector<unsigned char> out(der, der + length);
  OPENSSL_free(der);
  DSA_SIG_free(sig);
  return out;
}

TEST(FacadeTest, DsaSignatureDerToRawRightAlignsShortValues) {
  ICryptoApi* api = pki::Crypto();
  // r is 19 bytes with its top bit clear, while s starts at 0x81, so DER prefixes s with a zero
  // byte that the raw form must drop.
  std::vector<unsigned char> r(19), s(20);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<unsigned char>(0x11 + i);
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<unsigned char>(0x81 + i);
  const auto der = DsaSignatureDer(r, s);
  unsigned char* raw = nullptr;
  uint32_t rawLength = 0;
  ASSERT_EQ(api->DsaSigDerToRaw(der.data(), static_cast<uint32_t>(der.size()), &raw, &rawLength), 1);
  // The raw form is 40 bytes, r in the first 20 and s in the last 20, each right-aligned, so the
  // 19-byte r leaves one zero at raw[0].
  ASSERT_EQ(rawLength, 40u);
  EXPECT_EQ(raw[0], 0);
  EXPECT_EQ(std::vector<unsigned char>(raw + 1, raw + 20), r);
  EXPECT_EQ(std::vector<unsigned char>(raw + 20, raw + 40), s);

  // And back: the same DER comes out.
  unsigned char* again = nullptr;
  uint32_t againLength = 0;
  // Converting back must restore the exact DER, including the zero byte in front of s and without
  // r's leading zero.
  ASSERT_EQ(api->DsaSigRawToDer(raw, rawLength, &again, &againLength), 1);
  EXPECT_EQ(std::vector<unsigned char>(again, again + againLength), der);
  api->CRYPTO_free(again);
  api->CRYPTO_free(raw);
}

TEST(FacadeTest, DsaSignatureConversionsRefuseBadInput) {
  ICryptoApi* api = pki::Crypto();
  // out and outLength start at junk values so the test can see that a failed conversion resets
  // them to null and 0.
  unsigned char* out = reinterpret_cast<unsigned char*>(uintptr_t{1});
  uint32_t outLength = 99;
  // A value longer than 20 bytes does not fit the raw form.
  const auto wide = DsaSignatureDer(std::vector<unsigned char>(21, 0x7F), std::vector<unsigned char>(20, 1));
  EXPECT_EQ(api->DsaSigDerToRaw(wide.data(), static_cast<uint32_t>(wide.size()), &out, &outLength), 0);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(outLength, 0u);
  // A SEQUENCE that claims three content bytes but is followed by only two.
  const unsigned char garbage[] = {0x30, 0x03, 0x02, 0x01};
  EXPECT_EQ(api->DsaSigDerToRaw(garbage, sizeof garbage, &out, &outLength), 0);
  EXPECT_EQ(api->DsaSigDerToRaw(garbage, 0, &out, &outLength), 0);
  // A raw buffer one byte short of 40 is refused.
  unsigned char raw[39] = {};
  EXPECT_EQ(api->DsaSigRawToDer(raw, sizeof raw, &out, &outLength), 0);
}

TEST(FacadeTest, NameFromEntriesAppendsEachEntryAsItsOwnRdn) {
  ICryptoApi* api = pki::Crypto();
  STACK_OF(X509_NAME_ENTRY)* entries = api->stack_X509_NAME_ENTRY_new_null();
  const char* values[] = {"US", "Example"};
  const int nids[] = {NID_countryName, NID_organizationName};
  for (int i = 0; i < 2; ++i) {
    api->stack_X509_NAME_ENTRY_push(entries, X509_NAME_ENTRY_create_by_NID(nullptr, nids[i], MBSTRING_ASC,
                                                                            reinterpret_cast<const unsigned char*>(values[i]), -1));
  }
  // The test still frees the entries afterwards, so the returned name must hold its own copies.
  X509_NAME* name = api->NameFromEntries(entries);
  ASSERT_NE(name, nullptr);
  char text[256];
  X509_NAME_oneline(name, text, sizeof text);
  EXPECT_STREQ(text, "/C=US/O=Example");
  EXPECT_EQ(X509_NAME_entry_count(name), 2);
  // Different set numbers mean each entry is its own RDN rather than both sharing one multi-valued
  // RDN.
  EXPECT_NE(X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 0)), X509_NAME_ENTRY_set(X509_NAME_get_entry(name, 1)));
  X509_NAME_free(name);
  sk_X509_NAME_ENTRY_pop_free(entries, X509_NAME_ENTRY_free);
}

TEST(FacadeTest, BioPrintfCutsAt2047Characters) {
  ICryptoApi* api = pki::Crypto();
  BIO* bio = api->BIO_new(api->BIO_s_mem());
  const std::string long_text(3000, 'y');
  // The 3000-character text is cut to 2047, and the return value counts what was written.
  EXPECT_EQ(api->BioPrintf(bio, "%s", long_text.c_str()), 2047);
  char* data = nullptr;
  const long size = api->BioGetMemData(bio, &data);
  EXPECT_EQ(size, 2047);
  api->BIO_free(bio);
}

TEST(FacadeTest, HmacContextComputesHmac) {
  ICryptoApi* api = pki::Crypto();
  const unsigned char key[] = "key";
  // The key length 3 leaves out the literal's terminating null.
  EVP_MAC_CTX* ctx = api->NewHmacContext(EVP_sha256(), key, 3, nullptr);
  ASSERT_NE(ctx, nullptr);
  const std::string data = "The quick brown fox jumps over the lazy dog";
  ASSERT_EQ(api->EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()), 1);
  unsigned char out[32];
  size_t outLength = 0;
  // SHA-256 output fills the 32-byte buffer exactly, so the size limit passed here is not
  // exceeded.
  ASSERT_EQ(api->EVP_MAC_final(ctx, out, &outLength, sizeof out), 1);
  api->EVP_MAC_CTX_free(ctx);
  ASSERT_EQ(outLength, 32u);
  // The well-known HMAC-SHA256 of this text under the key "key".
  const unsigned char expected[4] = {0xf7, 0xbc, 0x83, 0xf4};
  EXPECT_EQ(std::memcmp(out, expected, 4), 0);
}

TEST(FacadeTest, RestrictFileToUser) {
  ICryptoApi* api = pki::Crypto();
  // A null path gives all ones, a missing file gives some nonzero code, and success gives 0.
  EXPECT_EQ(api->RestrictFileToUser(nullptr), 0xFFFFFFFFu);
  EXPECT_NE(api->RestrictFileToUser("/nonexistent/file"), 0u);
  char path[] = "/tmp/pki-restrict-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // mkstemp already creates the file as 0600, so it is widened first to show the call really
  // narrows the mode.
  chmod(path, 0666);
  EXPECT_EQ(api->RestrictFileToUser(path), 0u);
  struct stat st {};
  stat(path, &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  unlink(path);
}

TEST(FacadeTest, VersionTexts) {
  ICryptoApi* api = pki::Crypto();
  // The text reported at run time must match the header the test was compiled against.
  EXPECT_STREQ(api->GetOpenSSLVersionText(), OPENSSL_VERSION_TEXT);
  const char* fileVersion = api->GetCryptoFileVersion();
  // The cached text must match OpenSSL's short version string.
  EXPECT_STREQ(fileVersion, OpenSSL_version(OPENSSL_VERSION_STRING));
  EXPECT_EQ(api->GetCryptoFileVersion(), fileVersion);  // cached once obtained
}

TEST(FacadeTest, DefaultProviderIsActiveFromTheLibraryConfiguration) {
  pki::Crypto();  // starts OpenSSL with the library's configuration file
  // A null library context means OpenSSL's default context.
  EXPECT_EQ(OSSL_PROVIDER_available(nullptr, "default"), 1);
}

}  // namespace
