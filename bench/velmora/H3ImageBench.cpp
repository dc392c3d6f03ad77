// One `h3-image --model minimax` render at 2048 x 2048 (4,096 video tokens) on synthetic files
// of published widths: an image tower of one main block and one refiner block (hidden 5376,
// 56 x 128 heads, MLP 14336, int8 ConvRot 256 weights held resident in bf16, K = 8 stacked video
// heads), one layer of the default text encoder (Qwen3-VL 32B widths: 5120, 64 / 8 heads, MLP
// 25600, int8 ConvRot projections, the full vocabulary) and an image VAE decoder of D 2048
// (32 heads of 64, 4 blocks, FF 8192). Reports text, load, per-step and decode seconds and
// peaks, the step's GFLOP/s and its share of ATen's bf16 GEMM rate measured in the same run, the
// text and decode share of sampling scaled to 50 + 2 blocks, and the sampling peak against the
// render's room request (160,000 bytes per token + 4 GB). The files (about 5 GB) are written
// once to $TMPDIR/velmora-h3-image-bench.
// Beside it, on every CPU class this machine can take: the encode of one 96 x 64 reference at
// the size minimax gives it (about 4 MP) by the tests' tiny image VAE encoder in float16, as the
// render runs it, and the same encoder in float32 (ATen's float32 convolutions) as the baseline.
#include <algorithm>
#include <filesystem>
#include <variant>

#include <nlohmann/json.hpp>

#include "Fixtures/Model/TinyCheckpoint.hpp"
#include "Fixtures/Model/TinyH3Conditioner.hpp"
#include "Fixtures/Model/TinyH3Transformer.hpp"
#include "Fixtures/Model/TinyH3VideoVAE.hpp"
#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "H3/H3VideoEncoder.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/BenchCpuClass.hpp"
#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/H3ImageFixture.hpp"
#include "velmora/H3PublishedEncoder.hpp"
#include "velmora/H3/H3ImageRender.hpp"
#include "velmora/H3/H3Models.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kSide = 2048;
constexpr int64_t kHeadCount = 8;  // K: stacked video heads, K + 1 grid sigmas
constexpr int64_t kHidden = 5376, kInner = 56 * 128, kMLP = 14336;
const char* const kPrompt =
    "A quiet harbour at dawn, fishing boats resting on glassy water, gulls over the pier, soft mist "
    "rolling off the hills and the first light catching the painted hulls.";

fs::path root() { return fs::temp_directory_path() / "velmora-h3-image-bench"; }

// Float tensors stored as bfloat16, as the published files hold them.
void writeBf16(const fixtures::TinyCheckpoint& source, const fs::path& file) {
  fixtures::TinyCheckpoint out = source;
  for (const auto& [name, stored] : source.tensors()) {
    if (stored.array.scalar_type() == at::kFloat && stored.array.numel() > 1) out.add(name, stored.array.to(at::kBFloat16));
  }
  out.write(file);
}

void writeFiles() {
  const fs::path m = root() / "models";
  if (fs::exists(m / "done")) return;
  fs::create_directories(m / "diffusion_models/h3-image");
  fs::create_directories(m / "text_encoders");
  fs::create_directories(m / "vae");

  fixtures::TinyH3Transformer tower;
  tower.hidden = kHidden;
  tower.heads = 56;
  tower.latents = 24;
  tower.textWidth = 5120;
  tower.mlp = kMLP;
  tower.mainBlocks = 1;
  tower.refinerBlocks = 1;
  tower.audio = false;
  tower.int8 = true;
  tower.convrotGroup = 256;
  std::vector<double> grid;
  for (int64_t i = 0; i <= kHeadCount; ++i) grid.push_back(1.0 - static_cast<double>(i) / kHeadCount);
  tower.pddSigmas = grid;
  tower.write(m / "diffusion_models/h3-image/minimax_h3_image_pruned_int8_convrot.safetensors");

  fixtures::TinyCheckpoint encoder = bench::publishedH3TextEncoder(5120);
  writeBf16(encoder, m / "text_encoders/qwen3vl_32b_minimax_h3_int8_convrot.safetensors");

  fixtures::TinyH3VideoVAE vae;
  vae.hidden = 2048;
  vae.blocks = 4;
  vae.ff = 8192;
  vae.registers = 4;
  vae.projOut = 768;
  fixtures::TinyCheckpoint decoder;
  writeBf16(vae.addTo(decoder), m / "vae/minimax_h3_image_vae_fp16.safetensors");
  support::writeFileAtomically(m / "done", "");
}

// ATen's bf16 rate at the step's largest product (M 4096, K 5376, N 3 x 7168): the best of a
// product on the transposed weight, on a contiguous copy of it, and of at::linear.
double atenBf16Rate() {
  return bench::cachedRate("bf16", [] {
    const at::Tensor x = at::randn({4096, kHidden}).to(at::kBFloat16), w = at::randn({3 * kInner, kHidden}).to(at::kBFloat16);
    const at::Tensor wt = w.t().contiguous();
    at::Tensor y = at::empty({4096, 3 * kInner}, x.options());
    const double s = std::min({bench::bestSeconds([&] { at::mm_out(y, x, w.t()); }, 2),
                               bench::bestSeconds([&] { at::mm_out(y, x, wt); }, 2),
                               bench::bestSeconds([&] { y = at::linear(x, w); }, 2)});
    return 2.0 * 4096 * 3 * kInner * kHidden / s * 1e-9;
  });
}

// One main block's products and attention over `tokens` rows.
double blockFlops(int64_t tokens) {
  const double s = static_cast<double>(tokens);
  const double linears = 2 * s * kHidden * (3 * kInner) + 2 * s * kInner * kHidden + 2 * s * kHidden * (2 * kMLP) +
                         2 * s * kMLP * kHidden;
  return linears + 4 * s * s * kInner;
}

