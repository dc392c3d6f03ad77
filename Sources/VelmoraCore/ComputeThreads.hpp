#pragma once
// The threads the array engine computes on: ATen's intra-op OpenMP team, which the BLAS under it
// shares (the programs link OpenBLAS's OpenMP build, which runs a product on the team, or on its
// caller alone inside a parallel region), so that no second pool competes with it for the cores.

#include <string>

namespace core::threads {

// The cores this process may run on (its affinity mask), at least 1.
int usableCores();

// The intra-op team at the usable cores, unless OMP_NUM_THREADS names its size (ATen takes that).
void useUsableCores();

// How the BLAS under ATen runs its threads: "openmp", "pthreads", "sequential", or "unknown"
// where it is not OpenBLAS.
std::string blasThreading();

}  // namespace core::threads
