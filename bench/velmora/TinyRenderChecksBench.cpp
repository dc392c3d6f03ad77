// The tiny renders stage by stage beside the finite checks they make: each image family at
// 256 x 256 (batch 1, the tests' checkpoints, a fresh model cache each run, so every stage
// includes its loads as a first render does) and a 5-frame PAN 2 clip at 256 x 256 (2 steps,
// real ffmpeg). The checks are timed in the same run on arrays of the shapes each render checks:
// the latent after "DiT" and the image after "decode" (PAN 2: the clip's latents and its decoded
// chunks of 1 and 4 frames). Counters: each stage's ms, their sum, the checks' us and their
// share of the stages in percent; and the writers' own checks on the render's files, with their
// share: the image writer's temporary file, checked writes, fsync and rename over a plain write of
// image_1.png, or ffprobe's check of the clip. And the same renders at each family's default size
// on one thread and on all.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <cstb_image.h>

#include "FILM/FFmpeg.hpp"

#include "Fixtures/Model/TinyIdeogram4.hpp"
#include "Fixtures/Model/TinyKrea2.hpp"
#include "Fixtures/Model/TinyMOSS.hpp"
#include "Fixtures/Model/TinyPAN2.hpp"
#include "Fixtures/Model/TinyQwen35.hpp"
#include "Fixtures/Model/TinyQwenImage.hpp"
#include "Fixtures/Model/TinyTokenizer.hpp"
#include "Fixtures/Model/TinyZImage.hpp"
#include "VelmoraCore/BenchSupport.hpp"  // bench/VelmoraCore
#include "VelmoraCore/FiniteCheck.hpp"
#include "VelmoraCore/RGBImage.hpp"
#include "velmora/H3/H3RenderProgress.hpp"
#include "velmora/Ideogram4/Ideogram4Models.hpp"
#include "velmora/Ideogram4/Ideogram4Render.hpp"
#include "velmora/Krea2/Krea2Models.hpp"
#include "velmora/Krea2/Krea2Render.hpp"
#include "velmora/MOSSImage/MOSSModels.hpp"
#include "velmora/MOSSImage/MOSSRender.hpp"
#include "velmora/PAN2/PAN2Render.hpp"
#include "velmora/PrintedBy.hpp"
#include "velmora/QwenImage/QwenImageModels.hpp"
#include "velmora/QwenImage/QwenImageRender.hpp"
#include "velmora/ZImage/ZImageModels.hpp"
#include "velmora/ZImage/ZImageRender.hpp"

