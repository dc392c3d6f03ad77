#pragma once
// What the image DiT block benchmarks share: random linear layers in bf16, int8 (ConvRot group
// 256) or w8a8 storage, and the bf16 GEMM rate every bf16 linear runs (core::linearForward),
// measured once per run as the yardstick. ATen's own bf16 product is a scalar loop on this
// machine (about 1.5 GFLOP/s) and would make no useful yardstick.
#include <cmath>
#include <string>

#include "VelmoraCore/BenchSupport.hpp"
#include "VelmoraCore/DenseLinear.hpp"
#include "VelmoraCore/Eval.hpp"
#include "VelmoraCore/LinearLayer.hpp"
#include "VelmoraCore/QuantizedLayers.hpp"

namespace bench {

enum Weights { bf16 = 0, int8 = 1, w8a8 = 2 };

inline const char* weightsName(Weights w) { return w == bf16 ? "bf16" : w == int8 ? "int8" : "w8a8"; }

inline core::LinearPtr randomLinear(int64_t out, int64_t in, Weights weights, uint64_t seed) {
  at::manual_seed(seed);
  if (weights == bf16) {
    return std::make_shared<core::DenseLinear>((at::randn({out, in}) / std::sqrt(double(in))).to(at::kBFloat16),
                                               std::nullopt, at::kBFloat16);
  }
  const at::Tensor codes = at::randint(-127, 128, {out, in}, at::kChar);
  const at::Tensor scale = at::full({out, 1}, 1.0 / (73.0 * std::sqrt(double(in))));
  return core::makeInt8Linear("bench", codes, scale, std::nullopt, 256,
                              weights == int8 ? core::Int8Storage::int8 : core::Int8Storage::w8a8, at::kBFloat16,
                              false);
}

// FLOP/s of the bf16 product [rows, dim] x [dim, dim]^T, best of three.
inline double bf16GemmRate(int64_t rows, int64_t dim) {
  return cachedRate("bf16 gemm " + std::to_string(rows) + "x" + std::to_string(dim), [&] {
    const at::Tensor a = at::randn({rows, dim}).to(at::kBFloat16);
    const at::Tensor b = at::randn({dim, dim}).to(at::kBFloat16);
    const double seconds = bestSeconds([&] { core::eval(core::linearForward(a, b)); });
    return 2.0 * double(rows) * double(dim) * double(dim) / seconds;
  });
}

// The block benchmark's counters: time per block, the yardstick and the share of it, and the
// activation peak above what was resident before the runs.
inline void blockCounters(benchmark::State& state, double flops, double gemmRate, int64_t resident) {
  setFlops(state, flops);
  state.counters["s_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["bf16_gemm_GFLOPs"] = gemmRate * 1e-9;
  state.counters["share_of_gemm"] =
      benchmark::Counter(flops * static_cast<double>(state.iterations()) / gemmRate, benchmark::Counter::kIsRate);
  state.counters["activation_peak_GB"] = static_cast<double>(core::memory::peakMemory() - resident) / 1e9;
}

}  // namespace bench
