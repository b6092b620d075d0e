#include "pki/api/logger.h"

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
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"PKI: first\nsecond"}));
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
