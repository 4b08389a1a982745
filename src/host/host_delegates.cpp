#include "host/host_delegates.h"

#include "host/app.h"
#include "platform/process.h"
#include "platform/process_resources.h"
#include "vyo_module.h"

namespace vyo::host {

// The web subsystem numbers module view events as the module interface does.
static_assert(web::kModuleViewFirstFrame == VYOM_EVENT_FIRST_FRAME &&
              web::kModuleViewNavigated == VYOM_EVENT_NAVIGATION_DONE &&
              web::kModuleViewFailed == VYOM_EVENT_VIEW_FAILED &&
              web::kModuleViewDestroyed == VYOM_EVENT_VIEW_DESTROYED);

capture::ViewContent HostDelegates::ContentOf(uint32_t view_id) {
  capture::ViewContent content;
  if (const web::ViewWebState* web = app_.web().Find(view_id)) {
    content.content = web->webview.get();
    content.failed = web->web_failed;
    content.zoom = web->zoom_factor;
  }
  return content;
}

void HostDelegates::OnFramePublished(uint32_t view_id) { app_.popups().OnContentFrame(view_id); }
void HostDelegates::OnWindowedFrame(uint32_t view_id, const uint8_t* bgra, int32_t width, int32_t height) {
  const std::optional<views::ViewFacts> view = app_.views().Facts(view_id);
  if (!view || !view->visible) return;
  app_.windowed().ShowViewFrame(view_id, view->x, view->y, view->z_order, bgra, width, height);
}

bool HostDelegates::CreateNativeView(const views::NativeViewRequest& request) { return app_.view_service().CreateNativeView(request); }

void HostDelegates::OnWebMessageReceived(uint32_t view_id, const web::WebMessage& message) {
  app_.pages().OnWebMessageReceived(view_id, message);
}
void HostDelegates::OnProcessFailed(uint32_t view_id, int32_t kind) { app_.pages().OnProcessFailed(view_id, kind); }
void HostDelegates::OnNavigationStarting(uint32_t view_id, const web::NavigationStartingArgs& args) {
  app_.pages().OnNavigationStarting(view_id, args);
}
void HostDelegates::OnNavigationCompleted(uint32_t view_id, const web::NavigationCompletedArgs& args) {
  app_.pages().OnNavigationCompleted(view_id, args);
}
void HostDelegates::OnDOMContentLoaded(uint32_t view_id, uint64_t navigation_id) {
  app_.pages().OnDOMContentLoaded(view_id, navigation_id);
}
void HostDelegates::OnNewWindowRequested(uint32_t view_id, web::NewWindowArgs& args) {
  app_.pages().OnNewWindowRequested(view_id, args);
}
void HostDelegates::OnPermissionRequested(uint32_t view_id, web::PermissionArgs& args) {
  app_.pages().OnPermissionRequested(view_id, args);
}
void HostDelegates::OnCursorChanged(uint32_t view_id) { app_.pages().OnCursorChanged(view_id); }
void HostDelegates::OnAcceleratorKeyPressed(uint32_t view_id, web::AcceleratorArgs& args) {
  app_.pages().OnAcceleratorKeyPressed(view_id, args);
}

void HostDelegates::OnModuleViewEvent(uint32_t view_id, uint32_t event, uint32_t argument) {
  if (modules::ModuleHost* modules = app_.module_host()) modules->RouteViewEvent(view_id, event, argument);
}

uint32_t HostDelegates::KeyboardModifiers() { return app_.input().keyboard_layout().ModifiersFromKeyboardState(); }

void HostDelegates::OnModulePageMessage(uint32_t view_id, const std::string& json) {
  if (modules::ModuleHost* modules = app_.module_host()) modules->RoutePageMessage(view_id, json);
}

void HostDelegates::OnPageNavigating(uint32_t view_id) { app_.view_service().NoteNavigating(view_id); }

void HostDelegates::OnNavigateFailed(uint32_t view_id, web::HResult hr) {
  app_.popups().OnPopupNavigateFailed(view_id, hr);
}
void HostDelegates::OnViewGivenUp(uint32_t view_id) { app_.popups().OnPopupViewInvalidated(view_id); }

bool HostDelegates::IsPopupView(uint32_t view_id) { return app_.popups().IsManagedView(view_id); }
void HostDelegates::OnPopupNavigationStarting(uint32_t view_id, uint64_t token, const std::u16string& uri) {
  app_.popups().OnPopupNavigationStarting(view_id, token, uri);
}
void HostDelegates::OnPopupNewWindowUri(uint32_t view_id, const std::u16string& uri) {
  app_.popups().OnPopupNewWindowUri(view_id, uri);
}
void HostDelegates::OnPopupDOMContentLoaded(uint32_t view_id, uint64_t token) {
  app_.popups().OnPopupDOMContentLoaded(view_id, token);
}
bool HostDelegates::OnPopupNavigationCompleted(uint32_t view_id, uint64_t token, bool success) {
  return app_.popups().OnPopupNavigationCompleted(view_id, token, success).accepted;
}
void HostDelegates::OnPopupViewInvalidated(uint32_t view_id) { app_.popups().OnPopupViewInvalidated(view_id); }

bool HostDelegates::MakePictureView(const views::NativeViewRequest& request, const web::NativePictures& pictures) {
  return app_.buttons().CreateButtonView(request.view_id, request.x, request.y, request.width, request.height,
                                         request.visible, request.z_order, pictures);
}
bool HostDelegates::UpdatePictureView(uint32_t view_id, const web::NativePictures& pictures) {
  return app_.buttons().UpdateButtonImages(view_id, pictures);
}
bool HostDelegates::DestroyPopupPair(uint32_t view_id) { return app_.popups().DestroyPair(view_id); }
bool HostDelegates::GuardPopupView(uint32_t view_id, const char* label) {
  return app_.popups().GuardExternalMutation(view_id, label);
}
bool HostDelegates::OnPopupButtonEvent(uint32_t view_id, uint32_t code) {
  return app_.popups().OnNativeButtonEvent(view_id, code);
}
bool HostDelegates::PlacePopup(uint32_t view_id, int32_t x, int32_t y) { return app_.popups().PlacePopup(view_id, x, y); }
void HostDelegates::OnPopupSurfaceSize(int32_t width, int32_t height) { app_.popups().OnSurfaceSizeChanged(width, height); }
bool HostDelegates::OpenPopup(const PopupRequest& r) {
  return app_.popups().OpenPopup(r.content_view, r.chrome_view, r.close_view, r.owner_module, r.url, r.title, r.x, r.y,
                                 r.width, r.height, r.reuse);
}
void HostDelegates::ClosePopup(uint32_t view_id) { app_.popups().ClosePopup(view_id, false); }
bool HostDelegates::FilterPopupKey(uint32_t view_id, uint32_t kind, uint64_t wparam) {
  return app_.popups().FilterKey(view_id, kind, wparam);
}

bool HostDelegates::OnPopupPointer(uint32_t view_id, uint32_t kind, int32_t x, int32_t y) {
  return app_.popups().OnFramePointer(view_id, kind, x, y);
}

void HostDelegates::OnModuleViewDestroyed(uint32_t view_id) {
  if (modules::ModuleHost* modules = app_.module_host()) {
    modules->RouteViewEvent(view_id, VYOM_EVENT_VIEW_DESTROYED, 0);
    modules->ForgetView(view_id);
  }
}

void HostDelegates::UpdateHibernation(uint32_t view_id, bool add, bool remove, bool wake) {
  app_.governance().UpdateHibernation(view_id, add, remove, wake);
}
void HostDelegates::WakeExtraView(uint32_t view_id) { app_.governance().WakeExtraView(view_id); }
void HostDelegates::TrimMemory() { app_.governance().TrimMemory(); }

uint32_t HostDelegates::ModuleOwnerOf(uint32_t view_id) {
  modules::ModuleHost* modules = app_.module_host();
  return modules != nullptr ? modules->OwnerOf(view_id) : 0;
}
void HostDelegates::PumpWindowMessages() {
  if (platform::MainThreadWait* wait = app_.main_thread().wait()) wait->PumpMessages(64, 4);
}
platform::GpuDevice* HostDelegates::GpuDevice() { return app_.gpu_device(); }

void HostDelegates::SetHoldAllFrames(bool on) { app_.capture().SetHoldAllFrames(on); }
void HostDelegates::ResetWindowedPointer() { app_.input().ResetWindowedPointer(); }
bool HostDelegates::IsHostBrowserProcess(uint32_t pid) {
  const uint32_t self = platform::CurrentProcessId();
  if (pid == 0 || pid == self) return false;
  for (const platform::ProcessResources& p : platform::ProcessTree(self, /*with_details=*/false)) {
    if (p.id.pid == pid) return true;
  }
  return false;
}

void HostDelegates::OnFocusLost(uint32_t view_id) { app_.input().ReleasePressedButtons(view_id); }

void HostDelegates::OnButtonState(uint32_t view_id, input::ButtonState state) {
  app_.buttons().SetButtonState(view_id, static_cast<uint32_t>(state));
}

void HostDelegates::OnInputRecord(const protocol::InputRecord& record) { app_.input().OnInputRecord(record); }
void HostDelegates::OnDrainEnd() { app_.input().OnDrainEnd(); }

}  // namespace vyo::host
