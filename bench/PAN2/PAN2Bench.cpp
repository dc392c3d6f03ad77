// PAN 2 at the published widths on synthetic weights:
//  - PAN2Block: one dual-stream block (dim 4096, 32 heads of 128, FF 32768, bf16) over 8,190 video
//    tokens (832x480x81) or 52,338 (1248x704x241) plus 950 text tokens, in int8 storage or with
//    the same weights as dense bfloat16 layers: ms of each of the 11 bench pieces, block GFLOP/s
//    (linears 2 N weights, attention 4 N^2 dim), the share of the GEMM the linears multiply
//    through, measured in the same run, and peak memory. A sampling step is the block time x
//    blocks x 2 with guidance.
//  - PAN2Attention: the block's attention alone at a token count, the rate the large size's
//    attention is extrapolated from; Gemm4096: the float32 and bfloat16 GEMM peaks.
//  - PAN2Text: four Qwen3.5 int8 layers at the published widths (three delta nets, one
//    attention) over 200 and 1,536 tokens; the 30-layer pass is 7.5 times that.
//  - Wan22Decode: the causal decoder in bfloat16 at 1248x704 (latent 78x44), widths 128, 128,
//    64, 64, 32 (middle, then each up block): ms per latent frame, and peak memory at T = 2, 3
//    and 61 without the bench's own latents (flat when the cache holds only the last frames),
//    and the working memory above everything resident before the call.
#include "BenchSupport.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>

#include "Fixtures/Model/TinyPAN2.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"
#include "PAN2/PAN2Text.hpp"
#include "PAN2/PAN2Transformer.hpp"
#include "PAN2/Wan22VAEDecoder.hpp"
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Compute.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LinearLayer.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / ("velmora-pan2-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir / name;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(fs::temp_directory_path() / ("velmora-pan2-bench-" + std::to_string(::getpid())), ignored);
  }
} cleanup;

// One block at the published widths, in int8 storage or as dense bfloat16 layers of the same
// weights, so that the linears' own cost shows apart from the int8 layers'. One model at a time.
const pan2::PAN2Transformer& publishedBlock(bool dense) {
  static std::unique_ptr<pan2::PAN2Transformer> model;
  static std::optional<bool> held;
  if (held != dense) {
    model.reset();
    fixtures::TinyPAN2DiT shape;
    shape.dim = 4096;
    shape.textDim = 4096;
    shape.ffn = 32768;
    shape.refiners = 0;
    shape.blocks = 1;
    shape.convrotGroup = 256;
    const fs::path file = scratch("block.safetensors");
    shape.write(file);
    if (dense) {
      // Every int8 layer as the bfloat16 weight it dequantises to: products that run natively.
      fixtures::writeDenseTwin(core::Checkpoint(file.string()), scratch("dense.safetensors"), at::kBFloat16);
      fs::rename(scratch("dense.safetensors"), file);
    }
    model = std::make_unique<pan2::PAN2Transformer>(core::Checkpoint(file.string()), pan2::PAN2Transformer::Config{},
                                                    core::Int8Storage::int8);
    fs::remove(file);  // the layers hold their own copies
    held = dense;
  }
  return *model;
}

// The 4096-cube product in one dtype, FLOP/s, best of three.
double gemmRate(at::ScalarType dtype) {
  return bench::cachedRate(std::string("gemm ") + c10::toString(dtype), [dtype] {
    const at::Tensor a = at::randn({4096, 4096}).to(dtype), b = at::randn({4096, 4096}).to(dtype);
    const double seconds = bench::bestSeconds([&] { core::eval(at::matmul(a, b)); });
    return 2.0 * 4096.0 * 4096.0 * 4096.0 / seconds;
  });
}

// The peak the int8 layers can reach: they dequantise to bfloat16 and multiply natively where the
// CPU has AVX-512 BF16, else in float32.
at::ScalarType linearDtype() { return core::nativeBfloat16Products() ? at::kBFloat16 : at::kFloat; }

double blockFlops(int64_t video, int64_t text) {
  const double dim = 4096, ff = 32768;
  const double streamWeights = 4 * dim * dim + 2 * dim * ff;  // q, k, v, o, ff up, ff down
  const double n = static_cast<double>(video + text);
  return 2.0 * (static_cast<double>(video) + static_cast<double>(text)) * streamWeights + 4.0 * n * n * dim;
}

