// The popup canvas on GDI: a memory DC compatible with the screen holding a top-down 32-bit DIB
// section, "Microsoft YaHei" fonts and DrawTextW. Every object is released on every path.
//
// Where "Microsoft YaHei" is not installed, GDI would quietly give a font without the Chinese
// characters and the status texts would show as boxes; the engine then takes the first other
// Chinese face that has them all (chosen once, when the engine is made).
#include "platform/popup_canvas.h"

#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <cwchar>

namespace vyo::platform {
namespace {

class GdiFont final : public PopupFont {
 public:
  GdiFont(HFONT font, int32_t size_px) : font_(font), size_px_(size_px) {}
  ~GdiFont() override { DeleteObject(font_); }
  GdiFont(const GdiFont&) = delete;
  GdiFont& operator=(const GdiFont&) = delete;

  int32_t SizePx() const override { return size_px_; }
  HFONT handle() const { return font_; }

 private:
  HFONT font_;
  int32_t size_px_;
};

class GdiCanvas final : public PopupCanvas {
 public:
  GdiCanvas(HDC dc, HBITMAP bitmap, HGDIOBJ old_bitmap, uint8_t* bits, int32_t width, int32_t height)
      : dc_(dc), bitmap_(bitmap), old_bitmap_(old_bitmap), bits_(bits), width_(width), height_(height) {}
  ~GdiCanvas() override {
    SelectObject(dc_, old_bitmap_);
    DeleteObject(bitmap_);
    DeleteDC(dc_);
  }
  GdiCanvas(const GdiCanvas&) = delete;
  GdiCanvas& operator=(const GdiCanvas&) = delete;

  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  uint8_t* Pixels() override {
    GdiFlush();  // drawing GDI may still have queued lands in the bits first
    return bits_;
  }

  bool DrawCanvasText(const PopupFont& font, std::u16string_view text, const CanvasRect& rect, uint32_t rgb,
                      uint32_t flags) override {
    const auto* gdi_font = dynamic_cast<const GdiFont*>(&font);
    if (gdi_font == nullptr || text.size() > static_cast<size_t>(INT_MAX)) return false;
    if (text.empty()) return true;
    HGDIOBJ old_font = SelectObject(dc_, gdi_font->handle());
    if (old_font == nullptr || old_font == HGDI_ERROR) return false;
    UINT format = DT_NOPREFIX | DT_SINGLELINE;
    format |= (flags & kTextCenter) != 0 ? DT_CENTER : DT_LEFT;
    format |= (flags & kTextVCenter) != 0 ? DT_VCENTER : DT_TOP;
    if ((flags & kTextEndEllipsis) != 0) format |= DT_END_ELLIPSIS;
    RECT area{rect.left, rect.top, rect.right, rect.bottom};
    bool ok = SetBkMode(dc_, TRANSPARENT) != 0 &&
              SetTextColor(dc_, RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF)) != CLR_INVALID;
    // wchar_t is UTF-16 here; DT_MODIFYSTRING is never set, so the text is only read.
    if (ok) {
      ok = DrawTextW(dc_, reinterpret_cast<const wchar_t*>(text.data()), static_cast<int>(text.size()), &area,
                     format) != 0;
    }
    SelectObject(dc_, old_font);
    return ok;
  }