namespace {

namespace fs = std::filesystem;
using namespace velmora;
using Args = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

fs::path scratchPath() { return fs::temp_directory_path() / ("tiny-render-checks-" + std::to_string(::getpid())); }

struct Cleanup {
  ~Cleanup() {
    std::error_code ignored;
    fs::remove_all(scratchPath(), ignored);
  }
} cleanup;

using RenderFn = std::function<void(const Args& args, const std::string& models, const H3Render::ProgressCallback&)>;

template <typename Models, typename Parse, typename Render>
RenderFn family(Parse parse, Render render) {
  return [=](const Args& args, const std::string& models, const H3Render::ProgressCallback& progress) {
    auto options = parse(args);
    options.models = models;
    Models cache;
    render(options, cache, progress);
  };
}

void pan2(const Args& args, const std::string& models, const H3Render::ProgressCallback& progress) {
  Args all = args;
  for (const auto& [flag, file] : {std::pair{"--unet", PAN2Render::kDiTFile}, {"--clip", PAN2Render::kTextEncoderFile},
                                   {"--vae", PAN2Render::kVAEFile}}) {
    all.push_back(flag);
    all.push_back(models + "/" + file);
  }
  for (const char* more : {"--frames", "5", "--steps", "2"}) all.push_back(more);
  PAN2Render::render(PAN2Render::parse(all), progress);
}

struct Family {
  const char* name;
  void (*write)(const fs::path& root);
  RenderFn render;
  std::vector<std::vector<int64_t>> checked;  // the shapes of the arrays the render checks
};

const std::vector<int64_t> kImage{3, 256, 256};

const std::vector<Family>& families() {
  static const std::vector<Family> all{
      {"ideogram4", fixtures::writeIdeogram4Models,
       family<Ideogram4Models>(Ideogram4Render::parse, Ideogram4Render::render), {{128, 16, 16}, kImage}},
      {"zimage", fixtures::writeZImageModels, family<ZImageModels>(ZImageRender::parse, ZImageRender::render),
       {{16, 32, 32}, kImage}},
      {"moss-image", [](const fs::path& root) { fixtures::writeMOSSModels(root); },
       family<MOSSModels>(MOSSRender::parse, MOSSRender::render), {{128, 16, 16}, kImage}},
      {"qwen-image", fixtures::writeQwenImageModels,
       family<QwenImageModels>(QwenImageRender::parse, QwenImageRender::render), {{64, 16, 16}, kImage}},
      {"krea2", fixtures::writeKrea2Models, family<Krea2Models>(Krea2Render::parse, Krea2Render::render),
       {{16, 32, 32}, kImage}},
      {"pan2", fixtures::writePAN2Models, pan2, {{48, 2, 16, 16}, {1, 256, 256, 3}, {4, 256, 256, 3}}},
  };
  return all;
}

// The family's models root, written once per run.
std::string models(const Family& f) {
  const fs::path root = scratchPath() / f.name;
  if (!fs::exists(root)) {
    fs::create_directories(root);
    f.write(root);
  }
  return root.string();
}

std::string counterName(std::string stage) {
  for (char& c : stage) c = c == ' ' ? '_' : c;
  return stage + "_ms";
}

using Stages = std::vector<std::pair<std::string, double>>;  // each stage's ms, summed over the runs

// One render of f with `extra` arguments into a fresh folder, its stages' times added to `stages`;
// false (the benchmark skipped with the render's error) when it fails. With `kept`, the folder stays
// and `kept` names what the render wrote.
bool timedRender(benchmark::State& state, const Family& f, const std::string& root, const Args& extra, int run,
                 Stages& stages, std::string* kept = nullptr) {
  const fs::path out = scratchPath() / (std::string(f.name) + "-out-" + std::to_string(run));
  const std::string target = f.name == std::string("pan2") ? (out / "render.mp4").string() : out.string();
  fs::create_directories(out);
  std::vector<std::pair<std::string, Clock::time_point>> marks;
  const H3Render::ProgressCallback progress = [&](const H3Render::Progress& p) {
    if (const auto* stage = std::get_if<H3Render::Progress::Stage>(&p.value)) marks.emplace_back(stage->name, Clock::now());
  };
  Args args{"--prompt", "a red fox", "--out", target, "--seed", "1"};
  args.insert(args.end(), extra.begin(), extra.end());
  const std::string printed = bench::printedBy(scratchPath() / "stdout.txt", [&] { f.render(args, root, progress); });
  if (const size_t at = printed.find("error: "); at != std::string::npos) {
    state.SkipWithError(printed.substr(at).c_str());
    return false;
  }
  const auto end = Clock::now();
  for (size_t i = 0; i < marks.size(); ++i) {
    const auto until = i + 1 < marks.size() ? marks[i + 1].second : end;
    const double ms = std::chrono::duration<double, std::milli>(until - marks[i].second).count();
    if (stages.size() <= i) stages.emplace_back(marks[i].first, 0.0);
    stages[i].second += ms;
  }
  if (kept) {
    *kept = target;
    return true;
  }
  std::error_code ignored;
  fs::remove_all(out, ignored);
  return true;
}

// Each stage's mean ms as a counter; their sum.
double reportStages(benchmark::State& state, const Stages& stages) {
  double total = 0;
  for (const auto& [name, ms] : stages) {
    state.counters[counterName(name)] = ms / static_cast<double>(state.iterations());
    total += ms / static_cast<double>(state.iterations());
  }
  state.counters["stages_ms"] = total;
  return total;
}

// What the writers' own checks add to a render's product at `target`: ffprobe's check of a clip,
// or the image writer's temporary file, checked writes, fsync and rename over a plain write.
double writerCheckSeconds(const std::string& target, bool clip) {
  if (clip) {
    film::Interpolate::Product product;
    product.frames = 5;
    return bench::bestSeconds(
        [&] { benchmark::DoNotOptimize(film::Interpolate::productFault(target, target, product)); }, 5);
  }
  const core::RGBImage image = core::RGBImage::load(target + "/image_1.png");
  const std::string again = target + "/again.png";
  const double checked = bench::bestSeconds([&] { image.writePNG(again); }, 10);
  const double plain = bench::bestSeconds([&] {
    stbi_write_png(again.c_str(), static_cast<int>(image.width), static_cast<int>(image.height), 3,
                   image.pixels.data(), static_cast<int>(image.width) * 3);
  }, 10);
  return std::max(0.0, checked - plain);
}

void BM_TinyRenderChecks(benchmark::State& state) {
  const Family& f = families()[static_cast<size_t>(state.range(0))];
  fixtures::installTokenizerBesideProgram();
  fixtures::installQwen35TokenizerBesideProgram();
  const std::string root = models(f);
  Stages stages;
  int run = 0;
  std::string target;
  for (auto _ : state) {
    if (!timedRender(state, f, root, {"--width", "256", "--height", "256"}, run++, stages, &target)) return;
  }
  const double total = reportStages(state, stages);
  std::vector<at::Tensor> arrays;
  for (const auto& shape : f.checked) arrays.push_back(at::randn(shape));
  const double checks = bench::bestSeconds([&] {
    for (const auto& a : arrays) core::checkFinite(a, "bench");
  }, 20);
  const double writerCheck = writerCheckSeconds(target, f.name == std::string("pan2"));
  state.counters["writer_check_us"] = writerCheck * 1e6;
  state.counters["writer_check_pct"] = total > 0 ? writerCheck * 1e3 / total * 100 : 0;
  state.counters["checks_us"] = checks * 1e6;
  state.counters["check_pct"] = total > 0 ? checks * 1e3 / total * 100 : 0;
  state.SetLabel(f.name);
}

// The same renders at each family's default size (MOSS Image in both modes), on one thread and on
// every core the process may use (argument 1: 0), one run each: more threads must never be slower.
void BM_TinyRenderDefaultSize(benchmark::State& state) {
  struct Run {
    size_t family;
    Args extra;
    const char* label;
  };
  static const std::vector<Run> runs{{0, {}, "ideogram4"},          {1, {}, "zimage"},
                                     {2, {}, "moss-image quality"}, {2, {"--mode", "fast"}, "moss-image fast"},
                                     {3, {}, "qwen-image"},         {4, {}, "krea2"},
                                     {5, {}, "pan2"}};
  const Run& r = runs[static_cast<size_t>(state.range(0))];
  const Family& f = families()[r.family];
  fixtures::installTokenizerBesideProgram();
  fixtures::installQwen35TokenizerBesideProgram();
  const std::string root = models(f);
  const int all = at::get_num_threads(), threads = state.range(1) > 0 ? static_cast<int>(state.range(1)) : bench::usableCores();
  at::set_num_threads(threads);
  Stages stages;
  int run = 0;
  for (auto _ : state) {
    if (!timedRender(state, f, root, r.extra, run++, stages)) break;
  }
  at::set_num_threads(all);
  reportStages(state, stages);
  state.counters["threads"] = threads;
  state.SetLabel(r.label);
}

BENCHMARK(BM_TinyRenderChecks)->DenseRange(0, 5)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TinyRenderDefaultSize)
    ->ArgsProduct({benchmark::CreateDenseRange(0, 6, 1), {1, 0}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

VELMORA_BENCH_MAIN()
