// WindowedPresenter: windowed presentation's own window over the game. The host shows a
// borderless, click-through overlay window exactly over the game window's client area and keeps it
// directly above the game window in z-order (topmost while the game or the host has the
// foreground). It hides the window while the game window is gone, minimised or waiting on a modal
// popup, and pauses rendering while the game window is being moved or sized (frames are held and
// the overlay told WindowedRenderState 1), resuming 300 ms after the move ends. Where the window
// system draws the window itself (X11), the views' frames are composed into it by z-order at their
// places; elsewhere (Windows) the system's compositor shows them.
//
// Main thread only; everything goes through the window-system port, so the decisions are tested
// against a scripted window system.
#pragma once
#include <cstdint>
#include <memory>
#include <map>
#include <string>
#include <vector>

#include "overlay_channel/overlay_channel.h"
#include "platform/clock.h"
#include "platform/window_system.h"
#include "views/view_registry.h"
#include "windowed/game_window_tracker.h"

namespace vyo::windowed {

// Who a window belongs to.
enum class OwnerKind : uint32_t { kNone = 0, kGame = 1, kOverlay = 2, kHost = 3, kWebView = 4, kForeign = 5 };
const char* OwnerKindName(OwnerKind kind);

// What the presenter asks of the host.
class IWindowedDelegate {
 public:
  virtual ~IWindowedDelegate() = default;
  // Frames of every view are held (a render pause) or let go.
  virtual void SetHoldAllFrames(bool on) = 0;
  // The window went away under the pointer: buttons held over it are released.
  virtual void ResetWindowedPointer() = 0;
  // Whether `pid` is one of the host's own browser processes (started by the host, still the
  // process that was started).
  virtual bool IsHostBrowserProcess(uint32_t pid) = 0;
};

class WindowedPresenter final : public views::IViewObserver {
 public:
  static constexpr uint32_t kResumeDelayMs = 300;
  static constexpr uint32_t kRenderNoticeMs = 500;
  static constexpr uint32_t kFrozenNoticeMs = 3000;
  static constexpr uint32_t kZOrderCheckMs = 200;

  WindowedPresenter(platform::Clock& clock, overlay_channel::OverlayChannel& overlay, IWindowedDelegate& delegate,
                    uint32_t host_pid);
  ~WindowedPresenter();

  // Makes the overlay window and starts following the game window; false (with an error line)
  // when the window cannot be made.
  bool Init(std::unique_ptr<platform::WindowSystem> windows, platform::WindowId game, uint32_t game_pid,
            uint32_t freeze_ms);
  // The main loop's step: the tracker's poll, the render pause, the z-order check.
  void Tick();
  // Stops following the game window; the overlay window goes.
  void Shutdown();

  // A view's newest frame (premultiplied BGRA, rows packed) and where it goes: its place in the
  // game window's client area and its z-order. The window shows it at the next step.
  void ShowViewFrame(uint32_t view_id, int32_t x, int32_t y, int32_t z_order, const uint8_t* bgra, int32_t width,
                     int32_t height);
  // IViewObserver: a view hidden, closing or destroyed leaves the window.
  void OnViewHidden(uint32_t view_id) override { ForgetView(view_id); }
  void OnViewClosing(uint32_t view_id) override { ForgetView(view_id); }
  void OnViewDestroyed(uint32_t view_id) override { ForgetView(view_id); }

  void OnGameWindowState(const GameWindowState& s);
  OwnerKind ClassifyWindow(platform::WindowId window);
  bool WantTopmost(bool shown);

  // The overlay window's placement (read back by tests through the window system).
  void Place(const platform::ScreenRect& rect, bool show);
  void MoveOnly(const GameWindowState& s);
  void AssertZOrder(bool sync);
  bool IsZOrderCorrect();

  bool active() const { return window_ != nullptr; }
  bool render_paused() const { return render_paused_; }
  bool shown() const { return visible_; }
  platform::WindowId window_id() const { return window_ ? window_->id() : 0; }
  GameWindowTracker* tracker() { return tracker_.get(); }

 private:
  // A view's picture in the window.
  struct ViewPicture {
    int32_t x = 0, y = 0, z_order = 0, width = 0, height = 0;
    std::vector<uint8_t> bgra;
  };
  void ForgetView(uint32_t view_id);
  // The views' pictures, over each other by z-order, as the window's content.
  void Compose();
  void SendRenderState(bool paused);
  void Resume();
  void EndRenderPause();
  // The first visible window above the game window that is neither ours nor the game's, within 64
  // steps (0: none).
  platform::WindowId FirstForeignAboveGame();

  platform::Clock& clock_;
  overlay_channel::OverlayChannel& overlay_;
  IWindowedDelegate& delegate_;
  const uint32_t host_pid_;
  std::unique_ptr<platform::WindowSystem> windows_;
  std::unique_ptr<platform::OverlayWindow> window_;
  std::unique_ptr<GameWindowTracker> tracker_;
  platform::WindowId game_ = 0;
  uint32_t game_pid_ = 0;

  // The overlay window.
  platform::ScreenRect rect_;
  bool visible_ = false;
  bool topmost_mode_ = false;

  // The game window as last handled.
  bool game_window_gone_ = false;
  bool modal_popup_shown_ = false;
  bool game_moving_ = false;
  bool render_paused_ = false;
  bool frozen_logged_ = false;
  bool last_topmost_ = false;
  uint32_t render_resume_deadline_ = 0;  // 0: unset
  uint32_t render_pause_tick_ = 0;
  uint32_t render_notice_tick_ = 0;
  uint32_t zorder_check_tick_ = 0;
  bool events_missed_logged_ = false;

  // The views' pictures (only while the window system draws the window) and the composed content.
  std::map<uint32_t, ViewPicture> pictures_;
  bool draws_ = true;
  bool pictures_changed_ = false;
  std::vector<uint8_t> content_;
};

}  // namespace vyo::windowed
