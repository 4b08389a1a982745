// Resource governance inside the application: the browser, the system's calls and the clock are
// scripted; the view service, capture, focus and the web view manager are the real ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>

#include "fakes/app_harness.h"
#include "fakes/fake_gpu.h"
#include "fakes/fake_user_data_fs.h"
#include "fakes/fake_web_runtime.h"
#include "protocol/commands.h"
#include "protocol/protocol.h"

namespace vyo::governance {
namespace {

using platform::ResourceCallResult;

// The system's calls as a test scripts them: every call is recorded.
struct ScriptedSystem final : ISystemResources {
  uint32_t own_pid = 4242;
  int own_trims = 0;
  std::vector<uint32_t> trimmed_pids;
  ResourceCallResult trim_result = ResourceCallResult::kDone;
  // Answers of the GPU priority calls, in order (the last one repeats).
  std::deque<platform::GpuPriorityCall> gpu_answers{{ResourceCallResult::kDone, 0}};
  std::vector<uint32_t> gpu_calls;  // 0: the host itself

  void TrimOwnMemory() override { ++own_trims; }
  platform::ProcessResources Own() override { return {{own_pid, 1}, 0, 64u << 20, {}}; }
  ResourceCallResult TrimWorkingSet(const platform::ProcessIdentity& p) override {
    trimmed_pids.push_back(p.pid);
    return trim_result;
  }
  platform::GpuPriorityCall RaiseGpuPriority(const platform::ProcessIdentity* p) override {
    gpu_calls.push_back(p != nullptr ? p->pid : 0);
    const platform::GpuPriorityCall answer = gpu_answers.front();
    if (gpu_answers.size() > 1) gpu_answers.pop_front();
    return answer;
  }
};

constexpr uint32_t kPrimary = 1, kExtra = 2, kOther = 3;

struct Governance : testing::StartedAppHarness {
  ScriptedSystem* system = nullptr;
  testing::FakeGpuDevice* gpu = nullptr;
  testing::FakeWebRuntime* runtime = nullptr;
  std::shared_ptr<testing::FakeWebEnvironment> env;
  std::map<uint32_t, testing::FakeWebView*> pages;

  void SetUp() override {
    Start({}, [this](host::HostBackends& b) {
      b.system_resources = [this] {
        auto owned = std::make_unique<ScriptedSystem>();
        system = owned.get();
        return owned;
      };
      b.gpu_device = [this] {
        auto owned = std::make_unique<testing::FakeGpuDevice>();
        gpu = owned.get();
        return owned;
      };
      b.web_runtime = [this](web::Poster) {
        auto owned = std::make_unique<testing::FakeWebRuntime>();
        runtime = owned.get();
        return owned;
      };
      b.user_data_fs = [] { return std::make_unique<testing::FakeUserDataFs>(); };
    });
    ASSERT_NE(runtime, nullptr);
    env = runtime->CompleteEnvironment();
    env->processes = {{100, 7, web::WebProcessKind::kBrowser, 100u << 20},
                      {101, 8, web::WebProcessKind::kRenderer, 50u << 20},
                      {102, 9, web::WebProcessKind::kGpu, 30u << 20},
                      {103, 10, web::WebProcessKind::kUtility, 10u << 20},
                      {104, 11, web::WebProcessKind::kSandboxHelper, 1u << 20}};
  }

