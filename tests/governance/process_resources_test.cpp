// The platform's process calls against real processes: a child started here is listed under this
// process with an identity that stops matching once the child is gone, and calls on a process
// named by an identity that does not match are refused.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "platform/process.h"
#include "platform/process_resources.h"

namespace vyo::platform {
namespace {

// Run as the child: this program started again with only this test, which waits to be killed.
TEST(ProcessResourcesChild, DISABLED_WaitsToBeKilled) { std::this_thread::sleep_for(std::chrono::seconds(60)); }

std::unique_ptr<ChildProcess> StartChild() {
  return ChildProcess::Start(ExecutablePath(), {u"--gtest_filter=ProcessResourcesChild.*", u"--gtest_also_run_disabled_tests"});
}

std::optional<ProcessResources> ListedChild(uint32_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    for (const ProcessResources& p : ProcessTree(CurrentProcessId())) {
      if (p.id.pid == pid) return p;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

TEST(ProcessResources, AChildIsListedUnderThisProcessAndItsIdentityEndsWithIt) {
  const std::vector<ProcessResources> tree = ProcessTree(CurrentProcessId());
  ASSERT_FALSE(tree.empty());
  EXPECT_EQ(tree[0].id.pid, CurrentProcessId());
  EXPECT_NE(tree[0].id.start_time, 0u);
  EXPECT_GT(tree[0].resident_bytes, 0u);
  EXPECT_EQ(CurrentProcessResources().id.start_time, tree[0].id.start_time);

  std::unique_ptr<ChildProcess> child = StartChild();
  ASSERT_NE(child, nullptr);
  const std::optional<ProcessResources> listed = ListedChild(child->Pid());
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->parent_pid, CurrentProcessId());
  EXPECT_TRUE(IsSameProcess(listed->id));
  // The same id with another start time is another process.
  EXPECT_FALSE(IsSameProcess({listed->id.pid, listed->id.start_time + 1}));
  EXPECT_FALSE(IsSameProcess({listed->id.pid, 0}));

  child->Kill();
  ASSERT_TRUE(child->Wait(10000).has_value());
  child.reset();
  EXPECT_FALSE(IsSameProcess(listed->id));
  EXPECT_TRUE(ProcessTree(listed->id.pid).empty());
}

TEST(ProcessResources, CallsOnAProcessThatIsNoLongerTheOneListedAreRefused) {
  std::unique_ptr<ChildProcess> child = StartChild();
  ASSERT_NE(child, nullptr);
  const std::optional<ProcessResources> listed = ListedChild(child->Pid());
  ASSERT_TRUE(listed.has_value());
  const ProcessIdentity reused{listed->id.pid, listed->id.start_time + 1};
#if defined(_WIN32)
  EXPECT_EQ(TrimWorkingSet(listed->id), ResourceCallResult::kDone);
  EXPECT_EQ(TrimWorkingSet(reused), ResourceCallResult::kFailed);
  // Where gdi32 has the GPU scheduling call, a reused id is refused before it is made.
  const GpuPriorityCall gpu = RaiseGpuPriority(&reused);
  EXPECT_NE(gpu.result, ResourceCallResult::kDone);
  EXPECT_EQ(gpu.status, 0);
#else
  // Linux can neither trim another process's working set nor set a GPU scheduling class.
  EXPECT_EQ(TrimWorkingSet(listed->id), ResourceCallResult::kUnsupported);
  EXPECT_EQ(TrimWorkingSet(reused), ResourceCallResult::kUnsupported);
  EXPECT_EQ(RaiseGpuPriority(nullptr).result, ResourceCallResult::kUnsupported);
#endif
  child->Kill();
  child->Wait(10000);
}

}  // namespace
}  // namespace vyo::platform
