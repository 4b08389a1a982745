// Managed popups inside the application: a popup opened through the module services is three views
// the overlay is told of, painted on the platform's own canvas; the overlay's commands cannot change
// them, its destroy takes all three, the close button and Escape close the popup, and the next tick
// releases its views.
#include <gtest/gtest.h>

#include <algorithm>

#include "fakes/app_harness.h"
#include "fakes/fake_gpu.h"
#include "fakes/input_records.h"
#include "input/key_events.h"
#include "protocol/commands.h"
#include "protocol/protocol.h"

namespace vyo::host {
namespace {

constexpr uint32_t kContent = 0x40000010, kChrome = 0x40000011, kClose = 0x40000012;

struct PopupApp : testing::StartedAppHarness {
  void SetUp() override {
#if defined(_WIN32)
    // Wine's Direct3D has no keyed mutex for shared textures: the views' textures are in memory.
    Start({}, [](host::HostBackends& b) { b.gpu_device = [] { return std::make_unique<testing::FakeGpuDevice>(); }; });
#else
    Start();
#endif
    ASSERT_TRUE(service().OpenPopup(kContent, kChrome, kClose, 7, u"https://popup.invalid/", "商店", -1, -1, 0, 0, false))
        << LogText();
  }
  std::string LogText() {
    std::string text;
    for (const std::string& line : Logs()) text += line + "\n";
    return text;
  }
  void Command(const protocol::Command& c) {
    app->dispatcher().Dispatch(protocol::CommandTypeOf(c), protocol::EncodeCommand(c));
  }
  std::vector<uint32_t> Destroyed() {
    std::vector<uint32_t> ids;
    for (const auto& [type, payload] : Sent(protocol::kViewDestroyed)) ids.push_back(protocol::DecodeViewDestroyed(payload)->view_id);
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  bool Exists(uint32_t id) { return app->views().Snapshot(id).has_value(); }
  // A native view's normal picture (the first third of its atlas) read back, and one pixel of it
  // (B, G, R, A).
  struct Picture {
    uint32_t width = 0;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> At(int32_t x, int32_t y) const {
      const size_t at = (static_cast<size_t>(y) * width + static_cast<size_t>(x)) * 4;
      if (at + 4 > rows.size()) return {};
      return {rows[at], rows[at + 1], rows[at + 2], rows[at + 3]};
    }
  };
  Picture Read(uint32_t view) {
    Picture picture;
    const auto texture = app->capture().TextureOf(view);
    if (texture && texture->ReadBack(&picture.rows)) picture.width = texture->Width();
    return picture;
  }
};

TEST_F(PopupApp, APopupIsThreeViewsLaidOutOnTheSurfaceWithItsFramePainted) {
  // No SurfaceInfo yet: the popup is laid out on a 1920 x 1080 surface, half its size, centred.
  std::map<uint32_t, protocol::ViewCreatedMsg> created;
  for (const auto& [type, payload] : Sent(protocol::kViewCreated)) {
    const auto m = *protocol::DecodeViewCreated(payload);
    created[m.view_id] = m;
  }
  ASSERT_EQ(created.size(), 3u);
  EXPECT_EQ(created[kChrome].kind, 1u);
  EXPECT_EQ(created[kChrome].z_order, 2000);
  EXPECT_EQ(created[kChrome].x, 480);
  EXPECT_EQ(created[kChrome].y, 270);
  EXPECT_EQ(created[kChrome].width, 960);
  EXPECT_EQ(created[kChrome].height, 540);
  EXPECT_EQ(created[kClose].kind, 1u);
  EXPECT_EQ(created[kClose].z_order, 2100);
  EXPECT_EQ(created[kClose].x, 480 + 960 - 46);
  EXPECT_EQ(created[kClose].width, 46);
  EXPECT_EQ(created[kContent].kind, 0u);
  EXPECT_FALSE(created[kContent].visible);
  EXPECT_EQ(View(kContent).z_order, 2050);

  const auto states = Sent(protocol::kPopupState);
  ASSERT_FALSE(states.empty());
  const protocol::PopupStateMsg state = *protocol::DecodePopupState(states.back().second);
  EXPECT_EQ(state.content_view_id, kContent);
  EXPECT_EQ(state.content.x, 481u);
  EXPECT_EQ(state.content.y, 270u + 36u);
  EXPECT_EQ(state.surface_width, 1920u);
  EXPECT_EQ(state.surface_height, 1080u);

  // The chrome's picture: the title bar's colour at the top, the content area's below, the
  // corners cut, and the status text drawn in the middle of the content area.
  const Picture chrome = Read(kChrome);
  EXPECT_EQ(chrome.At(300, 3), (std::vector<uint8_t>{0x2B, 0x25, 0x23, 0xFF}));
  EXPECT_EQ(chrome.At(10, 500), (std::vector<uint8_t>{0x1A, 0x1A, 0x1A, 0xFF}));
  EXPECT_EQ(chrome.At(0, 0), (std::vector<uint8_t>{0, 0, 0, 0}));
  int text_pixels = 0;
  for (int32_t y = 270; y < 310; ++y) {
    for (int32_t x = 440; x < 520; ++x) {
      if (chrome.At(x, y) != std::vector<uint8_t>{0x1A, 0x1A, 0x1A, 0xFF}) ++text_pixels;
    }
  }
  EXPECT_GT(text_pixels, 20);
}

TEST_F(PopupApp, TheOverlayCannotChangeAPopupsViewsAndItsDestroyTakesAllThree) {
  Command(protocol::ViewSetRectCmd{kContent, 0, 0, 10, 10});
  Command(protocol::ViewSetVisibleCmd{kChrome, false});
  EXPECT_TRUE(Logged("managed popup ignores external set rect, view_id=" + std::to_string(kContent)));
  EXPECT_TRUE(Logged("managed popup ignores external set visible, view_id=" + std::to_string(kChrome)));
  EXPECT_EQ(View(kContent).width, 958);
  EXPECT_TRUE(View(kChrome).visible);

  Command(protocol::ViewDestroyCmd{kChrome});
  EXPECT_FALSE(Exists(kContent) || Exists(kChrome) || Exists(kClose));
  EXPECT_EQ(Destroyed(), (std::vector<uint32_t>{kContent, kChrome, kClose}));
  EXPECT_EQ(app->popups().popup_count(), 0u);
}

TEST_F(PopupApp, TheCloseButtonAndEscapeCloseThePopupAndTheNextTickReleasesItsViews) {
  Command(protocol::NativeButtonEventCmd{kClose, 5});
  ASSERT_TRUE(app->popups().Find(kContent));
  EXPECT_FALSE(app->popups().Find(kContent)->alive);
  EXPECT_TRUE(Exists(kChrome));
  app->popups().PopupTick();
  EXPECT_FALSE(Exists(kContent) || Exists(kChrome) || Exists(kClose));
  EXPECT_EQ(Destroyed(), (std::vector<uint32_t>{kContent, kChrome, kClose}));
  // The record stays for reuse: opened again, the views are made again.
  ASSERT_TRUE(service().OpenPopup(kContent, kChrome, kClose, 7, u"https://again.invalid/", "", -1, -1, 0, 0, true));
  EXPECT_TRUE(Exists(kChrome) && Exists(kContent) && Exists(kClose));
  EXPECT_EQ(View(kContent).url, u"https://again.invalid/");

  // Escape typed into any view closes the open popup.
  app->input().DispatchInputEvent(input::ParseInputRecord(testing::MakeRecord(1, 0x100, 27)));
  EXPECT_FALSE(app->popups().Find(kContent)->alive);
}

TEST_F(PopupApp, PointerRecordsOnTheTitleBarMoveThePopup) {
  for (const auto& [kind, x] : {std::pair<uint32_t, int32_t>{0x201, 20}, {0x200, 120}, {0x202, 20}}) {
    app->input().DispatchInputEvent(input::ParseInputRecord(testing::MakeRecord(kChrome, kind, 1, x, 10)));
  }
  const protocol::PopupStateMsg state = *protocol::DecodePopupState(Sent(protocol::kPopupState).back().second);
  EXPECT_EQ(state.popup.x, 580u);
  EXPECT_EQ(state.close_button.x, 580u + 960u - 46u);
  EXPECT_EQ(state.content.x, 581u);
}

TEST_F(PopupApp, ANewSurfaceSizeLaysThePopupOutAgain) {
  Command(protocol::SurfaceInfoCmd{1280, 720});
  const protocol::PopupStateMsg state = *protocol::DecodePopupState(Sent(protocol::kPopupState).back().second);
  EXPECT_EQ(state.surface_width, 1280u);
  EXPECT_EQ(state.surface_height, 720u);
  EXPECT_LE(state.popup.width, 1280u);
  EXPECT_LE(state.popup.height, 720u);
  EXPECT_EQ(state.title_bar.height, 24u);
  // The native views were made again at the popup's new size.
  EXPECT_EQ(app->capture().TextureOf(kClose)->Width(), 30u);

  // A side reported beyond any real surface is capped, not taken as a negative size.
  Command(protocol::SurfaceInfoCmd{0x90000000u, 1080});
  const protocol::PopupStateMsg capped = *protocol::DecodePopupState(Sent(protocol::kPopupState).back().second);
  EXPECT_EQ(capped.surface_width, 16384u);
  EXPECT_LE(capped.popup.x + capped.popup.width, 16384u);
}

// A native view whose texture cannot be made was announced already: the overlay hears that it went,
// and the popup is not opened.
using PopupFrameFailure = testing::StartedAppHarness;
TEST_F(PopupFrameFailure, AFrameThatCannotBeMadeIsAnnouncedGone) {
  testing::FakeGpuDevice* device = nullptr;
  Start({}, [&](host::HostBackends& b) {
    b.gpu_device = [&device] {
      auto owned = std::make_unique<testing::FakeGpuDevice>();
      device = owned.get();
      return owned;
    };
  });
  ASSERT_NE(device, nullptr);
  device->fail = true;
  EXPECT_FALSE(service().OpenPopup(kContent, kChrome, kClose, 7, u"https://popup.invalid/", "", -1, -1, 0, 0, false));
  std::vector<uint32_t> created, destroyed;
  for (const auto& [type, payload] : Sent()) {
    if (type == protocol::kViewCreated) created.push_back(protocol::DecodeViewCreated(payload)->view_id);
    if (type == protocol::kViewDestroyed) destroyed.push_back(protocol::DecodeViewDestroyed(payload)->view_id);
  }
  EXPECT_EQ(created, (std::vector<uint32_t>{kChrome}));
  EXPECT_EQ(destroyed, (std::vector<uint32_t>{kChrome}));
  EXPECT_EQ(app->popups().popup_count(), 0u);
}

}  // namespace
}  // namespace vyo::host
