// GameWindowTracker: follows the game window through the window system's change events and a poll
// every 100 ms, and reports a GameWindowState whenever any of its fields changes. Moving is judged
// here: between the system's move/size start and end, or while the window moves with the left
// button down (a drag the system did not announce); a window the game moves by itself is not
// moving. Main thread only.
#pragma once
#include <cstdint>
#include <functional>

#include "platform/clock.h"
#include "platform/window_system.h"

namespace vyo::windowed {

struct GameWindowState {
  platform::ScreenRect rect;  // client area on screen; empty when the window has none
  bool valid = false;         // the window exists
  bool visible = false;       // shown, not minimised, rect not empty
  bool game_foreground = false;     // the foreground window is the game's or the host's
  bool host_foreground = false;     // the foreground window is the host's
  bool foreign_foreground = false;  // the foreground window is another process's
  bool moving = false;
  bool modal_popup = false;
  platform::WindowId popup = 0;
  uint32_t dpi = 96;
  bool operator==(const GameWindowState&) const = default;
};

class GameWindowTracker {
 public:
  static constexpr uint32_t kPollMs = 100;

  using Callback = std::function<void(const GameWindowState&)>;
  GameWindowTracker(platform::Clock& clock, platform::WindowSystem& windows, uint32_t host_pid);
  ~GameWindowTracker();
  GameWindowTracker(const GameWindowTracker&) = delete;
  GameWindowTracker& operator=(const GameWindowTracker&) = delete;

  // Starts following `game` of process `pid`; whether the system delivers its change events.
  bool Start(platform::WindowId game, uint32_t pid, Callback callback);
  // Builds the state when an event asked for it or the poll period has passed, and reports it
  // when it changed.
  void Poll(uint32_t now);
  // Stops following: the change events are unhooked before this returns, so none reaches the
  // tracker afterwards.
  void Stop();

  const GameWindowState& last() const { return last_; }
  // Whether a poll found the game window changed although the system had announced nothing: its
  // change events do not arrive (the poll alone tracks the window).
  bool events_missed() const { return events_missed_; }
  // The change source's report (called by the window system's event callback).
  void OnEvent(platform::WindowEvent event, platform::WindowId window);

 private:
  GameWindowState Build();
  bool JudgeMoving(const GameWindowState& next, uint32_t now);

  platform::Clock& clock_;
  platform::WindowSystem& windows_;
  const uint32_t host_pid_;
  platform::WindowId game_ = 0;
  uint32_t pid_ = 0;
  Callback callback_;
  bool hooked_ = false;
  bool active_ = false;
  bool dirty_ = false;
  bool polled_ = false;
  uint32_t last_poll_ = 0;
  bool in_move_size_ = false;
  bool drag_detected_ = false;
  uint32_t last_move_tick_ = 0;
  bool events_missed_ = false;
  GameWindowState last_;
};

}  // namespace vyo::windowed
