#include "popups/decoration.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <new>

#include "base/text.h"
#include "popups/picture_pixels.h"

namespace vyo::popups {
namespace {

// Metrics are computed in 64 bits (a title height or surface height near the int32_t limit must
// not wrap) and the results held within int32_t.
int32_t Narrow(int64_t v) {
  return static_cast<int32_t>(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

// The canvas's pixels copied out, or nullopt when there is no memory for them.
std::optional<Picture> CopyPixels(platform::PopupCanvas& canvas) {
  const size_t bytes = static_cast<size_t>(canvas.Width()) * static_cast<size_t>(canvas.Height()) * 4;
  try {
    const uint8_t* pixels = canvas.Pixels();
    return Picture(pixels, pixels + bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

bool IsEmpty(const platform::CanvasRect& rect) {
  return rect.left >= rect.right || rect.top >= rect.bottom;
}

}  // namespace

TitleBarMetrics TitleBarMetricsFor(int32_t surface_height) {
  TitleBarMetrics metrics;
  if (surface_height > 0) {
    const int64_t h = surface_height;
    metrics.title_height = Narrow(std::clamp<int64_t>((h * 36 + 540) / 1080, 24, 72));
    metrics.border = Narrow(std::clamp<int64_t>((h + 540) / 1080, 1, 3));
  }
  metrics.close_width = CloseButtonWidth(metrics.title_height);
  return metrics;
}

int32_t CloseButtonWidth(int32_t title_height) {
  const int64_t c = int64_t{title_height} * 46 / 36;
  return c < 2 ? 1 : Narrow(c);
}

PictureMetrics PictureMetricsFor(int32_t title_height) {
  const int64_t t = title_height;
  PictureMetrics metrics;
  metrics.close_width = CloseButtonWidth(title_height);
  metrics.title_font_px = Narrow(std::max<int64_t>(t * 13 / 36, 10));
  metrics.status_font_px = Narrow(std::max<int64_t>(t * 13 / 36, 12));
  metrics.glyph_font_px = Narrow(std::max<int64_t>(t * 18 / 36, 10));
  metrics.pad = Narrow(std::max<int64_t>(t * 12 / 36, 4));
  metrics.corner_radius = Narrow(std::clamp<int64_t>(t / 3, 0, 8));
  return metrics;
}

std::u16string TitleForDrawing(std::string_view title_utf8) {
  // A code point takes at most 4 bytes, so these bytes hold at least kMaxTitleCodePoints of them
  // whenever the title is longer.
  const bool bytes_cut = title_utf8.size() > 4 * kMaxTitleCodePoints;
  std::u16string text = Utf8ToUtf16(title_utf8.substr(0, 4 * kMaxTitleCodePoints));
  // Where the first kMaxTitleCodePoints - 1 code points end, and how many there are in all (the
  // conversion gives only whole surrogate pairs).
  size_t keep_end = text.size(), count = 0;
  for (size_t i = 0; i < text.size(); ++count) {
    if (count == kMaxTitleCodePoints - 1) keep_end = i;
    i += (text[i] >= 0xD800 && text[i] <= 0xDBFF) ? 2 : 1;
  }
  if (bytes_cut || count > kMaxTitleCodePoints) {
    text.resize(keep_end);
    text.push_back(u'\u2026');
  }
  return text;
}

std::optional<Picture> PaintChromePicture(platform::PopupCanvasEngine& engine, int32_t width, int32_t height,
                                          int32_t title_height, int32_t border, std::string_view title_utf8,
                                          std::u16string_view status_text) {
  if (width < 1 || height < 1 || title_height < 1 || border < 1) return std::nullopt;
  const PictureMetrics metrics = PictureMetricsFor(title_height);
  std::unique_ptr<platform::PopupCanvas> canvas = engine.CreateCanvas(width, height);
  if (!canvas) return std::nullopt;

  const int32_t t = title_height, b = border;
  canvas->FillCanvasRect({0, 0, width, height}, kFrameBorderRgb);
  canvas->FillCanvasRect({0, 0, width, std::min(t, height)}, kTitleBarRgb);
  canvas->FillCanvasRect({b, t, Narrow(int64_t{width} - b), Narrow(int64_t{height} - b)}, kContentAreaRgb);

  std::unique_ptr<platform::PopupFont> title_font = engine.CreatePopupFont(metrics.title_font_px);
  std::unique_ptr<platform::PopupFont> status_font = engine.CreatePopupFont(metrics.status_font_px);
  if (!title_font || !status_font) return std::nullopt;

  const platform::CanvasRect title_rect{metrics.pad, 0, Narrow(int64_t{width} - metrics.close_width - metrics.pad), t};
  if (!IsEmpty(title_rect)) {
    const std::u16string title = TitleForDrawing(title_utf8);
    if (!canvas->DrawCanvasText(*title_font, title, title_rect, kTitleTextRgb,
                                platform::kTextLeft | platform::kTextVCenter | platform::kTextEndEllipsis)) {
      return std::nullopt;
    }
  }
  const platform::CanvasRect status_rect{b, t, Narrow(int64_t{width} - b), Narrow(int64_t{height} - b)};
  if (!IsEmpty(status_rect) && !canvas->DrawCanvasText(*status_font, status_text, status_rect, kStatusTextRgb,
                                                       platform::kTextCenter | platform::kTextVCenter)) {
    return std::nullopt;
  }

  std::optional<Picture> picture = CopyPixels(*canvas);
  if (!picture) return std::nullopt;
  FixTextAlpha(*picture);
  CutCorners(*picture, width, height, metrics.corner_radius);
  PremultiplyAlpha(*picture);
  return picture;
}

std::optional<ButtonPictures> PaintCloseButtonPictures(platform::PopupCanvasEngine& engine, int32_t close_width,
                                                       int32_t title_height) {
  if (close_width < 1 || title_height < 1) return std::nullopt;
  std::unique_ptr<platform::PopupFont> font = engine.CreatePopupFont(PictureMetricsFor(title_height).glyph_font_px);
  if (!font) return std::nullopt;
  ButtonPictures pictures;
  for (size_t state = 0; state < pictures.size(); ++state) {
    std::unique_ptr<platform::PopupCanvas> canvas = engine.CreateCanvas(close_width, title_height);
    if (!canvas) return std::nullopt;
    canvas->FillCanvasRect({0, 0, close_width, title_height}, kCloseButtonColours[state].background);
    if (!canvas->DrawCanvasText(*font, kCloseGlyph, {0, 0, close_width, title_height}, kCloseButtonColours[state].glyph,
                                platform::kTextCenter | platform::kTextVCenter)) {
      return std::nullopt;
    }
    std::optional<Picture> picture = CopyPixels(*canvas);
    if (!picture) return std::nullopt;
    FixTextAlpha(*picture);
    PremultiplyAlpha(*picture);
    pictures[state] = std::move(*picture);
  }
  return pictures;
}

}  // namespace vyo::popups
