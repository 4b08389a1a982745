#include "popups/popup_manager.h"

#include <algorithm>
#include <limits>
#include <string_view>

#include "base/text.h"
#include "renderers/web/page_messages.h"

namespace vyo::popups {
namespace {

constexpr int32_t kChromeZOrder = 2000;
constexpr int32_t kContentZOrder = 2050;
constexpr int32_t kCloseZOrder = 2100;
constexpr uint32_t kContentBackground = 0xFF1A1A1A;
constexpr int32_t kContentFrameRate = 60;
// A chosen popup is at least this wide, and this much taller than its title bar (surface allowing).
constexpr int64_t kMinPopupWidth = 320;
constexpr int64_t kMinContentHeight = 120;
constexpr std::u16string_view kBlankUrl = u"about:blank";
constexpr const char* kDefaultTitle = "Fenyra";

int32_t Saturate(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

bool IsBlank(std::u16string_view url) {
  return EqualsIgnoreCase(url, kBlankUrl);
}

// The title drawn: the default when empty, cut at kMaxTitleBytes on a character boundary.
std::string PopupTitle(const std::string& title) {
  if (title.size() <= kMaxTitleBytes) return title.empty() ? kDefaultTitle : title;
  size_t end = kMaxTitleBytes;
  while (end > 0 && (static_cast<unsigned char>(title[end]) & 0xC0) == 0x80) --end;
  return end == 0 ? kDefaultTitle : title.substr(0, end);
}

// One axis of a move kept inside the surface: a side that fits stays within 0..surface - size; one
// that does not fit starts at 0 unless it already starts before it.
int32_t ClampAxis(int64_t pos, int32_t size, int32_t surface) {
  if (size <= surface) return Saturate(std::clamp<int64_t>(pos, 0, int64_t{surface} - size));
  return pos > 0 ? 0 : Saturate(pos);
}

// Moves `rect` to (x, y), kept inside a surface whose sides are both known.
void PlaceInside(Rect& rect, int64_t x, int64_t y, int32_t surface_width, int32_t surface_height) {
  if (surface_width > 0 && surface_height > 0) {
    rect.x = ClampAxis(x, rect.width, surface_width);
    rect.y = ClampAxis(y, rect.height, surface_height);
  } else {
    rect.x = Saturate(x);
    rect.y = Saturate(y);
  }
}

protocol::PopupRect Wire(const Rect& r) {
  return {static_cast<uint32_t>(r.x), static_cast<uint32_t>(r.y), static_cast<uint32_t>(r.width),
          static_cast<uint32_t>(r.height)};
}

}  // namespace

PopupLayout LayoutPopup(const Rect& frame, const PopupMetrics& metrics) {
  const int64_t x = frame.x, y = frame.y, w = frame.width, h = frame.height;
  const int64_t t = metrics.title_height, b = metrics.border, c = metrics.close_width;
  PopupLayout layout;
  layout.chrome = frame;
  layout.close_button = {Saturate(x + w - c), frame.y, metrics.close_width, metrics.title_height};
  layout.title_bar = {frame.x, frame.y, Saturate(std::max<int64_t>(w - c, 1)), metrics.title_height};
  layout.content = {Saturate(x + b), Saturate(y + t), Saturate(std::max<int64_t>(w - 2 * b, 1)),
                    Saturate(std::max<int64_t>(h - t - b, 1))};
  return layout;
}

PopupManager::PopupManager(web::IWebPopupHost& host, IDecorationPainter& painter) : host_(host), painter_(painter) {}

// ---- Records ----

uint32_t PopupManager::ContentIdOf(uint32_t view) const {
  if (popups_.count(view) != 0) return view;
  const auto it = parts_.find(view);
  return it == parts_.end() ? 0 : it->second;
}

PopupManager::ManagedPopup* PopupManager::Lookup(uint32_t content_view) {
  const auto it = popups_.find(content_view);
  return it == popups_.end() ? nullptr : &it->second;
}

const PopupManager::ManagedPopup* PopupManager::Lookup(uint32_t content_view) const {
  const auto it = popups_.find(content_view);
  return it == popups_.end() ? nullptr : &it->second;
}

PopupManager::ManagedPopup* PopupManager::Still(uint32_t content_view, uint64_t serial) {
  ManagedPopup* p = Lookup(content_view);
  return p != nullptr && p->serial == serial ? p : nullptr;
}

bool PopupManager::ViewClaimed(uint32_t view) const {
  const ManagedPopup* p = Lookup(ContentIdOf(view));
  if (p == nullptr) return false;
  return (view == p->content_view && p->content_made) || (view == p->chrome_view && p->chrome_made) ||
         (view == p->close_view && p->close_made);
}

std::optional<PopupManager::PopupView> PopupManager::Find(uint32_t view) const {
  const ManagedPopup* p = Lookup(ContentIdOf(view));
  if (p == nullptr) return std::nullopt;
  return PopupView(*p);
}

PopupMetrics PopupManager::MetricsOf(const ManagedPopup& popup) const {
  return TitleBarMetricsFor(popup.surface_height);
}

std::vector<uint32_t> PopupManager::ExistingViews(const ManagedPopup& popup) {
  std::vector<uint32_t> views;
  if (popup.chrome_made) views.push_back(popup.chrome_view);
  if (popup.close_made) views.push_back(popup.close_view);
  if (popup.content_made) views.push_back(popup.content_view);
  return views;
}

void PopupManager::EraseRecord(uint32_t content_view) {
  const auto it = popups_.find(content_view);
  if (it == popups_.end()) return;
  EndDragOf(content_view);
  for (const uint32_t part : {it->second.chrome_view, it->second.close_view}) {
    const auto p = parts_.find(part);
    if (p != parts_.end() && p->second == content_view) parts_.erase(p);
  }
  std::erase(closed_list_, content_view);
  std::erase_if(reveal_queue_, [&](const auto& entry) { return entry.first == content_view; });
  popups_.erase(it);
}

void PopupManager::MarkClosed(ManagedPopup& popup, uint64_t now) {
  popup.alive = false;
  popup.url = kBlankUrl;
  popup.nav_token = 0;
  popup.closed_tick = now;
  popup.revealed = false;
  popup.reveal_pending = false;
  const bool has_views = popup.chrome_made || popup.close_made || popup.content_made;
  if (has_views && std::find(closed_list_.begin(), closed_list_.end(), popup.content_view) == closed_list_.end()) {
    closed_list_.push_back(popup.content_view);
  }
}

void PopupManager::EndDrag() {
  if (ManagedPopup* p = Lookup(drag_popup_)) p->dragging = false;
  drag_popup_ = 0;
  drag_dx_ = drag_dy_ = 0;
}

void PopupManager::EndDragOf(uint32_t content_view) {
  if (drag_popup_ == content_view) EndDrag();
}

void PopupManager::DestroyViews(const std::vector<uint32_t>& views, uint32_t owner, bool notify_modules) {
  for (const uint32_t view : views) {
    if (ViewClaimed(view)) continue;
    if (notify_modules) {
      host_.DestroyViewNotifyAll(view, owner);
    } else {
      host_.DestroyViewNotifyOverlay(view, owner);
    }
  }
}

// ---- Opening ----

bool PopupManager::OpenPopup(uint32_t content_view, uint32_t chrome_view, uint32_t close_view, uint32_t owner,
                             const std::u16string& url, const std::string& title, int32_t x, int32_t y, int32_t width,
                             int32_t height, bool reuse) {
  if (content_view == 0 || chrome_view == 0 || close_view == 0 || url.empty()) return false;

  int32_t surface_width = 0, surface_height = 0;
  host_.GetPopupSurfaceSize(&surface_width, &surface_height);
  const int64_t sw = surface_width, sh = surface_height;
  const int64_t min_height = int64_t{TitleBarMetricsFor(surface_height).title_height} + kMinContentHeight;
  int64_t w = width < 1 ? sw / 2 : width;
  w = std::min(std::max(w, std::min(sw, kMinPopupWidth)), sw);
  int64_t h = height < 1 ? sh / 2 : height;
  h = std::min(std::max(h, std::min(sh, min_height)), sh);
  Rect rect;
  rect.width = Saturate(std::max<int64_t>(w, 1));
  rect.height = Saturate(std::max<int64_t>(h, 1));
  PlaceInside(rect, x < 0 ? (sw - rect.width) / 2 : x, y < 0 ? (sh - rect.height) / 2 : y, surface_width,
              surface_height);

  ManagedPopup* existing = Lookup(content_view);
  if (reuse && existing != nullptr) {
    if (existing->chrome_view != chrome_view || existing->close_view != close_view || existing->owner != owner) {
      return false;
    }
    ManagedPopup& p = *existing;
    p.url = url;
    p.title = PopupTitle(title);
    p.rect = rect;
    // The size chosen is what later surface changes keep the popup within.
    p.requested_width = rect.width;
    p.requested_height = rect.height;
    p.surface_width = surface_width;
    p.surface_height = surface_height;
    p.nav_token = 0;
    p.alive = true;
    p.closed_tick = 0;
    p.revealed = p.reveal_pending = false;
    p.status = PopupStatus::kNormal;
    std::erase(closed_list_, content_view);
    const uint64_t serial = p.serial;
    if (!p.views_created) {
      if (CreateViews(content_view)) return true;
      if (Still(content_view, serial) != nullptr) ClosePopup(content_view, false);
      return false;
    }
    if (!PaintPopupDecoration(content_view, PopupStatus::kNormal, false)) {
      // The frame could not be brought back: the popup stays closed and its views go on the next tick.
      if (Still(content_view, serial) != nullptr) ClosePopup(content_view, false);
      return false;
    }
    const bool windowed = host_.IsWindowed();
    host_.ShowView(chrome_view, true);
    host_.ShowView(close_view, true);
    HideContent(content_view);
    if (!windowed) host_.ShowViewQuietly(content_view, true);
    host_.SetViewFrameRate(content_view, kContentFrameRate);
    host_.SetViewFullRefresh(content_view, true);
    host_.NavigateView(content_view, url.c_str());
    // A failed navigation may have been reported (and handled) from inside that call.
    if (Still(content_view, serial) == nullptr) return false;
    PublishPopupGeometry(content_view, true);
    return true;
  }

  if (existing != nullptr || owner == 0 || content_view == chrome_view || content_view == close_view ||
      chrome_view == close_view || IsManagedView(content_view) || IsManagedView(chrome_view) ||
      IsManagedView(close_view)) {
    return false;
  }
  ManagedPopup& p = popups_[content_view];
  p.serial = next_serial_++;
  p.owner = owner;
  p.content_view = content_view;
  p.chrome_view = chrome_view;
  p.close_view = close_view;
  p.rect = rect;
  p.requested_width = rect.width;
  p.requested_height = rect.height;
  p.url = url;
  p.title = PopupTitle(title);
  p.surface_width = surface_width;
  p.surface_height = surface_height;
  p.alive = true;
  parts_[chrome_view] = content_view;
  parts_[close_view] = content_view;
  const uint64_t serial = p.serial;
  if (CreateViews(content_view)) return true;
  if (Still(content_view, serial) != nullptr) EraseRecord(content_view);
  return false;
}

bool PopupManager::CreateViews(uint32_t content_view) {
  const ManagedPopup* p = Lookup(content_view);
  if (p == nullptr) return false;
  const uint64_t serial = p->serial;
  if (!PaintPopupDecoration(content_view, p->status, true)) return false;
  p = Still(content_view, serial);
  if (p == nullptr) return false;
  const uint32_t owner = p->owner, chrome = p->chrome_view, close = p->close_view;
  const std::u16string url = p->url;
  const Rect content = LayoutPopup(p->rect, MetricsOf(*p)).content;

  host_.ShowView(chrome, true);
  host_.ShowView(close, true);
  const bool made =
      host_.CreateView(content_view, owner, url.c_str(), content.x, content.y, content.width, content.height, false);
  ManagedPopup* q = Still(content_view, serial);
  if (q == nullptr) {
    // The popup went while its content was being made: the content is nobody's.
    if (made) DestroyViews({content_view}, owner, true);
    return false;
  }
  if (!made) {
    std::vector<uint32_t> undo;
    if (q->chrome_made) undo.push_back(chrome);
    if (q->close_made) undo.push_back(close);
    q->chrome_made = q->close_made = false;
    q->chrome_width = q->chrome_height = q->close_width_made = q->close_height_made = 0;
    DestroyViews(undo, owner, true);
    return false;
  }
  q->content_made = true;

  const bool windowed = host_.IsWindowed();
  host_.SetViewBackgroundColor(content_view, kContentBackground);
  host_.SetViewZOrder(content_view, kContentZOrder);
  host_.SetViewFrameRate(content_view, kContentFrameRate);
  host_.SetRelayFlagA(content_view, true);
  host_.SetRelayFlagB(content_view, true);
  host_.SetViewHitTest(content_view, 0, 0);
  host_.SetViewFullRefresh(content_view, true);
  // Outside windowed presentation the content renders (and is captured) while the overlay still
  // hides it.
  if (!windowed) host_.ShowViewQuietly(content_view, true);

  q = Still(content_view, serial);
  if (q == nullptr) return false;
  q->views_created = true;
  PublishPopupGeometry(content_view, true);
  return true;
}

// ---- Decoration ----

bool PopupManager::PaintPopupDecoration(uint32_t content_view, PopupStatus status, bool create) {
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr) return false;
  p->status = status;
  const uint64_t serial = p->serial;
  const uint32_t chrome = p->chrome_view, close = p->close_view;
  const PopupMetrics metrics = MetricsOf(*p);
  const PopupLayout layout = LayoutPopup(p->rect, metrics);
  const bool visible = create || p->alive;

