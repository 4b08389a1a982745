#include "view_service/view_service.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "platform/process.h"
#include "qos/events.h"

namespace vyo::view_service {
namespace {

int32_t ClampSide(int32_t v) { return std::clamp(v, 1, views::kMaxViewSide); }

}  // namespace

ViewService::ViewService(platform::Clock& clock, const views::HostSettings& settings, views::HostCounters& counters,
                         views::ViewRegistry& views, main_thread::MainThread& main_thread, overlay_channel::OverlayChannel& overlay,
                         web::WebViewManager& web, web::PagePolicy& pages, capture::CaptureService& capture,
                         IViewServiceDelegate& delegate)
    : clock_(clock),
      settings_(settings),
      counters_(counters),
      views_(views),
      main_thread_(main_thread),
      overlay_(overlay),
      web_(web),
      pages_(pages),
      capture_(capture),
      delegate_(delegate) {}

void ViewService::RegisterCommands(command_dispatch::CommandDispatcher& dispatcher) {
  // The overlay's changes to a managed popup's views are refused (the popup manager logs them).
  auto guarded = [this](uint32_t view_id, const char* label) { return delegate_.GuardPopupView(view_id, label); };
  dispatcher.On<protocol::ViewCreateCmd>([this](const protocol::ViewCreateCmd& c) {
    EnsureView(c.view_id, c.width, c.height, c.visible, c.url);
    SetViewPosition(c.view_id, c.x, c.y);
  });
  dispatcher.On<protocol::ViewDestroyCmd>([this](const protocol::ViewDestroyCmd& c) {
    if (delegate_.DestroyPopupPair(c.view_id)) return;
    DestroyView(c.view_id, true);
  });
  dispatcher.On<protocol::ViewSetRectCmd>([this, guarded](const protocol::ViewSetRectCmd& c) {
    if (guarded(c.view_id, "set rect")) return;
    EnsureView(c.view_id, c.width, c.height, true, u"", true);
    SetViewPosition(c.view_id, c.x, c.y);
  });
  dispatcher.On<protocol::ViewNavigateCmd>([this, guarded](const protocol::ViewNavigateCmd& c) {
    if (!guarded(c.view_id, "navigate")) NavigateTo(c.view_id, c.url);
  });
  dispatcher.On<protocol::ViewPostMessageCmd>([this, guarded](const protocol::ViewPostMessageCmd& c) {
    if (!guarded(c.view_id, "post message")) pages_.PostWebMessageToView(c.view_id, c.text);
  });
  dispatcher.On<protocol::ViewSetVisibleCmd>([this, guarded](const protocol::ViewSetVisibleCmd& c) {
    if (!guarded(c.view_id, "set visible")) SetViewVisible(c.view_id, c.visible);
  });
  dispatcher.On<protocol::ViewSetFrameRateCmd>([this, guarded](const protocol::ViewSetFrameRateCmd& c) {
    if (!guarded(c.view_id, "set frame rate")) ApplyFrameRate(c.view_id, c.fps);
  });
  dispatcher.On<protocol::ViewSetBackgroundCmd>([this, guarded](const protocol::ViewSetBackgroundCmd& c) {
    if (!guarded(c.view_id, "set background")) SetViewBackgroundColor(c.view_id, c.argb);
  });
  dispatcher.On<protocol::SurfaceInfoCmd>([this](const protocol::SurfaceInfoCmd& c) { ApplySurfaceInfo(c.width, c.height); });
  dispatcher.On<protocol::SetPresentationModeCmd>([this](const protocol::SetPresentationModeCmd& c) { ApplyPresentationMode(c); });
  dispatcher.On<protocol::ViewSetZOrderCmd>([this](const protocol::ViewSetZOrderCmd& c) { ApplyZOrder(c.view_id, c.z); });
  dispatcher.On<protocol::NativeButtonEventCmd>(
      [this](const protocol::NativeButtonEventCmd& c) { delegate_.OnPopupButtonEvent(c.view_id, c.event); });
  dispatcher.On<protocol::PopupPlaceCmd>([this](const protocol::PopupPlaceCmd& c) { delegate_.PlacePopup(c.view_id, c.x, c.y); });
}

// ---------------------------------------------------------------------------------------------
// Registry operations

void ViewService::EnsureView(uint32_t view_id, int32_t width, int32_t height, bool visible,
                             const std::u16string& url, bool keep_visibility) {
  main_thread_.CheckOnMainThread();
  const uint32_t start = clock_.TickMs();
  width = ClampSide(width);
  height = ClampSide(height);
  enum class Action { kNone, kResize, kCreate };
  Action action = Action::kNone;
  bool existed = false;
  std::shared_ptr<platform::HostWindow> window;
  const bool working_content = web_.HasWorkingContent(view_id);
  {
    std::lock_guard<views::ViewsLock> guard(views_.lock());
    existed = views_.FindLocked(view_id) != nullptr;
    views::ViewState& view = views_.GetOrCreateLocked(view_id);
    if (view.kind == views::ViewKind::kNative) return;
    if (view.hibernated) {
      // A sleeping view only keeps what it will wake with.
      view.width = width;
      view.height = height;
      if (!url.empty()) view.url = url;
      return;
    }
    if (views_.primary_view_id_locked() == 0) views_.set_primary_view_id_locked(view_id);
    const bool size_changed = view.width != width || view.height != height;
    const bool needs_create = !view.has_surface || size_changed;
    if (needs_create && !working_content) {
      action = Action::kCreate;
    } else {
      if (size_changed) {
        view.width = width;
        view.height = height;
        window = view.window;
        action = Action::kResize;
      }
      if (!url.empty()) view.url = url;
    }
  }
  if (action == Action::kResize) {
    if (window) window->Resize(width, height);
    views_.NotifyResized(view_id);
    return;
  }
  if (action != Action::kCreate) return;

  // The old incarnation closes first: its web content and its window go.
  if (existed) views_.NotifyClosing(view_id);
  std::shared_ptr<platform::HostWindow> new_window;
  if (settings_.window_system && !settings_.windowed) {
    // The view's own off-screen window, which will host its visual tree and controller. Without
    // composition the window itself is captured, so it keeps ordinary styles.
    new_window = platform::HostWindow::CreateViewWindow(width, height, /*tool_window=*/false);
  }
  uint32_t count_now = 0;
  {
    std::lock_guard<views::ViewsLock> guard(views_.lock());
    views::ViewState* view = views_.FindLocked(view_id);
    if (view == nullptr) return;
    window = std::exchange(view->window, new_window);  // the old window is destroyed after the lock
    view->view_window = new_window ? new_window->Handle() : 0;
    view->width = width;
    view->height = height;
    // Re-created by a rectangle change, an existing view keeps its stored visibility: resizing a
    // hidden view never reveals it.
    if (!(keep_visibility && existed)) view->visible = visible;
    if (!url.empty()) view->url = url;
    view->has_surface = true;
    count_now = static_cast<uint32_t>(views_.CountLocked());
  }
  window.reset();
  ++counters_.views_created;
  uint32_t peak = counters_.peak_view_count.load();
  while (count_now > peak && !counters_.peak_view_count.compare_exchange_weak(peak, count_now)) {
  }
  // No shared texture is published yet: every view reports its texture as missing.
  qos::Report(qos::ViewCreatedEvent(true, clock_.TickMs() - start, view_id, width, height));
  views_.NotifyCreated(view_id);
}

void ViewService::SetViewPosition(uint32_t view_id, int32_t x, int32_t y) {
  // The overlay places textures itself; the record keeps the place all the same, for the overlay
  // to be told it again when a sleeping view wakes.
  views_.With(view_id, [&](views::ViewState* view) {
    if (view == nullptr) return;
    view->x = x;
    view->y = y;
  });
}

void ViewService::DestroyView(uint32_t view_id, bool notify_modules) {
  main_thread_.CheckOnMainThread();
  uint32_t owner = 0;
  const bool exists = views_.With(view_id, [&](views::ViewState* view) {
    if (view == nullptr && views_.primary_view_id_locked() == view_id) views_.set_primary_view_id_locked(0);
    if (view != nullptr) owner = view->owner_module;
    return view != nullptr;
  });
  if (!exists) return;
  if (notify_modules && owner != 0) delegate_.OnModuleViewDestroyed(view_id);
  views_.NotifyClosing(view_id);
  std::shared_ptr<platform::HostWindow> window;
  {
    std::lock_guard<views::ViewsLock> guard(views_.lock());
    if (views::ViewState* view = views_.FindLocked(view_id)) window = std::move(view->window);
    views_.EraseLocked(view_id);
  }
  window.reset();
  // The view's page state goes with it.
  views_.NotifyDestroyed(view_id);
}

void ViewService::DestroyAllViews() {
  main_thread_.CheckOnMainThread();
  views_.RemoveAllViews();
}

bool ViewService::CreateNativeView(const views::NativeViewRequest& request) {
  main_thread_.CheckOnMainThread();
  if (settings_.windowed) return false;
  // Whatever had this id goes completely first (a web view loses its browser view, texture and page
  // state, its observers told), so no half-destroyed view is left behind.
  DestroyView(request.view_id, true);
  {
    std::lock_guard<views::ViewsLock> guard(views_.lock());
    views::MakeNativeRecord(views_.GetOrCreateLocked(request.view_id), request);
  }
  views_.NotifyCreated(request.view_id);  // the capture service makes the texture and announces it
  return true;
}

void ViewService::NoteNavigating(uint32_t view_id) { views_.NotifyNavigating(view_id); }

namespace {

// What a view's frame rate means for its sleep, decided under views_lock. A rate of 2 or more
// takes the view off the candidates (the governor knows whether it is one).
struct HibernationDecision {
  bool exists = false, add = false, remove = false, wake = false;
};
HibernationDecision DecideHibernation(views::ViewRegistry& views, const views::ViewState& view, bool popup) {
  HibernationDecision d;
  d.exists = true;
  const bool extra = views.IsExtraWebViewLocked(view) && !popup;
  d.add = extra && !view.hibernated && view.frame_rate < 2;
  d.remove = view.frame_rate >= 2;
  d.wake = view.hibernated && view.frame_rate >= 2;
  return d;
}

}  // namespace

void ViewService::SetViewVisible(uint32_t view_id, bool visible) {
  const bool popup = delegate_.IsPopupView(view_id);
  bool hidden = false, shown = false;
  const HibernationDecision d = views_.With(view_id, [&](views::ViewState* view) {
    if (view == nullptr) return HibernationDecision{};
    hidden = view->visible && !visible;
    shown = !view->visible && visible && !view->hibernated;
    view->visible = visible;
    return DecideHibernation(views_, *view, popup);
  });
  if (hidden) views_.NotifyHidden(view_id);
  if (shown) web_.SetMemoryTarget(view_id, false);  // a view shown again may use memory as usual
  if (d.exists) delegate_.UpdateHibernation(view_id, d.add, d.remove, d.wake);
}

void ViewService::ApplyFrameRate(uint32_t view_id, uint32_t rate) {
  rate = std::clamp<uint32_t>(rate, 1, 60);
  const bool popup = delegate_.IsPopupView(view_id);
  const HibernationDecision d = views_.With(view_id, [&](views::ViewState* view) {
    if (view == nullptr) return HibernationDecision{};
    view->frame_rate = rate;
    return DecideHibernation(views_, *view, popup);
  });
  overlay_.SendLog(StringPrintf("SetViewFrameRate, view_id=%u, frame_rate=%u", view_id, rate));
  if (d.exists) delegate_.UpdateHibernation(view_id, d.add, d.remove, d.wake);
}

std::optional<uint32_t> ViewService::HibernateView(uint32_t view_id) {
  main_thread_.CheckOnMainThread();
  if (delegate_.IsPopupView(view_id)) return std::nullopt;
  const std::optional<uint32_t> owner = views_.With(view_id, [&](views::ViewState* view) -> std::optional<uint32_t> {
    if (view == nullptr || !views_.IsExtraWebViewLocked(*view) || view->hibernated) return std::nullopt;
    return view->owner_module;
  });
  if (!owner) return std::nullopt;
  // The content goes as it would for a re-creation: web objects, capture, texture, hit mask.
  views_.NotifyClosing(view_id);
  std::shared_ptr<platform::HostWindow> window;
  {
    std::lock_guard<views::ViewsLock> guard(views_.lock());
    views::ViewState* view = views_.FindLocked(view_id);
    if (view == nullptr) return std::nullopt;
    window = std::exchange(view->window, nullptr);
    view->view_window = 0;
    view->has_surface = false;
    view->hibernated = true;
  }
  window.reset();
  views_.NotifyHibernated(view_id);
  return owner;
}

bool ViewService::WakeView(uint32_t view_id) {
  main_thread_.CheckOnMainThread();
  std::optional<views::ViewState> kept;
  {
    std::lock_guard<views::ViewsLock> guard(views_.lock());
    views::ViewState* view = views_.FindLocked(view_id);
    if (view == nullptr || !view->hibernated) return false;
    view->hibernated = false;
    kept = *view;
  }
  const protocol::ViewCreatedMsg msg{view_id, kept->owner_module, static_cast<uint32_t>(kept->kind), kept->x, kept->y,
                                     kept->width, kept->height, kept->visible, kept->z_order, kept->relay_flag_a,
                                     kept->relay_flag_b};
  overlay_.SendToOverlay(protocol::kViewCreated, protocol::Encode(msg));
  // Made as the overlay made it: the web view manager gives it its background colour and
  // navigates it to the kept URL, capture gives it its texture and, with hit testing on, its mask.
  EnsureView(view_id, kept->width, kept->height, kept->visible, kept->url);
  return true;
}

void ViewService::ApplyZOrder(uint32_t view_id, int32_t z) {
  views_.With(view_id, [&](views::ViewState* view) {
    if (view != nullptr) view->z_order = z;
  });
}

void ViewService::ApplySurfaceInfo(uint32_t width, uint32_t height) {
  {
    std::lock_guard<std::mutex> lock(surface_mutex_);
    if (width == 0 || height == 0 || (width == surface_width_ && height == surface_height_)) return;
    surface_width_ = width;
    surface_height_ = height;
  }
  overlay_.SendLog(StringPrintf("SurfaceInfo %ux%u", width, height));
  int32_t popup_width = 0, popup_height = 0;
  GetPopupSurfaceSize(&popup_width, &popup_height);
  delegate_.OnPopupSurfaceSize(popup_width, popup_height);
}

void ViewService::ApplyPresentationMode(const protocol::SetPresentationModeCmd& c) {
  const uint32_t cmdline_mode = settings_.windowed ? 1 : 0;
  overlay_.SendLog(StringPrintf(
      "SetPresentationMode mode=%u, graphics_api=%u, game_hwnd=%llu, game_pid=%u, cmdline_mode=%u", c.mode,
      c.graphics_api, static_cast<unsigned long long>(c.game_hwnd), c.game_pid, cmdline_mode));
  if (c.mode != cmdline_mode) {
    HostLogf(LogLevel::kError, "presentation mode mismatch, cmdline=%u, message=%u", cmdline_mode, c.mode);
  }
}

// ---------------------------------------------------------------------------------------------
// Services for modules and popups

// View changes come from modules and popups: dropped (with a budgeted log line) rather than failing
// the writer when the queue is nearly full.
void ViewService::NotifyViewChanged(const protocol::ViewChangedMsg& msg) {
  const std::vector<uint8_t> payload = protocol::Encode(msg);
  overlay_.SendDroppable(protocol::kViewChanged, payload.data(), payload.size(), kModuleOrPopup);
}

bool ViewService::CreateView(uint32_t view_id, uint32_t owner_module, const char16_t* url, int32_t x, int32_t y,
                             int32_t width, int32_t height, bool visible) {
  std::u16string url_text = url != nullptr ? std::u16string(url) : std::u16string();
  auto create = [this, view_id, owner_module, url_text, x, y, width, height, visible] {
    const protocol::ViewCreatedMsg msg{view_id, owner_module, 0, x, y, width, height, visible, 0, true, false};
    if (!overlay_.SendToOverlay(protocol::kViewCreated, protocol::Encode(msg))) return false;
    {
      std::lock_guard<views::ViewsLock> guard(views_.lock());
      views::ViewState& view = views_.GetOrCreateLocked(view_id);
      view.x = x;
      view.y = y;
      view.owner_module = owner_module;
      view.relay_flag_a = true;
      view.relay_flag_b = false;
    }
    EnsureView(view_id, width, height, visible, url_text);
    SetViewPosition(view_id, x, y);
    return true;
  };
  if (main_thread_.RunsTasksOnCurrentThread()) return create();
  // From another thread the whole operation is posted, so that it keeps its place among the
  // caller's other operations; the answer is whether the channel can take it.
  if (!overlay_.CanSend()) return false;
  return main_thread_.PostTask([create] { create(); });
}

void ViewService::RemoveView(uint32_t view_id) {
  main_thread_.RunOrPost([this, view_id] {
    // A managed popup's view is the popup manager's to destroy (all three go, each announced).
    if (delegate_.DestroyPopupPair(view_id)) return;
    DestroyAndAnnounce(view_id, true, std::nullopt);
  });
}

void ViewService::DestroyAndAnnounce(uint32_t view_id, bool notify_modules, std::optional<uint32_t> owner) {
  main_thread_.RunOrPost([this, view_id, notify_modules, owner] {
    const uint32_t owner_module =
        owner ? *owner : views_.With(view_id, [](views::ViewState* view) { return view != nullptr ? view->owner_module : 0u; });
    DestroyView(view_id, notify_modules);
    overlay_.SendToOverlay(protocol::kViewDestroyed, protocol::Encode(protocol::ViewDestroyedMsg{view_id, owner_module}));
  });
}

void ViewService::SetViewRect(uint32_t view_id, int32_t x, int32_t y, int32_t width, int32_t height) {
  main_thread_.RunOrPost([this, view_id, x, y, width, height] {
    NotifyViewChanged(protocol::ViewChange::Rect(view_id, x, y, width, height));
    const bool native = views_.With(view_id, [&](views::ViewState* view) {
      if (view == nullptr || view->kind != views::ViewKind::kNative) return false;
      view->x = x;
      view->y = y;
      return true;
    });
    if (native) return;
    EnsureView(view_id, width, height, true, u"", true);
    SetViewPosition(view_id, x, y);
  });
}

void ViewService::ShowView(uint32_t view_id, bool visible) {
  main_thread_.RunOrPost([this, view_id, visible] {
    NotifyViewChanged(protocol::ViewChange::Visible(view_id, visible));
    SetViewVisible(view_id, visible);
  });
}

void ViewService::ShowViewQuietly(uint32_t view_id, bool visible) {
  main_thread_.RunOrPost([this, view_id, visible] { SetViewVisible(view_id, visible); });
}

void ViewService::SetViewZOrder(uint32_t view_id, int32_t z) {
  main_thread_.RunOrPost([this, view_id, z] {
    NotifyViewChanged(protocol::ViewChange::ZOrder(view_id, z));
    ApplyZOrder(view_id, z);
  });
}

void ViewService::SetRelayFlag(uint32_t view_id, bool on, bool flag_b) {
  main_thread_.RunOrPost([this, view_id, on, flag_b] {
    NotifyViewChanged(protocol::ViewChange::Relay(view_id, flag_b, on));
    views_.With(view_id, [&](views::ViewState* view) {
      if (view != nullptr) (flag_b ? view->relay_flag_b : view->relay_flag_a) = on;
    });
  });
}

void ViewService::SetViewHitTest(uint32_t view_id, int32_t mode, int32_t alpha_threshold) {
  main_thread_.RunOrPost([this, view_id, mode, alpha_threshold] {
    const int32_t threshold = alpha_threshold <= 0 ? 32 : std::min(alpha_threshold, 255);
    bool on = false;
    const bool exists = views_.With(view_id, [&](views::ViewState* view) {
      if (view == nullptr) return false;
      on = mode == 1 && !(settings_.windowed && views_.IsExtraWebViewLocked(*view));
      return true;
    });
    if (exists && capture_.SetHitTest(view_id, on, threshold)) NotifyViewChanged(protocol::ViewChange::HitTest(view_id, on, static_cast<uint32_t>(threshold)));
  });
}

void ViewService::SetViewBackgroundColor(uint32_t view_id, uint32_t argb) {
  main_thread_.RunOrPost([this, view_id, argb] {
    web_.SetBackgroundColor(view_id, argb);
    overlay_.SendLog(StringPrintf("SetViewBackgroundColor, view_id=%u, argb=0x%x", view_id, argb));
  });
}

void ViewService::SetViewFrameRate(uint32_t view_id, int32_t fps) {
  const uint32_t rate = fps < 1 ? 1u : static_cast<uint32_t>(fps);
  main_thread_.RunOrPost([this, view_id, rate] { ApplyFrameRate(view_id, rate); });
}

void ViewService::SetViewFullRefresh(uint32_t view_id, bool enabled) {
  main_thread_.RunOrPost([this, view_id, enabled] { capture_.SetViewFullRefresh(view_id, enabled); });
}

void ViewService::NavigateView(uint32_t view_id, const char16_t* url) {
  std::u16string text = url != nullptr ? std::u16string(url) : std::u16string();
  main_thread_.RunOrPost([this, view_id, text] { NavigateTo(view_id, text); });
}

void ViewService::NavigateTo(uint32_t view_id, const std::u16string& url) {
  bool sleeping = false;
  const bool exists = views_.With(view_id, [&](views::ViewState* view) {
    if (view == nullptr) return false;
    view->url = url;
    sleeping = view->hibernated;
    return true;
  });
  if (!exists) return;
  if (sleeping) {
    // A sleeping view wakes for a real address and comes back showing it; otherwise it only keeps
    // the address.
    if (!url.empty() && !EqualsIgnoreCase(url, u"about:blank")) delegate_.WakeExtraView(view_id);
    return;
  }
  views_.NotifyNavigating(view_id);  // frames of the old content are not analysed against the new
  web_.NavigateView(view_id, url);
}

void ViewService::PostWebMessageToView(uint32_t view_id, const char* utf8_json) {
  std::string text = utf8_json != nullptr ? std::string(utf8_json) : std::string();
  main_thread_.RunOrPost([this, view_id, text] { pages_.PostWebMessageToView(view_id, text); });
}

bool ViewService::GetSurfaceSize(uint32_t* width, uint32_t* height) {
  std::lock_guard<std::mutex> lock(surface_mutex_);
  if (surface_width_ == 0 || surface_height_ == 0) return false;
  *width = surface_width_;
  *height = surface_height_;
  return true;
}

// A module's frames never fail the writer: refused while the queue is nearly full (the module host
// accounts the drop per module), and checked again when a posted send runs.
bool ViewService::SendRawMessage(uint32_t type, const uint8_t* bytes, uint32_t length) {
  if (main_thread_.RunsTasksOnCurrentThread()) return overlay_.SendIfRoom(type, bytes, length);
  if (!overlay_.CanSend() || !overlay_.HasRoom()) return false;
  std::vector<uint8_t> copy = bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
  return main_thread_.PostTask([this, type, copy = std::move(copy)] {
    overlay_.SendDroppable(type, copy.data(), copy.size(), kModuleOrPopup);
  });
}

bool ViewService::SendReservedMessage(uint32_t type, const uint8_t* bytes, uint32_t length) {
  main_thread_.CheckOnMainThread();
  const std::vector<uint8_t> payload = bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + length) : std::vector<uint8_t>();
  return overlay_.SendToOverlay(type, payload);
}