  // A web view with its page; the first one made is the primary view.
  testing::FakeWebView* Make(uint32_t id, const std::u16string& url = u"https://a.example/") {
    service().EnsureView(id, 300, 200, true, url);
    pages[id] = env->CompleteView();
    return pages[id];
  }
  void Command(const protocol::Command& c) {
    app->dispatcher().Dispatch(protocol::CommandTypeOf(c), protocol::EncodeCommand(c));
  }
  governance::ResourceGovernor& governor() { return app->governance(); }
  size_t LogsStartingWith(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : Logs()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<protocol::ViewCreatedMsg> Created() {
    std::vector<protocol::ViewCreatedMsg> out;
    for (const auto& [type, payload] : Sent(protocol::kViewCreated)) out.push_back(*protocol::DecodeViewCreated(payload));
    return out;
  }
  std::vector<protocol::ViewDestroyedMsg> Destroyed() {
    std::vector<protocol::ViewDestroyedMsg> out;
    for (const auto& [type, payload] : Sent(protocol::kViewDestroyed)) out.push_back(*protocol::DecodeViewDestroyed(payload));
    return out;
  }
};

TEST_F(Governance, OnlyExtraWebViewsBelowTwoFramesASecondBecomeCandidates) {
  Make(kPrimary);
  Make(kExtra);
  Make(kOther);
  // The primary view never sleeps; a rate raised again before the pass leaves the view awake.
  Command(protocol::ViewSetFrameRateCmd{kPrimary, 1});
  Command(protocol::ViewSetFrameRateCmd{kExtra, 1});
  Command(protocol::ViewSetFrameRateCmd{kExtra, 30});
  Command(protocol::ViewSetFrameRateCmd{kOther, 0});  // clamped to 1
  Command(protocol::ViewSetFrameRateCmd{kOther, 1});  // once in the list
  EXPECT_EQ(governor().hibernation_candidates(), std::vector<uint32_t>{kOther});
  // A destroyed view leaves the list.
  Command(protocol::ViewDestroyCmd{kOther});
  EXPECT_TRUE(governor().hibernation_candidates().empty());
  governor().HibernatePendingViews();
  EXPECT_TRUE(Destroyed().empty());
  EXPECT_FALSE(View(kPrimary).hibernated);
  EXPECT_FALSE(View(kExtra).hibernated);
}

TEST_F(Governance, ASleepingViewLetsGoOfEverythingButItsRecordAndComesBackFromIt) {
  Make(kPrimary);
  service().CreateView(kExtra, 9, u"https://b.example/page", 40, 50, 320, 240, true);
  const int page = env->CompleteView()->index;
  service().SetViewZOrder(kExtra, 7);
  service().SetRelayFlagB(kExtra, true);
  service().SetViewBackgroundColor(kExtra, 0x80102030);
  service().SetViewHitTest(kExtra, 1, 64);
  ASSERT_TRUE(Capture(kExtra).texture);
  // The view has the keyboard and an editable element has the page's focus.
  Command(protocol::ViewSetFocusCmd{kExtra});
  app->pages().input_focus().ForceInputFocus(kExtra);
  ASSERT_EQ(app->focus().logical_focus_view(), kExtra);

  service().SetViewFrameRate(kExtra, 1);
  governor().HibernatePendingViews();

  const views::ViewState slept = View(kExtra);
  EXPECT_TRUE(slept.hibernated);
  EXPECT_FALSE(slept.has_surface);
  EXPECT_NE(std::find(env->closed->begin(), env->closed->end(), page), env->closed->end());
  EXPECT_EQ(Web(kExtra).webview, nullptr);
  EXPECT_EQ(Capture(kExtra).texture, nullptr);
  ASSERT_EQ(Destroyed().size(), 1u);
  EXPECT_EQ(Destroyed()[0].view_id, kExtra);
  EXPECT_EQ(Destroyed()[0].owner_module, 9u);
  EXPECT_TRUE(Logged("extra web view hibernated, view_id=2"));
  // Focus does not stay on a view that takes no keys.
  EXPECT_EQ(app->focus().logical_focus_view(), 0u);
  EXPECT_FALSE(app->pages().input_focus().HasInputFocus(kExtra));
  const auto focus_reports = Sent(protocol::kInputFocusChanged);
  ASSERT_FALSE(focus_reports.empty());
  const protocol::InputFocusChangedMsg last = *protocol::DecodeInputFocusChanged(focus_reports.back().second);
  EXPECT_EQ(last.view_id, kExtra);
  EXPECT_EQ(last.state, 0u);
  // Nothing comes back by itself: no controller is asked for, no frames are served.
  app->web().PumpViewCreationRetries();
  app->capture().ServiceCaptures();
  EXPECT_TRUE(env->requests.empty());
  EXPECT_EQ(Capture(kExtra).texture, nullptr);

  // While asleep the overlay's rectangle is kept for the wake, and a blank page does not wake it.
  Command(protocol::ViewSetRectCmd{kExtra, 40, 50, 400, 300});
  Command(protocol::ViewNavigateCmd{kExtra, u"ABOUT:BLANK"});
  Command(protocol::ViewNavigateCmd{kExtra, u""});
  EXPECT_TRUE(View(kExtra).hibernated);
  EXPECT_EQ(View(kExtra).width, 400);
  service().NavigateView(kExtra, u"https://b.example/page");

  Command(protocol::ViewSetFrameRateCmd{kExtra, 30});
  ASSERT_FALSE(View(kExtra).hibernated);
  const protocol::ViewCreatedMsg woke = Created().back();
  EXPECT_EQ(woke.view_id, kExtra);
  EXPECT_EQ(woke.owner_module, 9u);
  EXPECT_EQ(woke.kind, 0u);
  EXPECT_EQ(woke.width, 400);
  EXPECT_EQ(woke.height, 300);
  EXPECT_EQ(woke.z_order, 7);
  EXPECT_TRUE(woke.relay_a);
  EXPECT_TRUE(woke.relay_b);
  EXPECT_TRUE(Logged("extra web view woken, view_id=2"));
  // Made again as the overlay made it: a new controller with the kept colour, the kept page, a
  // texture and a hit mask again.
  testing::FakeWebView* again = env->CompleteView();
  EXPECT_TRUE(again->Called("SetDefaultBackgroundColor"));
  EXPECT_TRUE(again->Called("Navigate"));
  EXPECT_EQ(View(kExtra).url, u"https://b.example/page");
  ASSERT_TRUE(Capture(kExtra).texture);
  EXPECT_EQ(Capture(kExtra).texture->Width(), 400u);
  EXPECT_TRUE(Capture(kExtra).hit_test);
  EXPECT_EQ(Capture(kExtra).hit_alpha_threshold, 64);
}

TEST_F(Governance, ANavigationToARealAddressWakesASleepingView) {
  Make(kPrimary);
  Make(kExtra);
  Command(protocol::ViewSetFrameRateCmd{kExtra, 1});
  governor().HibernatePendingViews();
  ASSERT_TRUE(View(kExtra).hibernated);
  Command(protocol::ViewNavigateCmd{kExtra, u"https://c.example/"});
  EXPECT_FALSE(View(kExtra).hibernated);
  EXPECT_EQ(View(kExtra).url, u"https://c.example/");
  env->CompleteView();
  // Still at one frame a second, it is a candidate again only when its rate is set again.
  EXPECT_TRUE(governor().hibernation_candidates().empty());
}

TEST_F(Governance, ATrimTellsEveryViewAndCountsTheBrowserThenRecountsTwoSecondsAfterTheLastTrim) {
  Make(kPrimary);
  Make(kExtra);
  governor().TrimMemory();
  EXPECT_EQ(gpu->trims, 1);
  EXPECT_TRUE(pages[kPrimary]->Called("SetMemoryUsageTargetLow"));
  EXPECT_TRUE(Logged("popup remaining views kicked, count=2, memory_target=low"));
  // The host's own process is never trimmed as a browser's.
  EXPECT_EQ(system->trimmed_pids, (std::vector<uint32_t>{100, 101, 102, 103, 104}));
  EXPECT_TRUE(Logged("popup child working sets trimmed, count=5, failed=0"));
  EXPECT_EQ(system->own_trims, 1);
  EXPECT_TRUE(Logged("popup memory trimmed, browser=1, renderer=1, gpu=1, utility=1, other=1"));
  EXPECT_TRUE(Logged("popup memory trimmed memory, browser_kb=195584, host_kb=65536"));

  clock.AdvanceMs(1000);
  governor().TrimMemory();  // moves the recount
  clock.AdvanceMs(1999);
  governor().RunRecountIfDue();
  EXPECT_EQ(LogsStartingWith("popup process recount,"), 0u);
  clock.AdvanceMs(1);
  governor().RunRecountIfDue();
  governor().RunRecountIfDue();
  EXPECT_EQ(LogsStartingWith("popup process recount,"), 1u);
  EXPECT_TRUE(Logged("popup remaining views kicked, count=2, memory_target=normal"));
  EXPECT_EQ(governor().recount_due(), 0u);
}

TEST_F(Governance, WorkingSetsTheSystemCannotTrimAreSaidOnceAndFailuresCounted) {
  Make(kPrimary);
  system->trim_result = ResourceCallResult::kUnsupported;
  governor().TrimMemory();
  governor().TrimMemory();
  EXPECT_EQ(LogsStartingWith("popup child working sets not trimmed"), 1u);
  EXPECT_EQ(LogsStartingWith("popup child working sets trimmed"), 0u);
  system->trim_result = ResourceCallResult::kFailed;
  governor().TrimMemory();
  EXPECT_TRUE(Logged("popup child working sets trimmed, count=0, failed=5"));
  // A runtime that cannot list its processes: no working-set line, every count 0.
  env->process_infos_status = web::kFail;
  governor().TrimMemory();
  EXPECT_TRUE(Logged("popup memory trimmed, browser=0, renderer=0, gpu=0, utility=0, other=0"));
}

TEST_F(Governance, SleepingViewsAreFollowedByATrim) {
  Make(kPrimary);
  Make(kExtra);
  Make(kOther);
  Command(protocol::ViewSetFrameRateCmd{kExtra, 1});
  Command(protocol::ViewSetFrameRateCmd{kOther, 1});
  governor().HibernatePendingViews();
  EXPECT_EQ(Destroyed().size(), 2u);
  EXPECT_EQ(LogsStartingWith("popup memory trimmed,"), 1u);
  EXPECT_NE(governor().recount_due(), 0u);
}

TEST_F(Governance, GpuPrioritySettlesOnceWhereTheSystemHasNoCall) {
  system->gpu_answers = {{ResourceCallResult::kUnsupported, 0}};
  for (int i = 0; i < 5; ++i) {
    governor().ApplyGpuPriority(clock.TickMs());
    clock.AdvanceMs(2000);
  }
  EXPECT_EQ(system->gpu_calls.size(), 1u);
  EXPECT_EQ(LogsStartingWith("gpu priority"), 1u);
  EXPECT_TRUE(governor().gpu_priority_settled());
}

TEST_F(Governance, GpuPriorityRaisesHostThenTheBrowsersGpuProcessAndRetriesFailuresWithinABudget) {
  // The host fails twice, then succeeds; the browser's GPU process is raised on the way.
  system->gpu_answers = {{ResourceCallResult::kFailed, -5}, {ResourceCallResult::kFailed, -5}, {ResourceCallResult::kDone, 0}};
  governor().ApplyGpuPriority(clock.TickMs());
  EXPECT_EQ(system->gpu_calls, (std::vector<uint32_t>{0, 102}));
  EXPECT_TRUE(Logged("gpu priority host, ok=0, status=0xfffffffb"));
  EXPECT_TRUE(Logged("gpu priority webview, pid=102, ok=0, status=0xfffffffb"));
  // The browser's side is settled after one attempt: only the host is retried, every two seconds.
  clock.AdvanceMs(1999);
  governor().ApplyGpuPriority(clock.TickMs());
  EXPECT_EQ(system->gpu_calls.size(), 2u);
}

TEST_F(Governance, AFailingGpuPriorityCallIsGivenUpAfterItsBudget) {
  env->processes.clear();  // no GPU process: the browser side keeps looking
  system->gpu_answers = {{ResourceCallResult::kFailed, -1}};
  for (int i = 0; i < 10; ++i) {
    governor().ApplyGpuPriority(clock.TickMs());
    clock.AdvanceMs(2000);
  }
  EXPECT_EQ(system->gpu_calls.size(), ResourceGovernor::kGpuPriorityAttempts);
  EXPECT_EQ(LogsStartingWith("gpu priority host, ok=0"), ResourceGovernor::kGpuPriorityAttempts);
  EXPECT_TRUE(Logged("gpu priority host given up after 5 attempts"));
}

TEST_F(Governance, NoGpuPriorityMeansNoCallAndNoLine) {
  governor().set_no_gpu_priority(true);
  governor().ApplyGpuPriority(clock.TickMs());
  EXPECT_TRUE(system->gpu_calls.empty());
  EXPECT_EQ(LogsStartingWith("gpu priority"), 0u);
}

}  // namespace
}  // namespace vyo::governance
