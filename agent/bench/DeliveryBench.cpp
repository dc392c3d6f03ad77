// Delivery of large outputs to a storage stand-in (two at once, from a file and through the
// backend's /view), against a plain libcurl PUT of the same file; a large media input placed
// in the input folder, against a plain libcurl GET into a file; the cost of one follow tick;
// live-link coalescing; and the ffmpeg work of stitching and previews.
//
// The storage stand-in runs in a forked process and /view is the built job server's, so the CPU
// and memory figures are the delivering side's alone. Sizes are in MiB: DELIVERY_BENCH_MIB
// (default 2048). The machine is shared with other work: compare figures of one run only.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessMeasure.hpp"
#include "Support/Subprocess.hpp"
#include "velmora/ServerRun.hpp"
#include "comfy.hpp"
#include "inputs.hpp"
#include "live.hpp"
#include "preview.hpp"
#include "stitch.hpp"
#include "throttle.hpp"
#include "upload.hpp"

namespace fs = std::filesystem;
using namespace agent;

namespace {

uint64_t size_bytes() {
  const char* mib = std::getenv("DELIVERY_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 2048) << 20;
}

const fs::path& work_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("delivery-bench-" + std::to_string(::getpid()));
    fs::create_directories(d / "output");
    return d;
  }();
  return dir;
}

// A sparse file of the benchmark's size, the output every upload sends.
const fs::path& big_file() {
  static fs::path path = [] {
    auto p = work_dir() / "output" / "render.mp4";
    int fd = ::open(p.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0644);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size_bytes())) != 0) std::abort();
    ::close(fd);
    return p;
  }();
  return path;
}

// --- The stand-in: discards uploaded bodies and answers the history look of a follow tick. ---

bool read_head(int fd, std::string& head, std::string& rest) {
  char buf[8192];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    head.append(buf, static_cast<size_t>(n));
  }
  auto end = head.find("\r\n\r\n") + 4;
  rest = head.substr(end);
  head.resize(end);
  return true;
}

uint64_t content_length(const std::string& head) {
  for (auto name : {"Content-Length: ", "content-length: "}) {
    auto at = head.find(name);
    if (at != std::string::npos) return std::strtoull(head.c_str() + at + std::strlen(name), nullptr, 10);
  }
  return 0;
}

void reply(int fd, const std::string& text) { (void)!::write(fd, text.data(), text.size()); }

// A media input of the benchmark's size, sent in 1 MiB writes.
void send_media(int fd) {
  reply(fd, "HTTP/1.1 200 OK\r\nContent-Type: video/mp4\r\nContent-Length: " + std::to_string(size_bytes()) + "\r\n\r\n");
  std::vector<char> chunk(1 << 20, 'm');
  for (uint64_t left = size_bytes(); left > 0;) {
    ssize_t n = ::write(fd, chunk.data(), std::min<uint64_t>(left, chunk.size()));
    if (n <= 0) return;
    left -= static_cast<uint64_t>(n);
  }
}

