// The platform's popup canvas (GDI on Windows, FreeType on Linux) and the pictures painted with it:
// canvas and font limits, fills, text clipped to its rectangle, centring, the ellipsis, Chinese
// glyphs drawn as characters rather than boxes, the status text and the close glyph in real
// pictures. With VYO_POPUP_PICTURES_DIR set, the pictures are also written there as PNG files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/popup_canvas.h"
#include "popups/decoration.h"
#include "surface_reader.h"

namespace vyo::popups {
namespace {

using platform::CanvasRect;
using platform::PopupCanvas;
using platform::PopupCanvasEngine;

#if defined(_WIN32)
constexpr const char* kPlatform = "windows";
#else
constexpr const char* kPlatform = "linux";
#endif

// Pixels that differ from a background by more than a faint fringe, and where they lie.
struct Ink {
  size_t count = 0;
  int32_t left = INT32_MAX, top = INT32_MAX, right = -1, bottom = -1;  // right and bottom included
  double CentreX() const { return (left + right) / 2.0; }
  double CentreY() const { return (top + bottom) / 2.0; }
};
int Distance(const uint8_t* p, uint32_t rgb) {
  const int d[3] = {p[0] - static_cast<int>(rgb & 0xFF), p[1] - static_cast<int>((rgb >> 8) & 0xFF),
                    p[2] - static_cast<int>((rgb >> 16) & 0xFF)};
  return std::max({std::abs(d[0]), std::abs(d[1]), std::abs(d[2])});
}
Ink FindInk(const uint8_t* bgra, int32_t width, const CanvasRect& area, uint32_t background, int threshold = 24) {
  Ink ink;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    for (int32_t x = area.left; x < area.right; ++x) {
      if (Distance(bgra + (static_cast<size_t>(y) * width + x) * 4, background) <= threshold) continue;
      ++ink.count;
      ink.left = std::min(ink.left, x), ink.right = std::max(ink.right, x);
      ink.top = std::min(ink.top, y), ink.bottom = std::max(ink.bottom, y);
    }
  }
  return ink;
}
// Pixels within `tolerance` of `rgb` in every channel.
size_t CountNear(const uint8_t* bgra, int32_t width, const CanvasRect& area, uint32_t rgb, int tolerance) {
  size_t n = 0;
  for (int32_t y = area.top; y < area.bottom; ++y) {
    for (int32_t x = area.left; x < area.right; ++x) {
      n += Distance(bgra + (static_cast<size_t>(y) * width + x) * 4, rgb) <= tolerance ? 1 : 0;
    }
  }
  return n;
}

// Writes a premultiplied BGRA picture as a PNG into VYO_POPUP_PICTURES_DIR, when it is set.
void WriteIfAsked(const std::string& name, const Picture& bgra, int32_t width, int32_t height) {
  const char* dir = std::getenv("VYO_POPUP_PICTURES_DIR");
  if (dir == nullptr || *dir == 0) return;
  std::vector<uint8_t> rgba(bgra.size());
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    const unsigned a = bgra[i + 3];
    auto straight = [a](uint8_t c) { return static_cast<uint8_t>(a == 0 ? 0 : std::min(255u, c * 255u / a)); };
    rgba[i] = straight(bgra[i + 2]), rgba[i + 1] = straight(bgra[i + 1]), rgba[i + 2] = straight(bgra[i]);
    rgba[i + 3] = static_cast<uint8_t>(a);
  }
  const std::string path = std::string(dir) + "/" + name + "-" + kPlatform + ".png";
  EXPECT_TRUE(sim::WritePng(path, static_cast<uint32_t>(width), static_cast<uint32_t>(height), rgba)) << path;
}

class PopupCanvasTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { engine_ = platform::CreateSystemCanvasEngine().release(); }
  static void TearDownTestSuite() {
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(engine_, nullptr) << "the platform has no canvas engine (no usable font?)"; }

  // A canvas filled with `background`, with `text` drawn on it.
  std::unique_ptr<PopupCanvas> Draw(int32_t w, int32_t h, uint32_t background, std::u16string_view text,
                                    int32_t font_px, const CanvasRect& rect, uint32_t flags, uint32_t rgb = 0xFFFFFF) {
    std::unique_ptr<PopupCanvas> canvas = engine_->CreateCanvas(w, h);
    std::unique_ptr<platform::PopupFont> font = engine_->CreatePopupFont(font_px);
    EXPECT_TRUE(canvas && font);
    if (!canvas || !font) return nullptr;
    canvas->FillCanvasRect({0, 0, w, h}, background);
    EXPECT_TRUE(canvas->DrawCanvasText(*font, text, rect, rgb, flags));
    return canvas;
  }

  static PopupCanvasEngine* engine_;
};
PopupCanvasEngine* PopupCanvasTest::engine_ = nullptr;

