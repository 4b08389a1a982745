// What the capture service asks of the rest of the host: what a view shows now, and who hears of
// published frames. The application implements it over the web view manager and the popup manager.
#pragma once
#include <cstdint>

namespace vyo::capture {

struct ViewContent {
  // The view's current web content, as an identity only (null: none). Content that changes (made
  // again after a failure, say) starts the view's capture anew.
  const void* content = nullptr;
  // The web content failed for good: nothing to capture.
  bool failed = false;
  double zoom = 1.0;
};

class ICaptureDelegate {
 public:
  virtual ~ICaptureDelegate() = default;
  virtual ViewContent ContentOf(uint32_t view_id) = 0;
  // A frame of the view was published (main thread).
  virtual void OnFramePublished(uint32_t view_id) = 0;
  // Windowed presentation: a view's newest frame (premultiplied BGRA, rows packed), for the
  // host's window, which shows the views itself (main thread; the pixels are only lent).
  virtual void OnWindowedFrame(uint32_t view_id, const uint8_t* bgra, int32_t width, int32_t height) = 0;
};

}  // namespace vyo::capture
