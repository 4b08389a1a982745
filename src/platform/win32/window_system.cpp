#include "platform/window_system.h"

#include <windows.h>

#include <mutex>
#include <string>

#include "base/text.h"

namespace vyo::platform {
namespace {

constexpr wchar_t kClass[] = L"FenyraOverlayWindowedHost";
constexpr wchar_t kTitle[] = L"FenyraOverlay";
// WS_EX_NOPARENTNOTIFY | WS_EX_TRANSPARENT | WS_EX_TOOLWINDOW | WS_EX_LAYERED |
// WS_EX_NOREDIRECTIONBITMAP | WS_EX_NOACTIVATE
constexpr DWORD kExStyle = 0x082800A4;

HWND H(WindowId id) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(id)); }
WindowId Id(HWND hwnd) { return static_cast<WindowId>(reinterpret_cast<uintptr_t>(hwnd)); }

class Win32OverlayWindow;

// Whether the overlay window may be activated, read by its window procedure.
struct WindowData {
  bool activatable = false;
};

LRESULT CALLBACK OverlayProc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
  switch (msg) {
    case WM_NCCREATE: {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
      break;
    }
    case WM_NCDESTROY:
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
      break;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      BeginPaint(hwnd, &ps);
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_MOUSEACTIVATE: {
      const auto* data = reinterpret_cast<const WindowData*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
      if (data == nullptr || !data->activatable) return MA_NOACTIVATE;
      break;
    }
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wparam, lparam);
}

bool RegisterOverlayClass() {
  static std::mutex mutex;
  static bool registered = false;
  std::lock_guard<std::mutex> lock(mutex);
  if (registered) return true;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = OverlayProc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = kClass;
  registered = RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
  return registered;
}

class Win32OverlayWindow final : public OverlayWindow {
 public:
  Win32OverlayWindow(HWND hwnd, std::unique_ptr<WindowData> data) : hwnd_(hwnd), data_(std::move(data)) {}
  ~Win32OverlayWindow() override {
    // The window procedure no longer reaches the data once the window is gone.
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  WindowId id() const override { return Id(hwnd_); }
  void SetBounds(const ScreenRect& r) override {
    SetWindowPos(hwnd_, nullptr, r.left, r.top, r.width(), r.height(),
                 SWP_ASYNCWINDOWPOS | SWP_NOOWNERZORDER | SWP_NOACTIVATE | SWP_NOZORDER);
  }
  void MoveTo(int32_t left, int32_t top) override {
    SetWindowPos(hwnd_, nullptr, left, top, 0, 0,
                 SWP_ASYNCWINDOWPOS | SWP_NOSENDCHANGING | SWP_NOOWNERZORDER | SWP_NOACTIVATE | SWP_NOZORDER | SWP_NOSIZE);
  }
  void Show(bool show) override { ShowWindow(hwnd_, show ? SW_SHOWNOACTIVATE : SW_HIDE); }
  void SetActivatable(bool activatable) override {
    if (activatable == data_->activatable) return;
    LONG_PTR ex = GetWindowLongPtrW(hwnd_, GWL_EXSTYLE);
    ex = activatable ? (ex & ~static_cast<LONG_PTR>(WS_EX_NOACTIVATE)) : (ex | WS_EX_NOACTIVATE);
    SetWindowLongPtrW(hwnd_, GWL_EXSTYLE, ex);
    data_->activatable = activatable;
  }
  // The views are placed in the window by the system's compositor, not painted here.
  bool Present(const uint8_t*, int32_t, int32_t) override { return false; }

 private:
  HWND hwnd_;
  std::unique_ptr<WindowData> data_;
};

// The change events of the one watched window: out-of-context hooks are delivered on the thread
// that installed them, through its message pump.
struct Watch {
  std::function<void(WindowEvent, WindowId)> on_event;
};
Watch* g_watch = nullptr;  // main thread only

void CALLBACK HookProc(HWINEVENTHOOK, DWORD event, HWND hwnd, LONG object, LONG, DWORD, DWORD) {
  Watch* watch = g_watch;
  if (watch == nullptr || !watch->on_event) return;
  if (event == EVENT_SYSTEM_MOVESIZESTART || event == EVENT_SYSTEM_MOVESIZEEND) {
    watch->on_event(event == EVENT_SYSTEM_MOVESIZESTART ? WindowEvent::kMoveSizeStart : WindowEvent::kMoveSizeEnd, Id(hwnd));
    return;
  }
  if (object != OBJID_WINDOW && object != OBJID_CLIENT) return;
  if (event == EVENT_OBJECT_DESTROY) {
    watch->on_event(WindowEvent::kDestroyed, Id(hwnd));
  } else if (event == EVENT_OBJECT_LOCATIONCHANGE) {
    watch->on_event(WindowEvent::kLocationChanged, Id(hwnd));
  } else {
    watch->on_event(WindowEvent::kOther, Id(hwnd));
  }
}

using GetDpiForWindowFn = UINT(WINAPI*)(HWND);
GetDpiForWindowFn DpiFunction() {
  static const GetDpiForWindowFn fn = reinterpret_cast<GetDpiForWindowFn>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "GetDpiForWindow")));
  return fn;
}

class Win32WindowSystem final : public WindowSystem {
 public:
  ~Win32WindowSystem() override { StopWatching(); }