void serve(int fd) {
  for (;;) {
    std::string head, rest;
    if (!read_head(fd, head, rest)) break;
    auto line = head.substr(0, head.find("\r\n"));
    auto target = line.substr(line.find(' ') + 1);
    target = target.substr(0, target.find(' '));
    uint64_t left = content_length(head) - std::min<uint64_t>(rest.size(), content_length(head));
    std::vector<char> buf(1 << 20);
    while (left > 0) {
      ssize_t n = ::read(fd, buf.data(), std::min<uint64_t>(left, buf.size()));
      if (n <= 0) return;
      left -= static_cast<uint64_t>(n);
    }
    if (target == "/media") {
      send_media(fd);
    } else if (target.rfind("/history/", 0) == 0) {
      reply(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    } else {
      reply(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  }
  ::close(fd);
}

struct StandIn {
  uint16_t port = 0;
  int listener = bench::listen_loopback(port);
  bench::ForkedServer server{{listener}, [fd = listener] {
    for (;;) {
      int client = ::accept(fd, nullptr, nullptr);
      if (client < 0) continue;
      std::thread(serve, client).detach();
    }
  }};
  StandIn() { big_file(); }
  std::string url() const { return bench::loopback_url(port); }
};

StandIn& stand_in() {
  static StandIn s;
  return s;
}

using bench::cpu_seconds;

// MB/s of each plain libcurl PUT (the faster setting) and of each plain GET of /view, measured
// first; the agent's uploads are given as shares of them.
double plain_mb_s = 0, plain_view_mb_s = 0;

// Runs `upload` twice at once per iteration and reports MB/s per transfer, CPU and peak RSS.
double two_at_once(benchmark::State& state, const std::function<void()>& upload) {
  const bench::Usage usage = bench::measure(state, [&] {
    std::thread a(upload), b(upload);
    a.join();
    b.join();
  });
  return bench::transfer_counters(state, usage, size_bytes(), "MB/s each");
}

void DeliverFromFile(benchmark::State& state) {
  auto url = stand_in().url() + "/put";
  upload::Source source{upload::Source::File{big_file()}};
  double mb_s = two_at_once(state, [&] { upload::put(url, "render.mp4", "video/mp4", source, source.open()); });
  if (plain_mb_s > 0) state.counters["% of plain PUT"] = 100 * mb_s / plain_mb_s;
}

// The job server serving the output folder that holds the big file.
velmora::test::RunningServer* job_server() {
  static std::unique_ptr<velmora::test::RunningServer> server = [] {
    if (!velmora::test::serverBinary()) return std::unique_ptr<velmora::test::RunningServer>();
    fs::create_directories(work_dir() / "models");
    return std::make_unique<velmora::test::RunningServer>(work_dir(), work_dir() / "models", "/bin/false");
  }();
  return server && server->up ? server.get() : nullptr;
}

void DeliverFromView(benchmark::State& state) {
  auto* server = job_server();
  if (!server) return state.SkipWithError("velmora-server is not built");
  auto url = stand_in().url() + "/put";
  auto client = comfy::ComfyClient::make(bench::loopback_url(server->port));
  big_file();
  upload::Source source{upload::Source::View{client, {"9", "render.mp4", "", "output"}}};
  double mb_s = two_at_once(state, [&] { upload::put(url, "render.mp4", "video/mp4", source, source.open()); });
  if (plain_mb_s > 0) state.counters["% of plain PUT"] = 100 * mb_s / plain_mb_s;
  if (plain_view_mb_s > 0) state.counters["% of plain GET"] = 100 * mb_s / plain_view_mb_s;
}

size_t read_file(char* out, size_t size, size_t count, void* file) { return std::fread(out, size, count, static_cast<FILE*>(file)) * size; }
size_t drop(char*, size_t size, size_t count, void*) { return size * count; }

// The reference: libcurl's own PUT of the file, no multipart, no agent code; with libcurl's
// default upload buffer (argument 0) or the agent's 512 KiB one.
void PlainCurlPut(benchmark::State& state) {
  auto url = stand_in().url() + "/put";
  long buffer = static_cast<long>(state.range(0));
  double mb_s = two_at_once(state, [&] {
    FILE* file = std::fopen(big_file().c_str(), "rb");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, read_file);
    curl_easy_setopt(c, CURLOPT_READDATA, file);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size_bytes()));
    if (buffer > 0) curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, buffer);
    // No second's wait for a "100 Continue" the stand-in never sends, as the agent's PUT does.
    curl_slist* no_expect = curl_slist_append(nullptr, "Expect:");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, no_expect);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
    curl_slist_free_all(no_expect);
    std::fclose(file);
  });
  plain_mb_s = std::max(plain_mb_s, mb_s);
}

// The ceiling of a View source: libcurl's own GET of the job server's /view, body discarded.
void PlainViewGet(benchmark::State& state) {
  auto* server = job_server();
  if (!server) return state.SkipWithError("velmora-server is not built");
  auto url = bench::loopback_url(server->port) + "/view?filename=render.mp4&type=output";
  plain_view_mb_s = two_at_once(state, [&] {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  });
}

// MB/s of a plain libcurl GET of the media into a file, measured first.
double plain_get_mb_s = 0;

const fs::path& input_dir() {
  static fs::path dir = [] {
    fs::create_directories(work_dir() / "input");
    return work_dir() / "input";
  }();
  return dir;
}

size_t write_file(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<FILE*>(file)) * size;
}

// The reference: libcurl's own GET of the media, written to a file with stdio.
void PlainCurlGet(benchmark::State& state) {
  auto url = stand_in().url() + "/media";
  auto path = input_dir() / "plain.mp4";
  const bench::Usage usage = bench::measure(
      state,
      [&] {
        FILE* file = std::fopen(path.c_str(), "wb");
        CURL* c = curl_easy_init();
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_file);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, file);
        curl_easy_perform(c);
        curl_easy_cleanup(c);
        std::fclose(file);
      },
      [&] { fs::remove(path); });
  plain_get_mb_s = bench::transfer_counters(state, usage, size_bytes(), "MB/s");
}

