// The H3 video render from options to render.mp4, with ATen's bf16 GEMM rate measured in the
// same run as the baseline. Every figure comes from the render's own stage and step lines.
//  - TinyRender: the tests' 64x64, 5-frame, 3-step clip on the tiny fixtures: each stage's
//    seconds (the goal is under 5 s in all, beside process start), and the microseconds of the
//    checks the render makes before any model.
//  - PublishedRender: 1280x704, --length 121 (124 frames, 32,560 video tokens), 2 steps,
//    --memory-gb 20, on synthetic files at the published widths with one block each: the tower
//    5376 wide with 56 heads of 128 (one main and one refiner block, int8 ConvRot, MLP 14336),
//    one layer of the text encoder (5120 wide, 64 heads, 8 KV heads, MLP 25600, int8 ConvRot),
//    the video VAE decoder at D 2048 (2 blocks, feed-forward 8192). Each stage line's seconds
//    and peak, the step's GFLOP/s (linears 2 N W, attention 4 N^2 D at the keep share of the
//    video blocks) and its share of the bf16 GEMM rate, and the block-bound stages scaled to 50
//    main and 2 refiner blocks.
//  - PublishedRefine: --refine --steps 2 from 960x544 to 1920x1088 at --length 121 (18,870 ->
//    75,480 video tokens) on the same files and a latent upscaler of 512 channels (three
//    residual and one temporal block at the input size, two residual blocks at the target size;
//    the published file's widths are not known here): the upscale, each refine step and the
//    refined decode with their seconds and peaks, the upscale's share of one refine step scaled
//    to 50 main blocks, and each peak against the refine room of 160,000 bytes a token + 4 GB.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "VelmoraCore/BenchSupport.hpp"  // bench/VelmoraCore
#include "velmora/H3PublishedEncoder.hpp"
#include "velmora/PrintedBy.hpp"
#include "velmora/H3/H3MemoryCap.hpp"
#include "velmora/H3/H3Render.hpp"
#include "velmora/H3/H3RenderState.hpp"
#include "velmora/H3RenderFixture.hpp"  // Tests/

namespace {

namespace fs = std::filesystem;
namespace H3Render = velmora::H3Render;

fs::path scratchPath() { return fs::temp_directory_path() / ("h3render-bench-" + std::to_string(::getpid())); }

fs::path scratch() {
  const fs::path dir = scratchPath();
  fs::create_directories(dir);
  return dir;
}

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(scratchPath(), ignored);
  }
} cleanup;

double gemmRate() {
  return bench::cachedRate("bf16 gemm", [] {
    const int64_t m = 4096, n = 5376, k = 5376;
    auto x = at::randn({m, k}).to(at::kBFloat16), w = at::randn({n, k}).to(at::kBFloat16);
    auto y = at::empty({m, n}, x.options());
    return 2.0 * m * n * k / bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 2);
  });
}

struct Stage {
  std::string name;
  double seconds = 0, peakGB = 0;
};

// "<name> in <s>s (peak <x> GB)" lines, and "  step i/n <s>s" lines.
std::vector<Stage> stages(const std::string& text) {
  std::vector<Stage> out;
  static const std::regex line(R"(^(\S[^\n]*) in ([0-9.]+)s \(peak ([0-9.]+) GB\)$)");
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back({m[1], std::stod(m[2]), std::stod(m[3])});
  }
  return out;
}

std::vector<double> steps(const std::string& text, const std::string& kind = "step") {
  std::vector<double> out;
  const std::regex line("^  " + kind + " [0-9]+/[0-9]+ ([0-9.]+)s$");
  std::istringstream lines(text);
  for (std::string l; std::getline(lines, l);) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(std::stod(m[1]));
  }
  return out;
}

