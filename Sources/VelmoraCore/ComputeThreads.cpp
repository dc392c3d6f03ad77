#include "VelmoraCore/ComputeThreads.hpp"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

namespace core::threads {

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

void useUsableCores() {
  // ATen starts with half the cores.
  if (!std::getenv("OMP_NUM_THREADS")) at::set_num_threads(usableCores());
}

std::string blasThreading() {
  // OpenBLAS's own query, looked up where ATen loaded it: 0 sequential, 1 pthreads, 2 OpenMP.
  using Parallel = int (*)();
  const auto parallel = reinterpret_cast<Parallel>(::dlsym(RTLD_DEFAULT, "openblas_get_parallel"));
  if (!parallel) return "unknown";
  switch (parallel()) {
    case 0: return "sequential";
    case 1: return "pthreads";
    case 2: return "openmp";
    default: return "unknown";
  }
}

}  // namespace core::threads
