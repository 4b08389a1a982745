#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <utility>

#include "fakes/fake_popup_host.h"
#include "popups/popup_manager.h"

namespace vyo::popups {
namespace {

using Strings = std::vector<std::string>;

constexpr uint32_t kChrome = 10, kClose = 11, kContent = 12, kOwner = 7;
const std::u16string kUrl = u"https://example.test/a";

// A manager over a recording host and painter.
struct Harness {
  testing::FakePopupHost host;
  testing::FakeDecorationPainter painter;
  PopupManager manager{host, painter};

  // Opens popup `content` (chrome content - 2, close content - 1) where the manager chooses the place.
  bool Open(uint32_t content = kContent, const std::u16string& url = kUrl, bool reuse = false, int32_t x = -1,
            int32_t y = -1, int32_t w = 0, int32_t h = 0) {
    return manager.OpenPopup(content, content - 2, content - 1, kOwner, url, "", x, y, w, h, reuse);
  }
  PopupManager::PopupView Popup(uint32_t view = kContent) {
    const auto p = manager.Find(view);
    EXPECT_TRUE(p.has_value()) << "no popup of view " << view;
    return p.value_or(PopupManager::PopupView{});
  }
  // Puts the content on screen the usual way: a navigation, its first frame, the pump.
  void RevealWith(uint64_t token, const std::u16string& uri = kUrl) {
    manager.OnPopupNavigationStarting(kContent, token, uri);
    manager.OnPopupNavigationCompleted(kContent, token, true);
    manager.OnContentFrame(kContent);
    manager.PumpReveals();
  }
};

struct PopupFixture : ::testing::Test, Harness {};

TEST(PopupLayoutTest, PartsAreLaidOutFromTheFrameWithoutOverflow) {
  const PopupMetrics m = TitleBarMetricsFor(1080);
  const PopupLayout l = LayoutPopup({480, 270, 960, 540}, m);
  EXPECT_EQ(l.chrome, (Rect{480, 270, 960, 540}));
  EXPECT_EQ(l.close_button, (Rect{1394, 270, 46, 36}));
  EXPECT_EQ(l.title_bar, (Rect{480, 270, 914, 36}));
  EXPECT_EQ(l.content, (Rect{481, 306, 958, 503}));

  // A frame narrower than the close button and lower than the title bar keeps every part at least 1.
  const PopupLayout tiny = LayoutPopup({0, 0, 1, 1}, m);
  EXPECT_EQ(tiny.title_bar, (Rect{0, 0, 1, 36}));
  EXPECT_EQ(tiny.content, (Rect{1, 36, 1, 1}));

  // Sums beyond 32 bits saturate instead of wrapping.
  const int32_t big = std::numeric_limits<int32_t>::max();
  const PopupLayout far = LayoutPopup({big - 10, big - 10, big, big}, m);
  EXPECT_EQ(far.close_button.x, big);
  EXPECT_EQ(far.content.x, big - 9);
  EXPECT_EQ(far.content.y, big);
  const PopupLayout before = LayoutPopup({std::numeric_limits<int32_t>::min(), 0, 10, 10}, m);
  EXPECT_EQ(before.close_button.x, std::numeric_limits<int32_t>::min());
}

TEST_F(PopupFixture, ChosenAndAskedPlacesStayInsideTheSurface) {
  struct Case {
    int32_t sw, sh, x, y, w, h;
    Rect expected;
  } cases[] = {
      {1920, 1080, -1, -1, 0, 0, {480, 270, 960, 540}},         {300, 200, -1, -1, 0, 0, {0, 28, 300, 144}},
      {1920, 1080, 5000, 5000, 100, 50, {1600, 924, 320, 156}},  // raised to the minimum, pushed inside
      {1920, 1080, 10, -1, 4000, 3000, {0, 0, 1920, 1080}},      // capped at the surface
      {1920, 1080, 100, 40, 640, 480, {100, 40, 640, 480}},
  };
  uint32_t content = 100;
  for (const Case& c : cases) {
    host.surface_width = c.sw;
    host.surface_height = c.sh;
    ASSERT_TRUE(Open(content, kUrl, false, c.x, c.y, c.w, c.h));
    const auto p = Popup(content);
    EXPECT_EQ(p.rect, c.expected) << content;
    // The size chosen is kept as the size asked for.
    EXPECT_EQ(p.requested_width, c.expected.width);
    EXPECT_EQ(p.requested_height, c.expected.height);
    EXPECT_EQ(p.surface_width, c.sw);
    content += 10;
  }
}

TEST_F(PopupFixture, OpeningMakesTheThreeViewsAndPublishesTheGeometry) {
  ASSERT_TRUE(Open());
  EXPECT_EQ(host.calls, (Strings{
                            "CreateNativeView 10 owner=7 480,270 960x540 z=2000 visible=1",
                            "CreateNativeView 11 owner=7 1394,270 46x36 z=2100 visible=1",
                            "ShowView 10 1",
                            "ShowView 11 1",
                            "CreateView 12 owner=7 https://example.test/a 481,306 958x503 visible=0",
                            "SetViewBackgroundColor 12 ff1a1a1a",
                            "SetViewZOrder 12 2050",
                            "SetViewFrameRate 12 60",
                            "SetRelayFlagA 12 1",
                            "SetRelayFlagB 12 1",
                            "SetViewHitTest 12 0 0",
                            "SetViewFullRefresh 12 1",
                            "ShowViewQuietly 12 1",
                            "SendPopupState 12",
                            "SetViewRect 12 481,306 958x503",
                        }));
  ASSERT_EQ(painter.chrome.size(), 1u);
  EXPECT_EQ(painter.chrome[0].title, "Fenyra");
  EXPECT_EQ(painter.chrome[0].status, PopupStatus::kNormal);
  EXPECT_EQ(painter.close_buttons, (std::vector<std::pair<int32_t, int32_t>>{{46, 36}}));

  ASSERT_EQ(host.states.size(), 1u);
  const protocol::PopupStateMsg& s = host.states[0];
  const auto values = [](const protocol::PopupRect& r) { return std::vector<uint32_t>{r.x, r.y, r.width, r.height}; };
  EXPECT_EQ((std::vector<uint32_t>{s.content_view_id, s.chrome_view_id, s.close_view_id}),
            (std::vector<uint32_t>{12, 10, 11}));
  EXPECT_EQ(values(s.chrome), (std::vector<uint32_t>{480, 270, 960, 540}));
  EXPECT_EQ(values(s.close_button), (std::vector<uint32_t>{1394, 270, 46, 36}));
  EXPECT_EQ(values(s.content), (std::vector<uint32_t>{481, 306, 958, 503}));
  EXPECT_EQ(values(s.popup), values(s.chrome));
  EXPECT_EQ(values(s.title_bar), (std::vector<uint32_t>{480, 270, 914, 36}));
  EXPECT_EQ(s.surface_width, 1920u);
  EXPECT_EQ(s.surface_height, 1080u);

  const auto p = Popup();
  EXPECT_TRUE(p.alive && p.views_created);
  EXPECT_FALSE(p.revealed);
  EXPECT_TRUE(manager.IsPopupContent(kContent));
  EXPECT_TRUE(manager.IsPopupDecor(kChrome) && manager.IsPopupDecor(kClose));
  EXPECT_FALSE(manager.IsPopupDecor(kContent));
}

TEST_F(PopupFixture, BadIdsAndUrlsOpenNothing) {
  ASSERT_TRUE(manager.OpenPopup(32, 30, 31, kOwner, kUrl, "", -1, -1, 0, 0, false));
  host.Clear();
  struct Case {
    uint32_t content, chrome, close, owner;
    std::u16string url;
  } cases[] = {
      {0, 10, 11, kOwner, kUrl},  {12, 0, 11, kOwner, kUrl},  {12, 10, 0, kOwner, kUrl},
      {12, 10, 11, kOwner, u""},  {12, 10, 11, 0, kUrl},      {12, 12, 11, kOwner, kUrl},
      {12, 10, 12, kOwner, kUrl}, {12, 10, 10, kOwner, kUrl}, {32, 10, 11, kOwner, kUrl},  // already a popup
      {12, 30, 11, kOwner, kUrl}, {12, 10, 31, kOwner, kUrl}, {30, 10, 11, kOwner, kUrl},  // ids of another
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(manager.OpenPopup(c.content, c.chrome, c.close, c.owner, c.url, "t", -1, -1, 0, 0, false))
        << c.content << " " << c.chrome << " " << c.close;
  }
  EXPECT_TRUE(host.calls.empty());
  EXPECT_EQ(manager.popup_count(), 1u);
}

TEST(PopupCreation, FailedCreationUndoesWhatWasMade) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> arrange;
    Strings destroyed;
    const char* log;
  } cases[] = {
      {"chrome paint", [](Harness& f) { f.painter.fail_chrome = true; }, {}, "popup decor paint failed, view_id=10"},
      {"close paint", [](Harness& f) { f.painter.fail_close = true; }, {}, "popup close paint failed, view_id=11"},
      {"chrome view", [](Harness& f) { f.host.fail_create_native = {kChrome}; }, {}, nullptr},
      {"close view",
       [](Harness& f) { f.host.fail_create_native = {kClose}; },
       {"DestroyViewNotifyAll 10 owner=7"},
       nullptr},
      {"content view",
       [](Harness& f) { f.host.fail_create_view = true; },
       {"DestroyViewNotifyAll 10 owner=7", "DestroyViewNotifyAll 11 owner=7"},
       nullptr},
  };
  for (const Case& c : cases) {
    Harness f;
    c.arrange(f);
    EXPECT_FALSE(f.Open()) << c.what;
    EXPECT_EQ(f.host.Calls("Destroy"), c.destroyed) << c.what;
    EXPECT_TRUE(f.host.views.empty()) << c.what;
    EXPECT_EQ(f.manager.popup_count(), 0u) << c.what;
    EXPECT_FALSE(f.manager.IsManagedView(kChrome) || f.manager.IsManagedView(kClose)) << c.what;
    if (c.log != nullptr) {
      EXPECT_TRUE(f.host.Logged(c.log)) << c.what;
    }
  }
}

