// Windowed presentation with real windows (Windows, and Wine under a virtual display): a game
// window in a process of its own is moved, resized, minimised and closed; the overlay window
// follows within a poll period, hides and shows, and stays directly above it in z-order, as the
// window system itself reports.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "fakes/fake_pipe.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "windowed/windowed_presenter.h"

namespace vyo::windowed {
namespace {

struct NoDelegate final : IWindowedDelegate {
  void SetHoldAllFrames(bool) override {}
  void ResetWindowedPointer() override {}
  bool IsHostBrowserProcess(uint32_t) override { return false; }
};

RECT ClientOnScreen(HWND hwnd) {
  RECT r{};
  GetClientRect(hwnd, &r);
  POINT a{r.left, r.top}, b{r.right, r.bottom};
  ClientToScreen(hwnd, &a);
  ClientToScreen(hwnd, &b);
  return {a.x, a.y, b.x, b.y};
}

bool Same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

struct WindowedWindows : ::testing::Test {
  overlay_channel::OverlayChannel overlay{platform::SystemClock()};
  testing::FakePipe* pipe = nullptr;
  NoDelegate delegate;
  std::unique_ptr<WindowedPresenter> presenter;
  std::unique_ptr<platform::ChildProcess> game_process;
  HWND game = nullptr;

  void SetUp() override {
    auto owned = std::make_unique<testing::FakePipe>();
    pipe = owned.get();
    overlay.Attach(std::move(owned));
    const std::wstring title = L"VyoTestGame " + std::to_wstring(GetCurrentProcessId());
    game_process = platform::ChildProcess::Start(platform::ProgramBesideThis(u"vyo_test_game"),
                                                 {std::u16string(title.begin(), title.end())});
    ASSERT_NE(game_process, nullptr);
    ASSERT_TRUE(Until([&] { return (game = FindWindowW(L"VyoTestGame", title.c_str())) != nullptr && IsWindowVisible(game); }));
    DWORD pid = 0;
    GetWindowThreadProcessId(game, &pid);
    presenter = std::make_unique<WindowedPresenter>(platform::SystemClock(), overlay, delegate, GetCurrentProcessId());
    ASSERT_TRUE(presenter->Init(platform::WindowSystem::Create(nullptr), reinterpret_cast<uintptr_t>(game), pid, 0));
  }
  void TearDown() override {
    presenter.reset();
    if (game_process) {
      game_process->Kill();
      game_process->Wait(10000);
    }
  }
  // Runs main-loop passes (messages, then the presenter's step) until `done` holds, for at most
  // `ms`.
  bool Until(const std::function<bool()>& done, uint32_t ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      if (presenter) presenter->Tick();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  HWND Overlay() const { return reinterpret_cast<HWND>(static_cast<uintptr_t>(presenter->window_id())); }
  bool Covers() {
    RECT o{};
    GetWindowRect(Overlay(), &o);
    return IsWindowVisible(Overlay()) && Same(o, ClientOnScreen(game));
  }
  // The first visible window above the game window is ours (hidden windows do not count).
  bool DirectlyAbove() {
    HWND w = GetWindow(game, GW_HWNDPREV);
    for (int i = 0; w != nullptr && i < 256; ++i, w = GetWindow(w, GW_HWNDPREV)) {
      if (w == Overlay()) return true;
      if (IsWindowVisible(w)) return false;
    }
    return false;
  }
  std::string Describe() {
    RECT o{};
    GetWindowRect(Overlay(), &o);
    const RECT g = ClientOnScreen(game);
    char text[300];
    std::snprintf(text, sizeof text, " overlay %ld,%ld,%ld,%ld visible %d topmost %d; game client %ld,%ld,%ld,%ld topmost %d; above game %p overlay %p",
                  o.left, o.top, o.right, o.bottom, IsWindowVisible(Overlay()) ? 1 : 0,
                  (GetWindowLongPtrW(Overlay(), GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0, g.left, g.top, g.right, g.bottom,
                  (GetWindowLongPtrW(game, GWL_EXSTYLE) & WS_EX_TOPMOST) ? 1 : 0, static_cast<void*>(GetWindow(game, GW_HWNDPREV)),
                  static_cast<void*>(Overlay()));
    return text;
  }
  std::vector<std::string> Logs() {
    overlay.writer()->WaitUntilIdle(5000);
    std::vector<std::string> out;
    for (const auto& [type, payload] : testing::WrittenFrames(*pipe)) {
      if (type == protocol::kHostLog) out.emplace_back(payload.begin(), payload.end());
    }
    return out;
  }
};

TEST_F(WindowedWindows, TheOverlayWindowFollowsARealGameWindow) {
  const HWND overlay_window = Overlay();
  // The window as the system has it: its class, title and styles.
  wchar_t name[64] = {};
  GetClassNameW(overlay_window, name, 64);
  EXPECT_EQ(std::wstring(name), L"FenyraOverlayWindowedHost");
  GetWindowTextW(overlay_window, name, 64);
  EXPECT_EQ(std::wstring(name), L"FenyraOverlay");
  const LONG_PTR ex = GetWindowLongPtrW(overlay_window, GWL_EXSTYLE);
  EXPECT_EQ(ex & (WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE),
            WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED | WS_EX_NOACTIVATE);
  EXPECT_EQ(GetWindowLongPtrW(overlay_window, GWL_STYLE) & WS_POPUP, WS_POPUP);

  EXPECT_TRUE(Until([&] { return Covers() && DirectlyAbove(); })) << "not over the game at start" << Describe();

  // Moved, then resized by someone else: followed within a poll period or so.
  SetWindowPos(game, nullptr, 220, 160, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  const auto moved = std::chrono::steady_clock::now();
  EXPECT_TRUE(Until([&] { return Covers(); }));
  const auto followed_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moved).count();
  EXPECT_LT(followed_ms, 1000);
  SetWindowPos(game, nullptr, 0, 0, 640, 400, SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  EXPECT_TRUE(Until([&] { return Covers() && DirectlyAbove(); }));

  // Another window put between: back directly above the game.
  HWND other = CreateWindowExW(0, L"STATIC", L"other", WS_POPUP | WS_VISIBLE, 10, 10, 50, 50, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
  ASSERT_NE(other, nullptr);
  SetWindowPos(other, GetWindow(game, GW_HWNDPREV), 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
  EXPECT_TRUE(Until([&] { return DirectlyAbove(); }));
  DestroyWindow(other);

  // Minimised: hidden; restored: over it again.
  ShowWindow(game, SW_MINIMIZE);
  EXPECT_TRUE(Until([&] { return !IsWindowVisible(Overlay()); }));
  ShowWindow(game, SW_RESTORE);
  EXPECT_TRUE(Until([&] { return Covers() && DirectlyAbove(); }));

  // Closed: hidden, said once.
  PostMessageW(game, WM_CLOSE, 0, 0);
  EXPECT_TRUE(Until([&] { return !IsWindowVisible(Overlay()) && !IsWindow(game); }));
  Until([] { return false; }, 300);
  int gone = 0;
  for (const auto& line : Logs()) gone += line == "game window gone, overlay hidden";
  EXPECT_EQ(gone, 1);
  std::string events;
  for (const auto& line : Logs()) {
    if (line.rfind("game window change events", 0) == 0 || line.rfind("windowed present ready", 0) == 0) events += line + "\n";
  }
  std::printf("%s", events.c_str());
}

}  // namespace
}  // namespace vyo::windowed