// A claim's media input placed in the job server's input folder by the agent's own code.
void PlaceMediaInput(benchmark::State& state) {
  std::vector<inputs::MediaInput> media{{"clip", "k", "clip.mp4", stand_in().url() + "/media"}};
  auto client = comfy::ComfyClient::with_velmora(comfy::ComfyClient::make(stand_in().url()), work_dir() / "VERSION");
  const bench::Usage usage = bench::measure(
      state,
      [&] {
        asio::io_context io;
        asio::co_spawn(io, inputs::place(media, client, input_dir()), asio::detached);
        io.run();
      },
      [&] { fs::remove(input_dir() / "clip.mp4"); });
  double mb_s = bench::transfer_counters(state, usage, size_bytes(), "MB/s");
  if (plain_get_mb_s > 0) state.counters["% of plain GET"] = 100 * mb_s / plain_get_mb_s;
}

// One 0.5 s tick of a render with nothing new: the history look and a progress call without an
// update. CPU per tick; the idle share is this over 0.5 s.
void FollowTick(benchmark::State& state) {
  auto client = comfy::ComfyClient::make(stand_in().url());
  auto [reporter, receiver] = control::report_channel();
  executor::SharedThrottle throttle(2s);
  double cpu = 0;
  for (auto _ : state) {
    auto c0 = cpu_seconds();
    benchmark::DoNotOptimize(client.check("5d1e7a6b-3c2f-4e8d-9a01-b2c3d4e5f607"));
    executor::report_progress(reporter, throttle, "a", std::nullopt);
    cpu += cpu_seconds() - c0;
  }
  state.counters["CPU ms/tick"] = 1000 * cpu / static_cast<double>(state.iterations());
  state.counters["idle CPU %"] = 100 * (cpu / static_cast<double>(state.iterations())) / 0.5;
}

// 10 000 publishes of one key between two flushes leave one pub frame.
void LiveCoalescing(benchmark::State& state) {
  live::State s;
  s.tokens["t"] = {"tok", live::Clock::time_point::max(), true};
  size_t frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < 10000; ++i) s.values[{"t", "progress"}] = {nlohmann::ordered_json(i), false};
    frames = s.take_unsent().size();
  }
  state.counters["frames per flush"] = static_cast<double>(frames);
  state.SetItemsProcessed(state.iterations() * 10000);
}

void ffmpeg(std::vector<std::string> args) {
  support::SpawnOptions o;
  o.argv = {"ffmpeg", "-nostdin", "-y", "-v", "error"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  if (!support::runProcess(o).status.success()) std::abort();
}

// Two 10 s 720p clips with sound stitched into one reel.
void StitchTwo720pClips(benchmark::State& state) {
  auto dir = work_dir();
  for (auto name : {"a.mp4", "b.mp4"})
    if (!fs::exists(dir / name))
      ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1280x720:rate=24", "-f", "lavfi", "-i", "sine=sample_rate=48000:duration=10",
              "-frames:v", "240", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", (dir / name).string()});
  stitch::Request request{{"a.mp4", "b.mp4"}, 8};
  for (auto _ : state) {
    auto args = stitch::prepare(request, dir, dir / "reel.mp4");
    if (!support::runProcess(stitch::command(args)).status.success()) std::abort();
  }
}

void PreviewOf4kPng(benchmark::State& state) {
  auto png = work_dir() / "uhd.png";
  if (!fs::exists(png)) ffmpeg({"-f", "lavfi", "-i", "testsrc=size=3840x2160", "-frames:v", "1", png.string()});
  for (auto _ : state) benchmark::DoNotOptimize(preview::make_blocking(png));
}

}  // namespace

BENCHMARK(PlainCurlPut)->Arg(0)->Arg(512 << 10)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(DeliverFromFile)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PlainViewGet)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(DeliverFromView)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(PlainCurlGet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(PlaceMediaInput)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(FollowTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(LiveCoalescing)->Unit(benchmark::kMicrosecond);
BENCHMARK(StitchTwo720pClips)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(PreviewOf4kPng)->Unit(benchmark::kMillisecond)->Iterations(1);

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  stand_in();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (auto* server = job_server()) server->stop();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
