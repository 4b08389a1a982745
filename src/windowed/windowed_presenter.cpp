#include "windowed/windowed_presenter.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "protocol/protocol.h"

namespace vyo::windowed {
namespace {

using platform::WindowId;
using Place = platform::WindowSystem::Place;

// How far z-order walks go.
constexpr int kZOrderSteps = 64;

bool Before(uint32_t deadline, uint32_t now) { return static_cast<int32_t>(deadline - now) > 0; }

uint32_t NonZero(uint32_t tick) { return tick != 0 ? tick : 1; }

}  // namespace

const char* OwnerKindName(OwnerKind kind) {
  switch (kind) {
    case OwnerKind::kNone: return "none";
    case OwnerKind::kGame: return "game";
    case OwnerKind::kOverlay: return "overlay";
    case OwnerKind::kHost: return "host";
    case OwnerKind::kWebView: return "webview";
    case OwnerKind::kForeign: return "foreign";
  }
  return "none";
}

WindowedPresenter::WindowedPresenter(platform::Clock& clock, overlay_channel::OverlayChannel& overlay,
                                     IWindowedDelegate& delegate, uint32_t host_pid)
    : clock_(clock), overlay_(overlay), delegate_(delegate), host_pid_(host_pid) {}

WindowedPresenter::~WindowedPresenter() { Shutdown(); }

bool WindowedPresenter::Init(std::unique_ptr<platform::WindowSystem> windows, WindowId game, uint32_t game_pid,
                             uint32_t freeze_ms) {
  windows_ = std::move(windows);
  uint32_t error = 0;
  if (windows_) window_ = windows_->CreateOverlayWindow(&error);
  if (!window_) {
    HostLogf(LogLevel::kError, "windowed overlay window create failed, err=%lu", static_cast<unsigned long>(error));
    return false;
  }
  game_ = game;
  game_pid_ = game_pid;
  tracker_ = std::make_unique<GameWindowTracker>(clock_, *windows_, host_pid_);
  const bool hooked = tracker_->Start(game, game_pid, [this](const GameWindowState& s) { OnGameWindowState(s); });
  tracker_->Poll(clock_.TickMs());
  const platform::ScreenRect client = tracker_->last().rect;
  std::string line = StringPrintf("windowed present ready, overlay=0x%llx, game_hwnd=0x%llx, game_pid=%u, client=%dx%d, win_event_hook=%d",
                                  static_cast<unsigned long long>(window_->id()), static_cast<unsigned long long>(game),
                                  game_pid, client.width(), client.height(), hooked ? 1 : 0);
  if (freeze_ms != 0) line += StringPrintf(", freeze_mask_ms=%u (hit mask diagnostics)", freeze_ms);
  overlay_.SendLog(line);
  if (!hooked) overlay_.SendLog("game window change events unavailable, tracking by polling every 100 ms");
  return true;
}

void WindowedPresenter::Shutdown() {
  if (tracker_) tracker_->Stop();
  tracker_.reset();
  window_.reset();
}

void WindowedPresenter::SendRenderState(bool paused) {
  overlay_.SendToOverlay(protocol::kWindowedRenderState,
                         protocol::Encode(protocol::WindowedRenderStateMsg{paused ? 1u : 0u}));
  render_notice_tick_ = NonZero(clock_.TickMs());
}

// ---------------------------------------------------------------------------------------------
// The game window's state

void WindowedPresenter::OnGameWindowState(const GameWindowState& s) {
  const uint32_t now = clock_.TickMs();
  if (!s.valid) {
    delegate_.ResetWindowedPointer();
    Place(s.rect, false);
    if (!game_window_gone_) {
      game_window_gone_ = true;
      overlay_.SendLog("game window gone, overlay hidden");
    }
    EndRenderPause();
    return;
  }
  if (game_window_gone_) {
    game_window_gone_ = false;
    overlay_.SendLog("game window back");
  }
  if (s.modal_popup != modal_popup_shown_) {
    modal_popup_shown_ = s.modal_popup;
    if (s.modal_popup) {
      overlay_.SendLog(StringPrintf("windowed overlay yield to game modal popup, popup=0x%llx, class=",
                                    static_cast<unsigned long long>(s.popup)) +
                       windows_->ClassName(s.popup));
    } else {
      overlay_.SendLog("windowed overlay resume, game modal popup closed");
    }
  }
  if (s.moving && !game_moving_) {
    overlay_.SendLog("game window move/size begin, overlay render paused");
    game_moving_ = true;
    render_resume_deadline_ = 0;
    if (!render_paused_) {
      render_paused_ = true;
      render_pause_tick_ = NonZero(now);
      frozen_logged_ = false;
      delegate_.SetHoldAllFrames(true);
      SendRenderState(true);
    }
  } else if (!s.moving && game_moving_) {
    game_moving_ = false;
    render_resume_deadline_ = NonZero(now + kResumeDelayMs);
    overlay_.SendLog("game window move/size end, overlay render resume deferred");
  }
  if (game_moving_ || render_paused_) {
    MoveOnly(s);
    return;
  }
  const bool shown = s.visible && !s.modal_popup;
  const bool topmost = WantTopmost(shown);
  topmost_mode_ = topmost;
  if (!shown) delegate_.ResetWindowedPointer();
  Place(s.rect, shown);
  if (shown && topmost != last_topmost_) {
    AssertZOrder(true);
    overlay_.SendLog(topmost ? "windowed session topmost on" : "windowed session topmost off");
  }
  last_topmost_ = topmost;
}

bool WindowedPresenter::WantTopmost(bool shown) {
  return shown && windows_ && ClassifyWindow(windows_->Foreground()) != OwnerKind::kForeign;
}

OwnerKind WindowedPresenter::ClassifyWindow(WindowId window) {
  if (window == 0 || !windows_) return OwnerKind::kNone;
  const WindowId own = window_id();
  if (own != 0 && (window == own || windows_->RootOf(window) == own || windows_->OwnerOf(window) == own)) {
    return OwnerKind::kOverlay;
  }
  const uint32_t pid = windows_->ProcessOf(window);
  if (pid == 0) return OwnerKind::kNone;
  if (window == game_ || pid == game_pid_) return OwnerKind::kGame;
  if (pid == host_pid_) return OwnerKind::kHost;
  // A browser window only when its process is one the host started: a class name says nothing of
  // whose window it is.
  if (delegate_.IsHostBrowserProcess(pid)) return OwnerKind::kWebView;
  return OwnerKind::kForeign;
}

// ---------------------------------------------------------------------------------------------
// The main loop's step

void WindowedPresenter::Tick() {
  if (!window_) return;
  const uint32_t now = clock_.TickMs();
  tracker_->Poll(now);
  if (tracker_->events_missed() && !events_missed_logged_) {
    events_missed_logged_ = true;
    overlay_.SendLog("game window change events not delivered, tracking by polling every 100 ms");
  }
  if (render_paused_) {
    if (game_moving_ || render_resume_deadline_ == 0 || Before(render_resume_deadline_, now)) {
      const uint32_t paused_for = now - render_pause_tick_;
      if (!frozen_logged_ && paused_for >= kFrozenNoticeMs) {
        frozen_logged_ = true;
        overlay_.SendLog(StringPrintf("game window move/size still in progress, overlay render frozen for %ums", paused_for));
      }
      if (now - render_notice_tick_ >= kRenderNoticeMs) SendRenderState(true);
      return;
    }
    Resume();
  }
  if (zorder_check_tick_ == 0 || now - zorder_check_tick_ >= kZOrderCheckMs) {
    zorder_check_tick_ = NonZero(now);
    if (!IsZOrderCorrect()) AssertZOrder(false);
  }
  if (pictures_changed_ && visible_) Compose();
}

// ---------------------------------------------------------------------------------------------
// The views in the window

void WindowedPresenter::ShowViewFrame(uint32_t view_id, int32_t x, int32_t y, int32_t z_order, const uint8_t* bgra,
                                      int32_t width, int32_t height) {
  if (!window_ || !draws_ || bgra == nullptr || width < 1 || height < 1) return;
  ViewPicture& picture = pictures_[view_id];
  picture.x = x;
  picture.y = y;
  picture.z_order = z_order;
  picture.width = width;
  picture.height = height;
  picture.bgra.assign(bgra, bgra + static_cast<size_t>(width) * static_cast<size_t>(height) * 4);
  pictures_changed_ = true;
}

void WindowedPresenter::ForgetView(uint32_t view_id) {
  if (pictures_.erase(view_id) != 0) pictures_changed_ = true;
}

void WindowedPresenter::Compose() {
  pictures_changed_ = false;
  const int32_t width = rect_.width(), height = rect_.height();
  if (width < 1 || height < 1) return;
  content_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
  std::vector<std::pair<std::pair<int32_t, uint32_t>, const ViewPicture*>> order;
  for (const auto& [id, picture] : pictures_) order.push_back({{picture.z_order, id}, &picture});
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& entry : order) {
    const ViewPicture& p = *entry.second;
    const int32_t left = std::max(p.x, 0), top = std::max(p.y, 0);
    const int32_t right = std::min(p.x + p.width, width), bottom = std::min(p.y + p.height, height);
    for (int32_t y = top; y < bottom; ++y) {
      const uint8_t* src = p.bgra.data() + (static_cast<size_t>(y - p.y) * p.width + static_cast<size_t>(left - p.x)) * 4;
      uint8_t* dst = content_.data() + (static_cast<size_t>(y) * width + static_cast<size_t>(left)) * 4;
      for (int32_t x = left; x < right; ++x, src += 4, dst += 4) {
        // Premultiplied "over": the view's pixel plus what shows through it.
        const uint32_t keep = 255u - src[3];
        if (keep == 0) {
          std::memcpy(dst, src, 4);
        } else if (keep != 255) {
          for (int c = 0; c < 4; ++c) dst[c] = static_cast<uint8_t>(src[c] + (dst[c] * keep + 127) / 255);
        }
      }
    }
  }
  // An engine that does not draw the window itself is not asked again.
  if (!window_->Present(content_.data(), width, height)) {
    draws_ = false;
    pictures_.clear();
    content_.clear();
  }
}

