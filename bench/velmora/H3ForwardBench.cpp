// h3-forward on the one-block tower of published widths that H3BlockBench runs (hidden 5376, 56
// heads of 128, int8 ConvRot projections), over a dump of one call on one of its clips: the
// command's own "forward" line against the same forward called directly as H3BlockBench times
// it (the first forward after a load, sigma 0.5, shifts 1 and 3), in the same run, with the
// command's load and whole time, its peak, and ATen's bf16 GEMM rate as the baseline.
// Args: storage (0 resident, 1 int8), clip (0 the published 33,230 rows, 2 the 1,234-row one).
#include <filesystem>
#include <fstream>
#include <regex>

#include "H3/H3BlockTower.hpp"  // bench/H3
#include "H3/H3Transformer.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/Memory.hpp"
#include "velmora/Ideogram4/Ideogram4Parity.hpp"
#include "velmora/PrintedBy.hpp"
#include "velmora/Program/CommandEntries.hpp"

namespace {

namespace fs = std::filesystem;
using bench::h3block::Clip;
using bench::h3block::kHidden;

fs::path scratchPath() {
  static const fs::path dir = bench::scratchFolder("h3forward-bench");
  return dir;
}

// What the direct forward takes, and a dump of the same call: the prompt rows as the call's
// context, random latents, outputs of zeros (reference values do not change the time).
struct Call {
  Clip clip;
  at::Tensor text, video, audio;
  fs::path dump;
  explicit Call(const Clip& c) : clip(c) {
    text = at::randn({c.text, kHidden}).to(at::kBFloat16);
    video = at::randn({1, 24, c.latentT, c.latentH, c.latentW});
    audio = at::randn({1, 32, 2, c.audioT});
    dump = scratchPath() / ("clip-" + std::to_string(c.text) + "-" + std::to_string(c.latentT));
    fs::create_directories(dump);
    using velmora::Ideogram4Parity::saveArrays;
    saveArrays((dump / "cond.safetensors").string(),
               {{"context", at::randn({1, c.text, 64})}, {"token_tags", at::ones({c.text}, at::kInt)}});
    saveArrays((dump / "call00.safetensors").string(),
               {{"context", text.unsqueeze(0)}, {"x_video", video}, {"x_audio", audio}, {"timestep", at::full({1}, 500.0f)},
                {"out_video", at::zeros_like(video)}, {"out_audio", at::zeros_like(audio)}});
    std::ofstream(dump / "run.json") << R"({"args": {"shift_video": 1, "shift_audio": 3}, "ref_blocks": [],
                                            "calls": [{"audio_scale": 1.0}]})";
  }
};

// The first forward after a load, as H3BlockBench runs it.
double directForward(const std::string& tower, core::Int8Storage storage, const Call& call, double& peakGB) {
  auto model = std::make_unique<h3::H3Transformer>(tower, storage);
  const h3::H3Layout layout(call.clip.text, call.clip.latentT, call.clip.latentH, call.clip.latentW, call.clip.audioT);
  const h3::H3Transformer::Conditioning cond{call.text, std::vector<int>(static_cast<size_t>(call.clip.text), 1), {}, {}};
  core::memory::resetPeakMemory();
  const double s = bench::timed([&] {
    auto out = model->forward(call.video, call.audio, 0.5f, cond, layout, 1, 3, false);
    core::eval({out.first, out.second});
  });
  peakGB = static_cast<double>(core::memory::peakMemory()) / 1e9;
  return s;
}

double captured(const std::string& printed, const char* pattern) {
  std::smatch m;
  return std::regex_search(printed, m, std::regex(pattern)) ? std::stod(m[1]) : -1;
}

void BM_H3Forward(benchmark::State& state) {
  bench::setUp();
  const auto storage = static_cast<core::Int8Storage>(state.range(0));
  const Clip clip = bench::h3block::kClips[state.range(1)];
  const std::string tower = bench::h3block::writeTower();
  const Call call(clip);
  const h3::H3Layout layout(clip.text, clip.latentT, clip.latentH, clip.latentW, clip.audioT);
  const double gemm = bench::h3block::atenBf16Rate(std::min<int64_t>(4096, layout.seqLen));
  double direct = 0, directPeak = 0, whole = 0;
  std::string printed;
  for (auto _ : state) {
    direct = directForward(tower, storage, call, directPeak);
    core::memory::clearCache();
    core::memory::resetPeakMemory();
    printed = bench::printedBy(scratchPath() / "stdout.txt", [&] {
      whole = bench::timed([&] {
        velmora::runH3Forward({"--dump", call.dump.string(), "--checkpoint", tower, "--storage",
                               std::string(core::storageName(storage))});
      });
    });
  }
  const double forward = captured(printed, R"(\nforward ([0-9.]+)s)");
  const double n = static_cast<double>(layout.seqLen);
  const double flops = 2 * n * (21504.0 * 5376 + 5376.0 * 7168 + 28672.0 * 5376 + 5376.0 * 14336) + 4 * n * n * 56 * 128;
  state.SetLabel(forward < 0 ? "FAILED: " + printed : std::string(core::storageName(storage)) + ", " +
                                                          std::to_string(layout.seqLen) + " rows");
  state.counters["tokens"] = n;
  state.counters["direct_forward_s"] = direct;
  state.counters["command_forward_s"] = forward;
  state.counters["command_over_direct"] = forward / direct;
  state.counters["command_load_s"] = captured(printed, R"(loaded DiT in ([0-9.]+)s)");
  state.counters["command_whole_s"] = whole;
  state.counters["command_peak_GB"] = captured(printed, R"(, peak ([0-9.]+) GB)");
  state.counters["direct_peak_GB"] = directPeak;
  state.counters["command_GFLOP/s"] = flops / forward * 1e-9;
  state.counters["aten_bf16_GFLOP/s"] = gemm;
  state.counters["share_of_bf16"] = flops / forward * 1e-9 / gemm;
  std::error_code ignored;
  fs::remove_all(scratchPath(), ignored);
}
BENCHMARK(BM_H3Forward)
    ->Args({static_cast<int>(core::Int8Storage::int8), 0})
    ->Args({static_cast<int>(core::Int8Storage::int8), 2})
    ->Args({static_cast<int>(core::Int8Storage::resident), 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
