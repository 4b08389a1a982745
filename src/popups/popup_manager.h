// PopupManager: managed popups. A popup is three views kept together: a native chrome view (frame,
// title bar, title and status text; z 2000), a web content view showing the popup's page inside the
// frame (z 2050) and a native close button (z 2100), all laid out from one popup rectangle and the
// game surface size. The manager keeps the content hidden until it has something to show, lets the
// player drag the popup by its title bar and close it with the button or Escape, repaints the frame
// with the failure text when the content cannot load, refuses outside changes to its views,
// releases the views of a closed popup on the next tick and forgets the popup after two minutes of
// idleness.
//
// Main thread only; no lock of its own. It acts only through the host (web::IWebPopupHost) and
// paints through the decoration painter. Every call out is made with the popup tables consistent:
// a record is looked up again after any call that may come back into the manager (a module told
// of a destroyed view may close or destroy popups from inside that call).
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "popups/decoration.h"
#include "view_service/popup_host.h"

namespace vyo::popups {

// Title-bar metrics from the surface height: title height T, border B, close-button width C.
using PopupMetrics = TitleBarMetrics;

struct Rect {
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// The rectangles of one popup laid out from its frame.
struct PopupLayout {
  Rect chrome, close_button, title_bar, content;
};
PopupLayout LayoutPopup(const Rect& frame, const PopupMetrics& metrics);

// The status shown in the chrome's content area.
using PopupStatus = DecorationState;

// Paints the pictures of a popup's two native views. Failure is an empty answer.
class IDecorationPainter {
 public:
  virtual ~IDecorationPainter() = default;
  // The chrome picture: width x height, title bar T, border B, the title (UTF-8) and the status text.
  virtual std::optional<std::vector<uint8_t>> PaintChrome(int32_t width, int32_t height, int32_t title_height,
                                                          int32_t border, const std::string& title,
                                                          PopupStatus status) = 0;
  // The close button's normal, hover and pressed pictures, width x height each.
  virtual std::optional<web::NativePictures> PaintCloseButton(int32_t width, int32_t height) = 0;
};

// Key record kinds (window-message values) and the key the manager acts on.
constexpr uint32_t kKeyDown = 0x100, kSysKeyDown = 0x104;
// Pointer record kinds of a drag.
constexpr uint32_t kPointerMove = 0x200, kLeftDown = 0x201, kLeftUp = 0x202;
constexpr uint64_t kEscapeKey = 27;
// Native-button event code of a click.
constexpr uint32_t kButtonClick = 5;
// Module view events the manager sends.
constexpr uint32_t kPopupEventNavigateFailed = 2;
constexpr uint32_t kPopupEventClosedByPlayer = 5;
// How long a closed popup's record is kept for reuse.
constexpr uint64_t kPopupForgetMs = 120000;
// Longest title drawn, in UTF-8 bytes (cut at a character boundary).
constexpr size_t kMaxTitleBytes = 512;

class PopupManager {
 public:
  PopupManager(web::IWebPopupHost& host, IDecorationPainter& painter);
  PopupManager(const PopupManager&) = delete;
  PopupManager& operator=(const PopupManager&) = delete;

  // Opens a popup (or, with `reuse`, opens again a closed one with the same ids and owner). A
  // negative x or y, or a width or height below 1, lets the manager choose. False when nothing was
  // opened.
  bool OpenPopup(uint32_t content_view, uint32_t chrome_view, uint32_t close_view, uint32_t owner,
                 const std::u16string& url, const std::string& title, int32_t x, int32_t y, int32_t width,
                 int32_t height, bool reuse);
  // Closes the popup `view` belongs to (any of its three views); `notify` tells its module that the
  // player closed it.
  void ClosePopup(uint32_t view, bool notify);
  // Removes the popup `view` belongs to and destroys its three views at once. False when `view`
  // belongs to no popup.
  bool DestroyPair(uint32_t view);
  // True (with a log line) when `view` belongs to a popup: outside changes to it are refused.
  bool GuardExternalMutation(uint32_t view, const char* label);
  // The overlay placed the popup itself: it moves (kept inside the surface); nothing is published.
  bool PlacePopup(uint32_t view, int32_t x, int32_t y);

  // Input. True when the event or key was the popup's.
  bool OnNativeButtonEvent(uint32_t view, uint32_t code);
  bool FilterKey(uint32_t view, uint32_t msg, uint64_t wparam);
  // A pointer record on a view in overlay presentation, at (x, y) inside the view: on a popup's
  // chrome view a left press in the title bar starts a drag, moves drag and the release ends it.
  // True when the record was the popup's (every pointer record on a chrome view is).
  bool OnFramePointer(uint32_t view, uint32_t kind, int32_t x, int32_t y);
  bool BeginTitleDrag(uint32_t view, int32_t x, int32_t y);
  bool DragTo(int32_t x, int32_t y);
  void EndTitleDrag();