  std::optional<std::vector<uint8_t>> picture = painter_.PaintChrome(
      layout.chrome.width, layout.chrome.height, metrics.title_height, metrics.border, p->title, status);
  if (!picture) {
    Log(chrome, "popup decor paint failed");
    return false;
  }
  const web::NativePictures chrome_pictures{*picture, *picture, std::move(*picture)};
  const std::optional<web::NativePictures> close_pictures =
      painter_.PaintCloseButton(metrics.close_width, std::max(metrics.title_height, 1));
  if (!close_pictures) {
    Log(close, "popup close paint failed");
    return false;
  }

  if (create) {
    if (!MakeNativeView(content_view, serial, Part::kChrome, layout.chrome, true, chrome_pictures)) return false;
    if (!MakeNativeView(content_view, serial, Part::kClose, layout.close_button, true, *close_pictures)) {
      ManagedPopup* q = Still(content_view, serial);
      if (q != nullptr && q->chrome_made) {
        const uint32_t owner = q->owner;
        q->chrome_made = false;
        q->chrome_width = q->chrome_height = 0;
        DestroyViews({chrome}, owner, true);
      }
      return false;
    }
    return true;
  }

  // A native view keeps the size it was made at: one whose size changed is made again at the new
  // size, and so is one whose pictures cannot be replaced.
  bool whole = true;
  for (const Part part : {Part::kChrome, Part::kClose}) {
    const ManagedPopup* q = Still(content_view, serial);
    if (q == nullptr) return false;
    const bool is_chrome = part == Part::kChrome;
    const uint32_t view = is_chrome ? chrome : close;
    const Rect& rect = is_chrome ? layout.chrome : layout.close_button;
    const web::NativePictures& pictures = is_chrome ? chrome_pictures : *close_pictures;
    const bool same_size =
        is_chrome ? q->chrome_made && q->chrome_width == rect.width && q->chrome_height == rect.height
                  : q->close_made && q->close_width_made == rect.width && q->close_height_made == rect.height;
    bool done = same_size && host_.UpdateNativeView(view, pictures);
    if (!done) done = MakeNativeView(content_view, serial, part, rect, visible, pictures);
    if (!done) {
      Log(view, is_chrome ? "popup decor update failed" : "popup close update failed");
      whole = false;
    }
  }
  const ManagedPopup* q = Still(content_view, serial);
  if (q == nullptr) return false;
  // Only views that exist are placed: placing a missing one would make a new view of that id.
  const bool place_chrome = q->chrome_made, place_close = q->close_made;
  if (place_chrome) {
    host_.SetViewRect(chrome, layout.chrome.x, layout.chrome.y, layout.chrome.width, layout.chrome.height);
  }
  if (place_close) {
    host_.SetViewRect(close, layout.close_button.x, layout.close_button.y, layout.close_button.width,
                      layout.close_button.height);
  }
  return whole;
}

bool PopupManager::MakeNativeView(uint32_t content_view, uint64_t serial, Part part, const Rect& rect, bool visible,
                                  const web::NativePictures& pictures) {
  const ManagedPopup* p = Still(content_view, serial);
  if (p == nullptr) return false;
  const bool is_chrome = part == Part::kChrome;
  const uint32_t view = is_chrome ? p->chrome_view : p->close_view;
  const uint32_t owner = p->owner;
  const bool made = host_.CreateNativeView(view, owner, rect.x, rect.y, rect.width, rect.height,
                                           is_chrome ? kChromeZOrder : kCloseZOrder, visible, pictures);
  ManagedPopup* q = Still(content_view, serial);
  if (q == nullptr) {
    // The popup went during the call (making a view ends whatever had its id first, and the module
    // told of that may end the popup): the new view is nobody's.
    if (made) DestroyViews({view}, owner, true);
    return false;
  }
  // A view that could not be made no longer exists, whatever had the id before.
  if (is_chrome) {
    q->chrome_made = made;
    q->chrome_width = made ? rect.width : 0;
    q->chrome_height = made ? rect.height : 0;
  } else {
    q->close_made = made;
    q->close_width_made = made ? rect.width : 0;
    q->close_height_made = made ? rect.height : 0;
  }
  return made;
}

void PopupManager::Repaint(uint32_t content_view, PopupStatus status) {
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr) return;
  if (!p->views_created) {
    p->status = status;
    return;
  }
  PaintPopupDecoration(content_view, status, false);
}

