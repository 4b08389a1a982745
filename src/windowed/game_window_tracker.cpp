#include "windowed/game_window_tracker.h"

#include <utility>

namespace vyo::windowed {

GameWindowTracker::GameWindowTracker(platform::Clock& clock, platform::WindowSystem& windows, uint32_t host_pid)
    : clock_(clock), windows_(windows), host_pid_(host_pid) {}

GameWindowTracker::~GameWindowTracker() { Stop(); }

bool GameWindowTracker::Start(platform::WindowId game, uint32_t pid, Callback callback) {
  Stop();
  game_ = game;
  pid_ = pid;
  callback_ = std::move(callback);
  active_ = true;
  dirty_ = true;
  polled_ = false;
  in_move_size_ = drag_detected_ = false;
  last_ = GameWindowState{};
  if (windows_.Exists(game)) {
    hooked_ = windows_.WatchWindow(game, pid, [this](platform::WindowEvent e, platform::WindowId w) { OnEvent(e, w); });
  }
  return hooked_;
}

void GameWindowTracker::Stop() {
  if (hooked_) windows_.StopWatching();
  hooked_ = false;
  active_ = false;
}

void GameWindowTracker::OnEvent(platform::WindowEvent event, platform::WindowId window) {
  if (!active_) return;
  const uint32_t now = clock_.TickMs();
  switch (event) {
    case platform::WindowEvent::kMoveSizeStart:
    case platform::WindowEvent::kMoveSizeEnd:
      if (window != game_) return;
      in_move_size_ = event == platform::WindowEvent::kMoveSizeStart;
      if (!in_move_size_) drag_detected_ = false;
      last_move_tick_ = now;
      break;
    case platform::WindowEvent::kDestroyed:
      if (window == game_) in_move_size_ = drag_detected_ = false;
      break;
    case platform::WindowEvent::kLocationChanged:
      if (window != game_) return;  // other windows' moves do not matter
      if (in_move_size_ || drag_detected_) last_move_tick_ = now;
      break;
    case platform::WindowEvent::kOther:
      break;
  }
  dirty_ = true;
}

GameWindowState GameWindowTracker::Build() {
  GameWindowState s;
  s.valid = windows_.Exists(game_);
  if (s.valid) {
    s.rect = windows_.ClientRectOnScreen(game_);
    s.visible = windows_.IsShown(game_) && !s.rect.empty();
    s.dpi = windows_.Dpi(game_);
    if (!windows_.IsEnabled(game_)) {
      s.popup = windows_.ModalPopupOf(game_);
      s.modal_popup = s.popup != 0;
    }
  }
  const platform::WindowId foreground = windows_.Foreground();
  const uint32_t owner = foreground != 0 ? windows_.ProcessOf(foreground) : 0;
  s.host_foreground = owner != 0 && owner == host_pid_;
  s.game_foreground = owner != 0 && (owner == pid_ || owner == host_pid_);
  s.foreign_foreground = owner != 0 && !s.game_foreground;
  return s;
}

bool GameWindowTracker::JudgeMoving(const GameWindowState& next, uint32_t now) {
  const bool left_down = windows_.LeftButtonDown();
  if (last_.valid && !last_.rect.empty() && next.rect.width() == last_.rect.width() &&
      next.rect.height() == last_.rect.height() && !(next.rect == last_.rect)) {
    last_move_tick_ = now;
    if (!in_move_size_ && left_down) drag_detected_ = true;
  }
  if (in_move_size_ && !left_down && now - last_move_tick_ >= 1000) in_move_size_ = false;
  if (drag_detected_ && !in_move_size_) {
    if (!left_down && now - last_move_tick_ >= 200) {
      drag_detected_ = false;
      return false;
    }
  }
  if (!in_move_size_ && !drag_detected_) return false;
  if (now - last_move_tick_ >= 2000) {
    in_move_size_ = drag_detected_ = false;
    return false;
  }
  return true;
}

void GameWindowTracker::Poll(uint32_t now) {
  if (!active_) return;
  if (!dirty_ && polled_ && now - last_poll_ < kPollMs) return;
  const bool announced = dirty_ || !polled_;
  dirty_ = false;
  polled_ = true;
  last_poll_ = now;
  GameWindowState next = Build();
  next.moving = JudgeMoving(next, now);
  if (next == last_) return;
  if (hooked_ && !announced && (next.valid != last_.valid || next.visible != last_.visible || !(next.rect == last_.rect))) {
    events_missed_ = true;
  }
  last_ = next;
  if (callback_) callback_(last_);
}

}  // namespace vyo::windowed
