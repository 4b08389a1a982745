// CanvasDecorationPainter: the popup manager's pictures painted on the popup canvas port. The
// canvas engine is made when the first popup is painted (font set-up is not free, and a host that
// never opens a popup never pays for it); without an engine every painting fails.
#pragma once
#include <functional>
#include <memory>

#include "platform/popup_canvas.h"
#include "popups/popup_manager.h"

namespace vyo::popups {

class CanvasDecorationPainter final : public IDecorationPainter {
 public:
  using EngineFactory = std::function<std::unique_ptr<platform::PopupCanvasEngine>()>;
  explicit CanvasDecorationPainter(EngineFactory make_engine) : make_engine_(std::move(make_engine)) {}

  std::optional<std::vector<uint8_t>> PaintChrome(int32_t width, int32_t height, int32_t title_height, int32_t border,
                                                  const std::string& title, PopupStatus status) override;
  std::optional<web::NativePictures> PaintCloseButton(int32_t width, int32_t height) override;

 private:
  platform::PopupCanvasEngine* Engine();

  EngineFactory make_engine_;
  std::unique_ptr<platform::PopupCanvasEngine> engine_;
};

}  // namespace vyo::popups
