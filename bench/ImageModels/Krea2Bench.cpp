// Krea 2 at its published sizes on random weights. One main block (F 6144, 48 query and 12
// key/value heads of 128, feed-forward width 16384) over a 1024 x 1024 latent's 4096 image
// tokens plus 256 text tokens, with bf16, int8 (ConvRot group 256) and w8a8 weights: time,
// GFLOP/s, the share of the bf16 GEMM 4096 x 6144 x 6144 measured in the same run, and the
// activation peak. The text-fusion path at width 2560 (20 heads, 12 taps, text MLP width
// 16384) over the same 256 tokens, against 28 int8 blocks. The Wan 2.1 decode of a
// [16, 128, 128] latent (widths 384 in the middle, levels 384, 192, 192, 96) in bf16 and f32:
// seconds (the fastest of three runs after a warm-up) and peak per level beside the level's
// convolutions alone, and the fused channel norm against the ATen chain it replaces.
#include <chrono>
#include <cmath>
#include <filesystem>
#include <memory>

#include "BlockBench.hpp"
#include "Fixtures/Model/TinyKrea2.hpp"
#include "Fixtures/Model/TinyWan21VAE.hpp"
#include "Krea2/Krea2Transformer.hpp"
#include "WanVAE/Wan21VAEDecoder.hpp"

