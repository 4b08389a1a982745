// Extra web views put to sleep and woken in the real host with a real browser: a view at one frame
// a second goes (the overlay hears ViewDestroyed, its renderer ends, the memory is trimmed and the
// browser's processes recounted), comes back at 30 frames a second with its rectangle and page
// (its page script speaks again, its texture is published again), and a navigation wakes a
// sleeping view too. A view with the page's focus that goes to sleep loses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "browser_host/browser_processes.h"
#include "browser_host/module_session.h"
#include "overlay_sim.h"
#include "platform/process.h"
#include "platform/process_resources.h"

namespace vyo {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWait = 30000;
constexpr uint32_t kPrimary = 1, kSleeper = 2, kOther = 3;

// A page that says so when it has loaded, and focuses its field when asked.
const char kPage[] = R"HTML(<!doctype html>
<html><body style="margin:0;background:#1565c0"><input id="f" style="width:120px">
<script>
const wv = window.chrome.webview;
wv.addEventListener('message', (e) => { if (e.data === 'focus') document.getElementById('f').focus(); });
wv.postMessage('loaded');
</script></body></html>
)HTML";

struct HibernationTest : ::testing::Test {
  fs::path work;
  std::unique_ptr<sim::OverlaySim> s;
  std::optional<int> browser;

  void SetUp() override {
#if defined(_WIN32)
    GTEST_SKIP() << "no browser under this platform's test runner";
#else
    work = fs::temp_directory_path() / ("vyo_hibernation_" + std::to_string(platform::CurrentProcessId()));
    fs::remove_all(work);
    fs::create_directories(work / "site");
    std::ofstream(work / "site" / "index.html") << kPage;
#endif
  }
  void TearDown() override {
    if (s) {
      s->CloseConnection();
      s->WaitExit(kWait);
    }
    if (!work.empty()) fs::remove_all(work);
  }

  std::u16string Url() const { return u"vyodir:" + (work / "site").u16string(); }

