// The popup canvas on FreeType: the canvas is plain memory; the font file is chosen once per engine
// with fontconfig, preferring a scalable font that covers simplified Chinese (the status texts are
// Chinese) and the close glyph; text is laid out one glyph after another from the font's advances
// and kerning, and each glyph's 8-bit coverage is blended into the canvas.
//
// What a text pixel holds: the text colour blended over the pixel's colour by the coverage, the
// alpha byte untouched. On a filled (opaque) background that is the picture GDI gives once
// FixTextAlpha has made its text pixels opaque again; on a cleared canvas the colour is the text
// colour scaled by the coverage with alpha 0, which FixTextAlpha also turns opaque as it does GDI's.
#include "platform/popup_canvas.h"

#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace vyo::platform {
namespace {

using FtLibraryPtr = std::shared_ptr<FT_LibraryRec_>;

constexpr char32_t kReplacement = 0xFFFD;

std::vector<char32_t> CodePoints(std::u16string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      out.push_back(0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.push_back(kReplacement);  // a surrogate without its pair
    } else {
      out.push_back(unit);
    }
  }
  return out;
}

struct FontFile {
  std::string path;
  int index = 0;
};

// The font file to draw with, from a private fontconfig configuration released before returning.
// Fonts come in fontconfig's order for the request (simplified Chinese, sans-serif, the wanted
// characters); the first scalable one that has every wanted character wins, else the first
// scalable one.
bool FindFontFile(FontFile* out) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return false;
  FcPattern* pattern = FcPatternCreate();
  FcCharSet* wanted = FcCharSetCreate();
  bool found = false;
  if (pattern != nullptr && wanted != nullptr) {
    for (char16_t c : kPopupCanvasCharacters) FcCharSetAddChar(wanted, c);
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("Microsoft YaHei"));
    FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("sans-serif"));
    FcPatternAddString(pattern, FC_LANG, reinterpret_cast<const FcChar8*>("zh-cn"));
    FcPatternAddCharSet(pattern, FC_CHARSET, wanted);
    FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcFontSet* fonts = FcFontSort(config, pattern, FcFalse, nullptr, &result);
    const FcPattern* chosen = nullptr;
    const FcPattern* first_scalable = nullptr;
    for (int i = 0; fonts != nullptr && i < fonts->nfont && chosen == nullptr; ++i) {
      const FcPattern* font = fonts->fonts[i];
      FcBool scalable = FcFalse;
      if (FcPatternGetBool(font, FC_SCALABLE, 0, &scalable) != FcResultMatch || !scalable) continue;
      if (first_scalable == nullptr) first_scalable = font;
      FcCharSet* has = nullptr;
      if (FcPatternGetCharSet(font, FC_CHARSET, 0, &has) == FcResultMatch && FcCharSetIsSubset(wanted, has)) {
        chosen = font;
      }
    }
    if (chosen == nullptr) chosen = first_scalable;
    FcChar8* file = nullptr;
    if (chosen != nullptr && FcPatternGetString(chosen, FC_FILE, 0, &file) == FcResultMatch && file != nullptr) {
      int index = 0;
      if (FcPatternGetInteger(chosen, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      out->path = reinterpret_cast<const char*>(file);
      out->index = index;
      found = true;
    }
    if (fonts != nullptr) FcFontSetDestroy(fonts);
  }
  if (wanted != nullptr) FcCharSetDestroy(wanted);
  if (pattern != nullptr) FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return found;
}

class FreeTypeFont final : public PopupFont {
 public:
  // Keeps the library alive for as long as the face needs it.
  FreeTypeFont(FtLibraryPtr library, FT_Face face, int32_t size_px)
      : library_(std::move(library)), face_(face), size_px_(size_px) {}
  ~FreeTypeFont() override { FT_Done_Face(face_); }
  FreeTypeFont(const FreeTypeFont&) = delete;
  FreeTypeFont& operator=(const FreeTypeFont&) = delete;

  int32_t SizePx() const override { return size_px_; }
  FT_Face face() const { return face_; }

 private:
  FtLibraryPtr library_;
  FT_Face face_;
  int32_t size_px_;
};

// One laid-out glyph: its index in the face and the pen position before it, in 26.6 pixels from
// the start of the text.
struct PlacedGlyph {
  FT_UInt index = 0;
  FT_Pos pen = 0;
};

