// Windowed presentation end to end on X11 (under a virtual display): the real host with a real
// browser, started by the reference overlay for a game window of its own process, shows its window
// over the game window and draws a view's page into it at the view's place.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "overlay_sim.h"
#include "platform/process.h"

namespace vyo {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kWait = 30000;

TEST(WindowedSession, TheHostsWindowShowsTheViewOverTheGame) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) GTEST_SKIP() << "no X display";
  const fs::path work = fs::temp_directory_path() / ("vyo_windowed_" + std::to_string(platform::CurrentProcessId()));
  fs::remove_all(work);
  fs::create_directories(work / "site");
  std::ofstream(work / "site" / "index.html")
      << "<!doctype html><html><body style=\"margin:0;background:#2e7d32\"></body></html>";

  auto game = platform::ChildProcess::Start(platform::ProgramBesideThis(u"vyo_test_game_x11"), {(work / "game_id").u16string()});
  ASSERT_NE(game, nullptr);
  unsigned long game_window = 0;
  for (int i = 0; i < 500 && game_window == 0; ++i) {
    std::ifstream(work / "game_id") >> game_window;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(game_window, 0u);

  auto s = sim::OverlaySim::Create("windowed");
  ASSERT_TRUE(s);
  std::vector<std::u16string> args = s->HostArgs();
  for (const std::string& a : {std::string("--present-mode"), std::string("windowed"), std::string("--game-hwnd"),
                               std::to_string(game_window), std::string("--game-pid"), std::to_string(game->Pid())}) {
    args.emplace_back(a.begin(), a.end());
  }
  ASSERT_TRUE(s->StartHost(sim::OverlaySim::DefaultHostPath(), args) && s->Connect(kWait));
  const auto env = s->WaitFor(protocol::kEnvironmentResult, kWait);
  ASSERT_TRUE(env.has_value());
  if (protocol::DecodeEnvironmentResult(env->payload)->result != 0) {
    game->Kill();
    GTEST_SKIP() << "no browser on this machine";
  }
  // The host's window, named in its ready line.
  unsigned long overlay_window = 0;
  for (const auto& m : s->received()) {
    if (m.type == protocol::kHostLog && m.text().rfind("windowed present ready, overlay=0x", 0) == 0) {
      overlay_window = std::strtoul(m.text().c_str() + 34, nullptr, 16);
    }
  }
  if (overlay_window == 0 && s->WaitForLog("windowed present ready, overlay=0x", kWait)) {
    for (const auto& m : s->received()) {
      if (m.type == protocol::kHostLog && m.text().rfind("windowed present ready, overlay=0x", 0) == 0) {
        overlay_window = std::strtoul(m.text().c_str() + 34, nullptr, 16);
      }
    }
  }
  ASSERT_NE(overlay_window, 0u);

  ASSERT_TRUE(s->Send(protocol::ViewCreateCmd{1, 20, 30, 200, 100, true, u"vyodir:" + (work / "site").u16string()}));
  auto pixel = [&](int x, int y) {
    XImage* image = XGetImage(display, overlay_window, x, y, 1, 1, AllPlanes, ZPixmap);
    if (image == nullptr) return 0ul;
    const unsigned long value = XGetPixel(image, 0, 0);
    XDestroyImage(image);
    return value;
  };
  bool drawn = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWait);
  while (!drawn && std::chrono::steady_clock::now() < deadline) {
    while (s->Next(0)) {
    }
    drawn = pixel(120, 80) == 0xFF2E7D32ul;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(drawn) << std::hex << pixel(120, 80);
  EXPECT_EQ(pixel(5, 5), 0ul);      // outside the view: transparent
  EXPECT_EQ(pixel(300, 300), 0ul);

  s->CloseConnection();
  EXPECT_EQ(s->WaitExit(kWait), std::optional<uint32_t>(0u));
  game->Kill();
  game->Wait(10000);
  XCloseDisplay(display);
  fs::remove_all(work);
}

}  // namespace
}  // namespace vyo
