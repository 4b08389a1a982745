// overlay-sim: plays the overlay for one short session and prints the exchange.
//
//   overlay-sim [--host PATH] [--url URL] [--seconds N] [--out DIR] [--marker] [--bad-args]
//               [--module-config PATH] [--popup URL]
//                                             run a session against the host (default: beside us);
//                                             view 1 shows URL (default: a page that cannot load);
//                                             the views' textures are read all along; --out writes
//                                             view_<id>.png and surface.png there at the end;
//                                             --marker reads the page's clock marker for latency;
//                                             --check fails (exit 1) unless view 1 showed a frame
//                                             and its picture is not blank (needs --out);
//                                             --module-config is handed to the host; --popup asks
//                                             module 1 (the sample popup module) to open a managed
//                                             popup on URL, waits a while for its content to show
//                                             and names the pictures view_<id>_popup.png and
//                                             surface_popup.png; with --check the popup's title
//                                             bar must show in the surface picture too (the module
//                                             reads the URL up to the first space)
//   overlay-sim --sleep-ms N                  just live N ms (a stand-in parent process for tests)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>

#include "base/text.h"
#include "platform/image_decoder.h"
#include "protocol/shared_memory_layout.h"
#include "protocol/commands.h"
#include "overlay_sim.h"

using namespace vyo;

namespace {

void Trace(const char* direction, const std::string& what) { std::printf("%s %s\n", direction, what.c_str()); }

uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count());
}

std::string RectText(const protocol::PopupRect& r) {
  return "(" + std::to_string(static_cast<int32_t>(r.x)) + "," + std::to_string(static_cast<int32_t>(r.y)) + " " +
         std::to_string(static_cast<int32_t>(r.width)) + "x" + std::to_string(static_cast<int32_t>(r.height)) + ")";
}

// One line for a host message: the protocol's description, with the parts a reader of a popup
// session wants added (the changed fields of a ViewChanged, every rectangle of a PopupState, what a
// module said, cut to a line).
std::string Describe(const sim::HostMessage& m) {
  std::string line = protocol::DescribeHostMessage(m.type, m.payload);
  if (m.type == protocol::kViewChanged) {
    if (auto c = protocol::DecodeViewChanged(m.payload)) {
      if ((c->mask & protocol::kChangeRect) != 0) {
        line += " rect=(" + std::to_string(c->x) + "," + std::to_string(c->y) + " " + std::to_string(c->width) + "x" +
                std::to_string(c->height) + ")";
      }
      if ((c->mask & protocol::kChangeVisible) != 0) line += " visible=" + std::to_string(c->visible);
      if ((c->mask & protocol::kChangeZOrder) != 0) line += " z=" + std::to_string(c->z_order);
    }
  } else if (m.type == protocol::kModuleOutput) {
    if (auto o = protocol::DecodeModuleOutput(m.payload)) {
      constexpr size_t kMaxShown = 200;
      line += " module=" + std::to_string(o->module_id) + " " + o->text.substr(0, kMaxShown);
      if (o->text.size() > kMaxShown) line += "...";
    }
  } else if (m.type == protocol::kPopupState) {
    if (auto p = protocol::DecodePopupState(m.payload)) {
      line += " chrome=" + RectText(p->chrome) + " close=" + RectText(p->close_button) +
              " content=" + RectText(p->content) + " title_bar=" + RectText(p->title_bar);
    }
  }
  return line;
}

// Prints what the host says. The hit-mask heartbeat comes every 100 ms: it is counted and printed
// once a second (and at the end) as one line, so that the exchange stays readable.
class HostPrinter {
 public:
  void Show(const sim::HostMessage& m) {
    if (m.type != protocol::kHitMaskHeartbeat) {
      Trace("host -> overlay:", Describe(m));
      return;
    }
    if (pending_ == 0) since_ms_ = NowMs();
    ++pending_;
    ++heartbeats_;
    last_heartbeat_ = protocol::DescribeHostMessage(m.type, m.payload);
    Tick();
  }
  // Prints the heartbeats counted so far once a second has gone by since the first of them.
  void Tick() {
    if (pending_ != 0 && NowMs() - since_ms_ >= 1000) Flush();
  }
  void Flush() {
    if (pending_ == 0) return;
    Trace("host -> overlay:", last_heartbeat_ + " (x" + std::to_string(pending_) + " in " +
                                  std::to_string(NowMs() - since_ms_) + " ms)");
    pending_ = 0;
  }
  uint32_t heartbeats() const { return heartbeats_; }

 private:
  uint32_t pending_ = 0, heartbeats_ = 0;
  uint64_t since_ms_ = 0;
  std::string last_heartbeat_;
};

// Prints every host message that arrives within `ms` milliseconds (a fixed span: the heartbeat
// never lets the pipe go quiet).
void Drain(sim::OverlaySim& s, HostPrinter& printer, uint32_t ms) {
  const uint64_t deadline = NowMs() + ms;
  for (uint64_t now = NowMs(); now < deadline && s.Connected(); now = NowMs()) {
    if (auto m = s.Next(static_cast<uint32_t>(deadline - now))) printer.Show(*m);
    printer.Tick();
  }
}

void SendTraced(sim::OverlaySim& s, const protocol::Command& c, const std::string& detail) {
  Trace("overlay -> host:", std::string(protocol::CommandName(protocol::CommandTypeOf(c))) + " " + detail);
  s.Send(c);
}