TEST_F(PopupCanvasTest, CanvasesAndFontsWithinTheirLimits) {
  struct Size {
    int32_t w, h;
    bool ok;
  };
  for (const Size& s : {Size{0, 1, false}, Size{1, 0, false}, Size{-1, 5, false}, Size{5, INT32_MIN, false},
                        Size{platform::kMaxCanvasSide + 1, 1, false}, Size{1, platform::kMaxCanvasSide + 1, false},
                        Size{1, 1, true}, Size{3, 2, true}, Size{platform::kMaxCanvasSide, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << s.w << "x" << s.h);
    std::unique_ptr<PopupCanvas> canvas = engine_->CreateCanvas(s.w, s.h);
    ASSERT_EQ(canvas != nullptr, s.ok);
    if (!canvas) continue;
    EXPECT_EQ(canvas->Width(), s.w);
    EXPECT_EQ(canvas->Height(), s.h);
    const uint8_t* px = canvas->Pixels();
    EXPECT_TRUE(std::all_of(px, px + static_cast<size_t>(s.w) * s.h * 4, [](uint8_t b) { return b == 0; }));
  }
  EXPECT_EQ(engine_->CreatePopupFont(platform::kMaxPopupFontPx + 1), nullptr);
  for (auto [asked, got] :
       {std::pair{0, 1}, {-7, 1}, {13, 13}, {platform::kMaxPopupFontPx, platform::kMaxPopupFontPx}}) {
    std::unique_ptr<platform::PopupFont> font = engine_->CreatePopupFont(asked);
    ASSERT_NE(font, nullptr) << asked;
    EXPECT_EQ(font->SizePx(), got);
  }
}

TEST_F(PopupCanvasTest, FillsAreOpaqueAndClipped) {
  std::unique_ptr<PopupCanvas> canvas = engine_->CreateCanvas(3, 2);
  ASSERT_NE(canvas, nullptr);
  canvas->FillCanvasRect({-5, -5, 2, 1}, 0x112233);
  canvas->FillCanvasRect({2, 1, 1, 2}, 0xFFFFFF);  // inverted: nothing
  canvas->FillCanvasRect({2, 1, 9, 9}, 0x0000FF);
  const std::vector<uint8_t> px(canvas->Pixels(), canvas->Pixels() + 3 * 2 * 4);
  EXPECT_EQ(px, (std::vector<uint8_t>{0x33, 0x22, 0x11, 255, 0x33, 0x22, 0x11, 255, 0,    0, 0, 0,  //
                                      0,    0,    0,    0,   0,    0,    0,    0,   0xFF, 0, 0, 255}));
}

// Whatever the flags and however long the text, nothing is drawn outside the rectangle (nor
// outside the canvas when the rectangle reaches past it), and something is drawn inside.
TEST_F(PopupCanvasTest, TextStaysInsideItsRectangle) {
  const std::u16string text = u"商店 Shop — a title much longer than its rectangle 请稍候加载失败";
  struct Case {
    CanvasRect rect;
    uint32_t flags;
  };
  const Case cases[] = {
      {{50, 10, 150, 50}, platform::kTextLeft},
      {{50, 10, 150, 50}, platform::kTextCenter | platform::kTextVCenter},
      {{50, 10, 150, 50}, platform::kTextLeft | platform::kTextVCenter | platform::kTextEndEllipsis},
      {{50, 20, 150, 30}, platform::kTextCenter | platform::kTextVCenter},   // shorter than a line
      {{-40, -10, 60, 25}, platform::kTextCenter | platform::kTextVCenter},  // partly off the canvas
  };
  const uint32_t background = 0x1A1A1A;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "flags " << c.flags << " rect " << c.rect.left << "," << c.rect.top);
    std::unique_ptr<PopupCanvas> canvas = Draw(200, 60, background, text, 18, c.rect, c.flags);
    ASSERT_NE(canvas, nullptr);
    const Ink all = FindInk(canvas->Pixels(), 200, {0, 0, 200, 60}, background, 0);
    ASSERT_GT(all.count, 20u);
    EXPECT_GE(all.left, std::max(c.rect.left, 0));
    EXPECT_GE(all.top, std::max(c.rect.top, 0));
    EXPECT_LT(all.right, c.rect.right);
    EXPECT_LT(all.bottom, c.rect.bottom);
  }
}

