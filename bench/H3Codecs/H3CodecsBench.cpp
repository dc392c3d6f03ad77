// The H3 codecs at render sizes on synthetic full-width weights, with ATen's bf16 and float32
// GEMM rates measured in the same run as baselines, each on every CPU class here (the class ends
// the label). Sizes no part of the design fixes (block counts, feed-forward and channel widths)
// are stated in each benchmark's name. The video encoder's rows time its convolutions' shapes in
// ATen's float32 convolution beside it.
#include <chrono>
#include <filesystem>

#include "Fixtures/Model/TinyH3AudioVAE.hpp"
#include "Fixtures/Model/TinyH3Preview.hpp"
#include "Fixtures/Model/TinyH3Upscaler.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "H3/H3AudioDecoder.hpp"
#include "H3/H3LatentUpscaler.hpp"
#include "H3/H3PreviewDecoder.hpp"
#include "H3/H3VideoDecoder.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "VelmoraCore/BenchCpuClass.hpp"  // bench/VelmoraCore
#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Eval.hpp"

namespace {

namespace fs = std::filesystem;

// The folder is made on the first call and shared by the fixtures, so each needs its own file
// name. main deletes it after the last benchmark.
fs::path scratch() {
  static const fs::path dir = bench::scratchFolder("h3codecs-bench");
  return dir;
}

// The cache key holds only the type and m, so calls that share both must also share n and k, as
// the two in baselines do. A product counts as 2 * m * n * k operations, one multiply and one add
// per term, and y is allocated before the clock starts.
double gemmRate(at::ScalarType dtype, int64_t m, int64_t n, int64_t k) {
  return bench::cachedRate(std::string(c10::toString(dtype)) + std::to_string(m), [&] {
    auto x = at::randn({m, k}).to(dtype), w = at::randn({n, k}).to(dtype);
    auto y = at::empty({m, n}, x.options());
    const double s = bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 1);
    return 2.0 * m * n * k / s * 1e-9;
  });
}

// Turns operations and seconds into GFLOP/s and divides by each ATen rate, so a share of 0.5 means
// half the speed of that GEMM. The flops must cover exactly the work that was timed.
void baselines(benchmark::State& state, double flops, double seconds) {
  const double rate = flops / seconds * 1e-9;
  const double bf16 = gemmRate(at::kBFloat16, 256, 2048, 2048), f32 = gemmRate(at::kFloat, 4096, 2048, 2048);
  state.counters["GFLOP_per_s"] = rate;
  state.counters["aten_bf16_GEMM_GFLOP_per_s"] = bf16;
  state.counters["share_of_bf16_peak"] = rate / bf16;
  state.counters["aten_f32_GEMM_GFLOP_per_s"] = f32;
  state.counters["share_of_f32_GEMM"] = rate / f32;
}

// Reports the highest use since the last resetPeakMemory, so a benchmark resets just before its
// timed loop.
void peak(benchmark::State& state) { state.counters["peak_GB"] = core::memory::peakMemory() * 1e-9; }

// Decoder at D 2048 (32 heads of 64): 2 blocks, feed-forward 8192, 8 registers, float16.
constexpr int64_t kBlocks = 2, kFF = 8192, kRegisters = 8;

// The first caller writes the fixture and then loads it; later benchmarks and arguments reuse the
// same decoder. The widths set here must stay in step with the constants passFlops counts with.
const h3::H3VideoDecoder& videoDecoder() {
  static const auto decoder = [] {
    fixtures::TinyH3VideoVAE vae;
    vae.hidden = 2048;
    vae.blocks = kBlocks;
    vae.ff = kFF;
    vae.registers = kRegisters;
    vae.dtype = at::kHalf;
    vae.write(scratch() / "vae.safetensors");
    return std::make_unique<h3::H3VideoDecoder>((scratch() / "vae.safetensors").string(), at::kHalf);
  }();
  return *decoder;
}

double passFlops(int64_t tiles) {
  // 1,792 latent positions, 8 registers and one more token give l = 1,801.
  const double l = 7 * 16 * 16 + kRegisters + 1, d = 2048;
  // Per block: projections of 3d and d, two of width kFF going in and one coming back to d, about
  // 242 GFLOP in all.
  const double linear = 2 * l * d * (3 * d + d + 2 * kFF) + 2 * l * kFF * d;
  // Scores and the weighted sum each cost 2 * l * l * d, together about 27 GFLOP per block.
  const double attention = 4 * l * l * d;
  // The last term is the projection of each token to 3,072 values, done once per tile and not per
  // block. One tile comes to about 559 GFLOP.
  return tiles * (kBlocks * (linear + attention) + 2 * l * d * 3072);
}