TEST_F(PopupFixture, ContentIsRevealedByTheFirstFrameOfTheCurrentNavigation) {
  ASSERT_TRUE(Open());
  host.Clear();
  EXPECT_TRUE(manager.OnPopupNavigationStarting(kContent, 5, kUrl));
  EXPECT_FALSE(manager.OnPopupNavigationStarting(kChrome, 5, kUrl));
  EXPECT_EQ(host.calls, (Strings{"ShowView 12 0", "ShowViewQuietly 12 0", "ShowViewQuietly 12 1"}));
  manager.OnPopupDOMContentLoaded(kContent, 5);
  EXPECT_TRUE(Popup().reveal_pending);
  // A frame queues the reveal; the navigation changes before the pump: the old token is stale.
  manager.OnContentFrame(kContent);
  manager.OnPopupNavigationStarting(kContent, 6, u"https://example.test/b");
  manager.PumpReveals();
  EXPECT_FALSE(Popup().revealed);
  manager.OnPopupDOMContentLoaded(kContent, 5);
  EXPECT_TRUE(host.Logged("stale popup DOMContentLoaded ignored, view_id=12"));
  EXPECT_FALSE(Popup().reveal_pending);

  manager.OnPopupDOMContentLoaded(kContent, 6);
  manager.OnContentFrame(kContent);
  host.Clear();
  manager.PumpReveals();
  EXPECT_EQ(host.calls, (Strings{"ShowView 12 1", "ShowViewQuietly 12 1",
                                 "LogView popup content revealed, reason=first_frame, view_id=12"}));
  EXPECT_TRUE(Popup().revealed);
  EXPECT_EQ(Popup().url, u"https://example.test/b");
}

