// The popup canvas port: small 32-bit pictures painted by the host itself (the frame and close
// button of a managed popup), with rectangle fills and single-line text. Windows: GDI (a memory DC
// and a top-down DIB section, "Microsoft YaHei", DrawTextW). Linux: FreeType glyphs from a font that
// fontconfig finds for simplified Chinese, laid out and blended here.
//
// Pixels are top-down rows of width x 4 bytes without gaps, bytes blue, green, red, alpha. A new
// canvas is all zero. Fills write opaque pixels. Text follows what GDI leaves on a DIB section:
// the colour channels carry the text blended over what was there, and the alpha byte says nothing
// about the text (GDI writes 0 there; FixTextAlpha in src/popups makes such pixels opaque again).
//
// One thread at a time per engine (the main thread); canvases and fonts belong to the engine that
// made them and must not outlive it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

namespace vyo::platform {

// Largest canvas side; canvases are refused beyond it (and below 1) before anything is allocated.
constexpr int32_t kMaxCanvasSide = 16384;
// Largest font size in pixels; larger fonts are refused.
constexpr int32_t kMaxPopupFontPx = 1024;

// A rectangle of canvas pixels: left and top included, right and bottom excluded. An empty or
// inverted rectangle covers nothing.
struct CanvasRect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
};

// How DrawCanvasText places text in its rectangle. Text is always one line, drawn as it stands (no
// prefix characters), with a transparent background and clipped to the rectangle.
enum CanvasTextFlags : uint32_t {
  kTextLeft = 0,
  kTextCenter = 1u << 0,       // centred horizontally (otherwise left aligned)
  kTextVCenter = 1u << 1,      // centred vertically on the font's line height (otherwise at the top)
  kTextEndEllipsis = 1u << 2,  // text wider than the rectangle is cut and ends with "..."
};

// Characters the popup pictures must be able to show (the Chinese status texts, the close glyph and
// the ellipsis): engines prefer a font that has them all.
constexpr std::u16string_view kPopupCanvasCharacters = u"请稍候加载失败×.";

// A font of one size, made by the engine.
class PopupFont {
 public:
  virtual ~PopupFont() = default;
  // The character height in pixels.
  virtual int32_t SizePx() const = 0;
};

class PopupCanvas {
 public:
  virtual ~PopupCanvas() = default;
  virtual int32_t Width() const = 0;
  virtual int32_t Height() const = 0;
  // Width() x Height() x 4 bytes (see the top of this file). Valid while the canvas lives; text
  // drawn before the call is in them.
  virtual uint8_t* Pixels() = 0;

  // Draws `text` (UTF-16) in `rgb` (0xRRGGBB) with `font` into `rect` as `flags` (CanvasTextFlags)
  // say. Pixels outside the rectangle and the canvas are left alone. Empty text draws nothing.
  // False when the system refuses to draw.
  virtual bool DrawCanvasText(const PopupFont& font, std::u16string_view text, const CanvasRect& rect, uint32_t rgb,
                              uint32_t flags) = 0;

  // Fills `rect`, clipped to the canvas, with `rgb` (0xRRGGBB) at alpha 255. The pixels are written
  // directly (a GDI brush would leave the alpha at 0).
  void FillCanvasRect(const CanvasRect& rect, uint32_t rgb) {
    const int32_t left = rect.left < 0 ? 0 : rect.left;
    const int32_t top = rect.top < 0 ? 0 : rect.top;
    const int32_t right = rect.right > Width() ? Width() : rect.right;
    const int32_t bottom = rect.bottom > Height() ? Height() : rect.bottom;
    if (left >= right || top >= bottom) return;
    uint8_t* pixels = Pixels();
    const auto b = static_cast<uint8_t>(rgb), g = static_cast<uint8_t>(rgb >> 8), r = static_cast<uint8_t>(rgb >> 16);
    for (int32_t y = top; y < bottom; ++y) {
      uint8_t* p = pixels + (static_cast<size_t>(y) * static_cast<size_t>(Width()) + static_cast<size_t>(left)) * 4;
      for (int32_t x = left; x < right; ++x, p += 4) p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  }
};

class PopupCanvasEngine {
 public:
  virtual ~PopupCanvasEngine() = default;
  // A width x height canvas, all zero. Null when a side is below 1 or above kMaxCanvasSide, or the
  // system cannot make it.
  virtual std::unique_ptr<PopupCanvas> CreateCanvas(int32_t width, int32_t height) = 0;
  // A font whose characters are max(size_px, 1) pixels high. Null above kMaxPopupFontPx or when the
  // system has no font to give.
  virtual std::unique_ptr<PopupFont> CreatePopupFont(int32_t size_px) = 0;
};

// The platform's engine: GDI on Windows, FreeType and fontconfig on Linux. Null when the platform
// cannot paint at all (Linux: fontconfig finds no scalable font).
std::unique_ptr<PopupCanvasEngine> CreateSystemCanvasEngine();

}  // namespace vyo::platform
