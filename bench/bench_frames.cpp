// Frames, measured in one run against their baselines.
//
// Fixtures: a bare DevTools client (the browser started with its pipe, one page target in its own
// window, Page.startScreencast, every frame acknowledged at once) records real screencast messages
// of an animated page at 800x600 and 1920x1080. Its frames per second are the browser's own pace.
//
// Per frame (each fixture set, cycling through its frames):
//   FindFrame    finding the frame's ids and image in the message text (what the reader does)
//   JsonParse    a JSON tree of the whole message (what the reader avoids)
//   Base64       the image text to PNG bytes
//   DecodeSpng / DecodeLibpng   PNG to RGBA (the host uses libspng)
//   Swap / SwapScalar           RGBA to BGRA (vector and scalar)
//   Publish      keyed mutex, full copy into a CPU-device texture, DirtyMap, release
//   Memcpy       a plain memcpy of the same bytes (the publish goal: at most 1.2x)
//
// End to end (printed after the table): frames per second and change-to-texture latency of an
// animated page that paints the wall clock into its top-left pixels, read by the reference overlay
// from the real host's shared texture, beside the bare client reading the same browser's
// screencast of the same page (latency: clock marker decoded from each frame).
//
// The overlay's read path (printed last): the SDK's vyo_overlay_read_frame against the read path
// the reference overlay had before it was built on the SDK (DirtyMap opened by name at every poll,
// key taken, rectangle copied, key given back), kept here as the baseline: per read on a texture
// of the CPU device's layout that the benchmark publishes into (full and partial updates), and
// end to end through the host (frames per second and latency of the same page). Goal: the SDK is
// no slower (time ratio SDK / previous at most 1.0, frames-per-second ratio at least 1.0, within
// noise).
#include <benchmark/benchmark.h>
#include <png.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "bench_mode.h"
#include "goal_report.h"
#include "capture/pixel_convert.h"
#include "overlay_sim.h"
#include "platform/image_decoder.h"
#include "platform/process.h"
#include "platform/system.h"
#include "protocol/texture_layout.h"
#include "renderers/cdp/browser_process.h"
#include "renderers/cdp/cdp_capture.h"
#include "vyo_overlay.h"

namespace {

using namespace vyo;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// An animated page: a gradient, text, a moving block and the wall-clock marker (ms modulo 2^24 as
// the colour of the top-left 8 x 8 pixels).
std::string AnimatedPage() {
  return "<!doctype html><html><head><style>html,body{margin:0;height:100%;overflow:hidden;"
         "background:linear-gradient(135deg,#1d2b64,#f8cdda)}#m{position:absolute;top:40%;width:120px;height:120px;"
         "border-radius:20px;background:rgba(255,200,0,.8)}p{font:28px sans-serif;color:#fff;margin:60px}"
         "canvas{position:absolute;left:0;top:0}</style></head><body><canvas id=c width=8 height=8></canvas>"
         "<p>Overlay frames: the quick brown fox jumps over the lazy dog 0123456789</p><div id=m></div><script>"
         "const g=document.getElementById('c').getContext('2d');const m=document.getElementById('m');"
         "function f(){const t=Date.now()%16777216;g.fillStyle='rgb('+(t>>16)+','+((t>>8)&255)+','+(t&255)+')';"
         "g.fillRect(0,0,8,8);m.style.left=(40+(t/4)%600)+'px';requestAnimationFrame(f);}f();</script></body></html>";
}

std::string Browser() {
  if (auto chosen = platform::GetEnv("VYO_BROWSER"); chosen && !chosen->empty()) return *chosen;
  for (const auto& p : web::cdp::DefaultBrowserLocations())
    if (web::cdp::IsExecutableFile(p)) return p;
  return {};
}

int64_t MarkerLag(const std::vector<uint8_t>& png) {
  platform::DecodedImage image;
  if (!platform::DecodePng(png.data(), png.size(), &image) || image.width < 4) return -1;
  const uint8_t* p = image.pixels.data() + (size_t(image.width) * 2 + 2) * 4;  // RGBA, pixel (2, 2)
  if (p[3] != 255) return -1;
  const int64_t marker = (int64_t{p[0]} << 16) | (int64_t{p[1]} << 8) | p[2];
  const int64_t now = static_cast<int64_t>(sim::WallClockMs() & 0xFFFFFF);
  const int64_t lag = (now - marker + (1 << 24)) % (1 << 24);
  return lag < 10000 ? lag : -1;
}

struct BareRun {
  std::vector<std::string> messages;  // recorded frame messages
  double fps = 0;
  std::vector<int64_t> latencies;
};

// The bare DevTools client: reads the screencast of `url` at width x height for `seconds`.
BareRun RunBareClient(const std::string& url, int width, int height, double seconds, size_t record, bool latency) {
  BareRun run;
  const fs::path profile = fs::temp_directory_path() / ("vyo_bench_frames_" + std::to_string(platform::CurrentProcessId()));
  std::vector<std::string> args = {"--headless=new", "--user-data-dir=" + profile.string(), "--no-first-run",
                                   "--disable-gpu", "--disable-background-networking", "--disable-component-update",
                                   "about:blank"};
  if (web::cdp::SandboxMustBeOff()) args.insert(args.begin(), "--no-sandbox");
  std::string error;
  auto browser = web::cdp::BrowserProcess::Start(Browser(), args, &error);
  if (!browser) return run;
  std::mutex write_mutex;
  int next_id = 1;
  auto send = [&](const std::string& method, const nlohmann::json& params, const std::string& session) {
    nlohmann::json m{{"id", next_id++}, {"method", method}, {"params", params}};
    if (!session.empty()) m["sessionId"] = session;
    std::string text = m.dump();
    text.push_back('\0');
    std::lock_guard<std::mutex> lock(write_mutex);
    browser->Write(text.data(), text.size());
  };
  std::string buffer;
  char chunk[1 << 16];
  // Reads until `want` returns true for a message (JSON answers) or frames were read for `seconds`.
  std::string session, target;
  auto read_until = [&](const std::function<bool(std::string_view)>& want, double limit_s) {
    const auto end = SteadyClock::now() + std::chrono::duration<double>(limit_s);
    // Read blocks until the browser writes: a guard interrupts it at the deadline (for good: a
    // browser that went quiet for a whole span ends the run) so that a silent browser cannot hold
    // the benchmark.
    struct Guard {
      std::mutex m;
      std::condition_variable cv;
      bool finished = false;
      std::thread thread;
      ~Guard() {
        {
          std::lock_guard<std::mutex> lock(m);
          finished = true;
        }
        cv.notify_all();
        thread.join();
      }
    } guard;
    guard.thread = std::thread([&] {
      std::unique_lock<std::mutex> lock(guard.m);
      if (!guard.cv.wait_until(lock, end, [&] { return guard.finished; })) browser->InterruptRead();
    });
    while (SteadyClock::now() < end) {
      const long got = browser->Read(chunk, sizeof chunk);
      if (got <= 0) return false;
      buffer.append(chunk, size_t(got));
      size_t start = 0;
      bool done = false;
      for (size_t nul; !done && (nul = buffer.find('\0', start)) != std::string::npos; start = nul + 1) {
        done = want(std::string_view(buffer).substr(start, nul - start));
      }
      buffer.erase(0, start);
      if (done) return true;
    }
    return false;
  };
  auto answer_of = [&](int id, nlohmann::json* out) {
    return read_until([&](std::string_view text) {
      if (text.find("\"id\":" + std::to_string(id) + ",") == std::string_view::npos &&
          text.find("\"id\":" + std::to_string(id) + "}") == std::string_view::npos)
        return false;
      *out = nlohmann::json::parse(text, nullptr, false);
      return true;
    }, 20);
  };
  nlohmann::json answer;
  int id = next_id;
  send("Target.createTarget", {{"url", "about:blank"}, {"newWindow", true}}, "");
  if (!answer_of(id, &answer)) return run;
  target = answer["result"]["targetId"];
  id = next_id;
  send("Target.attachToTarget", {{"targetId", target}, {"flatten", true}}, "");
  if (!answer_of(id, &answer)) return run;
  session = answer["result"]["sessionId"];
  send("Emulation.setDeviceMetricsOverride", {{"width", width}, {"height", height}, {"deviceScaleFactor", 1}, {"mobile", false}}, session);
  send("Page.enable", nlohmann::json::object(), session);
  id = next_id;
  send("Page.navigate", {{"url", url}}, session);
  answer_of(id, &answer);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  send("Page.startScreencast", {{"format", "png"}, {"maxWidth", width}, {"maxHeight", height}, {"everyNthFrame", 1}}, session);
  size_t frames = 0;
  SteadyClock::time_point first{}, last{};
  const double warmup = 1.0;
  const auto begin = SteadyClock::now();
  read_until([&](std::string_view text) {
    web::cdp::ScreencastFrameRef ref;
    if (!web::cdp::FindScreencastFrame(text, &ref)) return false;
    send("Page.screencastFrameAck", {{"sessionId", ref.ack_id}}, session);
    const auto now = SteadyClock::now();
    if (std::chrono::duration<double>(now - begin).count() < warmup) return false;
    if (frames == 0) first = now;
    last = now;
    ++frames;
    if (run.messages.size() < record) run.messages.emplace_back(text);
    if (latency) {
      std::vector<uint8_t> png;
      web::cdp::Base64Decode(ref.data, &png);
      if (int64_t lag = MarkerLag(png); lag >= 0) run.latencies.push_back(lag);
    }
    return false;
  }, warmup + seconds);
  if (frames > 1) run.fps = (frames - 1) / std::chrono::duration<double>(last - first).count();
  send("Browser.close", nlohmann::json::object(), "");
  browser->WaitExit(3000);
  browser->Kill();
  fs::remove_all(profile);
  return run;
}

struct Fixture {
  std::string name;
  int width, height;
  BareRun bare;
  std::vector<std::vector<uint8_t>> pngs;
};
std::vector<Fixture> g_fixtures;
fs::path g_site;

bool DecodeLibpng(const std::vector<uint8_t>& png, std::vector<uint8_t>* out) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return false;
  image.format = PNG_FORMAT_RGBA;
  out->resize(PNG_IMAGE_SIZE(image));
  const bool ok = png_image_finish_read(&image, nullptr, out->data(), 0, nullptr) != 0;
  png_image_free(&image);
  return ok;
}