TEST_F(PopupCanvasTest, EmptyTextAndEmptyRectanglesDrawNothing) {
  for (const CanvasRect& rect : {CanvasRect{10, 10, 90, 30}, CanvasRect{50, 10, 50, 30}, CanvasRect{90, 30, 10, 10}}) {
    for (std::u16string_view text : {std::u16string_view(u""), std::u16string_view(u"商店")}) {
      if (!text.empty() && rect.left < rect.right) continue;  // that one draws
      std::unique_ptr<PopupCanvas> canvas = Draw(100, 40, 0x23252B, text, 13, rect, platform::kTextCenter);
      ASSERT_NE(canvas, nullptr);
      EXPECT_EQ(FindInk(canvas->Pixels(), 100, {0, 0, 100, 40}, 0x23252B, 0).count, 0u);
    }
  }
}

// Centred text is centred on the rectangle both ways; left-aligned text starts at the left edge.
TEST_F(PopupCanvasTest, CentringAndAlignment) {
  const CanvasRect rect{20, 10, 220, 90};
  std::unique_ptr<PopupCanvas> centred =
      Draw(240, 100, 0, u"请稍候", 20, rect, platform::kTextCenter | platform::kTextVCenter);
  ASSERT_NE(centred, nullptr);
  const Ink ink = FindInk(centred->Pixels(), 240, {0, 0, 240, 100}, 0);
  ASSERT_GT(ink.count, 0u);
  EXPECT_NEAR(ink.CentreX(), (rect.left + rect.right - 1) / 2.0, 3.0);
  EXPECT_NEAR(ink.CentreY(), (rect.top + rect.bottom - 1) / 2.0, 20 / 4.0);

  std::unique_ptr<PopupCanvas> left = Draw(240, 100, 0, u"请稍候", 20, rect, platform::kTextVCenter);
  ASSERT_NE(left, nullptr);
  const Ink left_ink = FindInk(left->Pixels(), 240, {0, 0, 240, 100}, 0);
  EXPECT_LE(left_ink.left - rect.left, 4);
  EXPECT_NEAR(left_ink.CentreY(), ink.CentreY(), 1.0);

  std::unique_ptr<PopupCanvas> top = Draw(240, 100, 0, u"请稍候", 20, rect, platform::kTextCenter);
  ASSERT_NE(top, nullptr);
  const Ink top_ink = FindInk(top->Pixels(), 240, {0, 0, 240, 100}, 0);
  EXPECT_LE(top_ink.top - rect.top, 20 / 2);
  EXPECT_NEAR(top_ink.CentreX(), ink.CentreX(), 1.0);
}

// The Chinese texts' characters are drawn from a font that has them: each character gives its own
// shape (missing glyphs would all be the same box) with a fair amount of ink.
TEST_F(PopupCanvasTest, ChineseCharactersAreDrawnAsThemselves) {
  const std::u16string characters = u"请稍候加载失败";
  std::vector<std::vector<uint8_t>> shapes;
  for (char16_t c : characters) {
    std::unique_ptr<PopupCanvas> canvas =
        Draw(40, 40, 0, std::u16string(1, c), 24, {0, 0, 40, 40}, platform::kTextCenter | platform::kTextVCenter);
    ASSERT_NE(canvas, nullptr);
    EXPECT_GT(FindInk(canvas->Pixels(), 40, {0, 0, 40, 40}, 0).count, 40u) << static_cast<int>(c);
    shapes.emplace_back(canvas->Pixels(), canvas->Pixels() + 40 * 40 * 4);
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    for (size_t j = i + 1; j < shapes.size(); ++j)
      EXPECT_TRUE(shapes[i] != shapes[j]) << "characters " << i << " and " << j << " look the same";
  }
}

// A text too long for its rectangle ends differently with the ellipsis than cut off; a text that
// fits is the same either way.
TEST_F(PopupCanvasTest, EllipsisOnlyWhenTheTextDoesNotFit) {
  const CanvasRect rect{4, 0, 120, 30};
  const uint32_t flags = platform::kTextVCenter;
  auto pixels = [&](std::u16string_view text, uint32_t f) {
    std::unique_ptr<PopupCanvas> canvas = Draw(130, 30, 0x23252B, text, 13, rect, f);
    return canvas ? std::vector<uint8_t>(canvas->Pixels(), canvas->Pixels() + 130 * 30 * 4) : std::vector<uint8_t>();
  };
  const std::u16string long_text = u"商店 — a long title that needs the ellipsis";
  const std::vector<uint8_t> cut = pixels(long_text, flags);
  const std::vector<uint8_t> ellipsis = pixels(long_text, flags | platform::kTextEndEllipsis);
  ASSERT_FALSE(cut.empty());
  EXPECT_TRUE(cut != ellipsis);
  // The ellipsis's end stays inside, and the text's beginning is the same.
  const Ink ink = FindInk(ellipsis.data(), 130, {0, 0, 130, 30}, 0x23252B);
  EXPECT_LT(ink.right, rect.right);
  EXPECT_GT(ink.right, rect.right - 20);
  const CanvasRect start{0, 0, 20, 30};
  EXPECT_EQ(FindInk(cut.data(), 130, start, 0x23252B).count, FindInk(ellipsis.data(), 130, start, 0x23252B).count);
  EXPECT_TRUE(pixels(u"商店", flags) == pixels(u"商店", flags | platform::kTextEndEllipsis));
}

