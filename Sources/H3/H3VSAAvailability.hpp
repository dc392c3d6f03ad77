#pragma once
// Whether the INT8 attention may serve renders on this machine, decided once per process: the
// VELMORA_METAL_ATTN switch, the CPU's instructions (AVX-512 VNNI and BW, or AVX2 and FMA), then
// the quantised attention on synthetic waves against dense attention for each staging
// configuration in turn.
// Also the plain-array formulations of the statistics and quantisation steps.
#include <ATen/ATen.h>

#include <functional>

#include "H3/H3VSAInt8.hpp"
#include "H3/H3VSAPlan.hpp"

namespace h3 {

struct H3VSAAvailability {
  struct Probe {
    float denseErr = 0;
    bool sparseFinite = false;
  };
  // What the check consults: the CPU gate and the probe (tests replace them).
  struct Seams {
    std::function<bool()> cpuGate;
    std::function<Probe()> probe;
  };

  // Computed once, on the first read, by check() with the real gate and probe.
  static bool metalAttentionAvailable();
  static bool attentionKernelsAvailable() { return metalAttentionAvailable(); }
  // The check itself: prints its notes on standard output and leaves the passing (or last
  // tried) configuration in the INT8 attention settings. Never throws.
  static bool check(const Seams& seams);
  static Seams realSeams();

  // 1056 rows, 2 heads: the dense relative error against dense attention and whether the
  // sparse run on a 32-row prefix and 16 x 16 x 16 video grid is finite.
  static Probe probeAttention();

  // The same values as H3VSAInt8::stats and ::quant, from gathered tiles with array operations.
  static H3VSAInt8::Stats referenceStats(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                         const H3VSAPlan& plan);
  static H3VSAInt8::Tiles referenceQuant(const at::Tensor& q, const at::Tensor& k, const at::Tensor& v,
                                         const H3VSAPlan& plan, const at::Tensor& kmean, const at::Tensor& vsc);
};

}  // namespace h3