void ViewService::ModuleLog(int32_t level, const char* text) {
  if (level <= 0) return;
  const char* prefix = level == 1 ? "MOD-INFO" : level == 2 ? "MOD-WARN" : "MOD-ERROR";
  std::string line = std::string(prefix) + ": " + (text != nullptr ? text : "");
  main_thread_.RunOrPost([this, line = std::move(line)] { overlay_.SendLog(line); });
}

bool ViewService::RunOnMainThread(std::function<void()> work) {
  if (main_thread_.RunsTasksOnCurrentThread()) {
    work();
    return true;
  }
  return main_thread_.PostTask(std::move(work));
}

uint64_t ViewService::Now() { return clock_.Tick64(); }

uint32_t ViewService::GetParentProcessId() { return settings_.parent_pid; }

bool ViewService::OpenPopup(uint32_t content_view, uint32_t chrome_view, uint32_t close_view, uint32_t owner_module,
                            const char16_t* url, const char* title, int32_t x, int32_t y, int32_t width,
                            int32_t height, bool reuse) {
  host::PopupRequest request{content_view, chrome_view, close_view, owner_module,
                             url != nullptr ? std::u16string(url) : std::u16string(),
                             title != nullptr ? std::string(title) : std::string(), x, y, width, height, reuse};
  if (main_thread_.RunsTasksOnCurrentThread()) return delegate_.OpenPopup(request);
  if (!overlay_.CanSend()) return false;
  return main_thread_.PostTask([this, request = std::move(request)] { delegate_.OpenPopup(request); });
}