// One transformer pass over `tileBatch` tiles of one 7-latent window (1,801 tokens each).
void BM_VideoDecodePass(benchmark::State& state) {
  // The 1 is the position of the CPU class among the benchmark's arguments, after the tile count.
  // The object lives to the end of the function, so the baselines are taken within its lifetime
  // too.
  const bench::BenchCpuClass cpuClass(state, 1);
  const auto& decoder = videoDecoder();
  const int64_t tiles = state.range(0);
  auto z = at::randn({tiles, 24, 7, 16, 16}).to(at::kHalf);
  // Reset only after the decoder is loaded and the input drawn, so the spike of building the
  // fixture stays out of the peak.
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) seconds = bench::timed([&] { core::eval(decoder.decodePixels(z)); });
  state.counters["s_per_pass"] = seconds;
  state.counters["s_per_block_per_pass"] = seconds / kBlocks;
  // Scales by tiles, not whole passes: at 16 tiles the window counts as 28 / 16 = 1.75 passes.
  state.counters["s_per_window_est"] = seconds * (28.0 / tiles);
  state.counters["s_whole_121_est"] = seconds * (28.0 / tiles) * 7;
  baselines(state, passFlops(tiles), seconds);
  peak(state);
}
BENCHMARK(BM_VideoDecodePass)->ArgsProduct({{1, 4, 16}, bench::cpuClassArgs()})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("VideoDecodePass/D2048_blocks2_ff8192_reg8/tileBatch");

// One whole window of a 1280 x 704 clip: 28 tiles in passes of 16 and 12.
void BM_VideoDecodeWindow(benchmark::State& state) {
  // The CPU class is the only argument here, hence position 0.
  const bench::BenchCpuClass cpuClass(state, 0);
  const auto& decoder = videoDecoder();
  auto z = at::randn({1, 24, 2, 44, 80});
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) seconds = bench::timed([&] { core::eval(decoder.decodeWindow(z, true)); });
  state.counters["s_per_window"] = seconds;
  // Evaluated from the left in double, so 7 / 2 is never cut to 3. The factor is 24.5: 3.5 for
  // going from 2 to 7 latent frames, times 7 windows.
  state.counters["s_whole_121_est"] = seconds * 7 * 7 / 2;  // 7 windows of 7 latent frames
  peak(state);
}
BENCHMARK(BM_VideoDecodeWindow)->Apply(bench::onEveryCpuClass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("VideoDecodeWindow/D2048_blocks2_ff8192_reg8/1280x704_2latent");

// Eight widths bound seven upsampling stages, stage s going from entry s to entry s + 1. The
// fixture and audioFlopsPerFrame both read this list, so its length must fit the seven strides and
// kernels there.
const std::vector<int64_t> kAudioChannels{512, 256, 128, 64, 32, 16, 8, 4};

const h3::H3AudioDecoder& audioDecoder() {
  static const auto decoder = [] {
    fixtures::TinyH3AudioVAE vae;
    vae.encoder = false;
    vae.decoderChannels = kAudioChannels;
    vae.write(scratch() / "audio.safetensors");
    return std::make_unique<h3::H3AudioDecoder>((scratch() / "audio.safetensors").string());
  }();
  return *decoder;
}

// Multiply-adds x 2 of the convolutions for one latent frame of one audio channel: the input
// projections, seven transposed upsamplings with their three blocks of six convolutions each
// (kernels 3, 7 and 11), the output convolution.
double audioFlopsPerFrame() {
  const auto& c = kAudioChannels;
  const int64_t strides[7] = {5, 5, 2, 2, 2, 2, 2}, kernels[7] = {9, 9, 4, 4, 4, 4, 4};
  // Starts at one latent frame; length then counts the samples per frame at the current stage and
  // ends at 5 * 5 * 2^5 = 800.
  double macs = 32.0 * c[0] + 7.0 * c[0] * c[0], length = 1;
  for (int s = 0; s < 7; ++s) {
    // A transposed convolution spreads each input sample over its kernel, so it is counted at the
    // length before the stride is applied. Stage 0 costs 1 * 512 * 256 * 9 multiply-adds.
    macs += length * c[s] * c[s + 1] * kernels[s];
    length *= strides[s];
    // These convolutions run on the upsampled signal, so length must already be multiplied. Their
    // kernels sum to 6 * 21 = 126 taps, which at stage 0 gives 5 * 256 * 256 * 126.
    macs += length * c[s + 1] * c[s + 1] * 6 * (3 + 7 + 11);
  }
  return 2 * (macs + length * c[7] * 7);
}

void BM_AudioDecode(benchmark::State& state) {
  const bench::BenchCpuClass cpuClass(state, 1);
  const auto& decoder = audioDecoder();
  const int64_t frames = state.range(0), channels = 2;
  auto z = at::randn({1, 32, channels, frames});
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) seconds = bench::timed([&] { core::eval(decoder.decode(z)); });
  // Latents put through the network, not latents of output: a chunk spanning the whole clip counts
  // as frames, another as a full chunk plus its context. Using frames alone would understate the
  // work of a chunked decode.
  int64_t decoded = 0;
  for (const auto& c : h3::H3AudioDecoder::chunks(frames, h3::H3AudioDecoder::chunkLatents()))
    decoded += c.end - c.begin == frames ? frames : h3::H3AudioDecoder::chunkLatents() + h3::H3AudioDecoder::context;
  state.counters["s"] = seconds;
  // At 40 latents per second, 207 latents are 5.175 s of sound and 2,400 are one minute.
  state.counters["x_real_time"] = frames / 40.0 / seconds;
  state.counters["latents_decoded"] = static_cast<double>(decoded);
  baselines(state, audioFlopsPerFrame() * channels * decoded, seconds);
  peak(state);
}
BENCHMARK(BM_AudioDecode)->ArgsProduct({{207, 2400}, bench::cpuClassArgs()})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("AudioDecode/channels512to4_stereo/latents");