// Lays `text` out on one line; `*width` is the pen position after the last glyph. False when the
// font cannot load a glyph.
bool LayOut(FT_Face face, const std::vector<char32_t>& text, std::vector<PlacedGlyph>* glyphs, FT_Pos* width) {
  glyphs->clear();
  glyphs->reserve(text.size());
  FT_Pos pen = 0;
  FT_UInt previous = 0;
  for (char32_t c : text) {
    const FT_UInt index = FT_Get_Char_Index(face, c);
    if (previous != 0 && index != 0 && FT_HAS_KERNING(face)) {
      FT_Vector kerning{};
      if (FT_Get_Kerning(face, previous, index, FT_KERNING_DEFAULT, &kerning) == 0) pen += kerning.x;
    }
    if (FT_Load_Glyph(face, index, FT_LOAD_DEFAULT) != 0) return false;
    glyphs->push_back({index, pen});
    pen += face->glyph->advance.x;
    previous = index;
  }
  *width = pen;
  return true;
}

// 26.6 positions to whole pixels, rounded down or up and held within int32_t (a text of millions of
// glyphs may reach far beyond any canvas).
constexpr int32_t ToPixels(FT_Pos px) {
  return static_cast<int32_t>(std::clamp<FT_Pos>(px, INT32_MIN / 2, INT32_MAX / 2));
}
constexpr int32_t Floor26(FT_Pos v) {
  return ToPixels(v >= 0 ? v / 64 : -((-v + 63) / 64));
}
constexpr int32_t Ceil26(FT_Pos v) {
  return ToPixels(v >= 0 ? (v + 63) / 64 : -((-v) / 64));
}

class MemoryCanvas final : public PopupCanvas {
 public:
  MemoryCanvas(std::vector<uint8_t> pixels, int32_t width, int32_t height)
      : pixels_(std::move(pixels)), width_(width), height_(height) {}

  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  uint8_t* Pixels() override { return pixels_.data(); }

  bool DrawCanvasText(const PopupFont& font, std::u16string_view text, const CanvasRect& rect, uint32_t rgb,
                      uint32_t flags) override {
    const auto* ft_font = dynamic_cast<const FreeTypeFont*>(&font);
    if (ft_font == nullptr) return false;
    if (text.empty()) return true;
    try {
      return Draw(*ft_font, text, rect, rgb, flags);
    } catch (const std::bad_alloc&) {
      return false;  // a text too long to lay out
    }
  }