void PopupManager::PublishPopupGeometry(uint32_t content_view, bool with_content_rect) {
  const ManagedPopup* p = Lookup(content_view);
  if (p == nullptr) return;
  const PopupLayout layout = LayoutPopup(p->rect, MetricsOf(*p));
  protocol::PopupStateMsg msg;
  msg.content_view_id = p->content_view;
  msg.chrome_view_id = p->chrome_view;
  msg.close_view_id = p->close_view;
  msg.chrome = Wire(layout.chrome);
  msg.close_button = Wire(layout.close_button);
  msg.content = Wire(layout.content);
  msg.popup = Wire(p->rect);
  msg.title_bar = Wire(layout.title_bar);
  msg.surface_width = static_cast<uint32_t>(p->surface_width);
  msg.surface_height = static_cast<uint32_t>(p->surface_height);
  const bool place_content = with_content_rect && p->content_made;
  host_.SendPopupState(msg);
  if (place_content) {
    host_.SetViewRect(content_view, layout.content.x, layout.content.y, layout.content.width, layout.content.height);
  }
}

// ---- Revealing ----

void PopupManager::HideContent(uint32_t content_view) {
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr) return;
  p->revealed = false;
  p->reveal_pending = false;
  host_.ShowView(content_view, false);
  host_.ShowViewQuietly(content_view, false);
}

