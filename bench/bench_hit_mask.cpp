// Frame analysis for hit masks, on a 1920 x 1080 premultiplied BGRA frame (cell 4, 480 x 270
// cells), beside what reading and copying the same bytes costs in the same run:
//   StreamingRead      every byte of the frame loaded once (AVX2 loads, OR-ed together)
//   Memcpy             the frame copied into a texture-sized buffer
//   AnalyseScalar      the per-cell analysis, scalar code (the oracle)
//   AnalyseAvx2        the same with AVX2 (goal: at most 1.5x StreamingRead)
//   AnalyseAvx2ThenCopy   the analysis, then a memcpy of the frame (what unfused code does)
//   AnalyseAvx2Fused      the analysis copying each band of rows into the texture (rows 32 bytes
//                         into a line, as a texture maps them) while the band is in cache
//                         (goal: at most 1.3x Memcpy)
// The goals are judged on pairs of runs back to back (BM_Pair...), the separate figures are shown.
#include <benchmark/benchmark.h>
#include <immintrin.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <vector>

#include "capture/frame_analysis.h"
#include "bench_mode.h"
#include "goal_report.h"
#include "protocol/hit_mask_layout.h"

namespace {

using namespace vyo;

constexpr int32_t kWidth = 1920, kHeight = 1080;
constexpr size_t kBytes = static_cast<size_t>(kWidth) * kHeight * 4;

// A texture's rows as the CPU device maps them: after the 32-byte header of a page-aligned block.
struct TextureRows {
  std::vector<uint8_t> block = std::vector<uint8_t>(kBytes + 4096 + 32);
  uint8_t* data() {
    return reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(block.data()) + 4095) & ~uintptr_t{4095}) + 32;
  }
};

// A frame with content everywhere (no shortcut for empty areas), and a texture of its size.
struct Buffers {
  std::vector<uint8_t> frame = std::vector<uint8_t>(kBytes);
  TextureRows texture;
  protocol::HitGrid grid = protocol::GridFor(kWidth, kHeight);
  std::vector<uint8_t> alpha = std::vector<uint8_t>(grid.cells());
  std::vector<uint32_t> signature = std::vector<uint32_t>(grid.cells());
  Buffers() {
    std::mt19937 rng(3);
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
  }
};
Buffers& B() {
  static Buffers buffers;
  return buffers;
}

void SetBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kBytes));
}

// The measured work, each once over the frame.
__attribute__((target("avx2"))) void StreamingRead(Buffers& b) {
  __m256i acc = _mm256_setzero_si256();
  for (size_t i = 0; i < kBytes; i += 32)
    acc = _mm256_or_si256(acc, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b.frame.data() + i)));
  benchmark::DoNotOptimize(acc);
}
void Memcpy(Buffers& b) {
  std::memcpy(b.texture.data(), b.frame.data(), kBytes);
  benchmark::ClobberMemory();
}
void AnalyseAvx2(Buffers& b) {
  capture::AnalyseCellsAvx2(b.frame.data(), kWidth * 4, kWidth, kHeight, b.grid, b.alpha.data(), b.signature.data());
  benchmark::ClobberMemory();
}
void AnalyseAvx2Fused(Buffers& b) {
  capture::AnalyseCellsAvx2(b.frame.data(), kWidth * 4, kWidth, kHeight, b.grid, b.alpha.data(), b.signature.data(),
                            b.texture.data(), kWidth * 4);
  benchmark::ClobberMemory();
}

void BM_StreamingRead(benchmark::State& state) {
  Buffers& b = B();
  for (auto _ : state) StreamingRead(b);
  SetBytes(state);
}
BENCHMARK(BM_StreamingRead)->Unit(benchmark::kMicrosecond);

void BM_Memcpy(benchmark::State& state) {
  Buffers& b = B();
  for (auto _ : state) Memcpy(b);
  SetBytes(state);
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMicrosecond);

void BM_AnalyseScalar(benchmark::State& state) {
  Buffers& b = B();
  for (auto _ : state) {
    capture::AnalyseCellsScalar(b.frame.data(), kWidth * 4, kWidth, kHeight, b.grid, b.alpha.data(), b.signature.data());
    benchmark::ClobberMemory();
  }
  SetBytes(state);
}
BENCHMARK(BM_AnalyseScalar)->Unit(benchmark::kMicrosecond);