TEST_F(PopupFixture, WindowedPresentationRevealsAtOnce) {
  host.windowed = true;
  ASSERT_TRUE(Open());
  EXPECT_TRUE(host.Calls("ShowViewQuietly").empty());  // nothing renders unseen in windowed presentation
  manager.OnPopupNavigationStarting(kContent, 3, kUrl);
  manager.OnPopupDOMContentLoaded(kContent, 3);
  EXPECT_TRUE(Popup().revealed);
  EXPECT_TRUE(host.Logged("popup content revealed, reason=dom_content_loaded, view_id=12"));
}

TEST_F(PopupFixture, TheBlankPageIsNeverRevealed) {
  ASSERT_TRUE(Open());
  for (const std::u16string blank : {u"about:blank", u"About:BLANK"}) {
    RevealWith(4, blank);
    manager.OnPopupDOMContentLoaded(kContent, 4);
    EXPECT_FALSE(Popup().revealed) << Utf16ToUtf8(blank);
  }
  EXPECT_TRUE(host.Calls("ShowView 12 1").empty());
  RevealWith(5, u"https://example.test/c");
  EXPECT_TRUE(Popup().revealed);
}

TEST_F(PopupFixture, FailedNavigationsShowTheFailureUntilNewContentStarts) {
  ASSERT_TRUE(Open());
  RevealWith(7);
  host.Clear();
  // A completion of an older navigation is not the popup's.
  const auto stale = manager.OnPopupNavigationCompleted(kContent, 6, false);
  EXPECT_TRUE(stale.managed);
  EXPECT_FALSE(stale.accepted);
  EXPECT_TRUE(host.Logged("stale popup navigation completion ignored, view_id=12"));
  EXPECT_TRUE(Popup().revealed);

  const auto done = manager.OnPopupNavigationCompleted(kContent, 7, false);
  EXPECT_TRUE(done.managed && done.accepted);
  EXPECT_FALSE(Popup().revealed);
  EXPECT_EQ(Popup().status, PopupStatus::kFailed);
  EXPECT_EQ(painter.last_status(), PopupStatus::kFailed);
  EXPECT_EQ(host.Calls("UpdateNativeView"), (Strings{"UpdateNativeView 10", "UpdateNativeView 11"}));
  EXPECT_EQ(host.Calls("ShowView 12"), (Strings{"ShowView 12 0"}));

  // The failure text survives a repaint for a new surface size.
  manager.OnSurfaceSizeChanged(1600, 900);
  EXPECT_EQ(painter.last_status(), PopupStatus::kFailed);
  EXPECT_TRUE(host.Calls("ShowView 12 1").empty());

  // New content starts: the frame goes back to the waiting text.
  manager.OnPopupNavigationStarting(kContent, 8, kUrl);
  EXPECT_EQ(Popup().status, PopupStatus::kNormal);
  EXPECT_EQ(painter.last_status(), PopupStatus::kNormal);
  manager.OnSurfaceSizeChanged(1920, 1080);
  EXPECT_EQ(painter.last_status(), PopupStatus::kNormal);

  // A navigation that could not start tells the module, with the code.
  host.Clear();
  manager.OnPopupNavigateFailed(kContent, int32_t(0x80070057));
  EXPECT_EQ(host.Calls("DeliverModuleViewEvent"), (Strings{"DeliverModuleViewEvent 12 2 2147942487"}));
  EXPECT_EQ(Popup().status, PopupStatus::kFailed);
  EXPECT_EQ(Popup().nav_token, 0u);
}