void PopupManager::TryReveal(uint32_t content_view, const char* reason) {
  const bool windowed = host_.IsWindowed();
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr || p->revealed || !p->alive || IsBlank(p->url)) return;
  if (windowed) {
    Reveal(content_view, reason);
    return;
  }
  // The first captured frame shows it (PumpReveals); meanwhile it renders unseen by the overlay.
  p->reveal_pending = true;
  host_.ShowViewQuietly(content_view, true);
}

void PopupManager::Reveal(uint32_t content_view, const char* reason) {
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr || p->revealed || !p->alive || IsBlank(p->url)) return;
  p->revealed = true;
  p->reveal_pending = false;
  host_.ShowView(content_view, true);
  host_.ShowViewQuietly(content_view, true);
  std::string line = "popup content revealed, reason=";
  line += reason != nullptr && *reason != '\0' ? reason : "unknown";
  Log(content_view, line.c_str());
}

void PopupManager::OnContentFrame(uint32_t view) {
  ManagedPopup* p = Lookup(view);
  if (p == nullptr || !p->alive || !p->reveal_pending || p->revealed || p->nav_token == 0) return;
  p->reveal_pending = false;
  reveal_queue_.emplace_back(view, p->nav_token);
}

void PopupManager::PumpReveals() {
  std::vector<std::pair<uint32_t, uint64_t>> due;
  due.swap(reveal_queue_);
  for (const auto& [content_view, token] : due) {
    const ManagedPopup* p = Lookup(content_view);
    if (p != nullptr && p->nav_token == token) Reveal(content_view, "first_frame");
  }
}

