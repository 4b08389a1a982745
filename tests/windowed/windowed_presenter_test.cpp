// Windowed presentation's window against a scripted window system and the manual clock: it covers
// the game window's client area, stays directly above the game window, hides while the game window
// is gone, minimised or waiting on a modal popup, and pauses rendering while the game window is
// dragged.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "fakes/fake_pipe.h"
#include "fakes/manual_clock.h"
#include "protocol/protocol.h"
#include "windowed/fake_window_system.h"
#include "windowed/windowed_presenter.h"

namespace vyo::windowed {
namespace {

using platform::ScreenRect;
using platform::WindowEvent;
using platform::WindowId;
using testing::ScriptedWindow;

constexpr WindowId kGame = 0x100, kForeign = 0x200, kOverlay = 0x900;
constexpr uint32_t kHostPid = 10, kGamePid = 20, kForeignPid = 30, kBrowserPid = 40;
constexpr ScreenRect kClient{100, 100, 900, 700};

struct RecordingDelegate final : IWindowedDelegate {
  std::vector<bool> holds;
  int pointer_resets = 0;
  std::set<uint32_t> browser_pids{kBrowserPid};
  void SetHoldAllFrames(bool on) override { holds.push_back(on); }
  void ResetWindowedPointer() override { ++pointer_resets; }
  bool IsHostBrowserProcess(uint32_t pid) override { return browser_pids.count(pid) != 0; }
};

struct Presenter : ::testing::Test {
  testing::ManualClock clock;
  std::shared_ptr<testing::FakeWindowSystem::State> ws = std::make_shared<testing::FakeWindowSystem::State>();
  overlay_channel::OverlayChannel overlay{clock};
  testing::FakePipe* pipe = nullptr;
  RecordingDelegate delegate;
  std::unique_ptr<WindowedPresenter> presenter;

