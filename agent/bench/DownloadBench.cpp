// Downloads: a Civitai fetch of a large body (redirect, stream to a staging file through
// SHA-256, move into place) against OpenSSL SHA-256 of as many bytes in memory and a plain
// libcurl GET of the same body into nothing; the size poll of the hub runner and the quota walk
// over a large tree; and storage-lock take-and-release with eight processes at once.
//
// The Civitai stand-in runs in a forked process, so the CPU and memory figures are the
// fetching side's alone. Sizes in MiB: DOWNLOAD_BENCH_MIB (default 2048). The staging file goes
// under the temporary folder (TMPDIR); the fetch's label names its file system.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ProcessMeasure.hpp"
#include "civitai.hpp"
#include "hf.hpp"
#include "lock.hpp"
#include "storage_id.hpp"

namespace fs = std::filesystem;
using namespace agent;

namespace {

uint64_t size_bytes() {
  const char* mib = std::getenv("DOWNLOAD_BENCH_MIB");
  return (mib ? std::strtoull(mib, nullptr, 10) : 2048) << 20;
}

const fs::path& work_dir() {
  static fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("download-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// --- The stand-in: Civitai redirects to its file host, which sends the body. ---

void send_all(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
    if (w <= 0) return;
    data += w;
    n -= static_cast<size_t>(w);
  }
}

void drain_head(int fd) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<size_t>(n));
  }
}

void serve_body(int fd) {
  drain_head(fd);
  auto total = size_bytes();
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(total) + "\r\nConnection: close\r\n\r\n";
  send_all(fd, head.data(), head.size());
  std::vector<char> chunk(1 << 20);
  for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 31 + 7);
  for (uint64_t sent = 0; sent < total; sent += chunk.size())
    send_all(fd, chunk.data(), static_cast<size_t>(std::min<uint64_t>(chunk.size(), total - sent)));
  ::close(fd);
}

struct StandIn {
  uint16_t site_port = 0, host_port = 0;
  int site_listener = bench::listen_loopback(site_port), host_listener = bench::listen_loopback(host_port);
  bench::ForkedServer server{{site_listener, host_listener}, [this] {
    std::thread([host = host_listener] {
      for (;;) {
        int fd = ::accept(host, nullptr, nullptr);
        if (fd >= 0) std::thread(serve_body, fd).detach();
      }
    }).detach();
    std::string redirect = "HTTP/1.1 307 Temporary Redirect\r\nLocation: " + bench::loopback_url(host_port) +
                           "/file?sig=1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (;;) {
      int fd = ::accept(site_listener, nullptr, nullptr);
      if (fd < 0) continue;
      drain_head(fd);
      send_all(fd, redirect.data(), redirect.size());
      ::close(fd);
    }
  }};
  std::string site() const { return bench::loopback_url(site_port); }
  std::string file() const { return bench::loopback_url(host_port) + "/file"; }
};

StandIn& stand_in() {
  static StandIn s;
  return s;
}

// The kind of file system under `dir`: the staging file's writes cost what its page cache costs.
std::string file_system(const fs::path& dir) {
  struct statfs st {};
  if (::statfs(dir.c_str(), &st) != 0) return "?";
  auto type = static_cast<unsigned long>(st.f_type);
  if (type == TMPFS_MAGIC) return "tmpfs";
  if (type == EXT4_SUPER_MAGIC) return "ext4";
  if (type == XFS_SUPER_MAGIC) return "xfs";
  if (type == BTRFS_SUPER_MAGIC) return "btrfs";
  if (type == OVERLAYFS_SUPER_MAGIC) return "overlayfs";
  char hex[32];
  std::snprintf(hex, sizeof hex, "file system 0x%lx", type);
  return hex;
}

// Runs `work` once per iteration over `bytes` and reports MB/s, CPU and the rise of peak RSS;
// `cleanup` runs after each, outside the figures.
void measured(benchmark::State& state, uint64_t bytes, const std::function<void()>& work,
              const std::function<void()>& cleanup = {}) {
  bench::transfer_counters(state, bench::measure(state, work, cleanup), bytes, "MB/s");
}

void CivitaiFetch(benchmark::State& state) {
  downloads::CivitaiConfig config;
  config.base = stand_in().site();
  config.https_only = false;
  config.retries = 0;
  auto staging = work_dir() / "staging/files/x.safetensors.part", target = work_dir() / "loras/x.safetensors";
  measured(state, size_bytes(), [&] {
    asio::io_context io;
    civitai::Fetch job{stand_in().site() + "/api/download/models/1", "key", std::nullopt, staging, target, nullptr,
                       [](uint64_t) {}};
    std::exception_ptr failure;
    asio::co_spawn(io, civitai::fetch(config, std::move(job)), [&](std::exception_ptr e) { failure = e; });
    io.run();
    if (failure) std::rethrow_exception(failure);
  }, [&] { fs::remove(target); });
  state.SetLabel("staging on " + file_system(work_dir()));
}