// ---- Navigation events of content views ----

bool PopupManager::OnPopupNavigationStarting(uint32_t view, uint64_t token, const std::u16string& uri) {
  const bool windowed = host_.IsWindowed();
  ManagedPopup* p = Lookup(view);
  if (p == nullptr) return false;
  p->nav_token = token;
  if (!uri.empty()) p->url = uri;
  // New content starts: a failure shown for the previous page no longer applies.
  const bool was_failed = p->status == PopupStatus::kFailed;
  p->status = PopupStatus::kNormal;
  const bool alive = p->alive;
  const uint64_t serial = p->serial;
  HideContent(view);
  if (alive && !windowed) host_.ShowViewQuietly(view, true);
  if (alive && was_failed && Still(view, serial) != nullptr) Repaint(view, PopupStatus::kNormal);
  return true;
}

void PopupManager::OnPopupNewWindowUri(uint32_t view, const std::u16string& uri) {
  if (Lookup(view) == nullptr) return;
  // A page inside a popup may open only web pages or the empty page in it (the page policy's rule).
  if (!web::IsNavigableWebContentUri(Utf16ToUtf8(uri))) {
    Log(view, "popup new window refused");
    return;
  }
  const bool windowed = host_.IsWindowed();
  ManagedPopup* p = Lookup(view);
  if (p == nullptr) return;
  p->url = uri;
  p->nav_token = 0;
  p->status = PopupStatus::kNormal;
  const bool alive = p->alive;
  const uint64_t serial = p->serial;
  HideContent(view);
  if (alive) {
    Repaint(view, PopupStatus::kNormal);
    if (Still(view, serial) == nullptr) return;
    if (!windowed) host_.ShowViewQuietly(view, true);
  }
  host_.NavigateView(view, uri.c_str());
}

