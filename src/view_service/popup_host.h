// What the host offers the popup manager: the view operations, native views from pixels, quiet
// forms that do not tell the overlay, the popup state message, module view events and a few facts.
// Operations may be called from any thread; every one that touches views or sends runs on the main
// thread (posted there, in order, when called elsewhere). The popup manager itself calls them only
// from the main thread, where they act at once.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "view_service/view_operations.h"

namespace vyo::web {

// The three pictures of a native view (normal, hover, pressed): top-down rows of width x 4 bytes,
// blue, green, red, alpha, premultiplied.
using NativePictures = std::array<std::vector<uint8_t>, 3>;

class IWebPopupHost : public view_service::IViewOperations {
 public:
  // A native view of `owner_module` at (x, y), width x height, from three pictures of that size.
  // Whatever had the id goes first without telling modules (the caller makes its own view again).
  // The overlay is told ViewCreated; when the view cannot be made after that, it is told
  // ViewDestroyed. False when the view was not made.
  virtual bool CreateNativeView(uint32_t view_id, uint32_t owner_module, int32_t x, int32_t y, int32_t width,
                                int32_t height, int32_t z_order, bool visible, const NativePictures& pictures) = 0;
  // New pictures of the native view's present size. False when the view is not a native view of
  // that size or its texture cannot take them.
  virtual bool UpdateNativeView(uint32_t view_id, const NativePictures& pictures) = 0;
  // Destroys the view telling modules and the overlay (ViewDestroyed with `owner_module`).
  virtual void DestroyViewNotifyAll(uint32_t view_id, uint32_t owner_module) = 0;
  // Destroys the view telling only the overlay.
  virtual void DestroyViewNotifyOverlay(uint32_t view_id, uint32_t owner_module) = 0;
  // Memory of released popup views is given back.
  virtual void TrimMemory() = 0;
  // Sets the view's visibility without telling the overlay.
  virtual void ShowViewQuietly(uint32_t view_id, bool visible) = 0;
  virtual void SendPopupState(const protocol::PopupStateMsg& state) = 0;
  virtual bool IsWindowed() = 0;
  // An event of a view (web::ModuleViewEvent codes) for the module that owns it.
  virtual void DeliverModuleViewEvent(uint32_t view_id, uint32_t event, uint32_t argument) = 0;
  // Logs `text` ("popup" when null) followed by ", view_id=" and the id.
  virtual void LogView(uint32_t view_id, const char* text) = 0;
  // The game surface size popups are laid out in: the overlay's last SurfaceInfo, 1920 x 1080 while
  // none has come, each side at most 16384.
  virtual void GetPopupSurfaceSize(int32_t* width, int32_t* height) = 0;
};

}  // namespace vyo::web
