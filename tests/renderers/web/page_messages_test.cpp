#include "renderers/web/page_messages.h"

#include <gtest/gtest.h>

#include <climits>
#include <fstream>
#include <sstream>
#include <vector>

#include "renderers/web/scripts/page_scripts.h"

namespace vyo::web {
namespace {

TEST(ControlMessages, ClassifierTable) {
  using K = ControlKind;
  const struct {
    std::string bytes;
    K kind;
    bool focus_on;
    std::string selection;
  } cases[] = {
      {"", K::kNone, false, ""},
      {"vyo-dirty-full", K::kNone, false, ""},  // no U+0001: page data
      {"\"\\u0001vyo-dirty-full\"", K::kNone, false, ""},
      {std::string("\x01vyo-input-reassert"), K::kInputReassert, false, ""},
      {std::string("\x01vyo-input-reassert "), K::kOther, false, ""},  // exact only
      {std::string("\x01vyo-input-focus 1"), K::kInputFocus, true, ""},
      {std::string("\x01vyo-input-focus 0"), K::kInputFocus, false, ""},
      {std::string("\x01vyo-input-focus 1xyz"), K::kInputFocus, true, ""},
      {std::string("\x01vyo-input-focus 2"), K::kInputFocus, false, ""},
      {std::string("\x01vyo-input-focus "), K::kInputFocus, false, ""},  // 17 bytes: off
      {std::string("\x01vyo-input-focus"), K::kOther, false, ""},      // no space
      {std::string("\x01vyo-sel 1 hello"), K::kSelection, false, "hello"},
      {std::string("\x01vyo-sel 1  two"), K::kSelection, false, " two"},
      {std::string("\x01vyo-sel 1 "), K::kSelection, false, ""},  // 11 bytes: no text
      {std::string("\x01vyo-sel 1"), K::kSelection, false, ""},
      {std::string("\x01vyo-sel 0"), K::kSelection, false, ""},
      {std::string("\x01vyo-sel 1xtext"), K::kSelection, false, ""},
      {std::string("\x01vyo-sel 1 \xe2\x82\xac"), K::kSelection, false, "\xe2\x82\xac"},
      {std::string("\x01vyo-release-focus"), K::kReleaseFocus, false, ""},
      {std::string("\x01vyo-release-focus!"), K::kOther, false, ""},
      {std::string("\x01vyo-dirty-full"), K::kDirtyFull, false, ""},
      {std::string("\x01vyo-dirty-fullish"), K::kDirtyFull, false, ""},  // a prefix, as pages send it
      {std::string("\x01vyo-dirty 1 2 3 4"), K::kDirtyRect, false, ""},
      {std::string("\x01vyo-dirty 1 2 0 4"), K::kOther, false, ""},  // zero width
      {std::string("\x01vyo-dirty 1 2 3 -4"), K::kOther, false, ""},
      {std::string("\x01vyo-dirty 1 2 3"), K::kOther, false, ""},
      {std::string("\x01vyo-dirty 1 2 3 99999999999"), K::kOther, false, ""},  // out of range
      {std::string("\x01vyo-dirty "), K::kOther, false, ""},
      {std::string("\x01vyo-dirty"), K::kOther, false, ""},
      {std::string("\x01whatever"), K::kOther, false, ""},
      {std::string("\x01"), K::kOther, false, ""},
  };
  for (const auto& c : cases) {
    const ControlMessage m = ClassifyControlMessage(c.bytes);
    EXPECT_EQ(m.kind, c.kind) << c.bytes;
    EXPECT_EQ(m.focus_on, c.focus_on) << c.bytes;
    EXPECT_EQ(m.selection, c.selection) << c.bytes;
  }
  const ControlMessage rect = ClassifyControlMessage(std::string("\x01vyo-dirty -5 +6 7 8"));
  EXPECT_EQ((std::vector<int32_t>{rect.x, rect.y, rect.w, rect.h}), (std::vector<int32_t>{-5, 6, 7, 8}));
}

TEST(ControlMessages, FourIntegersAreReadLikeScanfButRangeChecked) {
  const struct {
    std::string text;
    bool ok;
    std::vector<int32_t> values;
  } cases[] = {
      {"1 2 3 4", true, {1, 2, 3, 4}},
      {"  1\t2\n3 4 trailing", true, {1, 2, 3, 4}},
      {"1-2 3 4", true, {1, -2, 3, 4}},
      {"-2147483648 2147483647 0 0", true, {INT32_MIN, INT32_MAX, 0, 0}},
      {"2147483648 0 0 0", false, {}},
      {"-2147483649 0 0 0", false, {}},
      {"99999999999999999999999 0 0 0", false, {}},
      {"1 2 3", false, {}},
      {"1 2 3 x", false, {}},
      {"1 2 3 -", false, {}},
      {"a 2 3 4", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    int32_t v[4] = {7, 7, 7, 7};
    EXPECT_EQ(ParseFourInts(c.text, v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(std::vector<int32_t>(v, v + 4), c.values) << c.text;
    }
  }
}

ControlMessage Rect(int32_t x, int32_t y, int32_t w, int32_t h) {
  ControlMessage m;
  m.kind = ControlKind::kDirtyRect;
  m.x = x, m.y = y, m.w = w, m.h = h;
  return m;
}

TEST(DirtyState, RectanglesUniteAndOnlyAcceptedFormsCount) {
  capture::DirtyState s;
  // Unknown control messages and invalid rectangles change nothing, not even the availability.
  EXPECT_FALSE(ApplyDirtyMessage(s, false, ClassifyControlMessage(std::string("\x01vyo-other"))));
  EXPECT_FALSE(ApplyDirtyMessage(s, false, ClassifyControlMessage(std::string("\x01vyo-dirty 0 0 0 5"))));
  EXPECT_FALSE(s.dirty_info_available);
  EXPECT_FALSE(s.has_rect);

  EXPECT_TRUE(ApplyDirtyMessage(s, false, Rect(10, 20, 30, 40)));
  EXPECT_TRUE(s.dirty_info_available);
  EXPECT_EQ(s.dirty_lifetime, 2);
  EXPECT_EQ((std::vector<int32_t>{s.dirty_rect.left, s.dirty_rect.top, s.dirty_rect.right, s.dirty_rect.bottom}),
            (std::vector<int32_t>{10, 20, 40, 60}));
  s.dirty_lifetime = 0;
  EXPECT_TRUE(ApplyDirtyMessage(s, false, Rect(-5, 50, 10, 100)));
  EXPECT_EQ((std::vector<int32_t>{s.dirty_rect.left, s.dirty_rect.top, s.dirty_rect.right, s.dirty_rect.bottom}),
            (std::vector<int32_t>{-5, 20, 40, 150}));
  EXPECT_EQ(s.dirty_lifetime, 2);
  EXPECT_FALSE(s.force_full);

  // Edges past the 32-bit range are clamped, never wrapped.
  capture::DirtyState far;
  EXPECT_TRUE(ApplyDirtyMessage(far, false, Rect(INT32_MAX - 1, INT32_MAX - 10, INT32_MAX, 100)));
  EXPECT_EQ(far.dirty_rect.right, INT32_MAX);
  EXPECT_EQ(far.dirty_rect.bottom, INT32_MAX);
  EXPECT_GT(far.dirty_rect.right, far.dirty_rect.left);
  // A rectangle that is empty after clamping is not taken.
  capture::DirtyState edge;
  EXPECT_FALSE(ApplyDirtyMessage(edge, false, Rect(INT32_MAX, 0, 5, 5)));
  EXPECT_FALSE(edge.dirty_info_available);

  capture::DirtyState full;
  EXPECT_TRUE(ApplyDirtyMessage(full, false, ClassifyControlMessage(std::string("\x01vyo-dirty-full"))));
  EXPECT_TRUE(full.force_full);
  EXPECT_TRUE(full.dirty_info_available);
  EXPECT_EQ(full.dirty_lifetime, 2);
}

TEST(DirtyState, WholeFrameModesIgnorePageReports) {
  capture::DirtyState s;
  EXPECT_FALSE(ApplyDirtyMessage(s, true, Rect(1, 1, 1, 1)));
  EXPECT_FALSE(ApplyDirtyMessage(s, true, ClassifyControlMessage(std::string("\x01vyo-dirty-full"))));
  EXPECT_FALSE(s.dirty_info_available);
  EXPECT_FALSE(s.force_full);
  EXPECT_FALSE(s.has_rect);
}

TEST(SelectionStoreTest, CallbacksOnlyOnTransitions) {
  std::vector<std::pair<uint32_t, bool>> calls;
  SelectionStore store([&](uint32_t id, bool has) { calls.emplace_back(id, has); });
  store.Set(1, u"a");
  store.Set(1, u"ab");  // still a selection: no call
  store.Set(2, u"x");
  store.Clear(1);
  store.Clear(1);  // nothing to clear: no call
  store.Set(3, u"");
  store.Set(2, u"");
  EXPECT_EQ(calls, (std::vector<std::pair<uint32_t, bool>>{{1, true}, {2, true}, {1, false}, {2, false}}));
  EXPECT_EQ(store.Get(1), u"");
  EXPECT_FALSE(store.Has(2));
}

TEST(SelectionStoreTest, TextIsCutTo8192UnitsWithoutSplittingAPair) {
  SelectionStore store;
  store.Set(1, std::u16string(10000, u'x'));
  EXPECT_EQ(store.Get(1).size(), 8192u);
  std::u16string paired(8191, u'y');
  paired += u"\U0001F600tail";  // the pair would straddle the cut
  store.Set(2, paired);
  EXPECT_EQ(store.Get(2), std::u16string(8191, u'y'));
  store.Set(3, std::u16string(8192, u'z'));
  EXPECT_EQ(store.Get(3).size(), 8192u);
}

TEST(InputFocus, CountsAndReportsOnlyChanges) {
  std::vector<std::pair<uint32_t, bool>> sent;
  InputFocusTracker t(nullptr, [&](uint32_t id, bool on) { sent.emplace_back(id, on); });
  const std::string on("\x01vyo-input-focus 1"), off("\x01vyo-input-focus 0");
  EXPECT_TRUE(t.HandleInputFocusMessage(5, on));
  EXPECT_TRUE(t.HandleInputFocusMessage(5, on));
  EXPECT_EQ(t.Count(5), 2);
  EXPECT_TRUE(t.HandleInputFocusMessage(5, off));
  EXPECT_TRUE(t.HandleInputFocusMessage(5, off));
  EXPECT_TRUE(t.HandleInputFocusMessage(5, off));  // stays at 0, no second report
  EXPECT_FALSE(t.HandleInputFocusMessage(5, std::string("\x01vyo-input-reassert")));
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, bool>>{{5, true}, {5, false}}));
  sent.clear();

  EXPECT_TRUE(t.ForceInputFocus(6));
  EXPECT_FALSE(t.ForceInputFocus(6));
  EXPECT_TRUE(t.HandleInputFocusMessage(7, on));
  t.ClearInputFocus(8);  // nothing held: nothing reported
  t.ClearAllInputFocus();
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, bool>>{{6, true}, {7, true}, {6, false}, {7, false}}));
  EXPECT_FALSE(t.HasInputFocus(6));

