#include "popups/picture_pixels.h"

#include <algorithm>

namespace vyo::popups {

void FixTextAlpha(std::span<uint8_t> bgra) {
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    if (bgra[i + 3] == 0 && (bgra[i] | bgra[i + 1] | bgra[i + 2]) != 0) bgra[i + 3] = 255;
  }
}

bool CutCorners(std::span<uint8_t> bgra, int32_t width, int32_t height, int32_t radius) {
  if (width < 1 || height < 1) return false;
  const uint64_t pixels = static_cast<uint64_t>(width) * static_cast<uint64_t>(height);
  if (bgra.size() / 4 < pixels) return false;
  if (radius < 1) return true;
  // Corner-local coordinates (i, j) count from the corner pixel inwards. With doubled units the
  // pixel's centre is (2i + 1, 2j + 1) and the circle's centre (2r, 2r): the pixel is cut when its
  // centre lies farther than 2r from the circle's centre.
  const int64_t r = radius;
  const int32_t span_x = std::min(radius, width), span_y = std::min(radius, height);
  for (int32_t j = 0; j < span_y; ++j) {
    for (int32_t i = 0; i < span_x; ++i) {
      const int64_t dx = 2 * r - (2 * int64_t{i} + 1), dy = 2 * r - (2 * int64_t{j} + 1);
      if (dx * dx + dy * dy <= 4 * r * r) continue;
      const int32_t xs[2] = {i, width - 1 - i};
      const int32_t ys[2] = {j, height - 1 - j};
      for (int32_t y : ys) {
        for (int32_t x : xs) {
          const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)) * 4;
          bgra[at] = bgra[at + 1] = bgra[at + 2] = bgra[at + 3] = 0;
        }
      }
    }
  }
  return true;
}

void PremultiplyAlpha(std::span<uint8_t> bgra) {
  for (size_t i = 0; i + 3 < bgra.size(); i += 4) {
    const unsigned a = bgra[i + 3];
    if (a == 255) continue;
    for (size_t c = 0; c < 3; ++c) bgra[i + c] = static_cast<uint8_t>(bgra[i + c] * a / 255);
  }
}

}  // namespace vyo::popups