void ViewService::ClosePopup(uint32_t view_id) {
  main_thread_.RunOrPost([this, view_id] { delegate_.ClosePopup(view_id); });
}

void ViewService::GetHostDirectory(std::u16string* out) {
  std::u16string dir = platform::ExecutableDirectory();
  if (dir.size() > 260) dir.clear();
  *out = dir;
}

bool ViewService::CreateNativeView(uint32_t view_id, uint32_t owner_module, int32_t x, int32_t y, int32_t width,
                                   int32_t height, int32_t z_order, bool visible, const web::NativePictures& pictures) {
  main_thread_.CheckOnMainThread();
  // A view the caller makes again under its id (a popup's frame at a new size) is its own: it goes
  // without telling modules, which would otherwise take it as the end of their view.
  DestroyView(view_id, false);
  const protocol::ViewCreatedMsg msg{view_id, owner_module, static_cast<uint32_t>(views::ViewKind::kNative), x, y, width, height,
                                     visible, z_order, true, true};
  if (!overlay_.SendToOverlay(protocol::kViewCreated, protocol::Encode(msg))) return false;
  const views::NativeViewRequest request{view_id, x, y, width, height, z_order, visible};
  if (!delegate_.MakePictureView(request, pictures)) {
    // The overlay was told of the view: it hears that the view is gone again.
    overlay_.SendToOverlay(protocol::kViewDestroyed, protocol::Encode(protocol::ViewDestroyedMsg{view_id, owner_module}));
    return false;
  }
  views_.With(view_id, [&](views::ViewState* view) {
    if (view == nullptr) return;
    view->owner_module = owner_module;
    view->relay_flag_a = true;
    view->relay_flag_b = true;
  });
  return true;
}

