#include "pki/base/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"

namespace {

using pki::Logger;
using pki::test::LogCapture;

TEST(LoggerTest, NothingIsFormattedWithoutCallback) {
  Logger logger;
  // Formatting would read through this pointer and crash; without a
  // callback the arguments are never touched.
  const char* poisoned = reinterpret_cast<const char*>(uintptr_t{1});
  logger.Log("%s", poisoned);
  SUCCEED();
}

TEST(LoggerTest, DeliversPrefixedLineWithContext) {
  Logger logger;
  LogCapture capture;
  logger.SetCallback(&LogCapture::Callback, capture.Context());
  logger.Log("%s", "abc");
  logger.Log("count %d of %u at %04x", -3, 7u, 0x2a);
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"PKI: abc", "PKI: count -3 of 7 at 002a"}));
}

TEST(LoggerTest, LongMessageIsCutAt2047Characters) {
  Logger logger;
  LogCapture capture;
  logger.SetCallback(&LogCapture::Callback, capture.Context());
  const std::string message(3000, 'x');
  logger.Log("%s", message.c_str());
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), 2052u);
  EXPECT_EQ(lines[0], "PKI: " + message.substr(0, 2047));
}

TEST(LoggerTest, MultiLineTextStaysOneCall) {
  Logger logger;
  LogCapture capture;
  logger.SetCallback(&LogCapture::Callback, capture.Context());
  logger.Log("first\nsecond");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"PKI: first\\x0asecond"}));
}

// Texts from outside (URLs, names in certificates) are logged through %s;
// whatever bytes they hold, each call stays one line that forges nothing.
struct EscapeCase {
  const char* name;
  std::string argument;
  std::string line;
};

class LoggerEscapeTable : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(LoggerEscapeTable, ControlCharactersAreEscaped) {
  const EscapeCase& c = GetParam();
  Logger logger;
  LogCapture capture;
  logger.SetCallback(&LogCapture::Callback, capture.Context());
  logger.Log("LookupCert: Found CA Issuer: %s", c.argument.c_str());
  ASSERT_EQ(capture.Lines().size(), 1u);
  EXPECT_EQ(capture.Lines()[0], c.line);
}

const std::string kIssuerLine = "PKI: LookupCert: Found CA Issuer: ";

INSTANTIATE_TEST_SUITE_P(
    Texts, LoggerEscapeTable,
    ::testing::Values(
        EscapeCase{"ForgedLine", "http://ca/x.cer\r\nPKI: Verify: certificate is valid",
                   kIssuerLine + "http://ca/x.cer\\x0d\\x0aPKI: Verify: certificate is valid"},
        EscapeCase{"TerminalEscape", "http://ca/\x1b[2Jx\x7f", kIssuerLine + "http://ca/\\x1b[2Jx\\x7f"},
        EscapeCase{"TabAndLowBytes", "a\tb\x01\x1f", kIssuerLine + "a\\x09b\\x01\\x1f"},
        // Printable ASCII and UTF-8 text pass unchanged; so does a backslash.
        EscapeCase{"Printable", "CN=J\xc3\xa9r\xc3\xb4me \\x0d ~", kIssuerLine + "CN=J\xc3\xa9r\xc3\xb4me \\x0d ~"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

TEST(LoggerTest, EscapeIsNeverCutInHalf) {
  Logger logger;
  LogCapture capture;
  logger.SetCallback(&LogCapture::Callback, capture.Context());
  // Room for exactly one escape at the end of the line, then for none.
  logger.Log("%s\n", std::string(2043, 'x').c_str());
  logger.Log("%s\n", std::string(2045, 'x').c_str());
  const auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "PKI: " + std::string(2043, 'x') + "\\x0a");
  EXPECT_EQ(lines[0].size(), 2052u);
  EXPECT_EQ(lines[1], "PKI: " + std::string(2045, 'x'));
}

TEST(LoggerTest, NullCallbackStopsDelivery) {
  Logger logger;
  LogCapture capture;
  logger.SetCallback(&LogCapture::Callback, capture.Context());
  logger.Log("one");
  logger.SetCallback(nullptr, 0);
  logger.Log("two");
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"PKI: one"}));
}

// Each capture only ever sees its own context: a line never travels to one
// callback with the other's context, while threads log and the callback
// changes underneath them.
struct Tagged {
  std::atomic<int> lines{0};
  std::atomic<int> foreign{0};
};
void TaggedCallback(const char* line, uint64_t context) {
  auto* tag = reinterpret_cast<Tagged*>(static_cast<uintptr_t>(context));
  if (std::string(line).rfind("PKI: worker ", 0) != 0) tag->foreign++;
  tag->lines++;
}

TEST(LoggerTest, ConcurrentLoggingWhileCallbackChanges) {
  Logger logger;
  Tagged a, b;
  logger.SetCallback(&TaggedCallback, reinterpret_cast<uintptr_t>(&a));
  std::atomic<bool> stop{false};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) logger.Log("worker %d line %d", t, i);
    });
  }
  std::thread switcher([&] {
    for (int i = 0; !stop; ++i) {
      logger.SetCallback(&TaggedCallback, reinterpret_cast<uintptr_t>(i % 2 ? &a : &b));
    }
  });
  for (auto& w : workers) w.join();
  stop = true;
  switcher.join();
  EXPECT_EQ(a.lines + b.lines, 8000);
  EXPECT_EQ(a.foreign + b.foreign, 0);
}

}  // namespace
