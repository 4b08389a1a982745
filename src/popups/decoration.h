// The pictures of a managed popup's frame, painted by the host on the popup canvas: the chrome
// picture (border, title bar with the title, content area with a status text) and the close
// button's three pictures (normal, hover, pressed) with a "×" glyph. Pictures are top-down
// premultiplied BGRA rows of width x 4 bytes without gaps, the form native views take.
//
// Sizes follow the title-bar metrics, which come from the game surface's height: the title height T,
// the border B and the close button's width C; fonts, padding and corner radius follow from T.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/popup_canvas.h"

namespace vyo::popups {

// Title-bar metrics for a surface `surface_height` pixels high: T = (H x 36 + 540) / 1080 within
// 24..72 (36 when H <= 0), B = (H + 540) / 1080 within 1..3 (1 when H <= 0), C from T.
struct TitleBarMetrics {
  int32_t title_height = 36;  // T
  int32_t border = 1;         // B
  int32_t close_width = 46;   // C
};
TitleBarMetrics TitleBarMetricsFor(int32_t surface_height);

// The close button's width for a title height: T x 46 / 36, 1 when that is below 2.
int32_t CloseButtonWidth(int32_t title_height);

// What the pictures derive from the title height T (integer divisions throughout).
struct PictureMetrics {
  int32_t close_width = 1;      // C
  int32_t title_font_px = 10;   // max(T x 13 / 36, 10)
  int32_t status_font_px = 12;  // max(T x 13 / 36, 12)
  int32_t glyph_font_px = 10;   // max(T x 18 / 36, 10)
  int32_t pad = 4;              // the title's left and right margin: max(T x 12 / 36, 4)
  int32_t corner_radius = 0;    // min(T / 3, 8); 0 cuts nothing
};
PictureMetrics PictureMetricsFor(int32_t title_height);

// Colours, 0xRRGGBB (opaque).
constexpr uint32_t kFrameBorderRgb = 0x3D4048;
constexpr uint32_t kTitleBarRgb = 0x23252B;
constexpr uint32_t kContentAreaRgb = 0x1A1A1A;
constexpr uint32_t kTitleTextRgb = 0xE8E8EC;
constexpr uint32_t kStatusTextRgb = 0x8B8E96;
struct CloseButtonColours {
  uint32_t background;
  uint32_t glyph;
};
// Normal, hover, pressed: the order of native button states.
constexpr std::array<CloseButtonColours, 3> kCloseButtonColours = {{
    {0x23252B, 0xE8E8EC},
    {0xC42B1C, 0xFFFFFF},
    {0xA52318, 0xFFFFFF},
}};
// The close button's glyph, U+00D7.
constexpr std::u16string_view kCloseGlyph = u"×";

// The status shown in the content area while the content is hidden.
enum class DecorationState { kNormal = 0, kFailed = 1 };
constexpr std::u16string_view kStatusWaitText = u"请稍候";
constexpr std::u16string_view kStatusFailedText = u"加载失败";
constexpr std::u16string_view StatusText(DecorationState state) {
  return state == DecorationState::kFailed ? kStatusFailedText : kStatusWaitText;
}

// Longest title drawn, in code points; a longer title keeps its first kMaxTitleCodePoints - 1 code
// points and ends with "…".
constexpr size_t kMaxTitleCodePoints = 256;
// The UTF-8 title as it is drawn (UTF-16, invalid input as U+FFFD), cut to kMaxTitleCodePoints.
// Only the first 4 x kMaxTitleCodePoints bytes are ever read.
std::u16string TitleForDrawing(std::string_view title_utf8);

using Picture = std::vector<uint8_t>;
using ButtonPictures = std::array<Picture, 3>;  // normal, hover, pressed

// The chrome picture, width x height: the border colour everywhere, the title bar over the first
// min(T, height) rows, the content area inside the border below it; the title (left aligned,
// vertically centred, cut with an ellipsis) in (pad, 0, width - C - pad, T); the status text centred
// in (B, T, width - B, height - B); corners rounded. Nullopt when a value is below 1, the canvas or
// a font cannot be made, or a text cannot be drawn.
std::optional<Picture> PaintChromePicture(platform::PopupCanvasEngine& engine, int32_t width, int32_t height,
                                          int32_t title_height, int32_t border, std::string_view title_utf8,
                                          std::u16string_view status_text);

// The close button's three pictures, close_width x title_height each: the state's background with
// the glyph centred in the state's glyph colour. One font serves the three. Nullopt when a side is
// below 1 or the canvas, the font or the glyph fails.
std::optional<ButtonPictures> PaintCloseButtonPictures(platform::PopupCanvasEngine& engine, int32_t close_width,
                                                       int32_t title_height);

}  // namespace vyo::popups
