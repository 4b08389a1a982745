// A recording popup host and a decoration painter for popup manager tests. The host appends every
// operation to `calls` as one readable entry ("ShowView 11 1", "CreateNativeView 10 owner=7
// 0,0 300x200 z=2000 visible=1"), keeps the views that exist as the real host would (a native view
// keeps the size it was made at and takes pictures of that size only), and can be told to fail
// creations and updates or to call back into the manager while it destroys a view.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "popups/popup_manager.h"
#include "view_service/popup_host.h"

namespace vyo::testing {

class FakePopupHost final : public web::IWebPopupHost {
 public:
  struct View {
    bool native = false;
    int32_t x = 0, y = 0, width = 0, height = 0;
    bool visible = false;        // as the overlay was told
    bool quiet_visible = false;  // as set without telling the overlay
    int32_t z_order = 0;
    std::u16string url;
  };

  std::vector<std::string> calls;
  std::vector<std::string> logs;  // "text, view_id=N", as the host writes them
  std::vector<protocol::PopupStateMsg> states;
  std::map<uint32_t, View> views;

  int32_t surface_width = 1920, surface_height = 1080;
  uint64_t now = 1000;
  bool windowed = false;
  bool fail_create_view = false;
  std::set<uint32_t> fail_create_native, fail_update_native;
  // Called after a view was destroyed (DestroyViewNotifyAll: `notify_modules` true), the way a
  // module told of it may call back into the manager.
  std::function<void(uint32_t view, bool notify_modules)> on_destroy;
  // Called after a module view event was delivered.
  std::function<void(uint32_t view, uint32_t event)> on_module_event;

  // Entries of `calls` that start with `prefix`.
  std::vector<std::string> Calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
  }
  bool Logged(const std::string& line) const { return std::find(logs.begin(), logs.end(), line) != logs.end(); }
  bool Exists(uint32_t view) const { return views.count(view) != 0; }
  void Clear() {
    calls.clear();
    logs.clear();
    states.clear();
  }

  bool CreateView(uint32_t view_id, uint32_t owner_module, const char16_t* url, int32_t x, int32_t y, int32_t width,
                  int32_t height, bool visible) override {
    const std::u16string text = url != nullptr ? url : u"";
    Add("CreateView " + Id(view_id) + " owner=" + Id(owner_module) + " " + Utf16ToUtf8(text) + " " +
        Place(x, y, width, height) + " visible=" + Flag(visible));
    if (fail_create_view) return false;
    View& v = views[view_id];
    v = View{false, x, y, width, height, visible, visible, 0, text};
    return true;
  }
  void SetViewRect(uint32_t view_id, int32_t x, int32_t y, int32_t width, int32_t height) override {
    Add("SetViewRect " + Id(view_id) + " " + Place(x, y, width, height));
    auto it = views.find(view_id);
    if (it == views.end()) return;
    it->second.x = x;
    it->second.y = y;
    if (!it->second.native) it->second.width = width, it->second.height = height;
  }
  void ShowView(uint32_t view_id, bool visible) override {
    Add("ShowView " + Id(view_id) + " " + Flag(visible));
    if (auto it = views.find(view_id); it != views.end()) it->second.visible = it->second.quiet_visible = visible;
  }
  void SetViewZOrder(uint32_t view_id, int32_t z) override {
    Add("SetViewZOrder " + Id(view_id) + " " + std::to_string(z));
    if (auto it = views.find(view_id); it != views.end()) it->second.z_order = z;
  }
  void SetViewFrameRate(uint32_t view_id, int32_t fps) override {
    Add("SetViewFrameRate " + Id(view_id) + " " + std::to_string(fps));
  }
  void SetViewBackgroundColor(uint32_t view_id, uint32_t argb) override {
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", argb);
    Add("SetViewBackgroundColor " + Id(view_id) + " " + hex);
  }
  void SetRelayFlagA(uint32_t view_id, bool on) override { Add("SetRelayFlagA " + Id(view_id) + " " + Flag(on)); }
  void SetRelayFlagB(uint32_t view_id, bool on) override { Add("SetRelayFlagB " + Id(view_id) + " " + Flag(on)); }
  void SetViewHitTest(uint32_t view_id, int32_t mode, int32_t alpha_threshold) override {
    Add("SetViewHitTest " + Id(view_id) + " " + std::to_string(mode) + " " + std::to_string(alpha_threshold));
  }
  void SetViewFullRefresh(uint32_t view_id, bool enabled) override {
    Add("SetViewFullRefresh " + Id(view_id) + " " + Flag(enabled));
  }
  void NavigateView(uint32_t view_id, const char16_t* url) override {
    const std::u16string text = url != nullptr ? url : u"";
    Add("NavigateView " + Id(view_id) + " " + Utf16ToUtf8(text));
    if (auto it = views.find(view_id); it != views.end()) it->second.url = text;
  }
  uint64_t Now() override { return now; }