 private:
  HDC dc_;
  HBITMAP bitmap_;
  HGDIOBJ old_bitmap_;
  uint8_t* bits_;
  int32_t width_, height_;
};

// Faces in order of preference.
constexpr const wchar_t* kFaces[] = {
    L"Microsoft YaHei",  L"Microsoft YaHei UI", L"SimHei", L"SimSun", L"WenQuanYi Micro Hei",
    L"Noto Sans CJK SC", L"Source Han Sans SC"};

HFONT MakeFont(const wchar_t* face, int32_t px) {
  LOGFONTW logfont{};
  logfont.lfHeight = -px;  // character height, without the internal leading
  logfont.lfWeight = FW_NORMAL;
  logfont.lfCharSet = DEFAULT_CHARSET;
  logfont.lfOutPrecision = OUT_TT_PRECIS;
  logfont.lfClipPrecision = CLIP_DEFAULT_PRECIS;
  logfont.lfQuality = CLEARTYPE_QUALITY;
  const size_t length = std::min<size_t>(std::wcslen(face), LF_FACESIZE - 1);
  std::memcpy(logfont.lfFaceName, face, length * sizeof(wchar_t));
  return CreateFontIndirectW(&logfont);
}

// Whether the font GDI gives for `face` has every character of kPopupCanvasCharacters.
bool FaceHasCharacters(HDC dc, const wchar_t* face) {
  HFONT font = MakeFont(face, 16);
  if (font == nullptr) return false;
  bool complete = false;
  HGDIOBJ old_font = SelectObject(dc, font);
  if (old_font != nullptr && old_font != HGDI_ERROR) {
    constexpr int kCount = static_cast<int>(kPopupCanvasCharacters.size());
    WORD glyphs[kCount] = {};
    complete = GetGlyphIndicesW(dc, reinterpret_cast<const wchar_t*>(kPopupCanvasCharacters.data()), kCount, glyphs,
                                GGI_MARK_NONEXISTING_GLYPHS) == static_cast<DWORD>(kCount) &&
               std::none_of(glyphs, glyphs + kCount, [](WORD g) { return g == 0xFFFF; });
    SelectObject(dc, old_font);
  }
  DeleteObject(font);
  return complete;
}

// The first face with every character, or the first face when none has them (or nothing can be
// asked).
const wchar_t* ChooseFace() {
  HDC dc = CreateCompatibleDC(nullptr);
  if (dc == nullptr) return kFaces[0];
  const wchar_t* chosen = kFaces[0];
  for (const wchar_t* face : kFaces) {
    if (FaceHasCharacters(dc, face)) {
      chosen = face;
      break;
    }
  }
  DeleteDC(dc);
  return chosen;
}

class GdiCanvasEngine final : public PopupCanvasEngine {
 public:
  explicit GdiCanvasEngine(const wchar_t* face) : face_(face) {}

  std::unique_ptr<PopupCanvas> CreateCanvas(int32_t width, int32_t height) override {
    if (width < 1 || height < 1 || width > kMaxCanvasSide || height > kMaxCanvasSide) return nullptr;
    HDC dc = CreateCompatibleDC(nullptr);
    if (dc == nullptr) return nullptr;
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;  // top-down rows
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bitmap == nullptr || bits == nullptr) {
      if (bitmap != nullptr) DeleteObject(bitmap);
      DeleteDC(dc);
      return nullptr;
    }
    HGDIOBJ old_bitmap = SelectObject(dc, bitmap);
    if (old_bitmap == nullptr || old_bitmap == HGDI_ERROR) {
      DeleteObject(bitmap);
      DeleteDC(dc);
      return nullptr;
    }
    std::memset(bits, 0, static_cast<size_t>(static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4));
    return std::make_unique<GdiCanvas>(dc, bitmap, old_bitmap, static_cast<uint8_t*>(bits), width, height);
  }

  std::unique_ptr<PopupFont> CreatePopupFont(int32_t size_px) override {
    if (size_px > kMaxPopupFontPx) return nullptr;
    const int32_t px = size_px < 1 ? 1 : size_px;
    HFONT font = MakeFont(face_, px);
    if (font == nullptr) return nullptr;
    return std::make_unique<GdiFont>(font, px);
  }

 private:
  const wchar_t* face_;
};

}  // namespace

std::unique_ptr<PopupCanvasEngine> CreateSystemCanvasEngine() {
  return std::make_unique<GdiCanvasEngine>(ChooseFace());
}

}  // namespace vyo::platform