void PopupManager::OnPopupDOMContentLoaded(uint32_t view, uint64_t token) {
  const ManagedPopup* p = Lookup(view);
  if (p == nullptr) return;
  if (p->nav_token != 0 && p->nav_token == token) {
    TryReveal(view, "dom_content_loaded");
  } else {
    Log(view, "stale popup DOMContentLoaded ignored");
  }
}

PopupManager::Completion PopupManager::OnPopupNavigationCompleted(uint32_t view, uint64_t token, bool success) {
  Completion result;
  result.managed = IsManagedView(view);
  const ManagedPopup* p = Lookup(view);
  if (p == nullptr) return result;
  if (p->nav_token == 0 || p->nav_token != token) {
    Log(view, "stale popup navigation completion ignored");
    result.accepted = false;
    return result;
  }
  if (success || !p->alive) {
    TryReveal(view, "navigation_completed");
    return result;
  }
  HideContent(view);
  Repaint(view, PopupStatus::kFailed);
  return result;
}

void PopupManager::OnPopupNavigateFailed(uint32_t view, int32_t hr) {
  ManagedPopup* p = Lookup(view);
  if (p == nullptr) return;
  p->nav_token = 0;
  const bool alive = p->alive;
  const uint64_t serial = p->serial;
  HideContent(view);
  if (!alive) return;
  Repaint(view, PopupStatus::kFailed);
  if (Still(view, serial) == nullptr) return;
  host_.DeliverModuleViewEvent(view, kPopupEventNavigateFailed, static_cast<uint32_t>(hr));
}

void PopupManager::OnPopupViewInvalidated(uint32_t view) {
  const uint32_t content_view = ContentIdOf(view);
  if (content_view == 0) return;
  Log(view, content_view == view ? "popup content invalidated, destroying pair"
                                 : "popup chrome invalidated, destroying pair");
  DestroyPair(view);
}

// ---- Closing and destroying ----

void PopupManager::ClosePopup(uint32_t view, bool notify) {
  const uint64_t now = host_.Now();
  const uint32_t content_view = ContentIdOf(view);
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr || !p->alive) return;
  EndDragOf(content_view);
  MarkClosed(*p, now);
  const uint32_t chrome = p->chrome_view, close = p->close_view;
  const bool chrome_made = p->chrome_made, close_made = p->close_made, content_made = p->content_made;
  if (chrome_made) host_.ShowView(chrome, false);
  if (close_made) host_.ShowView(close, false);
  if (content_made) {
    host_.ShowView(content_view, false);
    host_.ShowViewQuietly(content_view, false);
  }
  if (notify) host_.DeliverModuleViewEvent(content_view, kPopupEventClosedByPlayer, 0);
}