  bool Pump(const std::function<bool()>& done, uint32_t timeout_ms = kWait) {
    return testing::PumpUntil(*s, done, timeout_ms);
  }
  template <typename Decode>
  auto Messages(uint32_t type, Decode decode) {
    std::vector<typename decltype(decode(std::vector<uint8_t>{}))::value_type> out;
    for (const auto& m : s->received()) {
      if (m.type != type) continue;
      if (auto d = decode(m.payload)) out.push_back(*d);
    }
    return out;
  }
  int Loads(uint32_t view) {
    int n = 0;
    for (const auto& m : Messages(protocol::kPageMessage, protocol::DecodePageMessage)) n += m.view_id == view && m.json == "\"loaded\"";
    return n;
  }
  bool Logged(const std::string& prefix) {
    for (const auto& m : s->received()) {
      if (m.type == protocol::kHostLog && m.text().rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // The browser's live processes: each one's memory (proportional share, KiB) by pid.
  std::map<uint32_t, uint64_t> BrowserProcesses() {
    std::map<uint32_t, uint64_t> out;
    for (const auto& p : platform::ProcessTree(static_cast<uint32_t>(*browser))) out[p.id.pid] = p.resident_bytes / 1024;
    return out;
  }
  static uint64_t Total(const std::map<uint32_t, uint64_t>& processes) {
    uint64_t kb = 0;
    for (const auto& [pid, size] : processes) kb += size;
    return kb;
  }
};

TEST_F(HibernationTest, AViewAtOneFrameASecondSleepsAndComesBackWithItsPage) {
  s = sim::OverlaySim::Create("hibernation");
  ASSERT_TRUE(s && s->StartHost() && s->Connect(kWait));
  const auto env_msg = s->WaitFor(protocol::kEnvironmentResult, kWait);
  ASSERT_TRUE(env_msg.has_value());
  if (protocol::DecodeEnvironmentResult(env_msg->payload)->result != 0) GTEST_SKIP() << "no browser on this machine";
  ASSERT_TRUE(Pump([&] { return (browser = testing::BrowserOf(s->host_pid())).has_value(); }, 10000));

  for (uint32_t id : {kPrimary, kSleeper, kOther}) {
    ASSERT_TRUE(s->Send(protocol::ViewCreateCmd{id, static_cast<int32_t>(id) * 20, 30, 320, 200, true, Url()}));
  }
  ASSERT_TRUE(Pump([&] { return Loads(kPrimary) == 1 && Loads(kSleeper) == 1 && Loads(kOther) == 1; }));
  ASSERT_TRUE(Pump([&] { return s->surface().View(kSleeper) != nullptr; }));
  // The sleeper has the keyboard and its field the page's focus.
  s->Send(protocol::ViewSetFocusCmd{kSleeper});
  s->Send(protocol::ViewPostMessageCmd{kSleeper, "\"focus\""});
  auto focus_of = [&](uint32_t view) {
    std::optional<uint32_t> state;
    for (const auto& f : Messages(protocol::kInputFocusChanged, protocol::DecodeInputFocusChanged)) {
      if (f.view_id == view) state = f.state;
    }
    return state;
  };
  EXPECT_TRUE(Pump([&] { return focus_of(kSleeper) == 1u; }));
  std::this_thread::sleep_for(std::chrono::seconds(1));  // the browser settles its processes
  const auto before = BrowserProcesses();

  // One frame a second: the view goes to sleep at the next pass.
  ASSERT_TRUE(s->Send(protocol::ViewSetFrameRateCmd{kSleeper, 1}));
  ASSERT_TRUE(Pump([&] {
    for (const auto& d : Messages(protocol::kViewDestroyed, protocol::DecodeViewDestroyed)) {
      if (d.view_id == kSleeper) return true;
    }
    return false;
  }));
  EXPECT_TRUE(Pump([&] { return Logged("extra web view hibernated, view_id=2"); }));
  EXPECT_TRUE(Pump([&] { return focus_of(kSleeper) == 0u; }));
  EXPECT_TRUE(Pump([&] { return Logged("popup memory trimmed, browser=1, renderer="); }));
  // Its renderer ends; two seconds after the trim the processes are counted again.
  EXPECT_TRUE(Pump([&] { return BrowserProcesses().size() < before.size(); }, 10000));
  EXPECT_TRUE(Pump([&] { return Logged("popup process recount, browser=1, renderer="); }, 5000));
  const auto during = BrowserProcesses();
  // What the processes that ended held (the sleeping view's renderer).
  uint64_t released_kb = 0;
  for (const auto& [pid, kb] : before) released_kb += during.count(pid) == 0 ? kb : 0;

  // Thirty frames a second: the overlay hears of the view as it was, and its page loads again.
  const size_t textures_before = Messages(protocol::kSharedTextureReady, protocol::DecodeSharedTextureReady).size();
  ASSERT_TRUE(s->Send(protocol::ViewSetFrameRateCmd{kSleeper, 30}));
  std::optional<protocol::ViewCreatedMsg> woke;
  ASSERT_TRUE(Pump([&] {
    for (const auto& c : Messages(protocol::kViewCreated, protocol::DecodeViewCreated)) {
      if (c.view_id == kSleeper) woke = c;
    }
    return woke.has_value();
  }));
  EXPECT_EQ(woke->x, 40);
  EXPECT_EQ(woke->y, 30);
  EXPECT_EQ(woke->width, 320);
  EXPECT_EQ(woke->height, 200);
  EXPECT_TRUE(woke->visible);
  EXPECT_TRUE(Pump([&] { return Loads(kSleeper) == 2; }));
  EXPECT_TRUE(Pump([&] {
    const auto ready = Messages(protocol::kSharedTextureReady, protocol::DecodeSharedTextureReady);
    return std::any_of(ready.begin() + static_cast<std::ptrdiff_t>(textures_before), ready.end(),
                       [](const auto& r) { return r.view_id == kSleeper; });
  }));
  EXPECT_TRUE(Pump([&] {
    const sim::ViewCopy* v = s->surface().View(kSleeper);
    return v != nullptr && v->pixels.size() >= 4 && v->pixels[(100u * v->width + 300u) * 4 + 2] == 0x15;
  }));
  EXPECT_TRUE(Logged("extra web view woken, view_id=2"));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const auto after = BrowserProcesses();

  // A navigation wakes a sleeping view as well.
  ASSERT_TRUE(s->Send(protocol::ViewSetFrameRateCmd{kOther, 1}));
  ASSERT_TRUE(Pump([&] { return Logged("extra web view hibernated, view_id=3"); }));
  ASSERT_TRUE(s->Send(protocol::ViewNavigateCmd{kOther, Url()}));
  EXPECT_TRUE(Pump([&] { return Loads(kOther) == 2; }));
  EXPECT_TRUE(Logged("extra web view woken, view_id=3"));

  std::printf("hibernation: browser processes %zu -> %zu asleep -> %zu awake; the ended processes held %llu KiB; "
              "all of the browser's processes %llu KiB -> %llu KiB -> %llu KiB\n",
              before.size(), during.size(), after.size(), static_cast<unsigned long long>(released_kb),
              static_cast<unsigned long long>(Total(before)), static_cast<unsigned long long>(Total(during)),
              static_cast<unsigned long long>(Total(after)));
  for (const auto& m : s->received()) {
    if (m.type == protocol::kHostLog && (m.text().rfind("popup ", 0) == 0 || m.text().rfind("gpu priority", 0) == 0)) {
      std::printf("  host: %s\n", m.text().c_str());
    }
  }
}

}  // namespace
}  // namespace vyo
