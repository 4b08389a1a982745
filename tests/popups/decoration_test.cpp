// The popup pictures over the fake canvas engine: metrics from the surface height, the chrome's
// regions, text placement and its alpha, corners and premultiplication, the close button's three
// states, the title's cap, and every failure path.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_canvas_engine.h"
#include "popups/decoration.h"
#include "popups/decoration_painter.h"

namespace vyo::popups {
namespace {

using testing::FakeCanvasEngine;

struct Bgra {
  uint8_t b, g, r, a;
  bool operator==(const Bgra&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Bgra& p) {
  return os << "bgra(" << int{p.b} << "," << int{p.g} << "," << int{p.r} << "," << int{p.a} << ")";
}
constexpr Bgra Opaque(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb >> 16), 255};
}
Bgra At(const Picture& picture, int32_t width, int32_t x, int32_t y) {
  const uint8_t* p = &picture[(static_cast<size_t>(y) * width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

size_t CodePoints(const std::u16string& text) {
  size_t n = 0;
  for (char16_t c : text) n += (c >= 0xDC00 && c <= 0xDFFF) ? 0 : 1;
  return n;
}

void ExpectSame(const PictureMetrics& got, const PictureMetrics& want) {
  EXPECT_EQ(got.close_width, want.close_width);
  EXPECT_EQ(got.title_font_px, want.title_font_px);
  EXPECT_EQ(got.status_font_px, want.status_font_px);
  EXPECT_EQ(got.glyph_font_px, want.glyph_font_px);
  EXPECT_EQ(got.pad, want.pad);
  EXPECT_EQ(got.corner_radius, want.corner_radius);
}

TEST(DecorationMetrics, FollowTheSurfaceHeight) {
  struct Case {
    int32_t surface_height;
    int32_t t, b;
    PictureMetrics pictures;  // C, title font, status font, glyph font, pad, corner radius
  };
  const Case cases[] = {
      {1080, 36, 1, {46, 13, 13, 18, 12, 8}},       // the reference surface
      {720, 24, 1, {30, 10, 12, 12, 8, 8}},         // the smallest bar, fonts at their floors
      {0, 36, 1, {46, 13, 13, 18, 12, 8}},          // no surface yet
      {-5, 36, 1, {46, 13, 13, 18, 12, 8}},         // no surface yet
      {100, 24, 1, {30, 10, 12, 12, 8, 8}},         // raised to the smallest bar
      {1620, 54, 2, {69, 19, 19, 27, 18, 8}},       // 1620 x 36 / 1080 = 54, border (1620 + 540) / 1080 = 2
      {2160, 72, 2, {92, 26, 26, 36, 24, 8}},       // the largest bar
      {8640, 72, 3, {92, 26, 26, 36, 24, 8}},       // capped bar and border
      {INT32_MAX, 72, 3, {92, 26, 26, 36, 24, 8}},  // no wrap in H x 36
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.surface_height);
    const TitleBarMetrics bar = TitleBarMetricsFor(c.surface_height);
    EXPECT_EQ(bar.title_height, c.t);
    EXPECT_EQ(bar.border, c.b);
    EXPECT_EQ(bar.close_width, c.pictures.close_width);
    ExpectSame(PictureMetricsFor(bar.title_height), c.pictures);
  }
}

TEST(DecorationMetrics, SmallAndHugeTitleHeightsKeepTheirFloorsAndDoNotWrap) {
  struct Case {
    int32_t t;
    PictureMetrics pictures;
  };
  const Case cases[] = {
      {1, {1, 10, 12, 10, 4, 0}},  // C = 46 / 36 = 1; no corner cut below T = 3
      {2, {2, 10, 12, 10, 4, 0}},  // C = 92 / 36 = 2
      {3, {3, 10, 12, 10, 4, 1}},  // the smallest corner
      {20, {25, 10, 12, 10, 6, 6}},
      {INT32_MAX, {INT32_MAX, 775480205, 775480205, 1073741823, 715827882, 8}},  // 64-bit products, C held
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(CloseButtonWidth(c.t), c.pictures.close_width);
    ExpectSame(PictureMetricsFor(c.t), c.pictures);
  }
}

// The chrome at both reference surface heights: the rectangles, fonts, colours and flags of the
// two texts.
TEST(ChromePicture, PlacesTitleAndStatusByTheMetrics) {
  struct Case {
    int32_t surface_height;
    platform::CanvasRect title_rect, status_rect;
    int32_t title_font, status_font;
  };
  const Case cases[] = {
      // The title ends C + pad = 46 + 12 pixels before the right edge.
      {1080, {12, 0, 480 - 46 - 12, 36}, {1, 36, 479, 319}, 13, 13},
      {720, {8, 0, 480 - 30 - 8, 24}, {1, 24, 479, 319}, 10, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.surface_height);
    FakeCanvasEngine engine;
    const TitleBarMetrics bar = TitleBarMetricsFor(c.surface_height);
    const auto picture = PaintChromePicture(engine, 480, 320, bar.title_height, bar.border, "商店", kStatusWaitText);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->size(), 480u * 320 * 4);
    const auto& draws = engine.script().draws;
    ASSERT_EQ(draws.size(), 2u);
    const testing::TextDraw& title = draws[0];
    EXPECT_EQ(title.text, u"商店");
    EXPECT_EQ(title.rgb, kTitleTextRgb);
    EXPECT_EQ(title.flags, platform::kTextLeft | platform::kTextVCenter | platform::kTextEndEllipsis);
    EXPECT_EQ(title.font_px, c.title_font);
    EXPECT_EQ(title.rect.left, c.title_rect.left);
    EXPECT_EQ(title.rect.top, c.title_rect.top);
    EXPECT_EQ(title.rect.right, c.title_rect.right);
    EXPECT_EQ(title.rect.bottom, c.title_rect.bottom);
    const testing::TextDraw& status = draws[1];
    EXPECT_EQ(status.text, u"请稍候");
    EXPECT_EQ(status.rgb, kStatusTextRgb);
    EXPECT_EQ(status.flags, platform::kTextCenter | platform::kTextVCenter);
    EXPECT_EQ(status.font_px, c.status_font);
    EXPECT_EQ(status.rect.left, c.status_rect.left);
    EXPECT_EQ(status.rect.top, c.status_rect.top);
    EXPECT_EQ(status.rect.right, c.status_rect.right);
    EXPECT_EQ(status.rect.bottom, c.status_rect.bottom);
    EXPECT_EQ(engine.script().canvases, (std::vector<std::pair<int32_t, int32_t>>{{480, 320}}));
    EXPECT_EQ(engine.script().live_canvases, 0);
    EXPECT_EQ(engine.script().live_fonts, 0);
  }
}

// Regions of a 60 x 50 chrome with T = 12 and B = 2 (radius 4): border, title bar, content, the
// two text marks made opaque, and the cut corners; the opaque picture is unchanged by
// premultiplication.
TEST(ChromePicture, FillsRegionsMakesTextOpaqueAndCutsCorners) {
  FakeCanvasEngine engine;
  const int32_t w = 60, h = 50, t = 12, b = 2;
  const auto picture = PaintChromePicture(engine, w, h, t, b, "Shop", kStatusFailedText);
  ASSERT_TRUE(picture.has_value());
  const Bgra border = Opaque(kFrameBorderRgb), bar = Opaque(kTitleBarRgb), content = Opaque(kContentAreaRgb);
  const Bgra clear{0, 0, 0, 0};
  // Title bar over the first T rows, border beside and below the content.
  EXPECT_EQ(At(*picture, w, 30, 0), bar);
  EXPECT_EQ(At(*picture, w, 0, 8), bar);
  EXPECT_EQ(At(*picture, w, 30, t - 1), bar);
  EXPECT_EQ(At(*picture, w, 30, t), content);
  EXPECT_EQ(At(*picture, w, b, 30), content);
  EXPECT_EQ(At(*picture, w, w - b - 1, 30), content);
  EXPECT_EQ(At(*picture, w, 30, h - b - 1), content);
  for (int32_t x : {0, 1, w - 2, w - 1}) EXPECT_EQ(At(*picture, w, x, 30), border) << x;
  for (int32_t y : {h - 2, h - 1}) EXPECT_EQ(At(*picture, w, 30, y), border) << y;
  // The fake's marks: the title from pad = 4 on the bar's middle row, the status centred on the
  // content's middle row, both opaque in their colours.
  const int32_t title_row = t / 2, status_row = (t + h - b) / 2;
  for (int32_t x = 4; x < 8; ++x) EXPECT_EQ(At(*picture, w, x, title_row), Opaque(kTitleTextRgb)) << x;
  EXPECT_EQ(At(*picture, w, 8, title_row), bar);
  EXPECT_EQ(At(*picture, w, 3, title_row), bar);
  const int32_t status_left = b + (w - 2 * b - 4) / 2;
  for (int32_t x = status_left; x < status_left + 4; ++x) {
    EXPECT_EQ(At(*picture, w, x, status_row), Opaque(kStatusTextRgb)) << x;
  }
  EXPECT_EQ(At(*picture, w, status_left - 1, status_row), content);
  EXPECT_EQ(At(*picture, w, status_left + 4, status_row), content);
  // Corners cut with radius min(12 / 3, 8) = 4 (the 10 x 8 pattern of the pixel tests).
  for (auto [x, y] :
       {std::pair{0, 0}, {1, 0}, {0, 1}, {w - 1, 0}, {w - 2, 0}, {0, h - 1}, {w - 1, h - 1}, {w - 1, h - 2}}) {
    EXPECT_EQ(At(*picture, w, x, y), clear) << x << "," << y;
  }
  EXPECT_EQ(At(*picture, w, 2, 0), bar);
  EXPECT_EQ(At(*picture, w, 1, 1), bar);
  EXPECT_EQ(At(*picture, w, 1, h - 2), border);
  // Every pixel is either opaque or cleared.
  for (size_t i = 3; i < picture->size(); i += 4) {
    const uint8_t a = (*picture)[i];
    ASSERT_TRUE(a == 255 || (a == 0 && (*picture)[i - 1] == 0 && (*picture)[i - 2] == 0 && (*picture)[i - 3] == 0));
  }
}

// Pictures smaller than the title bar, the border or the close button: regions are clipped and
// texts with no room are not drawn.
TEST(ChromePicture, TinyPicturesClipTheirRegions) {
  struct Case {
    int32_t w, h, t, b;
    size_t draws;
  };
  const Case cases[] = {
      {1, 1, 36, 1, 0},    // all title bar, no room for either text
      {60, 20, 36, 1, 0},  // narrower than C + 2 pad, shorter than T
      {60, 40, 36, 3, 1},  // no room for the title, a content area 1 row high: only the status
      {3, 50, 10, 2, 0},   // a border wider than half the picture
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " T=" << c.t << " B=" << c.b);
    FakeCanvasEngine engine;
    const auto picture = PaintChromePicture(engine, c.w, c.h, c.t, c.b, "Title", kStatusWaitText);
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->size(), static_cast<size_t>(c.w) * c.h * 4);
    EXPECT_EQ(engine.script().draws.size(), c.draws);
  }
}