 private:
  bool Draw(const FreeTypeFont& font, std::u16string_view text, const CanvasRect& rect, uint32_t rgb, uint32_t flags) {
    FT_Face face = font.face();
    std::vector<char32_t> code_points = CodePoints(text);
    std::vector<PlacedGlyph> glyphs;
    FT_Pos width = 0;
    if (!LayOut(face, code_points, &glyphs, &width)) return false;
    const FT_Pos room = (static_cast<FT_Pos>(rect.right) - rect.left) * 64;
    if ((flags & kTextEndEllipsis) != 0 && width > room) {
      // Keep the longest beginning that leaves room for the ellipsis after it.
      static const std::vector<char32_t> kEllipsis = {U'.', U'.', U'.'};
      std::vector<PlacedGlyph> dots;
      FT_Pos dots_width = 0;
      if (!LayOut(face, kEllipsis, &dots, &dots_width)) return false;
      size_t keep = 0;
      while (keep < glyphs.size()) {
        const FT_Pos end = keep + 1 < glyphs.size() ? glyphs[keep + 1].pen : width;  // where glyph `keep` ends
        if (end > room - dots_width) break;
        ++keep;
      }
      code_points.resize(keep);
      code_points.insert(code_points.end(), kEllipsis.begin(), kEllipsis.end());
      if (!LayOut(face, code_points, &glyphs, &width)) return false;
    }

    const FT_Size_Metrics& metrics = face->size->metrics;
    const FT_Pos line_height = metrics.ascender - metrics.descender;  // descender is negative
    FT_Pos x0 = static_cast<FT_Pos>(rect.left) * 64;
    if ((flags & kTextCenter) != 0) x0 += (room - width) / 2;
    FT_Pos top = static_cast<FT_Pos>(rect.top) * 64;
    if ((flags & kTextVCenter) != 0) top += ((static_cast<FT_Pos>(rect.bottom) - rect.top) * 64 - line_height) / 2;
    const int32_t baseline = Floor26(top + metrics.ascender + 32);
    x0 = (x0 + 32) & ~FT_Pos{63};  // glyphs start on whole pixels, as GDI places them

    const int32_t clip_left = std::max(rect.left, 0), clip_top = std::max(rect.top, 0);
    const int32_t clip_right = std::min(rect.right, width_), clip_bottom = std::min(rect.bottom, height_);
    if (clip_left >= clip_right || clip_top >= clip_bottom) return true;
    const uint8_t colour[3] = {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8),
                               static_cast<uint8_t>(rgb >> 16)};
    for (const PlacedGlyph& glyph : glyphs) {
      const int32_t origin = Floor26(x0 + glyph.pen);
      if (origin >= clip_right) break;  // the rest lies beyond the rectangle
      // A glyph's ink stays within a few ems of its origin: glyphs far left of the rectangle are skipped.
      if (Ceil26(x0 + glyph.pen) + 4 * font.SizePx() < clip_left) continue;
      if (FT_Load_Glyph(face, glyph.index, FT_LOAD_DEFAULT) != 0) return false;
      if (FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) != 0) return false;
      const FT_Bitmap& bitmap = face->glyph->bitmap;
      const int32_t gx = origin + face->glyph->bitmap_left;
      const int32_t gy = baseline - face->glyph->bitmap_top;
      for (int32_t row = 0; row < static_cast<int32_t>(bitmap.rows); ++row) {
        const int32_t y = gy + row;
        if (y < clip_top || y >= clip_bottom) continue;
        const unsigned char* src = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
        for (int32_t col = 0; col < static_cast<int32_t>(bitmap.width); ++col) {
          const int32_t x = gx + col;
          if (x < clip_left || x >= clip_right) continue;
          unsigned coverage = 0;
          if (bitmap.pixel_mode == FT_PIXEL_MODE_GRAY) {
            coverage =
                bitmap.num_grays < 2 || bitmap.num_grays == 256 ? src[col] : src[col] * 255u / (bitmap.num_grays - 1u);
          } else if (bitmap.pixel_mode == FT_PIXEL_MODE_MONO) {
            coverage = (src[col >> 3] & (0x80 >> (col & 7))) != 0 ? 255 : 0;
          }
          if (coverage == 0) continue;
          uint8_t* p = pixels_.data() + (static_cast<size_t>(y) * static_cast<size_t>(width_) + x) * 4;
          for (int c = 0; c < 3; ++c) {
            p[c] = static_cast<uint8_t>((p[c] * (255 - coverage) + colour[c] * coverage + 127) / 255);
          }
        }
      }
    }
    return true;
  }

  std::vector<uint8_t> pixels_;
  int32_t width_, height_;
};

class FreeTypeCanvasEngine final : public PopupCanvasEngine {
 public:
  FreeTypeCanvasEngine(FtLibraryPtr library, FontFile file) : library_(std::move(library)), file_(std::move(file)) {}

  std::unique_ptr<PopupCanvas> CreateCanvas(int32_t width, int32_t height) override {
    if (width < 1 || height < 1 || width > kMaxCanvasSide || height > kMaxCanvasSide) return nullptr;
    const uint64_t bytes = static_cast<uint64_t>(width) * static_cast<uint64_t>(height) * 4;
    try {
      return std::make_unique<MemoryCanvas>(std::vector<uint8_t>(static_cast<size_t>(bytes), 0), width, height);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }

  std::unique_ptr<PopupFont> CreatePopupFont(int32_t size_px) override {
    if (size_px > kMaxPopupFontPx) return nullptr;
    const int32_t px = size_px < 1 ? 1 : size_px;
    FT_Face face = nullptr;
    if (FT_New_Face(library_.get(), file_.path.c_str(), file_.index, &face) != 0) return nullptr;
    if (FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(px)) != 0) {
      FT_Done_Face(face);
      return nullptr;
    }
    return std::make_unique<FreeTypeFont>(library_, face, px);
  }

 private:
  FtLibraryPtr library_;
  FontFile file_;
};

}  // namespace

std::unique_ptr<PopupCanvasEngine> CreateSystemCanvasEngine() {
  FontFile file;
  if (!FindFontFile(&file)) return nullptr;
  FT_Library raw = nullptr;
  if (FT_Init_FreeType(&raw) != 0) return nullptr;
  FtLibraryPtr library(raw, FT_Done_FreeType);
  // The file must open as a scalable face, or nothing could be drawn with it.
  FT_Face face = nullptr;
  if (FT_New_Face(library.get(), file.path.c_str(), file.index, &face) != 0) return nullptr;
  const bool scalable = FT_IS_SCALABLE(face);
  FT_Done_Face(face);
  if (!scalable) return nullptr;
  return std::make_unique<FreeTypeCanvasEngine>(std::move(library), std::move(file));
}

}  // namespace vyo::platform