void PopupManager::PopupTick() {
  std::vector<uint32_t> closed;
  closed.swap(closed_list_);
  for (const uint32_t content_view : closed) {
    ManagedPopup* p = Lookup(content_view);
    if (p == nullptr || p->alive) continue;
    std::vector<uint32_t> views;
    if (p->close_made) views.push_back(p->close_view);
    if (p->chrome_made) views.push_back(p->chrome_view);
    if (p->content_made) views.push_back(p->content_view);
    if (views.empty()) continue;
    std::erase_if(reveal_queue_, [&](const auto& entry) { return entry.first == content_view; });
    p->views_created = false;
    p->chrome_made = p->close_made = p->content_made = false;
    p->chrome_width = p->chrome_height = p->close_width_made = p->close_height_made = 0;
    const uint32_t owner = p->owner;
    DestroyViews(views, owner, false);
    host_.TrimMemory();
    Log(content_view, "popup resources released");
  }

  const uint64_t now = host_.Now();
  const auto idle = [&](const ManagedPopup& p) { return !p.alive && now - p.closed_tick >= kPopupForgetMs; };
  std::vector<uint32_t> forget;
  for (const auto& [content_view, popup] : popups_) {
    if (idle(popup)) forget.push_back(content_view);
  }
  for (const uint32_t content_view : forget) {
    const ManagedPopup* p = Lookup(content_view);
    if (p == nullptr || !idle(*p)) continue;
    Log(content_view, "popup idle timeout");
    DestroyPair(content_view);
  }
}

bool PopupManager::DestroyPair(uint32_t view) {
  const uint32_t content_view = ContentIdOf(view);
  const ManagedPopup* p = Lookup(content_view);
  if (p == nullptr) return false;
  // Only views that exist are destroyed: a released popup's ids may be in use by other views by now.
  const std::vector<uint32_t> views = ExistingViews(*p);
  const uint32_t owner = p->owner;
  EraseRecord(content_view);
  DestroyViews(views, owner, true);
  return true;
}

void PopupManager::Shutdown() {
  std::vector<std::pair<std::vector<uint32_t>, uint32_t>> ends;  // (existing views, owner)
  for (const auto& entry : popups_) ends.emplace_back(ExistingViews(entry.second), entry.second.owner);
  EndDrag();
  popups_.clear();
  parts_.clear();
  closed_list_.clear();
  reveal_queue_.clear();
  for (const auto& [views, owner] : ends) DestroyViews(views, owner, true);
}

bool PopupManager::GuardExternalMutation(uint32_t view, const char* label) {
  if (!IsManagedView(view)) return false;
  std::string line = "managed popup ignores external ";
  line += label != nullptr && *label != '\0' ? label : "mutation";
  Log(view, line.c_str());
  return true;
}

// ---- Placement and input ----

bool PopupManager::PlacePopup(uint32_t view, int32_t x, int32_t y) {
  const uint32_t content_view = ContentIdOf(view);
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr || !p->alive) return false;
  PlaceInside(p->rect, x, y, p->surface_width, p->surface_height);
  p->dragging = false;
  EndDragOf(content_view);
  return true;
}

bool PopupManager::OnFramePointer(uint32_t view, uint32_t kind, int32_t x, int32_t y) {
  const auto part = parts_.find(view);
  if (part == parts_.end()) return false;
  const ManagedPopup* p = Lookup(part->second);
  if (p == nullptr || p->chrome_view != view) return false;
  // The chrome is drawn at the popup's rectangle: the record's point there is a surface point.
  const int32_t surface_x = Saturate(int64_t{p->rect.x} + x);
  const int32_t surface_y = Saturate(int64_t{p->rect.y} + y);
  if (kind == kLeftDown) {
    BeginTitleDrag(view, surface_x, surface_y);
  } else if (kind == kPointerMove) {
    if (drag_popup_ == part->second) DragTo(surface_x, surface_y);
  } else if (kind == kLeftUp) {
    if (drag_popup_ == part->second) EndTitleDrag();
  }
  return true;
}