  // The filter can hold reports back; the counts still change.
  sent.clear();
  t.SetCallbacks([](uint32_t id, bool) { return id != 9; }, [&](uint32_t id, bool s) { sent.emplace_back(id, s); });
  t.HandleInputFocusMessage(9, on);
  t.HandleInputFocusMessage(10, on);
  EXPECT_TRUE(t.HasInputFocus(9));
  EXPECT_EQ(sent, (std::vector<std::pair<uint32_t, bool>>{{10, true}}));
}

TEST(EventPolicyText, EscapeJsonStringTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain /path", "plain /path"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {std::string("\x01\x1f\x00", 3), "\\u0001\\u001f\\u0000"},
      {"\x7f\xe2\x82\xac", "\x7f\xe2\x82\xac"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(EscapeJsonString(in), out);
  EXPECT_EQ(NewWindowMessage("https://a.example/?q=\"x\""),
            "{\"type\":\"__vyo_new_window\",\"uri\":\"https://a.example/?q=\\\"x\\\"\"}");
}

TEST(EventPolicyText, AcceleratorDecisionTable) {
  constexpr uint32_t kDown = 0x100, kUp = 0x101, kSysDown = 0x104, kChar = 0x102;
  constexpr uint32_t C = kModCtrl, S = kModShift, A = kModAlt;
  const struct {
    uint32_t message, vk, modifiers;
    bool blocked;
  } cases[] = {
      {kDown, 0x7B, 0, true},            // F12
      {kUp, 0x7B, 0, true},
      {kDown, 0x74, S, true},            // F5 with anything
      {kDown, 0x72, 0, true},            // F3
      {kDown, 0x7A, 0, true},            // F11
      {kDown, 0x73, 0, false},           // F4
      {kDown, 0x71, 0, false},           // F1
      {kDown, 0xA6, 0, true},            // browser back
      {kDown, 0xAC, 0, true},            // browser home
      {kDown, 0xAD, 0, false},           // volume mute
      {kDown, 'R', C, true},
      {kDown, 'R', 0, false},
      {kDown, 'P', C | S, true},
      {kDown, 0x30, C, true},
      {kDown, 0x31, C, false},
      {kDown, 0x6B, C, true},
      {kDown, 0xBD, C, true},
      {kDown, 'A', C, false},            // select all stays with the page
      {kDown, 'V', C, false},
      {kDown, 'C', C, false},            // copy stays with the page
      {kDown, 'C', C | S, true},         // developer tools
      {kDown, 'I', C, false},
      {kDown, 'I', C | S, true},
      {kDown, 'I', C | A, false},        // C and I never reach the Alt rule
      {kSysDown, 0x25, A, true},         // Alt+Left
      {kSysDown, 0x27, A, true},
      {kSysDown, 0x24, A, true},
      {kSysDown, 0x26, A, false},        // Alt+Up
      {kDown, 0x25, 0, false},
      {kChar, 0x7B, 0, false},           // only key messages
      {0, 'R', C, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsBlockedBrowserAccelerator(c.message, c.vk, c.modifiers), c.blocked)
        << std::hex << c.message << " vk=" << c.vk << " mods=" << c.modifiers;
  }
  EXPECT_TRUE(IsCopyAccelerator('C', C));
  EXPECT_TRUE(IsCopyAccelerator(0x2D, C | kModMeta));
  EXPECT_FALSE(IsCopyAccelerator('C', C | S));
  EXPECT_FALSE(IsCopyAccelerator('C', C | A));
  EXPECT_FALSE(IsCopyAccelerator('C', 0));
  EXPECT_EQ((std::vector<uint32_t>{AcceleratorWindowMessage(0), AcceleratorWindowMessage(1), AcceleratorWindowMessage(2),
                                   AcceleratorWindowMessage(3), AcceleratorWindowMessage(4), AcceleratorWindowMessage(-1)}),
            (std::vector<uint32_t>{0x100, 0x101, 0x104, 0x105, 0, 0}));
}

TEST(EventPolicyText, TelemetryHostPartTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://example.com/path?q#f", "example.com"},
      {"https://example.com", "example.com"},
      {"https://example.com:8443?x", "example.com:8443"},
      {"https://user:secret@example.com/p", "example.com"},
      {"https://a@b@example.com#x", "example.com"},
      {"https://example.com/p@q", "example.com"},
      {"https://v3.vyo.invalid/index.html", "v3.vyo.invalid"},
      {"vyodir:/home/me/secret site", "vyodir"},
      {"vyopkg:C:\\Users\\me\\ui.pkg", "vyopkg"},
      {"about:blank", "about"},
      {"data:text/html,<a href='http://x'>", "data"},
      {"no scheme at all", ""},
      {"", ""},
  };
  for (const auto& [url, host] : cases) EXPECT_EQ(TelemetryHostPart(url), host) << url;
}