void BM_PAN2Block(benchmark::State& state) {
  const int64_t video = state.range(0), text = 950;
  const auto& model = publishedBlock(state.range(1) != 0);
  const double peak = gemmRate(linearDtype());
  std::vector<std::string> lines;
  core::memory::resetPeakMemory();
  for (auto _ : state) {
    lines.clear();
    pan2::PAN2Transformer::bench(model, video, text, [&](const std::string& l) { lines.push_back(l); });
  }
  const auto& labels = pan2::PAN2Transformer::benchLabels();
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream ms(lines[i].substr(lines[i].size() - 11, 8));
    double value = 0;
    ms >> value;
    state.counters[std::to_string(i) + " " + labels[i] + " ms"] = value;
  }
  const double blockMs = state.counters["10 whole block ms"];
  const double flops = blockFlops(video, text);
  state.counters["block_GFLOPs"] = flops / (blockMs / 1000.0) / 1e9;
  state.counters["gemm_peak_GFLOPs"] = peak / 1e9;
  state.counters["share_of_peak"] = flops / (blockMs / 1000.0) / peak;
  const double n = static_cast<double>(video + text);
  state.counters["attention_share_of_flops"] = 4.0 * n * n * 4096 / flops;
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory()) / 1e9;
  state.SetLabel(std::string(state.range(1) ? "dense bf16 layers" : "int8 storage") + ", peak: " +
                 c10::toString(linearDtype()) + " gemm");
}
BENCHMARK(BM_PAN2Block)
    ->Args({8190, 0})
    ->Args({8190, 1})
    ->Args({52338, 0})
    ->ArgNames({"video_tokens", "dense_bf16"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The block's attention alone ([1, 32, N, 128] bfloat16 query, key and value, no mask) over N
// tokens: its FLOP/s (4 N^2 dim) against the GEMM peak of the linears, and the call's peak memory
// above its inputs. A fast way to see the attention's rate at a size, and the rate the large block's
// attention time is extrapolated from.
void BM_PAN2Attention(benchmark::State& state) {
  const int64_t n = state.range(0), heads = 32, width = 128;
  const double peak = gemmRate(linearDtype());
  const auto draw = [&] { return at::randn({1, heads, n, width}).to(at::kBFloat16); };
  const at::Tensor q = draw(), k = draw(), v = draw();
  const float scale = 1.0f / std::sqrt(static_cast<float>(width));
  core::eval(core::scaledDotProductAttention(q, k, v, scale));  // warm-up
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    core::eval(core::scaledDotProductAttention(q, k, v, scale));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double flops = 4.0 * static_cast<double>(n) * static_cast<double>(n) * static_cast<double>(heads * width);
  const double rate = flops * static_cast<double>(state.iterations()) / seconds;
  state.counters["GFLOPs"] = rate / 1e9;
  state.counters["gemm_peak_GFLOPs"] = peak / 1e9;
  state.counters["share_of_peak"] = rate / peak;
  state.counters["call_peak_MB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e6;
}
BENCHMARK(BM_PAN2Attention)->Arg(2048)->Arg(9140)->ArgName("tokens")->Iterations(2)->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PAN2Attention)->Arg(53288)->ArgName("tokens")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The GEMM peaks themselves, so that a run of one benchmark can still show both.
void BM_Gemm4096(benchmark::State& state) {
  const auto dtype = state.range(0) ? at::kBFloat16 : at::kFloat;
  for (auto _ : state) state.counters["GFLOPs"] = gemmRate(dtype) / 1e9;
  state.SetLabel(c10::toString(dtype));
}
BENCHMARK(BM_Gemm4096)->Arg(0)->Arg(1)->ArgName("bf16")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

const pan2::PAN2Text& publishedText() {
  static std::unique_ptr<pan2::PAN2Text> text = [] {
    fixtures::TinyQwen35 shape;
    shape.layers = 4;
    shape.hidden = 4096;
    shape.mlp = 12288;
    shape.vocab = 260;
    shape.heads = 16;
    shape.kvHeads = 4;
    shape.keyHeads = 16;
    shape.valueHeads = 32;
    shape.int8 = true;
    shape.convrotGroup = 256;
    const fs::path file = scratch("text.safetensors");
    shape.write(file);
    fixtures::writeQwen35Tokenizer(scratch("tokenizer"));
    return std::make_unique<pan2::PAN2Text>(file.string(), scratch("tokenizer").string(), core::Int8Storage::int8);
  }();
  return *text;
}

void BM_PAN2Text(benchmark::State& state) {
  const auto& text = publishedText();
  std::vector<int64_t> ids(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int64_t>(i % 256);
  core::memory::resetPeakMemory();
  for (auto _ : state) core::eval(text.encode(ids, 0));
  state.counters["layers"] = static_cast<double>(text.model().layerCount());
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory()) / 1e9;
}
BENCHMARK(BM_PAN2Text)->Arg(200)->Arg(1536)->ArgName("tokens")->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

const pan2::Wan22VAEDecoder& benchDecoder() {
  static std::unique_ptr<pan2::Wan22VAEDecoder> decoder = [] {
    fixtures::TinyWan22VAE shape;
    shape.decoder = {128, 128, 64, 64, 32};
    const fs::path file = scratch("vae.safetensors");
    shape.write(file);
    return std::make_unique<pan2::Wan22VAEDecoder>(core::Checkpoint(file.string()), at::kBFloat16);
  }();
  return *decoder;
}

void BM_Wan22Decode(benchmark::State& state) {
  const int64_t t = state.range(0);
  const auto& decoder = benchDecoder();
  const at::Tensor latents = at::randn({48, t, 44, 78});
  static const bool warm = [&] {  // the first decode of a process also creates its convolution kernels
    decoder.decode(at::randn({48, 2, 44, 78}), [](const at::Tensor&) {});
    return true;
  }();
  (void)warm;
  int64_t frames = 0;
  core::eval(latents);
  const int64_t resident = core::memory::activeMemory();
  core::memory::resetPeakMemory();
  for (auto _ : state) {
    frames = 0;
    decoder.decode(latents, [&](const at::Tensor& f) { frames += f.size(0); });
  }
  state.counters["frames"] = static_cast<double>(frames);
  state.counters["ms_per_latent_frame"] =
      benchmark::Counter(static_cast<double>(t) * state.iterations() / 1000.0, benchmark::Counter::kIsRate |
                                                                                  benchmark::Counter::kInvert);
  // The decoder's peak: its weights and working memory, not the bench's input latents; and the
  // working memory alone, above everything resident before the call.
  const int64_t peak = core::memory::peakMemory();
  state.counters["peak_GB"] = static_cast<double>(peak - static_cast<int64_t>(latents.nbytes())) / 1e9;
  state.counters["working_GB"] = static_cast<double>(peak - resident) / 1e9;
}
BENCHMARK(BM_Wan22Decode)->Arg(2)->Arg(3)->Arg(61)->ArgName("T")->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()
