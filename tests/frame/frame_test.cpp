// The library frame: instances, the slot-event relay, the process-wide
// instance and its unload.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "pki/api/cpki.h"
#include "pki/pki.h"
#include "tests/support/log_capture.h"

namespace {

using pki::CPKI;
using pki::test::LogCapture;

// One record per call of RecordSlotEvent, keeping its three arguments so a test can compare them
// after the relay has returned.
struct SlotCall {
  uint32_t slot;
  uint32_t event;
  uint64_t context;
};
// Shared by every test in this file, so each test that reads it clears it first.
std::vector<SlotCall> g_slotCalls;
void RecordSlotEvent(uint32_t slot, uint32_t event, uint64_t context) {
  g_slotCalls.push_back({slot, event, context});
}

// Two live instances, only one with a slot callback. The relay must call that callback exactly
// once, with the relay's slot and event and the context registered with it. It must also log
// through each instance's own log callback, whether or not a slot callback was set there.
TEST(SlotEventRelayTest, CallsEachCallbackOnceAndNarratesThroughEachInstance) {
  g_slotCalls.clear();
  auto withCallback = std::make_unique<CPKI>(nullptr);
  auto without = std::make_unique<CPKI>(nullptr);
  LogCapture logWith, logWithout;
  withCallback->SetLogCallback(&LogCapture::Callback, logWith.Context());
  without->SetLogCallback(&LogCapture::Callback, logWithout.Context());
  withCallback->SetSlotEventCallback(&RecordSlotEvent, 0xC0FFEE);

  // The relay is given no instance; it reaches the instances by itself.
  pki::OnSlotEventRelay(7, 2);

  ASSERT_EQ(g_slotCalls.size(), 1u);
  EXPECT_EQ(g_slotCalls[0].slot, 7u);
  EXPECT_EQ(g_slotCalls[0].event, 2u);
  EXPECT_EQ(g_slotCalls[0].context, 0xC0FFEEu);
  EXPECT_EQ(logWith.Lines(), (std::vector<std::string>{"PKI: Calling PKI API OnSlotEvent callback (7, 2)...",
                                                       "PKI: PKI API OnSlotEvent callback complete (7, 2)."}));
  // The instance without a slot callback still reports the event, as a single line saying nothing
  // was called.
  EXPECT_EQ(logWithout.Lines(),
            (std::vector<std::string>{"PKI: PKI API OnSlotEvent callback NOT called. No callback defined."}));
}

TEST(SlotEventRelayTest, DestroyedInstanceNoLongerReceivesEvents) {
  g_slotCalls.clear();
  auto instance = std::make_unique<CPKI>(nullptr);
  instance->SetSlotEventCallback(&RecordSlotEvent, 1);
  // Destroyed before the relay runs, so the relay must not reach it, and the record stays empty.
  instance.reset();
  pki::OnSlotEventRelay(1, 1);
  EXPECT_TRUE(g_slotCalls.empty());
}

// UseTrustStore on a private instance writes the process-wide instance's flags and leaves its own
// at 0. The value replaces rather than combines: 4 and then 1 leaves 1, not 5.
TEST(CpkiTest, TrustStoreFlagsOfTheProcessWideInstanceAreReplaced) {
  CPKI* process = pki::ProcessInstance();
  ASSERT_NE(process, nullptr);
  CPKI instance(nullptr);
  EXPECT_EQ(instance.UseTrustStore(4), 1u);
  EXPECT_EQ(process->TrustSourceFlags(), 4u);
  EXPECT_EQ(instance.TrustSourceFlags(), 0u);
  EXPECT_EQ(PKI_UseTrustStore(1), 1u);
  EXPECT_EQ(process->TrustSourceFlags(), 1u);
  // Any value, including 0 and the maximum, gets 1 from the personal and CA switches, and the
  // trust flags stay at 1.
  for (uint32_t value : {0u, 1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(instance.UsePersonalStore(value), 1u);
    EXPECT_EQ(instance.UseCAStore(value), 1u);
  }
  EXPECT_EQ(process->TrustSourceFlags(), 1u);
}

TEST(CpkiTest, FipsGroupPolicyNeedsAnOutput) {
  CPKI instance(nullptr);
  // A null output pointer gets 34; with an output, the preset 7 must be overwritten by 0 or 1.
  EXPECT_EQ(instance.GetFIPSGroupPolicy(nullptr), 34u);
  uint32_t policy = 7;
  EXPECT_EQ(instance.GetFIPSGroupPolicy(&policy), 1u);
  EXPECT_LE(policy, 1u);
}

TEST(CpkiTest, ModuleHandleIsKept) {
  int marker = 0;
  CPKI instance(&marker);
  EXPECT_EQ(instance.GetModule(), &marker);
}

// Runs `body` in a child process and returns its exit code, so that tests
// which end the process-wide instance leave this process's one alone.
template <class Body>
int InChild(Body body) {
  // The child leaves through _exit with the body's result, so it skips this process's exit
  // handlers and the test framework's teardown.
  const pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by a signal gives 100, which no body here returns.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Inside the child the instance is released, after which ProcessInstance is null and the store
// call answers 25. While loaded, that call must answer something else.
TEST(ProcessInstanceTest, ExistsWhileLoadedAndAnswers25AfterUnload) {
  ASSERT_NE(pki::ProcessInstance(), nullptr);
  EXPECT_NE(PKI_StoreMgr_SetStoreFiles(nullptr, nullptr), 25u);
  const int code = InChild([] {
    if (!pki::ReleaseProcessInstance(3000)) return 1;
    if (pki::ProcessInstance() != nullptr) return 2;
    return PKI_StoreMgr_SetStoreFiles(nullptr, nullptr) == 25u ? 0 : 3;
  });
  EXPECT_EQ(code, 0);
}

TEST(ProcessInstanceTest, UnloadLeavesInstanceAliveWhileAnotherHolderKeepsTheMutex) {
  const std::string lockPath = pki::ProcessMutexPath();
  ASSERT_FALSE(lockPath.empty());
  const int code = InChild([&] {
    // Another holder of "NVX_PKI_MUTEX": a separate open file description.
    const int fd = open(lockPath.c_str(), O_RDWR | O_CREAT, 0600);
    // 10 marks a failure to take the lock, apart from the library's own answers 1 to 5.
    if (fd < 0 || flock(fd, LOCK_EX) != 0) return 10;
    // With the lock held elsewhere, release with 300 must fail and leave the instance working.
    if (pki::ReleaseProcessInstance(300)) return 1;
    if (pki::ProcessInstance() == nullptr) return 2;
    if (PKI_StoreMgr_SetStoreFiles(nullptr, nullptr) == 25u) return 3;
    // Once the holder lets go, the unload goes through.
    flock(fd, LOCK_UN);
    close(fd);
    if (!pki::ReleaseProcessInstance(3000)) return 4;
    return pki::ProcessInstance() == nullptr ? 0 : 5;
  });
  EXPECT_EQ(code, 0);
}

}  // namespace
