// The window system the windowed presentation drives: the host's own overlay window, facts about
// any top-level window (the game's, the foreground), z-order placement and the game window's
// change events. Windows: user32 (win32/window_system.cpp). Where the host has no window system
// `WindowSystem::Create` gives null.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace vyo::platform {

// A top-level window: its HWND on Windows. 0 is none.
using WindowId = uint64_t;

struct ScreenRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  bool empty() const { return right <= left || bottom <= top; }
  bool operator==(const ScreenRect&) const = default;
};

// What the game window's change source reports.
enum class WindowEvent { kMoveSizeStart, kMoveSizeEnd, kDestroyed, kLocationChanged, kOther };

// The host's overlay window: borderless, layered, click-through, not activated by a click, created
// hidden at (0, 0) with a size of 1 x 1 and not topmost.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;
  virtual WindowId id() const = 0;
  // Placement without waiting for the window's thread, z-order untouched: position and size, or
  // the position only.
  virtual void SetBounds(const ScreenRect& rect) = 0;
  virtual void MoveTo(int32_t left, int32_t top) = 0;
  // Shown without activation, or hidden.
  virtual void Show(bool show) = 0;
  // Whether the window may be activated at all (otherwise it refuses activation).
  virtual void SetActivatable(bool activatable) = 0;
  // Shows `bgra` (premultiplied, `width` x `height`, rows packed) as the window's content. False
  // where the engine does not draw the window itself (Windows: the views are the system
  // compositor's).
  virtual bool Present(const uint8_t* bgra, int32_t width, int32_t height) = 0;
};

class WindowSystem {
 public:
  virtual ~WindowSystem() = default;
  // Posts a task to the main thread (engines whose change events arrive on a thread of their own
  // hand them over with it).
  using Poster = std::function<void(std::function<void()>)>;
  static std::unique_ptr<WindowSystem> Create(Poster post_to_main);

  // The overlay window; null with the system's error code in `error` when it cannot be made.
  virtual std::unique_ptr<OverlayWindow> CreateOverlayWindow(uint32_t* error) = 0;

  // Facts about a window (false, 0 or empty for a window that does not exist).
  virtual bool Exists(WindowId window) = 0;
  // Visible and not minimised.
  virtual bool IsShown(WindowId window) = 0;
  virtual bool IsEnabled(WindowId window) = 0;
  virtual bool IsTopmost(WindowId window) = 0;
  // The client area in screen coordinates.
  virtual ScreenRect ClientRectOnScreen(WindowId window) = 0;
  // Dots per inch of the window's monitor (96 when unknown).
  virtual uint32_t Dpi(WindowId window) = 0;
  virtual uint32_t ProcessOf(WindowId window) = 0;
  virtual WindowId OwnerOf(WindowId window) = 0;
  virtual WindowId RootOf(WindowId window) = 0;
  virtual std::string ClassName(WindowId window) = 0;
  // The window directly above or below in z-order (0: none).
  virtual WindowId WindowAbove(WindowId window) = 0;
  virtual WindowId WindowBelow(WindowId window) = 0;
  virtual WindowId Foreground() = 0;
  // The visible popup that a disabled window is waiting on (its last active popup, or the first
  // visible window of its thread that it owns); 0 when there is none.
  virtual WindowId ModalPopupOf(WindowId window) = 0;
  virtual bool LeftButtonDown() = 0;

  // Puts `window` in z-order: at the top of the topmost band, at the top of the normal band (out
  // of the topmost one), at the top of its band, or directly below `after` (the system's "insert
  // after"). `async`: without waiting for the window's thread.
  enum class Place { kTopmost, kNotTopmost, kTop, kAfter };
  virtual void PlaceInZOrder(WindowId window, Place place, WindowId after, bool async) = 0;

  // The game window's change source: `on_event` runs on the main thread for changes of `game`
  // (Windows: of its process, through the main thread's message pump; X11: of the window, posted
  // from the engine's event thread). False when the system delivers no such events; the caller
  // then finds changes by polling alone.
  virtual bool WatchWindow(WindowId game, uint32_t pid, std::function<void(WindowEvent, WindowId)> on_event) = 0;
  // Ends the change source: once it returns `on_event` is never called again, not even by a task
  // already on its way to the main thread.
  virtual void StopWatching() = 0;
};

}  // namespace vyo::platform
