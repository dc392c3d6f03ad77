// The Qwen3-VL vision path at the published width (1152, 16 heads, MLP 4304) on a 1024 × 1024
// image (4096 patches): preprocessing, and the tower with two blocks and one deepstack merger
// (a published tower has 27), its GFLOP rate beside ATen's float32 matmul rate measured in the
// same run, and the peak memory of one call.
#include "VelmoraCore/BenchSupport.hpp"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>

#include "Qwen3VL/Qwen3VLImage.hpp"
#include "Qwen3VL/Qwen3VLVision.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace {

constexpr int64_t kHidden = 1152, kMlp = 4304, kOut = 2048, kBlocks = 2, kSide = 48;
// Sides of 1024 / 16 = 64 patches give 64 * 64 = 4096. The flop formulas rest on this count, so it
// must change together with the image size in BM_VisionTower.
constexpr int64_t kPatches = 4096;

// Flops of one block and of the mergers at kPatches rows (multiply-adds count two).
constexpr double kBlockFlops =
    2.0 * kPatches * (4.0 * kHidden * kHidden + 2.0 * kHidden * kMlp) +
    4.0 * kPatches * kPatches * kHidden;
constexpr double kMergerFlops = 2.0 * (kPatches / 4) * (16.0 * kHidden * kHidden + 4.0 * kHidden * kOut);

std::filesystem::path writeCheckpoint() {
  // The process id keeps benchmarks running at the same time from writing to one another's file.
  const auto file = std::filesystem::temp_directory_path() /
                    ("qwen3vl-vision-bench-" + std::to_string(getpid()) + ".safetensors");
  std::map<std::string, core::StoredTensor> t;
  const auto linear = [&](const std::string& name, int64_t out, int64_t in) {
    t[name + ".weight"] = at::randn({out, in}) / std::sqrt(static_cast<double>(in));
    t[name + ".bias"] = at::randn({out}) * 0.1;
  };
  const auto norm = [&](const std::string& name, int64_t width) {
    t[name + ".weight"] = at::ones({width});
    t[name + ".bias"] = at::zeros({width});
  };
  // A patch has 3 * 2 * 16 * 16 = 1536 inputs, whose square root is about 39.2, so dividing by 40
  // keeps the projected values near unit variance.
  t["visual.patch_embed.proj.weight"] = at::randn({kHidden, 3, 2, 16, 16}) / 40.0;
  t["visual.patch_embed.proj.bias"] = at::zeros({kHidden});
  t["visual.pos_embed.weight"] = at::randn({kSide * kSide, kHidden}) * 0.5;
  for (int64_t i = 0; i < kBlocks; ++i) {
    const std::string p = "visual.blocks." + std::to_string(i);
    norm(p + ".norm1", kHidden);
    norm(p + ".norm2", kHidden);
    linear(p + ".attn.qkv", 3 * kHidden, kHidden);
    linear(p + ".attn.proj", kHidden, kHidden);
    linear(p + ".mlp.linear_fc1", kMlp, kHidden);
    linear(p + ".mlp.linear_fc2", kHidden, kMlp);
  }
  for (const std::string p : {"visual.merger", "visual.deepstack_merger_list.0"}) {
    // The main merger's norm has the width of a single patch, the deepstack merger's that of four
    // joined patches, 4608.
    norm(p + ".norm", p == "visual.merger" ? kHidden : 4 * kHidden);
    linear(p + ".linear_fc1", 4 * kHidden, 4 * kHidden);
    linear(p + ".linear_fc2", kOut, 4 * kHidden);
  }
  core::saveSafeTensors(file, t);
  return file;
}

// Members are initialised in declaration order, which matters here: the file is written first,
// then opened as the checkpoint, then the tower is built from it.
struct Tower {
  std::filesystem::path file = writeCheckpoint();
  core::Checkpoint checkpoint{file.string()};
  qwen3vl::Qwen3VLVision vision{checkpoint, [] {
    qwen3vl::Qwen3VLVision::Config c;
    // Index 0 goes with the single deepstack merger that writeCheckpoint stores.
    c.deepstackIndexes = {0};
    return c;
  }()};
  ~Tower() { std::filesystem::remove(file); }
};

const Tower& tower() {
  // Built on the first call and kept until the program exits, so repeated calls reuse one set of
  // weights and the temporary file is removed at the end.
  static const auto t = std::make_unique<Tower>();
  return *t;
}

double matmulRate() {
  return bench::cachedRate("mm", [] {
    // These are the shapes of a block's first MLP product, 4096 x 1152 by 1152 x 4304, so the
    // reference rate is for work of the tower's own size.
    const at::Tensor a = at::randn({kPatches, kHidden}), b = at::randn({kMlp, kHidden});
    const double s = bench::bestSeconds([&] { benchmark::DoNotOptimize(at::matmul(a, b.t())); });
    return 2.0 * kPatches * kHidden * kMlp / s * 1e-9;
  });
}

void BM_Preprocess(benchmark::State& state) {
  const at::Tensor image = at::rand({state.range(0), state.range(1), 3});
  qwen3vl::Qwen3VLImage::preprocess(image);  // warm-up
  for (auto _ : state) benchmark::DoNotOptimize(qwen3vl::Qwen3VLImage::preprocess(image).patches);
  state.counters["images_per_s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
  state.SetLabel(std::to_string(state.range(0)) + " x " + std::to_string(state.range(1)));
}

void BM_VisionTower(benchmark::State& state) {
  const Tower& t = tower();
  const auto [patches, grid] = qwen3vl::Qwen3VLImage::preprocess(at::rand({1024, 1024, 3}));
  t.vision(patches, grid);  // warm-up
  int64_t peak = 0;
  for (auto _ : state) {
    // Reset in each iteration, so the reported peak is that of the last call alone, above what was
    // already allocated.
    core::memory::resetPeakMemory();
    const int64_t base = core::memory::activeMemory();
    benchmark::DoNotOptimize(t.vision(patches, grid).merged);
    peak = core::memory::peakMemory() - base;
  }
  // Two blocks of about 202 GFLOP and two mergers, the main one and the deepstack one, make about
  // 530 GFLOP. The patch embedding and the norms are not counted.
  bench::setFlops(state, kBlocks * kBlockFlops + 2 * kMergerFlops);
  state.counters["aten_mm_GFLOPs"] = matmulRate();
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
}

// 1080 is not a multiple of the 16-pixel patch (67.5 patches), so the second size cannot be cut
// into whole patches as it stands.
BENCHMARK(BM_Preprocess)->Args({1024, 1024})->Args({1080, 1920})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisionTower)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

VELMORA_BENCH_MAIN()