  bool CreateNativeView(uint32_t view_id, uint32_t owner_module, int32_t x, int32_t y, int32_t width, int32_t height,
                        int32_t z_order, bool visible, const web::NativePictures& pictures) override {
    Add("CreateNativeView " + Id(view_id) + " owner=" + Id(owner_module) + " " + Place(x, y, width, height) +
        " z=" + std::to_string(z_order) + " visible=" + Flag(visible));
    views.erase(view_id);  // whatever had the id goes first
    if (fail_create_native.count(view_id) != 0 || !Fits(pictures, width, height)) return false;
    views[view_id] = View{true, x, y, width, height, visible, visible, z_order, u""};
    return true;
  }
  bool UpdateNativeView(uint32_t view_id, const web::NativePictures& pictures) override {
    Add("UpdateNativeView " + Id(view_id));
    auto it = views.find(view_id);
    if (it == views.end() || !it->second.native || fail_update_native.count(view_id) != 0) return false;
    return Fits(pictures, it->second.width, it->second.height);
  }
  void DestroyViewNotifyAll(uint32_t view_id, uint32_t owner_module) override { Destroy(view_id, owner_module, true); }
  void DestroyViewNotifyOverlay(uint32_t view_id, uint32_t owner_module) override {
    Destroy(view_id, owner_module, false);
  }
  void TrimMemory() override { Add("TrimMemory"); }
  void ShowViewQuietly(uint32_t view_id, bool visible) override {
    Add("ShowViewQuietly " + Id(view_id) + " " + Flag(visible));
    if (auto it = views.find(view_id); it != views.end()) it->second.quiet_visible = visible;
  }
  void SendPopupState(const protocol::PopupStateMsg& state) override {
    Add("SendPopupState " + Id(state.content_view_id));
    states.push_back(state);
  }
  bool IsWindowed() override { return windowed; }
  void DeliverModuleViewEvent(uint32_t view_id, uint32_t event, uint32_t argument) override {
    Add("DeliverModuleViewEvent " + Id(view_id) + " " + std::to_string(event) + " " + std::to_string(argument));
    if (on_module_event) on_module_event(view_id, event);
  }
  void LogView(uint32_t view_id, const char* text) override {
    const std::string line = std::string(text != nullptr ? text : "popup") + ", view_id=" + Id(view_id);
    Add("LogView " + line);
    logs.push_back(line);
  }
  void GetPopupSurfaceSize(int32_t* width, int32_t* height) override {
    *width = surface_width;
    *height = surface_height;
  }

 private:
  static std::string Id(uint32_t id) { return std::to_string(id); }
  static std::string Flag(bool b) { return b ? "1" : "0"; }
  static std::string Place(int32_t x, int32_t y, int32_t w, int32_t h) {
    return std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h);
  }
  // Three pictures of exactly width x height, as the real host requires.
  static bool Fits(const web::NativePictures& pictures, int32_t width, int32_t height) {
    if (width < 1 || height < 1) return false;
    const size_t bytes = size_t(width) * 4 * size_t(height);
    return std::all_of(pictures.begin(), pictures.end(), [&](const auto& p) { return p.size() == bytes; });
  }
  void Add(std::string entry) { calls.push_back(std::move(entry)); }
  void Destroy(uint32_t view_id, uint32_t owner_module, bool notify_modules) {
    Add(std::string(notify_modules ? "DestroyViewNotifyAll " : "DestroyViewNotifyOverlay ") + Id(view_id) +
        " owner=" + Id(owner_module));
    views.erase(view_id);
    if (on_destroy) on_destroy(view_id, notify_modules);
  }
};

// Paints solid pictures of the size asked for and records what it was asked.
class FakeDecorationPainter final : public popups::IDecorationPainter {
 public:
  struct Chrome {
    int32_t width, height, title_height, border;
    std::string title;
    popups::PopupStatus status;
  };
  std::vector<Chrome> chrome;
  std::vector<std::pair<int32_t, int32_t>> close_buttons;  // (width, height)
  bool fail_chrome = false, fail_close = false;

  std::optional<std::vector<uint8_t>> PaintChrome(int32_t width, int32_t height, int32_t title_height, int32_t border,
                                                  const std::string& title, popups::PopupStatus status) override {
    chrome.push_back({width, height, title_height, border, title, status});
    if (fail_chrome) return std::nullopt;
    return Solid(width, height, 0x23);
  }
  std::optional<web::NativePictures> PaintCloseButton(int32_t width, int32_t height) override {
    close_buttons.emplace_back(width, height);
    if (fail_close) return std::nullopt;
    return web::NativePictures{Solid(width, height, 0x23), Solid(width, height, 0xC4), Solid(width, height, 0xA5)};
  }
  // The status of the newest chrome picture.
  popups::PopupStatus last_status() const { return chrome.back().status; }

 private:
  static std::vector<uint8_t> Solid(int32_t width, int32_t height, uint8_t shade) {
    std::vector<uint8_t> rows(size_t(width) * 4 * size_t(height), shade);
    for (size_t i = 3; i < rows.size(); i += 4) rows[i] = 0xFF;
    return rows;
  }
};

}  // namespace vyo::testing
