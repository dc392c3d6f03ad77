// The streamed interpolation at 24 -> 60 fps: raw rgb24 frames from a generator on a pipe,
// synthetic FILM weights, the real libx264 encoder.
//
// InterpolateStream/flat: 640x360 through a narrow network over 60, 600 and 6,000 input
// frames; memory (the counting allocator's peak and the process's VmHWM, reset per run) should
// not grow with the length.
// InterpolateStream/throughput: 1280x720 and 1920x1080 at the stated widths; frames/s, the
// profile's stage totals, convolution GFLOP/s and their share of the f32 and bf16 GEMM peaks
// measured in the same run (the network's float16 computes in float32 here). Every row runs on
// every CPU class here (the last argument, named in the label).
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "FILM/Interpolate.hpp"
#include "FILM/VideoWriter.hpp"
#include "Support/AtomicFile.hpp"
#include "VelmoraCore/Eval.hpp"
#include "Fixtures/Model/TinyFILM.hpp"
#include "VelmoraCore/BenchCpuClass.hpp"
#include "VelmoraCore/BenchSupport.hpp"

namespace {

namespace fs = std::filesystem;
using film::FILMNet;

const fs::path kFolder = fs::temp_directory_path() / "velmora-film-bench";

fixtures::TinyFILM widths(bool narrow) {
  fixtures::TinyFILM spec;
  if (narrow) {
    spec.sub = {8, 8, 8, 8};
    spec.estimator = 16;
    spec.fuse = 16;
  } else {
    spec.sub = {32, 64, 128, 256};
    spec.estimator = 64;
    spec.fuse = 64;
  }
  return spec;
}

FILMNet& network(bool narrow) {
  static std::map<bool, std::unique_ptr<FILMNet>> nets;
  auto& net = nets[narrow];
  if (!net) {
    fs::create_directories(kFolder);
    const auto path = kFolder / (narrow ? "narrow.safetensors" : "wide.safetensors");
    net = std::make_unique<FILMNet>(widths(narrow).write(path).string());
  }
  return *net;
}

// Frames written into a pipe by a thread; the stream reads the pipe as its raw file.
class FrameGenerator {
 public:
  FrameGenerator(int64_t width, int64_t height, int64_t frames) {
    // Close-on-exec: an encoder that inherited the write end would keep the stream from ending.
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    thread_ = std::thread([=, this] {
      std::vector<uint8_t> frame(static_cast<size_t>(width * height * 3));
      for (int64_t k = 0; k < frames; ++k) {
        for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>((i / 3 + 4 * k + i % 3 * 85) & 255);
        size_t done = 0;
        while (done < frame.size()) {
          const ssize_t n = ::write(fds_[1], frame.data() + done, frame.size() - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
      }
      ::close(fds_[1]);
    });
  }
  ~FrameGenerator() {
    ::close(fds_[0]);
    thread_.join();
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fds_[0]); }

 private:
  int fds_[2];
  std::thread thread_;
};

double vmHWM() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) * 1024;
  }
  return 0;
}

void resetHWM() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Standard output into a file while the value lives, for the stream's log lines.
class CapturedOutput {
 public:
  CapturedOutput() : path_(kFolder / "log.txt") {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDOUT_FILENO);
    ::close(fd);
  }
  std::string finish() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    std::ifstream in(path_);
    return {std::istreambuf_iterator<char>(in), {}};
  }

 private:
  fs::path path_;
  int saved_ = -1;
};

std::map<std::string, double> stageSeconds(const std::string& log) {
  std::map<std::string, double> seconds;
  static const std::regex line(R"(  ([a-z.]+): ([0-9.]+)s total)");
  std::istringstream in(log);
  for (std::string text; std::getline(in, text);) {
    std::smatch m;
    if (std::regex_search(text, m, line)) seconds[m[1]] = std::stod(m[2]);
  }
  return seconds;
}