TEST(ChromePicture, LongTitlesAreCutAndLeftToTheEllipsis) {
  FakeCanvasEngine engine;
  std::string title;
  for (int i = 0; i < 200000; ++i) title += "商店 ";  // 600 kB of title
  const auto picture = PaintChromePicture(engine, 480, 320, 36, 1, title, kStatusWaitText);
  ASSERT_TRUE(picture.has_value());
  ASSERT_FALSE(engine.script().draws.empty());
  const testing::TextDraw& drawn = engine.script().draws[0];
  EXPECT_EQ(CodePoints(drawn.text), kMaxTitleCodePoints);
  EXPECT_EQ(drawn.text.back(), u'…');
  EXPECT_NE(drawn.flags & platform::kTextEndEllipsis, 0u);
}

TEST(TitleForDrawing, KeepsShortTitlesAndCapsLongOnes) {
  auto repeat = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto repeat16 = [](const std::u16string& s, size_t n) {
    std::u16string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    std::string in;
    std::u16string out;
  };
  const Case cases[] = {
      {"", u""},
      {"Fenyra", u"Fenyra"},
      {"商店 — Shop", u"商店 — Shop"},
      {"bad \xff byte", u"bad \uFFFD byte"},
      {repeat("a", 256), repeat16(u"a", 256)},  // exactly at the cap
      {repeat("a", 257), repeat16(u"a", 255) + u"…"},
      {repeat("商", 256), repeat16(u"商", 256)},
      {repeat("商", 400), repeat16(u"商", 255) + u"…"},
      {repeat("\xF0\x9F\x98\x80", 256), repeat16(u"\U0001F600", 256)},  // pairs count once
      {repeat("\xF0\x9F\x98\x80", 257), repeat16(u"\U0001F600", 255) + u"…"},
      {repeat("a", 1000) + "\xF0\x9F", repeat16(u"a", 255) + u"…"},  // cut inside a sequence
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.size());
    EXPECT_EQ(TitleForDrawing(c.in), c.out);
  }
}