namespace {

using krea2::Krea2Transformer;
using wanvae::Wan21VAEDecoder;

constexpr int64_t kF = 6144, kFfn = 16384, kText = 256, kGrid = 64, kTextDim = 2560;
constexpr int64_t kTokens = kText + kGrid * kGrid;

using bench::Weights;
using enum bench::Weights;

// One full-width block and the full text path, written once per weight form and loaded.
std::unique_ptr<Krea2Transformer> model(Weights weights) {
  fixtures::TinyKrea2DiT full;
  full.features = kF;
  full.heads = 48;
  full.kvHeads = 12;
  full.textDim = kTextDim;
  full.textHeads = 20;
  full.hidden = kFfn;
  full.layers = 1;
  full.convrotGroup = 256;
  full.dense = weights == bf16;
  const auto path = std::filesystem::temp_directory_path() /
                    ("krea2-bench-" + std::string(bench::weightsName(weights)) + ".safetensors");
  full.write(path);
  auto built = std::make_unique<Krea2Transformer>(
      core::Checkpoint(path.string()), Krea2Transformer::Config{},
      weights == w8a8 ? core::Int8Storage::w8a8 : core::Int8Storage::int8, at::kBFloat16);
  std::filesystem::remove(path);
  return built;
}

double blockFlops() {
  const double n = kTokens, f = kF;
  const double linears = 2 * n * (f * 6144 * 3 + f * 1536 * 2 + 3 * f * kFfn);
  return linears + 4 * n * n * 6144;
}

struct BlockInputs {
  at::Tensor seq, tmod, cos, sin;
};

BlockInputs blockInputs(const Krea2Transformer& dit) {
  std::vector<std::array<double, 3>> positions(kText, {0, 0, 0});
  for (int64_t i = 0; i < kGrid; ++i) {
    for (int64_t j = 0; j < kGrid; ++j) positions.push_back({0, double(i), double(j)});
  }
  auto [cos, sin] = dit.ropeTable(positions);
  return {at::randn({kTokens, kF}).to(at::kBFloat16), (at::randn({1, 6 * kF}) * 0.1).to(at::kBFloat16), cos, sin};
}

double blockSeconds(Weights weights) {
  return bench::cachedRate(std::string("block ") + bench::weightsName(weights), [&] {
    const auto dit = model(weights);
    const BlockInputs in = blockInputs(*dit);
    return bench::bestSeconds([&] { core::eval(dit->block(dit->blocks()[0], in.seq, in.tmod, in.cos, in.sin)); }, 1);
  });
}

void BM_Block(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const auto dit = model(weights);
  const BlockInputs in = blockInputs(*dit);
  const auto& blk = dit->blocks()[0];
  bench::blockCounters(state, "s_per_block", blockFlops(), kF, weights,
                       [&] { core::eval(dit->block(blk, in.seq, in.tmod, in.cos, in.sin)); });
}

// Products, attention and the element-wise rest of one block.
void BM_BlockProfile(benchmark::State& state) {
  const auto weights = static_cast<Weights>(state.range(0));
  const auto dit = model(weights);
  const BlockInputs in = blockInputs(*dit);
  const auto& blk = dit->blocks()[0];
  const auto& a = blk.attn;
  std::vector<bench::Product> products;
  for (const auto* layer : {&a.wq, &a.wk, &a.wv, &a.gate, &a.wo, &blk.mlp.gate, &blk.mlp.up, &blk.mlp.down}) {
    products.push_back({*layer, kTokens});
  }
  const at::Tensor q = at::randn({1, 48, kTokens, 128}).to(at::kBFloat16);
  const at::Tensor k = at::randn({1, 12, kTokens, 128}).to(at::kBFloat16), v = at::randn_like(k);
  bench::profileCounters(
      state, weights, kF, products, [&] { return dit->block(blk, in.seq, in.tmod, in.cos, in.sin); },
      [&] { return core::scaledDotProductAttention(q, k, v, 0.088f); });
}

void BM_TextFusion(benchmark::State& state) {
  const double step = 28 * blockSeconds(int8);
  const auto dit = model(int8);
  const at::Tensor context = at::randn({kText, 12, kTextDim});
  core::eval(dit->text(context));
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval(dit->text(context));
  state.counters["share_of_28_blocks"] = benchmark::Counter(static_cast<double>(state.iterations()) * step,
                                                            benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["activation_peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
}

const Wan21VAEDecoder& decoder(at::ScalarType dtype) {
  static std::map<at::ScalarType, std::unique_ptr<Wan21VAEDecoder>> built;
  auto& slot = built[dtype];
  if (!slot) {
    fixtures::TinyWan21VAE full;
    full.widths = {384, 384, 192, 192, 96};
    const auto path = std::filesystem::temp_directory_path() / "wan21-vae-bench.safetensors";
    full.write(path);
    slot = std::make_unique<Wan21VAEDecoder>(core::Checkpoint(path.string()), dtype);
    std::filesystem::remove(path);
  }
  return *slot;
}

// One stage of the decode: 0 the input convolutions and the middle, 1 ... 4 the levels, 5 the head.
at::Tensor stage(const Wan21VAEDecoder& v, int64_t index, const at::Tensor& x) {
  if (index == 0) {
    at::Tensor h = x.to(v.dtype).permute({1, 2, 0}).unsqueeze(0).contiguous();
    return v.middleStage(v.conv(v.conv(h, v.conv2), v.conv1));
  }
  if (index <= 4) {
    const auto& level = v.levels[index - 1];
    at::Tensor h = x;
    for (const auto& block : level.blocks) h = v.res(h, block);
    return level.upsample ? v.upsampleConv(h, *level.upsample) : h;
  }
  return v.conv(v.normSilu(x, v.headNorm), v.head);
}

// Each decode figure is the fastest of this many runs after a warm-up: a stall on the shared
// machine in one run of a stage or of one of its convolutions would otherwise skew the ratio.
constexpr int kRuns = 3;

// The stage's convolutions alone on random inputs of their shapes: the seconds spent inside
// them, the inputs drawn off the clock (drawing a 1024 x 1024 x 96 input takes about as long as
// convolving it).
double stageConvolutions(const Wan21VAEDecoder& v, int64_t index, const at::Tensor& x) {
  double seconds = 0;
  auto run = [&](const Wan21VAEDecoder::Conv& c, int64_t h, int64_t w) {
    const at::Tensor in = at::randn({1, h, w, c.weight.size(3)}).to(v.dtype);
    seconds += bench::bestSeconds([&] { core::eval(v.conv(in, c)); }, kRuns);
  };
  auto block = [&](const Wan21VAEDecoder::ResBlock& b, int64_t h, int64_t w) {
    run(b.conv1, h, w);
    run(b.conv2, h, w);
    if (b.shortcut) run(*b.shortcut, h, w);
  };
  if (index == 0) {
    const int64_t h = x.size(1), w = x.size(2);
    run(v.conv2, h, w);
    run(v.conv1, h, w);
    block(v.mid1, h, w);
    run(v.toQKV, h, w);
    run(v.proj, h, w);
    block(v.mid2, h, w);
  } else if (index <= 4) {
    const int64_t h = x.size(1), w = x.size(2);
    const auto& level = v.levels[index - 1];
    for (const auto& b : level.blocks) block(b, h, w);
    if (level.upsample) run(*level.upsample, 2 * h, 2 * w);
  } else {
    run(v.head, x.size(1), x.size(2));
  }
  return seconds;
}

// Each stage's input from one decode.
const std::vector<at::Tensor>& stageInputs(at::ScalarType dtype) {
  static std::map<at::ScalarType, std::vector<at::Tensor>> inputs;
  auto& out = inputs[dtype];
  if (out.empty()) {
    out.push_back(at::randn({16, 128, 128}));
    for (int64_t i = 0; i < 5; ++i) {
      at::Tensor next = stage(decoder(dtype), i, out.back());
      core::eval(next);
      out.push_back(next);
    }
  }
  return out;
}

const char* kStages[] = {"middle", "level 0", "level 1", "level 2", "level 3", "head"};

at::ScalarType decodeType(int64_t arg) { return arg == 0 ? at::kBFloat16 : at::kFloat; }

// The reported time is the fastest run; the peak is the activation peak over all runs.
void reportDecode(benchmark::State& state, double seconds, double convSeconds, int64_t resident,
                  const std::string& label) {
  state.SetIterationTime(seconds);
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
  state.counters["conv_only_s"] = convSeconds;
  state.counters["ratio_to_convs"] = seconds / convSeconds;
  state.SetLabel(label);
}

void BM_DecodeStage(benchmark::State& state) {
  const at::ScalarType dtype = decodeType(state.range(0));
  const int64_t index = state.range(1);
  const at::Tensor input = stageInputs(dtype)[index];
  const double convSeconds = stageConvolutions(decoder(dtype), index, input);
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) {
    const double seconds = bench::bestSeconds([&] { core::eval(stage(decoder(dtype), index, input)); }, kRuns);
    reportDecode(state, seconds, convSeconds, resident,
                 std::string(kStages[index]) + (dtype == at::kFloat ? " f32" : " bf16"));
  }
}

void BM_WholeDecode(benchmark::State& state) {
  const at::ScalarType dtype = decodeType(state.range(0));
  const auto& inputs = stageInputs(dtype);
  double convSeconds = 0;
  for (int64_t i = 0; i < 6; ++i) {
    convSeconds += stageConvolutions(decoder(dtype), i, inputs[i]);
  }
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) {
    const double seconds = bench::bestSeconds([&] { core::eval(decoder(dtype).decode(inputs.front())); }, kRuns);
    reportDecode(state, seconds, convSeconds, resident, dtype == at::kFloat ? "f32" : "bf16");
  }
}

// The channel norm with SiLU over the last level's [1, 1024, 1024, 96]: 0 the fused kernel, 1 the
// ATen chain it replaces, 2 a plain add of two such arrays (the stream baseline: read two, write one).
void BM_DecodeNorm(benchmark::State& state) {
  const at::ScalarType dtype = decodeType(state.range(0));
  const Wan21VAEDecoder& v = decoder(dtype);
  const at::Tensor x = at::randn({1, 1024, 1024, 96}).to(dtype);
  const at::Tensor& gamma = v.levels.back().blocks.back().norm1;
  const int64_t kind = state.range(1);
  auto chain = [&] {
    const at::Tensor f = x.to(at::kFloat);
    const at::Tensor n = f.pow(2).sum(-1, true).sqrt().clamp_min(1e-12);
    return at::silu((f / n * static_cast<float>(std::sqrt(96.0))).to(dtype) * gamma);
  };
  auto run = [&] {
    if (kind == 0) core::eval(v.normSilu(x, gamma));
    if (kind == 1) core::eval(chain());
    if (kind == 2) core::eval(x + x);
  };
  run();  // off the clock: the first run takes fresh pages from the system
  for (auto _ : state) run();
  const double bytes = static_cast<double>(x.numel() * x.element_size()) * (kind == 2 ? 3 : 2);
  state.counters["GB/s"] = benchmark::Counter(bytes * static_cast<double>(state.iterations()) / 1e9,
                                              benchmark::Counter::kIsRate);
  const char* kinds[] = {"fused", "ATen chain", "add (stream)"};
  state.SetLabel(std::string(kinds[kind]) + (dtype == at::kFloat ? " f32" : " bf16"));
}

}  // namespace

// Wall-clock rates: the work runs on every core, not on the benchmark's thread alone.
const int kGemm = bench::registerGemm(kF);
BENCHMARK(BM_Block)->Apply(bench::everyWeightForm);
BENCHMARK(BM_BlockProfile)->Apply(bench::everyWeightFormOnce);
BENCHMARK(BM_TextFusion)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_DecodeStage)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_DecodeNorm)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->MinTime(0.5)->UseRealTime();
BENCHMARK(BM_WholeDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseManualTime();

VELMORA_BENCH_MAIN()