int64_t convFlops(const FILMNet::Conv& conv, int64_t h, int64_t w) {
  const auto& weight = conv.computeWeight;
  return 2 * h * w * weight.size(0) * weight.size(1) * weight.size(2) * weight.size(3);
}

// Convolution FLOPs of one frame's features, one pair's two flows and one synthesised frame.
struct NetworkFlops {
  int64_t features = 0, flow = 0, synthesis = 0;
};

NetworkFlops networkFlops(const FILMNet& net, int64_t height, int64_t width) {
  std::vector<std::pair<int64_t, int64_t>> size{{height, width}};
  for (int g = 1; g < FILMNet::kLevels; ++g) size.push_back({size.back().first / 2, size.back().second / 2});
  NetworkFlops flops;
  for (int g = 0; g < FILMNet::kLevels; ++g) {
    auto [h, w] = size[g];
    const int levels = std::min(FILMNet::kSubLevels, FILMNet::kLevels - g);
    for (int i = 0; i < levels; ++i, h /= 2, w /= 2) {
      flops.features += convFlops(net.extract[i][0], h, w) + convFlops(net.extract[i][1], h, w);
    }
  }
  for (int k = 0; k < FILMNet::kLevels; ++k) {
    const auto& estimator = k >= 3 ? net.deepPredictor : net.predictors[2 - k];
    for (const auto& conv : estimator) flops.flow += 2 * convFlops(conv, size[k].first, size[k].second);
  }
  for (int j = 0; j < 4; ++j) {
    for (const auto& conv : net.fuse[j]) flops.synthesis += convFlops(conv, size[3 - j].first, size[3 - j].second);
  }
  flops.synthesis += convFlops(net.outputConv, height, width);
  return flops;
}

double gemmRate(at::ScalarType dtype) {
  return bench::cachedRate(std::string("gemm") + at::toString(dtype), [dtype] {
    const int64_t n = 2048;
    const at::Tensor a = at::randn({n, n}).to(dtype), b = at::randn({n, n}).to(dtype);
    const double seconds = bench::bestSeconds([&] { core::eval(at::mm(a, b)); });
    return 2.0 * n * n * n / seconds;
  });
}

