// Windowed presentation's window on X11 (under a virtual display): a game window in a process of
// its own is moved, resized, unmapped and destroyed; the overlay window follows within a poll
// period, hides and shows, and is the first mapped window above the game window, as the X server
// itself reports. Skipped without a display.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>
#include <thread>

#include "fakes/fake_pipe.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "windowed/windowed_presenter.h"

namespace vyo::windowed {
namespace {

namespace fs = std::filesystem;

struct NoDelegate final : IWindowedDelegate {
  void SetHoldAllFrames(bool) override {}
  void ResetWindowedPointer() override {}
  bool IsHostBrowserProcess(uint32_t) override { return false; }
};

struct X11Windows : ::testing::Test {
  overlay_channel::OverlayChannel overlay{platform::SystemClock()};
  testing::FakePipe* pipe = nullptr;
  NoDelegate delegate;
  Display* display = nullptr;  // the test's own connection, to move the game and read back
  std::unique_ptr<platform::ChildProcess> game_process;
  Window game = 0;
  std::unique_ptr<WindowedPresenter> presenter;
  fs::path id_file;

  void SetUp() override {
    // The engine's event thread posts here; the test's main loop runs the tasks before each step.
    std::unique_ptr<platform::WindowSystem> windows = platform::WindowSystem::Create([this](std::function<void()> task) {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      tasks.push_back(std::move(task));
    });
    display = XOpenDisplay(nullptr);
    if (!windows || display == nullptr) GTEST_SKIP() << "no X display";
    auto owned = std::make_unique<testing::FakePipe>();
    pipe = owned.get();
    overlay.Attach(std::move(owned));
    id_file = fs::temp_directory_path() / ("vyo_test_game_" + std::to_string(platform::CurrentProcessId()));
    fs::remove(id_file);
    game_process = platform::ChildProcess::Start(platform::ProgramBesideThis(u"vyo_test_game_x11"), {id_file.u16string()});
    ASSERT_NE(game_process, nullptr);
    ASSERT_TRUE(Until([&] {
      std::ifstream in(id_file);
      unsigned long id = 0;
      if (in >> id) game = static_cast<Window>(id);
      return game != 0;
    }));
    presenter = std::make_unique<WindowedPresenter>(platform::SystemClock(), overlay, delegate, platform::CurrentProcessId());
    ASSERT_TRUE(presenter->Init(std::move(windows), game, game_process->Pid(), 0));
  }
  void TearDown() override {
    presenter.reset();
    if (game_process) {
      game_process->Kill();
      game_process->Wait(10000);
    }
    if (display != nullptr) XCloseDisplay(display);
    if (!id_file.empty()) fs::remove(id_file);
  }
  std::mutex tasks_mutex;
  std::vector<std::function<void()>> tasks;
  void RunTasks() {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> lock(tasks_mutex);
      now.swap(tasks);
    }
    for (auto& task : now) task();
  }
  bool Until(const std::function<bool()>& done, uint32_t ms = 5000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      RunTasks();
      if (presenter) presenter->Tick();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  }
  Window Overlay() const { return static_cast<Window>(presenter->window_id()); }
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool viewable = false;
    bool operator==(const Geometry& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
  };
  Geometry Of(Window w) {
    Geometry g;
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, w, &a)) return g;
    Window child = 0;
    XTranslateCoordinates(display, w, DefaultRootWindow(display), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    g.viewable = a.map_state == IsViewable;
    return g;
  }
  bool Covers() {
    const Geometry o = Of(Overlay());
    return o.viewable && o == Of(game);
  }
  // The first viewable window above the game window is ours.
  bool DirectlyAbove() {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return false;
    bool found_game = false, above = false;
    for (unsigned int i = 0; i < count; ++i) {
      if (children[i] == game) {
        found_game = true;
        continue;
      }
      if (!found_game) continue;
      if (children[i] == Overlay()) {
        above = true;
        break;
      }
      XWindowAttributes a;
      if (XGetWindowAttributes(display, children[i], &a) && a.map_state == IsViewable) break;
    }
    XFree(children);
    return above;
  }
  static std::string Hex(unsigned long value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
  }
  int Logged(const std::string& line) {
    overlay.writer()->WaitUntilIdle(5000);
    int n = 0;
    for (const auto& [type, payload] : testing::WrittenFrames(*pipe)) {
      n += type == protocol::kHostLog && std::string(payload.begin(), payload.end()) == line;
    }
    return n;
  }
};

