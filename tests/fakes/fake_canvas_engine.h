// A popup canvas engine over plain memory whose failures a test sets (every canvas, the canvases
// after a number of successful ones, fonts of chosen sizes, text drawing) and which records the
// canvases, fonts and text draws asked of it, and how many canvases and fonts are still alive.
//
// Instead of glyphs, a text draw leaves a mark the way GDI leaves text: one pixel per UTF-16 unit
// in a row, in the text colour with alpha 0, on the rectangle's middle row (kTextVCenter) or its
// top row, starting at its left edge or centred in it (kTextCenter), clipped to the rectangle and
// the canvas.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/popup_canvas.h"

namespace vyo::testing {

struct TextDraw {
  std::u16string text;
  platform::CanvasRect rect;
  uint32_t rgb = 0;
  uint32_t flags = 0;
  int32_t font_px = 0;
};

struct CanvasScript {
  bool fail_canvas = false;
  int canvases_before_failure = -1;  // >= 0: canvases after this many are refused
  std::set<int32_t> fail_font_sizes;
  bool fail_text = false;

  std::vector<std::pair<int32_t, int32_t>> canvases;  // width, height of each canvas made
  std::vector<int32_t> fonts;                         // size of each font made
  std::vector<TextDraw> draws;
  int live_canvases = 0, live_fonts = 0;
};

class FakePopupFont final : public platform::PopupFont {
 public:
  FakePopupFont(std::shared_ptr<CanvasScript> script, int32_t size_px) : script_(std::move(script)), size_px_(size_px) {
    ++script_->live_fonts;
  }
  ~FakePopupFont() override { --script_->live_fonts; }
  int32_t SizePx() const override { return size_px_; }

 private:
  std::shared_ptr<CanvasScript> script_;
  int32_t size_px_;
};

class FakePopupCanvas final : public platform::PopupCanvas {
 public:
  FakePopupCanvas(std::shared_ptr<CanvasScript> script, int32_t width, int32_t height)
      : script_(std::move(script)), width_(width), height_(height), pixels_(static_cast<size_t>(width) * height * 4) {
    ++script_->live_canvases;
  }
  ~FakePopupCanvas() override { --script_->live_canvases; }

  int32_t Width() const override { return width_; }
  int32_t Height() const override { return height_; }
  uint8_t* Pixels() override { return pixels_.data(); }

  bool DrawCanvasText(const platform::PopupFont& font, std::u16string_view text, const platform::CanvasRect& rect,
                      uint32_t rgb, uint32_t flags) override {
    script_->draws.push_back({std::u16string(text), rect, rgb, flags, font.SizePx()});
    if (script_->fail_text) return false;
    const int64_t length = static_cast<int64_t>(text.size());
    const int64_t y = (flags & platform::kTextVCenter) != 0 ? (int64_t{rect.top} + rect.bottom) / 2 : rect.top;
    int64_t x = rect.left;
    if ((flags & platform::kTextCenter) != 0) x += (int64_t{rect.right} - rect.left - length) / 2;
    if (y < rect.top || y >= rect.bottom || y < 0 || y >= height_) return true;
    for (int64_t i = 0; i < length; ++i, ++x) {
      if (x < rect.left || x >= rect.right || x < 0 || x >= width_) continue;
      uint8_t* p = pixels_.data() + (static_cast<size_t>(y) * width_ + static_cast<size_t>(x)) * 4;
      p[0] = static_cast<uint8_t>(rgb), p[1] = static_cast<uint8_t>(rgb >> 8), p[2] = static_cast<uint8_t>(rgb >> 16);
      p[3] = 0;
    }
    return true;
  }

 private:
  std::shared_ptr<CanvasScript> script_;
  int32_t width_, height_;
  std::vector<uint8_t> pixels_;
};

class FakeCanvasEngine final : public platform::PopupCanvasEngine {
 public:
  explicit FakeCanvasEngine(std::shared_ptr<CanvasScript> script = std::make_shared<CanvasScript>())
      : script_(std::move(script)) {}
  CanvasScript& script() { return *script_; }

  std::unique_ptr<platform::PopupCanvas> CreateCanvas(int32_t width, int32_t height) override {
    if (width < 1 || height < 1 || width > platform::kMaxCanvasSide || height > platform::kMaxCanvasSide) {
      return nullptr;
    }
    if (script_->fail_canvas) return nullptr;
    if (script_->canvases_before_failure >= 0 &&
        script_->canvases.size() >= static_cast<size_t>(script_->canvases_before_failure)) {
      return nullptr;
    }
    script_->canvases.emplace_back(width, height);
    return std::make_unique<FakePopupCanvas>(script_, width, height);
  }

  std::unique_ptr<platform::PopupFont> CreatePopupFont(int32_t size_px) override {
    if (script_->fail_font_sizes.count(size_px) != 0) return nullptr;
    script_->fonts.push_back(size_px);
    return std::make_unique<FakePopupFont>(script_, size_px);
  }

 private:
  std::shared_ptr<CanvasScript> script_;
};

}  // namespace vyo::testing