void RegisterFixture(Fixture& f) {
  const std::string n = "/" + f.name;
  const double bytes = double(f.width) * f.height * 4;
  auto per_frame = [&f](benchmark::State& state, auto&& body) {
    size_t i = 0;
    for (auto _ : state) {
      body(i % f.pngs.size());
      ++i;
    }
    state.counters["browser_ms_per_frame"] = f.bare.fps > 0 ? 1000.0 / f.bare.fps : 0;
  };
  benchmark::RegisterBenchmark(("FindFrame" + n).c_str(), [&f, per_frame](benchmark::State& s) {
    per_frame(s, [&](size_t i) {
      web::cdp::ScreencastFrameRef ref;
      benchmark::DoNotOptimize(web::cdp::FindScreencastFrame(f.bare.messages[i], &ref));
    });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("JsonParse" + n).c_str(), [&f, per_frame](benchmark::State& s) {
    per_frame(s, [&](size_t i) { benchmark::DoNotOptimize(nlohmann::json::parse(f.bare.messages[i])); });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("Base64" + n).c_str(), [&f, per_frame](benchmark::State& s) {
    std::vector<uint8_t> out;
    per_frame(s, [&](size_t i) {
      web::cdp::ScreencastFrameRef ref;
      web::cdp::FindScreencastFrame(f.bare.messages[i], &ref);
      web::cdp::Base64Decode(ref.data, &out);
    });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("DecodeSpng" + n).c_str(), [&f, per_frame](benchmark::State& s) {
    platform::DecodedImage image;
    per_frame(s, [&](size_t i) { platform::DecodePng(f.pngs[i].data(), f.pngs[i].size(), &image); });
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("DecodeLibpng" + n).c_str(), [&f, per_frame](benchmark::State& s) {
    std::vector<uint8_t> out;
    per_frame(s, [&](size_t i) { DecodeLibpng(f.pngs[i], &out); });
  })->Unit(benchmark::kMillisecond);
  for (bool scalar : {false, true}) {
    benchmark::RegisterBenchmark(((scalar ? "SwapScalar" : "Swap") + n).c_str(), [&f, scalar, bytes](benchmark::State& s) {
      std::vector<uint8_t> px(size_t(bytes), 7);
      capture::ForceScalarPixelConvert(scalar);
      for (auto _ : s) capture::SwapRedBlue(px.data(), px.data(), px.size() / 4);
      capture::ForceScalarPixelConvert(false);
      s.SetBytesProcessed(int64_t(s.iterations() * bytes));
    })->Unit(benchmark::kMillisecond);
  }
  benchmark::RegisterBenchmark(("Publish" + n).c_str(), [&f, bytes](benchmark::State& s) {
    auto device = platform::GpuDevice::Create();
    auto texture = device->CreateSharedTexture(uint32_t(f.width), uint32_t(f.height));
    std::vector<uint8_t> dirty(protocol::kDirtyMapSize);
    std::vector<uint8_t> px(size_t(bytes), 9);
    for (auto _ : s) {
      if (!texture->AcquireSync(protocol::kHostKey, 0)) s.SkipWithError("mutex");
      texture->CopyRegion(px.data(), size_t(f.width) * 4, 0, 0, f.width, f.height);
      protocol::PublishDirty(dirty.data(), true, 0, 0, f.width, f.height);
      texture->ReleaseSync(protocol::kOverlayKey);
      texture->AcquireSync(protocol::kOverlayKey, 0);  // the overlay's turn, instantly
      texture->ReleaseSync(protocol::kHostKey);
    }
    s.SetBytesProcessed(int64_t(s.iterations() * bytes));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("Memcpy" + n).c_str(), [bytes](benchmark::State& s) {
    std::vector<uint8_t> src(static_cast<size_t>(bytes), 9), dst(static_cast<size_t>(bytes));
    for (auto _ : s) {
      std::memcpy(dst.data(), src.data(), src.size());
      benchmark::ClobberMemory();
    }
    s.SetBytesProcessed(int64_t(s.iterations() * bytes));
  })->Unit(benchmark::kMillisecond);
}

struct HostRun {
  double fps = 0;
  std::vector<int64_t> latencies;
};

// A host session showing the page of `dir` in view 1 at 60 frames per second; null when the host
// did not come up.
std::unique_ptr<sim::OverlaySim> StartPageSession(const char* tag, const std::string& dir, int width, int height) {
  auto s = sim::OverlaySim::Create(tag);
  if (!s || !s->StartHost() || !s->Connect(20000) || !s->WaitFor(protocol::kEnvironmentResult, 30000)) return nullptr;
  s->Send(protocol::ViewCreateCmd{1, 0, 0, width, height, true, u"vyodir:" + Utf8ToUtf16(dir)});
  s->Send(protocol::ViewSetFrameRateCmd{1, 60});
  return s;
}

HostRun RunHost(const std::string& dir, int width, int height, double seconds) {
  HostRun run;
  auto s = StartPageSession("bench_frames", dir, width, height);
  if (!s) return run;
  const auto pump = [&](double secs) {
    const auto end = SteadyClock::now() + std::chrono::duration<double>(secs);
    while (SteadyClock::now() < end) {
      while (s->Next(0)) {
      }
      s->surface().Poll(true);
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  pump(4.0);  // page up and warm
  const sim::ViewCopy* v = s->surface().View(1);
  if (v == nullptr) return run;
  const uint32_t frames0 = v->frames;
  const size_t lat0 = v->latencies_ms.size();
  const auto begin = SteadyClock::now();
  pump(seconds);
  const double span = std::chrono::duration<double>(SteadyClock::now() - begin).count();
  run.fps = (v->frames - frames0) / span;
  run.latencies.assign(v->latencies_ms.begin() + lat0, v->latencies_ms.end());
  s->CloseConnection();
  s->WaitExit(10000);
  return run;
}

// The reference overlay's read of one view before it was built on the SDK.
struct PreviousReader {
  std::u16string pipe_name;
  std::unique_ptr<platform::SharedMemory> texture;
  uint32_t width = 0, height = 0, last_seq = 0;
  std::vector<uint8_t> pixels;

  bool Open(uint64_t handle, uint32_t w, uint32_t h) {
    texture = platform::SharedMemory::OpenExisting(protocol::TextureObjectName(handle), protocol::TextureObjectSize(w, h),
                                                   platform::MapAccess::kWrite);
    width = w, height = h, last_seq = 0;
    pixels.assign(size_t(w) * h * 4, 0);
    return texture != nullptr;
  }
  // True when an update was copied.
  bool Read(uint32_t view_id) {
    if (!texture) return false;
    auto map = platform::SharedMemory::OpenExisting(protocol::DirtyMapName(pipe_name, view_id), protocol::kDirtyMapSize,
                                                    platform::MapAccess::kRead);
    uint8_t* base = texture->data();
    if (!protocol::AcquireKey(base, protocol::kOverlayKey)) return false;
    bool fresh = false;
    if (map) {
      const protocol::DirtyUpdate d = protocol::ReadDirty(map->data());
      fresh = d.seq != last_seq;
      if (fresh) {
        int64_t x0 = 0, y0 = 0, x1 = width, y1 = height;
        if (!d.full) {
          x0 = std::clamp<int64_t>(d.x, 0, width), y0 = std::clamp<int64_t>(d.y, 0, height);
          x1 = std::clamp<int64_t>(int64_t{d.x} + d.w, 0, width), y1 = std::clamp<int64_t>(int64_t{d.y} + d.h, 0, height);
        }
        const uint8_t* rows = base + protocol::kTextureHeaderSize;
        const size_t pitch = size_t(width) * 4;
        for (int64_t row = y0; row < y1 && x1 > x0; ++row) {
          std::memcpy(pixels.data() + row * pitch + x0 * 4, rows + row * pitch + x0 * 4, size_t(x1 - x0) * 4);
        }
        last_seq = d.seq;
      }
    }
    protocol::ReleaseKey(base, protocol::kHostKey);
    return fresh;
  }
};

// Per read on a texture the benchmark publishes into: the host's side (key 0, DirtyMap, key 1) is
// done between reads and not timed.
struct ReadCase {
  const char* name;
  uint32_t width, height;
  bool full;
  int32_t x, y, w, h;
};

void CompareReadPaths() {
  const ReadCase cases[] = {{"800x600 full", 800, 600, true, 0, 0, 800, 600},
                            {"1920x1080 full", 1920, 1080, true, 0, 0, 1920, 1080},
                            {"1920x1080 partial 200x100", 1920, 1080, false, 600, 400, 200, 100},
                            {"1920x1080 partial 8x8", 1920, 1080, false, 4, 4, 8, 8}};
  std::printf("\noverlay read path per update (SDK vyo_overlay_read_frame vs the previous reference overlay):\n");
  VyoOverlay* ov = nullptr;
  VyoOverlayConfig config{sizeof(config), VYO_OVERLAY_API_VERSION, "bench_read", 0, 0};
  if (vyo_overlay_create(&config, &ov) != VYO_OK) {
    std::printf("  cannot create an SDK session: %s\n", vyo_overlay_last_error());
    return;
  }
  VyoOverlayNames names{sizeof(names)};
  vyo_overlay_get_names(ov, &names);
  const std::u16string pipe = Utf8ToUtf16(names.pipe);
  uint64_t handle = 0xbe0c000000000000ull;
  for (const ReadCase& c : cases) {
    ++handle;
    auto tex = platform::SharedMemory::Create(protocol::TextureObjectName(handle), protocol::TextureObjectSize(c.width, c.height));
    auto dirty = platform::SharedMemory::Create(protocol::DirtyMapName(pipe, 1), protocol::kDirtyMapSize);
    if (!tex || !dirty) continue;
    protocol::WriteTextureHeader(tex->data(), c.width, c.height);
    std::memset(tex->data() + protocol::kTextureHeaderSize, 0x5a, size_t(c.width) * c.height * 4);
    protocol::ResetDirtyMap(dirty->data());
    const auto publish = [&](bool full) {
      protocol::AcquireKey(tex->data(), protocol::kHostKey);
      protocol::PublishDirty(dirty->data(), full, c.x, c.y, c.w, c.h);
      protocol::ReleaseKey(tex->data(), protocol::kOverlayKey);
    };
    PreviousReader previous;
    previous.pipe_name = pipe;
    previous.Open(handle, c.width, c.height);
    VyoTextureInfo info{sizeof(info), 1, c.width, c.height, 87, 0, handle};
    vyo_overlay_open_texture(ov, &info);
    std::vector<uint8_t> pixels(size_t(c.width) * c.height * 4);
    // First updates of the texture are full for both; then the case's updates.
    publish(true);
    previous.Read(1);
    publish(true);
    VyoFrame f{sizeof(f)};
    vyo_overlay_read_frame(ov, 1, pixels.data(), c.width * 4, c.width, c.height, &f);
    const auto measure = [&](const std::function<bool()>& read) {
      double total = 0;
      int64_t n = 0;
      const auto end = SteadyClock::now() + std::chrono::duration<double>(bench::Seconds(1.0));
      while (SteadyClock::now() < end) {
        publish(c.full);
        const auto t0 = SteadyClock::now();
        const bool copied = read();
        total += std::chrono::duration<double, std::micro>(SteadyClock::now() - t0).count();
        if (!copied) return -1.0;
        ++n;
      }
      return n > 0 ? total / double(n) : -1.0;
    };
    // Two rounds, alternating, the better of each: neither path gains from going first.
    double prev_us = -1, sdk_us = -1;
    const auto best = [](double a, double b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); };
    for (int round = 0; round < 2; ++round) {
      prev_us = best(prev_us, measure([&] { return previous.Read(1); }));
      sdk_us = best(sdk_us, measure([&] {
        return vyo_overlay_read_frame(ov, 1, pixels.data(), c.width * 4, c.width, c.height, &f) == VYO_OK && f.updated;
      }));
    }
    std::printf("  %-26s previous %8.2f us, SDK %8.2f us, SDK / previous %.2f (goal: at most 1.00)\n", c.name, prev_us,
                sdk_us, prev_us > 0 && sdk_us > 0 ? sdk_us / prev_us : -1.0);
  }
  vyo_overlay_destroy(ov);
}

// End to end through the host with the previous read path: the same session and page as RunHost,
// the texture read by PreviousReader instead of the SDK.
HostRun RunHostPreviousReader(const std::string& dir, int width, int height, double seconds) {
  HostRun run;
  auto s = StartPageSession("bench_frames_prev", dir, width, height);
  if (!s) return run;
  PreviousReader reader;
  reader.pipe_name = s->pipe_name();
  uint32_t frames = 0;
  bool measuring = false;
  const auto pump = [&](double secs) {
    const auto end = SteadyClock::now() + std::chrono::duration<double>(secs);
    while (SteadyClock::now() < end) {
      while (auto m = s->Next(0)) {
        if (m->type != protocol::kSharedTextureReady) continue;
        if (auto ready = protocol::DecodeSharedTextureReady(m->payload)) reader.Open(ready->shared_handle, ready->width, ready->height);
      }
      if (reader.Read(1) && measuring) {
        ++frames;
        const int64_t marker = sim::ReadClockMarker(reader.pixels, reader.width);
        const int64_t now = static_cast<int64_t>(sim::WallClockMs() & 0xFFFFFF);
        const int64_t lag = (now - marker + (1 << 24)) % (1 << 24);
        if (marker >= 0 && lag < 10000) run.latencies.push_back(lag);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  };
  pump(4.0);
  measuring = true;
  const auto begin = SteadyClock::now();
  pump(seconds);
  run.fps = frames / std::chrono::duration<double>(SteadyClock::now() - begin).count();
  s->CloseConnection();
  s->WaitExit(10000);
  return run;
}

double Median(std::vector<int64_t> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return double(v[v.size() / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  const bool tabular = bench::TabularCounters(argc, argv);
  benchmark::Initialize(&argc, argv);
  if (Browser().empty()) {
    std::printf("bench_frames: no browser on this machine, nothing measured\n");
    return 0;
  }
  g_site = fs::temp_directory_path() / ("vyo_bench_frames_site_" + std::to_string(platform::CurrentProcessId()));
  fs::create_directories(g_site);
  std::ofstream(g_site / "index.html") << AnimatedPage();
  const std::string url = "file://" + (g_site / "index.html").string();
  g_fixtures = {{"800x600", 800, 600, {}, {}}, {"1920x1080", 1920, 1080, {}, {}}};
  for (Fixture& f : g_fixtures) {
    f.bare = RunBareClient(url, f.width, f.height, bench::Seconds(4.0), 40, false);
    for (const auto& m : f.bare.messages) {
      web::cdp::ScreencastFrameRef ref;
      std::vector<uint8_t> png;
      if (web::cdp::FindScreencastFrame(m, &ref) && web::cdp::Base64Decode(ref.data, &png)) f.pngs.push_back(std::move(png));
    }
    std::printf("fixture %s: %zu frames recorded, browser %.1f frames/s (%.1f ms per frame), PNG %.0f KiB\n",
                f.name.c_str(), f.pngs.size(), f.bare.fps, f.bare.fps > 0 ? 1000 / f.bare.fps : 0,
                f.pngs.empty() ? 0.0 : f.pngs[0].size() / 1024.0);
    if (!f.pngs.empty()) RegisterFixture(f);
  }
  std::printf("pixel conversion: %s\n", capture::PixelConvertKind());
  const bench::Figures figures = bench::RunCollecting(tabular);

  std::printf("\nend to end, 800x600 animated page, %.0f s each, same browser build:\n", bench::Seconds(6.0));
  const BareRun bare = RunBareClient(url, 800, 600, bench::Seconds(6.0), 0, true);
  const HostRun host = RunHost(g_site.string(), 800, 600, bench::Seconds(6.0));
  std::printf("  bare DevTools client: %.1f frames/s, change-to-frame latency median %.0f ms (%zu samples)\n", bare.fps,
              Median(bare.latencies), bare.latencies.size());
  std::printf("  through the host (SDK read): %.1f frames/s, change-to-texture latency median %.0f ms (%zu samples)\n",
              host.fps, Median(host.latencies), host.latencies.size());
  if (bare.fps > 0) std::printf("  host / bare frames per second: %.2f\n", host.fps / bare.fps);
  const HostRun previous = RunHostPreviousReader(g_site.string(), 800, 600, bench::Seconds(6.0));
  std::printf("  previous overlay read: %.1f frames/s, change-to-texture latency median %.0f ms (%zu samples)\n",
              previous.fps, Median(previous.latencies), previous.latencies.size());
  if (previous.fps > 0) {
    std::printf("  SDK / previous overlay read frames per second: %.2f (goal: at least 1.00, no slower)\n",
                host.fps / previous.fps);
  }
  CompareReadPaths();

  // The goals: frames through the host at the bare client's pace and latency, and the host's PNG
  // decode a small share of what the browser spends on a frame.
  char detail[200];
  std::snprintf(detail, sizeof detail, "a bare DevTools client's frames/s (%.1f against %.1f)", host.fps, bare.fps);
  bench::PrintGoal("frames through the host, 800x600 animated page", bench::Ratio(host.fps, bare.fps), bench::Goal::kAtLeast,
                   0.97, "x", detail);
  const double host_latency = Median(host.latencies), bare_latency = Median(bare.latencies);
  std::snprintf(detail, sizeof detail, "more than a bare DevTools client's change-to-frame latency (%.0f ms against %.0f ms)",
                host_latency, bare_latency);
  bench::PrintGoal("change-to-texture latency through the host, 800x600",
                   host_latency >= 0 && bare_latency >= 0 ? std::optional<double>(host_latency - bare_latency) : std::nullopt,
                   bench::Goal::kAtMost, 2.0, " ms", detail);
  for (const Fixture& f : g_fixtures) {
    const std::optional<bench::Figure> decode = figures.Find("DecodeSpng/" + f.name);
    const double browser_ms = f.bare.fps > 0 ? 1000.0 / f.bare.fps : 0;
    const std::optional<double> decode_ms = decode ? std::optional<double>(decode->real_ns / 1e6) : std::nullopt;
    std::snprintf(detail, sizeof detail, "of the browser's time per frame (%.1f ms against %.1f ms)", decode_ms.value_or(0),
                  browser_ms);
    bench::PrintGoal("PNG decode per frame, " + f.name, decode_ms && browser_ms > 0 ? std::optional<double>(*decode_ms / browser_ms * 100) : std::nullopt,
                     bench::Goal::kAtMost, 10.0, " %", detail);
  }
  fs::remove_all(g_site);
  benchmark::Shutdown();
  return 0;
}
