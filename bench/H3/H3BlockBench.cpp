// One H3 main block at the published sizes (hidden 5376, 56 x 128 heads, fc1 5376 -> 28672,
// fc2 14336 -> 5376) on the 33,230 tokens of a 1280 x 704 clip of 124 frames with a 256-row
// prompt, random int8 weights with ConvRot 256, in int8 and resident storage, with the core's
// bf16 flash attention, the INT8 kernel dense, or the INT8 kernel block-sparse (keep 0.1); against
// ATen's bf16 and float32 matmuls in the same run, at every CPU class this machine can take. Each
// label names the class, the attention and the product each layer ran. Also the fused
// elementwise steps against a copy.
// Run with VELMORA_METAL_H3_INT8=1 so that qkv and fc1 take the VNNI GEMM; VELMORA_STEPPROFILE=1
// prints the stage split (GEMMs, attention, elementwise) of each timed forward. With a third argument of 32, the block carries
// a rank-32 "user" LoRA group on its five targets; BM_H3LoRAAttach times attaching such a group
// to all 258 targets of a tower of published widths.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "BenchSupport.hpp"
#include "H3BlockTower.hpp"
#include "H3/H3FusedOps.hpp"
#include "H3/H3Transformer.hpp"
#include "H3/H3VSAInt8.hpp"
#include "VelmoraCore/Compute/FloatPanelGemm.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/LoRAFile.hpp"
#include "VelmoraCore/SafeTensors.hpp"