  // Web events of content views. `token` identifies a navigation (0: none).
  bool OnPopupNavigationStarting(uint32_t view, uint64_t token, const std::u16string& uri);
  void OnPopupNewWindowUri(uint32_t view, const std::u16string& uri);
  void OnPopupDOMContentLoaded(uint32_t view, uint64_t token);
  struct Completion {
    bool managed = false;   // the view belongs to a popup
    bool accepted = true;   // false for a stale completion
  };
  Completion OnPopupNavigationCompleted(uint32_t view, uint64_t token, bool success);
  void OnPopupNavigateFailed(uint32_t view, int32_t hr);
  void OnPopupViewInvalidated(uint32_t view);

  // Frames: a captured frame arrived for `view`; reveals waiting for a first frame happen in
  // PumpReveals, once per frame pump.
  void OnContentFrame(uint32_t view);
  void PumpReveals();

  // The surface size as the host reports it (GetPopupSurfaceSize: each side capped).
  void OnSurfaceSizeChanged(int32_t width, int32_t height);
  // Once per main-loop iteration: releases the views of popups closed since the last tick and
  // forgets popups closed for two minutes.
  void PopupTick();
  // Shutdown: every popup's views are destroyed.
  void Shutdown();

  bool IsManagedView(uint32_t view) const { return ContentIdOf(view) != 0; }
  bool IsPopupContent(uint32_t view) const { return popups_.count(view) != 0; }
  bool IsPopupDecor(uint32_t view) const { return parts_.count(view) != 0; }

  // What tests and diagnostics read of a popup.
  struct PopupView {
    uint32_t owner = 0, content_view = 0, chrome_view = 0, close_view = 0;
    Rect rect;
    int32_t requested_width = 0, requested_height = 0;
    std::u16string url;
    std::string title;
    uint64_t nav_token = 0;
    int32_t surface_width = 0, surface_height = 0;
    bool alive = false, revealed = false, reveal_pending = false, dragging = false, views_created = false;
    PopupStatus status = PopupStatus::kNormal;
    uint64_t closed_tick = 0;
  };
  std::optional<PopupView> Find(uint32_t view) const;
  size_t popup_count() const { return popups_.size(); }

 private:
  // The manager's own record of a popup: what tests see, plus which of its views exist and the size
  // each native view was made at (a native view cannot change size: it is made again instead).
  struct ManagedPopup : PopupView {
    uint64_t serial = 0;  // tells this record from one made under the same id during a call out
    bool chrome_made = false, close_made = false, content_made = false;
    int32_t chrome_width = 0, chrome_height = 0, close_width_made = 0, close_height_made = 0;
  };
  enum class Part { kChrome, kClose };

  uint32_t ContentIdOf(uint32_t view) const;
  ManagedPopup* Lookup(uint32_t content_view);
  const ManagedPopup* Lookup(uint32_t content_view) const;
  // The record when it is still the one with `serial` (a call out may have removed or replaced it).
  ManagedPopup* Still(uint32_t content_view, uint64_t serial);
  // True when some popup's record lists `view` as one of its existing views.
  bool ViewClaimed(uint32_t view) const;
  // The popup's views that exist: chrome, close button, content.
  static std::vector<uint32_t> ExistingViews(const ManagedPopup& popup);
  bool CreateViews(uint32_t content_view);
  bool PaintPopupDecoration(uint32_t content_view, PopupStatus status, bool create);
  bool MakeNativeView(uint32_t content_view, uint64_t serial, Part part, const Rect& rect, bool visible,
                      const web::NativePictures& pictures);
  // Repaints an existing popup's decoration in `status` (a failure is logged by the painting).
  void Repaint(uint32_t content_view, PopupStatus status);
  void PublishPopupGeometry(uint32_t content_view, bool with_content_rect);
  void TryReveal(uint32_t content_view, const char* reason);
  void Reveal(uint32_t content_view, const char* reason);
  void HideContent(uint32_t content_view);
  // Closed: not alive, blank, no navigation; its views (if any) are released on the next tick.
  void MarkClosed(ManagedPopup& popup, uint64_t now);
  // The record and its part ids go, with any drag, closed entry or reveal of it.
  void EraseRecord(uint32_t content_view);
  void EndDrag();
  void EndDragOf(uint32_t content_view);
  // Destroys views whose record no longer lists them, one call at a time; a view that a popup made
  // again during an earlier call (a module reopened it from inside that call) is left alone.
  void DestroyViews(const std::vector<uint32_t>& views, uint32_t owner, bool notify_modules);
  PopupMetrics MetricsOf(const ManagedPopup& popup) const;
  void Log(uint32_t view, const char* text) { host_.LogView(view, text); }

  web::IWebPopupHost& host_;
  IDecorationPainter& painter_;
  std::map<uint32_t, ManagedPopup> popups_;  // by content view id
  std::map<uint32_t, uint32_t> parts_;       // chrome and close view ids to the content view id
  std::vector<uint32_t> closed_list_;
  std::vector<std::pair<uint32_t, uint64_t>> reveal_queue_;  // (content id, navigation token)
  uint32_t drag_popup_ = 0;
  int32_t drag_dx_ = 0, drag_dy_ = 0;
  uint64_t next_serial_ = 1;
};

}  // namespace vyo::popups
