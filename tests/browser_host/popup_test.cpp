// Managed popups in the real host with a real browser: the sample popup module opens a popup on a
// packaged page at the overlay's request. The overlay reads the three views the host makes (frame,
// close button, content), their pictures and layout as it would draw them, drags the popup by its
// title bar with pointer records, closes it with Escape, sees a page that cannot load painted as a
// failure (at every surface size), and the page's new windows kept to web pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "browser_host/module_session.h"
#include "fakes/input_records.h"
#include "qos/test_http_server.h"

namespace vyo {
namespace {

using testing::MakeRecord;

constexpr int32_t kChromeZ = 2000, kContentZ = 2050, kCloseZ = 2100;
constexpr uint32_t kKeyDown = 0x100, kMove = 0x200, kLeftDown = 0x201, kLeftUp = 0x202;
constexpr uint64_t kEscape = 27, kLeftButton = 1;
// Where the module asks the popup to be and how large: the host centres it.
constexpr int32_t kPopupWidth = 480, kPopupHeight = 320;

struct Bgra {
  uint8_t b = 0, g = 0, r = 0, a = 0;
  bool operator==(const Bgra&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Bgra& p) {
  return os << "bgra(" << int{p.b} << "," << int{p.g} << "," << int{p.r} << "," << int{p.a} << ")";
}

// The frame's colours (opaque, so premultiplied they are the same) and the page's.
constexpr Bgra kTitleBar{0x2B, 0x25, 0x23, 255};
constexpr Bgra kContentArea{0x1A, 0x1A, 0x1A, 255};
constexpr Bgra kCloseHover{0x1C, 0x2B, 0xC4, 255};
constexpr Bgra kClosePressed{0x18, 0x23, 0xA5, 255};
constexpr Bgra kPageColour{0x32, 0x7D, 0x2E, 255};  // #2E7D32

// The popup's page: one colour all over; a press asks for a new window, on a file in the left
// third, on a page of its own (a blob: address, which the browser lets it open) in the middle third,
// on the test's web server in the right third.
std::string PopupPage(uint16_t port) {
  return R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><style>html,body{margin:0;height:100%;background:#2e7d32;overflow:hidden}</style></head>
<body><script>
const own = URL.createObjectURL(new Blob(['<p>own page</p>'], {type: 'text/html'}));
document.addEventListener('mousedown', (e) => {
  const third = Math.floor(e.clientX * 3 / innerWidth);
  window.open(third === 0 ? 'file:///etc/passwd' : third === 1 ? own : 'http://127.0.0.1:)HTML" +
         std::to_string(port) + R"HTML(/from-popup');
});
</script></body></html>
)HTML";
}

Bgra PixelAt(const sim::ViewCopy& v, int32_t x, int32_t y) {
  if (x < 0 || y < 0 || static_cast<uint32_t>(x) >= v.width || static_cast<uint32_t>(y) >= v.height) return {};
  const uint8_t* p = v.pixels.data() + (static_cast<size_t>(y) * v.width + static_cast<size_t>(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// The pixels of the chrome's shown picture that are not the content area's colour, inside the
// content area (title height and border given) away from the rounded corners: where the status
// text was drawn.
struct TextBox {
  int32_t left = INT32_MAX, right = -1, top = INT32_MAX, bottom = -1;
  int32_t pixels = 0;
  int32_t width() const { return pixels == 0 ? 0 : right - left + 1; }
  int32_t centre_x() const { return (left + right) / 2; }
  int32_t centre_y() const { return (top + bottom) / 2; }
};
TextBox StatusTextBox(const sim::ViewCopy& chrome, int32_t title, int32_t border) {
  TextBox box;
  constexpr int32_t kCorner = 8;  // the largest corner radius
  const int32_t w = static_cast<int32_t>(chrome.width), h = static_cast<int32_t>(chrome.shown_height());
  for (int32_t y = title; y < h - border - kCorner; ++y) {
    for (int32_t x = border + kCorner; x < w - border - kCorner; ++x) {
      if (PixelAt(chrome, x, y) == kContentArea) continue;
      ++box.pixels;
      box.left = std::min(box.left, x);
      box.right = std::max(box.right, x);
      box.top = std::min(box.top, y);
      box.bottom = std::max(box.bottom, y);
    }
  }
  return box;
}

// Starts the host with the popup module; skips where there is no browser.
#define START_OR_SKIP(tag)                                       \
  do {                                                           \
    const std::optional<bool> browser = Start(tag);              \
    ASSERT_TRUE(browser.has_value());                            \
    if (!*browser) GTEST_SKIP() << "no browser on this machine"; \
  } while (0)

struct PopupBrowserTest : testing::ModuleSession {
  std::unique_ptr<testing::TestHttpServer> server;
  std::string site_url;

  void SetUp() override {
    server = std::make_unique<testing::TestHttpServer>(0, 200);
    ASSERT_TRUE(server->ok());
    Prepare("popup_browser", PopupPage(server->port()), POPUP_MODULE_PATH, "Popup");
    site_url = "vyopkg:" + (work / "site.pkg").string();
  }
  void TearDown() override {
    ModuleSession::TearDown();
    server.reset();
  }

  // Asks the module to open (or open again) its popup on `url`; the popup's id, 0 when it said none
  // was opened or did not answer.
  uint32_t Open(const std::string& url) {
    const size_t before = s->received().size();
    s->Send(protocol::ModuleMessageCmd{1, "open " + url + " Test popup"});
    std::optional<uint32_t> id;
    PumpUntil([&] {
      for (size_t i = before; i < s->received().size() && !id; ++i) {
        const auto out = s->received()[i].type == protocol::kModuleOutput
                             ? protocol::DecodeModuleOutput(s->received()[i].payload)
                             : std::nullopt;
        if (out && out->text.rfind("{\"popup\":", 0) == 0) id = static_cast<uint32_t>(std::stoul(out->text.substr(9)));
      }
      return id.has_value();
    });
    return id.value_or(0);
  }

  // Opens the popup on the test's page and waits until the page shows in it; the popup's id, 0 when
  // that did not happen.
  uint32_t OpenPage() {
    const uint32_t content = Open(site_url);
    if (content == 0 || !PumpUntil([&] { return Layout(content) && ContentShowsPage(content); })) return 0;
    return content;
  }

  std::optional<protocol::PopupStateMsg> Layout(uint32_t content) const {
    const auto& popups = s->surface().Popups();
    const auto it = popups.find(content);
    if (it == popups.end()) return std::nullopt;
    return it->second;
  }
  const sim::ViewCopy* View(uint32_t id) const { return s->surface().View(id); }
  bool HasPicture(uint32_t id) const {
    const sim::ViewCopy* v = View(id);
    return v != nullptr && v->frames > 0;
  }
  // The content shows the page: visible to the overlay, its page's colour in the middle.
  bool ContentShowsPage(uint32_t content) const {
    const sim::ViewCopy* v = View(content);
    return v != nullptr && v->visible && v->frames > 0 &&
           PixelAt(*v, static_cast<int32_t>(v->width / 2), static_cast<int32_t>(v->height / 2)) == kPageColour;
  }
  // The ViewCreated the host sent for `id`.
  std::optional<protocol::ViewCreatedMsg> Created(uint32_t id) const {
    for (const auto& m : s->received()) {
      if (m.type != protocol::kViewCreated) continue;
      const auto c = protocol::DecodeViewCreated(m.payload);
      if (c && c->view_id == id) return c;
    }
    return std::nullopt;
  }
  bool Destroyed(uint32_t id) const {
    for (const auto& m : s->received()) {
      if (m.type != protocol::kViewDestroyed) continue;
      const auto d = protocol::DecodeViewDestroyed(m.payload);
      if (d && d->view_id == id) return true;
    }
    return false;
  }
  // Waits for the module's output `text` among the messages from index `from` on.
  bool WaitOutputSince(const std::string& text, size_t from) {
    return PumpUntil([&] {
      for (size_t i = from; i < s->received().size(); ++i) {
        const auto& m = s->received()[i];
        const auto out = m.type == protocol::kModuleOutput ? protocol::DecodeModuleOutput(m.payload) : std::nullopt;
        if (out && out->text == text) return true;
      }
      return false;
    });
  }
};

TEST_F(PopupBrowserTest, OpensAsThreeViewsRevealsItsPageDragsByTheTitleBarAndClosesOnEscape) {
  START_OR_SKIP("popup_open");
  s->Send(protocol::SurfaceInfoCmd{1920, 1080});
  const uint32_t content = Open(site_url);
  ASSERT_NE(content, 0u);
  ASSERT_TRUE(PumpUntil([&] { return Layout(content).has_value(); }));
  const protocol::PopupStateMsg first = *Layout(content);
  const uint32_t chrome = first.chrome_view_id, close = first.close_view_id;

  // Three views of the module's, made by the host: the frame and the close button as native views
  // (button atlases) at their z-orders, the page as a web view hidden until it has painted, and
  // stacked between them.
  const auto chrome_created = Created(chrome), close_created = Created(close), content_created = Created(content);
  ASSERT_TRUE(chrome_created && close_created && content_created);
  EXPECT_EQ(chrome_created->kind, 1u);
  EXPECT_EQ(chrome_created->z_order, kChromeZ);
  EXPECT_EQ(close_created->kind, 1u);
  EXPECT_EQ(close_created->z_order, kCloseZ);
  EXPECT_EQ(content_created->kind, 0u);
  EXPECT_FALSE(content_created->visible);
  for (const auto* c : {&*chrome_created, &*close_created, &*content_created}) EXPECT_EQ(c->owner_module, 1u);

  // Centred on the 1920 x 1080 surface; at that height the title bar is 36 high, the border 1 and
  // the close button 46 wide.
  const auto rect = [](const protocol::PopupRect& r) { return std::vector<uint32_t>{r.x, r.y, r.width, r.height}; };
  EXPECT_EQ(rect(first.popup), (std::vector<uint32_t>{720, 380, 480, 320}));
  EXPECT_EQ(rect(first.chrome), rect(first.popup));
  EXPECT_EQ(rect(first.close_button), (std::vector<uint32_t>{1154, 380, 46, 36}));
  EXPECT_EQ(rect(first.title_bar), (std::vector<uint32_t>{720, 380, 434, 36}));
  EXPECT_EQ(rect(first.content), (std::vector<uint32_t>{721, 416, 478, 283}));
  EXPECT_EQ(first.surface_width, 1920u);
  EXPECT_EQ(first.surface_height, 1080u);

  // The pictures: the frame's atlas holds three copies of a 480 x 320 picture; its title bar is in
  // the title-bar colour (row 3, clear of the title's letters and the rounded corners) and the
  // waiting text sits in the middle of the content area. The close button's three pictures are its
  // normal, hover and pressed backgrounds.
  ASSERT_TRUE(PumpUntil([&] { return HasPicture(chrome) && HasPicture(close); }));
  const sim::ViewCopy& frame = *View(chrome);
  EXPECT_EQ(frame.width, 480u);
  EXPECT_EQ(frame.height, 3u * 320u);
  EXPECT_TRUE(frame.atlas);
  int32_t title_row_pixels = 0;
  for (int32_t x = 10; x < kPopupWidth - 10; ++x) title_row_pixels += PixelAt(frame, x, 3) == kTitleBar;
  EXPECT_EQ(title_row_pixels, kPopupWidth - 20);
  const TextBox waiting = StatusTextBox(frame, 36, 1);
  EXPECT_GT(waiting.pixels, 20);
  EXPECT_NEAR(waiting.centre_x(), kPopupWidth / 2, 8);
  EXPECT_NEAR(waiting.centre_y(), 36 + (kPopupHeight - 36) / 2, 8);
  const sim::ViewCopy& button = *View(close);
  EXPECT_EQ(button.width, 46u);
  EXPECT_EQ(button.height, 3u * 36u);
  EXPECT_EQ(PixelAt(button, 2, 2), kTitleBar);
  EXPECT_EQ(PixelAt(button, 2, 36 + 2), kCloseHover);
  EXPECT_EQ(PixelAt(button, 2, 72 + 2), kClosePressed);

  // The page paints, and the content is revealed: shown to the overlay, between frame and button.
  ASSERT_TRUE(PumpUntil([&] { return ContentShowsPage(content); }));
  EXPECT_EQ(View(content)->z, kContentZ);
  EXPECT_EQ(View(content)->x, 721);
  EXPECT_EQ(View(content)->y, 416);
  EXPECT_TRUE(s->WaitForLog("popup content revealed, reason=first_frame, view_id=" + std::to_string(content), kWait));

  // The surface as the overlay composes it: the title bar, the page inside the frame, the close
  // button's normal picture, and nothing of the atlases' lower pictures (the button's hover picture
  // would cover the page below it, the frame's copies the surface below the popup).
  const std::vector<uint8_t> surface = s->surface().ComposeSurface(1920, 1080, 0x000000);
  const auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = surface.data() + (static_cast<size_t>(y) * 1920 + x) * 4;
    return Bgra{p[2], p[1], p[0], p[3]};
  };
  EXPECT_EQ(at(720 + 100, 380 + 3), kTitleBar);
  EXPECT_EQ(at(721 + 239, 416 + 141), kPageColour);
  EXPECT_EQ(at(1154 + 2, 380 + 2), kTitleBar);
  EXPECT_EQ(at(720 + 100, 380 + 320 + 20), (Bgra{0, 0, 0, 255}));
  EXPECT_EQ(at(1154 + 2, 380 + 36 + 2), kPageColour);

  // A drag on the title bar: pointer records on the frame view in its own pixels, each taken from
  // where the overlay last saw the frame. The press is 100 px into the title bar; the pointer then
  // moves by (50, 40) and (100, 80) from where it was pressed.
  const int32_t press_x = 720 + 100, press_y = 380 + 18;
  ASSERT_TRUE(s->WriteInput(MakeRecord(chrome, kLeftDown, kLeftButton, 100, 18)));
  for (const auto& [dx, dy] : {std::pair{50, 40}, std::pair{100, 80}}) {
    const int32_t local_x = press_x + dx - View(chrome)->x, local_y = press_y + dy - View(chrome)->y;
    ASSERT_TRUE(s->WriteInput(MakeRecord(chrome, kMove, kLeftButton, local_x, local_y)));
    const auto moved_by = [&, dx = dx, dy = dy] {
      const auto l = Layout(content);
      return l && static_cast<int32_t>(l->popup.x) == 720 + dx && static_cast<int32_t>(l->popup.y) == 380 + dy;
    };
    ASSERT_TRUE(PumpUntil(moved_by)) << "moved by " << dx << "," << dy;
  }
  const int32_t release_x = press_x + 100 - View(chrome)->x, release_y = press_y + 80 - View(chrome)->y;
  ASSERT_TRUE(s->WriteInput(MakeRecord(chrome, kLeftUp, 0, release_x, release_y)));
  // After the release every part sits where the frame was dragged to.
  ASSERT_TRUE(PumpUntil([&] { return View(content)->x == 821 && View(content)->y == 496; }));
  const protocol::PopupStateMsg moved = *Layout(content);
  EXPECT_EQ(rect(moved.popup), (std::vector<uint32_t>{820, 460, 480, 320}));
  EXPECT_EQ(rect(moved.close_button), (std::vector<uint32_t>{1254, 460, 46, 36}));
  EXPECT_EQ(rect(moved.title_bar), (std::vector<uint32_t>{820, 460, 434, 36}));
  EXPECT_EQ(rect(moved.content), (std::vector<uint32_t>{821, 496, 478, 283}));
  EXPECT_EQ(View(chrome)->x, 820);
  EXPECT_EQ(View(chrome)->y, 460);
  EXPECT_EQ(View(close)->x, 1254);
  EXPECT_EQ(View(close)->y, 460);

  // Escape, typed into a view that is no part of the popup, closes the open popup: the module hears
  // the player closed it, and the three views go.
  ASSERT_TRUE(s->WriteInput(MakeRecord(7, kKeyDown, kEscape)));
  ASSERT_TRUE(WaitOutput("{\"closed\":" + std::to_string(content) + "}"));
  EXPECT_TRUE(PumpUntil([&] { return Destroyed(chrome) && Destroyed(close) && Destroyed(content); }));
  EXPECT_EQ(View(chrome), nullptr);
  EXPECT_EQ(View(content), nullptr);
  EXPECT_TRUE(s->surface().Popups().empty());
}

// A page that cannot load leaves the frame showing the failure text instead of the waiting one, and
// a surface change repaints the frame at the new size still failed. The text's width tells them
// apart: the failure text has four characters, the waiting text three, in the same font.
TEST_F(PopupBrowserTest, APageThatCannotLoadShowsTheFailureTextAtEverySurfaceSize) {
  START_OR_SKIP("popup_failed");
  s->Send(protocol::SurfaceInfoCmd{1280, 720});  // title bar 24 high, status font 12 px
  const auto status_width = [&](uint32_t chrome, int32_t title) {
    const sim::ViewCopy* frame = View(chrome);
    return frame == nullptr || frame->frames == 0 ? 0 : StatusTextBox(*frame, title, 1).width();
  };

  // A package that does not exist: the popup's first navigation cannot start. The module hears of
  // it (with the failure's result code, E_INVALIDARG) after the frame was painted failed, so the
  // picture read from then on is the failed one.
  const uint32_t content = Open("vyopkg:" + (work / "missing.pkg").string());
  ASSERT_NE(content, 0u);
  ASSERT_TRUE(WaitOutput("{\"navigated\":" + std::to_string(content) + ",\"status\":2147942487}"));
  ASSERT_TRUE(PumpUntil([&] { return Layout(content) && HasPicture(Layout(content)->chrome_view_id); }));
  const uint32_t chrome = Layout(content)->chrome_view_id;
  EXPECT_FALSE(View(content) != nullptr && View(content)->visible);
  const int32_t failed_720 = status_width(chrome, 24);
  ASSERT_GT(failed_720, 0);

  // The page opened in the same popup: the waiting text is back (and then the page shows).
  ASSERT_EQ(Open(site_url), content);
  ASSERT_TRUE(PumpUntil([&] { return ContentShowsPage(content); }));
  const int32_t waiting_720 = status_width(chrome, 24);
  EXPECT_GT(failed_720, waiting_720 + 4) << "failure text " << failed_720 << " px, waiting " << waiting_720;

  // An address the browser cannot load: the navigation starts and fails; the frame shows the
  // failure text again and the content is hidden.
  ASSERT_EQ(Open("http://127.0.0.1:9/"), content);
  const auto failed_again = [&] {
    return status_width(chrome, 24) == failed_720 && View(content) != nullptr && !View(content)->visible;
  };
  EXPECT_TRUE(PumpUntil(failed_again)) << "status text " << status_width(chrome, 24) << " px wide";

  // The surface grows to 1920 x 1080: the frame is painted at the new size (title bar 36 high, so
  // row 30 is title bar now) with the failure text in the larger font, at least as wide as before;
  // the waiting text there (a character less) would be narrower. The content stays hidden.
  s->Send(protocol::SurfaceInfoCmd{1920, 1080});
  const auto failed_at_1080 = [&] {
    const auto l = Layout(content);
    const sim::ViewCopy* frame = View(chrome);
    return l && l->surface_height == 1080 && frame != nullptr && frame->frames > 0 &&
           PixelAt(*frame, kPopupWidth / 2, 30) == kTitleBar && status_width(chrome, 36) >= failed_720;
  };
  EXPECT_TRUE(PumpUntil(failed_at_1080)) << "status text " << status_width(chrome, 36) << " px wide at 1080, "
                                         << failed_720 << " px at 720";
  EXPECT_EQ(Layout(content)->title_bar.height, 36u);
  EXPECT_FALSE(View(content)->visible);
}

// A later navigation whose address cannot be resolved reaches the popup as a failure (the module
// hears E_INVALIDARG), not only the overlay.
TEST_F(PopupBrowserTest, APopupOpenedAgainOnAPackageThatDoesNotExistShowsTheFailureText) {
  START_OR_SKIP("popup_missing");
  const uint32_t content = OpenPage();
  ASSERT_NE(content, 0u);
  const uint32_t chrome = Layout(content)->chrome_view_id;
  const int32_t waiting = StatusTextBox(*View(chrome), 36, 1).width();
  const size_t before = s->received().size();
  ASSERT_EQ(Open("vyopkg:" + (work / "missing.pkg").string()), content);
  EXPECT_TRUE(WaitOutputSince("{\"navigated\":" + std::to_string(content) + ",\"status\":2147942487}", before));
  EXPECT_TRUE(PumpUntil([&] { return StatusTextBox(*View(chrome), 36, 1).width() > waiting + 4; }));
}

// A popup's native views made again (at a new size after a surface change, or when their texture is
// still the overlay's at a repaint) stay the module's: it opens its popup again by its id.
TEST_F(PopupBrowserTest, TheModuleOpensItsPopupAgainAfterASurfaceChange) {
  START_OR_SKIP("popup_again");
  const uint32_t content = OpenPage();
  ASSERT_NE(content, 0u);
  const uint32_t close = Layout(content)->close_view_id;
  s->Send(protocol::SurfaceInfoCmd{1280, 720});  // the close button becomes 30 x 24: made again
  ASSERT_TRUE(PumpUntil([&] { return HasPicture(close) && View(close)->width == 30u; }));
  s->Send(protocol::ModuleMessageCmd{1, "close"});
  ASSERT_TRUE(PumpUntil([&] { return Destroyed(close); }));
  EXPECT_EQ(Open(site_url), content);
}

// The page's new windows: a web address is shown in the popup itself; a file (which the browser
// itself does not open) and the page's own blob: address (which the host refuses) change nothing.
TEST_F(PopupBrowserTest, APageMayOpenWebAddressesInThePopupButNothingElse) {
  START_OR_SKIP("popup_window");
  const uint32_t content = OpenPage();
  ASSERT_NE(content, 0u);
  const int32_t w = static_cast<int32_t>(View(content)->width);
  const auto press = [&](int32_t x) {
    ASSERT_TRUE(s->WriteInput(MakeRecord(content, kMove, 0, x, 40)));
    ASSERT_TRUE(s->WriteInput(MakeRecord(content, kLeftDown, kLeftButton, x, 40)));
    ASSERT_TRUE(s->WriteInput(MakeRecord(content, kLeftUp, 0, x, 40)));
  };
  // The content view hidden again (a navigation starting) after `from`, the index of a message.
  const auto hidden_since = [&](size_t from) {
    for (size_t i = from; i < s->received().size(); ++i) {
      const auto& m = s->received()[i];
      const auto c = m.type == protocol::kViewChanged ? protocol::DecodeViewChanged(m.payload) : std::nullopt;
      if (c && c->view_id == content && (c->mask & protocol::kChangeVisible) != 0 && c->visible == 0) return true;
    }
    return false;
  };

  const size_t before = s->received().size();
  press(w / 6);
  press(w / 2);
  const std::string refused = "NewWindowRequested uri refused, view_id=" + std::to_string(content) + ", uri=blob:";
  EXPECT_TRUE(s->WaitForLog(refused, kWait));
  s->DrainFor(300);
  EXPECT_FALSE(hidden_since(before));
  EXPECT_TRUE(ContentShowsPage(content));
  EXPECT_TRUE(server->requests().empty());

  // The right third: the test's server, which the popup then loads in place of the page.
  press(w - w / 6);
  ASSERT_TRUE(server->WaitFor(1, static_cast<int>(kWait)));
  EXPECT_EQ(server->requests()[0].head.rfind("GET /from-popup ", 0), 0u) << server->requests()[0].head;
  EXPECT_TRUE(WaitOutputSince("{\"navigated\":" + std::to_string(content) + ",\"status\":0}", before));
  EXPECT_TRUE(hidden_since(before));
}

}  // namespace
}  // namespace vyo
