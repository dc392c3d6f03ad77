#pragma once
// What the agent's benchmarks measure of their own process (CPU time and resident memory), and
// the loopback stand-ins they fork off so that only their own side is measured.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>

#include "fakes/loopback.hpp"

namespace bench {

inline double cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A "Key:   123 kB" line of /proc/self/status, in KiB.
inline uint64_t status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
  return 0;
}

// Starts VmHWM afresh from the current resident size.
inline void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// What the measured work cost over all iterations: its wall and CPU seconds, and how far peak
// resident memory rose above the resident size before it.
struct Usage {
  double wall = 0, cpu = 0, peak_mib = 0;
};

// Runs `work` once per iteration, then `between` (when given) outside the timing and the figures.
inline Usage measure(benchmark::State& state, const std::function<void()>& work,
                     const std::function<void()>& between = {}) {
  Usage usage;
  uint64_t idle = status_kib("VmRSS:");
  reset_peak();
  for (auto _ : state) {
    auto c0 = cpu_seconds();
    auto t0 = std::chrono::steady_clock::now();
    work();
    usage.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    usage.cpu += cpu_seconds() - c0;
    if (between) {
      state.PauseTiming();
      between();
      state.ResumeTiming();
    }
  }
  auto peak = status_kib("VmHWM:");
  usage.peak_mib = static_cast<double>(peak - std::min(idle, peak)) / 1024;
  return usage;
}

// The counters of `bytes` moved per iteration: MB/s under the name `rate`, "CPU %" and "peak RSS
// over idle MiB"; returns the MB/s.
inline double transfer_counters(benchmark::State& state, const Usage& usage, uint64_t bytes, const char* rate) {
  double mb_s = static_cast<double>(bytes) * static_cast<double>(state.iterations()) / 1e6 / usage.wall;
  state.counters[rate] = mb_s;
  state.counters["CPU %"] = 100 * usage.cpu / usage.wall;
  state.counters["peak RSS over idle MiB"] = usage.peak_mib;
  return mb_s;
}

using fakes::listen_loopback;
using fakes::loopback_url;

// A stand-in server in a forked child: `serve` runs there on the listening sockets and never
// returns; this process closes them. The child is killed on destruction.
struct ForkedServer {
  pid_t pid = -1;
  ForkedServer(std::initializer_list<int> listeners, const std::function<void()>& serve) {
    pid = ::fork();
    if (pid == 0) {
      serve();
      ::_exit(0);
    }
    for (int fd : listeners) ::close(fd);
  }
  ForkedServer(const ForkedServer&) = delete;
  ForkedServer& operator=(const ForkedServer&) = delete;
  ~ForkedServer() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

}  // namespace bench