TEST(CloseButtonPictures, ThreeStatesWithTheGlyphCentredInEach) {
  FakeCanvasEngine engine;
  const int32_t c = 46, t = 36;
  const auto pictures = PaintCloseButtonPictures(engine, c, t);
  ASSERT_TRUE(pictures.has_value());
  EXPECT_EQ(engine.script().fonts, std::vector<int32_t>{18});  // one font for the three
  const auto& draws = engine.script().draws;
  ASSERT_EQ(draws.size(), 3u);
  for (size_t state = 0; state < 3; ++state) {
    SCOPED_TRACE(state);
    const Picture& picture = (*pictures)[state];
    ASSERT_EQ(picture.size(), static_cast<size_t>(c) * t * 4);
    EXPECT_EQ(draws[state].text, u"×");
    EXPECT_EQ(draws[state].rgb, kCloseButtonColours[state].glyph);
    EXPECT_EQ(draws[state].flags, platform::kTextCenter | platform::kTextVCenter);
    EXPECT_EQ(draws[state].rect.left, 0);
    EXPECT_EQ(draws[state].rect.top, 0);
    EXPECT_EQ(draws[state].rect.right, c);
    EXPECT_EQ(draws[state].rect.bottom, t);
    // No corners cut: the button sits inside the chrome's top-right corner.
    for (auto [x, y] : {std::pair{0, 0}, {c - 1, 0}, {0, t - 1}, {c - 1, t - 1}}) {
      EXPECT_EQ(At(picture, c, x, y), Opaque(kCloseButtonColours[state].background));
    }
    EXPECT_EQ(At(picture, c, (c - 1) / 2, t / 2), Opaque(kCloseButtonColours[state].glyph));  // the fake's mark
  }
  EXPECT_NE((*pictures)[0], (*pictures)[1]);
  EXPECT_NE((*pictures)[1], (*pictures)[2]);
  EXPECT_EQ(engine.script().live_fonts, 0);
  EXPECT_EQ(engine.script().live_canvases, 0);
}

