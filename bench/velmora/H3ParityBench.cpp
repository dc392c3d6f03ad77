// The H3 developer commands' own costs at render sizes: h3-decode --repeat 3 against the video
// decoder alone on the same latent, the warm h3-preview pass against the preview decoder alone,
// and the six forwards of h3-metal-check's eligible layer against ATen's bf16 product and the raw
// int8 GEMM of the same shape, all measured in the same run. The decoder has the published width
// (D 2048, heads of 64) with the block count, feed-forward width and registers of H3CodecsBench.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/TinyH3Preview.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3PreviewDecoder.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/BenchSupport.hpp"  // bench/VelmoraCore
#include "VelmoraCore/Checkpoint.hpp"
#include "VelmoraCore/Compute/Int8Kernels.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Int8Linear.hpp"
#include "VelmoraCore/Int8MetalH3.hpp"
#include "velmora/Checks/H3MetalCheck.hpp"
#include "velmora/H3/H3Preview.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/Program/CommandEntries.hpp"

namespace {

namespace fs = std::filesystem;

fs::path scratch() {
  static const fs::path dir = bench::scratchFolder("h3parity-bench");
  return dir;
}

double gb(int64_t bytes) { return static_cast<double>(bytes) * 1e-9; }

// The 704p latent with `frames` latent frames (37 for the clip).
at::Tensor latent(int64_t frames) {
  at::manual_seed(7);
  return at::randn({1, 24, frames, 44, 80});
}

std::string videoDecoderFile() {
  static const std::string path = [] {
    fixtures::TinyH3VideoVAE vae;
    vae.hidden = 2048;
    vae.blocks = 2;
    vae.ff = 8192;
    vae.registers = 8;
    vae.dtype = at::kHalf;
    const std::string file = (scratch() / "vae.safetensors").string();
    vae.write(file);
    return file;
  }();
  return path;
}

// h3-decode --repeat 3 through the command (its timing record gives each pass's seconds and
// peak), then the decoder alone on the same latent, as H3CodecsBench times it. With a reference
// (second argument 1) the command keeps the last pass's frames in float32 to compare them.
void BM_DecodeCommand(benchmark::State& state) {
  const int64_t latentFrames = state.range(0);
  const bool withReference = state.range(1) != 0;
  const std::string file = (scratch() / "latents.safetensors").string(), timing = (scratch() / "t.json").string();
  velmora::Ideogram4Parity::saveArrays(file, {{"video", latent(latentFrames)}});
  std::vector<std::string> args{"--latents", file, "--out", (scratch() / "decoded").string(), "--vae",
                                videoDecoderFile(), "--repeat", "3", "--timing-json", timing};
  if (withReference) {
    const std::string ref = (scratch() / "ref.safetensors").string();
    const int64_t frames = (latentFrames - 2) / 5 * 17 + 5;
    velmora::Ideogram4Parity::saveArrays(ref, {{"frames", at::rand({frames, 704, 1280, 3})}});
    args.insert(args.end(), {"--ref", ref});
  }
  for (auto _ : state) velmora::runH3Decode(args);
  const auto record = nlohmann::json::parse(support::readFile(timing));
  for (int j = 0; j < 3; ++j) {
    state.counters["pass" + std::to_string(j + 1) + "_s"] = record["pass_seconds"][j].get<double>();
    state.counters["pass" + std::to_string(j + 1) + "_peak_GB"] = record["pass_peak_gb"][j].get<double>();
  }
  state.counters["frames"] = record["frames"].get<double>();
  fs::remove_all(scratch() / "decoded");
  fs::remove(scratch() / "ref.safetensors");
  if (withReference) return;

  const h3::H3VideoDecoder decoder(videoDecoderFile(), at::kHalf);
  const at::Tensor z = latent(latentFrames).to(at::kHalf);
  core::memory::clearCache();
  core::memory::resetPeakMemory();
  const double direct = bench::timed([&] { decoder.decode(z, {}, [](const at::Tensor&) {}); });
  state.counters["decoder_alone_s"] = direct;
  state.counters["decoder_alone_peak_GB"] = gb(core::memory::peakMemory());
  state.counters["warm_pass_over_decoder"] = record["pass_seconds"][2].get<double>() / direct;
}
BENCHMARK(BM_DecodeCommand)->Args({37, 0})->Args({9, 0})->Args({9, 1})->Iterations(1)->Unit(benchmark::kSecond)
    ->UseRealTime()->Name("H3DecodeRepeat3/D2048_blocks2_ff8192_reg8/1280x704_latentFrames_ref");

// Two passes of the preview writer as h3-preview runs them (cold, then warm), then the preview
// decoder alone on the same latent.
void BM_PreviewPasses(benchmark::State& state) {
  fixtures::TinyH3Preview tiny;
  tiny.channels = 64;
  const std::string weights = (scratch() / "taeh3.safetensors").string();
  tiny.write(weights);
  const core::Checkpoint checkpoint(weights);
  const h3::H3PreviewDecoder decoder(checkpoint, true, at::kHalf);
  const at::Tensor z = latent(state.range(0));
  const std::string out = (scratch() / "preview.mp4").string();
  double cold = 0, warm = 0;
  for (auto _ : state) {
    cold = bench::timed([&] { velmora::H3Preview::write(z, decoder, out, [](const at::Tensor&) {}); });
    core::memory::resetPeakMemory();
    warm = bench::timed([&] { velmora::H3Preview::write(z, decoder, out, [](const at::Tensor&) {}); });
  }
  state.counters["cold_pass_s"] = cold;
  state.counters["warm_pass_s"] = warm;
  state.counters["warm_pass_peak_GB"] = gb(core::memory::peakMemory());
  const double alone = bench::timed([&] { decoder.decode(z, 192, [](const at::Tensor&) {}); });
  state.counters["decoder_alone_s"] = alone;
  state.counters["warm_pass_over_decoder"] = warm / alone;
}
BENCHMARK(BM_PreviewPasses)->Arg(37)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("H3PreviewPasses/channels64_half/1280x704_latentFrames");

// h3-metal-check's eligible layer: its inputs built from their formulas, then the six forwards
// (three dispatched to the fast GEMM, two left out by their scope, one of the plain layer).
void BM_MetalCheckForwards(benchmark::State& state) {
  using core::Int8GEMM;
  using core::MetalH3Selection;
  if (!Int8GEMM::metalH3Enabled()) {
    state.SkipWithError("the fast int8 kernels are off (AVX-512 VNNI and VELMORA_METAL_H3_INT8=1)");
    return;
  }
  constexpr double kOps = 2.0 * 512 * 5376 * 21504;
  core::memory::resetPeakMemory();
  velmora::H3MetalCheck::EligibleInputs in;
  const double build = bench::timed([&] { in = velmora::H3MetalCheck::eligibleInputs(); });
  std::optional<core::Int8Linear> l1, l0;
  const double layers = bench::timed([&] {
    l1.emplace("qkv", in.weight, in.scale, in.bias, 256, core::Int8Storage::int8, at::kBFloat16, true);
    l0.emplace("qkv", in.weight, in.scale, in.bias, 256, core::Int8Storage::int8, at::kBFloat16, false);
  });
  double fast = 1e30, scoped = 1e30, plain = 0, all = 0;
  for (auto _ : state) {
    all = 0;
    for (int i = 0; i < 3; ++i) {
      const double s = bench::timed([&] { (*l1)(in.x); });
      fast = std::min(fast, s);
      all += s;
    }
    for (auto selection : {std::optional<MetalH3Selection>(MetalH3Selection::fc1), std::optional<MetalH3Selection>()}) {
      const double s = bench::timed([&] { Int8GEMM::withMetalH3(selection, selection.has_value(), [&] { return (*l1)(in.x); }); });
      scoped = std::min(scoped, s);
      all += s;
    }
    plain = bench::timed([&] { (*l0)(in.x); });
    all += plain;
  }
  const auto [codes, xs] = core::int8::quantizeRows(in.x, 256);
  const double gemm = bench::bestSeconds([&] {
    core::int8::scaledGemm(codes, in.weight, xs, in.scale, std::nullopt, at::kBFloat16, core::int8::fastestPath());
  }, 2);
  const double bf16 = bench::cachedRate("bf16", [] {
    const at::Tensor x = at::randn({512, 5376}).to(at::kBFloat16), w = at::randn({21504, 5376}).to(at::kBFloat16);
    at::Tensor y = at::empty({512, 21504}, x.options());
    return kOps / bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 2) * 1e-9;
  });
  state.counters["inputs_built_s"] = build;
  state.counters["layers_built_s"] = layers;
  state.counters["six_forwards_s"] = all;
  state.counters["fast_forward_s"] = fast;
  state.counters["fast_GOP_per_s"] = kOps / fast * 1e-9;
  state.counters["fast_share_of_bf16"] = kOps / fast * 1e-9 / bf16;
  state.counters["left_out_forward_GOP_per_s"] = kOps / scoped * 1e-9;
  state.counters["plain_forward_GOP_per_s"] = kOps / plain * 1e-9;
  state.counters["raw_int8_gemm_GOP_per_s"] = kOps / gemm * 1e-9;
  state.counters["aten_bf16_GEMM_GFLOP_per_s"] = bf16;
  state.counters["peak_GB"] = gb(core::memory::peakMemory());
}
BENCHMARK(BM_MetalCheckForwards)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("MetalCheckForwards/512x5376to21504");

}  // namespace

int main(int argc, char** argv) {
  setenv("VELMORA_METAL_H3_INT8", "1", 0);  // before the gate is first read
  bench::setUp();
  at::AutoDispatchBelowADInplaceOrView noAutograd;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(scratch(), ec);
  return 0;
}