// A counter name of a stage line: letters and digits, the rest as "_".
std::string key(const std::string& name) {
  std::string out;
  for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

void report(benchmark::State& state, const std::string& printed) {
  for (const auto& s : stages(printed)) {
    state.counters[key(s.name) + "_s"] = s.seconds;
    state.counters[key(s.name) + "_peak_GB"] = s.peakGB;
  }
  static const std::regex done(R"(\ndone in ([0-9.]+)s)");
  std::smatch m;
  if (std::regex_search(printed, m, done)) state.counters["done_s"] = std::stod(m[1]);
}

struct Files {
  std::string unet, clip, vae, audioVAE, preview, upscaler;
  std::vector<std::string> args() const {
    std::vector<std::string> out{"--unet", unet,           "--clip", clip, "--vae", vae, "--audio-vae", audioVAE,
                                 "--preview-weights", preview};
    if (!upscaler.empty()) out.insert(out.end(), {"--upscaler", upscaler});
    return out;
  }
};

void installTokenizer() { fixtures::installResourceBesideProgram("qwen25_tokenizer", fixtures::writeH3Tokenizer); }

// The tests' tiny models at the render's default paths.
const Files& tinyFiles() {
  static const Files files = [] {
    installTokenizer();
    const std::string root = (scratch() / "tiny").string();
    velmora::test::writeH3RenderModels(root, scratch() / "tiny-resources");
    return Files{root + H3Render::kUnetFile, root + velmora::test::kH3TextEncoderFile, root + H3Render::kVAEFile,
                 root + H3Render::kAudioVAEFile, root + H3Render::kPreviewWeightsFile, root + H3Render::kUpscalerFile};
  }();
  return files;
}

// The published widths with one block each.
constexpr int64_t kTextWidth = 5120, kMainBlocks = 50, kRefinerBlocks = 2;
constexpr int64_t kHidden = 5376, kHeads = 56, kHeadDim = 128, kMLP = 14336;

const Files& publishedFiles() {
  static const Files files = [] {
    // Gigabyte tables come from mmap; the heap alone cannot always grow that far.
    mallopt(M_MMAP_MAX, 65536);
    installTokenizer();
    const fs::path d = scratch() / "published";
    fs::create_directories(d);
    Files f{(d / "dit.safetensors").string(), (d / "te.safetensors").string(), (d / "vae.safetensors").string(),
            (d / "audio.safetensors").string(), (d / "taeh3.safetensors").string(), (d / "upscaler.safetensors").string()};
    {
      fixtures::TinyH3Transformer tower;
      tower.hidden = kHidden;
      tower.heads = kHeads;
      tower.latents = 24;
      tower.audioLatents = 32;
      tower.textWidth = kTextWidth;
      tower.mlp = kMLP;
      tower.mainBlocks = 1;
      tower.refinerBlocks = 1;
      tower.int8 = true;
      tower.convrotGroup = 256;
      tower.write(f.unet);
    }
    bench::publishedH3TextEncoder(kTextWidth).write(f.clip);
    fixtures::TinyH3VideoVAE vae;
    vae.hidden = 2048;
    vae.blocks = 2;
    vae.ff = 8192;
    vae.write(f.vae);
    fixtures::TinyH3AudioVAE{}.write(f.audioVAE);
    fixtures::TinyH3Preview{}.write(f.preview);
    fixtures::TinyH3Upscaler upscaler;
    upscaler.channels = 512;
    upscaler.embed = 256;
    upscaler.inBlocks = "rrtr";
    upscaler.outBlocks = "rr";
    upscaler.write(f.upscaler);
    return f;
  }();
  return files;
}

std::vector<std::string> clip(const fs::path& out, std::vector<std::string> options, const Files& files) {
  std::vector<std::string> all{"--prompt", "a red fox runs through the snow", "--seed", "1", "--out", out.string()};
  all.insert(all.end(), options.begin(), options.end());
  const auto paths = files.args();
  all.insert(all.end(), paths.begin(), paths.end());
  return all;
}

void BM_TinyRender(benchmark::State& state) {
  const Files& files = tinyFiles();
  const auto tiny = [&](const fs::path& out) {
    return clip(out, {"--width", "64", "--height", "64", "--length", "5", "--steps", "3", "--prompt-cache", "off",
                      "--preview-dir", out.string()},
                files);
  };
  std::string printed;
  int run = 0;
  for (auto _ : state) {
    const fs::path out = scratch() / ("tiny-" + std::to_string(run++));
    printed = bench::printedBy(scratch() / "stdout.txt", [&] { H3Render::run(tiny(out)); });
  }
  report(state, printed);
  // The render's checks before any model, on the same options, beside its stages.
  const H3Render::Options options = H3Render::parse(tiny(scratch() / "checks"));
  constexpr int kChecks = 200;
  const auto begin = std::chrono::steady_clock::now();
  for (int i = 0; i < kChecks; ++i) H3Render::checkOptions(options);
  state.counters["checks_us"] =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count() / kChecks;
  state.SetLabel(printed.find("done in") == std::string::npos ? "FAILED: " + printed.substr(printed.rfind("error"))
                                                               : "64x64, 5 frames, 3 steps, previews");
}
BENCHMARK(BM_TinyRender)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// FLOPs of one forward of the tower's main block over `tokens` rows, with the video attention
// keeping `keep` of its key blocks (1 for dense).
double blockFlops(double tokens, double videoTokens, double keep) {
  const double weights = 3.0 * kHeads * kHeadDim * kHidden + kHidden * kHeads * kHeadDim + 2.0 * kMLP * kHidden +
                         kHidden * kMLP;
  const double other = tokens - videoTokens;
  const double attention = 4.0 * kHeads * kHeadDim * (videoTokens * videoTokens * keep + other * tokens +
                                                      videoTokens * other);
  return 2.0 * tokens * weights + attention;
}

void BM_PublishedRender(benchmark::State& state) {
  const Files& files = publishedFiles();
  std::string printed;
  for (auto _ : state) {
    printed = bench::printedBy(scratch() / "stdout.txt", [&] {
      H3Render::run(clip(scratch() / "published-out", {"--width", "1280", "--height", "704", "--length", "121",
                                                      "--steps", "2", "--memory-gb", "20", "--prompt-cache", "off"},
                         files));
    });
  }
  report(state, printed);
  const double peak = gemmRate();
  state.counters["aten_bf16_GEMM_GFLOP_per_s"] = peak * 1e-9;
  const auto stepSeconds = steps(printed);
  // 32,560 video tokens, 207 audio latents, the prompt's rows: the whole sequence of a step.
  static const std::regex tokensLine(R"(encoded prompt \(([0-9]+) tokens\))");
  std::smatch m;
  const double text = std::regex_search(printed, m, tokensLine) ? std::stod(m[1]) : 0;
  const double video = 37 * 44 * 80 / 4.0, tokens = video + 207 + text;
  for (size_t i = 0; i < stepSeconds.size(); ++i) {
    // Step 1 runs at sigma 1, before the sparse share begins (0.2 of the schedule): dense.
    const double keep = i == 0 ? 1.0 : 0.1;
    const double rate = blockFlops(tokens, video, keep) / stepSeconds[i];
    state.counters["step" + std::to_string(i + 1) + "_GFLOP_per_s"] = rate * 1e-9;
    state.counters["step" + std::to_string(i + 1) + "_share_of_bf16"] = rate / peak;
    state.counters["step" + std::to_string(i + 1) + "_scaled_s"] = stepSeconds[i] * kMainBlocks;
  }
  for (const auto& s : stages(printed)) {
    if (s.name.rfind("loaded DiT", 0) == 0) state.counters["loaded_DiT_scaled_s"] = s.seconds * (kMainBlocks + kRefinerBlocks) / 2;
  }
  state.counters["video_tokens"] = video;
  state.SetLabel(printed.find("done in") == std::string::npos ? "FAILED: " + printed.substr(printed.rfind("error"))
                                                               : "1280x704, 124 frames, 2 steps, one block each");
}
BENCHMARK(BM_PublishedRender)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PublishedRefine(benchmark::State& state) {
  const Files& files = publishedFiles();
  std::string printed;
  for (auto _ : state) {
    printed = bench::printedBy(scratch() / "stdout.txt", [&] {
      H3Render::run(clip(scratch() / "refine-out", {"--width", "960", "--height", "544", "--length", "121", "--steps",
                                                   "2", "--refine", "--memory-gb", "20", "--prompt-cache", "off"},
                         files));
    });
  }
  report(state, printed);
  const double videoTokens = 37 * 68 * 120 / 4.0;  // 75,480 at the refine size
  const double room = videoTokens * 160000 + 4e9;
  const auto refineSteps = steps(printed, "refine step");
  double upscale = 0;
  for (const auto& s : stages(printed)) {
    if (s.name.rfind("upscaled", 0) == 0) upscale = s.seconds;
    state.counters[key(s.name) + "_peak_of_room"] = s.peakGB * 1e9 / room;
  }
  for (size_t i = 0; i < refineSteps.size(); ++i) {
    state.counters["refine_step" + std::to_string(i + 1) + "_s"] = refineSteps[i];
    state.counters["refine_step" + std::to_string(i + 1) + "_scaled_s"] = refineSteps[i] * kMainBlocks;
  }
  if (!refineSteps.empty()) state.counters["upscale_share_of_scaled_step"] = upscale / (refineSteps[0] * kMainBlocks);
  state.counters["refine_video_tokens"] = videoTokens;
  state.counters["aten_bf16_GEMM_GFLOP_per_s"] = gemmRate() * 1e-9;
  state.SetLabel(printed.find("done in") == std::string::npos ? "FAILED: " + printed.substr(printed.rfind("error"))
                                                               : "960x544 -> 1920x1088, 124 frames, 2 + 2 steps, one block each");
}
BENCHMARK(BM_PublishedRefine)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN();