TEST_F(PopupFixture, NewWindowsOfAPopupOpenOnlyWebPagesInIt) {
  ASSERT_TRUE(Open());
  struct Case {
    std::u16string uri;
    bool allowed;
  } cases[] = {
      {u"https://example.test/n", true},  {u"HTTP://example.test/n", true}, {u"About:Blank", true},
      {u"javascript:alert(1)", false},    {u"file:///etc/passwd", false},   {u"httpx://x", false},
      {u"example.test/no-scheme", false}, {u"about:blank#x", false},
  };
  for (const Case& c : cases) {
    host.Clear();
    manager.OnPopupNewWindowUri(kContent, c.uri);
    const Strings navigations = host.Calls("NavigateView");
    if (c.allowed) {
      EXPECT_EQ(navigations, (Strings{"NavigateView 12 " + Utf16ToUtf8(c.uri)}));
      EXPECT_EQ(Popup().url, c.uri);
    } else {
      EXPECT_TRUE(navigations.empty()) << Utf16ToUtf8(c.uri);
      EXPECT_EQ(host.logs, (Strings{"popup new window refused, view_id=12"})) << Utf16ToUtf8(c.uri);
    }
  }
}

TEST_F(PopupFixture, ClosedPopupReleasesItsViewsOnTheNextTickAndCanBeReused) {
  ASSERT_TRUE(Open());
  host.Clear();
  EXPECT_TRUE(manager.OnNativeButtonEvent(kClose, 1));  // hover: consumed, nothing else
  EXPECT_TRUE(manager.OnNativeButtonEvent(kChrome, kButtonClick));
  EXPECT_FALSE(manager.OnNativeButtonEvent(kContent, kButtonClick));
  EXPECT_FALSE(manager.OnNativeButtonEvent(99, kButtonClick));
  EXPECT_TRUE(host.calls.empty());

  EXPECT_TRUE(manager.OnNativeButtonEvent(kClose, kButtonClick));
  EXPECT_EQ(host.calls, (Strings{"ShowView 10 0", "ShowView 11 0", "ShowView 12 0", "ShowViewQuietly 12 0",
                                 "DeliverModuleViewEvent 12 5 0"}));
  auto p = Popup();
  EXPECT_FALSE(p.alive);
  EXPECT_EQ(p.url, u"about:blank");
  EXPECT_EQ(p.closed_tick, host.now);
  EXPECT_EQ(host.views.size(), 3u);

  host.Clear();
  manager.PopupTick();
  EXPECT_EQ(host.calls, (Strings{"DestroyViewNotifyOverlay 11 owner=7", "DestroyViewNotifyOverlay 10 owner=7",
                                 "DestroyViewNotifyOverlay 12 owner=7", "TrimMemory",
                                 "LogView popup resources released, view_id=12"}));
  EXPECT_TRUE(host.views.empty());
  EXPECT_FALSE(Popup().views_created);
  EXPECT_TRUE(manager.IsManagedView(kChrome));
  host.Clear();
  manager.PopupTick();
  EXPECT_TRUE(host.calls.empty());

  // Reuse within two minutes makes the views again with the new address; a different owner cannot.
  host.now += kPopupForgetMs - 1;
  EXPECT_FALSE(manager.OpenPopup(kContent, kChrome, kClose, kOwner + 1, kUrl, "", -1, -1, 0, 0, true));
  ASSERT_TRUE(
      manager.OpenPopup(kContent, kChrome, kClose, kOwner, u"https://example.test/again", "Shop", -1, -1, 0, 0, true));
  EXPECT_EQ(host.Calls("CreateView"),
            (Strings{"CreateView 12 owner=7 https://example.test/again 481,306 958x503 visible=0"}));
  p = Popup();
  EXPECT_TRUE(p.alive && p.views_created);
  EXPECT_EQ(p.title, "Shop");
  EXPECT_EQ(p.closed_tick, 0u);
  EXPECT_EQ(host.views.size(), 3u);
  manager.PopupTick();
  EXPECT_EQ(host.views.size(), 3u);
}

