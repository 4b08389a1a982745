// The pixel steps over finished pictures: opaque text, cut corners, premultiplication.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "popups/picture_pixels.h"

namespace vyo::popups {
namespace {

using Pixel = std::vector<uint8_t>;  // b, g, r, a

std::vector<uint8_t> Solid(int32_t w, int32_t h, uint8_t value) {
  return std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, value);
}

// The picture as rows of '#' (some byte non-zero) and '.' (all four bytes zero).
std::string Mask(const std::vector<uint8_t>& bgra, int32_t w, int32_t h) {
  std::string out;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = &bgra[(static_cast<size_t>(y) * w + x) * 4];
      out += (p[0] | p[1] | p[2] | p[3]) != 0 ? '#' : '.';
    }
    out += '\n';
  }
  return out;
}

TEST(PicturePixels, FixTextAlphaMakesColouredTransparentPixelsOpaque) {
  struct Case {
    Pixel in, out;
  };
  const Case cases[] = {
      {{10, 0, 0, 0}, {10, 0, 0, 255}},        // text left by the canvas: colour, alpha 0
      {{0, 0, 1, 0}, {0, 0, 1, 255}},          // any non-black channel counts
      {{0, 0, 0, 0}, {0, 0, 0, 0}},            // untouched canvas stays transparent
      {{5, 5, 5, 7}, {5, 5, 5, 7}},            // an alpha already set is kept
      {{40, 30, 20, 255}, {40, 30, 20, 255}},  // filled pixels unchanged
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> px = c.in;
    FixTextAlpha(px);
    EXPECT_EQ(px, c.out);
  }
}

TEST(PicturePixels, PremultiplyAlphaScalesColourByAlphaRoundingDown) {
  struct Case {
    Pixel in, out;
  };
  const Case cases[] = {
      {{200, 100, 50, 128}, {100, 50, 25, 128}},  // half
      {{255, 255, 255, 1}, {1, 1, 1, 1}},         // nearly transparent white
      {{254, 1, 128, 254}, {253, 0, 127, 254}},   // 127.5 rounds down
      {{90, 80, 70, 0}, {0, 0, 0, 0}},            // transparent: no colour left
      {{90, 80, 70, 255}, {90, 80, 70, 255}},     // opaque: unchanged
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> px = c.in;
    PremultiplyAlpha(px);
    EXPECT_EQ(px, c.out);
  }
}

TEST(PicturePixels, CutCornersClearsWhatLiesOutsideTheQuarterCircles) {
  std::vector<uint8_t> px = Solid(10, 8, 0x7F);
  ASSERT_TRUE(CutCorners(px, 10, 8, 4));
  EXPECT_EQ(Mask(px, 10, 8),
            "..######..\n"
            ".########.\n"
            "##########\n"
            "##########\n"
            "##########\n"
            "##########\n"
            ".########.\n"
            "..######..\n");
  // A cut pixel has all four bytes cleared, a kept one is untouched.
  EXPECT_EQ(Pixel(px.begin(), px.begin() + 4), Pixel({0, 0, 0, 0}));
  EXPECT_EQ(Pixel(px.begin() + 8, px.begin() + 12), Pixel({0x7F, 0x7F, 0x7F, 0x7F}));
}

TEST(PicturePixels, CutCornersAtTheChromeRadiusIsSymmetric) {
  const int32_t w = 40, h = 30, r = 8;
  std::vector<uint8_t> px = Solid(w, h, 0xFF);
  ASSERT_TRUE(CutCorners(px, w, h, r));
  const std::string mask = Mask(px, w, h);
  size_t cut = 0;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      const char c = mask[static_cast<size_t>(y) * (w + 1) + x];
      // Mirror images in both directions are equal.
      EXPECT_EQ(c, mask[static_cast<size_t>(y) * (w + 1) + (w - 1 - x)]);
      EXPECT_EQ(c, mask[static_cast<size_t>(h - 1 - y) * (w + 1) + x]);
      if (c == '.') {
        ++cut;
        EXPECT_TRUE((x < r || x >= w - r) && (y < r || y >= h - r))
            << "cut outside a corner square at " << x << "," << y;
      }
    }
  }
  EXPECT_GT(cut, 4u * 8);  // more than a sliver: each corner loses about (1 - pi/4) r^2 = 14 pixels
  EXPECT_LT(cut, 4u * 20);
  EXPECT_EQ(mask[0], '.');                            // the corner pixel itself
  EXPECT_EQ(mask[(r - 1) * (w + 1) + (r - 1)], '#');  // next to the circle's centre
}

TEST(PicturePixels, CutCornersOnPicturesSmallerThanTheRadiusStaysInside) {
  // Corner squares larger than the picture overlap and are clipped to it (the sanitizer watches
  // the writes).
  std::vector<uint8_t> px = Solid(3, 2, 0x11);
  ASSERT_TRUE(CutCorners(px, 3, 2, 8));
  EXPECT_EQ(Mask(px, 3, 2), "...\n...\n");
  std::vector<uint8_t> one = Solid(1, 1, 0x11);
  ASSERT_TRUE(CutCorners(one, 1, 1, 1));  // radius 1: the pixel's centre lies on the circle's
  EXPECT_EQ(Mask(one, 1, 1), "#\n");
}

TEST(PicturePixels, CutCornersRefusesBuffersTooSmallAndCutsNothingWithoutRadius) {
  std::vector<uint8_t> px = Solid(4, 4, 0x22);
  const std::vector<uint8_t> before = px;
  EXPECT_FALSE(CutCorners(px, 5, 4, 2));
  EXPECT_FALSE(CutCorners(px, 0, 4, 2));
  EXPECT_FALSE(CutCorners(px, 4, -1, 2));
  EXPECT_TRUE(CutCorners(px, 4, 4, 0));
  EXPECT_TRUE(CutCorners(px, 4, 4, -3));
  EXPECT_EQ(px, before);
}

}  // namespace
}  // namespace vyo::popups