// A real chrome picture at a 1080-high surface: the status text's colour in the middle of the
// content area, the title's colour in the bar left of the close button, nothing of either
// elsewhere; and the close button's glyph centred in each of its three pictures.
TEST_F(PopupCanvasTest, RealPicturesShowTheStatusTitleAndGlyph) {
  const TitleBarMetrics bar = TitleBarMetricsFor(1080);
  const PictureMetrics m = PictureMetricsFor(bar.title_height);
  const int32_t w = 480, h = 320, t = bar.title_height, b = bar.border, c = bar.close_width;
  for (DecorationState state : {DecorationState::kNormal, DecorationState::kFailed}) {
    SCOPED_TRACE(static_cast<int>(state));
    const auto chrome =
        PaintChromePicture(*engine_, w, h, t, b, "商店 — a long title that needs the ellipsis", StatusText(state));
    ASSERT_TRUE(chrome.has_value());
    // The content area without the cut corners' squares.
    const CanvasRect content{m.corner_radius, t, w - m.corner_radius, h - m.corner_radius};
    const Ink status = FindInk(chrome->data(), w, content, kContentAreaRgb);
    ASSERT_GT(status.count, 40u);
    EXPECT_GT(CountNear(chrome->data(), w, content, kStatusTextRgb, 12), 5u);  // fully covered pixels
    EXPECT_NEAR(status.CentreX(), (b + w - b - 1) / 2.0, 3.0);
    EXPECT_NEAR(status.CentreY(), (t + h - b - 1) / 2.0, m.status_font_px / 2.0);
    EXPECT_LT(status.right - status.left, 6 * m.status_font_px);
    // The title: in its rectangle only (not under the close button), with the title's colour.
    const CanvasRect title_bar{0, 0, w, t};
    const Ink title = FindInk(chrome->data(), w, {m.corner_radius, 0, w - m.corner_radius, t}, kTitleBarRgb);
    ASSERT_GT(title.count, 40u);
    EXPECT_GE(title.left, m.pad);
    EXPECT_LT(title.right, w - c - m.pad);
    EXPECT_GT(CountNear(chrome->data(), w, title_bar, kTitleTextRgb, 12), 5u);
    // Opaque everywhere but the cut corners.
    for (size_t i = 3; i < chrome->size(); i += 4) ASSERT_TRUE((*chrome)[i] == 255 || (*chrome)[i] == 0) << i;
    EXPECT_EQ((*chrome)[3], 0);
    WriteIfAsked(state == DecorationState::kNormal ? "chrome" : "chrome-failed", *chrome, w, h);
  }

  // A title far too long for the bar is cut close to the end of its rectangle, not early.
  const auto cut = PaintChromePicture(*engine_, w, h, t, b, std::string(300, 'W') + "商店", kStatusWaitText);
  ASSERT_TRUE(cut.has_value());
  const Ink title = FindInk(cut->data(), w, {m.corner_radius, 0, w - m.corner_radius, t}, kTitleBarRgb);
  EXPECT_GE(title.left, m.pad);
  EXPECT_LT(title.right, w - c - m.pad);
  EXPECT_GT(title.right, w - c - m.pad - 2 * m.title_font_px);

  const auto close = PaintCloseButtonPictures(*engine_, c, t);
  ASSERT_TRUE(close.has_value());
  const char* names[3] = {"close-normal", "close-hover", "close-pressed"};
  for (size_t state = 0; state < 3; ++state) {
    SCOPED_TRACE(state);
    const Picture& picture = (*close)[state];
    ASSERT_EQ(picture.size(), static_cast<size_t>(c) * t * 4);
    const Ink glyph = FindInk(picture.data(), c, {0, 0, c, t}, kCloseButtonColours[state].background);
    ASSERT_GT(glyph.count, 10u);
    EXPECT_NEAR(glyph.CentreX(), (c - 1) / 2.0, 2.0);
    EXPECT_NEAR(glyph.CentreY(), (t - 1) / 2.0, t / 6.0);
    EXPECT_LT(glyph.right - glyph.left, m.glyph_font_px);
    EXPECT_GT(CountNear(picture.data(), c, {0, 0, c, t}, kCloseButtonColours[state].glyph, 40), 0u);
    WriteIfAsked(names[state], picture, c, t);
  }
}

}  // namespace
}  // namespace vyo::popups