TEST_F(PopupFixture, ReusingAnOpenPopupRepaintsAndNavigates) {
  ASSERT_TRUE(Open());
  RevealWith(2);
  host.Clear();
  ASSERT_TRUE(manager.OpenPopup(kContent, kChrome, kClose, kOwner, u"https://example.test/next", "Next", 100, 100, 640,
                                480, true));
  EXPECT_EQ(host.calls, (Strings{
                            "CreateNativeView 10 owner=7 100,100 640x480 z=2000 visible=1",  // a new size
                            "UpdateNativeView 11",
                            "SetViewRect 10 100,100 640x480",
                            "SetViewRect 11 694,100 46x36",
                            "ShowView 10 1",
                            "ShowView 11 1",
                            "ShowView 12 0",
                            "ShowViewQuietly 12 0",
                            "ShowViewQuietly 12 1",
                            "SetViewFrameRate 12 60",
                            "SetViewFullRefresh 12 1",
                            "NavigateView 12 https://example.test/next",
                            "SendPopupState 12",
                            "SetViewRect 12 101,136 638x443",
                        }));
  EXPECT_EQ(painter.chrome.back().title, "Next");
  EXPECT_FALSE(Popup().revealed);

  // Reuse of a popup that was forgotten opens a new one.
  manager.DestroyPair(kContent);
  EXPECT_TRUE(Open(kContent, kUrl, true));
  EXPECT_EQ(manager.popup_count(), 1u);
}

TEST_F(PopupFixture, ReuseWhoseFrameCannotBeRepaintedStaysClosed) {
  ASSERT_TRUE(Open());
  manager.ClosePopup(kContent, false);
  host.fail_update_native = {kChrome};
  host.fail_create_native = {kChrome};
  host.Clear();
  EXPECT_FALSE(Open(kContent, kUrl, true));
  EXPECT_TRUE(host.Logged("popup decor update failed, view_id=10"));
  EXPECT_TRUE(host.Calls("SetViewRect 10").empty());  // placing a missing view would make one
  EXPECT_TRUE(host.Calls("NavigateView").empty());
  EXPECT_FALSE(Popup().alive);
  manager.PopupTick();
  EXPECT_EQ(host.Calls("DestroyViewNotifyOverlay"),
            (Strings{"DestroyViewNotifyOverlay 11 owner=7", "DestroyViewNotifyOverlay 12 owner=7"}));
  EXPECT_TRUE(host.views.empty());
}

TEST_F(PopupFixture, SurfaceChangesKeepTheChosenSizeAndRemakeNativeViewsAtTheirNewSize) {
  ASSERT_TRUE(Open());  // 960 x 540, chosen
  RevealWith(1);
  host.Clear();
  manager.OnSurfaceSizeChanged(1280, 720);
  auto p = Popup();
  EXPECT_EQ(p.rect, (Rect{320, 180, 960, 540}));  // the chosen size holds; the place is kept inside
  EXPECT_EQ(p.surface_height, 720);
  // The chrome keeps its size and takes new pictures; the close button is narrower (T 24, C 30).
  EXPECT_EQ(host.Calls("UpdateNativeView"), (Strings{"UpdateNativeView 10"}));
  EXPECT_EQ(host.Calls("CreateNativeView"), (Strings{"CreateNativeView 11 owner=7 1250,180 30x24 z=2100 visible=1"}));
  EXPECT_EQ(host.Calls("ShowView 12"), (Strings{"ShowView 12 1"}));
  EXPECT_EQ(host.Calls("SetViewRect 12"), (Strings{"SetViewRect 12 321,204 958x515"}));

  host.Clear();
  manager.OnSurfaceSizeChanged(800, 400);
  p = Popup();
  EXPECT_EQ(p.rect, (Rect{0, 0, 800, 400}));
  EXPECT_EQ(host.Calls("CreateNativeView"), (Strings{"CreateNativeView 10 owner=7 0,0 800x400 z=2000 visible=1"}));
  EXPECT_EQ(host.views[kChrome].width, 800);
  EXPECT_EQ(host.views[kClose].width, 30);

  // Sizes of 0 are not a surface: the popup keeps its own.
  manager.OnSurfaceSizeChanged(0, 0);
  EXPECT_EQ(Popup().rect, (Rect{0, 0, 800, 400}));
  EXPECT_EQ(Popup().surface_width, 800);

  // A closed popup whose views still exist is repainted hidden.
  manager.ClosePopup(kChrome, false);
  host.Clear();
  manager.OnSurfaceSizeChanged(1920, 1080);
  EXPECT_EQ(host.Calls("ShowView"), (Strings{"ShowView 10 0", "ShowView 11 0", "ShowView 12 0"}));
  EXPECT_EQ(host.Calls("CreateNativeView"), (Strings{"CreateNativeView 11 owner=7 754,0 46x36 z=2100 visible=0"}));
}