void WindowedPresenter::Resume() {
  render_paused_ = false;
  render_resume_deadline_ = 0;
  render_pause_tick_ = 0;
  frozen_logged_ = false;
  delegate_.SetHoldAllFrames(false);
  const GameWindowState& last = tracker_->last();
  const bool shown = last.valid && last.visible && !last.modal_popup;
  topmost_mode_ = WantTopmost(shown);
  Place(last.rect, shown);
  if (shown) {
    AssertZOrder(false);
  } else {
    delegate_.ResetWindowedPointer();
  }
  SendRenderState(false);
  last_topmost_ = topmost_mode_;
  overlay_.SendLog("game window move/size overlay render resumed");
}

void WindowedPresenter::EndRenderPause() {
  const bool was = game_moving_ || render_paused_;
  game_moving_ = false;
  render_paused_ = false;
  render_resume_deadline_ = 0;
  frozen_logged_ = false;
  if (!was) return;
  delegate_.SetHoldAllFrames(false);
  SendRenderState(false);
}

// ---------------------------------------------------------------------------------------------
// Placement and z-order

void WindowedPresenter::Place(const platform::ScreenRect& rect, bool show) {
  if (!window_) return;
  const bool shown = show && !rect.empty();
  if (shown && !(rect == rect_)) {
    window_->SetBounds(rect);
    if (rect.width() != rect_.width() || rect.height() != rect_.height()) pictures_changed_ = true;
    rect_ = rect;
  }
  if (shown == visible_) return;
  window_->Show(shown);
  visible_ = shown;
  if (shown) {
    AssertZOrder(false);
    pictures_changed_ = true;  // a window mapped again shows its content again
  }
}