// Lives `ms` milliseconds: host messages are printed, the views' textures read as they change.
void Live(sim::OverlaySim& s, HostPrinter& printer, uint32_t ms, bool marker) {
  const uint64_t deadline = NowMs() + ms;
  while (NowMs() < deadline) {
    while (auto m = s.Next(0)) printer.Show(*m);
    printer.Tick();
    s.surface().Poll(marker);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// What the overlay must have seen of view 1 for the session to count as a success (--check): at
// least one frame, and a written picture that shows a page: some visible pixels, and more than one
// colour among them.
bool CheckView(sim::OverlaySim& s, uint32_t view_id, const std::string& png_path) {
  const sim::ViewCopy* v = s.surface().View(view_id);
  if (v == nullptr || v->frames == 0) {
    std::fprintf(stderr, "overlay-sim: check failed: no frame was read from view %u\n", view_id);
    return false;
  }
  platform::DecodedImage image;
  if (png_path.empty() || !platform::DecodeImageFile(Utf8ToUtf16(png_path), &image)) {
    std::fprintf(stderr, "overlay-sim: check failed: cannot read the picture of view %u back\n", view_id);
    return false;
  }
  uint64_t visible = 0;
  std::set<uint32_t> colours;
  for (size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
    if (image.pixels[i + 3] == 0) continue;
    ++visible;
    if (colours.size() < 16) {
      uint32_t c;
      std::memcpy(&c, &image.pixels[i], 4);
      colours.insert(c);
    }
  }
  const uint64_t total = static_cast<uint64_t>(image.width) * image.height;
  std::printf("check: view %u: %u frames, %llu of %llu pixels visible, %s colours\n", view_id, v->frames,
              static_cast<unsigned long long>(visible), static_cast<unsigned long long>(total),
              colours.size() >= 16 ? "16 or more" : std::to_string(colours.size()).c_str());
  if (visible == 0 || colours.size() < 2) {
    std::fprintf(stderr, "overlay-sim: check failed: the picture of view %u is blank\n", view_id);
    return false;
  }
  return true;
}

// The title bar's colour in the popup's frame.
constexpr uint8_t kTitleBarRgb[3] = {0x23, 0x25, 0x2B};

// Whether the popup's content view is shown with a frame read.
bool PopupContentShown(sim::OverlaySim& s, const protocol::PopupStateMsg& popup) {
  const sim::ViewCopy* content = s.surface().View(popup.content_view_id);
  return content != nullptr && content->visible && content->frames > 0;
}

// Lives until the popup (the first one the host laid out) shows its content, at most `ms`
// milliseconds. True when it did.
bool LiveUntilPopupShown(sim::OverlaySim& s, HostPrinter& printer, uint32_t ms) {
  const uint64_t deadline = NowMs() + ms;
  for (;;) {
    const auto& popups = s.surface().Popups();
    if (!popups.empty() && PopupContentShown(s, popups.begin()->second)) return true;
    if (NowMs() >= deadline || !s.Connected()) return false;
    Live(s, printer, 50, false);
  }
}

// What the overlay must have seen of the popup (--check with --popup): a layout from the host, and,
// in the surface picture read back from its PNG, the title bar in its colour (most of its pixels:
// the title's letters and the rounded corners take the rest).
bool CheckPopup(sim::OverlaySim& s, const std::string& surface_png) {
  const auto& popups = s.surface().Popups();
  if (popups.empty()) {
    std::fprintf(stderr, "overlay-sim: check failed: the host laid out no popup\n");
    return false;
  }
  const protocol::PopupStateMsg& popup = popups.begin()->second;
  platform::DecodedImage image;
  if (surface_png.empty() || !platform::DecodeImageFile(Utf8ToUtf16(surface_png), &image)) {
    std::fprintf(stderr, "overlay-sim: check failed: cannot read the surface picture back\n");
    return false;
  }
  const int64_t bar_x = static_cast<int32_t>(popup.title_bar.x), bar_y = static_cast<int32_t>(popup.title_bar.y);
  const int64_t left = std::max<int64_t>(bar_x, 0), top = std::max<int64_t>(bar_y, 0);
  const int64_t right = std::min<int64_t>(bar_x + popup.title_bar.width, image.width);
  const int64_t bottom = std::min<int64_t>(bar_y + popup.title_bar.height, image.height);
  uint64_t total = 0, title_coloured = 0;
  for (int64_t y = top; y < bottom; ++y) {
    for (int64_t x = left; x < right; ++x) {
      const uint8_t* p = image.pixels.data() + (static_cast<size_t>(y) * image.width + static_cast<size_t>(x)) * 4;
      ++total;
      title_coloured += p[0] == kTitleBarRgb[0] && p[1] == kTitleBarRgb[1] && p[2] == kTitleBarRgb[2] && p[3] == 255;
    }
  }
  std::printf("check: popup %u: title bar %s, %llu of %llu pixels #23252B, content %s\n", popup.content_view_id,
              RectText(popup.title_bar).c_str(), static_cast<unsigned long long>(title_coloured),
              static_cast<unsigned long long>(total), PopupContentShown(s, popup) ? "shown" : "not shown");
  if (total == 0 || title_coloured * 2 < total) {
    std::fprintf(stderr, "overlay-sim: check failed: the popup's title bar does not show in the surface picture\n");
    return false;
  }
  return true;
}

// Frames per second and latency of every view the overlay read.
void PrintFrames(sim::OverlaySim& s) {
  for (uint32_t id : s.surface().ViewIds()) {
    const sim::ViewCopy* v = s.surface().View(id);
    const double span = static_cast<double>(v->last_frame_ms - v->first_frame_ms) / 1000.0;
    const double fps = v->frames > 1 && span > 0 ? (v->frames - 1) / span : 0.0;
    std::printf("view %u: %ux%u, %u updates (%u full, %u partial), %.1f frames/s", id, v->width, v->height, v->frames,
                v->full_updates, v->partial_updates, fps);
    if (!v->latencies_ms.empty()) {
      std::vector<int64_t> l = v->latencies_ms;
      std::sort(l.begin(), l.end());
      std::printf(", latency median %lld ms, p95 %lld ms", static_cast<long long>(l[l.size() / 2]),
                  static_cast<long long>(l[l.size() * 95 / 100]));
    }
    std::printf("\n");
  }
}

void PrintBeat(sim::OverlaySim& s) {
  const sim::BeatMap b = s.ReadBeatMap();
  std::printf("beat map: frames=%u stage=%s(%u) stage_counter=%u detail=%u\n", b.frame_counter,
              protocol::StageName(static_cast<int32_t>(b.stage)), b.stage, b.stage_counter, b.detail);
}

}  // namespace

int main(int argc, char** argv) {
  std::u16string host_path = sim::OverlaySim::DefaultHostPath();
  bool bad_args = false;
  std::u16string url = u"https://example.invalid/";
  int seconds = 1;
  std::string out_dir;
  bool marker = false;
  bool check = false;
  std::string module_config, popup_url;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sleep-ms") == 0 && i + 1 < argc) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[i + 1])));
      return 0;
    }
    if (std::strcmp(argv[i], "--host") == 0 && i + 1 < argc) host_path = Utf8ToUtf16(argv[++i]);
    if (std::strcmp(argv[i], "--bad-args") == 0) bad_args = true;
    if (std::strcmp(argv[i], "--url") == 0 && i + 1 < argc) url = Utf8ToUtf16(argv[++i]);
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::max(1, std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--out") == 0 && i + 1 < argc) out_dir = argv[++i];
    if (std::strcmp(argv[i], "--marker") == 0) marker = true;
    if (std::strcmp(argv[i], "--check") == 0) check = true;
    if (std::strcmp(argv[i], "--module-config") == 0 && i + 1 < argc) module_config = argv[++i];
    if (std::strcmp(argv[i], "--popup") == 0 && i + 1 < argc) popup_url = argv[++i];
  }
  const bool popup = !popup_url.empty();
  // A popup session's pictures are named apart, so that they can sit beside another session's.
  const std::string picture_suffix = popup ? "_popup" : "";

  auto s = sim::OverlaySim::Create("cli");
  if (!s) {
    std::fprintf(stderr, "overlay-sim: cannot create the input ring, input event or beat map\n");
    return 1;
  }
  std::vector<std::u16string> args = s->HostArgs();
  if (bad_args) args.resize(2);  // only --pipe: the host must refuse the command line
  if (!module_config.empty()) {
    // The host takes a relative path from its own folder: ours is made whole from where we run.
    std::error_code error;
    const std::filesystem::path config = std::filesystem::path(Utf8ToUtf16(module_config));
    const std::filesystem::path whole = std::filesystem::absolute(config, error);
    args.push_back(u"--module-config");
    args.push_back(error ? config.u16string() : whole.u16string());
  }
  std::printf("starting host: %s", Utf16ToUtf8(host_path).c_str());
  for (const auto& a : args) std::printf(" %s", Utf16ToUtf8(a).c_str());
  std::printf("\n");
  if (!s->StartHost(host_path, args)) {
    std::fprintf(stderr, "overlay-sim: cannot start the host\n");
    return 1;
  }
  if (bad_args) {
    const auto code = s->WaitExit(10000);
    std::printf("host exited with %s\n", code ? std::to_string(*code).c_str() : "(still running)");
    return code ? 0 : 1;
  }
  if (!s->Connect(10000)) {
    std::fprintf(stderr, "overlay-sim: the host did not open its pipe\n");
    return 1;
  }
  std::printf("connected to the host's pipe\n");
  if (!s->WaitFor(protocol::kHostHello, 5000)) {
    std::fprintf(stderr, "overlay-sim: no HostHello\n");
    return 1;
  }
  HostPrinter printer;
  printer.Show(s->received().back());
  const auto hello = protocol::DecodeHostHello(s->received().back().payload);
  if (popup && (!hello || hello->module_count == 0)) {
    std::fprintf(stderr, "overlay-sim: the host has no module to open the popup (--module-config)\n");
  }
  Drain(*s, printer, 200);

  SendTraced(*s, protocol::SurfaceInfoCmd{1920, 1080}, "1920x1080");
  SendTraced(*s, protocol::ViewCreateCmd{1, 0, 0, 800, 600, true, url}, "view=1 800x600 visible " + Utf16ToUtf8(url));
  SendTraced(*s, protocol::ViewCreateCmd{2, 10, 10, 300, 200, false, u""}, "view=2 300x200 hidden");
  SendTraced(*s, protocol::ViewSetFrameRateCmd{1, 60}, "view=1 fps=60");
  SendTraced(*s, protocol::ViewSetRectCmd{2, 20, 20, 400, 300}, "view=2 400x300");
  SendTraced(*s, protocol::ViewSetZOrderCmd{2, 5}, "view=2 z=5");
  if (popup) {
    // The sample popup module's message: "open <url> <title>".
    const std::string text = "open " + popup_url + " Sample popup";
    SendTraced(*s, protocol::ModuleMessageCmd{1, text}, "module=1 \"" + text + "\"");
  }
  Drain(*s, printer, 300);

  protocol::InputRecord record{};
  for (int i = 0; i < 3; ++i) s->WriteInput(record);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::printf("input ring: host read index=%u after 3 records\n", s->InputReadIndex());
  PrintBeat(*s);
  // Let the view live for a while; print what the host says and read what it draws meanwhile.
  Live(*s, printer, static_cast<uint32_t>(seconds) * 1000, marker);
  // A popup's content shows once its page has painted: a slow first load gets a little longer.
  const bool popup_shown = popup && LiveUntilPopupShown(*s, printer, 10000);
  printer.Flush();
  PrintBeat(*s);
  PrintFrames(*s);
  std::vector<std::string> pictures;
  std::string view1_png, surface_png;
  if (!out_dir.empty()) {
    for (uint32_t id : s->surface().ViewIds()) {
      const std::string path = out_dir + "/view_" + std::to_string(id) + picture_suffix + ".png";
      if (s->surface().WriteViewPng(id, path)) {
        pictures.push_back(path);
        if (id == 1) view1_png = path;
      }
      const std::string mask_path = out_dir + "/view_" + std::to_string(id) + "_hitmask" + picture_suffix + ".png";
      if (s->surface().WriteHitMaskPng(id, mask_path)) pictures.push_back(mask_path);
    }
    const std::string path = out_dir + "/surface" + picture_suffix + ".png";
    if (s->surface().WriteSurfacePng(1920, 1080, 0x2b3a4a, path)) {
      pictures.push_back(path);
      surface_png = path;
    }
  }
  if (popup) std::printf("popup: %s\n", popup_shown ? "its content showed" : "its content did not show in time");
  bool checked = true;
  if (check) {
    checked = CheckView(*s, 1, view1_png);
    if (popup) checked = CheckPopup(*s, surface_png) && checked;
  }

  SendTraced(*s, protocol::ViewDestroyCmd{2}, "view=2");
  Drain(*s, printer, 300);
  printer.Flush();
  std::printf("closing the pipe\n");
  s->CloseConnection();
  const auto code = s->WaitExit(10000);
  if (!code) {
    std::fprintf(stderr, "overlay-sim: the host did not exit\n");
    return 1;
  }
  std::printf("host exited with %u\n", *code);
  for (const auto& p : pictures) std::printf("picture: %s\n", p.c_str());
  const sim::ViewCopy* v1 = s->surface().View(1);
  std::printf("figures: view 1 %u frames (%u full, %u partial), %zu host messages, %u heartbeats, host exit %u\n",
              v1 != nullptr ? v1->frames : 0, v1 != nullptr ? v1->full_updates : 0,
              v1 != nullptr ? v1->partial_updates : 0, s->received().size(), printer.heartbeats(), *code);
  return *code == 0 && checked ? 0 : 1;
}