// Writes only the encoder half, under its own file name, so the decoder's fixture in the same
// folder is not overwritten.
const h3::H3VideoEncoder& videoEncoder() {
  static const auto encoder = [] {
    fixtures::TinyH3VideoVAE vae;
    vae.decoder = false;
    vae.encoder = true;
    vae.encoderChannels = {64, 128, 256, 256, 256, 256};
    vae.dtype = at::kHalf;
    vae.write(scratch() / "encoder.safetensors");
    return std::make_unique<h3::H3VideoEncoder>((scratch() / "encoder.safetensors").string(), at::kHalf);
  }();
  return *encoder;
}

// Seconds of ATen's float32 convolutions of the encoder levels' shapes (the input, output and
// moments convolutions aside) over one tile of `frames`
// frames at `side` pixels (conv3d for a clip, conv2d on the last tap for one frame, as the
// network sees them), inputs drawn off the clock.
double atenFloat32EncoderConvs(const h3::H3VideoEncoder& e, int64_t frames, int64_t side) {
  // The running size of the signal, which run reads and updates, so the convolutions must be
  // visited in network order.
  int64_t t = frames, h = side, w = side;
  double seconds = 0;
  auto run = [&](const h3::H3VideoEncoder::Conv& c) {
    const at::Tensor weight = c.weight.to(at::kFloat);
    const int64_t kT = weight.size(2), pad = c.downsample ? 0 : c.padS;
    // A downsampling convolution gets one extra row and column in total, others padS on both
    // sides. With a kernel of 3 and stride 2, 256 becomes 257 and then (257 - 3) / 2 + 1 = 128.
    // The input is drawn at the padded size, so padding is not timed.
    const int64_t inH = h + (c.downsample ? 1 : 2 * pad), inW = w + (c.downsample ? 1 : 2 * pad);
    const int64_t inT = t == 1 ? 1 : t + 2 * c.padT;
    at::Tensor x = at::randn({1, weight.size(1), inT, inH, inW});
    if (t == 1) {
      // select returns a strided view; contiguous copies it here, before the clock starts.
      const at::Tensor w2 = weight.select(2, kT - 1).contiguous();
      const at::Tensor x2 = x.squeeze(2);
      seconds += bench::bestSeconds([&] { core::eval(at::conv2d(x2, w2, {}, c.strideS)); }, 1);
    } else {
      seconds += bench::bestSeconds([&] { core::eval(at::conv3d(x, weight, {}, {c.strideT, c.strideS, c.strideS})); }, 1);
    }
    // Output size of an unpadded convolution over the padded input. Time follows the same rule
    // below, except that a single frame stays at 1.
    h = (inH - weight.size(3)) / c.strideS + 1;
    w = (inW - weight.size(4)) / c.strideS + 1;
    if (t > 1) t = (inT - kT) / c.strideT + 1;
  };
  for (const auto& level : e.levels()) {
    for (const auto& b : level.blocks) {
      // The shortcut reads the block's input, not conv2's output, so the size is put back before
      // it runs. Its output size then carries on and must equal that of the main path.
      const int64_t t0 = t, h0 = h, w0 = w;
      run(b.conv1);
      run(b.conv2);
      if (b.shortcut) {
        t = t0, h = h0, w = w0;
        run(*b.shortcut);
      }
    }
    if (level.downsample) run(*level.downsample);
  }
  return seconds;
}