namespace {

using bench::h3block::Clip;
using bench::h3block::atenBf16Rate;
using bench::h3block::atenF32Rate;
using bench::h3block::kClips;
using bench::h3block::kHidden;
using bench::h3block::writeTower;

// Rank-`rank` factors in bf16 for every target given, widths from the tower's layers.
core::LoRAFile writeLoRA(const h3::H3Transformer& model, const std::vector<std::string>& targets, int64_t rank,
                         const std::string& name) {
  const auto path = std::filesystem::temp_directory_path() / name;
  if (!std::filesystem::exists(path)) {
    std::map<std::string, core::StoredTensor> t;
    for (const auto& target : targets) {
      const auto layer = model.loraLayer(target);
      t[target + ".lora_A.weight"] = (at::randn({rank, layer->inFeatures()}) * 0.01).to(at::kBFloat16);
      t[target + ".lora_B.weight"] = (at::randn({layer->outFeatures(), rank}) * 0.01).to(at::kBFloat16);
      t[target + ".alpha"] = at::full({}, static_cast<float>(rank));
    }
    core::saveSafeTensors(path, t);
  }
  return core::LoRAFile(path.string(), 1.0f, model.loraTargets());
}

enum class Attention { flash, int8Sparse, int8Dense };

std::string attentionName(Attention a) {
  if (a == Attention::flash) return "bf16 flash attention";
  const char* path = h3::H3VSAInt8::pathName(h3::H3VSAInt8::defaultPath());
  return std::string(a == Attention::int8Sparse ? "INT8 sparse attention (" : "INT8 dense attention (") + path + ")";
}

// The product a layer takes for `rows` bfloat16 rows: the int8 GEMM (VNNI or AVX2), or a bf16 one
// (native, in float32 panels, or ATen's float32 one).
std::string productOf(const core::LinearPtr& layer, int64_t rows) {
  const auto* int8 = dynamic_cast<const core::Int8Linear*>(layer.get());
  const int branch = int8 ? int8->branchFor(rows, at::kBFloat16) : 5;
  if (branch == 1 || branch == 2) return core::int8::cpuHasVnni() ? "VNNI" : "int8 AVX2";
  if (core::nativeBfloat16Products()) return "bf16";
  return core::floatPanelsServe() ? "float32 panels" : "ATen float32";
}

std::string productsOf(const h3::H3Transformer& model, int64_t rows) {
  const auto& b = model.blocks[0];
  const int64_t slice = std::min(rows, h3::H3Transformer::kMLPSliceRows);
  return "qkv " + productOf(b.attn.qkv, rows) + ", out " + productOf(b.attn.out, rows) + ", fc1 " +
         productOf(b.mlp.fc1, slice) + ", fc2 " + productOf(b.mlp.fc2, slice);
}

void BM_H3Block(benchmark::State& state) {
  const core::CpuClassCeiling ceiling(static_cast<core::CpuClass>(state.range(4)));
  const auto storage = static_cast<core::Int8Storage>(state.range(0));
  const Clip clip = kClips[state.range(1)];
  const int64_t rank = state.range(2);
  const auto attention = static_cast<Attention>(state.range(3));
  auto model = std::make_unique<h3::H3Transformer>(writeTower(), storage);
  // Sparse: keep 0.1 from 20% of the schedule, active at sigma 0.5.
  if (attention == Attention::int8Sparse) model->sparseAttention = h3::H3Transformer::SparseAttention{};
  model->int8Dense = attention == Attention::int8Dense;
  if (rank)
    model->applyLoRAs({writeLoRA(*model, model->loraTargets(), rank, "velmora-h3-block-bench-lora.safetensors")},
                      "user");
  h3::H3Layout layout(clip.text, clip.latentT, clip.latentH, clip.latentW, clip.audioT);
  state.SetLabel(std::string(core::cpuClassName(core::cpuClass())) + ": " + std::string(core::storageName(storage)) +
                 (rank ? " + rank-32 user group" : "") + ", " + attentionName(attention) + "; " +
                 productsOf(*model, layout.seqLen));
  const double baseline = atenBf16Rate(std::min<int64_t>(4096, layout.seqLen));
  const double f32 = atenF32Rate(std::min<int64_t>(4096, layout.seqLen));
  h3::H3Transformer::Conditioning cond{at::randn({clip.text, kHidden}).to(at::kBFloat16),
                                       std::vector<int>(static_cast<size_t>(clip.text), 1), {}, {}};
  const at::Tensor video = at::randn({1, 24, clip.latentT, clip.latentH, clip.latentW});
  const at::Tensor audio = at::randn({1, 32, 2, clip.audioT});
  core::memory::resetPeakMemory();
  const int64_t before = core::memory::activeMemory();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto out = model->forward(video, audio, 0.5f, cond, layout, 1, 3, false);
    benchmark::DoNotOptimize(out);
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                      static_cast<double>(state.iterations());
  // GEMMs: 2 x rows x (qkv + out + fc1 + fc2 weights); dense attention: 4 x rows^2 x 56 x 128.
  const double n = static_cast<double>(layout.seqLen);
  const double gemm = 2 * n * (21504.0 * 5376 + 5376.0 * 7168 + 28672.0 * 5376 + 5376.0 * 14336);
  const double dense = 4 * n * n * 56 * 128;
  state.counters["tokens"] = n;
  state.counters["GFLOP/s"] = benchmark::Counter((gemm + dense) * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["aten_bf16_GFLOP/s"] = baseline;
  state.counters["aten_f32_GFLOP/s"] = f32;
  state.counters["over_f32_products"] = wall / ((gemm + dense) * 1e-9 / f32);
  state.counters["peak_above_weights_GB"] = static_cast<double>(core::memory::peakMemory() - before) / 1e9;
}
// (storage, clip, LoRA rank, attention, class): at the machine's class, the published clip in
// resident and int8 storage with the bf16 flash attention, the INT8 kernel dense and block-sparse
// (GFLOP/s still count dense attention), then the short clip; the int8 runs again with the group,
// and the medium clip with and without it. At each lower class: the published clip with the flash
// attention in both storages (the portable class: the medium clip, the published one takes it
// minutes), and the medium clip in int8 storage.
void blockRuns(benchmark::internal::Benchmark* b) {
  const int resident = static_cast<int>(core::Int8Storage::resident), int8 = static_cast<int>(core::Int8Storage::int8);
  const std::vector<core::CpuClass> classes = core::cpuClassesHere();
  const int own = static_cast<int>(classes.front());
  for (const auto& a : std::vector<std::vector<int64_t>>{{resident, 0, 0, 0}, {resident, 0, 0, 1}, {int8, 0, 0, 0},
                                                         {int8, 0, 0, 2},    {int8, 0, 0, 1},    {int8, 1, 0, 0},
                                                         {resident, 1, 0, 0}, {int8, 0, 32, 0},  {int8, 1, 32, 0},
                                                         {int8, 2, 0, 0},    {int8, 2, 32, 0}}) {
    b->Args({a[0], a[1], a[2], a[3], own});
  }
  for (size_t i = 1; i < classes.size(); ++i) {
    const int c = static_cast<int>(classes[i]);
    const int clip = classes[i] == core::CpuClass::portable ? 2 : 0;
    b->Args({resident, clip, 0, 0, c});
    b->Args({int8, clip, 0, 0, c});
    if (clip == 0) b->Args({int8, 2, 0, 0, c});
  }
}
BENCHMARK(BM_H3Block)->Apply(blockRuns)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The published tower's 258 targets: the one written block repeated 50 times and its attention
// and MLP as the 2 refiner blocks (layers shared, each slot wrapped on its own).
void BM_H3LoRAAttach(benchmark::State& state) {
  auto model = std::make_unique<h3::H3Transformer>(writeTower(), core::Int8Storage::int8);
  const h3::H3Transformer::Block block = model->blocks[0];
  model->blocks.assign(50, block);
  model->refiner.assign(2, block);
  const auto targets = model->loraTargets();
  const core::LoRAFile file = writeLoRA(*model, targets, 32, "velmora-h3-lora-attach-bench.safetensors");
  for (auto _ : state) {
    model->applyLoRAs({file}, "user");
    state.PauseTiming();
    model->removeLoRAGroup("user");
    state.ResumeTiming();
  }
  state.counters["targets"] = static_cast<double>(targets.size());
}
BENCHMARK(BM_H3LoRAAttach)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// Fused elementwise steps on [33230, 5376] bf16 (modulation rows through a 12-row table), bytes
// moved per second, against a plain copy of one such array.
void BM_H3Elementwise(benchmark::State& state) {
  const int64_t rows = 33230;  // the published clip's rows
  const at::Tensor x = at::randn({rows, kHidden}).to(at::kBFloat16), y = at::randn({rows, kHidden}).to(at::kBFloat16);
  const at::Tensor table = at::randn({12, kHidden}).to(at::kBFloat16), table2 = at::randn({12, kHidden}).to(at::kBFloat16);
  const at::Tensor index = at::randint(0, 12, {rows}, at::kInt);
  const at::Tensor h = at::randn({rows, 2 * kHidden}).to(at::kBFloat16);
  const double array = static_cast<double>(rows * kHidden * 2);
  double bytes = 0;
  auto run = [&] {
    switch (state.range(0)) {
      case 0: bytes = 2 * array; return h3::fusedModulate(x, table, table2, index);
      case 1: bytes = 3 * array; return h3::fusedGatedAdd(x, y, table, index);
      case 2: bytes = 3 * array; return h3::fusedSwiGLU(h);
      default: bytes = 2 * array; return x.clone();
    }
  };
  run();  // the first touch of the output pages is not the loop's cost
  for (auto _ : state) {
    at::Tensor out = run();
    benchmark::DoNotOptimize(out);
  }
  const char* names[] = {"modulate", "gated add", "swiglu", "copy"};
  state.SetLabel(names[state.range(0)]);
  state.counters["GB/s"] = benchmark::Counter(bytes * 1e-9 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_H3Elementwise)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()