TEST_F(PopupFixture, ForgottenTwoMinutesAfterClosing) {
  ASSERT_TRUE(Open());
  manager.ClosePopup(kClose, true);
  manager.PopupTick();
  host.now += kPopupForgetMs - 1;
  manager.PopupTick();
  ASSERT_EQ(manager.popup_count(), 1u);
  host.Clear();
  host.now += 1;
  manager.PopupTick();
  EXPECT_EQ(manager.popup_count(), 0u);
  EXPECT_EQ(host.calls, (Strings{"LogView popup idle timeout, view_id=12"}));  // the views went already
  EXPECT_FALSE(manager.IsManagedView(kContent) || manager.IsManagedView(kChrome) || manager.IsManagedView(kClose));
  EXPECT_FALSE(manager.GuardExternalMutation(kChrome, "set rect"));
}

TEST_F(PopupFixture, DestroyingAnyViewOfAPopupEndsAllThree) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(Open(22));
  host.Clear();
  EXPECT_TRUE(manager.DestroyPair(kChrome));
  EXPECT_EQ(host.calls, (Strings{"DestroyViewNotifyAll 10 owner=7", "DestroyViewNotifyAll 11 owner=7",
                                 "DestroyViewNotifyAll 12 owner=7"}));
  EXPECT_FALSE(manager.IsManagedView(kContent) || manager.IsManagedView(kChrome) || manager.IsManagedView(kClose));
  EXPECT_FALSE(manager.DestroyPair(kContent));

  host.Clear();
  manager.OnPopupViewInvalidated(22);
  EXPECT_EQ(host.logs, (Strings{"popup content invalidated, destroying pair, view_id=22"}));
  EXPECT_EQ(host.Calls("DestroyViewNotifyAll").size(), 3u);
  ASSERT_TRUE(Open(32));
  host.Clear();
  manager.OnPopupViewInvalidated(31);
  EXPECT_EQ(host.logs, (Strings{"popup chrome invalidated, destroying pair, view_id=31"}));
  EXPECT_TRUE(host.views.empty());
  EXPECT_EQ(manager.popup_count(), 0u);
}

TEST_F(PopupFixture, OutsideChangesToPopupViewsAreRefused) {
  ASSERT_TRUE(Open());
  EXPECT_TRUE(manager.GuardExternalMutation(kChrome, "set rect"));
  EXPECT_TRUE(manager.GuardExternalMutation(kContent, nullptr));
  EXPECT_FALSE(manager.GuardExternalMutation(99, "navigate"));
  EXPECT_EQ(host.logs, (Strings{"managed popup ignores external set rect, view_id=10",
                                "managed popup ignores external mutation, view_id=12"}));
}

TEST_F(PopupFixture, EscapeClosesThePopupOfTheViewOrElseTheHighestOpenOne) {
  ASSERT_TRUE(Open(kContent));
  ASSERT_TRUE(Open(42));
  ASSERT_TRUE(Open(32));
  EXPECT_FALSE(manager.FilterKey(99, kKeyDown, 13));
  EXPECT_FALSE(manager.FilterKey(99, 0x103, kEscapeKey));
  EXPECT_TRUE(manager.FilterKey(99, kKeyDown + 1, kEscapeKey));  // key up: taken, nothing closes
  EXPECT_TRUE(Popup(42).alive);

  EXPECT_TRUE(manager.FilterKey(99, kKeyDown, kEscapeKey));
  EXPECT_FALSE(Popup(42).alive);
  EXPECT_TRUE(Popup(32).alive);
  EXPECT_EQ(host.Calls("DeliverModuleViewEvent"), (Strings{"DeliverModuleViewEvent 42 5 0"}));
  EXPECT_TRUE(manager.FilterKey(99, kSysKeyDown, kEscapeKey));
  EXPECT_FALSE(Popup(32).alive);
  EXPECT_TRUE(manager.FilterKey(kChrome, kSysKeyDown + 2, kEscapeKey));
  EXPECT_TRUE(Popup().alive);
  EXPECT_TRUE(manager.FilterKey(kChrome, kKeyDown, kEscapeKey));
  EXPECT_FALSE(Popup().alive);
  EXPECT_FALSE(manager.FilterKey(99, kKeyDown, kEscapeKey));  // none open
}