// The ratio is ATen's time over the encoder's: above 1, the whole encode took less time than those
// convolutions alone.
void encoderCounters(benchmark::State& state, double seconds, double atenSeconds) {
  state.counters["aten_f32_convs_s"] = atenSeconds;
  state.counters["aten_f32_convs_over_encode"] = atenSeconds / seconds;
}

// One 17-frame clip of one 256-pixel tile; the 121-frame 1280 x 704 clip is 8 clips of 28 tiles.
void BM_VideoEncodeTile(benchmark::State& state) {
  const bench::BenchCpuClass cpuClass(state, 0);
  const auto& encoder = videoEncoder();
  // Prepared off the clock, so only the moments network is timed.
  auto x = encoder.prepare(at::rand({17, 256, 256, 3}));
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) seconds = bench::timed([&] { core::eval(encoder.moments(x)); });
  state.counters["s_per_tile_clip"] = seconds;
  state.counters["s_clip_121_est"] = seconds * 28 * 8;
  // Read before the ATen convolutions run, whose float32 weights and inputs would otherwise count.
  peak(state);
  encoderCounters(state, seconds, atenFloat32EncoderConvs(encoder, 17, 256));
}
BENCHMARK(BM_VideoEncodeTile)->Apply(bench::onEveryCpuClass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("VideoEncode/channels64-256/tile256_17frames");

void BM_VideoEncodeFrame(benchmark::State& state) {
  const bench::BenchCpuClass cpuClass(state, 0);
  const auto& encoder = videoEncoder();
  auto x = at::rand({1, 704, 1280, 3});
  core::memory::resetPeakMemory();
  double seconds = 0;
  // encode takes the raw frame, so its preparation is on the clock here, unlike in the tile
  // benchmark.
  for (auto _ : state) seconds = bench::timed([&] { core::eval(encoder.encode(x)); });
  state.counters["s"] = seconds;
  peak(state);
  // 704 x 1280 in 256-pixel tiles: 4 x 7.
  encoderCounters(state, seconds, 28 * atenFloat32EncoderConvs(encoder, 1, 256));
}
BENCHMARK(BM_VideoEncodeFrame)->Apply(bench::onEveryCpuClass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("VideoEncode/channels64-256/frame1280x704");

void BM_Upscale(benchmark::State& state) {
  const bench::BenchCpuClass cpuClass(state, 0);
  fixtures::TinyH3Upscaler tiny;
  tiny.channels = 128;
  tiny.embed = 128;
  tiny.inBlocks = "rtr";
  tiny.outBlocks = "rr";
  tiny.write(scratch() / "upscaler.safetensors");
  // Written and loaded again for each CPU class, outside the timed part, and freed on return.
  h3::H3LatentUpscaler up((scratch() / "upscaler.safetensors").string());
  auto z = at::randn({1, 24, 37, 34, 60});
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) seconds = bench::timed([&] { core::eval(up.upscale(z, 1920, 1088, true)); });
  state.counters["s"] = seconds;
  peak(state);
}
BENCHMARK(BM_Upscale)->Apply(bench::onEveryCpuClass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("Upscale/channels128_in_rtr_out_rr/544x960to1088x1920_37frames");

void BM_Preview(benchmark::State& state) {
  const bench::BenchCpuClass cpuClass(state, 0);
  fixtures::TinyH3Preview tiny;
  tiny.channels = 64;
  tiny.write(scratch() / "taeh3.safetensors");
  core::Checkpoint ck((scratch() / "taeh3.safetensors").string());
  h3::H3PreviewDecoder preview(ck, true, at::kHalf);
  auto z = at::randn({1, 24, 31, 44, 80});
  core::memory::resetPeakMemory();
  double seconds = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    // Cleared per iteration so that the counter reports the frames of one decode.
    frames = 0;
    seconds = bench::timed([&] { preview.decode(z, 192, [&](const at::Tensor& f) { frames += f.size(0); }); });
  }
  state.counters["s"] = seconds;
  state.counters["frames"] = static_cast<double>(frames);
  peak(state);
}
BENCHMARK(BM_Preview)->Apply(bench::onEveryCpuClass)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()
    ->Name("Preview/channels64_half/1280x704_31latent");

}  // namespace

// A main of its own, so that the scratch folder can be removed once the benchmarks are done.
// Unknown arguments end the run before a fixture is written.
int main(int argc, char** argv) {
  bench::setUp();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  // With the error code a failed delete does not throw, and the run still returns 0.
  fs::remove_all(scratch(), ec);
  return 0;
}
