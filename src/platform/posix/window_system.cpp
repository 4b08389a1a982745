// The X11 engine of the window-system port, used when windowed presentation is asked for and a
// display is there (DISPLAY): the overlay window is an override-redirect, 32-bit ARGB top-level
// window of the game window's screen with an empty input shape (clicks go through it). X has no
// topmost band: the engine keeps one for the windows it was asked to make topmost (the overlay's),
// and "top of the normal band" restacks a window directly below them. Window ids are X window ids;
// a window inside a window manager's frame is placed and compared by its top-level ancestor. The
// foreground is the X input focus. The game window's changes (moves, sizes, restacking, mapping,
// destruction) arrive on an event thread with a connection of its own and are posted to the main
// thread.
#include "platform/window_system.h"

#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace vyo::platform {
namespace {

// X errors (a window that went away between two calls) are expected here: they are counted, not
// fatal. The handler is process-wide; the count is read around each call that may fail.
std::mutex g_error_mutex;
std::atomic<int> g_errors{0};
int OnXError(Display*, XErrorEvent*) {
  ++g_errors;
  return 0;
}

class X11WindowSystem;

class X11OverlayWindow final : public OverlayWindow {
 public:
  X11OverlayWindow(Display* display, Window window, Colormap colormap, Visual* visual)
      : display_(display), window_(window), colormap_(colormap), visual_(visual), gc_(XCreateGC(display, window, 0, nullptr)) {}
  ~X11OverlayWindow() override {
    XFreeGC(display_, gc_);
    XDestroyWindow(display_, window_);
    XFreeColormap(display_, colormap_);
    XFlush(display_);
  }
  WindowId id() const override { return window_; }
  void SetBounds(const ScreenRect& r) override {
    XMoveResizeWindow(display_, window_, r.left, r.top, static_cast<unsigned>(r.width()), static_cast<unsigned>(r.height()));
    XFlush(display_);
  }
  void MoveTo(int32_t left, int32_t top) override {
    XMoveWindow(display_, window_, left, top);
    XFlush(display_);
  }
  void Show(bool show) override {
    if (show) {
      XMapWindow(display_, window_);
    } else {
      XUnmapWindow(display_, window_);
    }
    XFlush(display_);
  }
  // Override-redirect windows take no focus from a click; nothing to change.
  void SetActivatable(bool) override {}
  // The 32-bit visual's pixels are premultiplied ARGB words, which in memory on a little-endian
  // machine are the BGRA bytes the views' frames already have.
  bool Present(const uint8_t* bgra, int32_t width, int32_t height) override {
    if (width < 1 || height < 1) return false;
    XImage* image = XCreateImage(display_, visual_, 32, ZPixmap, 0, reinterpret_cast<char*>(const_cast<uint8_t*>(bgra)),
                                 static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
    if (image == nullptr) return false;
    XPutImage(display_, window_, gc_, image, 0, 0, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
    image->data = nullptr;  // the caller's pixels
    XDestroyImage(image);
    XFlush(display_);
    return true;
  }

 private:
  Display* display_;
  Window window_;
  Colormap colormap_;
  Visual* visual_;
  GC gc_;
};

// The game window's change events: a connection of their own read on a thread of their own, each
// event posted to the main thread, where it reaches the callback only while the watch is alive.
class EventWatch {
 public:
  EventWatch(Display* events, WindowSystem::Poster post, std::function<void(WindowEvent, WindowId)> on_event)
      : events_(events), post_(std::move(post)), state_(std::make_shared<State>()) {
    state_->on_event = std::move(on_event);
    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { Run(); });
  }
  ~EventWatch() {
    state_->alive = false;  // main thread: tasks already posted find it dead
    const char byte = 0;
    if (wake_[1] >= 0) (void)!write(wake_[1], &byte, 1);
    stopping_ = true;
    thread_.join();
    XCloseDisplay(events_);
    for (int fd : wake_) {
      if (fd >= 0) close(fd);
    }
  }

 private:
  struct State {
    bool alive = true;  // read and written on the main thread only
    std::function<void(WindowEvent, WindowId)> on_event;
  };
  void Run() {
    pollfd fds[2] = {{ConnectionNumber(events_), POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (!stopping_) {
      if (poll(fds, wake_[0] >= 0 ? 2 : 1, 200) < 0) continue;
      while (!stopping_ && XPending(events_) > 0) {
        XEvent e;
        XNextEvent(events_, &e);
        WindowEvent kind = WindowEvent::kOther;
        WindowId window = 0;
        switch (e.type) {
          case ConfigureNotify:
            kind = WindowEvent::kLocationChanged;
            window = e.xconfigure.window;
            break;
          case DestroyNotify:
            kind = WindowEvent::kDestroyed;
            window = e.xdestroywindow.window;
            break;
          case MapNotify:
          case UnmapNotify:
            window = e.xany.window;
            break;
          default:
            continue;
        }
        std::shared_ptr<State> state = state_;
        post_([state, kind, window] {
          if (state->alive && state->on_event) state->on_event(kind, window);
        });
      }
    }
  }

  Display* events_;
  WindowSystem::Poster post_;
  std::shared_ptr<State> state_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

class X11WindowSystem final : public WindowSystem {
 public:
  X11WindowSystem(Display* display, Poster post) : display_(display), root_(DefaultRootWindow(display)), post_(std::move(post)) {
    XSetErrorHandler(OnXError);
    pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
  }
  ~X11WindowSystem() override {
    StopWatching();
    XCloseDisplay(display_);
  }

  std::unique_ptr<OverlayWindow> CreateOverlayWindow(uint32_t* error) override {
    XVisualInfo info{};
    if (!XMatchVisualInfo(display_, DefaultScreen(display_), 32, TrueColor, &info)) {
      *error = 1;  // no 32-bit visual: the window could not be transparent
      return nullptr;
    }
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.colormap = XCreateColormap(display_, root_, info.visual, AllocNone);
    attributes.background_pixel = 0;
    attributes.border_pixel = 0;
    const Window window =
        XCreateWindow(display_, root_, 0, 0, 1, 1, 0, 32, InputOutput, info.visual,
                      CWOverrideRedirect | CWColormap | CWBackPixel | CWBorderPixel, &attributes);
    if (window == 0) {
      *error = 2;
      return nullptr;
    }
    // Click-through: an empty input shape.
    XShapeCombineRectangles(display_, window, ShapeInput, 0, 0, nullptr, 0, ShapeSet, Unsorted);
    XStoreName(display_, window, "FenyraOverlay");
    XClassHint hint{const_cast<char*>("FenyraOverlay"), const_cast<char*>("FenyraOverlayWindowedHost")};
    XSetClassHint(display_, window, &hint);
    const unsigned long pid = static_cast<unsigned long>(getpid());
    XChangeProperty(display_, window, pid_atom_, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    XFlush(display_);
    return std::make_unique<X11OverlayWindow>(display_, window, attributes.colormap, info.visual);
  }

  bool Exists(WindowId w) override {
    XWindowAttributes a;
    return Attributes(w, &a);
  }
  bool IsShown(WindowId w) override {
    XWindowAttributes a;
    return Attributes(w, &a) && a.map_state == IsViewable;
  }
  bool IsEnabled(WindowId w) override { return Exists(w); }
  bool IsTopmost(WindowId w) override { return topmost_.count(TopLevel(w)) != 0; }
  ScreenRect ClientRectOnScreen(WindowId w) override {
    XWindowAttributes a;
    if (!Attributes(w, &a)) return {};
    int x = 0, y = 0;
    Window child = 0;
    if (!Trap([&] { XTranslateCoordinates(display_, static_cast<Window>(w), root_, 0, 0, &x, &y, &child); })) return {};
    return {x, y, x + a.width, y + a.height};
  }
  uint32_t Dpi(WindowId) override { return 96; }
  uint32_t ProcessOf(WindowId w) override {
    uint32_t pid = 0;
    Trap([&] {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(display_, static_cast<Window>(w), pid_atom_, 0, 1, False, XA_CARDINAL, &type, &format,
                             &count, &after, &data) == Success &&
          data != nullptr) {
        if (format == 32 && count == 1) pid = static_cast<uint32_t>(*reinterpret_cast<unsigned long*>(data));
        XFree(data);
      }
    });
    return pid;
  }
  WindowId OwnerOf(WindowId w) override {
    Window owner = 0;
    Trap([&] { XGetTransientForHint(display_, static_cast<Window>(w), &owner); });
    return owner;
  }
  WindowId RootOf(WindowId w) override { return TopLevel(w); }
  std::string ClassName(WindowId w) override {
    std::string name;
    Trap([&] {
      XClassHint hint{};
      if (XGetClassHint(display_, static_cast<Window>(w), &hint)) {
        if (hint.res_class != nullptr) name = hint.res_class;
        XFree(hint.res_name);
        XFree(hint.res_class);
      }
    });
    return name;
  }
  WindowId WindowAbove(WindowId w) override { return Neighbour(w, +1); }
  WindowId WindowBelow(WindowId w) override { return Neighbour(w, -1); }
  WindowId Foreground() override {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display_, &focus, &revert);
    if (focus == None || focus == PointerRoot || focus == root_) return 0;
    return TopLevel(focus);
  }
  WindowId ModalPopupOf(WindowId) override { return 0; }
  bool LeftButtonDown() override {
    Window r = 0, c = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(display_, root_, &r, &c, &rx, &ry, &wx, &wy, &mask);
    return (mask & Button1Mask) != 0;
  }

  void PlaceInZOrder(WindowId w, Place place, WindowId after, bool) override {
    const Window top = static_cast<Window>(TopLevel(w));
    if (top == 0) return;
    XWindowChanges changes{};
    switch (place) {
      case Place::kTopmost:
        topmost_.insert(top);
        Trap([&] { XRaiseWindow(display_, top); });
        break;
      case Place::kNotTopmost:
      case Place::kTop: {
        if (place == Place::kNotTopmost) topmost_.erase(top);
        if (topmost_.count(top) != 0) {
          Trap([&] { XRaiseWindow(display_, top); });
          break;
        }
        // The top of the normal band: directly below the lowest topmost window, or the very top.
        const Window lowest = LowestTopmost();
        if (lowest == 0) {
          Trap([&] { XRaiseWindow(display_, top); });
        } else {
          changes.sibling = lowest;
          changes.stack_mode = Below;
          Trap([&] { XConfigureWindow(display_, top, CWSibling | CWStackMode, &changes); });
        }
        break;
      }
      case Place::kAfter:
        changes.sibling = static_cast<Window>(TopLevel(after));
        changes.stack_mode = Below;
        if (changes.sibling != 0) Trap([&] { XConfigureWindow(display_, top, CWSibling | CWStackMode, &changes); });
        break;
    }
    XFlush(display_);
  }

  bool WatchWindow(WindowId game, uint32_t, std::function<void(WindowEvent, WindowId)> on_event) override {
    StopWatching();
    if (!post_) return false;
    Display* events = XOpenDisplay(DisplayString(display_));
    if (events == nullptr) return false;
    bool selected = false;
    {
      std::lock_guard<std::mutex> lock(g_error_mutex);
      const int before = g_errors.load();
      XSelectInput(events, static_cast<Window>(game), StructureNotifyMask);
      XSync(events, False);
      selected = g_errors.load() == before;
    }
    if (!selected) {
      XCloseDisplay(events);
      return false;
    }
    watch_ = std::make_unique<EventWatch>(events, post_, std::move(on_event));
    return true;
  }
  void StopWatching() override { watch_.reset(); }

 private:
  // Runs `call` and reports whether it raised no X error.
  template <typename F>
  bool Trap(F call) {
    std::lock_guard<std::mutex> lock(g_error_mutex);
    XSync(display_, False);
    const int before = g_errors.load();
    call();
    XSync(display_, False);
    return g_errors.load() == before;
  }
  bool Attributes(WindowId w, XWindowAttributes* a) {
    if (w == 0) return false;
    Status ok = 0;
    return Trap([&] { ok = XGetWindowAttributes(display_, static_cast<Window>(w), a); }) && ok != 0;
  }
  // The root's child that holds `w` (itself when it is one); 0 when it is gone.
  WindowId TopLevel(WindowId w) {
    Window current = static_cast<Window>(w);
    for (int i = 0; current != 0 && i < 16; ++i) {
      Window root = 0, parent = 0, *children = nullptr;
      unsigned int count = 0;
      if (!Trap([&] { XQueryTree(display_, current, &root, &parent, &children, &count); })) return 0;
      if (children != nullptr) XFree(children);
      if (parent == root_ || parent == 0) return current;
      current = parent;
    }
    return 0;
  }
  // The root's children, bottom first.
  std::vector<Window> Stack() {
    std::vector<Window> out;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, root_, &root, &parent, &children, &count) && children != nullptr) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  }
  WindowId Neighbour(WindowId w, int direction) {
    const Window top = static_cast<Window>(TopLevel(w));
    const std::vector<Window> stack = Stack();
    for (size_t i = 0; i < stack.size(); ++i) {
      if (stack[i] != top) continue;
      const size_t j = i + static_cast<size_t>(direction);
      return j < stack.size() ? stack[j] : 0;
    }
    return 0;
  }
  Window LowestTopmost() {
    for (Window w : Stack()) {
      if (topmost_.count(w) != 0) return w;
    }
    return 0;
  }

  Display* display_;
  Window root_;
  Poster post_;
  Atom pid_atom_ = 0;
  std::set<Window> topmost_;
  std::unique_ptr<EventWatch> watch_;
};

}  // namespace

std::unique_ptr<WindowSystem> WindowSystem::Create(Poster post_to_main) {
  // Two connections are used from two threads (the event thread has its own).
  static std::once_flag threads;
  std::call_once(threads, [] { XInitThreads(); });
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return nullptr;  // headless: no window of its own
  return std::make_unique<X11WindowSystem>(display, std::move(post_to_main));
}

}  // namespace vyo::platform