TEST_F(PopupFixture, TitleBarDragStaysInsideTheSurface) {
  ASSERT_TRUE(Open());  // (480, 270) 960 x 540; title bar to x 1394, close button 1394..1440, T 36
  EXPECT_FALSE(manager.BeginTitleDrag(kChrome, 1400, 280));  // over the close button
  EXPECT_FALSE(manager.BeginTitleDrag(kChrome, 500, 306));   // below the title bar
  EXPECT_FALSE(manager.BeginTitleDrag(kChrome, 479, 280));
  EXPECT_FALSE(manager.BeginTitleDrag(kContent, 500, 280));
  EXPECT_FALSE(manager.DragTo(10, 10));
  ASSERT_TRUE(manager.BeginTitleDrag(kChrome, 1393, 270));
  EXPECT_TRUE(Popup().dragging);

  host.Clear();
  EXPECT_TRUE(manager.DragTo(5000, -300));
  EXPECT_EQ(Popup().rect, (Rect{960, 0, 960, 540}));
  EXPECT_EQ(host.calls, (Strings{"SendPopupState 12"}));  // the content follows when the drag ends
  EXPECT_TRUE(manager.DragTo(-5000, 5000));
  EXPECT_EQ(Popup().rect, (Rect{0, 540, 960, 540}));
  host.Clear();
  manager.EndTitleDrag();
  EXPECT_EQ(host.calls, (Strings{"SendPopupState 12", "SetViewRect 12 1,576 958x503"}));
  EXPECT_FALSE(Popup().dragging);
  EXPECT_FALSE(manager.DragTo(100, 100));

  // A drag ends with its popup.
  ASSERT_TRUE(manager.BeginTitleDrag(kChrome, 10, 550));
  manager.ClosePopup(kContent, false);
  EXPECT_FALSE(manager.DragTo(300, 300));
  EXPECT_EQ(Popup().rect, (Rect{0, 540, 960, 540}));
}

// In overlay presentation the overlay hands pointer records on the chrome view in the view's own
// coordinates, which follow the chrome as it moves.
TEST_F(PopupFixture, PointerRecordsOnTheChromeDragThePopup) {
  ASSERT_TRUE(Open());  // (480, 270) 960 x 540
  EXPECT_FALSE(manager.OnFramePointer(kContent, kLeftDown, 20, 10));
  EXPECT_TRUE(manager.OnFramePointer(kChrome, kLeftDown, 930, 10));  // over the close button: no drag
  EXPECT_FALSE(Popup().dragging);
  EXPECT_TRUE(manager.OnFramePointer(kChrome, kLeftDown, 20, 10));
  EXPECT_TRUE(Popup().dragging);
  EXPECT_TRUE(manager.OnFramePointer(kChrome, kPointerMove, 120, 15));
  EXPECT_EQ(Popup().rect, (Rect{580, 275, 960, 540}));
  EXPECT_TRUE(manager.OnFramePointer(kChrome, kPointerMove, 20, 10));  // the pointer stayed with the chrome
  EXPECT_EQ(Popup().rect, (Rect{580, 275, 960, 540}));
  EXPECT_TRUE(manager.OnFramePointer(kChrome, kLeftUp, 20, 10));
  EXPECT_FALSE(Popup().dragging);
  EXPECT_TRUE(manager.OnFramePointer(kChrome, kPointerMove, 300, 10));  // no drag: nothing moves
  EXPECT_EQ(Popup().rect, (Rect{580, 275, 960, 540}));
}

TEST_F(PopupFixture, PlacingByTheOverlayIsClampedAndNotPublished) {
  ASSERT_TRUE(Open());
  ASSERT_TRUE(manager.BeginTitleDrag(kChrome, 500, 280));
  host.Clear();
  EXPECT_TRUE(manager.PlacePopup(kClose, 1500, -20));
  EXPECT_EQ(Popup().rect, (Rect{960, 0, 960, 540}));
  EXPECT_FALSE(Popup().dragging);
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(manager.DragTo(0, 0));
  EXPECT_FALSE(manager.PlacePopup(99, 0, 0));
}