void WindowedPresenter::MoveOnly(const GameWindowState& s) {
  if (!window_ || !visible_) return;
  if (s.rect.width() != rect_.width() || s.rect.height() != rect_.height() || s.rect == rect_) return;
  window_->MoveTo(s.rect.left, s.rect.top);
  rect_ = s.rect;
}

WindowId WindowedPresenter::FirstForeignAboveGame() {
  WindowId w = windows_->WindowAbove(game_);
  for (int i = 0; w != 0 && i < kZOrderSteps; ++i, w = windows_->WindowAbove(w)) {
    if (w == window_id() || windows_->ProcessOf(w) == game_pid_ || !windows_->IsShown(w)) continue;
    return w;
  }
  return 0;
}

void WindowedPresenter::AssertZOrder(bool sync) {
  if (!window_ || !visible_) return;
  const WindowId own = window_->id();
  const bool async = !sync;
  if (!windows_->Exists(game_)) {
    windows_->PlaceInZOrder(own, Place::kNotTopmost, 0, async);
    return;
  }
  const bool game_top = windows_->IsTopmost(game_);
  const bool own_top = windows_->IsTopmost(own);
  if (topmost_mode_ && !game_top) {
    if (!own_top) windows_->PlaceInZOrder(own, Place::kTopmost, 0, async);
    // The game window is raised above a foreign window without waiting for the game's thread,
    // whatever the caller asked: a game busy in a frame must not stall the host.
    const WindowId foreign = FirstForeignAboveGame();
    if (foreign != 0 && !windows_->IsTopmost(foreign)) windows_->PlaceInZOrder(game_, Place::kTop, 0, true);
    return;
  }
  const WindowId above = windows_->WindowAbove(game_);
  if (above == own && own_top == game_top) return;
  if (above != 0 && above != own && windows_->IsTopmost(above) && !game_top) {
    windows_->PlaceInZOrder(own, Place::kNotTopmost, 0, async);
  } else if (above == 0 || above == own) {
    windows_->PlaceInZOrder(own, game_top ? Place::kTopmost : Place::kNotTopmost, 0, async);
  } else {
    windows_->PlaceInZOrder(own, Place::kAfter, above, async);
  }
}

bool WindowedPresenter::IsZOrderCorrect() {
  if (!window_ || !visible_ || !windows_->Exists(game_)) return true;
  const WindowId own = window_->id();
  const bool own_top = windows_->IsTopmost(own);
  const bool game_top = windows_->IsTopmost(game_);
  if (topmost_mode_ && own_top && !game_top) {
    const WindowId foreign = FirstForeignAboveGame();
    return foreign == 0 || windows_->IsTopmost(foreign);
  }
  if (own_top != game_top) return false;
  WindowId w = windows_->WindowBelow(own);
  for (int i = 0; w != 0 && i < kZOrderSteps; ++i, w = windows_->WindowBelow(w)) {
    if (w == game_) return true;
    if (windows_->IsShown(w)) return false;
  }
  return false;
}

}  // namespace vyo::windowed