void BM_AnalyseAvx2(benchmark::State& state) {
  Buffers& b = B();
  for (auto _ : state) AnalyseAvx2(b);
  SetBytes(state);
}
BENCHMARK(BM_AnalyseAvx2)->Unit(benchmark::kMicrosecond);

void BM_AnalyseAvx2ThenCopy(benchmark::State& state) {
  Buffers& b = B();
  for (auto _ : state) {
    AnalyseAvx2(b);
    Memcpy(b);
  }
  SetBytes(state);
}
BENCHMARK(BM_AnalyseAvx2ThenCopy)->Unit(benchmark::kMicrosecond);

void BM_AnalyseAvx2Fused(benchmark::State& state) {
  Buffers& b = B();
  for (auto _ : state) AnalyseAvx2Fused(b);
  SetBytes(state);
}
BENCHMARK(BM_AnalyseAvx2Fused)->Unit(benchmark::kMicrosecond);

// The goals' ratios, each from pairs run back to back (the baseline and the measured work, in
// alternating order): on a shared machine the load changes from one second to the next, and two
// benchmarks run seconds apart can differ by a third with no change in the code. Counters: the
// median time of each (ns) and the median of the pairs' ratios.
void Paired(benchmark::State& state, void (*baseline)(Buffers&), void (*measured)(Buffers&)) {
  Buffers& b = B();
  std::vector<double> base_ns, work_ns, ratios;
  const auto timed = [&b](void (*work)(Buffers&)) {
    const auto t0 = std::chrono::steady_clock::now();
    work(b);
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
  };
  bool measured_first = false;
  for (auto _ : state) {
    double base = 0, work = 0;
    if (measured_first) {
      work = timed(measured);
      base = timed(baseline);
    } else {
      base = timed(baseline);
      work = timed(measured);
    }
    measured_first = !measured_first;
    base_ns.push_back(base);
    work_ns.push_back(work);
    ratios.push_back(work / base);
  }
  const auto median = [](std::vector<double>& v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.counters["baseline_ns"] = median(base_ns);
  state.counters["measured_ns"] = median(work_ns);
  state.counters["ratio"] = median(ratios);
}
void BM_PairFusedAgainstMemcpy(benchmark::State& state) { Paired(state, Memcpy, AnalyseAvx2Fused); }
BENCHMARK(BM_PairFusedAgainstMemcpy)->Unit(benchmark::kMicrosecond)->MinTime(vyo::bench::Seconds(2.0));
void BM_PairAnalysisAgainstRead(benchmark::State& state) { Paired(state, StreamingRead, AnalyseAvx2); }
BENCHMARK(BM_PairAnalysisAgainstRead)->Unit(benchmark::kMicrosecond)->MinTime(vyo::bench::Seconds(2.0));

}  // namespace

int main(int argc, char** argv) {
  using namespace vyo::bench;
  return RunWithGoals(argc, argv, [](const Figures& f) {
    const auto time = [&](const char* name) {
      const auto x = f.Find(name);
      return x ? std::optional<double>(x->real_ns) : std::nullopt;
    };
    const auto paired = [&](const char* name, const char* what, const char* baseline, double goal) {
      const auto pair = f.Find(name);
      char text[160] = "";
      if (pair) {
        std::snprintf(text, sizeof text, "%s (medians of back-to-back pairs: %.0f us against %.0f us)", baseline,
                      pair->Counter("measured_ns") / 1e3, pair->Counter("baseline_ns") / 1e3);
      }
      PrintGoal(what, pair ? std::optional<double>(pair->Counter("ratio")) : std::nullopt, Goal::kAtMost, goal, "x", text);
    };
    paired("BM_PairFusedAgainstMemcpy", "hit-mask analysis fused with the copy, 1080p", "memcpy", 1.3);
    paired("BM_PairAnalysisAgainstRead", "hit-mask analysis alone, 1080p", "a streaming read", 1.5);
    // The same ratios from the benchmarks timed on their own, seconds apart: shown, not judged.
    const auto apart = [&](const char* what, const char* a, const char* b) {
      char text[160] = "";
      if (time(a) && time(b)) std::snprintf(text, sizeof text, "(%.0f us against %.0f us)", *time(a) / 1e3, *time(b) / 1e3);
      PrintMeasure(what, Ratio(time(a), time(b)), "x", text);
    };
    apart("fused with the copy against memcpy, timed apart", "BM_AnalyseAvx2Fused", "BM_Memcpy");
    apart("analysis alone against a streaming read, timed apart", "BM_AnalyseAvx2", "BM_StreamingRead");
  });
}