TEST(EventPolicyText, OnlyWebUrisFromPagesAreNavigable) {
  const std::pair<std::string, bool> cases[] = {
      {"https://example.com/", true},   {"HTTP://example.com/", true},   {"about:blank", true},
      {"about:blank#x", false},         {"about:srcdoc", false},         {"vyodir:/tmp/site", false},
      {"vyopkg:/tmp/a.pkg", false},     {"vyobuiltin:x", false},         {"file:///etc/passwd", false},
      {"\\\\server\\share\\x", false},  {"javascript:alert(1)", false},  {"data:text/html,x", false},
      {"ABOUT:Blank", true},            {"JavaScript:alert(1)", false},
      {" https://example.com", false},  {"", false},                     {"httpx://example.com", false},
  };
  for (const auto& [uri, ok] : cases) EXPECT_EQ(IsNavigableWebContentUri(uri), ok) << uri;
}

TEST(EventPolicyText, PageDataRouting) {
  EXPECT_EQ(RoutePageMessage(false, false, false), MessageRoute::kOverlay);
  EXPECT_EQ(RoutePageMessage(false, false, true), MessageRoute::kModuleHost);
  EXPECT_EQ(RoutePageMessage(false, true, false), MessageRoute::kDrop);  // popup views are not forwarded
  EXPECT_EQ(RoutePageMessage(false, true, true), MessageRoute::kDrop);
  EXPECT_EQ(RoutePageMessage(true, false, false), MessageRoute::kDrop);
}