TEST_F(X11Windows, TheOverlayWindowFollowsARealGameWindow) {
  // Override-redirect, 32 bits deep, click-through.
  XWindowAttributes a;
  ASSERT_TRUE(XGetWindowAttributes(display, Overlay(), &a));
  EXPECT_EQ(a.depth, 32);
  EXPECT_TRUE(a.override_redirect);
  EXPECT_TRUE(Until([&] { return Covers() && DirectlyAbove(); })) << "not over the game at start";

  // The game window's own events drive the tracking: a move is followed at once, not at the
  // next poll.
  EXPECT_EQ(Logged("windowed present ready, overlay=0x" + Hex(Overlay()) + ", game_hwnd=0x" + Hex(game) + ", game_pid=" +
                   std::to_string(game_process->Pid()) + ", client=800x600, win_event_hook=1"),
            1);
  long long worst_ms = 0;
  for (int i = 1; i <= 5; ++i) {
    XMoveWindow(display, game, 100 + i * 30, 100 + i * 20);
    XSync(display, False);
    const auto moved = std::chrono::steady_clock::now();
    EXPECT_TRUE(Until([&] { return Covers(); }));
    worst_ms = std::max<long long>(
        worst_ms, std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - moved).count());
  }
  EXPECT_LT(worst_ms, 1000);
  std::printf("x11: worst handling of a move %lld ms\n", worst_ms);
  XResizeWindow(display, game, 640, 400);
  XSync(display, False);
  EXPECT_TRUE(Until([&] { return Covers() && DirectlyAbove(); }));

  // A window raised over the game: ours goes back between them.
  const Window other = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  XMapRaised(display, other);
  XSync(display, False);
  EXPECT_TRUE(Until([&] { return DirectlyAbove(); }));
  XDestroyWindow(display, other);
  XSync(display, False);

  // Unmapped (minimised): hidden; mapped again: over it again.
  XUnmapWindow(display, game);
  XSync(display, False);
  EXPECT_TRUE(Until([&] { return !Of(Overlay()).viewable; }));
  XMapWindow(display, game);
  XSync(display, False);
  EXPECT_TRUE(Until([&] { return Covers() && DirectlyAbove(); }));

  // The views' frames are drawn into the window at their places, by z-order, with their alpha.
  std::vector<uint8_t> red(100 * 100 * 4), half_blue(100 * 100 * 4);
  for (size_t i = 0; i < red.size(); i += 4) {
    red[i + 2] = 255;
    red[i + 3] = 255;
    half_blue[i] = 128;
    half_blue[i + 3] = 128;
  }
  presenter->ShowViewFrame(2, 50, 50, 5, half_blue.data(), 100, 100);
  presenter->ShowViewFrame(1, 10, 10, 1, red.data(), 100, 100);
  auto pixel = [&](int x, int y) {
    XImage* image = XGetImage(display, Overlay(), x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0ul;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
  };
  EXPECT_TRUE(Until([&] { return pixel(20, 20) == 0xFFFF0000ul; })) << std::hex << pixel(20, 20);
  EXPECT_EQ(pixel(80, 80), 0xFF7F0080ul);
  EXPECT_EQ(pixel(140, 140), 0x80000080ul);
  EXPECT_EQ(pixel(300, 300), 0ul);

  // Gone: hidden, said once.
  game_process->Kill();
  game_process->Wait(10000);
  EXPECT_TRUE(Until([&] { return !Of(Overlay()).viewable; }));
  Until([] { return false; }, 300);
  EXPECT_EQ(Logged("game window gone, overlay hidden"), 1);
}

}  // namespace
}  // namespace vyo::windowed