TEST_F(PopupFixture, LongTitlesAreCutAtACharacterBoundary) {
  const std::string two = "\xC3\xA9", three = "\xE4\xB8\xAD";
  struct Case {
    std::string title, drawn;
  } cases[] = {
      {std::string(511, 'a') + two + "bbb", std::string(511, 'a')},
      {std::string(510, 'a') + three + "b", std::string(510, 'a')},
      {std::string(509, 'a') + three + "b", std::string(509, 'a') + three},
      {std::string(512, 'a'), std::string(512, 'a')},
      {std::string(700, 'a'), std::string(512, 'a')},
  };
  uint32_t content = 100;
  for (const Case& c : cases) {
    ASSERT_TRUE(manager.OpenPopup(content, content - 2, content - 1, kOwner, kUrl, c.title, -1, -1, 0, 0, false));
    EXPECT_EQ(painter.chrome.back().title, c.drawn) << c.title.size();
    EXPECT_EQ(Popup(content).title, c.drawn);
    content += 10;
  }
}

// A module told that a view of a popup was destroyed may call back into the manager from inside
// that call: the manager's tables must already be consistent, and nothing it held may be used after.
TEST_F(PopupFixture, DestroyingAPairSurvivesCallsBackFromModules) {
  ASSERT_TRUE(Open());
  bool once = false;
  host.on_destroy = [&](uint32_t, bool) {
    if (std::exchange(once, true)) return;
    manager.ClosePopup(kContent, true);
    EXPECT_FALSE(manager.DestroyPair(kClose));
    manager.OnPopupViewInvalidated(kContent);
    manager.PopupTick();
  };
  host.Clear();
  EXPECT_TRUE(manager.DestroyPair(kContent));
  EXPECT_EQ(host.calls, (Strings{"DestroyViewNotifyAll 10 owner=7", "DestroyViewNotifyAll 11 owner=7",
                                 "DestroyViewNotifyAll 12 owner=7"}));
  EXPECT_TRUE(host.views.empty());
}

TEST_F(PopupFixture, TickSurvivesAModuleReopeningAndDestroyingPopupsDuringRelease) {
  ASSERT_TRUE(Open(kContent));
  ASSERT_TRUE(Open(22));
  manager.ClosePopup(kContent, false);
  manager.ClosePopup(22, false);
  bool once = false;
  host.on_destroy = [&](uint32_t, bool) {
    if (std::exchange(once, true)) return;
    EXPECT_TRUE(manager.DestroyPair(22));
    EXPECT_TRUE(Open(kContent, u"https://example.test/back", true));
  };
  host.Clear();
  manager.PopupTick();
  // Only the first view of the popup was released; the reopened popup's new views stay, and the
  // destroyed popup is not released twice.
  EXPECT_EQ(host.Calls("Destroy"), (Strings{"DestroyViewNotifyOverlay 11 owner=7", "DestroyViewNotifyAll 20 owner=7",
                                            "DestroyViewNotifyAll 21 owner=7", "DestroyViewNotifyAll 22 owner=7"}));
  EXPECT_TRUE(host.Exists(kChrome) && host.Exists(kClose) && host.Exists(kContent));
  EXPECT_EQ(host.views[kContent].url, u"https://example.test/back");
  const auto p = Popup();
  EXPECT_TRUE(p.alive && p.views_created);
  EXPECT_FALSE(manager.Find(22).has_value());
}

TEST_F(PopupFixture, ModuleEndingAPopupWhenToldItWasClosed) {
  ASSERT_TRUE(Open());
  host.on_module_event = [&](uint32_t view, uint32_t event) {
    if (event == kPopupEventClosedByPlayer) manager.DestroyPair(view);
  };
  EXPECT_TRUE(manager.FilterKey(99, kKeyDown, kEscapeKey));
  EXPECT_EQ(manager.popup_count(), 0u);
  EXPECT_TRUE(host.views.empty());
  manager.PopupTick();  // nothing left to release
  EXPECT_TRUE(host.Calls("DestroyViewNotifyOverlay").empty());
}

TEST_F(PopupFixture, ShutdownDestroysTheViewsThatExist) {
  ASSERT_TRUE(Open(kContent));
  ASSERT_TRUE(Open(22));
  manager.ClosePopup(22, false);
  manager.PopupTick();
  host.Clear();
  manager.Shutdown();
  EXPECT_EQ(host.calls, (Strings{"DestroyViewNotifyAll 10 owner=7", "DestroyViewNotifyAll 11 owner=7",
                                 "DestroyViewNotifyAll 12 owner=7"}));
  EXPECT_EQ(manager.popup_count(), 0u);
}

}  // namespace
}  // namespace vyo::popups