std::u16string ReadSource(const std::string& name) {
  std::ifstream in(std::string(VYO_SOURCE_DIR) + "/src/renderers/web/scripts/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string bytes = text.str();
  return std::u16string(bytes.begin(), bytes.end());  // the scripts are ASCII
}

TEST(PageScripts, EmbeddedTextIsTheSourceFiles) {
  const std::pair<PageScript, const char*> scripts[] = {
      {PageScript::kAdaptiveScale, "adaptive_scale.js"}, {PageScript::kDirtyReporting, "dirty_reporting.js"},
      {PageScript::kImeFocus, "ime_focus.js"},           {PageScript::kNativeDragGuard, "drag_guard.js"},
      {PageScript::kSelectionCopy, "selection_copy.js"}, {PageScript::kWindowedFocus, "windowed_focus.js"},
      {PageScript::kWebViewShim, "webview_shim.js"},
  };
  for (const auto& [script, file] : scripts) {
    const std::u16string source = ReadSource(file);
    ASSERT_FALSE(source.empty()) << file;
    EXPECT_EQ(std::u16string(PageScriptText(script)), source) << file;
  }
  EXPECT_TRUE(PageScriptText(static_cast<PageScript>(kPageScriptCount)).empty());
}

}  // namespace
}  // namespace vyo::web