bool PopupManager::BeginTitleDrag(uint32_t view, int32_t x, int32_t y) {
  const auto part = parts_.find(view);
  if (part == parts_.end()) return false;
  const uint32_t content_view = part->second;
  ManagedPopup* p = Lookup(content_view);
  if (p == nullptr || !p->alive || p->chrome_view != view) return false;
  const PopupMetrics m = MetricsOf(*p);
  const int64_t left = p->rect.x, top = p->rect.y;
  const int64_t right = left + std::max<int64_t>(int64_t{p->rect.width} - m.close_width, 1);
  const int64_t bottom = top + std::max(m.title_height, 1);
  if (x < left || x >= right || y < top || y >= bottom) return false;
  if (drag_popup_ != content_view) EndDrag();
  drag_popup_ = content_view;
  drag_dx_ = Saturate(x - left);
  drag_dy_ = Saturate(y - top);
  p->dragging = true;
  return true;
}

bool PopupManager::DragTo(int32_t x, int32_t y) {
  ManagedPopup* p = Lookup(drag_popup_);
  if (p == nullptr || !p->alive || !p->dragging) {
    EndDrag();
    return false;
  }
  PlaceInside(p->rect, int64_t{x} - drag_dx_, int64_t{y} - drag_dy_, p->surface_width, p->surface_height);
  PublishPopupGeometry(drag_popup_, false);
  return true;
}

void PopupManager::EndTitleDrag() {
  const uint32_t content_view = drag_popup_;
  EndDrag();
  const ManagedPopup* p = Lookup(content_view);
  if (p != nullptr && p->views_created) PublishPopupGeometry(content_view, true);
}

bool PopupManager::OnNativeButtonEvent(uint32_t view, uint32_t code) {
  const uint32_t content_view = ContentIdOf(view);
  const ManagedPopup* p = Lookup(content_view);
  if (p == nullptr || view == content_view) return false;
  if (view == p->close_view && code == kButtonClick) ClosePopup(view, true);
  return true;
}

bool PopupManager::FilterKey(uint32_t view, uint32_t msg, uint64_t wparam) {
  // Key down, up and character records, plain and system.
  const bool key_record = (msg >= kKeyDown && msg <= kKeyDown + 2) || (msg >= kSysKeyDown && msg <= kSysKeyDown + 2);
  if (!key_record || wparam != kEscapeKey) return false;
  uint32_t content_view = ContentIdOf(view);
  if (content_view == 0) {
    for (auto it = popups_.rbegin(); it != popups_.rend(); ++it) {
      if (it->second.alive) {
        content_view = it->first;
        break;
      }
    }
  }
  if (content_view == 0) return false;
  if (msg == kKeyDown || msg == kSysKeyDown) ClosePopup(content_view, true);
  return true;
}

// ---- Surface ----

void PopupManager::OnSurfaceSizeChanged(int32_t width, int32_t height) {
  std::vector<uint32_t> ids;
  ids.reserve(popups_.size());
  for (const auto& entry : popups_) ids.push_back(entry.first);
  for (const uint32_t content_view : ids) {
    ManagedPopup* p = Lookup(content_view);
    if (p == nullptr) continue;
    if (width >= 1 && height >= 1) {
      // The host reports the surface with each side capped (GetPopupSurfaceSize).
      p->surface_width = width;
      p->surface_height = height;
    }
    if (p->surface_width > 0) p->rect.width = std::min(p->rect.width, p->surface_width);
    if (p->surface_height > 0) p->rect.height = std::min(p->rect.height, p->surface_height);
    p->rect.width = std::max(std::min(p->rect.width, p->requested_width), 1);
    p->rect.height = std::max(std::min(p->rect.height, p->requested_height), 1);
    PlaceInside(p->rect, p->rect.x, p->rect.y, p->surface_width, p->surface_height);
    if (!p->views_created) continue;

    const uint64_t serial = p->serial;
    const PopupStatus status = p->status;  // a failed popup keeps its failure text
    PaintPopupDecoration(content_view, status, false);
    p = Still(content_view, serial);
    if (p == nullptr) continue;
    const uint32_t chrome = p->chrome_view, close = p->close_view;
    const bool alive = p->alive, revealed = p->revealed;
    host_.ShowView(chrome, alive);
    host_.ShowView(close, alive);
    if (!alive) {
      host_.ShowView(content_view, false);
    } else if (revealed) {
      host_.ShowView(content_view, true);
      host_.ShowViewQuietly(content_view, true);
    }
    PublishPopupGeometry(content_view, true);
  }
}

}  // namespace vyo::popups
