// The exported functions as a host sees them through libpki.so.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "pki/ipki.h"
#include "pki/pki.h"
#include "tests/support/log_capture.h"

namespace {

using pki::test::LogCapture;

PkiAsnBufferList* Node(const std::string& bytes, PkiAsnBufferList* next) {
  // Built with the allocator the library releases with.
  auto* node = static_cast<PkiAsnBufferList*>(std::malloc(sizeof(PkiAsnBufferList)));
  node->data = static_cast<unsigned char*>(std::malloc(bytes.size()));
  std::memcpy(node->data, bytes.data(), bytes.size());
  node->length = static_cast<uint32_t>(bytes.size());
  node->next = next;
  return node;
}

// Under AddressSanitizer a node or buffer left behind is reported as a leak.
TEST(ExportsTest, AsnBufferListClearReleasesEveryNodeAndBuffer) {
  PkiAsnBufferList* list = Node("one", Node("two", Node("three", nullptr)));
  PKI_AsnBufferList_Clear(list);
  PKI_AsnBufferList_Clear(nullptr);
}

TEST(ExportsTest, PrivateInstancesComeAndGo) {
  int marker = 0;
  IPKI* instance = PKI_newPKI(&marker);
  ASSERT_NE(instance, nullptr);
  EXPECT_EQ(instance->GetModule(), &marker);
  EXPECT_EQ(instance->UseCAStore(3), 1u);
  PKI_deletePKI(instance);
  PKI_deletePKI(nullptr);
}

TEST(ExportsTest, StoreSwitchesAnswerOne) {
  EXPECT_EQ(PKI_UsePersonalStore(5), 1u);
  EXPECT_EQ(PKI_UseCAStore(5), 1u);
  EXPECT_EQ(PKI_UseTrustStore(0), 1u);
}

TEST(ExportsTest, LogCallbackReceivesLinesUntilRemoved) {
  LogCapture capture;
  PKI_SetLogCallback(&LogCapture::Callback, capture.Context());
  PKI_SetFIPSMode(1);
  PKI_SetFIPSMode(0);
  PKI_SetFIPSMode(1);  // once switched off, FIPS mode cannot come back: logged
  PKI_SetLogCallback(nullptr, 0);
  PKI_SetFIPSMode(1);
  PKI_SetFIPSMode(0);
  const auto lines = capture.Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "PKI: Crypto module FIPS state could not be set.");
  for (const auto& line : lines) EXPECT_EQ(line.rfind("PKI: ", 0), 0u) << line;
  // Said only where it is true.
  const size_t arm64 = static_cast<size_t>(std::count(lines.begin(), lines.end(), "PKI: FIPS mode is not supported on ARM64."));
#if defined(__aarch64__)
  EXPECT_EQ(arm64, 2u);
#else
  EXPECT_EQ(arm64, 0u);
#endif
}

}  // namespace
