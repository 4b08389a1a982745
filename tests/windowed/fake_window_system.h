// A scripted window system: windows in one z-ordered list (front first) with their process,
// visibility, enabled state, topmost flag, client rectangle, class and owner; the foreground
// window; the left button; and the change events, delivered when the test says so.
#pragma once
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/window_system.h"

namespace vyo::testing {

struct ScriptedWindow {
  platform::WindowId id = 0;
  uint32_t pid = 0;
  bool shown = true, enabled = true, topmost = false;
  platform::ScreenRect rect;
  std::string class_name = "Window";
  platform::WindowId owner = 0;
};

class FakeWindowSystem final : public platform::WindowSystem {
 public:
  struct State {
    std::vector<ScriptedWindow> z;  // front first
    platform::WindowId foreground = 0;
    bool left_down = false;
    bool hook_available = true;
    std::function<void(platform::WindowEvent, platform::WindowId)> on_event;
    platform::WindowId modal_popup = 0;
    uint32_t overlay_pid = 0;
    int bounds_calls = 0;
    // The window's content as last presented.
    std::vector<uint8_t> presented;
    int32_t presented_width = 0;
    int presents = 0;
    // Every z-order placement: the window and whether it was asynchronous.
    std::vector<std::pair<platform::WindowId, bool>> placements;
    int move_calls = 0;

    ScriptedWindow* Find(platform::WindowId id) {
      for (auto& w : z) {
        if (w.id == id) return &w;
      }
      return nullptr;
    }
    size_t IndexOf(platform::WindowId id) const {
      for (size_t i = 0; i < z.size(); ++i) {
        if (z[i].id == id) return i;
      }
      return z.size();
    }
    // Inserts at the top of its band.
    void Add(const ScriptedWindow& w) {
      z.insert(z.begin() + static_cast<std::ptrdiff_t>(w.topmost ? 0 : TopmostCount()), w);
    }
    void Remove(platform::WindowId id) {
      z.erase(std::remove_if(z.begin(), z.end(), [&](const ScriptedWindow& w) { return w.id == id; }), z.end());
      if (foreground == id) foreground = 0;
    }
    size_t TopmostCount() const {
      return static_cast<size_t>(std::count_if(z.begin(), z.end(), [](const ScriptedWindow& w) { return w.topmost; }));
    }
    void MoveTo(platform::WindowId id, size_t index, bool topmost) {
      const size_t at = IndexOf(id);
      if (at == z.size()) return;
      ScriptedWindow w = z[at];
      w.topmost = topmost;
      z.erase(z.begin() + static_cast<std::ptrdiff_t>(at));
      z.insert(z.begin() + static_cast<std::ptrdiff_t>(std::min(index, z.size())), w);
    }
    void Event(platform::WindowEvent e, platform::WindowId id) {
      if (on_event) on_event(e, id);
    }
  };

  explicit FakeWindowSystem(std::shared_ptr<State> state) : s_(std::move(state)) {}

  class Window final : public platform::OverlayWindow {
   public:
    Window(std::shared_ptr<State> s, platform::WindowId id) : s_(std::move(s)), id_(id) {}
    ~Window() override { s_->Remove(id_); }
    platform::WindowId id() const override { return id_; }
    void SetBounds(const platform::ScreenRect& r) override {
      ++s_->bounds_calls;
      s_->Find(id_)->rect = r;
    }
    void MoveTo(int32_t left, int32_t top) override {
      ++s_->move_calls;
      platform::ScreenRect& r = s_->Find(id_)->rect;
      r = {left, top, left + r.width(), top + r.height()};
    }
    void Show(bool show) override { s_->Find(id_)->shown = show; }
    void SetActivatable(bool) override {}
    bool Present(const uint8_t* bgra, int32_t width, int32_t height) override {
      s_->presented.assign(bgra, bgra + static_cast<size_t>(width) * height * 4);
      s_->presented_width = width;
      ++s_->presents;
      return true;
    }

   private:
    std::shared_ptr<State> s_;
    platform::WindowId id_;
  };

  std::unique_ptr<platform::OverlayWindow> CreateOverlayWindow(uint32_t*) override {
    ScriptedWindow w;
    w.id = 0x900;
    w.pid = s_->overlay_pid;
    w.shown = false;
    w.rect = {0, 0, 1, 1};
    w.class_name = "FenyraOverlayWindowedHost";
    s_->Add(w);
    return std::make_unique<Window>(s_, w.id);
  }
  bool Exists(platform::WindowId w) override { return s_->Find(w) != nullptr; }
  bool IsShown(platform::WindowId w) override { return s_->Find(w) && s_->Find(w)->shown; }
  bool IsEnabled(platform::WindowId w) override { return s_->Find(w) && s_->Find(w)->enabled; }
  bool IsTopmost(platform::WindowId w) override { return s_->Find(w) && s_->Find(w)->topmost; }
  platform::ScreenRect ClientRectOnScreen(platform::WindowId w) override { return s_->Find(w) ? s_->Find(w)->rect : platform::ScreenRect{}; }
  uint32_t Dpi(platform::WindowId) override { return 96; }
  uint32_t ProcessOf(platform::WindowId w) override { return s_->Find(w) ? s_->Find(w)->pid : 0; }
  platform::WindowId OwnerOf(platform::WindowId w) override { return s_->Find(w) ? s_->Find(w)->owner : 0; }
  platform::WindowId RootOf(platform::WindowId w) override { return s_->Find(w) ? w : 0; }
  std::string ClassName(platform::WindowId w) override { return s_->Find(w) ? s_->Find(w)->class_name : ""; }
  platform::WindowId WindowAbove(platform::WindowId w) override {
    const size_t i = s_->IndexOf(w);
    return i == 0 || i >= s_->z.size() ? 0 : s_->z[i - 1].id;
  }
  platform::WindowId WindowBelow(platform::WindowId w) override {
    const size_t i = s_->IndexOf(w);
    return i + 1 >= s_->z.size() ? 0 : s_->z[i + 1].id;
  }
  platform::WindowId Foreground() override { return s_->foreground; }
  platform::WindowId ModalPopupOf(platform::WindowId) override { return s_->modal_popup; }
  bool LeftButtonDown() override { return s_->left_down; }
  void PlaceInZOrder(platform::WindowId w, Place place, platform::WindowId after, bool async) override {
    s_->placements.emplace_back(w, async);
    ScriptedWindow* window = s_->Find(w);
    if (window == nullptr) return;
    switch (place) {
      case Place::kTopmost: s_->MoveTo(w, 0, true); break;
      case Place::kNotTopmost: {
        window->topmost = false;
        s_->MoveTo(w, s_->TopmostCount(), false);
        break;
      }
      case Place::kTop: s_->MoveTo(w, window->topmost ? 0 : s_->TopmostCount(), window->topmost); break;
      case Place::kAfter: {
        const ScriptedWindow* a = s_->Find(after);
        if (a == nullptr) return;
        const bool topmost = a->topmost;
        s_->MoveTo(w, s_->z.size(), topmost);  // out of the list's way first
        s_->MoveTo(w, s_->IndexOf(after) + 1, topmost);
        break;
      }
    }
  }
  bool WatchWindow(platform::WindowId, uint32_t, std::function<void(platform::WindowEvent, platform::WindowId)> on_event) override {
    if (!s_->hook_available) return false;
    s_->on_event = std::move(on_event);
    return true;
  }
  void StopWatching() override { s_->on_event = nullptr; }

 private:
  std::shared_ptr<State> s_;
};

}  // namespace vyo::testing