// Every way painting can fail reports failure, and nothing made on the way is left alive.
TEST(DecorationFailures, EveryFailureIsReportedAndReleasesWhatWasMade) {
  struct Case {
    const char* name;
    int32_t w, h, t, b;
    bool fail_canvas;
    int canvases_before_failure;
    std::set<int32_t> fail_fonts;
    bool fail_text;
    bool chrome_ok, close_ok;
  };
  const Case cases[] = {
      {"zero width", 0, 320, 36, 1, false, -1, {}, false, false, true},
      {"zero height", 480, 0, 36, 1, false, -1, {}, false, false, true},
      {"zero title height", 480, 320, 0, 1, false, -1, {}, false, false, false},
      {"negative border", 480, 320, 36, -1, false, -1, {}, false, false, true},
      {"too wide for a canvas", 16385, 320, 36, 1, false, -1, {}, false, false, true},
      {"no canvas", 480, 320, 36, 1, true, -1, {}, false, false, false},
      {"close's second canvas", 480, 320, 36, 1, false, 2, {}, false, true, false},
      {"no title font", 480, 320, 24, 1, false, -1, {10}, false, false, true},
      {"no status font", 480, 320, 24, 1, false, -1, {12}, false, false, false},
      {"no glyph font", 480, 320, 36, 1, false, -1, {18}, false, true, false},
      {"text refused", 480, 320, 36, 1, false, -1, {}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = [&](auto&& paint) {
      FakeCanvasEngine engine;
      engine.script().fail_canvas = c.fail_canvas;
      engine.script().fail_font_sizes = c.fail_fonts;
      engine.script().fail_text = c.fail_text;
      engine.script().canvases_before_failure = c.canvases_before_failure;
      const bool ok = paint(engine);
      EXPECT_EQ(engine.script().live_canvases, 0);
      EXPECT_EQ(engine.script().live_fonts, 0);
      return ok;
    };
    EXPECT_EQ(run([&](FakeCanvasEngine& e) {
                return PaintChromePicture(e, c.w, c.h, c.t, c.b, "Title", kStatusWaitText).has_value();
              }),
              c.chrome_ok);
    EXPECT_EQ(
        run([&](FakeCanvasEngine& e) { return PaintCloseButtonPictures(e, CloseButtonWidth(c.t), c.t).has_value(); }),
        c.close_ok);
  }
}

// The painter the popup manager uses: the chrome with the state's status text, the close button's
// three pictures of the asked size.
TEST(PopupPictures, ThePainterPaintsTheStatesStatusTextAndTheCloseButton) {
  for (DecorationState state : {DecorationState::kNormal, DecorationState::kFailed}) {
    FakeCanvasEngine* engine = nullptr;
    CanvasDecorationPainter painter([&engine] {
      auto owned = std::make_unique<FakeCanvasEngine>();
      engine = owned.get();
      return owned;
    });
    const std::optional<Picture> chrome = painter.PaintChrome(480, 320, 24, 1, "Shop", state);
    ASSERT_TRUE(chrome);
    EXPECT_EQ(chrome->size(), 480u * 320 * 4);
    const std::optional<web::NativePictures> close = painter.PaintCloseButton(30, 24);
    ASSERT_TRUE(close);
    for (const Picture& picture : *close) EXPECT_EQ(picture.size(), 30u * 24 * 4);
    ASSERT_NE(engine, nullptr);
    ASSERT_GE(engine->script().draws.size(), 2u);
    EXPECT_EQ(engine->script().draws[1].text, state == DecorationState::kFailed ? u"加载失败" : u"请稍候");
  }
}

}  // namespace
}  // namespace vyo::popups