  std::unique_ptr<OverlayWindow> CreateOverlayWindow(uint32_t* error) override {
    if (!RegisterOverlayClass()) {
      *error = GetLastError();
      return nullptr;
    }
    auto data = std::make_unique<WindowData>();
    HWND hwnd = CreateWindowExW(kExStyle, kClass, kTitle, WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                GetModuleHandleW(nullptr), data.get());
    if (hwnd == nullptr) {
      *error = GetLastError();
      return nullptr;
    }
    SetLayeredWindowAttributes(hwnd, 0, 255, LWA_ALPHA);
    return std::make_unique<Win32OverlayWindow>(hwnd, std::move(data));
  }

  bool Exists(WindowId w) override { return w != 0 && IsWindow(H(w)); }
  bool IsShown(WindowId w) override { return Exists(w) && IsWindowVisible(H(w)) && !IsIconic(H(w)); }
  bool IsEnabled(WindowId w) override { return Exists(w) && IsWindowEnabled(H(w)); }
  bool IsTopmost(WindowId w) override {
    return Exists(w) && (GetWindowLongPtrW(H(w), GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
  }
  ScreenRect ClientRectOnScreen(WindowId w) override {
    RECT r{};
    if (!Exists(w) || !GetClientRect(H(w), &r)) return {};
    POINT a{r.left, r.top}, b{r.right, r.bottom};
    ClientToScreen(H(w), &a);
    ClientToScreen(H(w), &b);
    return {a.x, a.y, b.x, b.y};
  }
  uint32_t Dpi(WindowId w) override {
    const GetDpiForWindowFn fn = DpiFunction();
    const UINT dpi = fn != nullptr && Exists(w) ? fn(H(w)) : 0;
    return dpi != 0 ? dpi : 96;
  }
  uint32_t ProcessOf(WindowId w) override {
    DWORD pid = 0;
    if (Exists(w)) GetWindowThreadProcessId(H(w), &pid);
    return pid;
  }
  WindowId OwnerOf(WindowId w) override { return Exists(w) ? Id(GetWindow(H(w), GW_OWNER)) : 0; }
  WindowId RootOf(WindowId w) override { return Exists(w) ? Id(GetAncestor(H(w), GA_ROOT)) : 0; }
  std::string ClassName(WindowId w) override {
    wchar_t name[65] = {};
    const int n = Exists(w) ? GetClassNameW(H(w), name, 65) : 0;
    return n > 0 ? Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(name), static_cast<size_t>(n)))
                 : std::string();
  }
  WindowId WindowAbove(WindowId w) override { return Exists(w) ? Id(GetWindow(H(w), GW_HWNDPREV)) : 0; }
  WindowId WindowBelow(WindowId w) override { return Exists(w) ? Id(GetWindow(H(w), GW_HWNDNEXT)) : 0; }
  WindowId Foreground() override { return Id(GetForegroundWindow()); }

  WindowId ModalPopupOf(WindowId w) override {
    if (!Exists(w)) return 0;
    const HWND game = H(w);
    const HWND popup = GetLastActivePopup(game);
    if (popup != nullptr && popup != game && IsWindowVisible(popup) && OwnedBy(popup, game)) return Id(popup);
    struct Search {
      HWND game;
      HWND found;
    } search{game, nullptr};
    EnumThreadWindows(
        GetWindowThreadProcessId(game, nullptr),
        [](HWND hwnd, LPARAM param) -> BOOL {
          auto* s = reinterpret_cast<Search*>(param);
          if (hwnd != s->game && IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == s->game) {
            s->found = hwnd;
            return FALSE;
          }
          return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return Id(search.found);
  }
  bool LeftButtonDown() override { return (GetAsyncKeyState(VK_LBUTTON) & 0x8000) != 0; }

  void PlaceInZOrder(WindowId w, Place place, WindowId after, bool async) override {
    HWND insert = HWND_TOP;
    switch (place) {
      case Place::kTopmost: insert = HWND_TOPMOST; break;
      case Place::kNotTopmost: insert = HWND_NOTOPMOST; break;
      case Place::kTop: insert = HWND_TOP; break;
      case Place::kAfter: insert = H(after); break;
    }
    SetWindowPos(H(w), insert, 0, 0, 0, 0,
                 SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE | SWP_NOOWNERZORDER | (async ? SWP_ASYNCWINDOWPOS : 0));
  }

  bool WatchWindow(WindowId game, uint32_t pid, std::function<void(WindowEvent, WindowId)> on_event) override {
    StopWatching();
    if (!Exists(game)) return false;
    watch_.on_event = std::move(on_event);
    hook_ = SetWinEventHook(EVENT_SYSTEM_FOREGROUND, EVENT_OBJECT_LOCATIONCHANGE, nullptr, HookProc, pid,
                            GetWindowThreadProcessId(H(game), nullptr), WINEVENT_OUTOFCONTEXT | WINEVENT_SKIPOWNPROCESS);
    if (hook_ == nullptr) return false;
    g_watch = &watch_;
    return true;
  }
  void StopWatching() override {
    // Unhooked first: no event is delivered after this, so none reaches a watcher that is gone.
    if (hook_ != nullptr) UnhookWinEvent(hook_);
    hook_ = nullptr;
    if (g_watch == &watch_) g_watch = nullptr;
    watch_.on_event = nullptr;
  }

 private:
  static bool OwnedBy(HWND window, HWND owner) {
    HWND o = GetWindow(window, GW_OWNER);
    for (int i = 0; o != nullptr && i < 8; ++i, o = GetWindow(o, GW_OWNER)) {
      if (o == owner) return true;
    }
    return false;
  }

  HWINEVENTHOOK hook_ = nullptr;
  Watch watch_;
};

}  // namespace

// Change events arrive through the main thread's own message pump: no poster is needed.
std::unique_ptr<WindowSystem> WindowSystem::Create(Poster) { return std::make_unique<Win32WindowSystem>(); }

}  // namespace vyo::platform
