#include "popups/decoration_painter.h"

#include "popups/decoration.h"

namespace vyo::popups {

platform::PopupCanvasEngine* CanvasDecorationPainter::Engine() {
  if (!engine_ && make_engine_) engine_ = make_engine_();
  return engine_.get();
}

std::optional<std::vector<uint8_t>> CanvasDecorationPainter::PaintChrome(int32_t width, int32_t height,
                                                                         int32_t title_height, int32_t border,
                                                                         const std::string& title, PopupStatus status) {
  platform::PopupCanvasEngine* engine = Engine();
  if (engine == nullptr) return std::nullopt;
  return PaintChromePicture(*engine, width, height, title_height, border, title, StatusText(status));
}

std::optional<web::NativePictures> CanvasDecorationPainter::PaintCloseButton(int32_t width, int32_t height) {
  platform::PopupCanvasEngine* engine = Engine();
  if (engine == nullptr) return std::nullopt;
  return PaintCloseButtonPictures(*engine, width, height);
}

}  // namespace vyo::popups