void runStream(benchmark::State& state, bool narrow) {
  const int64_t width = state.range(0), height = state.range(1), frames = state.range(2);
  const bench::BenchCpuClass cpuClass(state, 3);
  FILMNet& net = network(narrow);
  setenv("VELMORA_FILM_PROFILE", "1", 1);
  const double f32Peak = gemmRate(at::kFloat), bf16Peak = gemmRate(at::kBFloat16);
  std::string log;
  double seconds = 0;
  for (auto _ : state) {
    core::memory::resetPeakMemory();
    resetHWM();
    FrameGenerator generator(width, height, frames);
    film::Interpolate::Options options;
    options.raw = true;
    options.rawFile = generator.path();
    options.width = width;
    options.height = height;
    options.inFps = 24;
    options.out = (kFolder / "out.mp4").string();
    const auto start = std::chrono::steady_clock::now();
    CapturedOutput output;
    film::Interpolate::stream(net, options);
    log = output.finish();
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  fs::remove(kFolder / "out.mp4");
  const int64_t outputs = static_cast<int64_t>(std::floor((frames - 1) / 0.4 + 1e-6)) + 1;
  const int64_t passed = (frames - 1) / 2 + 1;  // input frames 0, 2, 4, ... fall on output times
  const auto stages = stageSeconds(log);
  auto stage = [&](const char* name) { return stages.count(name) ? stages.at(name) : 0.0; };
  const NetworkFlops flops = networkFlops(net, height, width);
  // The features stage times every input frame but the first, whose features precede the clock.
  const double networkFlopCount = static_cast<double>((frames - 1) * flops.features + (frames - 1) * flops.flow +
                                                      (outputs - passed) * flops.synthesis);
  const double networkSeconds = stage("features") + stage("flow") + stage("synthesize");
  const double convRate = networkFlopCount / networkSeconds;
  state.counters["frames_out_per_s"] = static_cast<double>(outputs) / seconds;
  state.counters["peak_GB"] = static_cast<double>(core::memory::peakMemory()) / 1e9;
  state.counters["VmHWM_GB"] = vmHWM() / 1e9;
  for (const char* name : {"read", "features", "flow", "synthesize", "synth.warp", "synth.fuse", "write"}) {
    state.counters[std::string(name) + "_s"] = stage(name);
  }
  state.counters["conv_GFLOP_per_s"] = convRate / 1e9;
  state.counters["f32_gemm_GFLOP_per_s"] = f32Peak / 1e9;
  state.counters["bf16_gemm_GFLOP_per_s"] = bf16Peak / 1e9;
  state.counters["share_of_f32_gemm"] = convRate / f32Peak;
  state.counters["share_of_bf16_gemm"] = convRate / bf16Peak;
  state.counters["read_write_share"] = (stage("read") + stage("write")) / seconds;
}

// What the video writer adds to an encode: a temporary name beside the output and the rename
// of the finished file onto an existing output (ffmpeg writes the same bytes either way).
void writerRename(benchmark::State& state) {
  fs::create_directories(kFolder);
  const fs::path output = kFolder / "renamed.mp4";
  std::ofstream(output) << std::string(1 << 20, 'x');
  for (auto _ : state) {
    const fs::path temporary = support::temporaryBeside(output);
    state.PauseTiming();
    std::ofstream(temporary) << "new";  // what ffmpeg would have written
    state.ResumeTiming();
    fs::rename(temporary, output);
  }
  fs::remove(output);
}

// What the writer's check of a finished encode costs: ffprobe reading the stream list and
// frame count of a real 640 x 360 clip of 60 frames (the figure beside InterpolateStream/flat).
void productCheck(benchmark::State& state) {
  fs::create_directories(kFolder);
  const fs::path clip = kFolder / "checked.mp4";
  const std::vector<uint8_t> frame(640 * 360 * 3, 90);
  {
    film::VideoWriter writer(clip, {"-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s", "640x360", "-r",
                                    "24", "-i", "-", "-c:v", "libx264", "-pix_fmt", "yuv420p"});
    for (int i = 0; i < 60; ++i) writer.write(frame.data(), frame.size());
    film::Interpolate::Product product;
    product.frames = 60;
    if (!writer.finish(product).written()) state.SkipWithError("no clip to check");
  }
  film::Interpolate::Product product;
  product.frames = 60;
  for (auto _ : state) {
    if (!film::Interpolate::productFault(clip.string(), clip.string(), product).empty()) {
      state.SkipWithError("the clip fails its check");
    }
  }
  fs::remove(clip);
}

void flat(benchmark::State& state) { runStream(state, true); }
void throughput(benchmark::State& state) { runStream(state, false); }

}  // namespace

// 6,000 frames take about half an hour here (7.9 frames out per second); 1,800 fit in ten minutes.
// The last argument is the CPU class.
void sizes(benchmark::internal::Benchmark* b, const std::vector<std::array<int64_t, 3>>& list) {
  for (const auto& [w, h, frames] : list)
    for (int64_t c : bench::cpuClassArgs()) b->Args({w, h, frames, c});
}

BENCHMARK(flat)->Name("InterpolateStream/flat")
    ->Apply([](auto* b) { sizes(b, {{640, 360, 60}, {640, 360, 600}, {640, 360, 1800}, {640, 360, 6000}}); })
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(throughput)->Name("InterpolateStream/throughput")
    ->Apply([](auto* b) { sizes(b, {{1280, 720, 6}, {1920, 1080, 6}}); })
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

BENCHMARK(writerRename)->Name("InterpolateStream/writer_rename")->Unit(benchmark::kMicrosecond);
BENCHMARK(productCheck)->Name("InterpolateStream/product_check")->Unit(benchmark::kMillisecond)->UseRealTime();

VELMORA_BENCH_MAIN();
