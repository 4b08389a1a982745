// Pixel steps over finished popup pictures: top-down BGRA rows of width x 4 bytes without gaps.
#pragma once
#include <cstdint>
#include <span>

namespace vyo::popups {

// Text drawn by the canvas leaves the alpha byte at 0 (GDI's habit): every pixel with alpha 0 whose
// colour is not black becomes opaque. Pixels the canvas never touched (all zero) stay transparent.
void FixTextAlpha(std::span<uint8_t> bgra);

// Rounds the picture's four corners to quarter circles of `radius` pixels: inside each corner's
// radius x radius square (clipped to the picture), a pixel whose centre lies outside the circle
// becomes fully transparent (all four bytes 0); a pixel whose centre lies on or inside it is kept.
// Nothing is cut for a radius below 1. False (nothing changed) when the buffer holds fewer than
// width x height pixels or a side is below 1.
bool CutCorners(std::span<uint8_t> bgra, int32_t width, int32_t height, int32_t radius);

// Straight to premultiplied alpha: each colour byte becomes colour x alpha / 255 (rounded down).
void PremultiplyAlpha(std::span<uint8_t> bgra);

}  // namespace vyo::popups
