// ViewService: the one door of a view's life and the view operations of the host (create or
// resize with EnsureView, native views with CreateNativeView, position, visibility, frame rate,
// z-order, navigation, destroy), the overlay's surface size and presentation mode, and the
// interfaces modules (IModuleServices) and the popup manager (IWebPopupHost) use. Only the view
// service adds and removes registry records and tells the registry's observers what happened.
//
// Registry operations run on the main thread. Module-service and popup-host operations may be
// called from any thread: every one that touches views or sends runs on the main thread, posted
// there in order when called elsewhere; the pure queries answer on the caller's thread.
#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "capture/capture_service.h"
#include "command_dispatch/command_dispatcher.h"
#include "main_thread/main_thread.h"
#include "view_service/module_services.h"
#include "overlay_channel/overlay_channel.h"
#include "platform/clock.h"
#include "view_service/popup_host.h"
#include "renderers/web/page_policy.h"
#include "renderers/web/web_view_manager.h"
#include "views/host_context.h"
#include "views/view_registry.h"

namespace vyo::view_service {

// What the view service tells the host (main thread).
class IViewServiceDelegate {
 public:
  virtual ~IViewServiceDelegate() = default;
  // A module's view is being destroyed with module notification: the module host raises the view's
  // destroyed event and forgets the view.
  virtual void OnModuleViewDestroyed(uint32_t view_id) = 0;
  // An event of a view (web::ModuleViewEvent codes) for the module that owns it.
  virtual void OnModuleViewEvent(uint32_t view_id, uint32_t event, uint32_t argument) = 0;

  // Native views from pictures: the record is made through CreateNativeView(request) and the
  // pictures fill its texture. False when the view or its texture cannot be made.
  virtual bool MakePictureView(const views::NativeViewRequest& request, const web::NativePictures& pictures) = 0;
  virtual bool UpdatePictureView(uint32_t view_id, const web::NativePictures& pictures) = 0;

  // The popup manager, which owns the views of managed popups.
  // Takes the destroy of a popup's view over (all three go); false when the view is no popup's.
  virtual bool DestroyPopupPair(uint32_t view_id) = 0;
  // True (with a log line) when the overlay's change of a popup's view is refused.
  virtual bool GuardPopupView(uint32_t view_id, const char* label) = 0;
  virtual bool OnPopupButtonEvent(uint32_t view_id, uint32_t code) = 0;
  virtual bool PlacePopup(uint32_t view_id, int32_t x, int32_t y) = 0;
  virtual void OnPopupSurfaceSize(int32_t width, int32_t height) = 0;
  virtual bool OpenPopup(const host::PopupRequest& request) = 0;
  virtual void ClosePopup(uint32_t view_id) = 0;
  // True when the popup manager claims the view (its views never hibernate).
  virtual bool IsPopupView(uint32_t view_id) = 0;

  // Resource governance: what a frame-rate or visibility change means for a view's sleep (`add`: a
  // candidate to put to sleep, `remove`: no longer one, `wake`: a sleeping view wakes now), and a
  // sleeping view's wake by a navigation to a real address.
  virtual void UpdateHibernation(uint32_t view_id, bool add, bool remove, bool wake) = 0;
  virtual void WakeExtraView(uint32_t view_id) = 0;
  // Memory trimming (asked for by the popup manager).
  virtual void TrimMemory() = 0;
};

class ViewService final : public host::IModuleServices, public web::IWebPopupHost {
 public:
  ViewService(platform::Clock& clock, const views::HostSettings& settings, views::HostCounters& counters, views::ViewRegistry& views,
              main_thread::MainThread& main_thread, overlay_channel::OverlayChannel& overlay, web::WebViewManager& web, web::PagePolicy& pages,
              capture::CaptureService& capture, IViewServiceDelegate& delegate);

  // The overlay's commands that act on views and the surface.
  void RegisterCommands(command_dispatch::CommandDispatcher& dispatcher);

  // Registry operations (main thread).
  // `keep_visibility`: the call comes from a rectangle change, which never changes the visibility
  // of a view that already exists.
  void EnsureView(uint32_t view_id, int32_t width, int32_t height, bool visible, const std::u16string& url,
                  bool keep_visibility = false);
  void SetViewPosition(uint32_t view_id, int32_t x, int32_t y);
  // Ends the view: modules told first when asked (and the view is a module's), then the
  // observers (closing, the record erased, destroyed).
  void DestroyView(uint32_t view_id, bool notify_modules);
  // Shutdown: every view closes, then the table empties.
  void DestroyAllViews();
  // A native view: whatever had its id is destroyed first (modules told), then the record is made
  // and the observers told (capture makes its texture). False in windowed presentation, which has
  // no surfaces for native views.
  bool CreateNativeView(const views::NativeViewRequest& request);
  // The view's page starts a navigation of its own: what it shows is about to change.
  void NoteNavigating(uint32_t view_id);
  void SetViewVisible(uint32_t view_id, bool visible);
  void ApplyFrameRate(uint32_t view_id, uint32_t rate);
  void ApplyZOrder(uint32_t view_id, int32_t z);
  // The view is told to show `url`: the registry's record, its observers, then the web runtime.
  void NavigateTo(uint32_t view_id, const std::u16string& url);
  void ApplySurfaceInfo(uint32_t width, uint32_t height);

  // Hibernation's two doors. HibernateView releases an extra web view's content, capture and surface
  // exactly as a re-creation would, keeps its record and marks it hibernated: the view's owner
  // module (as the record has it), or nothing when the view is gone, is no extra web view (or is a
  // popup's) or already sleeps. WakeView makes a sleeping view again from its record (the overlay
  // hears ViewCreated with the kept settings) and is false when the view does not sleep.
  std::optional<uint32_t> HibernateView(uint32_t view_id);
  bool WakeView(uint32_t view_id);
  void ApplyPresentationMode(const protocol::SetPresentationModeCmd& cmd);

  // IModuleServices (and the same-named IWebPopupHost operations).
  bool CreateView(uint32_t view_id, uint32_t owner_module, const char16_t* url, int32_t x, int32_t y, int32_t width,
                  int32_t height, bool visible) override;
  void RemoveView(uint32_t view_id) override;
  void SetViewRect(uint32_t view_id, int32_t x, int32_t y, int32_t width, int32_t height) override;
  void ShowView(uint32_t view_id, bool visible) override;
  void SetViewZOrder(uint32_t view_id, int32_t z) override;
  void SetRelayFlagA(uint32_t view_id, bool on) override { SetRelayFlag(view_id, on, false); }
  void SetRelayFlagB(uint32_t view_id, bool on) override { SetRelayFlag(view_id, on, true); }
  void SetViewHitTest(uint32_t view_id, int32_t mode, int32_t alpha_threshold) override;
  void SetViewBackgroundColor(uint32_t view_id, uint32_t argb) override;
  void SetViewFrameRate(uint32_t view_id, int32_t fps) override;
  void SetViewFullRefresh(uint32_t view_id, bool enabled) override;
  void NavigateView(uint32_t view_id, const char16_t* url) override;
  void PostWebMessageToView(uint32_t view_id, const char* utf8_json) override;
  bool GetSurfaceSize(uint32_t* width, uint32_t* height) override;
  bool SendRawMessage(uint32_t type, const uint8_t* bytes, uint32_t length) override;
  void ModuleLog(int32_t level, const char* text) override;
  uint64_t Now() override;
  uint32_t GetParentProcessId() override;
  bool OpenPopup(uint32_t content_view, uint32_t chrome_view, uint32_t close_view, uint32_t owner_module,
                 const char16_t* url, const char* title, int32_t x, int32_t y, int32_t width, int32_t height,
                 bool reuse) override;
  void ClosePopup(uint32_t view_id) override;
  void GetHostDirectory(std::u16string* out) override;
  bool RunOnMainThread(std::function<void()> work) override;
  bool ReserveOverlayFrames(uint32_t count) override { return overlay_.ReservePlaces(count); }
  void ReleaseOverlayFrames(uint32_t count) override { overlay_.ReleasePlaces(count); }
  bool SendReservedMessage(uint32_t type, const uint8_t* bytes, uint32_t length) override;

  // IWebPopupHost.
  bool CreateNativeView(uint32_t view_id, uint32_t owner_module, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t z_order, bool visible, const web::NativePictures& pictures) override;
  bool UpdateNativeView(uint32_t view_id, const web::NativePictures& pictures) override;
  void TrimMemory() override;
  void DeliverModuleViewEvent(uint32_t view_id, uint32_t event, uint32_t argument) override;
  void GetPopupSurfaceSize(int32_t* width, int32_t* height) override;
  void DestroyViewNotifyAll(uint32_t view_id, uint32_t owner_module) override;
  void DestroyViewNotifyOverlay(uint32_t view_id, uint32_t owner_module) override;
  void ShowViewQuietly(uint32_t view_id, bool visible) override;
  void SendPopupState(const protocol::PopupStateMsg& state) override;
  bool IsWindowed() override { return settings_.windowed; }
  void LogView(uint32_t view_id, const char* text) override;

 private:
  void SetRelayFlag(uint32_t view_id, bool on, bool flag_b);
  // Posted to the main thread: the view ends and the overlay is told ViewDestroyed with `owner`
  // (the record's owner when not given).
  void DestroyAndAnnounce(uint32_t view_id, bool notify_modules, std::optional<uint32_t> owner);
  void NotifyViewChanged(const protocol::ViewChangedMsg& msg);
  // How frames of modules and popups dropped by a nearly full queue are named in the log.
  static constexpr const char* kModuleOrPopup = "module or popup";

  platform::Clock& clock_;
  const views::HostSettings& settings_;
  views::HostCounters& counters_;
  views::ViewRegistry& views_;
  main_thread::MainThread& main_thread_;
  overlay_channel::OverlayChannel& overlay_;
  web::WebViewManager& web_;
  web::PagePolicy& pages_;
  capture::CaptureService& capture_;

  // Game surface size reported by the overlay (0 × 0 while unknown).
  std::mutex surface_mutex_;
  IViewServiceDelegate& delegate_;
  uint32_t surface_width_ = 0, surface_height_ = 0;
};

}  // namespace vyo::view_service