  void SetUp() override {
    auto owned = std::make_unique<testing::FakePipe>();
    pipe = owned.get();
    overlay.Attach(std::move(owned));
    ws->overlay_pid = kHostPid;
    ws->Add(ScriptedWindow{kGame, kGamePid, true, true, false, kClient, "GameWindow", 0});
    ws->foreground = kGame;
    clock.AdvanceMs(1000);
  }
  void Start() {
    presenter = std::make_unique<WindowedPresenter>(clock, overlay, delegate, kHostPid);
    ASSERT_TRUE(presenter->Init(std::make_unique<testing::FakeWindowSystem>(ws), kGame, kGamePid, 0));
  }
  // Main-loop passes every 10 ms for `ms`.
  void Run(uint32_t ms) {
    for (uint32_t t = 0; t < ms; t += 10) {
      clock.AdvanceMs(10);
      presenter->Tick();
    }
  }
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Sent(uint32_t type) {
    overlay.writer()->WaitUntilIdle(5000);
    auto all = testing::WrittenFrames(*pipe);
    all.erase(std::remove_if(all.begin(), all.end(), [&](const auto& f) { return f.first != type; }), all.end());
    return all;
  }
  std::vector<std::string> Logs() {
    std::vector<std::string> out;
    for (const auto& [type, payload] : Sent(protocol::kHostLog)) out.emplace_back(payload.begin(), payload.end());
    return out;
  }
  size_t Count(const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : Logs()) n += l.rfind(prefix, 0) == 0;
    return n;
  }
  std::vector<uint32_t> RenderStates() {
    std::vector<uint32_t> out;
    for (const auto& [type, payload] : Sent(protocol::kWindowedRenderState)) out.push_back(payload[0]);
    return out;
  }
  ScriptedWindow& Overlay() { return *ws->Find(kOverlay); }
  ScriptedWindow& Game() { return *ws->Find(kGame); }
  WindowId Above(WindowId w) { return ws->IndexOf(w) == 0 ? 0 : ws->z[ws->IndexOf(w) - 1].id; }
};

TEST_F(Presenter, TheWindowCoversTheGamesClientAreaDirectlyAboveItAndFollowsIt) {
  Start();
  EXPECT_TRUE(Overlay().shown);
  EXPECT_EQ(Overlay().rect, kClient);
  EXPECT_EQ(Above(kGame), kOverlay);
  EXPECT_EQ(Count("windowed present ready, overlay=0x900, game_hwnd=0x100, game_pid=20, client=800x600, win_event_hook=1"), 1u);
  // The game or the host in the foreground: the window is topmost over a game that is not.
  EXPECT_TRUE(Overlay().topmost);
  EXPECT_EQ(Count("windowed session topmost on"), 1u);

  // The game moves itself (no button down, no events): followed at the next poll, not a drag.
  Game().rect = {300, 200, 1100, 800};
  Run(100);
  EXPECT_EQ(Overlay().rect, Game().rect);
  EXPECT_TRUE(RenderStates().empty());
  Game().rect = {300, 200, 1300, 900};
  Run(100);
  EXPECT_EQ(Overlay().rect, Game().rect);

  // A foreign window in front: not topmost any more, but still directly above the game.
  ws->Add(ScriptedWindow{kForeign, kForeignPid, true, true, false, {0, 0, 500, 500}, "Notepad", 0});
  ws->foreground = kForeign;
  Run(100);
  EXPECT_EQ(Count("windowed session topmost off"), 1u);
  EXPECT_FALSE(Overlay().topmost);
  // In topmost mode a foreign window over the game is answered by raising the game, never by
  // waiting on the game's thread.
  ws->foreground = kGame;
  Run(100);
  ASSERT_TRUE(Overlay().topmost);
  ws->MoveTo(kForeign, ws->IndexOf(kGame), false);
  ws->placements.clear();
  Run(200);
  EXPECT_EQ(Above(kForeign), kGame);
  ASSERT_FALSE(ws->placements.empty());
  for (const auto& [window, async] : ws->placements) {
    if (window == kGame) {
      EXPECT_TRUE(async);
    }
  }
  ws->foreground = kForeign;
  Run(100);
  // Someone puts a window between: the z-order check puts ours back within 200 ms.
  ws->MoveTo(kForeign, ws->IndexOf(kGame), false);
  ASSERT_EQ(Above(kGame), kForeign);
  Run(200);
  EXPECT_EQ(Above(kGame), kOverlay);
}

TEST_F(Presenter, TheWindowHidesWhileTheGameIsMinimisedBlockedOrGone) {
  Start();
  Game().shown = false;  // minimised
  Run(100);
  EXPECT_FALSE(Overlay().shown);
  EXPECT_GE(delegate.pointer_resets, 1);
  Game().shown = true;
  Run(100);
  EXPECT_TRUE(Overlay().shown);
  EXPECT_EQ(Above(kGame), kOverlay);

  ws->Add(ScriptedWindow{0x300, kGamePid, true, true, false, {200, 200, 400, 300}, "#32770", kGame});
  Game().enabled = false;
  ws->modal_popup = 0x300;
  Run(100);
  EXPECT_FALSE(Overlay().shown);
  EXPECT_EQ(Count("windowed overlay yield to game modal popup, popup=0x300, class=#32770"), 1u);
  Game().enabled = true;
  ws->modal_popup = 0;
  Run(100);
  EXPECT_TRUE(Overlay().shown);
  EXPECT_EQ(Count("windowed overlay resume, game modal popup closed"), 1u);

  ws->Remove(kGame);
  Run(1000);
  EXPECT_FALSE(Overlay().shown);
  EXPECT_EQ(Count("game window gone, overlay hidden"), 1u);
}

TEST_F(Presenter, ADragPausesRenderingAndResumes300msAfterItEnds) {
  Start();
  const int bounds_before = ws->bounds_calls;
  ws->left_down = true;
  Game().rect = {150, 100, 950, 700};
  Run(100);
  EXPECT_EQ(Count("game window move/size begin, overlay render paused"), 1u);
  EXPECT_EQ(delegate.holds, std::vector<bool>{true});
  EXPECT_EQ(RenderStates(), std::vector<uint32_t>{1});
  // The window follows the drag without being resized; the overlay hears the pause again every
  // 500 ms, and once after 3 s that it lasts.
  for (int i = 1; i <= 35; ++i) {
    Game().rect = {150 + i * 10, 100, 950 + i * 10, 700};
    Run(100);
  }
  EXPECT_EQ(Overlay().rect, Game().rect);
  EXPECT_EQ(ws->bounds_calls, bounds_before);
  EXPECT_GE(RenderStates().size(), 7u);
  EXPECT_EQ(Count("game window move/size still in progress, overlay render frozen for "), 1u);

  ws->left_down = false;
  Run(200);
  EXPECT_EQ(Count("game window move/size end, overlay render resume deferred"), 1u);
  EXPECT_TRUE(presenter->render_paused());
  Run(400);
  EXPECT_FALSE(presenter->render_paused());
  EXPECT_EQ(Count("game window move/size overlay render resumed"), 1u);
  EXPECT_EQ(delegate.holds, (std::vector<bool>{true, false}));
  EXPECT_EQ(RenderStates().back(), 0u);
  EXPECT_EQ(Above(kGame), kOverlay);
}

TEST_F(Presenter, TheSystemsMoveSizeEventsPauseAtOnceAndEventsEndWithTheTracker) {
  Start();
  ASSERT_TRUE(ws->on_event);
  ws->Event(WindowEvent::kMoveSizeStart, kGame);
  clock.AdvanceMs(10);
  presenter->Tick();  // an event makes the next pass poll at once
  EXPECT_TRUE(presenter->render_paused());
  ws->Event(WindowEvent::kMoveSizeEnd, kGame);
  Run(400);
  EXPECT_FALSE(presenter->render_paused());
  // After shutdown no event can reach the tracker.
  presenter->Shutdown();
  EXPECT_FALSE(ws->on_event);
}

TEST_F(Presenter, ChangesTheSystemDidNotAnnounceAreSaidOnce) {
  Start();
  for (int i = 1; i <= 3; ++i) {
    Game().rect = {100 + i * 50, 100, 900 + i * 50, 700};
    Run(100);
  }
  EXPECT_EQ(Overlay().rect, Game().rect);
  EXPECT_EQ(Count("game window change events not delivered, tracking by polling every 100 ms"), 1u);
}

TEST_F(Presenter, WindowsAreClassifiedByTheirProcessNotTheirClass) {
  Start();
  ws->Add(ScriptedWindow{0x400, kBrowserPid, false, true, false, {}, "Chrome_WidgetWin_1", 0});
  ws->Add(ScriptedWindow{0x500, kForeignPid, false, true, false, {}, "Chrome_WidgetWin_1", 0});
  ws->Add(ScriptedWindow{0x600, kHostPid, true, true, false, {}, "Other", 0});
  ws->Add(ScriptedWindow{0x700, kForeignPid, true, true, false, {}, "Owned", kOverlay});
  const struct {
    WindowId window;
    OwnerKind kind;
  } cases[] = {{0, OwnerKind::kNone},        {kOverlay, OwnerKind::kOverlay}, {0x700, OwnerKind::kOverlay},
               {kGame, OwnerKind::kGame},     {0x600, OwnerKind::kHost},       {0x400, OwnerKind::kWebView},
               {0x500, OwnerKind::kForeign}, {0xdead, OwnerKind::kNone}};
  for (const auto& c : cases) {
    EXPECT_EQ(presenter->ClassifyWindow(c.window), c.kind) << std::hex << c.window;
  }
}

TEST_F(Presenter, WithoutTheSystemsEventsThePollStillTracks) {
  ws->hook_available = false;
  Start();
  EXPECT_EQ(Count("windowed present ready, overlay=0x900, game_hwnd=0x100, game_pid=20, client=800x600, win_event_hook=0"), 1u);
  EXPECT_EQ(Count("game window change events unavailable, tracking by polling every 100 ms"), 1u);
  Game().rect = {0, 0, 640, 480};
  Run(100);
  EXPECT_EQ(Overlay().rect, Game().rect);
}

// A view's picture of one premultiplied colour.
std::vector<uint8_t> Fill(int32_t width, int32_t height, uint8_t b, uint8_t g, uint8_t r, uint8_t a) {
  std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
  for (size_t i = 0; i < px.size(); i += 4) {
    px[i] = b;
    px[i + 1] = g;
    px[i + 2] = r;
    px[i + 3] = a;
  }
  return px;
}

TEST_F(Presenter, ViewsAreComposedIntoTheWindowByZOrderAtTheirPlaces) {
  Start();
  auto pixel = [&](int32_t x, int32_t y) {
    const size_t at = (static_cast<size_t>(y) * ws->presented_width + static_cast<size_t>(x)) * 4;
    return std::vector<uint8_t>(ws->presented.begin() + static_cast<std::ptrdiff_t>(at),
                                ws->presented.begin() + static_cast<std::ptrdiff_t>(at + 4));
  };
  const auto red = Fill(100, 100, 0, 0, 255, 255);
  const auto half_blue = Fill(100, 100, 128, 0, 0, 128);  // premultiplied blue at half alpha
  // The blue view is above the red one although it arrives first.
  presenter->ShowViewFrame(2, 50, 50, 5, half_blue.data(), 100, 100);
  presenter->ShowViewFrame(1, 10, 10, 1, red.data(), 100, 100);
  Run(10);
  ASSERT_EQ(ws->presented_width, kClient.width());
  EXPECT_EQ(pixel(20, 20), (std::vector<uint8_t>{0, 0, 255, 255}));     // red alone
  EXPECT_EQ(pixel(140, 140), (std::vector<uint8_t>{128, 0, 0, 128}));   // blue over nothing
  EXPECT_EQ(pixel(80, 80), (std::vector<uint8_t>{128, 0, 127, 255}));   // blue over red
  EXPECT_EQ(pixel(400, 400), (std::vector<uint8_t>{0, 0, 0, 0}));       // no view: transparent
  // Nothing changed: nothing presented again; a view that goes leaves the window.
  const int presents = ws->presents;
  Run(50);
  EXPECT_EQ(ws->presents, presents);
  presenter->OnViewHidden(1);
  Run(10);
  EXPECT_EQ(pixel(20, 20), (std::vector<uint8_t>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace vyo::windowed