bool ViewService::UpdateNativeView(uint32_t view_id, const web::NativePictures& pictures) {
  main_thread_.CheckOnMainThread();
  return delegate_.UpdatePictureView(view_id, pictures);
}

void ViewService::TrimMemory() {
  main_thread_.RunOrPost([this] { delegate_.TrimMemory(); });
}

void ViewService::DeliverModuleViewEvent(uint32_t view_id, uint32_t event, uint32_t argument) {
  main_thread_.RunOrPost([this, view_id, event, argument] { delegate_.OnModuleViewEvent(view_id, event, argument); });
}

void ViewService::GetPopupSurfaceSize(int32_t* width, int32_t* height) {
  // Before the overlay's first SurfaceInfo popups are laid out on a 1920 x 1080 surface; a side the
  // overlay reports beyond any real surface is capped.
  constexpr uint32_t kMaxSurfaceSide = 16384;
  uint32_t w = 1920, h = 1080;
  GetSurfaceSize(&w, &h);
  *width = static_cast<int32_t>(std::min(w, kMaxSurfaceSide));
  *height = static_cast<int32_t>(std::min(h, kMaxSurfaceSide));
}

void ViewService::DestroyViewNotifyAll(uint32_t view_id, uint32_t owner_module) {
  DestroyAndAnnounce(view_id, true, owner_module);
}

void ViewService::DestroyViewNotifyOverlay(uint32_t view_id, uint32_t owner_module) {
  DestroyAndAnnounce(view_id, false, owner_module);
}

void ViewService::SendPopupState(const protocol::PopupStateMsg& state) {
  main_thread_.RunOrPost([this, state] { overlay_.SendToOverlay(protocol::kPopupState, protocol::Encode(state)); });
}

void ViewService::LogView(uint32_t view_id, const char* text) {
  std::string line = ViewForm(text != nullptr ? text : "popup", view_id);
  main_thread_.RunOrPost([this, line = std::move(line)] { overlay_.SendLog(line); });
}

}  // namespace vyo::view_service