// The peak of each stage, from one stage event to the next.
struct StagePeaks {
  std::string current;
  std::map<std::string, int64_t> peaks;
  std::vector<double> steps;
  void at(const std::string& next) {
    if (!current.empty()) peaks[current] = core::memory::peakMemory();
    core::memory::resetPeakMemory();
    current = next;
  }
};

// The shared set-up, once for the rows of one run.
void setUpOnce() {
  static const bool done = (bench::setUp(), true);
  (void)done;
}

void BM_H3ImageMiniMax(benchmark::State& state) {
  setUpOnce();
  fixtures::installResourceBesideProgram("qwen25_tokenizer", fixtures::writeH3Tokenizer);
  writeFiles();
  const double peak = atenBf16Rate();
  const std::string out = (root() / "out").string();
  const auto options = velmora::H3ImageRender::parse(
      {"--model", "minimax", "--prompt", kPrompt, "--out", out, "--models", (root() / "models").string(), "--width",
       std::to_string(kSide), "--height", std::to_string(kSide), "--seed", "1"});
  StagePeaks stages;
  for (auto _ : state) {
    stages = {};
    velmora::H3Models models;
    velmora::H3ImageRender::render(options, models, [&](const velmora::H3Render::Progress& p) {
      if (const auto* s = std::get_if<velmora::H3Render::Progress::Stage>(&p.value)) stages.at(s->name);
      if (const auto* s = std::get_if<velmora::H3Render::Progress::Step>(&p.value)) stages.steps.push_back(s->seconds);
    });
    stages.at("");
  }
  const auto record = nlohmann::json::parse(support::readFile(out + "/run.json"));
  const auto& seconds = record["stage_seconds"];
  const int64_t tokens = record["tokens"];
  double step = 1e30;
  for (double s : stages.steps) step = std::min(step, s);
  const double rate = blockFlops(tokens) / step * 1e-9;
  const double scaledSampling = static_cast<double>(stages.steps.size()) * step * 50;
  const double need = 160000.0 * static_cast<double>(tokens) + 4e9;
  auto gb = [](int64_t bytes) { return static_cast<double>(bytes) / 1e9; };
  state.counters["tokens"] = static_cast<double>(tokens);
  state.counters["K"] = static_cast<double>(stages.steps.size());
  state.counters["text_s"] = seconds["text"];
  state.counters["load_s"] = seconds["load"];
  state.counters["step_s"] = step;
  state.counters["decode_s"] = seconds["decode"];
  state.counters["text_peak_GB"] = gb(stages.peaks["text encoder"]);
  state.counters["DiT_peak_GB"] = gb(stages.peaks["DiT"]);
  state.counters["decode_peak_GB"] = gb(stages.peaks["decode"]);
  state.counters["step_GFLOPs"] = rate;
  state.counters["bf16_GFLOPs"] = peak;
  state.counters["step_share_of_bf16"] = rate / peak;
  state.counters["text_decode_share_52"] =
      (seconds["text"].get<double>() + seconds["decode"].get<double>()) / scaledSampling;
  state.counters["DiT_peak_over_need"] = static_cast<double>(stages.peaks["DiT"]) / need;
}
BENCHMARK(BM_H3ImageMiniMax)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The tiny image VAE and one 96 x 64 reference picture of smooth colour ramps.
struct ReferenceFiles {
  std::string vae, picture;
};

const ReferenceFiles& referenceFiles() {
  static const ReferenceFiles files = [] {
    const fs::path dir = bench::scratchFolder("h3-image-reference-bench");
    ReferenceFiles f{(dir / "vae.safetensors").string(), (dir / "reference.png").string()};
    velmora::test::h3image::imageVAE().write(f.vae);
    std::vector<uint8_t> rgb;
    for (int64_t y = 0; y < 64; ++y)
      for (int64_t x = 0; x < 96; ++x)
        for (int64_t c = 0; c < 3; ++c) rgb.push_back(static_cast<uint8_t>((x * 2 + y * 3 + c * 70) % 256));
    core::RGBImage(96, 64, std::move(rgb)).writePNG(f.picture);
    return f;
  }();
  return files;
}

void BM_H3ImageReference(benchmark::State& state) {
  setUpOnce();
  const bench::BenchCpuClass cpuClass(state, 0);
  const ReferenceFiles& files = referenceFiles();
  const auto options = velmora::H3ImageRender::parse({"--model", "minimax", "--prompt", "p", "--out",
                                                      (root() / "reference-out").string(), "--image", files.picture,
                                                      "--vae", files.vae});
  const at::Tensor pixels = velmora::H3ImageRender::references(options).front().pixels.unsqueeze(0);
  const double f32 = bench::bestSeconds([&] { core::eval(h3::H3VideoEncoder(files.vae, at::kFloat).encodeImage(pixels)); }, 1);
  core::memory::resetPeakMemory();
  double seconds = 0;
  for (auto _ : state) {
    seconds = bench::timed([&] { core::eval(h3::H3VideoEncoder(files.vae, at::kHalf).encodeImage(pixels)); });
  }
  state.counters["width"] = static_cast<double>(pixels.size(2));
  state.counters["height"] = static_cast<double>(pixels.size(1));
  state.counters["encode_s"] = seconds;
  state.counters["f32_encode_s"] = f32;
  state.counters["f32_over_encode"] = f32 / seconds;
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory()) / 1e9;
}
BENCHMARK(BM_H3ImageReference)->Apply(bench::onEveryCpuClass)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace


