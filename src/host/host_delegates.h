// HostDelegates: the one adapter through which subsystems reach upward. Each subsystem declares the
// few calls it makes to the host as a delegate interface and takes it in its constructor; this
// object implements them all by forwarding to the application's subsystems. It is built before the
// subsystems and used only once they all exist (the host's start-up and main loop), so construction
// order never matters to it.
#pragma once
#include <cstdint>
#include <string>

#include "capture/capture_delegate.h"
#include "capture/native_buttons.h"
#include "governance/resource_governor.h"
#include "input/focus_controller.h"
#include "input/input_router.h"
#include "renderers/web/page_policy.h"
#include "renderers/web/web_view_manager.h"
#include "shared_channels/shared_channels.h"
#include "windowed/windowed_presenter.h"
#include "view_service/view_service.h"

namespace vyo::host {

class WebViewHostApp;

class HostDelegates final : public capture::ICaptureDelegate,
                            public capture::INativeButtonsDelegate,
                            public web::IWebViewManagerDelegate,
                            public web::IPagePolicyDelegate,
                            public view_service::IViewServiceDelegate,
                            public input::IFocusDelegate,
                            public input::IInputRouterDelegate,
                            public governance::IGovernanceDelegate,
                            public windowed::IWindowedDelegate,
                            public shared_channels::IInputSink {
 public:
  explicit HostDelegates(WebViewHostApp& app) : app_(app) {}

  // Capture: what a view shows (the web view manager's answer); published frames reveal popups.
  capture::ViewContent ContentOf(uint32_t view_id) override;
  void OnFramePublished(uint32_t view_id) override;
  // Windowed presentation: the frame goes to the host's window at the view's place and z-order.
  void OnWindowedFrame(uint32_t view_id, const uint8_t* bgra, int32_t width, int32_t height) override;
  // Native buttons: their views are made by the view service.
  bool CreateNativeView(const views::NativeViewRequest& request) override;

  // Web: page events go to the page policy; events and page messages of module views to the
  // module host; a page's own navigation to the view service.
  void OnWebMessageReceived(uint32_t view_id, const web::WebMessage& message) override;
  void OnProcessFailed(uint32_t view_id, int32_t kind) override;
  void OnNavigationStarting(uint32_t view_id, const web::NavigationStartingArgs& args) override;
  void OnNavigationCompleted(uint32_t view_id, const web::NavigationCompletedArgs& args) override;
  void OnDOMContentLoaded(uint32_t view_id, uint64_t navigation_id) override;
  void OnNewWindowRequested(uint32_t view_id, web::NewWindowArgs& args) override;
  void OnPermissionRequested(uint32_t view_id, web::PermissionArgs& args) override;
  void OnCursorChanged(uint32_t view_id) override;
  void OnAcceleratorKeyPressed(uint32_t view_id, web::AcceleratorArgs& args) override;
  void OnModuleViewEvent(uint32_t view_id, uint32_t event, uint32_t argument) override;
  uint32_t KeyboardModifiers() override;
  void OnModulePageMessage(uint32_t view_id, const std::string& json) override;
  void OnPageNavigating(uint32_t view_id) override;
  void OnNavigateFailed(uint32_t view_id, web::HResult hr) override;
  void OnViewGivenUp(uint32_t view_id) override;

  // Managed popups: page events, the overlay's commands, keys and button events of their views go
  // to the popup manager; their native views are made by the native buttons.
  bool IsPopupView(uint32_t view_id) override;
  void OnPopupNavigationStarting(uint32_t view_id, uint64_t token, const std::u16string& uri) override;
  void OnPopupNewWindowUri(uint32_t view_id, const std::u16string& uri) override;
  void OnPopupDOMContentLoaded(uint32_t view_id, uint64_t token) override;
  bool OnPopupNavigationCompleted(uint32_t view_id, uint64_t token, bool success) override;
  void OnPopupViewInvalidated(uint32_t view_id) override;
  bool MakePictureView(const views::NativeViewRequest& request, const web::NativePictures& pictures) override;
  bool UpdatePictureView(uint32_t view_id, const web::NativePictures& pictures) override;
  bool DestroyPopupPair(uint32_t view_id) override;
  bool GuardPopupView(uint32_t view_id, const char* label) override;
  bool OnPopupButtonEvent(uint32_t view_id, uint32_t code) override;
  bool PlacePopup(uint32_t view_id, int32_t x, int32_t y) override;
  void OnPopupSurfaceSize(int32_t width, int32_t height) override;
  bool OpenPopup(const PopupRequest& request) override;
  void ClosePopup(uint32_t view_id) override;
  bool FilterPopupKey(uint32_t view_id, uint32_t kind, uint64_t wparam) override;
  bool OnPopupPointer(uint32_t view_id, uint32_t kind, int32_t x, int32_t y) override;

  // View service: a module's view going with module notification; hibernation decisions, wakes and
  // trims go to the resource governor.
  void OnModuleViewDestroyed(uint32_t view_id) override;
  void UpdateHibernation(uint32_t view_id, bool add, bool remove, bool wake) override;
  void WakeExtraView(uint32_t view_id) override;
  void TrimMemory() override;

  // Resource governance: the module host's owner of a view, the main thread's message pump, the
  // GPU device.
  uint32_t ModuleOwnerOf(uint32_t view_id) override;
  void PumpWindowMessages() override;
  platform::GpuDevice* GpuDevice() override;

  // Windowed presentation: render pauses hold every view's frames; a hidden window releases the
  // pointer's buttons; the host's browser processes are its own process tree.
  void SetHoldAllFrames(bool on) override;
  void ResetWindowedPointer() override;
  bool IsHostBrowserProcess(uint32_t pid) override;

  // Input: the focus lost releases the view's pressed buttons; button pictures go to the native
  // buttons; the input ring's records go to the input router.
  void OnFocusLost(uint32_t view_id) override;
  void OnButtonState(uint32_t view_id, input::ButtonState state) override;
  void OnInputRecord(const protocol::InputRecord& record) override;
  void OnDrainEnd() override;

 private:
  WebViewHostApp& app_;
};

}  // namespace vyo::host