void OpenSslSha256InMemory(benchmark::State& state) {
  std::vector<unsigned char> buffer(64 << 20, 0x5a);
  auto total = size_bytes();
  measured(state, total, [&] {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (uint64_t done = 0; done < total; done += buffer.size())
      EVP_DigestUpdate(ctx, buffer.data(), std::min<uint64_t>(buffer.size(), total - done));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    benchmark::DoNotOptimize(digest);
  });
}

size_t drop(char*, size_t size, size_t count, void*) { return size * count; }

void PlainCurlGetToNothing(benchmark::State& state) {
  auto url = stand_in().file();
  measured(state, size_bytes(), [&] {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, drop);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  });
}

// 100 000 files of 1 KiB in 5 000 folders (two levels), made once; in DOWNLOAD_BENCH_TREE when
// set, which is kept for the next run (making the tree takes minutes on a slow disk).
const fs::path& big_tree() {
  static fs::path root = [] {
    const char* kept = std::getenv("DOWNLOAD_BENCH_TREE");
    auto r = kept ? fs::path(kept) : work_dir() / "tree";
    if (kept && fs::exists(r / "49/99/19.bin")) return r;
    std::string kib(1024, 'x');
    for (int a = 0; a < 50; ++a)
      for (int b = 0; b < 100; ++b) {
        auto dir = r / std::to_string(a) / std::to_string(b);
        fs::create_directories(dir);
        for (int f = 0; f < 20; ++f) std::ofstream(dir / (std::to_string(f) + ".bin")) << kib;
      }
    return r;
  }();
  return root;
}

void TreeSize100kFiles(benchmark::State& state) {
  auto& root = big_tree();
  for (auto _ : state) benchmark::DoNotOptimize(downloads::tree_size(root));
  state.counters["files"] = 100000;
}

void UsedBytes100kFiles(benchmark::State& state) {
  auto& root = big_tree();
  for (auto _ : state) benchmark::DoNotOptimize(storage_id::used_bytes(root));
  state.counters["files"] = 100000;
}

// Eight fresh processes (this program re-run as racers) take and release the lock for a second.
constexpr const char* kRacer = "--lock-racer";
constexpr int kRacers = 8;

int racer(const char* models, const char* seconds, const char* out) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(std::atof(seconds));
  lock::Timing timing;
  long taken = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto got = lock::try_acquire(models, "bench", timing);
    if (auto* held = std::get_if<std::shared_ptr<lock::DownloadLock>>(&got)) {
      (*held)->release();
      ++taken;
    }
  }
  std::ofstream(out) << taken;
  return 0;
}

void LockTakeAndReleaseEightProcesses(benchmark::State& state) {
  auto models = work_dir() / "lock-models";
  fs::create_directories(models);
  const double seconds = 1.0;
  double total = 0, wall = 0;
  for (auto _ : state) {
    std::vector<pid_t> pids;
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRacers; ++i) {
      auto out = (work_dir() / ("racer-" + std::to_string(i))).string();
      pid_t pid = ::fork();
      if (pid == 0) {
        auto secs = std::to_string(seconds);
        ::execl("/proc/self/exe", "download-bench", kRacer, models.c_str(), secs.c_str(), out.c_str(), nullptr);
        ::_exit(127);
      }
      pids.push_back(pid);
    }
    for (auto pid : pids) ::waitpid(pid, nullptr, 0);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    for (int i = 0; i < kRacers; ++i) {
      long n = 0;
      std::ifstream(work_dir() / ("racer-" + std::to_string(i))) >> n;
      total += static_cast<double>(n);
    }
  }
  state.counters["takes/s (all 8)"] = total / (seconds * static_cast<double>(state.iterations()));
  state.counters["wall s"] = wall / static_cast<double>(state.iterations());
}

}  // namespace

BENCHMARK(CivitaiFetch)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(OpenSslSha256InMemory)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(PlainCurlGetToNothing)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(TreeSize100kFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(UsedBytes100kFiles)->Unit(benchmark::kMillisecond)->Iterations(5)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(LockTakeAndReleaseEightProcesses)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], kRacer) == 0) return racer(argv[2], argv[3], argv[4]);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
